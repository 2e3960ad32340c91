// The built receiver with --keystore auto on a real Secret Service (scripts/with-secret-service)
// and the real file store: it keeps to the store that holds its records, moves them from the
// file into the Secret Service once, and never makes a second identity.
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
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(u"DISPLAY"_s);
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, bus);
        env.insert(u"XDG_CONFIG_HOME"_s, m_home.path() + u"/config"_s);
        env.insert(u"XDG_STATE_HOME"_s, m_home.path() + u"/state"_s);
        env.insert(u"LANGUAGE"_s, u"en"_s);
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
    bool fileHoldsRecords() const {
        const QDir folder(recordsFile());
        return folder.exists() && !folder.entryList(QDir::Files).isEmpty();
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
