// The window under a window manager that frames it (mutter on X11, started here), on a screen
// shorter than the window's content at a larger font: the whole window, title bar included, is
// on the screen, and the last control scrolls into view.
#include "WindowRig.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <xcb/xcb.h>

#include <signal.h>

using namespace Qt::StringLiterals;

namespace {

// Looks up the number the X server gives a property name. The only-if-exists argument is 0, so a
// name nobody has used yet is created instead of coming back as none; XCB_ATOM_NONE therefore
// means that the request itself failed. The reply is malloc'ed by xcb and belongs to the caller,
// and free() accepts the null of a failed request.
xcb_atom_t atom(xcb_connection_t *connection, const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return value;
}

// A window manager runs once the root window names its check window.
bool windowManagerRuns() {
    // The native interface is null on any platform but xcb, which ends in false here. The
    // connection is Qt's own, so it is used but never closed.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, screen->root,
                         atom(connection, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    // A property that is not set still yields a reply, only with a length of 0, so a non-null
    // reply alone proves nothing.
    const bool runs = reply && xcb_get_property_value_length(reply) > 0;
    free(reply);
    return runs;
}

// Writes a rectangle in X geometry order, size before position: 300 wide and 200 high at (10, 20)
// gives "300x200+10+20".
QString describe(const QRect &r) {
    return u"%1x%2+%3+%4"_s.arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

} // namespace

// Starts one window manager for the whole run, then builds a fresh window for each language and
// font size, measures it with its frame and stops the manager at the end. Each row checks first
// that the content really is too tall, since the later checks would prove little on a roomy
// screen.
class TestWindowScreen : public QObject {
    Q_OBJECT

    QProcess m_wm;

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != u"xcb"_s)
            QSKIP("needs an X display without a window manager (scripts/with-x11, QC_X11_NO_WM=1)");
        QVERIFY2(!windowManagerRuns(), "a window manager runs already");
        m_wm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_wm.setStandardOutputFile(QProcess::nullDevice());
        m_wm.start(u"mutter"_s, {u"--x11"_s, u"--replace"_s});
        QVERIFY2(m_wm.waitForStarted(10000), qPrintable(u"mutter: "_s + m_wm.errorString()));
        // Generous: on a loaded machine a window manager has taken more than 10 s to start.
        const QDeadlineTimer deadline(60000);
        // qWait() runs the event loop, which lets QProcess notice an early exit. The loop ends on
        // success, on exit or on timeout alike, so the check after it decides which one it was.
        while (!windowManagerRuns() && m_wm.state() == QProcess::Running && !deadline.hasExpired())
            QTest::qWait(50);
        QVERIFY2(windowManagerRuns(), "mutter did not take the display within 60 s");
    }

    void cleanupTestCase() {
        // Also reached when initTestCase() skipped or failed before the start. The process id is
        // then 0, and kill() with 0 would signal the test's own process group.
        if (m_wm.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_wm.processId()), SIGTERM);
        if (!m_wm.waitForFinished(5000)) {
            m_wm.kill();
            m_wm.waitForFinished(5000);
        }
    }

    void wholeWindowOnTheScreen_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("points");
        QTest::newRow("English, 11 points") << u"en"_s << 11;
        QTest::newRow("Chinese, 11 points") << u"zh-Hans"_s << 11;
        QTest::newRow("English, 13 points") << u"en"_s << 13;
    }

    void wholeWindowOnTheScreen() {
        QFETCH(QString, language);
        QFETCH(int, points);
        QFont font(u"DejaVu Sans"_s);
        font.setPointSize(points);
        // Set before the rig is built, so that the window is laid out with this font from the
        // beginning. The setting outlives the row, but every row sets its own.
        QApplication::setFont(font);
        Rig rig({u"Phone"_s}, language, false, true);
        QMainWindow *window = rig.app->window();
        const QRect area = window->screen()->availableGeometry();
        QVERIFY2(rig.view().heightForWidth(window->width()) > area.height(),
                 "the content fits the screen: the screen of this test must be shorter");
        rig.app->showWindow();
        QVERIFY2(QTest::qWaitForWindowExposed(window, 20000), "the window was not shown");
        // Until the manager has added its frame, frameGeometry() equals the bare window. Waiting
        // for the difference keeps the next check from passing on a window that has no title bar
        // yet.
        QTRY_VERIFY2_WITH_TIMEOUT(window->frameGeometry().height() > window->height(),
                                  "mutter did not frame the window", 20000);
        // Polled, because the manager's moves and resizes arrive as later events. The frame must
        // lie wholly inside the area.
        QTRY_VERIFY2_WITH_TIMEOUT(area.contains(window->frameGeometry()),
                                  qPrintable(u"the window %1 with its frame is not within the screen's %2"_s.arg(
                                      describe(window->frameGeometry()), describe(area))),
                                  10000);
        // Fitting the screen must not come from squeezing the window below its own minimum.
        QVERIFY(window->height() >= window->minimumHeight());

        // The last control, scrolled to, is on the screen.
        QScrollArea *scroll = rig.app->scrollArea();
        QVERIFY(scroll->verticalScrollBar()->isVisible());
        QPushButton *copy = rig.view().copyButton();
        scroll->ensureWidgetVisible(copy);
        Rig::settle();
        // Mapped to global coordinates to be comparable with the screen's area; contains() needs
        // the whole button inside, not just an edge.
        const QRect button(copy->mapToGlobal(QPoint()), copy->size());
        QVERIFY2(area.contains(button), qPrintable(u"Copy at %1, the screen's room %2"_s.arg(
                                            describe(button), describe(area))));
        window->close();
    }
};

QTEST_MAIN(TestWindowScreen)
#include "tst_window_screen.moc"
