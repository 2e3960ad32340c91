// Keys through the compositor in a headless Wayland session (scripts/with-wayland): presses
// posted through mutter's remote-desktop interface reach GTK 3 and Qt fields in order, a session
// that mutter ends is replaced without losing or doubling a press, the portal asks first and
// a refusal says what to allow, and without an interface, or with one that does not answer,
// nothing is claimed to be posted.
#include "DeliverNow.h"
#include "FakeDesktop.h"
#include "FakeScheduler.h"
#include "L10n.h"
#include "RemoteDesktopKeyEvents.h"
#include "TextInjector.h"
#include "WaylandClipboard.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

constexpr int appTimeoutMs = 20000;
constexpr int typedTimeoutMs = 10000;

// Waits, with the event loop running, for one line from process; empty after the time-out.
QString readLine(QProcess &process, int timeoutMs) {
    if (!QTest::qWaitFor(
            [&] { return process.canReadLine() || process.state() == QProcess::NotRunning; },
            timeoutMs))
        return {};
    return QString::fromUtf8(process.readLine()).trimmed();
}

void stop(QProcess &process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// One application with a multi-line field, asked for the field's text over its standard input.
class Target {
public:
    enum Toolkit { gtk3, qt };

    ~Target() {
        if (m_process.state() != QProcess::NotRunning)
            m_process.write("quit\n");
        m_process.waitForFinished(2000);
        stop(m_process);
    }

    bool start(Toolkit toolkit) {
        m_toolkit = toolkit;
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (toolkit == gtk3)
            m_process.start(u"/usr/bin/python3"_s,
                            {QStringLiteral(QC_WAYLAND_TESTS "/gtk_field.py")});
        else
            m_process.start(QStringLiteral(QC_QT_TARGET), {});
        if (!readLine(m_process, appTimeoutMs).startsWith(u"ready "_s))
            return false;
        if (toolkit == gtk3)
            return true;
        m_process.write("focus multi\n");
        return readLine(m_process, appTimeoutMs) == u"focused multi"_s;
    }

    QString text() {
        m_process.write("dump\n");
        const QByteArray line = readLine(m_process, appTimeoutMs).toUtf8();
        const QJsonDocument document = QJsonDocument::fromJson("[" + line + "]");
        const QJsonValue value = document.array().at(0);
        return m_toolkit == gtk3 ? value.toString() : value.toObject().value(u"multi"_s).toString();
    }

private:
    Toolkit m_toolkit = gtk3;
    QProcess m_process;
};

// Owns the Wayland clipboard with a text until destroyed.
class ClipboardText {
public:
    explicit ClipboardText(const QString &text)
        : m_text(text) {}
    ~ClipboardText() { stop(m_owner); }
    // True once the clipboard holds the text. wl-copy gives up when another client takes the
    // focus while it sets the selection (a reader does, on mutter): it is started again then.
    bool ready() {
        return QTest::qWaitFor(
            [&] {
                if (m_owner.state() == QProcess::NotRunning) {
                    m_owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
                    m_owner.setStandardInputFile(QProcess::nullDevice());
                    m_owner.start(u"wl-copy"_s, {u"--foreground"_s, m_text});
                    QTest::qWait(300);
                }
                return wayland_clipboard::read().holds(m_text.toUtf8());
            },
            appTimeoutMs);
    }

private:
    QString m_text;
    QProcess m_owner;
};

// A bus of its own without any service (nothing can be started on it), closed again at the end.
class BareBus {
public:
    ~BareBus() {
        for (const QString &name : std::as_const(m_names))
            QDBusConnection::disconnectFromBus(name);
        stop(m_daemon);
    }
    bool start() {
        if (!m_dir.isValid())
            return false;
        QFile config(m_dir.filePath(u"bus.conf"_s));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                     "<auth>EXTERNAL</auth><policy context=\"default\">"
                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                     "<allow own=\"*\"/></policy></busconfig>\n");
        config.close();
        m_daemon.start(u"dbus-daemon"_s, {u"--config-file"_s, config.fileName(), u"--nofork"_s,
                                          u"--print-address=1"_s});
        m_address = readLine(m_daemon, appTimeoutMs);
        return !m_address.isEmpty();
    }
    // A connection of its own to the bus, by name.
    QDBusConnection connection(const QString &name) {
        m_names << name;
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

// Takes CreateSession and never answers it.
class SilentCompositor final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.RemoteDesktop")
public:
    bool asked = false;

public Q_SLOTS:
    QDBusObjectPath CreateSession(const QDBusMessage &message) {
        message.setDelayedReply(true);
        asked = true;
        return {};
    }
};

// Answers the portal's consent dialog as the user would; true once the button was pressed.
bool answerPortalDialog(const QString &answer) {
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(u"/usr/bin/python3"_s,
                 {QStringLiteral(QC_WAYLAND_TESTS "/portal_dialog.py"), answer});
    return QTest::qWaitFor([&] { return script.state() == QProcess::NotRunning; },
                           appTimeoutMs + 5000) &&
           script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
}

void press(RemoteDesktopKeyEvents &keys, quint32 keysym,
           KeyModifiers modifiers = KeyModifiers::none) {
    const std::unique_ptr<PreparedKeyPress> prepared = keys.prepareKeyPress(keysym, modifiers);
    QVERIFY(prepared);
    prepared->post();
}

// Posts one press and waits for what it tells of itself: true once out, false when dropped;
// empty when it said nothing within the time-out.
std::optional<bool> pressAndHear(RemoteDesktopKeyEvents &keys, quint32 keysym,
                                 KeyModifiers modifiers = KeyModifiers::none,
                                 int timeoutMs = 3 * RemoteDesktopKeyEvents::callTimeoutMs) {
    const std::unique_ptr<PreparedKeyPress> prepared = keys.prepareKeyPress(keysym, modifiers);
    if (!prepared)
        return std::nullopt;
    std::optional<bool> heard;
    int answers = 0;
    prepared->post([&](bool posted) {
        heard = posted;
        ++answers;
    });
    QTest::qWaitFor([&] { return heard.has_value(); }, timeoutMs);
    QTest::qWait(50); // and no second answer
    return answers == 1 ? heard : std::nullopt;
}

} // namespace

class TestWaylandKeys final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            QSKIP("no Wayland session: run under scripts/with-wayland");
        QDBusMessage ping = QDBusMessage::createMethodCall(
            u"org.gnome.Mutter.RemoteDesktop"_s, u"/org/gnome/Mutter/RemoteDesktop"_s,
            u"org.freedesktop.DBus.Peer"_s, u"Ping"_s);
        if (QDBusConnection::sessionBus().call(ping, QDBus::Block, 5000).type() !=
            QDBusMessage::ReplyMessage)
            QSKIP("mutter's remote-desktop interface is not on the session bus");
    }

    // The remote keys and the paste chord, from the first use on (the session opens while the
    // first press waits): each acts on the field, in the order posted.
    void keysActOnTheField_data() {
        QTest::addColumn<int>("toolkit");
        QTest::newRow("GTK 3") << int(Target::gtk3);
        QTest::newRow("Qt") << int(Target::qt);
    }
    void keysActOnTheField() {
        QFETCH(int, toolkit);
        ClipboardText clipboard(u"ab"_s);
        QVERIFY(clipboard.ready());
        Target target;
        QVERIFY(target.start(Target::Toolkit(toolkit)));

        RemoteDesktopKeyEvents keys;
        QCOMPARE(keys.status(), RemoteDesktopKeyEvents::Status::closed);
        QVERIFY(keys.isPostingPermitted());
        // The first press waits for the session; it says it is out once mutter has taken it.
        QCOMPARE(pressAndHear(keys, KeySym::v, KeyModifiers::control), std::optional<bool>(true));
        QCOMPARE(keys.status(), RemoteDesktopKeyEvents::Status::open);
        // GTK asks the clipboard's owner and inserts when it answers: keys that come meanwhile
        // act first, and a second paste meanwhile is dropped. So wait for each paste.
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), u"ab"_s, typedTimeoutMs);
        press(keys, KeySym::left);      // "a|b"
        press(keys, KeySym::backSpace); // "|b"
        press(keys, KeySym::returnKey); // "\n|b"
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), u"\nb"_s, typedTimeoutMs);
        press(keys, KeySym::v, KeyModifiers::control);
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), u"\nabb"_s, typedTimeoutMs);
        press(keys, KeySym::right);     // "\nabb|"
        press(keys, KeySym::backSpace); // "\nab|"
        press(keys, KeySym::up);        // "|\nab"
        press(keys, KeySym::returnKey); // "\n|\nab"
        press(keys, KeySym::down);      // "\n\n|ab"
        press(keys, KeySym::right);     // "\n\na|b"
        press(keys, KeySym::backSpace); // "\n\n|b"
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), u"\n\nb"_s, typedTimeoutMs);
        QCOMPARE(keys.status(), RemoteDesktopKeyEvents::Status::open);
        QVERIFY(keys.refusalReason().isEmpty());
        QVERIFY(!keys.viaPortal());
    }

    // mutter ends the session (here: stopped from this connection, as its owner may) just as a
    // press goes out: the press is typed once, on a new session.
    void aSessionThatEndsIsReplaced() {
        ClipboardText clipboard(u"xy"_s);
        QVERIFY(clipboard.ready());
        Target target;
        QVERIFY(target.start(Target::qt));

        RemoteDesktopKeyEvents keys;
        QVERIFY(keys.isPostingPermitted());
        press(keys, KeySym::v, KeyModifiers::control);
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), u"xy"_s, typedTimeoutMs);
        const QString first = keys.sessionPath();
        QVERIFY(!first.isEmpty());

        QDBusConnection::sessionBus().send(
            QDBusMessage::createMethodCall(u"org.gnome.Mutter.RemoteDesktop"_s, first,
                                           u"org.gnome.Mutter.RemoteDesktop.Session"_s, u"Stop"_s));
        // Out once the new session has taken it.
        QCOMPARE(pressAndHear(keys, KeySym::backSpace), std::optional<bool>(true));
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), u"x"_s, typedTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(keys.status() == RemoteDesktopKeyEvents::Status::open &&
                                     keys.sessionPath() != first,
                                 typedTimeoutMs);
        // A doubled BackSpace would have left "" and make this "xy".
        press(keys, KeySym::v, KeyModifiers::control);
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), u"xxy"_s, typedTimeoutMs);
    }

    // Through the portal the user is asked first; once allowed, the keys act on the field.
    void thePortalAsksThenPostsKeys() {
        RemoteDesktopKeyEvents keys(QDBusConnection::sessionBus(),
                                    RemoteDesktopKeyEvents::Route::portal);
        QVERIFY(!keys.isPostingPermitted());
        QTRY_COMPARE_WITH_TIMEOUT(keys.status(), RemoteDesktopKeyEvents::Status::awaitingConsent,
                                  appTimeoutMs);
        QCOMPARE(keys.refusalReason(),
                 L10n::text(u"请在系统对话框中允许远程交互，接收器才能发送按键"_s));
        QVERIFY(answerPortalDialog(u"allow"_s));
        QTRY_COMPARE_WITH_TIMEOUT(keys.status(), RemoteDesktopKeyEvents::Status::open,
                                  appTimeoutMs);
        QVERIFY(keys.viaPortal());
        QVERIFY(keys.isPostingPermitted());
        QVERIFY(keys.refusalReason().isEmpty());

        // The target comes after the dialog, so that it keeps the focus.
        ClipboardText clipboard(u"pq"_s);
        QVERIFY(clipboard.ready());
        Target target;
        QVERIFY(target.start(Target::qt));
        press(keys, KeySym::v, KeyModifiers::control);
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), u"pq"_s, typedTimeoutMs);
        press(keys, KeySym::left);
        press(keys, KeySym::backSpace);
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), u"q"_s, typedTimeoutMs);
    }

    // The user says no (or closes the dialog): nothing is posted, the status
    // says what to allow, and no new dialog comes until asked for.
    void aRefusalSaysWhatToAllow_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("cancelled") << u"cancel"_s;
        QTest::newRow("dialog closed") << u"close"_s;
    }
    void aRefusalSaysWhatToAllow() {
        QFETCH(QString, answer);
        RemoteDesktopKeyEvents keys(QDBusConnection::sessionBus(),
                                    RemoteDesktopKeyEvents::Route::portal);
        QVERIFY(!keys.isPostingPermitted());
        QTRY_COMPARE_WITH_TIMEOUT(keys.status(), RemoteDesktopKeyEvents::Status::awaitingConsent,
                                  appTimeoutMs);
        QVERIFY(answerPortalDialog(answer));
        QTRY_COMPARE_WITH_TIMEOUT(keys.status(), RemoteDesktopKeyEvents::Status::refused,
                                  appTimeoutMs);
        QCOMPARE(keys.refusalReason(),
                 L10n::text(
                     u"未获准远程交互，无法发送按键；请重新授权，并在系统对话框中允许远程交互"_s));
        QVERIFY(!keys.isPostingPermitted());
        press(keys, KeySym::left);
        QCOMPARE(keys.status(), RemoteDesktopKeyEvents::Status::refused);

        keys.requestPermission();
        QTRY_COMPARE_WITH_TIMEOUT(keys.status(), RemoteDesktopKeyEvents::Status::awaitingConsent,
                                  appTimeoutMs);
        // Asked once more while the dialog is up: it is replaced, so one answer settles it.
        keys.requestPermission();
        QTRY_COMPARE_WITH_TIMEOUT(keys.status(), RemoteDesktopKeyEvents::Status::awaitingConsent,
                                  appTimeoutMs);
        QTest::qWait(300);
        QVERIFY(answerPortalDialog(u"cancel"_s));
        QTRY_COMPARE_WITH_TIMEOUT(keys.status(), RemoteDesktopKeyEvents::Status::refused,
                                  appTimeoutMs);
    }

    // A bus without mutter and without the portal: nothing is posted, and the status says why.
    void withoutAnInterfaceNothingIsPosted_data() {
        QTest::addColumn<int>("route");
        QTest::newRow("automatic") << int(RemoteDesktopKeyEvents::Route::automatic);
        QTest::newRow("portal") << int(RemoteDesktopKeyEvents::Route::portal);
    }
    void withoutAnInterfaceNothingIsPosted() {
        QFETCH(int, route);
        BareBus bare;
        QVERIFY(bare.start());
        {
            RemoteDesktopKeyEvents keys(bare.connection(u"bare"_s),
                                        RemoteDesktopKeyEvents::Route(route));
            keys.isPostingPermitted();
            QTRY_COMPARE_WITH_TIMEOUT(keys.status(), RemoteDesktopKeyEvents::Status::unavailable,
                                      typedTimeoutMs);
            QVERIFY(!keys.isPostingPermitted());
            QCOMPARE(
                keys.refusalReason(),
                L10n::text(
                    u"此桌面未提供远程交互接口，无法发送按键；请安装 xdg-desktop-portal 及桌面的门户后端"_s));
            // Posting anyway is harmless, and says that nothing went out.
            QCOMPARE(pressAndHear(keys, KeySym::left), std::optional<bool>(false));
            QCOMPARE(keys.status(), RemoteDesktopKeyEvents::Status::unavailable);
        }
    }

    // The first key after start, while the session is still being opened on a bus without the
    // interface: posting looked permitted, but the press says it did not go out, once that is
    // known; never that it did.
    void theFirstKeyIsNotClaimedBeforeTheSessionOpens() {
        BareBus bare;
        QVERIFY(bare.start());
        RemoteDesktopKeyEvents keys(bare.connection(u"bare"_s));
        QVERIFY(keys.isPostingPermitted());
        QCOMPARE(keys.status(), RemoteDesktopKeyEvents::Status::opening);
        QCOMPARE(pressAndHear(keys, KeySym::returnKey), std::optional<bool>(false));
        QCOMPARE(keys.status(), RemoteDesktopKeyEvents::Status::unavailable);
        QVERIFY(!keys.refusalReason().isEmpty());
    }

    // The same first key through the injector: refused with what to allow, never answered as
    // delivered.
    void theFirstKeyThroughTheInjectorIsRefused() {
        BareBus bare;
        QVERIFY(bare.start());
        RemoteDesktopKeyEvents keys(bare.connection(u"bare"_s));
        FakeDesktop desktop;
        desktop.workspace.frontmost = RunningApplication{4242, u"Editor"_s};
        desktop.accessibility.element = FocusedElement{u"AXTextField"_s, {}, true, false, {}};
        QtScheduler scheduler;
        TextInjector injector(desktop.workspace, desktop.accessibility, desktop.secureInput, keys,
                              desktop.pasteboard, scheduler);
        const DeliveryOutcome outcome = sendKeyNow(injector, RemoteKey(RemoteKey::enter));
        QVERIFY2(!outcome.success, qPrintable(outcome.message));
        QCOMPARE(outcome.message, keys.refusalReason());
        QVERIFY(!outcome.message.isEmpty());
    }

    // A compositor that takes the call and never answers stalls nothing: the press waits a
    // bounded time, and the status then says that no session could be opened.
    void aCompositorThatDoesNotAnswer() {
        BareBus bare;
        QVERIFY(bare.start());
        QDBusConnection peer = bare.connection(u"silent"_s);
        SilentCompositor compositor;
        QVERIFY(peer.registerObject(u"/org/gnome/Mutter/RemoteDesktop"_s, &compositor,
                                    QDBusConnection::ExportAllSlots));
        QVERIFY(peer.registerService(u"org.gnome.Mutter.RemoteDesktop"_s));

        RemoteDesktopKeyEvents keys(bare.connection(u"bare"_s));
        QVERIFY(keys.isPostingPermitted());
        std::optional<bool> posted;
        const std::unique_ptr<PreparedKeyPress> prepared =
            keys.prepareKeyPress(KeySym::returnKey, KeyModifiers::none);
        prepared->post([&](bool out) { posted = out; });
        QCOMPARE(keys.status(), RemoteDesktopKeyEvents::Status::opening);
        QTRY_VERIFY_WITH_TIMEOUT(compositor.asked, typedTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(keys.status(), RemoteDesktopKeyEvents::Status::unavailable,
                                  3 * RemoteDesktopKeyEvents::callTimeoutMs);
        QVERIFY(!keys.isPostingPermitted());
        QCOMPARE(keys.refusalReason(), L10n::text(u"无法与桌面合成器建立按键会话，请稍后重试"_s));
        // The press waited its bound and was dropped, and said so.
        QTRY_COMPARE_WITH_TIMEOUT(posted, std::optional<bool>(false), typedTimeoutMs);
        peer.unregisterObject(u"/org/gnome/Mutter/RemoteDesktop"_s);
    }
};

QTEST_GUILESS_MAIN(TestWaylandKeys)
#include "tst_wayland_keys.moc"
