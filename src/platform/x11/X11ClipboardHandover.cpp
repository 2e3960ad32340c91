#include "X11ClipboardHandover.h"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace X11ClipboardHandover {

namespace {

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

xcb_window_t ownerOf(xcb_connection_t *connection, xcb_atom_t selection) {
    xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    const xcb_window_t owner = reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
    std::free(reply);
    return owner;
}

// A window of this connection: its id lies in the connection's own range.
bool isOurs(xcb_connection_t *connection, xcb_window_t window) {
    const xcb_setup_t *setup = xcb_get_setup(connection);
    return window != XCB_WINDOW_NONE &&
           (window & ~setup->resource_id_mask) == setup->resource_id_base;
}

// Watches Qt's connection: the manager's answer to us, and any request for our content.
class Watch final : public QAbstractNativeEventFilter {
public:
    Watch(xcb_window_t requestor, std::function<void()> answered, std::function<void()> asked)
        : m_requestor(requestor)
        , m_answered(std::move(answered))
        , m_asked(std::move(asked)) {}

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        switch (event->response_type & 0x7f) {
        case XCB_SELECTION_NOTIFY:
            if (reinterpret_cast<const xcb_selection_notify_event_t *>(event)->requestor ==
                m_requestor) {
                m_answered();
                return true;
            }
            break;
        case XCB_SELECTION_REQUEST:
            // Qt serves it; the manager is still at work.
            m_asked();
            break;
        default:
            break;
        }
        return false;
    }

private:
    xcb_window_t m_requestor;
    std::function<void()> m_answered;
    std::function<void()> m_asked;
};

// Lets go of what Qt still holds, so that it hands nothing over when it goes. Only a
// selection the server still gives to us: clearing one that another client has just taken
// would make Qt ask that client for its formats (a wait) and could take it from them.
void letGo(xcb_connection_t *connection, QClipboard *clipboard, xcb_atom_t clipboardAtom,
           bool clipboardToo) {
    QCoreApplication::processEvents();
    if (clipboardToo && clipboard->ownsClipboard() &&
        isOurs(connection, ownerOf(connection, clipboardAtom)))
        clipboard->clear(QClipboard::Clipboard);
    if (clipboard->ownsSelection() && isOurs(connection, ownerOf(connection, XCB_ATOM_PRIMARY)))
        clipboard->clear(QClipboard::Selection);
    xcb_flush(connection);
}

} // namespace

Outcome run(Bounds bounds) {
    auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    auto *x11 = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection))
        return Outcome::notX11;
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Requests and ownership changes already queued are Qt's to settle first.
    QCoreApplication::processEvents();
    const bool holdsClipboard = clipboard->ownsClipboard();
    if (!holdsClipboard && !clipboard->ownsSelection())
        return Outcome::nothingHeld;
    const xcb_atom_t clipboardAtom = internAtom(connection, "CLIPBOARD");
    const xcb_atom_t managerAtom = internAtom(connection, "CLIPBOARD_MANAGER");
    if (managerAtom == XCB_ATOM_NONE || ownerOf(connection, managerAtom) == XCB_WINDOW_NONE)
        return Outcome::noManager;
    if (!holdsClipboard) {
        letGo(connection, clipboard, clipboardAtom, true);
        return Outcome::primaryOnly;
    }

    const xcb_setup_t *setup = xcb_get_setup(connection);
    const xcb_window_t requestor = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, requestor,
                      xcb_setup_roots_iterator(setup).data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // An empty property: the manager saves every format.
    const xcb_atom_t property = internAtom(connection, "QUILLCAST_SAVE_TARGETS");

    QEventLoop loop;
    bool answered = false;
    QTimer quiet;
    quiet.setSingleShot(true);
    quiet.setInterval(bounds.quietMs);
    QObject::connect(&quiet, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer total;
    total.setSingleShot(true);
    QObject::connect(&total, &QTimer::timeout, &loop, &QEventLoop::quit);
    Watch watch(
        requestor,
        [&] {
            answered = true;
            loop.quit();
        },
        [&] { quiet.start(); });
    gui->installNativeEventFilter(&watch);
    xcb_convert_selection(connection, requestor, managerAtom,
                          internAtom(connection, "SAVE_TARGETS"), property, XCB_CURRENT_TIME);
    xcb_flush(connection);
    quiet.start();
    total.start(bounds.totalMs);
    loop.exec();
    gui->removeNativeEventFilter(&watch);
    xcb_destroy_window(connection, requestor);

    // A manager that answered has taken the clipboard or will when we go, as it did just now:
    // Qt's own request at exit is answered as promptly. One that stayed silent is not asked
    // again.
    letGo(connection, clipboard, clipboardAtom, !answered);
    return answered ? Outcome::saved : Outcome::unanswered;
}

} // namespace X11ClipboardHandover
