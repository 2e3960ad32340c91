// Quitting the windowed receiver (Ctrl+Q, the tray menu's quit) while it still serves the
// clipboard, with a clipboard manager running: the built receiver as a process under Xvfb
// (scripts/with-x11, without a window manager, whose own key bindings would take some of the
// window's), typed into by keyboard alone. The quit is bounded, whatever the manager
// does, and what the user copied is still there after it with the desktop's own manager.

#include "X11TestSupport.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <X11/keysym.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>

using namespace Qt::StringLiterals;

namespace {

// The condition is tried before the deadline, so it gets at least one chance. Between tries
// qWait() runs the event loop, which is how a QProcess's finished signal reaches the test while it
// waits.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

// Blocks the calling thread, for up to about 12 s. A program that could not be started or wrote
// nothing gives an empty array, so callers compare the text itself.
QByteArray run(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished(2000);
    return process.readAllStandardOutput();
}

QByteArray selectionText(const QString &selection) {
    return run(u"xclip"_s, {u"-o"_s, u"-selection"_s, selection});
}

// A connection of the test's own, to ask who owns a selection and to stand in for a manager.
class XConnection {
public:
    // xcb_connect() hands back an object even on failure, so isOpen() has to be asked before the
    // connection is used, and the destructor can disconnect either way.
    XConnection()
        : m_connection(xcb_connect(nullptr, nullptr)) {}
    ~XConnection() { xcb_disconnect(m_connection); }
    bool isOpen() const { return !xcb_connection_has_error(m_connection); }

    // The 0 lets the server make the atom if it does not exist yet, so XCB_ATOM_NONE stands for a
    // failed request. Replies belong to the caller, hence the free().
    xcb_atom_t atom(const char *name) {
        auto *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }
    bool hasOwner(const char *selection) {
        auto *reply = xcb_get_selection_owner_reply(
            m_connection, xcb_get_selection_owner(m_connection, atom(selection)), nullptr);
        const bool owned = reply && reply->owner != XCB_WINDOW_NONE;
        std::free(reply);
        return owned;
    }
    // Gives the keyboard to the shown top-level window of process pid, as a window manager
    // would on a click; false while it has none.
    bool focusWindowOf(qint64 pid) {
        // Without a window manager a top-level window is a direct child of the root, so the search
        // goes one level deep.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        auto *tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root), nullptr);
        if (!tree)
            return false;
        const xcb_atom_t pidAtom = atom("_NET_WM_PID");
        xcb_window_t found = XCB_WINDOW_NONE;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto *attributes = xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr);
            const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!shown)
                continue;
            // _NET_WM_PID is one 32-bit number: the length of 1 counts 32-bit units, and the value
            // has to come back as 4 bytes before it is compared.
            auto *property = xcb_get_property_reply(
                m_connection,
                xcb_get_property(m_connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                nullptr);
            if (property && xcb_get_property_value_length(property) == 4 &&
                *static_cast<const quint32 *>(xcb_get_property_value(property)) == quint32(pid))
                found = children[i];
            std::free(property);
        }
        std::free(tree);
        if (!found)
            return false;
        // Setting the focus gets no reply, so the focus is read back. If the server refused the
        // window this gives false, and the caller's waitUntil() tries again.
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, found, XCB_CURRENT_TIME);
        auto *focus =
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
        const bool focused = focus && focus->focus == found;
        std::free(focus);
        return focused;
    }
    // Takes the clipboard manager's place and then answers nothing: a manager that hangs.
    bool ownSilently(const char *selection) {
        // The window is there to own the selection and is not mapped. Its events are not read, so
        // a request to save stays unanswered.
        const xcb_window_t window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window,
                          xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root, 0, 0, 1,
                          1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(m_connection, window, atom(selection), XCB_CURRENT_TIME);
        xcb_flush(m_connection);
        // The server handles one connection's requests in order, so this answer comes after the
        // change of owner.
        return hasOwner(selection);
    }

private:
    xcb_connection_t *m_connection;
};

// A clipboard manager that saves on request, as the freedesktop convention asks: on
// SAVE_TARGETS it fetches the text of the clipboard's owner, takes the clipboard itself,
// answers, and serves the text from then on. From a thread and a connection of its own.
class SavingManager {
public:
    // The thread starts last, once the connection, window and atoms are in place; it reads them
    // without a lock because they do not change after that. When the connection fails the
    // constructor returns early, no thread runs and owns() gives false.
    SavingManager() {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        m_window = xcb_generate_id(m_connection);
        // Selection requests and answers arrive without being named in the mask. Property changes
        // arrive too, and serve() drops them.
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window,
                          xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root, 0, 0, 1,
                          1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_EVENT_MASK, &events);
        // The same order as in enum Name, which atom() uses as the index.
        for (const char *name : {"CLIPBOARD", "CLIPBOARD_MANAGER", "SAVE_TARGETS", "TARGETS",
                                 "UTF8_STRING", "STRING", "QC_MANAGER_DATA"})
            m_atoms.push_back(intern(name));
        xcb_set_selection_owner(m_connection, m_window, atom(manager), XCB_CURRENT_TIME);
        xcb_flush(m_connection);
        m_thread = std::thread([this] { serve(); });
    }
    ~SavingManager() {
        // An idle thread looks at m_stop about every 50 ms. It has to be done before its
        // connection is closed.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        xcb_disconnect(m_connection);
    }
    bool owns() const { return m_thread.joinable(); }
    int saves() const { return m_saves; }
    QByteArray saved() const {
        // The test's thread may read while serve() writes. serve() calls this as well, at a point
        // where it does not hold the mutex itself.
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    enum Name { clipboard, manager, saveTargets, targets, utf8, string, data };
    xcb_atom_t atom(Name name) const { return m_atoms[size_t(name)]; }
    xcb_atom_t intern(const char *name) {
        auto *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }
    // The 1 deletes the property once it is read, which frees it for the next answer, as the list
    // of targets and the text arrive in the same one. 1 << 20 counts 32-bit units, so up to 4 MiB
    // are read.
    QByteArray takeProperty() {
        auto *reply =
            xcb_get_property_reply(m_connection,
                                   xcb_get_property(m_connection, 1, m_window, atom(data),
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                   nullptr);
        QByteArray bytes;
        if (reply)
            bytes = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        std::free(reply);
        return bytes;
    }
    // Tells the requestor how its request ended; XCB_ATOM_NONE as the property means refused.
    void notify(const xcb_selection_request_event_t &request, xcb_atom_t property) {
        xcb_selection_notify_event_t event = {};
        event.response_type = XCB_SELECTION_NOTIFY;
        event.time = request.time;
        event.requestor = request.requestor;
        event.selection = request.selection;
        event.target = request.target;
        event.property = property;
        xcb_send_event(m_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&event));
    }
    // Works through a save in steps. saving holds the request under way, its requestor being
    // XCB_WINDOW_NONE when there is none; listing is true while the owner's list of targets is
    // awaited. SAVE_TARGETS asks for that list, its arrival leads to the request for UTF8_STRING,
    // and the second answer stores the text, takes the clipboard and answers the saved request.
    void serve() {
        pollfd entry{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        xcb_selection_request_event_t saving = {};
        bool listing = false;
        while (!m_stop && !xcb_connection_has_error(m_connection)) {
            xcb_generic_event_t *event = xcb_poll_for_event(m_connection);
            // xcb's own queue is emptied before the socket is polled, as events read in along with
            // a reply lie there and would not wake poll(). The 50 ms bound lets a stop be noticed.
            if (!event) {
                ::poll(&entry, 1, 50);
                continue;
            }
            // The top bit marks events sent by another client, as a selection's owner does with
            // its answer: 159 & 0x7f gives 31, XCB_SELECTION_NOTIFY.
            const int type = event->response_type & 0x7f;
            if (type == XCB_SELECTION_REQUEST) {
                // Copied, because the event is freed at the end of the round while a save goes on
                // over several.
                const auto request = *reinterpret_cast<xcb_selection_request_event_t *>(event);
                if (request.selection == atom(manager) && request.target == atom(saveTargets)) {
                    saving = request;
                    listing = true;
                    xcb_convert_selection(m_connection, m_window, atom(clipboard), atom(targets),
                                          atom(data), XCB_CURRENT_TIME);
                } else if (request.selection == atom(clipboard) &&
                           request.target == atom(targets)) {
                    const xcb_atom_t offered[] = {atom(targets), atom(utf8), atom(string)};
                    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor,
                                        request.property, XCB_ATOM_ATOM, 32, 3, offered);
                    notify(request, request.property);
                } else if (request.selection == atom(clipboard) &&
                           (request.target == atom(utf8) || request.target == atom(string))) {
                    const QByteArray text = saved();
                    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor,
                                        request.property, request.target, 8, uint32_t(text.size()),
                                        text.constData());
                    notify(request, request.property);
                } else {
                    notify(request, XCB_ATOM_NONE);
                }
            } else if (type == XCB_SELECTION_NOTIFY && saving.requestor != XCB_WINDOW_NONE) {
                const auto *answer = reinterpret_cast<xcb_selection_notify_event_t *>(event);
                if (listing && answer->property != XCB_ATOM_NONE) {
                    listing = false;
                    // The list itself is not looked at: reading it deletes the property, and
                    // UTF8_STRING is asked for in any case.
                    takeProperty();
                    xcb_convert_selection(m_connection, m_window, atom(clipboard), atom(utf8),
                                          atom(data), XCB_CURRENT_TIME);
                } else {
                    // When the owner refuses, the text held so far stays and the request is still
                    // answered.
                    if (answer->property != XCB_ATOM_NONE) {
                        std::lock_guard lock(m_mutex);
                        m_text = takeProperty();
                    }
                    // The clipboard is taken before the answer goes out, so the receiver can end
                    // as soon as it hears it. The count goes up before the flush below, so the
                    // save is counted by the time the receiver learns of it.
                    xcb_set_selection_owner(m_connection, m_window, atom(clipboard),
                                            XCB_CURRENT_TIME);
                    notify(saving, saving.property);
                    saving = {};
                    ++m_saves;
                }
            }
            std::free(event);
            xcb_flush(m_connection);
        }
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_window = XCB_WINDOW_NONE;
    std::vector<xcb_atom_t> m_atoms;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_saves{0};
    mutable std::mutex m_mutex;
    QByteArray m_text;
    std::thread m_thread;
};

// Stops a process of the test's own: asked first, then killed.
void stop(QProcess &process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(3000);
}

} // namespace

// Runs the receiver once per row beside a different clipboard manager, drives it by keys through
// m_keys and judges it from outside: by its exit, by what xclip reads from the selection and, with
// the saving manager, by the text that was saved.
class TestWindowQuit final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run inside scripts/with-x11");
        QVERIFY(m_keys.isOpen());
    }

    void quitIsBounded_data() {
        QTest::addColumn<QString>("manager");
        QTest::addColumn<QString>("selection");
        // True asks for the copied text to be there after the quit; false leaves that unchecked
        // and does not demand that the text be gone.
        QTest::addColumn<bool>("survives");
        // Xfce's manager keeps a copy of every clipboard and never answers a request to save.
        QTest::newRow("xfce4-clipman, copied") << u"xfce4-clipman"_s << u"clipboard"_s << true;
        QTest::newRow("xfce4-clipman, selected") << u"xfce4-clipman"_s << u"primary"_s << false;
        QTest::newRow("saving manager, copied") << u"saving"_s << u"clipboard"_s << true;
        QTest::newRow("hung manager, copied") << u"hung"_s << u"clipboard"_s << false;
        QTest::newRow("no manager, copied") << u"none"_s << u"clipboard"_s << false;
    }

    // Text typed into the window's editor, copied (Alt+C) or only selected (Ctrl+A); Ctrl+Q.
    void quitIsBounded() {
        QFETCH(QString, manager);
        QFETCH(QString, selection);
        QFETCH(bool, survives);

        XConnection x;
        QVERIFY(x.isOpen());
        QProcess clipman;
        // Declared before the guard that stops the receiver, so these two are destroyed after it
        // and the manager keeps its place during the whole quit.
        std::unique_ptr<XConnection> hung;
        std::unique_ptr<SavingManager> saving;
        if (manager == u"xfce4-clipman"_s) {
            clipman.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            clipman.setStandardOutputFile(QProcess::nullDevice());
            clipman.start(manager, {});
            QVERIFY2(clipman.waitForStarted(10000),
                     "xfce4-clipman does not start (scripts/install-deps installs it)");
            QVERIFY2(waitUntil([&] { return x.hasOwner("CLIPBOARD_MANAGER"); }, 30000),
                     "xfce4-clipman did not take the clipboard manager's place in 30 s");
        } else if (manager == u"saving"_s) {
            saving = std::make_unique<SavingManager>();
            QVERIFY(saving->owns());
        } else if (manager == u"hung"_s) {
            hung = std::make_unique<XConnection>();
            QVERIFY(hung->ownSilently("CLIPBOARD_MANAGER"));
        } else {
            QVERIFY2(!x.hasOwner("CLIPBOARD_MANAGER"), "a clipboard manager runs already");
        }

        QTemporaryDir home;
        QProcess receiver;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The receiver has to use the X server under test whatever platform the environment names.
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        receiver.setProcessEnvironment(env);
        receiver.setProcessChannelMode(QProcess::ForwardedChannels);
        // The keystore goes into a temporary directory that is declared before the process and so
        // removed after it.
        receiver.start(QStringLiteral(QUILLCAST_BINARY), {u"--keystore"_s, u"file:"_s + home.path(),
                                                          u"--no-advertise"_s, u"--no-web"_s});
        QVERIFY(receiver.waitForStarted(10000));
        // A failed check returns from the test at once, and this still stops both processes.
        const auto cleanup = qScopeGuard([&] {
            stop(receiver);
            stop(clipman);
        });
        QVERIFY2(waitUntil([&] { return x.focusWindowOf(receiver.processId()); }, 30000),
                 "the receiver showed no window to give the keyboard to in 30 s");
        // Its first focus event is taken before the keys.
        QTest::qWait(200);

        // Small letters and a space, so no Shift is needed; the keysyms of these characters equal
        // their ASCII codes. Alt+E comes first to put the focus in the editor.
        const QByteArray text = "copied words";
        chord({XK_Alt_L, XK_e});
        for (const char c : text)
            chord({c == ' ' ? quint32(XK_space) : quint32(c)});
        if (selection == u"clipboard"_s)
            chord({XK_Alt_L, XK_c});
        else
            chord({XK_Control_L, XK_a});
        // Once the selection holds the text, the keys have been handled and the receiver has
        // something to hand over when it quits.
        QVERIFY2(waitUntil([&] { return selectionText(selection) == text; }, 15000),
                 qPrintable(u"the typed text did not reach the "_s + selection + u" selection"_s));

        QVERIFY2(receiver.state() == QProcess::Running,
                 qPrintable(u"the receiver ended before Ctrl+Q, with status %1"_s.arg(
                     receiver.exitCode())));
        QElapsedTimer quitting;
        quitting.start();
        // -1 stands for still running. The time is taken in the finished signal, so the 50 ms
        // steps of waitUntil() do not add to it.
        qint64 took = -1;
        connect(&receiver, &QProcess::finished, this, [&] { took = quitting.elapsed(); });
        chord({XK_Control_L, XK_q});
        QVERIFY2(waitUntil([&] { return took >= 0; }, 20000),
                 "the receiver did not end within 20 s of Ctrl+Q");
        qInfo("quit took %lld ms", took);
        QCOMPARE(receiver.exitStatus(), QProcess::NormalExit);
        QCOMPARE(receiver.exitCode(), 0);
        // A failure bound, not a timing: Qt alone waits five seconds for a manager's answer.
        QVERIFY2(took < 4000, qPrintable(u"the quit took %1 ms"_s.arg(took)));

        if (saving) {
            // Asked once, by us or by Qt: the content went over once.
            QVERIFY2(saving->saves() >= 1, "the manager was never asked to save the clipboard");
            QCOMPARE(saving->saved(), text);
        }
        // Polled, as a manager may take the selection over a moment after its owner is gone.
        if (survives)
            QVERIFY2(waitUntil([&] { return selectionText(selection) == text; }, 15000),
                     qPrintable(u"the copied text is gone after the quit: \""_s +
                                QString::fromUtf8(selectionText(selection)) + u'"'));
    }

private:
    // Presses the keys in order and lets them go in reverse, as a user would.
    void chord(const QList<quint32> &keysyms) {
        for (const quint32 key : keysyms)
            m_keys.setKeyDown(key, true);
        for (auto it = keysyms.crbegin(); it != keysyms.crend(); ++it)
            m_keys.setKeyDown(*it, false);
        QTest::qWait(30);
    }

    X11TestClient m_keys;
};

// With no GUI application, the test's own process takes no part in the clipboard through Qt.
QTEST_GUILESS_MAIN(TestWindowQuit)
#include "tst_window_quit.moc"
