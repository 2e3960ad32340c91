// The built receiver with --keystore auto on a real Secret Service (scripts/with-secret-service)
// and the real file store: it keeps to the store that holds its records, moves them from the
// file into the Secret Service once, and never makes a second identity.
#include "ReceiverProcess.h"
#include "SecretTestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace Qt::StringLiterals;
using json = nlohmann::json;

namespace {

struct Start {
    int exitCode = -1;
    QString identity; // from the service name; empty when it never listened
    QList<json> events;
    QString errors;   // standard error
};

} // namespace

class TestHeadlessKeystoreAuto final : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    // One start of the receiver on the given session bus; quits once it listens.
    Start start(const QString &bus) {
        Start result;
        QProcess process;
        QProcessEnvironment env = e2e::receiverEnvironment(m_home.path(), u"en"_s);
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, bus);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUILLCAST_BINARY),
                      {u"--headless"_s, u"--events"_s, u"jsonl"_s, u"--no-advertise"_s});
        if (!process.waitForStarted(5000))
            return result;
        QByteArray buffer;
        QDeadlineTimer deadline(20000);
        bool quitSent = false;
        while (process.state() == QProcess::Running && !deadline.hasExpired()) {
            process.waitForReadyRead(100);
            buffer += process.readAllStandardOutput();
            qsizetype newline;
            while ((newline = buffer.indexOf('\n')) >= 0) {
                const json event = json::parse(buffer.left(newline).toStdString());
                buffer.remove(0, newline + 1);
                result.events.append(event);
                if (event.value("event", "") == "listening" && !quitSent) {
                    const QString service = QString::fromStdString(event["service"]);
                    result.identity = service.right(36);
                    process.write("quit\n");
                    quitSent = true;
                }
            }
        }
        process.waitForFinished(10000);
        result.exitCode = process.exitCode();
        result.errors = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    QString recordsFile() const {
        return m_home.path() + u"/state/quillcast"_s;
    }
    // The records' file (the folder also holds the receivers' lock).
    bool fileHoldsRecords() const {
        return QFile::exists(recordsFile() + u"/com.lanternpost.pairing.v1@receiver.json"_s);
    }

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("QC_TEST_KEYRING_PID") ||
            qEnvironmentVariableIsEmpty("QC_TEST_EMPTY_BUS_ADDRESS"))
            QSKIP("needs scripts/with-secret-service");
        QVERIFY(m_home.isValid());
    }

    void keepsOneIdentityAcrossStores() {
        const QString keyring = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        const QString noService = qEnvironmentVariable("QC_TEST_EMPTY_BUS_ADDRESS");

        // No Secret Service at the first start: the file, said once on standard error.
        const Start first = start(noService);
        QCOMPARE(first.exitCode, 0);
        QVERIFY2(!first.identity.isEmpty(), qPrintable(first.errors));
        QVERIFY(fileHoldsRecords());
        QVERIFY2(first.errors.contains(u"Secret Service"_s), qPrintable(first.errors));

        // The Secret Service appears: the records move there once, the identity stays.
        const Start moved = start(keyring);
        QCOMPARE(moved.exitCode, 0);
        QCOMPARE(moved.identity, first.identity);
        QVERIFY2(moved.errors.contains(u"moved"_s), qPrintable(moved.errors));
        QVERIFY(!fileHoldsRecords());

        // Gone again: no new identity in a file; the headless receiver says why and ends.
        const Start missing = start(noService);
        QCOMPARE(missing.exitCode, 1);
        QVERIFY(missing.identity.isEmpty());
        QVERIFY(!fileHoldsRecords());
        bool said = false;
        for (const json &event : missing.events)
            said = said || (event.value("event", "") == "error" &&
                            QString::fromStdString(event["text"]).contains(u"Secret Service"_s));
        QVERIFY(said);

        // And back: the same identity, nothing moved.
        const Start again = start(keyring);
        QCOMPARE(again.exitCode, 0);
        QCOMPARE(again.identity, first.identity);
        QVERIFY(!again.errors.contains(u"moved"_s));
    }

    // The settings are lost while the Secret Service is away: that start makes records in the
    // file. Once the service is back its records win, the file's are merged in and the file
    // goes; said once.
    void recordsOfBothStoresAreMergedOnce() {
        const QString keyring = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        const QString noService = qEnvironmentVariable("QC_TEST_EMPTY_BUS_ADDRESS");
        const Start before = start(keyring);
        QCOMPARE(before.exitCode, 0);
        QVERIFY(!before.identity.isEmpty());
        QVERIFY(QFile::remove(m_home.path() + u"/config/lanternpost/quillcast.conf"_s));

        const Start lost = start(noService);
        QCOMPARE(lost.exitCode, 0);
        QVERIFY(fileHoldsRecords());
        QVERIFY(lost.identity != before.identity);

        const Start back = start(keyring);
        QCOMPARE(back.exitCode, 0);
        QCOMPARE(back.identity, before.identity);
        QVERIFY2(back.errors.contains(u"merged"_s), qPrintable(back.errors));
        QVERIFY(!fileHoldsRecords());
        const Start after = start(keyring);
        QCOMPARE(after.identity, before.identity);
        QVERIFY2(!after.errors.contains(u"merged"_s), qPrintable(after.errors));
    }

    // One receiver per Secret Service: the claim is a name on its session bus, whatever the
    // runtime folder; a second start names the holder.
    void oneReceiverOnTheSecretService() {
        QProcess holder;
        QProcessEnvironment env = e2e::receiverEnvironment(m_home.path(), u"en"_s);
        holder.setProcessEnvironment(env);
        holder.start(QStringLiteral(QUILLCAST_BINARY),
                     {u"--headless"_s, u"--no-advertise"_s, u"--keystore"_s, u"secret-service"_s});
        QByteArray out;
        for (int i = 0; i < 200 && !out.contains("on port"); ++i) {
            holder.waitForReadyRead(50);
            out += holder.readAllStandardOutput();
        }
        QVERIFY2(out.contains("on port"), out.constData());
        QVERIFY(QDir().mkpath(m_home.path() + u"/run-other"_s));
        env.insert(u"XDG_RUNTIME_DIR"_s, m_home.path() + u"/run-other"_s);
        for (const QString &keystore : {u"secret-service"_s, u"auto"_s}) {
            QProcess second;
            second.setProcessEnvironment(env);
            second.start(QStringLiteral(QUILLCAST_BINARY),
                         {u"--headless"_s, u"--no-advertise"_s, u"--keystore"_s, keystore});
            QVERIFY(second.waitForFinished(10000));
            QCOMPARE(second.exitCode(), 1);
            const QString error = QString::fromUtf8(second.readAllStandardError());
            QVERIFY2(error.contains(QString::number(holder.processId())), qPrintable(error));
        }
        holder.write("quit\n");
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(holder.exitCode(), 0);
    }

    // Last: locks the keyring. Nothing answers its unlock prompt here: the start ends with the
    // cause and the remedy, the status only in parentheses.
    void lockedKeyringEndsTheStartWithItsRemedy() {
        QVERIFY(SecretTest::lockLoginCollection());
        const Start locked = start(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
        QCOMPARE(locked.exitCode, 1);
        QString error;
        for (const json &event : locked.events) {
            if (event.value("event", "") == "error")
                error = QString::fromStdString(event["text"]);
        }
        QCOMPARE(error, u"Cannot use the store of the pairing records, the Secret Service (the "
                        u"desktop keyring): The keyring is locked, or unlocking it was refused "
                        u"(-25308). Unlock the desktop keyring, then start again"_s);
    }
};

QTEST_GUILESS_MAIN(TestHeadlessKeystoreAuto)
#include "tst_headless_keystore_auto.moc"
