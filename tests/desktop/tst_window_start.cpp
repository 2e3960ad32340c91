// The windowed receiver started as a process while the user types in another application, under
// a window manager that follows focus requests (mutter on X11, started here) and, in some rows,
// with a tray (trayer); and in a Wayland session of mutter, without a tray (scripts/with-wayland):
// once a phone is paired, the start leaves the keyboard focus in the user's field, so that the
// texts the phone sends right then go in; a first start, with no phone paired, brings the window
// forward for its pairing code.

#include "ReceiverProcess.h"
#include "TargetProcess.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include <signal.h>

using namespace Qt::StringLiterals;
using namespace e2e;

namespace {

// The test's own view of the display: who is active, which windows the manager manages.
class XView {
public:
    XView()
        : m_connection(xcb_connect(nullptr, nullptr)) {
        if (isOpen())
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~XView() { xcb_disconnect(m_connection); }
    bool isOpen() const { return !xcb_connection_has_error(m_connection); }

    xcb_atom_t atom(const char *name) {
        auto *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }
    QList<quint32> property(xcb_window_t window, const char *name, xcb_atom_t type) {
        auto *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, atom(name), type, 0, 4096),
            nullptr);
        QList<quint32> values;
        if (reply && reply->format == 32) {
            const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply));
            values = QList<quint32>(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }
    qint64 pidOf(xcb_window_t window) {
        const QList<quint32> pid = property(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
        return pid.isEmpty() ? 0 : pid.first();
    }
    bool windowManagerRuns() {
        return !property(m_root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).isEmpty();
    }
    // The process of the active window, 0 for none.
    qint64 activePid() {
        const QList<quint32> active = property(m_root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
        return active.isEmpty() || active.first() == 0 ? 0 : pidOf(active.first());
    }
    // Windows of pid that the window manager manages (shown on the desktop, not in a tray).
    int managedWindowsOf(qint64 pid) { return int(managedOf(pid).size()); }
    // Whether every managed window of pid is minimized.
    bool allMinimized(qint64 pid) {
        const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
        for (quint32 window : managedOf(pid))
            if (!property(window, "_NET_WM_STATE", XCB_ATOM_ATOM).contains(hidden))
                return false;
        return true;
    }
    // Whether pid has a mapped window anywhere (a tray icon lives inside the tray's window).
    bool hasMappedWindowOf(qint64 pid) { return hasMappedWindowOf(m_root, pid); }
    bool hasOwner(const char *selection) {
        auto *reply = xcb_get_selection_owner_reply(
            m_connection, xcb_get_selection_owner(m_connection, atom(selection)), nullptr);
        const bool owned = reply && reply->owner != XCB_WINDOW_NONE;
        std::free(reply);
        return owned;
    }

private:
    QList<quint32> managedOf(qint64 pid) {
        QList<quint32> windows;
        for (quint32 window : property(m_root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW))
            if (pidOf(window) == pid)
                windows.append(window);
        return windows;
    }
    bool hasMappedWindowOf(xcb_window_t parent, qint64 pid) {
        auto *tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent), nullptr);
        if (!tree)
            return false;
        bool found = false;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto *attributes = xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr);
            const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            found = mapped && (pidOf(children[i]) == pid || hasMappedWindowOf(children[i], pid));
        }
        std::free(tree);
        return found;
    }

    xcb_connection_t *m_connection;
    xcb_window_t m_root = XCB_WINDOW_NONE;
};

void stop(QProcess &process) {
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

class TestWindowStart : public QObject {
    Q_OBJECT

    QProcess m_wm;

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
            return; // the session's own compositor
        XView x;
        if (!x.isOpen())
            QSKIP("needs an X display without a window manager (scripts/with-x11, QC_X11_NO_WM=1)");
        QVERIFY2(!x.windowManagerRuns(), "a window manager runs already");
        m_wm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_wm.setStandardOutputFile(QProcess::nullDevice());
        m_wm.start(u"mutter"_s, {u"--x11"_s, u"--replace"_s});
        QVERIFY2(m_wm.waitForStarted(10000), qPrintable(u"mutter: "_s + m_wm.errorString()));
        // Generous: on a loaded machine a window manager has taken more than 10 s to start.
        QVERIFY2(waitUntil([&] { return x.windowManagerRuns() || m_wm.state() != QProcess::Running; },
                           60000) &&
                     x.windowManagerRuns(),
                 "mutter did not take the display within 60 s");
    }

    void cleanupTestCase() { stop(m_wm); }

    void startLeavesTheFocus_data() {
        QTest::addColumn<bool>("paired");
        QTest::addColumn<bool>("tray");
        QTest::newRow("a phone paired, with a tray: in the tray") << true << true;
        QTest::newRow("a phone paired, no tray: the window, minimized") << true << false;
        QTest::newRow("no phone paired yet: the window, in front") << false << true;
    }

    void startLeavesTheFocus() {
        if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
            QSKIP("an X11 desktop (scripts/with-x11, QC_X11_NO_WM=1)");
        QFETCH(bool, paired);
        QFETCH(bool, tray);
        XView x;
        QVERIFY(x.isOpen());
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString store = home.filePath(u"store"_s);

        // The desktop's accessibility is on, as the user switched it on at the first start.
        QProcess gdbus;
        gdbus.start(u"gdbus"_s, {u"call"_s, u"--session"_s, u"--dest"_s, u"org.a11y.Bus"_s,
                                u"--object-path"_s, u"/org/a11y/bus"_s, u"--method"_s,
                                u"org.freedesktop.DBus.Properties.Set"_s, u"org.a11y.Status"_s,
                                u"IsEnabled"_s, u"<true>"_s});
        QVERIFY2(gdbus.waitForFinished(30000) && gdbus.exitCode() == 0,
                 qPrintable(u"accessibility could not be switched on: "_s +
                            QString::fromUtf8(gdbus.readAllStandardError())));

        // The phone pairs with a receiver of the same store, which then ends.
        Phone phone;
        quint16 port = 0;
        {
            Receiver first(home.path(), store);
            QString problem;
            if (paired) {
                QVERIFY2(first.pair(phone, &problem), qPrintable(problem));
            } else {
                QVERIFY2(first.waitUntilReady(&problem), qPrintable(problem));
            }
            port = first.port();
            phone.client.close();
            QVERIFY2(first.quit(), "the receiver that paired did not end");
        }

        QProcess panel;
        if (tray) {
            panel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            panel.setStandardOutputFile(QProcess::nullDevice());
            panel.start(u"trayer"_s, {u"--edge"_s, u"top"_s, u"--widthtype"_s, u"request"_s});
            QVERIFY2(panel.waitForStarted(10000), qPrintable(u"trayer: "_s + panel.errorString()));
            QVERIFY2(waitUntil([&] { return x.hasOwner("_NET_SYSTEM_TRAY_S0"); }, 30000),
                     "trayer did not take the tray within 30 s");
        }
        const auto stopPanel = qScopeGuard([&] { stop(panel); });

        QtTarget target;
        QVERIFY2(target.start(60000), "the target application did not start");
        QVERIFY2(target.focus("line"), "the target's line field did not take the focus");
        QVERIFY2(waitUntil([&] { return x.activePid() == target.processId(); }, 30000),
                 "the target's window did not become the active one");

        QProcess receiver;
        QProcessEnvironment env = receiverEnvironment(home.path());
        env.insert(u"DISPLAY"_s, qEnvironmentVariable("DISPLAY"));
        env.insert(u"XDG_SESSION_TYPE"_s, u"x11"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        receiver.setProcessEnvironment(env);
        receiver.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        receiver.start(QStringLiteral(QUILLCAST_BINARY),
                       {u"--keystore"_s, u"file:"_s + store, u"--no-advertise"_s, u"--no-web"_s,
                        u"--port"_s, QString::number(port)});
        const auto stopReceiver = qScopeGuard([&] { stop(receiver); });
        QVERIFY2(receiver.waitForStarted(10000),
                 qPrintable(u"the receiver did not start: "_s + receiver.errorString()));
        const qint64 pid = receiver.processId();
        const auto said = [&]() -> QString {
            return u" (the receiver's standard error: "_s +
                   QString::fromUtf8(receiver.readAllStandardError().right(1500)) + u")"_s;
        };

        if (!paired) {
            QVERIFY2(waitUntil([&] { return x.activePid() == pid; }, 60000),
                     qPrintable(u"a first start did not bring its window forward"_s + said()));
            QCOMPARE(x.managedWindowsOf(pid), 1);
            return;
        }

        // From the start on, whoever else is active, it is never the receiver.
        bool focusTaken = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] { focusTaken |= x.activePid() == pid; });
        watch.start(20);

        // Shown on the desktop without a tray; in the tray with one.
        const auto shown = [&] {
            return tray ? x.hasMappedWindowOf(pid) : x.managedWindowsOf(pid) > 0;
        };
        QVERIFY2(waitUntil(shown, 60000),
                 qPrintable((tray ? u"no tray icon came up"_s : u"the window did not show"_s) +
                            said()));

        // The phone comes back at once and sends what it holds.
        PairingWelcome welcome;
        QVERIFY2(waitUntil([&] { return phone.returnWithToken(port, &welcome); }, 30000),
                 qPrintable(u"the phone could not come back: "_s + phone.client.errorString() +
                            said()));
        const auto first = phone.sendUntilAccepted(transcript(u"queued on the phone"_s), 30000);
        QVERIFY2(first && first->success, qPrintable(u"the first text: "_s + e2e::said(first)));
        QTRY_COMPARE_WITH_TIMEOUT(target.field(u"line"_s), u"queued on the phone"_s, 10000);

        // Later still, the window manager has had every chance to hand the focus over.
        QTest::qWait(1500);
        const auto second = phone.sendUntilAccepted(transcript(u" and the next"_s), 30000);
        QVERIFY2(second && second->success, qPrintable(u"the second text: "_s + e2e::said(second)));
        QTRY_COMPARE_WITH_TIMEOUT(target.field(u"line"_s), u"queued on the phone and the next"_s,
                                  10000);
        watch.stop();
        QVERIFY2(!focusTaken, "the receiver's window took the focus from the user's field");
        QCOMPARE(x.activePid(), target.processId());
        if (tray)
            QCOMPARE(x.managedWindowsOf(pid), 0);
        else
            QVERIFY2(x.allMinimized(pid), "the window is not minimized");
    }

    // Wayland without a tray (mutter, as plain GNOME): the compositor gives a new window the
    // focus whatever it asks, so the window starts minimized and the GTK field keeps the focus.
    void startLeavesTheFocusOnWayland() {
        if (!qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
            QSKIP("a Wayland session (scripts/with-wayland)");
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString store = home.filePath(u"store"_s);
        Phone phone;
        quint16 port = 0;
        {
            Receiver first(home.path(), store);
            QString problem;
            QVERIFY2(first.pair(phone, &problem), qPrintable(problem));
            port = first.port();
            phone.client.close();
            QVERIFY2(first.quit(), "the receiver that paired did not end");
        }

        TargetProcess target;
        QVERIFY2(target.start(u"/usr/bin/python3"_s, {QStringLiteral(QC_GTK_FIELDS), u"3"_s},
                              QProcessEnvironment::systemEnvironment(), 60000),
                 "the GTK target did not start");
        QVERIFY2(target.focus("line"), "the GTK line field did not take the focus");

        QProcess receiver;
        QProcessEnvironment env = receiverEnvironment(home.path());
        env.insert(u"WAYLAND_DISPLAY"_s, qEnvironmentVariable("WAYLAND_DISPLAY"));
        env.insert(u"XDG_SESSION_TYPE"_s, u"wayland"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, u"wayland"_s);
        receiver.setProcessEnvironment(env);
        receiver.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        receiver.start(QStringLiteral(QUILLCAST_BINARY),
                       {u"--keystore"_s, u"file:"_s + store, u"--no-advertise"_s, u"--no-web"_s,
                        u"--port"_s, QString::number(port)});
        const auto stopReceiver = qScopeGuard([&] { stop(receiver); });
        QVERIFY2(receiver.waitForStarted(10000),
                 qPrintable(u"the receiver did not start: "_s + receiver.errorString()));
        const auto said = [&]() -> QString {
            return u" (the receiver's standard error: "_s +
                   QString::fromUtf8(receiver.readAllStandardError().right(1500)) + u")"_s;
        };

        PairingWelcome welcome;
        QVERIFY2(waitUntil([&] { return phone.returnWithToken(port, &welcome); }, 30000),
                 qPrintable(u"the phone could not come back: "_s + phone.client.errorString() +
                            said()));
        const auto first = phone.sendUntilAccepted(transcript(u"queued on the phone"_s), 30000);
        QVERIFY2(first && first->success, qPrintable(u"the first text: "_s + e2e::said(first)));
        // The compositor has had every chance to hand the focus to the new window.
        QTest::qWait(1500);
        const auto second = phone.sendUntilAccepted(transcript(u" and the next"_s), 30000);
        QVERIFY2(second && second->success, qPrintable(u"the second text: "_s + e2e::said(second)));
        QTRY_COMPARE_WITH_TIMEOUT(target.field(u"line"_s), u"queued on the phone and the next"_s,
                                  10000);
    }
};

QTEST_GUILESS_MAIN(TestWindowStart)
#include "tst_window_start.moc"
