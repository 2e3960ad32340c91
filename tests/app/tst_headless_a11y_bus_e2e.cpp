// The accessibility bus coming and going under a running receiver (scripts/with-x11 starts the
// desktop): a bus that starts after the receiver, and a bus started again (a new bus daemon,
// which hands out its names afresh), each take the phone's texts once they are there.

#include "ReceiverProcess.h"
#include "TargetProcess.h"

#include <QTemporaryDir>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace e2e;

namespace {

// Runs a command to its end (bounded) and returns its standard output.
QByteArray run(const QString &program, const QStringList &arguments, int timeoutMs = 5000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
    }
    return process.exitCode() == 0 ? process.readAllStandardOutput() : QByteArray();
}

QByteArray sessionCall(const QStringList &call) {
    return run(u"gdbus"_s, QStringList{u"call"_s, u"--session"_s} + call);
}

// The accessibility bus's address as its launcher hands it out; empty while there is none.
QString busAddress() {
    const QByteArray reply = sessionCall({u"--dest"_s, u"org.a11y.Bus"_s, u"--object-path"_s,
                                          u"/org/a11y/bus"_s, u"--method"_s,
                                          u"org.a11y.Bus.GetAddress"_s});
    const qsizetype open = reply.indexOf('\''), close = reply.lastIndexOf('\'');
    return open >= 0 && close > open ? QString::fromUtf8(reply.mid(open + 1, close - open - 1))
                                     : QString();
}

// The process that holds the launcher's name; 0 when none does.
qint64 launcherPid() {
    const QByteArray reply =
        sessionCall({u"--dest"_s, u"org.freedesktop.DBus"_s, u"--object-path"_s,
                     u"/org/freedesktop/DBus"_s, u"--method"_s,
                     u"org.freedesktop.DBus.GetConnectionUnixProcessID"_s, u"org.a11y.Bus"_s});
    const qsizetype at = reply.indexOf("uint32 ");
    return at < 0 ? 0 : reply.mid(at + 7).split(',').first().toLongLong();
}

// An accessibility bus launcher of the test's own (it ends its bus daemon when it ends).
class Launcher {
public:
    bool start() {
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(u"/usr/libexec/at-spi-bus-launcher"_s, {u"--launch-immediately"_s});
        if (!m_process.waitForStarted(5000) ||
            !waitUntil([] { return !busAddress().isEmpty(); }, 20000))
            return false;
        // As a desktop's launcher does: Qt 5 looks for the bus on the root window.
        run(u"xprop"_s, {u"-root"_s, u"-f"_s, u"AT_SPI_BUS"_s, u"8s"_s, u"-set"_s,
                         u"AT_SPI_BUS"_s, busAddress()});
        return true;
    }
    ~Launcher() { stop(); }
    void stop() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(3000);
        waitUntil([] { return launcherPid() == 0; }, 5000);
    }

private:
    QProcess m_process;
};

using Target = QtTarget;

// Sends the text until the receiver accepts it (a refused text is not recorded), then waits
// for it in the target's line field. Empty on success, else what went wrong.
QString dictate(Phone &phone, Target &target, const QString &text) {
    const std::optional<Packet> receipt = phone.sendUntilAccepted(transcript(text), 30000);
    if (!receipt || !receipt->success)
        return said(receipt);
    if (!waitUntil([&] { return target.field(u"line"_s) == text; }, 10000))
        return u"accepted, but the field holds \""_s + target.field(u"line"_s) + u'"';
    return {};
}

} // namespace

class TestHeadlessA11yBus final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run inside scripts/with-x11");
        QVERIFY(qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS"));
        QVERIFY(m_home.isValid());
    }

    void busStartedLaterAndAgain() {
        // No accessibility bus when the receiver starts: the session's launcher goes first.
        const qint64 sessionLauncher = launcherPid();
        QVERIFY2(sessionLauncher > 0, "no accessibility bus launcher in the session");
        QCOMPARE(::kill(pid_t(sessionLauncher), SIGTERM), 0);
        QVERIFY2(waitUntil([] { return launcherPid() == 0; }, 10000),
                 "the session's launcher did not end");

        Receiver receiver(m_home.path(), m_home.path() + u"/store"_s, true);
        Phone phone;
        QString problem;
        QVERIFY2(receiver.pair(phone, &problem, {.timeoutMs = 30000}), qPrintable(problem));

        // The bus comes after the receiver, and the user switches accessibility on.
        {
            Launcher launcher;
            QVERIFY2(launcher.start(), "the first launcher of the test did not start");
            receiver.command("request-access");
            Target target;
            QVERIFY2(target.start(), "the target did not start on the first bus");
            QVERIFY(target.focus("line"));
            problem = dictate(phone, target, u"on the bus that came later"_s);
            QVERIFY2(problem.isEmpty(), qPrintable(u"first bus: "_s + problem));
        }

        // The bus ends and starts again: the receiver's old connection is dead, and the new
        // bus gives the same names to other applications.
        Launcher again;
        QVERIFY2(again.start(), "the second launcher of the test did not start");
        receiver.command("request-access");
        Target target;
        QVERIFY2(target.start(), "the target did not start on the second bus");
        QVERIFY(target.focus("line"));
        problem = dictate(phone, target, u"on the bus started again ✓"_s);
        QVERIFY2(problem.isEmpty(), qPrintable(u"second bus: "_s + problem));

        QVERIFY2(receiver.quit(), qPrintable(receiver.whatItSaid()));
        QCOMPARE(receiver.process().exitCode(), 0);
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TestHeadlessA11yBus)
#include "tst_headless_a11y_bus_e2e.moc"
