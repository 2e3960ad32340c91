// The whole road on a real desktop: a phone's text, through the headless receiver as its own
// process, into the focused field of another application under Xvfb (scripts/with-x11 starts
// the desktop), with the clipboard put back afterwards.

#include "ReceiverProcess.h"
#include "TargetProcess.h"
#include "X11TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace e2e;

namespace {

// The application typed into: a line field and a password field among others.
using Target = QtTarget;

// The text of the focused field of any application, read through its accessibility tree.
QString focusedText() {
    QProcess reader;
    reader.start(u"/usr/bin/python3"_s, {QStringLiteral(QC_APPS_SCRIPTS) + u"/atspi_text.py"_s,
                                         u"0"_s});
    if (!reader.waitForFinished(20000))
        reader.kill();
    return QJsonDocument::fromJson(reader.readAllStandardOutput())
        .object()
        .value(u"text"_s)
        .toString();
}

// The process whose window is the active one, as the window manager tells it.
qint64 activeProcess() {
    QProcess xprop;
    xprop.start(u"sh"_s, {u"-c"_s, u"xprop -id \"$(xprop -root _NET_ACTIVE_WINDOW | "
                                    u"sed 's/.*# //')\" _NET_WM_PID"_s});
    if (!xprop.waitForFinished(5000))
        xprop.kill();
    const QByteArray out = xprop.readAllStandardOutput();
    return out.mid(out.lastIndexOf('=') + 1).trimmed().toLongLong();
}

// An application with the ATK bridge (GTK 3), whose cache signals once froze the receiver.
class AtkEditor {
public:
    explicit AtkEditor(const QString &file) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(u"QT_QPA_PLATFORM"_s);
        env.insert(u"GNOME_ACCESSIBILITY"_s, u"1"_s);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(u"gedit"_s, {u"-s"_s, file});
    }
    ~AtkEditor() {
        ::kill(pid_t(m_process.processId()), SIGCONT);
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
    QProcess &process() { return m_process; }
    bool waitUntilActive() {
        return m_process.waitForStarted() &&
               waitUntil([this] { return activeProcess() == m_process.processId(); }, 30000);
    }

private:
    QProcess m_process;
};

QByteArray clipboard() {
    QProcess xclip;
    xclip.start(u"xclip"_s, {u"-o"_s, u"-selection"_s, u"clipboard"_s});
    if (!xclip.waitForFinished(5000))
        xclip.kill();
    return xclip.readAllStandardOutput();
}

} // namespace

class TestHeadlessDesktop final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run inside scripts/with-x11");
        QVERIFY(m_home.isValid());
    }

    void phoneTextArrivesInTheFocusedField() {
        Target target;
        QVERIFY(target.start());
        Receiver receiver(m_home.path(), m_home.path() + u"/store"_s, true);
        QString problem;
        QVERIFY2(receiver.waitUntilReady(&problem), qPrintable(problem));
        receiver.command("request-access");

        // What the user had on the clipboard before dictating.
        QProcess copy;
        copy.start(u"sh"_s, {u"-c"_s, u"printf 'kept safe' | xclip -selection clipboard"_s});
        QVERIFY(copy.waitForFinished(5000));
        QVERIFY(waitUntil([] { return clipboard() == "kept safe"; }));

        Phone phone;
        QVERIFY2(receiver.pair(phone, &problem), qPrintable(problem));
        QVERIFY(target.focus("line"));

        // The first text may reach the receiver before the desktop has told it about the
        // focus change; a refused text is not recorded, so the phone may simply send again.
        const Packet text = transcript(u"  你好, world ✓ "_s);
        std::optional<Packet> receipt = phone.sendUntilAccepted(text);
        QVERIFY2(receipt && receipt->success, qPrintable(said(receipt)));
        QCOMPARE(receipt->id, text.id);
        QVERIFY2(receipt->text.startsWith(u"已向 "_s) && receipt->text.contains(u"发出粘贴"_s),
                 qPrintable(receipt->text));
        QVERIFY(waitUntil([&] { return target.field(u"line"_s) == text.text; }));

        // A remote key acts on the same field.
        receipt = phone.send(Packet{.kind = Packet::Kind::key, .text = u"delete"_s});
        QVERIFY(receipt && receipt->success);
        QVERIFY(waitUntil([&] { return target.field(u"line"_s) == text.text.chopped(1); }));

        // The clipboard comes back once the paste is done with it.
        QVERIFY(waitUntil([] { return clipboard() == "kept safe"; }, 5000));

        // Nothing goes into a password field; the text waits in the received list.
        QVERIFY(target.focus("password"));
        const QString passwordRefused = u"不操作密码框，请选择普通输入框"_s;
        receipt = phone.sendUntil(transcript(u"secret?"_s),
                                  [&](const Packet &r) { return r.text == passwordRefused; });
        QVERIFY2(receipt && receipt->text == passwordRefused, qPrintable(said(receipt)));
        QVERIFY(!receipt->success);
        QCOMPARE(target.field(u"password"_s), QString());

        QVERIFY2(receiver.quit(), qPrintable(receiver.whatItSaid()));
        QCOMPARE(receiver.process().exitCode(), 0);
    }

    // A clipboard owner that trickles its text in small chunks without end: the text, its
    // resend on a new connection and a key each get their receipt in time, and the text is
    // typed once.
    // The target's multi-line field takes the focus first (no other field had it before).
    void multiLineFieldFocusedFirst() {
        Receiver receiver(m_home.path(), m_home.path() + u"/store-multi"_s, true);
        Phone phone;
        QString problem;
        QVERIFY2(receiver.pair(phone, &problem, {.requestAccess = true}), qPrintable(problem));
        Target target;
        QVERIFY(target.start());
        QVERIFY(target.focus("multi"));
        const Packet text = transcript(u"first into the multi-line field"_s);
        const std::optional<Packet> receipt = phone.sendUntilAccepted(text);
        QVERIFY2(receipt && receipt->success, qPrintable(said(receipt)));
        QVERIFY(waitUntil([&] { return target.field(u"multi"_s) == text.text; }));
    }

    void tricklingClipboardOwnerHoldsUpNothing() {
        Target target;
        QVERIFY(target.start());
        QTemporaryDir home;
        QVERIFY(home.isValid());
        Receiver receiver(home.path(), home.path() + u"/store"_s, true);
        Phone phone;
        QString problem;
        PairingWelcome welcome;
        QVERIFY2(receiver.pair(phone, &problem, {.requestAccess = true, .welcome = &welcome}),
                 qPrintable(problem));
        QVERIFY(target.focus("line"));
        const std::optional<Packet> first = phone.sendUntilAccepted(transcript(u"a"_s));
        QVERIFY2(first && first->success, qPrintable(said(first)));
        QVERIFY(waitUntil([&] { return target.field(u"line"_s) == u"a"_s; }));
        QTest::qWait(2000); // the clipboard is back with its owner after the paste

        X11TricklingClipboardOwner owner(64, 400);
        QVERIFY(waitUntil([&] { return owner.owns(); }));
        QTest::qWait(300);
        const Packet text = transcript(u"b"_s);
        QElapsedTimer clock;
        clock.start();
        std::optional<Packet> receipt = phone.send(text);
        QVERIFY(receipt);
        QVERIFY2(clock.elapsed() < 5500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(receipt->id, text.id);

        // The phone gives up on this connection and sends the text again on a new one.
        phone.client.resetConnection();
        Phone again;
        again.identity = phone.identity;
        again.token = welcome.token;
        QVERIFY(waitUntil(
            [&] { return again.returnWithToken(receiver.port(), &welcome); },
            10000));
        clock.restart();
        receipt = again.send(text);
        QVERIFY(receipt);
        QVERIFY2(clock.elapsed() < 5500, qPrintable(QString::number(clock.elapsed())));
        receipt = again.send(Packet{.kind = Packet::Kind::key, .text = u"right"_s});
        QVERIFY(receipt);
        QVERIFY(waitUntil([&] { return target.field(u"line"_s) == u"ab"_s; }));
        QTest::qWait(1000);
        QCOMPARE(target.field(u"line"_s), u"ab"_s);
        QVERIFY(owner.dataRequests() >= 1);

        QVERIFY2(receiver.quit(), qPrintable(receiver.whatItSaid()));
    }

    // Texts and keys into an application with the ATK bridge and into the Qt target in one
    // session: every one gets its receipt, and the receiver still answers its commands.
    void atkApplicationBesideQtTarget() {
        Target target;
        QVERIFY(target.start());
        Receiver receiver(m_home.path(), m_home.path() + u"/store-atk"_s, true);
        Phone phone;
        QString problem;
        QVERIFY2(receiver.pair(phone, &problem, {.requestAccess = true}), qPrintable(problem));
        AtkEditor editor(m_home.filePath(u"atk.txt"_s));
        QVERIFY(editor.waitUntilActive());
        std::optional<Packet> receipt =
            phone.sendUntilAccepted(transcript(u"Grüße 你好"_s), 30000);
        QVERIFY(receipt && receipt->success);
        QVERIFY(waitUntil([] { return focusedText() == u"Grüße 你好"_s; }));
        for (const char *key : {"left", "delete"}) {
            receipt = phone.send(Packet{.kind = Packet::Kind::key, .text = QString::fromLatin1(key)});
            QVERIFY2(receipt && receipt->success, key);
        }
        // Left, then BackSpace removes the character before the last.
        QVERIFY(waitUntil([] { return focusedText() == u"Grüße 好"_s; }));

        // The Qt target, with the ATK application still running beside it.
        QVERIFY(target.focus("line"));
        QVERIFY(waitUntil([&] { return activeProcess() == target.processId(); }));
        receipt = phone.sendUntilAccepted(transcript(u"qt ✓"_s), 30000);
        QVERIFY(receipt && receipt->success);
        QVERIFY(waitUntil([&] { return target.field(u"line"_s) == u"qt ✓"_s; }));
        receipt = phone.send(Packet{.kind = Packet::Kind::key, .text = u"delete"_s});
        QVERIFY(receipt && receipt->success);
        QVERIFY(waitUntil([&] { return target.field(u"line"_s) == u"qt "_s; }));

        // Standard input is served right after.
        receiver.command("auto off");
        const auto automatic = receiver.waitForEvent("automaticInput", 5000);
        QVERIFY(automatic);
        QCOMPARE((*automatic)["on"].get<bool>(), false);
        QVERIFY2(receiver.quit(), qPrintable(receiver.whatItSaid()));
        QCOMPARE(receiver.process().exitCode(), 0);
    }

    // An application that stops answering (SIGSTOP) costs one refused text; the receiver keeps
    // answering, and SIGTERM still ends it at once.
    void frozenApplicationAndSigterm() {
        Receiver receiver(m_home.path(), m_home.path() + u"/store-frozen"_s, true);
        Phone phone;
        QString problem;
        QVERIFY2(receiver.pair(phone, &problem, {.requestAccess = true}), qPrintable(problem));
        AtkEditor editor(m_home.filePath(u"frozen.txt"_s));
        QVERIFY(editor.waitUntilActive());
        QVERIFY(phone.sendUntilAccepted(transcript(u"before"_s), 30000));

        QCOMPARE(::kill(pid_t(editor.process().processId()), SIGSTOP), 0);
        const std::optional<Packet> refused = phone.send(transcript(u"while frozen"_s));
        QVERIFY2(refused, "no receipt while the application is frozen");
        QVERIFY2(!refused->success, qPrintable(refused->text));
        const std::optional<Packet> key =
            phone.send(Packet{.kind = Packet::Kind::key, .text = u"left"_s});
        QVERIFY2(key, "no receipt for a key while the application is frozen");
        receiver.command("auto on");
        QVERIFY(receiver.waitForEvent("automaticInput", 5000));

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(receiver.process().processId()), SIGTERM), 0);
        QVERIFY(receiver.process().waitForFinished(5000));
        qInfo("SIGTERM with a frozen application: ended in %lld ms", clock.elapsed());
        QCOMPARE(receiver.process().exitStatus(), QProcess::NormalExit);
    }

    // A desktop without a session bus (a bare X session, ssh -X): nothing of D-Bus is started
    // on our behalf (dbus-launch, a bus daemon, the accessibility bus) and left behind.
    void noSessionBusIsStartedForUs() {
        const QString marker = u"qc-no-autolaunch-"_s + QString::number(QCoreApplication::applicationPid());
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        QProcessEnvironment env;
        env.insert(u"QC_TEST_MARKER"_s, marker);
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
        {
            QProcess receiver;
            QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
            all.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
            all.remove(u"AT_SPI_BUS_ADDRESS"_s);
            all.insert(env);
            all.insert(u"XDG_CONFIG_HOME"_s, m_home.path() + u"/config-nobus"_s);
            receiver.setProcessEnvironment(all);
            receiver.start(QStringLiteral(QUILLCAST_BINARY),
                           {u"--headless"_s, u"--events"_s, u"jsonl"_s, u"--no-advertise"_s,
                            u"--keystore"_s, u"auto"_s});
            QVERIFY(receiver.waitForStarted());
            QByteArray out;
            QDeadlineTimer deadline(15000);
            while (!out.contains("\"pairingCode\"") && !deadline.hasExpired() &&
                   receiver.state() == QProcess::Running) {
                receiver.waitForReadyRead(100);
                out += receiver.readAllStandardOutput();
            }
            QVERIFY2(out.contains("\"pairingCode\""), out.constData());
            receiver.write("request-access\nquit\n");
            QVERIFY(receiver.waitForFinished(10000));
            QCOMPARE(receiver.exitCode(), 0);
        }
        QTest::qWait(300);
        // Whatever it started carries its environment, marker included.
        QStringList left;
        const QStringList pids = QDir(u"/proc"_s).entryList(QDir::Dirs);
        for (const QString &pid : pids) {
            QFile environ(u"/proc/"_s + pid + u"/environ"_s);
            if (!environ.open(QIODevice::ReadOnly))
                continue;
            if (environ.readAll().contains(marker.toUtf8())) {
                QFile cmdline(u"/proc/"_s + pid + u"/cmdline"_s);
                cmdline.open(QIODevice::ReadOnly);
                left.append(pid + u' ' + QString::fromUtf8(cmdline.readAll().replace('\0', ' ')));
                ::kill(pid_t(pid.toInt()), SIGTERM);
            }
        }
        QVERIFY2(left.isEmpty(), qPrintable(left.join(u"; "_s)));
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TestHeadlessDesktop)
#include "tst_headless_desktop_e2e.moc"
