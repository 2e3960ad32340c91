// The built receiver on a real Secret Service whose login keyring is locked and whose unlock
// prompter never answers (scripts/with-secret-service --prompter): the start waits on the prompt,
// and the user must still be able to end it.
#include "SecretTestSupport.h"

#include <QProcess>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

class TestHeadlessKeyring final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("QC_TEST_KEYRING_PID"))
            QSKIP("needs scripts/with-secret-service --prompter");
        QVERIFY(SecretTest::lockLoginCollection());
    }

    void signalEndsAStartThatWaitsForTheKeyring_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void signalEndsAStartThatWaitsForTheKeyring() {
        QFETCH(int, signal);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(u"DISPLAY"_s);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUILLCAST_BINARY),
                      {u"--headless"_s, u"--events"_s, u"jsonl"_s, u"--no-advertise"_s,
                       u"--keystore"_s, u"secret-service"_s});
        QVERIFY(process.waitForStarted(5000));
        // Long enough to be inside the unlock prompt; earlier, the signal must end it as well.
        QTest::qWait(1000);
        ::kill(pid_t(process.processId()), signal);
        const bool ended = process.waitForFinished(5000);
        if (!ended) {
            process.kill();
            process.waitForFinished(5000);
        }
        QVERIFY2(ended, "the receiver went on waiting for the keyring");
        // Nothing was stored on the way out.
        QCOMPARE(SecretTest::itemCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestHeadlessKeyring)
#include "tst_headless_keyring.moc"
