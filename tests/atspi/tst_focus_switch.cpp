#include "DeliverNow.h"
#include "Scheduler.h"
#include "TextInjector.h"
#include "WaylandDesktop.h"
#include "X11Desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <QScopeGuard>

#include <atspi/atspi-constants.h>

#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

bool waitUntil(const std::function<bool()> &condition, int timeoutMs, int intervalMs = 20) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(intervalMs);
    }
    return true;
}

// The ports of the session we run in, X11 or Wayland, as the receiver chooses them.
struct Session {
    std::unique_ptr<X11Desktop> x11;
    std::unique_ptr<WaylandDesktop> wayland;
    QtScheduler scheduler;
    std::unique_ptr<TextInjector> injector;

    Session() {
        if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
            wayland = std::make_unique<WaylandDesktop>();
            injector = std::make_unique<TextInjector>(
                wayland->workspace, wayland->accessibility, wayland->secureInput,
                wayland->keyEvents, wayland->pasteboard, scheduler);
            injector->useInsertion(&wayland->editableText);
        } else {
            x11 = std::make_unique<X11Desktop>();
            injector = std::make_unique<TextInjector>(x11->workspace, x11->accessibility,
                                                      x11->secureInput, x11->keyEvents,
                                                      x11->pasteboard, scheduler);
            // In place, as on Wayland: the element chosen is where the text goes (a paste
            // would follow the keyboard focus whatever element we chose).
            injector->useInsertion(&x11->editableText);
        }
    }
    Workspace &workspace() { return x11 ? static_cast<Workspace &>(x11->workspace) : wayland->workspace; }
    Accessibility &accessibility() {
        return x11 ? static_cast<Accessibility &>(x11->accessibility) : wayland->accessibility;
    }
};

} // namespace

// A dictation goes into the field the user looks at when an application has two windows and
// the user switches between them, replaces a field, or opens a dialog over it: in one GTK 3,
// GTK 4 and Qt process each, on X11 (scripts/with-x11) and Wayland (scripts/with-wayland).
class tst_FocusSwitch final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Session> m_session;
    QProcess m_target;
    QByteArray m_output;
    qint64 m_targetPid = 0;

    // A remote-desktop session of the compositor's own (Wayland): its keys are the user's.
    QString m_remoteDesktop;

    bool onX11() const { return m_session->x11 != nullptr; }

    QDBusMessage remoteDesktop(const QString &path, const QString &interface,
                               const QString &method, const QVariantList &arguments = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            u"org.gnome.Mutter.RemoteDesktop"_s, path, interface, method);
        message.setArguments(arguments);
        return QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
    }

    // Alt+Tab, as the user switches windows on a GNOME desktop.
    bool pressAltTab() {
        const QString session = u"org.gnome.Mutter.RemoteDesktop.Session"_s;
        for (const auto &[keysym, down] : {std::pair{0xffe9u, true}, std::pair{0xff09u, true},
                                           std::pair{0xff09u, false}, std::pair{0xffe9u, false}}) {
            const QDBusMessage reply = remoteDesktop(m_remoteDesktop, session,
                                                     u"NotifyKeyboardKeysym"_s, {keysym, down});
            if (reply.type() != QDBusMessage::ReplyMessage)
                return false;
        }
        return true;
    }

    // Sends a command and waits for the line that starts with expected; the line, or empty.
    QByteArray command(const QByteArray &line, const QByteArray &expected, int timeoutMs = 10000) {
        m_output.clear();
        m_target.write(line + '\n');
        QByteArray answer;
        waitUntil(
            [&] {
                m_output += m_target.readAllStandardOutput();
                const qsizetype at = m_output.indexOf(expected);
                const qsizetype end = at < 0 ? -1 : m_output.indexOf('\n', at);
                if (end < 0)
                    return false;
                answer = m_output.mid(at, end - at);
                return true;
            },
            timeoutMs);
        return answer;
    }

    QJsonObject texts() {
        return QJsonDocument::fromJson(command("dump", "{")).object();
    }

    void stopTarget() {
        if (m_target.state() == QProcess::NotRunning)
            return;
        m_target.write("quit\n");
        if (!m_target.waitForFinished(3000)) {
            m_target.kill();
            m_target.waitForFinished(3000);
        }
    }

    bool startTarget(const QString &kind, const QStringList &options = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON"_s, u"1"_s);
        environment.insert(u"QT_QPA_PLATFORM"_s, onX11() ? u"xcb"_s : u"wayland"_s);
        m_target.setProcessEnvironment(environment);
        m_target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (kind == u"qt"_s)
            m_target.start(QStringLiteral(QC_TWO_WINDOWS_TARGET), options);
        else
            m_target.start(u"/usr/bin/python3"_s,
                           {QStringLiteral(QC_TWO_WINDOWS_GTK), kind == u"gtk3"_s ? u"3"_s : u"4"_s});
        m_output.clear();
        const bool ready = waitUntil(
            [this] {
                m_output += m_target.readAllStandardOutput();
                return m_output.contains('\n');
            },
            30000);
        if (!ready || !m_output.startsWith("ready "))
            return false;
        m_targetPid = m_output.mid(6).trimmed().toLongLong();
        return true;
    }

    // Waits until the target reports window active and the desktop sees the target in front
    // with a field that takes texts in place.
    bool settled(const QByteArray &window) {
        const bool active = waitUntil(
            [&] { return command("state", "state ", 3000) == "state " + window; }, 15000, 50);
        if (!active)
            return false;
        return waitUntil(
            [&] {
                bool refreshed = false;
                m_session->workspace().refresh([&refreshed] { refreshed = true; });
                waitUntil([&refreshed] { return refreshed; }, 3000);
                const std::optional<RunningApplication> front =
                    m_session->workspace().frontmostApplication();
                if (!front || front->processId != m_targetPid)
                    return false;
                const std::optional<FocusedElement> element =
                    focusedNow(m_session->accessibility(), m_targetPid);
                return element && element->selectedTextSettable;
            },
            15000, 50);
    }

    // Moves the activation to window as the user does, and waits until the desktop sees it:
    // on X11 the window manager activates it (the toolkit hears of it only from the X server),
    // on Wayland the compositor's Alt+Tab, again until that window is in front.
    bool switchTo(const QByteArray &window) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (command("state", "state ", 3000) == "state " + window)
                return settled(window);
            if (onX11()) {
                QProcess activate;
                activate.start(u"xdotool"_s,
                               {u"search"_s, u"--name"_s,
                                u"^quillcast-"_s + QString::fromLatin1(window) + u'$',
                                u"windowactivate"_s});
                if (!activate.waitForFinished(10000) || activate.exitCode() != 0)
                    return false;
            } else if (!pressAltTab()) {
                return false;
            }
            waitUntil([&] { return command("state", "state ", 3000) == "state " + window; },
                      3000, 50);
        }
        return settled(window);
    }

    DeliveryOutcome deliver(const QString &text) { return pasteNow(*m_session->injector, text); }

    AtspiBus &bus() {
        return m_session->x11 ? m_session->x11->accessibility.bus()
                              : m_session->wayland->accessibility.bus();
    }

    // The window of the field the receiver finds, learnt by walking up from it, is active by
    // its own state or heard so: what tells a focus left behind from a current one. (Under
    // load an application may activate its first window before its bridge knows anyone
    // listens: then only its state tells.)
    bool focusInActiveWindow() {
        return waitUntil(
            [this] {
                const std::optional<FocusedElement> element =
                    focusedNow(m_session->accessibility(), m_targetPid);
                if (!element || element->address.isNull())
                    return false;
                const AtspiRef field{element->address.owner, element->address.path};
                const std::optional<std::optional<AtspiRef>> window =
                    answerNow<std::optional<AtspiRef>>(
                        [&](auto done) { bus().windowOf(field, 3000, this, std::move(done)); });
                if (!window || !*window)
                    return false;
                if (bus().activeWindowsNow(field.service).contains((*window)->path))
                    return true;
                const std::optional<QDBusMessage> state = answerNow<QDBusMessage>([&](auto done) {
                    bus().call(**window, u"org.a11y.atspi.Accessible"_s, u"GetState"_s, {}, 3000,
                               this, std::move(done));
                });
                return state && AtspiReply::has(AtspiReply::states(*state), ATSPI_STATE_ACTIVE);
            },
            10000, 50);
    }

    // The target's windows that the bus has heard become active (and not leave since).
    QSet<QString> activeWindowsOfTarget() {
        AtspiBus &bus = m_session->x11 ? m_session->x11->accessibility.bus()
                                       : m_session->wayland->accessibility.bus();
        const std::optional<QString> service = bus.activeApplication();
        if (!service || bus.cachedProcessId(*service) != m_targetPid)
            return {};
        return bus.activeWindowsNow(*service);
    }

    // The browser's windows as AT-SPI tells them: each one's field by title, and "active".
    QJsonObject browserFields(qint64 pid) {
        QProcess reader;
        reader.start(u"/usr/bin/python3"_s,
                     {QStringLiteral(QC_BROWSER_FIELDS), QString::number(pid)});
        if (!reader.waitForFinished(10000)) {
            reader.kill();
            reader.waitForFinished(1000);
            return {};
        }
        return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
    }

    static bool activateWindowNamed(const QString &title) {
        QProcess activate;
        activate.start(u"xdotool"_s, {u"search"_s, u"--name"_s, u'^' + title + u" - "_s,
                                      u"windowactivate"_s});
        return activate.waitForFinished(10000) && activate.exitCode() == 0;
    }

private Q_SLOTS:
    void initTestCase() {
        m_session = std::make_unique<Session>();
        m_session->injector->requestAccess();
        QVERIFY2(waitUntil([this] { return m_session->injector->isTrusted(); }, 10000),
                 "no accessibility bus with accessibility enabled");
        if (!onX11()) {
            const QDBusMessage created =
                remoteDesktop(u"/org/gnome/Mutter/RemoteDesktop"_s,
                              u"org.gnome.Mutter.RemoteDesktop"_s, u"CreateSession"_s);
            QVERIFY2(created.type() == QDBusMessage::ReplyMessage && !created.arguments().isEmpty(),
                     qPrintable(u"no remote-desktop session: "_s + created.errorMessage()));
            m_remoteDesktop = created.arguments().first().value<QDBusObjectPath>().path();
            const QDBusMessage started = remoteDesktop(
                m_remoteDesktop, u"org.gnome.Mutter.RemoteDesktop.Session"_s, u"Start"_s);
            QVERIFY2(started.type() == QDBusMessage::ReplyMessage,
                     qPrintable(u"the remote-desktop session did not start: "_s +
                                started.errorMessage()));
        }
    }

    void cleanup() { stopTarget(); }

    void cleanupTestCase() {
        stopTarget();
        if (!m_remoteDesktop.isEmpty())
            remoteDesktop(m_remoteDesktop, u"org.gnome.Mutter.RemoteDesktop.Session"_s, u"Stop"_s);
        m_session.reset();
    }

    void dictation_data() {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"gtk3", "gtk4", "qt"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    // A toolkit that keeps its field focused in the window the user left (as browsers do), and
    // a window in front with nothing to type in, which announces no focus: the text must not go
    // into the field behind it.
    void keptFocusBehindTheActiveWindow() {
        QVERIFY2(startTarget(u"qt"_s, {u"--kept-focus"_s}), "the target did not start");
        QVERIFY2(switchTo("first"), "the first window never came to the front with its field");
        const DeliveryOutcome first = deliver(u"one"_s);
        QVERIFY2(first.success, qPrintable(u"into the first window: refused: "_s + first.message));
        QVERIFY2(waitUntil([this] { return texts().value(u"first"_s) == u"one"_s; }, 5000),
                 "the first text is not in the first window's field");
        QSet<QString> firstWindow;
        QVERIFY2(waitUntil([&] { return !(firstWindow = activeWindowsOfTarget()).isEmpty(); },
                           10000, 50),
                 "the first window's activation never reached the accessibility bus");

        // The window manager (or Alt+Tab) moves the activation; the label window has no focus
        // to tell, so the toolkit says nothing but the activation.
        bool switched = false;
        for (int attempt = 0; attempt < 4 && !switched; ++attempt) {
            if (onX11()) {
                QProcess activate;
                activate.start(u"xdotool"_s, {u"search"_s, u"--name"_s, u"^quillcast-second$"_s,
                                              u"windowactivate"_s});
                activate.waitForFinished(10000);
            } else {
                pressAltTab();
            }
            switched = waitUntil(
                [&] { return command("state", "state ", 3000) == "state second"; }, 3000, 50);
        }
        QVERIFY2(switched, "the second window never came to the front");
        // Once the desktop has heard of it: the workspace names the same process either way.
        QVERIFY2(waitUntil(
                     [&] {
                         const QSet<QString> now = activeWindowsOfTarget();
                         return !now.isEmpty() && !now.intersects(firstWindow);
                     },
                     10000, 50),
                 "the second window's activation never reached the accessibility bus");

        const DeliveryOutcome second = deliver(u"two"_s);
        const QJsonObject now = texts();
        QVERIFY2(now.value(u"first"_s) == u"one"_s,
                 qPrintable(u"the text went into the window behind: "_s +
                            QString::fromUtf8(QJsonDocument(now).toJson(QJsonDocument::Compact)) +
                            u" (receipt: "_s + (second.success ? u"success"_s : u"refused"_s) +
                            u")"_s));
        QVERIFY2(!second.success, qPrintable(u"a success receipt with the text nowhere: "_s +
                                             second.message));
    }

    // Two windows of one browser, each with a page with a text area: the browser keeps the
    // focused state of the field in the window left behind. Every text goes into the window
    // that the window manager made active.
    void browserWindows() {
        if (!onX11())
            QSKIP("the browser runs on X11 here");
        QTemporaryDir dir;
        QVERIFY2(dir.isValid(), "no temporary folder");
        for (const char *name : {"winA", "winB"}) {
            QFile page(dir.filePath(QString::fromLatin1(name) + u".html"_s));
            QVERIFY(page.open(QIODevice::WriteOnly));
            page.write("<!doctype html><meta charset=utf-8><title>" + QByteArray(name) +
                       "</title><textarea autofocus rows=4></textarea>");
        }
        const QStringList options{u"--no-sandbox"_s, u"--force-renderer-accessibility"_s,
                                  u"--no-first-run"_s, u"--password-store=basic"_s,
                                  u"--disable-gpu"_s, u"--user-data-dir="_s + dir.filePath(u"profile"_s)};
        QProcess browser;
        // Its complaints about the missing system bus say nothing here.
        browser.setStandardOutputFile(QProcess::nullDevice());
        browser.setStandardErrorFile(QProcess::nullDevice());
        browser.start(u"chromium"_s, options + QStringList{u"file://"_s + dir.filePath(u"winA.html"_s)});
        const auto stopBrowser = qScopeGuard([&browser] {
            browser.terminate();
            if (!browser.waitForFinished(5000)) {
                browser.kill();
                browser.waitForFinished(3000);
            }
        });
        QVERIFY2(browser.waitForStarted(10000), "chromium did not start");
        const qint64 pid = browser.processId();
        m_targetPid = pid;
        const auto windowsAre = [&](const QString &active, int count) {
            return waitUntil(
                [&] {
                    const QJsonObject fields = browserFields(pid);
                    return fields.value(u"active"_s).toString() == active &&
                           fields.size() == count + 1;
                },
                60000, 200);
        };
        QVERIFY2(windowsAre(u"winA"_s, 1), "the first window never showed its field, active");
        QProcess second;
        second.setStandardOutputFile(QProcess::nullDevice());
        second.setStandardErrorFile(QProcess::nullDevice());
        second.start(u"chromium"_s, options + QStringList{u"--new-window"_s,
                                                           u"file://"_s + dir.filePath(u"winB.html"_s)});
        QVERIFY2(second.waitForFinished(30000), "the second window's command did not end");
        QVERIFY2(windowsAre(u"winB"_s, 2), "the second window never showed its field, active");

        const auto expect = [&](const QString &text, const QString &a, const QString &b,
                                const char *step) {
            QVERIFY2(focusInActiveWindow(), qPrintable(u"%1: the focused field's window is not "
                                                       u"known as the active one"_s
                                                           .arg(QLatin1String(step))));
            // The field has the focus a moment after its window: a refusal before is tried
            // again, as the user would.
            DeliveryOutcome outcome;
            waitUntil(
                [&] {
                    outcome = deliver(text);
                    return outcome.success;
                },
                15000, 500);
            QVERIFY2(outcome.success, qPrintable(u"%1: refused: %2"_s.arg(QLatin1String(step),
                                                                           outcome.message)));
            QJsonObject fields;
            waitUntil(
                [&] {
                    fields = browserFields(pid);
                    return fields.value(u"winA"_s) == a && fields.value(u"winB"_s) == b;
                },
                10000, 200);
            QVERIFY2(fields.value(u"winA"_s) == a && fields.value(u"winB"_s) == b,
                     qPrintable(u"%1: the fields hold %2"_s.arg(
                         QLatin1String(step),
                         QString::fromUtf8(QJsonDocument(fields).toJson(QJsonDocument::Compact)))));
        };
        expect(u"one"_s, u""_s, u"one"_s, "into the second window");
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(activateWindowNamed(u"winA"_s), "xdotool could not activate the first window");
        QVERIFY2(windowsAre(u"winA"_s, 2), "the first window never said it is active");
        expect(u"two"_s, u"two"_s, u"one"_s, "after the switch to the first window");
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(activateWindowNamed(u"winB"_s), "xdotool could not activate the second window");
        QVERIFY2(windowsAre(u"winB"_s, 2), "the second window never said it is active");
        expect(u"3"_s, u"two"_s, u"one3"_s, "after the switch back");
    }

    // Each step as the user meets it: a text, then a switch, a new field or a dialog, and the
    // next text at once. Every success receipt must have its text where the user looks, and
    // nowhere else.
    void dictation() {
        QFETCH(QString, kind);
        QVERIFY2(startTarget(kind), "the target did not start");
        QVERIFY2(switchTo("first"), "the first window never came to the front with its field");

        const auto expect = [this](const QString &text, const QJsonObject &wanted,
                                   const char *step) {
            QVERIFY2(focusInActiveWindow(), qPrintable(u"%1: the focused field's window is not "
                                                       u"known as the active one"_s
                                                           .arg(QLatin1String(step))));
            const DeliveryOutcome outcome = deliver(text);
            QVERIFY2(outcome.success, qPrintable(u"%1: refused: %2"_s.arg(QLatin1String(step),
                                                                           outcome.message)));
            QJsonObject now;
            waitUntil(
                [&] {
                    now = texts();
                    return now == wanted;
                },
                5000);
            QVERIFY2(now == wanted,
                     qPrintable(u"%1: the fields hold %2"_s.arg(
                         QLatin1String(step),
                         QString::fromUtf8(QJsonDocument(now).toJson(QJsonDocument::Compact)))));
        };

        expect(u"one"_s, {{u"first"_s, u"one"_s}, {u"second"_s, u""_s}}, "into the first window");
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(switchTo("second"), "the second window never came to the front");
        expect(u"two"_s, {{u"first"_s, u"one"_s}, {u"second"_s, u"two"_s}},
               "after the switch to the second window");
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(switchTo("first"), "the first window never came back to the front");
        expect(u"3"_s, {{u"first"_s, u"one3"_s}, {u"second"_s, u"two"_s}},
               "after the switch back");
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(!command("renew first", "renewed first").isEmpty(), "no new field");
        QVERIFY2(settled("first"), "the new field never took the focus");
        expect(u"new"_s, {{u"first"_s, u"new"_s}, {u"second"_s, u"two"_s}},
               "into the field that replaced the first");
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(!command("dialog first", "dialog first", 15000).isEmpty(), "no dialog");
        QVERIFY2(settled("dialog"), "the dialog never came to the front with its field");
        expect(u"box"_s,
               {{u"first"_s, u"new"_s}, {u"second"_s, u"two"_s}, {u"dialog"_s, u"box"_s}},
               "into the dialog over the first window");
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(!command("undialog", "undialog").isEmpty(), "the dialog did not close");
        QVERIFY2(settled("first"), "the first window never came back after the dialog");
        expect(u"!"_s, {{u"first"_s, u"new!"_s}, {u"second"_s, u"two"_s}},
               "after the dialog closed");
    }
};

QTEST_MAIN(tst_FocusSwitch)
#include "tst_focus_switch.moc"
