#include "QtClipboardPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QScopedValueRollback>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

QClipboard *systemClipboard() {
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance())
               ? QGuiApplication::clipboard()
               : nullptr;
}

// Our content, telling when another application asks for it: Qt serves selection requests
// through retrieveData, and a request for the formats (TARGETS) through formats.
class ServedMimeData final : public QMimeData {
public:
    ServedMimeData(std::function<void()> served, std::function<void()> offered)
        : m_served(std::move(served))
        , m_offered(std::move(offered)) {}

    QStringList formats() const override {
        if (m_offered)
            m_offered();
        return QMimeData::formats();
    }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override {
        if (m_served)
            m_served();
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::function<void()> m_served;
    std::function<void()> m_offered;
};

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

// Our answer to a request for the formats goes out on Qt's connection, the paste chord on
// another one: the server may take the chord first, and the target then sees the key before
// our formats (GNOME Terminal ignores it). So after Qt has answered, a mark of ours follows on
// the same connection, and the answer counts once the mark is back: the server handles one
// connection's requests in order. The asker's process is asked of the server (XRes) as its
// request comes, so that a clipboard manager asking first does not count as the target.
struct QtClipboardPasteboard::X11 {
    xcb_connection_t *connection = nullptr;
    xcb_atom_t clipboard = XCB_ATOM_NONE;
    xcb_atom_t targets = XCB_ATOM_NONE;
    xcb_atom_t mark = XCB_ATOM_NONE;
    // Never mapped: the marks are sent to it, and the server gives them back to us.
    xcb_window_t window = XCB_WINDOW_NONE;
    bool hasRes = false;
    // Who asked: its process, asked of the server when the request comes (the asker may be
    // gone once it has the answer).
    struct Asker {
        bool asked = false;
        xcb_res_query_client_ids_cookie_t cookie{};
    };
    // The request for the formats that Qt is answering now.
    std::optional<Asker> answering;
    struct Mark {
        quint32 serial;
        quint64 write;
        Asker asker;
    };
    QList<Mark> marks;
    quint32 serial = 0;

    void forget(const Asker &asker) {
        if (asker.asked)
            xcb_discard_reply(connection, asker.cookie.sequence);
    }

    // The asker's process, from the reply (in by now: it came before the mark); 0 when not
    // told.
    qint64 processOf(const Asker &asker) {
        if (!asker.asked)
            return 0;
        xcb_generic_error_t *error = nullptr;
        xcb_res_query_client_ids_reply_t *reply =
            xcb_res_query_client_ids_reply(connection, asker.cookie, &error);
        std::free(error);
        qint64 pid = 0;
        if (reply) {
            for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem && pid <= 0;
                 xcb_res_client_id_value_next(&it)) {
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                    xcb_res_client_id_value_value_length(it.data) >= 1)
                    pid = *xcb_res_client_id_value_value(it.data);
            }
            std::free(reply);
        }
        return pid > 0 ? pid : 0;
    }
};

QtClipboardPasteboard::QtClipboardPasteboard(QObject *parent)
    : QObject(parent) {
    QClipboard *clipboard = systemClipboard();
    if (!clipboard)
        return;
    connect(clipboard, &QClipboard::changed, this,
            [this](QClipboard::Mode mode) { onChanged(int(mode)); });
    auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    auto *native = gui->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = native ? native->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection))
        return;
    auto x11 = std::make_unique<X11>();
    x11->connection = connection;
    x11->clipboard = internAtom(connection, "CLIPBOARD");
    x11->targets = internAtom(connection, "TARGETS");
    x11->mark = internAtom(connection, "_QUILLCAST_CLIPBOARD_MARK");
    const xcb_query_extension_reply_t *res = xcb_get_extension_data(connection, &xcb_res_id);
    x11->hasRes = res && res->present;
    x11->window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, x11->window,
                      xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root, 0, 0, 1, 1,
                      0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_flush(connection);
    m_x11 = std::move(x11);
    gui->installNativeEventFilter(this);
}

QtClipboardPasteboard::~QtClipboardPasteboard() {
    // Without the application its connection is gone, and the server has dropped the window.
    if (!m_x11 || !QCoreApplication::instance())
        return;
    QCoreApplication::instance()->removeNativeEventFilter(this);
    for (const X11::Mark &mark : std::as_const(m_x11->marks))
        m_x11->forget(mark.asker);
    if (m_x11->answering)
        m_x11->forget(*m_x11->answering);
    xcb_destroy_window(m_x11->connection, m_x11->window);
    xcb_flush(m_x11->connection);
}

bool QtClipboardPasteboard::nativeEventFilter(const QByteArray &eventType, void *message,
                                              qintptr *) {
    if (!m_x11 || eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    switch (event->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST: {
        // Qt answers it right after this filter; formats() tells whether it did.
        const auto *request = reinterpret_cast<const xcb_selection_request_event_t *>(event);
        if (m_x11->answering)
            m_x11->forget(*std::exchange(m_x11->answering, std::nullopt));
        if (request->selection != m_x11->clipboard || request->target != m_x11->targets)
            return false;
        X11::Asker asker;
        if (m_x11->hasRes) {
            const xcb_res_client_id_spec_t spec{request->requestor,
                                                XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            asker = {true, xcb_res_query_client_ids(m_x11->connection, 1, &spec)};
        }
        m_x11->answering = asker;
        return false;
    }
    case XCB_CLIENT_MESSAGE: {
        const auto *client = reinterpret_cast<const xcb_client_message_event_t *>(event);
        if (client->window != m_x11->window || client->type != m_x11->mark)
            return false;
        const quint32 serial = client->data.data32[0];
        while (!m_x11->marks.isEmpty() && m_x11->marks.first().serial != serial) {
            // Marks come back in order; one not back before a later one never will.
            m_x11->forget(m_x11->marks.takeFirst().asker);
        }
        if (!m_x11->marks.isEmpty()) {
            const X11::Mark mark = m_x11->marks.takeFirst();
            offered(mark.write, m_x11->processOf(mark.asker));
        }
        return true;
    }
    default:
        return false;
    }
}

bool QtClipboardPasteboard::isPseudoTarget(const QString &format) {
    // application/x-qt-image is Qt's own view of any image format, not a target of the owner.
    return format == u"TARGETS"_s || format == u"MULTIPLE"_s || format == u"TIMESTAMP"_s ||
           format == u"SAVE_TARGETS"_s || format == u"DELETE"_s ||
           format == u"INSERT_SELECTION"_s || format == u"INSERT_PROPERTY"_s ||
           format == u"application/x-qt-image"_s || format.isEmpty();
}

void QtClipboardPasteboard::onChanged(int mode) {
    if (mode != QClipboard::Clipboard)
        return;
    // Our own writes are counted when they are made, so that the count has risen when the
    // write returns; Qt's notice of them (at once or later) is not counted again.
    // Asking who owns the selection (not ownsClipboard(), which lags behind another client's
    // take-over) tells our notices from theirs.
    QClipboard *clipboard = systemClipboard();
    if (m_writing || !clipboard)
        return;
    if (m_ours && clipboard->mimeData(QClipboard::Clipboard) == m_ours.data())
        return;
    if (m_clearedByUs) {
        // The late notice of our own clear, as long as nobody has put anything there since
        // (asked of the server: asking a new owner for its formats could wait on it).
        m_clearedByUs = false;
        if (m_reader.hasOwner() == std::optional<bool>(false))
            return;
    }
    // Somebody else's content: an empty clipboard of ours still to come would wipe it.
    m_clearPending = false;
    ++m_changeCount;
}

qint64 QtClipboardPasteboard::changeCount() {
    return m_changeCount;
}

void QtClipboardPasteboard::readItems(ItemsHandler done) {
    QClipboard *clipboard = systemClipboard();
    if (!clipboard || m_clearPending)
        return done(QList<PasteboardItem>{});
    // Our own content is at hand (Qt asks the server who owns the selection, not the owner);
    // anybody else's is a round trip to its owner.
    const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
    if (!m_ours || data != m_ours.data())
        return m_reader.read(std::move(done));
    PasteboardItem item;
    const QScopedValueRollback reading(m_readingOwn, true);
    const QStringList formats = data->formats();
    for (const QString &format : formats) {
        if (!isPseudoTarget(format))
            item.insert(format, data->data(format));
    }
    if (item.isEmpty())
        return done(QList<PasteboardItem>{});
    done(QList<PasteboardItem>{item});
}

void QtClipboardPasteboard::clearContents() {
    QClipboard *clipboard = systemClipboard();
    if (!clipboard)
        return;
    m_ours.clear();
    m_fetchWaiters.clear();
    m_offerWaiters.clear();
    m_offeredTo.clear();
    ++m_writes;
    ++m_changeCount;
    // A write usually follows in the same turn and replaces the content at once. An empty
    // moment in between tells a clipboard manager that the clipboard was emptied, and it puts
    // its own last copy back over what we write. So the clipboard is emptied a turn later,
    // only if nothing was written meanwhile, by us or anybody else.
    m_clearPending = true;
    QMetaObject::invokeMethod(
        this,
        [this, write = m_writes, count = m_changeCount] {
            if (!m_clearPending || write != m_writes || count != m_changeCount)
                return;
            m_clearPending = false;
            QClipboard *clipboard = systemClipboard();
            if (!clipboard)
                return;
            {
                const QScopedValueRollback writing(m_writing, true);
                clipboard->clear(QClipboard::Clipboard);
            }
            m_clearedByUs = true;
        },
        Qt::QueuedConnection);
}

bool QtClipboardPasteboard::take(QMimeData *data) {
    QClipboard *clipboard = systemClipboard();
    if (!clipboard) {
        delete data;
        return false;
    }
    m_ours = data;
    m_fetchWaiters.clear();
    m_offerWaiters.clear();
    m_offeredTo.clear();
    ++m_writes;
    m_clearedByUs = false;
    m_clearPending = false;
    {
        const QScopedValueRollback writing(m_writing, true);
        // QClipboard owns data from here on.
        clipboard->setMimeData(data, QClipboard::Clipboard);
    }
    ++m_changeCount;
    // Asks the server who owns the selection now: Qt hands out our own data only when it is us.
    return m_ours && clipboard->mimeData(QClipboard::Clipboard) == m_ours.data();
}

bool QtClipboardPasteboard::setString(const QString &text, const PasteboardItem &extraFormats) {
    auto *data = new ServedMimeData(
        [self = QPointer(this)] {
            if (self)
                self->onFetched();
        },
        [self = QPointer(this)] {
            if (self)
                self->onOffered();
        });
    data->setText(text);
    for (auto it = extraFormats.cbegin(); it != extraFormats.cend(); ++it)
        data->setData(it.key(), it.value());
    return take(data);
}

void QtClipboardPasteboard::writeItems(const QList<PasteboardItem> &items) {
    if (items.isEmpty())
        return;
    auto *data = new ServedMimeData(
        [self = QPointer(this)] {
            if (self)
                self->onFetched();
        },
        [self = QPointer(this)] {
            if (self)
                self->onOffered();
        });
    QStringList written;
    for (const PasteboardItem &item : items) {
        for (auto it = item.cbegin(); it != item.cend(); ++it) {
            if (written.contains(it.key()))
                continue;
            written << it.key();
            data->setData(it.key(), it.value());
        }
    }
    take(data);
}

void QtClipboardPasteboard::whenWritten(std::function<void(bool written)> done) {
    // take() had the server confirm our ownership. One turn of the event loop more: the
    // owner-change notice reaches the other clients, and the requests that it prompts are
    // served before anything acts on the content.
    QMetaObject::invokeMethod(
        this,
        [this, write = m_writes, done = std::move(done)] {
            QClipboard *clipboard = systemClipboard();
            done(write == m_writes && m_ours && clipboard &&
                 clipboard->mimeData(QClipboard::Clipboard) == m_ours.data());
        },
        Qt::QueuedConnection);
}

void QtClipboardPasteboard::whenOffered(qint64 processId, std::function<void()> done) {
    // An asker whose process is not known may be the target.
    const bool heard = std::any_of(m_offeredTo.cbegin(), m_offeredTo.cend(), [processId](qint64 pid) {
        return processId <= 0 || pid <= 0 || pid == processId;
    });
    if (!heard)
        return m_offerWaiters.append({processId, std::move(done)});
    QMetaObject::invokeMethod(this, std::move(done), Qt::QueuedConnection);
}

void QtClipboardPasteboard::onOffered() {
    if (m_readingOwn || m_writing || !m_ours)
        return;
    const quint64 write = m_writes;
    if (!m_x11) {
        // Called while Qt builds the answer: it counts once that has been sent.
        QMetaObject::invokeMethod(
            this, [this, write] { offered(write, 0); }, Qt::QueuedConnection);
        return;
    }
    // Qt also asks for the formats while it serves a fetch of the content: no request of them.
    if (!m_x11->answering)
        return;
    const X11::Asker asker = *std::exchange(m_x11->answering, std::nullopt);
    // Once Qt has sent the answer, in the next turn: the mark follows it.
    QMetaObject::invokeMethod(
        this,
        [this, write, asker] {
            const X11::Mark mark{++m_x11->serial, write, asker};
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = m_x11->window;
            event.type = m_x11->mark;
            event.data.data32[0] = mark.serial;
            xcb_send_event(m_x11->connection, false, m_x11->window, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char *>(&event));
            xcb_flush(m_x11->connection);
            m_x11->marks.append(mark);
        },
        Qt::QueuedConnection);
}

void QtClipboardPasteboard::offered(quint64 write, qint64 processId) {
    if (write != m_writes || !m_ours)
        return;
    m_offeredTo.append(processId);
    QList<std::function<void()>> heard;
    for (qsizetype i = 0; i < m_offerWaiters.size();) {
        const qint64 waiting = m_offerWaiters.at(i).processId;
        if (waiting <= 0 || processId <= 0 || waiting == processId)
            heard.append(m_offerWaiters.takeAt(i).done);
        else
            ++i;
    }
    if (heard.isEmpty())
        return;
    // Not from inside Qt's handling of the event.
    QMetaObject::invokeMethod(
        this,
        [heard = std::move(heard)] {
            for (const auto &waiter : heard)
                waiter();
        },
        Qt::QueuedConnection);
}

void QtClipboardPasteboard::whenFetched(std::function<void()> done) {
    m_fetchWaiters.append(std::move(done));
}

void QtClipboardPasteboard::onFetched() {
    if (m_readingOwn || m_fetchWaiters.isEmpty())
        return;
    // Called while Qt serves the request: the waiters run once it has sent the content, and
    // may write to the clipboard then.
    QList<std::function<void()>> waiters = std::move(m_fetchWaiters);
    m_fetchWaiters.clear();
    QMetaObject::invokeMethod(
        this,
        [waiters = std::move(waiters)] {
            for (const auto &waiter : waiters)
                waiter();
        },
        Qt::QueuedConnection);
}
