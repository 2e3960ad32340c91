/*
 * Fetches clipboard contents over a private xcb connection in small steps run from the event loop.
 * read() asks the owner for its TARGETS, handleNotify() turns the answer into a list of wanted
 * targets, and requestNext() asks for them one at a time through the same window property. Large
 * answers arrive in pieces through handlePropertyNew(). The chain ends in finish() when the list
 * runs out, a timer fires or the connection breaks. m_read holds the read under way and is null
 * between reads.
 */
#include "X11SelectionReader.h"

#include "QtClipboardPasteboard.h"

#include <QSocketNotifier>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>

using namespace Qt::StringLiterals;

// Held by m_read until finish() moves it out. The type is complete only in this file, so the
// reader's constructor and destructor must stay here.
struct X11SelectionReader::Read {
    Pasteboard::ItemsHandler done;
    bool listing = true;              // waiting for TARGETS
    // Lets finish() tell an owner whose formats all failed to arrive (a list with one empty item)
    // from one that offered none (an empty list).
    bool listedAny = false;
    QList<quint32> targets;           // still to ask for
    quint32 asking = 0;               // the target asked for now
    QString askingFormat;            // its name as stored
    bool incremental = false;         // receiving it in INCR chunks
    bool awaiting = false;            // a request is out whose answer has not all come
    // Enters item only after the closing empty chunk, so a transfer cut off halfway leaves no
    // truncated format behind.
    QByteArray chunks;
    PasteboardItem item;
};

namespace {

// The text targets, which Qt serves from text/plain; UTF8_STRING is the one read.
bool isTextTarget(const QByteArray &name) {
    return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" ||
           name == "COMPOUND_TEXT";
}

} // namespace

X11SelectionReader::X11SelectionReader(QObject *parent)
    : QObject(parent) {
    // Gets its interval at each start, 1000 ms for the target list and 500 ms for a format or
    // chunk. m_total starts once per read, so a list that takes 900 ms leaves 1100 ms for the
    // formats.
    m_step.setSingleShot(true);
    connect(&m_step, &QTimer::timeout, this, [this] { finish(); });
    m_total.setSingleShot(true);
    m_total.setInterval(totalTimeoutMs);
    connect(&m_total, &QTimer::timeout, this, [this] { finish(); });
}

X11SelectionReader::~X11SelectionReader() {
    // The notifier watches the connection's descriptor, so it goes before xcb_disconnect() closes
    // that. A read still under way is dropped without calling its handler.
    delete m_notifier;
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool X11SelectionReader::ensureConnection() {
    if (m_connection && !xcb_connection_has_error(m_connection))
        return true;
    if (m_connection) {
        delete m_notifier;
        m_notifier = nullptr;
        xcb_disconnect(m_connection);
        m_connection = nullptr;
    }
    if (!std::getenv("DISPLAY"))
        return false;
    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect() returns an object even on failure, and that one has to be released too.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    m_connection = connection;
    const xcb_setup_t *setup = xcb_get_setup(connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    // Never mapped: it is the requestor of the conversions and carries the property the owner
    // writes to. Property events are selected for incremental chunks; SelectionNotify needs no
    // mask.
    m_window = xcb_generate_id(connection);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, m_window, screens.data->root, 0, 0, 1, 1,
                      0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    m_clipboard = atom("CLIPBOARD");
    m_targets = atom("TARGETS");
    m_incr = atom("INCR");
    m_utf8 = atom("UTF8_STRING");
    // Properties belong to a window, so with a new window the plain name can be used again even if
    // finish() had moved on to a numbered one.
    m_property = atom("QUILLCAST_SELECTION");
    xcb_flush(connection);
    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11SelectionReader::onReadable);
    return true;
}

// Creates the atom if the server lacks it. Waits for the server, not for another client; 0 when no
// reply comes.
quint32 X11SelectionReader::atom(const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
    const quint32 value = reply ? reply->atom : 0;
    free(reply);
    return value;
}

QByteArray X11SelectionReader::atomName(quint32 atom) {
    xcb_get_atom_name_reply_t *reply =
        xcb_get_atom_name_reply(m_connection, xcb_get_atom_name(m_connection, atom), nullptr);
    QByteArray name;
    if (reply)
        name = QByteArray(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    free(reply);
    return name;
}

QByteArray X11SelectionReader::takeProperty(quint32 *type) {
    // Whole property at once (the server caps a reply far above any single chunk), deleted so
    // that an incremental sender goes on.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, 1, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         0x1fffffff),
        nullptr);
    QByteArray bytes;
    *type = 0;
    if (reply) {
        *type = reply->type;
        const int length = xcb_get_property_value_length(reply);
        bytes = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)), length);
        if (bytes.isNull())
            bytes = QByteArray("");
    }
    free(reply);
    return bytes;
}

std::optional<bool> X11SelectionReader::hasOwner() {
    if (!ensureConnection())
        return std::nullopt;
    xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, m_clipboard), nullptr);
    if (!owner)
        return std::nullopt;
    const bool owned = owner->owner != XCB_NONE;
    free(owner);
    return owned;
}

// Reads share the window, the property and m_read, so a call during one is queued. With no
// connection or no owner the handler runs before read() returns, otherwise later from the event
// loop.
void X11SelectionReader::read(Pasteboard::ItemsHandler done) {
    if (m_read) {
        m_waiting.append(std::move(done));
        return;
    }
    if (!ensureConnection())
        return done(std::nullopt);
    xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, m_clipboard), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    free(owner);
    if (!owned)
        return done(QList<PasteboardItem>{});

    m_read = std::make_unique<Read>();
    m_read->done = std::move(done);
    m_read->awaiting = true;
    m_total.start();
    xcb_convert_selection(m_connection, m_window, m_clipboard, m_targets, m_property,
                          XCB_CURRENT_TIME);
    xcb_flush(m_connection);
    m_step.start(targetsTimeoutMs);
}

void X11SelectionReader::onReadable() {
    // Polls until the queue is empty: waiting for a reply in the handlers can move events from the
    // socket into xcb's queue, and the notifier would not fire for those.
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
        // The top bit marks events sent by another client, as SelectionNotify is; unmasked, the
        // comparison below would fail.
        const uint8_t type = event->response_type & 0x7f;
        if (m_read && type == XCB_SELECTION_NOTIFY) {
            const auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(event);
            // A late answer to a request that timed out is not this request's.
            const quint32 expected = m_read->listing ? m_targets : m_read->asking;
            if (notify->requestor == m_window && notify->selection == m_clipboard &&
                notify->target == expected && !m_read->incremental &&
                (notify->property == m_property || notify->property == XCB_NONE))
                handleNotify(notify->property);
        } else if (m_read && type == XCB_PROPERTY_NOTIFY) {
            const auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
            // Deleting the property raises an event too, and so does the owner's write ahead of
            // SelectionNotify; the state and incremental checks skip both.
            if (notify->window == m_window && notify->atom == m_property &&
                notify->state == XCB_PROPERTY_NEW_VALUE && m_read->incremental)
                handlePropertyNew();
        }
        free(event);
    }
    if (xcb_connection_has_error(m_connection) && m_read)
        finish();
}

void X11SelectionReader::handleNotify(quint32 property) {
    // requestNext() may run finish(), which destroys this object, so read must not be used after
    // that call.
    Read &read = *m_read;
    quint32 type = 0;
    const QByteArray bytes = property == XCB_NONE ? QByteArray() : takeProperty(&type);
    // An INCR answer only announces the data, so the owner still has to send it; another answer, a
    // refusal included, completes the request.
    read.awaiting = type == m_incr;
    if (read.listing) {
        read.listing = false;
        // An owner that lists nothing holds nothing we can keep.
        const auto *atoms = reinterpret_cast<const quint32 *>(bytes.constData());
        // xcb delivers 32-bit items as four bytes each, so 12 bytes are three atoms.
        const qsizetype count = bytes.size() / qsizetype(sizeof(quint32));
        // UTF8_STRING, STRING and image/png end up as UTF8_STRING, image/png; TEXT, STRING and
        // image/png as TEXT, image/png. The text targets share one stored name, so one of them is
        // enough.
        QList<quint32> wanted;
        bool hasUtf8 = false;
        QList<quint32> otherText;
        for (qsizetype i = 0; i < count; ++i) {
            const QByteArray name = atomName(atoms[i]);
            if (name.isEmpty() || QtClipboardPasteboard::isPseudoTarget(QString::fromLatin1(name)))
                continue;
            if (isTextTarget(name)) {
                if (atoms[i] == m_utf8)
                    hasUtf8 = true;
                else
                    otherText.append(atoms[i]);
                continue;
            }
            if (!wanted.contains(atoms[i]))
                wanted.append(atoms[i]);
        }
        // Text first, as UTF-8 when offered, else the first other text target.
        if (hasUtf8)
            wanted.prepend(m_utf8);
        else if (!otherText.isEmpty())
            wanted.prepend(otherText.first());
        read.targets = wanted;
        read.listedAny = !wanted.isEmpty();
        return requestNext();
    }
    // The bytes are a size hint and are dropped. takeProperty() has already deleted the property,
    // which tells the owner to send the first chunk.
    if (type == m_incr) {
        read.incremental = true;
        read.chunks.clear();
        m_step.start(formatTimeoutMs);
        return;
    }
    // A refused format is skipped. Type STRING means Latin-1, so byte E9 becomes C3 A9. The
    // answer's type decides, which covers TEXT answered as STRING.
    if (property != XCB_NONE && !read.item.contains(read.askingFormat))
        read.item.insert(read.askingFormat, read.asking == m_utf8 || type != XCB_ATOM_STRING
                                                 ? bytes
                                                 : QString::fromLatin1(bytes).toUtf8());
    requestNext();
}

void X11SelectionReader::handlePropertyNew() {
    Read &read = *m_read;
    quint32 type = 0;
    const QByteArray chunk = takeProperty(&type);
    // A zero-length chunk marks the end: chunks of 65536, 65536 and 100 bytes, then an empty one,
    // are stored as one value of 131172 bytes.
    if (chunk.isEmpty()) {
        read.incremental = false;
        read.awaiting = false;
        if (!read.item.contains(read.askingFormat))
            read.item.insert(read.askingFormat, read.chunks);
        return requestNext();
    }
    read.chunks += chunk;
    m_step.start(formatTimeoutMs);
}

void X11SelectionReader::requestNext() {
    Read &read = *m_read;
    if (read.targets.isEmpty())
        return finish();
    read.asking = read.targets.takeFirst();
    const QByteArray name = atomName(read.asking);
    read.askingFormat = isTextTarget(name) ? u"text/plain"_s : QString::fromLatin1(name);
    xcb_delete_property(m_connection, m_window, m_property);
    xcb_convert_selection(m_connection, m_window, m_clipboard, read.asking, m_property,
                          XCB_CURRENT_TIME);
    xcb_flush(m_connection);
    read.awaiting = true;
    m_step.start(formatTimeoutMs);
}

void X11SelectionReader::finish() {
    m_step.stop();
    m_total.stop();
    // Moved out before the handler runs, so that the handler can call read() again and a repeated
    // finish() does nothing.
    std::unique_ptr<Read> read = std::move(m_read);
    if (!read)
        return;
    // Without the list of formats nothing can be kept; a format left unanswered keeps what
    // came before it.
    std::optional<QList<PasteboardItem>> result;
    if (!read->listing)
        result = read->item.isEmpty() && !read->listedAny ? QList<PasteboardItem>{}
                                                          : QList<PasteboardItem>{read->item};
    if (m_connection && read->awaiting) {
        // The owner may still answer, or send the next chunk of a transfer cut off here, into
        // this property: it is left as it is (deleting it would ask for the next chunk) and
        // later reads use another, so nothing of this one can pass for theirs.
        m_property = atom(QByteArray("QUILLCAST_SELECTION_" + QByteArray::number(++m_cutOffs))
                              .constData());
    } else if (m_connection) {
        xcb_delete_property(m_connection, m_window, m_property);
    }
    read->done(std::move(result));
    // If the handler started a read of its own, the queue waits for that one. Members are used
    // after the handler returns, so it must not delete the reader.
    if (!m_waiting.isEmpty() && !m_read)
        this->read(m_waiting.takeFirst());
}
