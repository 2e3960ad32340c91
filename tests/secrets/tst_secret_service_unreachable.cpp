// No Secret Service: a private bus on which nothing provides it, and no bus at all
// (scripts/with-secret-service --no-keyring). Each case runs in a process of its own, because a
// process keeps its first session bus connection.
#include "SecretTestSupport.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

// Runs the probe program with changed environments and judges it from outside, by its printed
// status, its running time and the files it leaves. The first test covers several ways for the
// service to be out of reach and expects the same status from each, promptly. The second gives two
// runs one state folder, so that the later run has to find what the earlier one stored.
class TestSecretServiceUnreachable final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("QC_TEST_EMPTY_BUS_ADDRESS"))
            QSKIP("needs scripts/with-secret-service");
    }

    void unreachableServiceFailsPromptly_data() {
        QTest::addColumn<QString>("busAddress");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        const QString empty = qEnvironmentVariable("QC_TEST_EMPTY_BUS_ADDRESS");
        // Points to a socket that does not exist, so connecting itself fails; on the empty bus the
        // connection works and only the service is absent.
        const QString missing =
            u"unix:path="_s + qEnvironmentVariable("QC_TEST_SCRATCH") + u"/no-such-bus"_s;
        QTest::newRow("empty bus, probe") << empty << QStringList{u"probe"_s} << u"-25291"_s;
        QTest::newRow("empty bus, vault") << empty << QStringList{u"vault"_s} << u"-25291"_s;
        QTest::newRow("no bus, probe") << missing << QStringList{u"probe"_s} << u"-25291"_s;
        QTest::newRow("no bus, vault") << missing << QStringList{u"vault"_s} << u"-25291"_s;
        // An empty address tells the test to remove the variable instead of setting it to an empty
        // string.
        QTest::newRow("no address, vault") << QString() << QStringList{u"vault"_s} << u"-25291"_s;
    }
    void unreachableServiceFailsPromptly() {
        QFETCH(QString, busAddress);
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (busAddress.isEmpty()) {
            environment.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
            // Without an address, a D-Bus library may find or launch a bus through the X display,
            // which would defeat the case.
            environment.remove(u"DISPLAY"_s);
            // No $XDG_RUNTIME_DIR/bus either.
            environment.insert(u"XDG_RUNTIME_DIR"_s, qEnvironmentVariable("QC_TEST_SCRATCH"));
        } else {
            environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, busAddress);
        }
        const SecretTest::Run probed = SecretTest::probe(arguments, environment);
        // Separates a process that hung from one that ended with the wrong status.
        QVERIFY(probed.finished);
        QCOMPARE(probed.values().value(u"status"_s), expected);
        // Nothing answers, so nothing waits for the watchdog either.
        QVERIFY2(probed.elapsedMs < 3000, QByteArray::number(probed.elapsedMs).constData());
    }

    void autoFallsBackToThePrivateFile() {
        QTemporaryDir state;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A state folder of its own makes the first run start without records and keeps the test
        // away from the folder shared with other tests.
        environment.insert(u"XDG_STATE_HOME"_s, state.path());
        const SecretTest::Run first =
            SecretTest::probe({u"remember"_s, u"Pixel"_s, u"auto"_s}, environment);
        const QString folder = state.path() + u"/quillcast"_s;
        QVERIFY(first.err.contains("-25291"));
        QVERIFY(first.err.contains(folder.toUtf8()));
        // Exactly one line: the notice itself, with no further warnings around it.
        QCOMPARE(first.err.count('\n'), 1);
        QCOMPARE(first.values().value(u"devices"_s), u"1"_s);

        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
        // The records are now protected by file permissions alone, so the folder and the file must
        // both be closed to group and others.
        QCOMPARE(st.st_mode & 0777, 0700u);
        const QString file = folder + u"/com.lanternpost.pairing.v1@receiver.json"_s;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);

        const SecretTest::Run second = SecretTest::probe({u"vault"_s, u"auto"_s}, environment);
        // The service is still missing, so the second process falls back again and must load the
        // file. A new identity here would mean that the remembered phone was lost.
        QCOMPARE(second.values().value(u"identity"_s), first.values().value(u"identity"_s));
        QCOMPARE(second.values().value(u"devices"_s), u"1"_s);
    }
};

QTEST_GUILESS_MAIN(TestSecretServiceUnreachable)
#include "tst_secret_service_unreachable.moc"
