#include "QtClipboardPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QScopedValueRollback>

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

} // namespace

QtClipboardPasteboard::QtClipboardPasteboard(QObject *parent)
    : QObject(parent) {
    if (QClipboard *clipboard = systemClipboard())
        connect(clipboard, &QClipboard::changed, this,
                [this](QClipboard::Mode mode) { onChanged(int(mode)); });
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
    m_offered = false;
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
    m_offered = false;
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

void QtClipboardPasteboard::whenOffered(std::function<void()> done) {
    if (!m_offered)
        return m_offerWaiters.append(std::move(done));
    QMetaObject::invokeMethod(this, std::move(done), Qt::QueuedConnection);
}

void QtClipboardPasteboard::onOffered() {
    if (m_readingOwn || m_writing || !m_ours)
        return;
    m_offered = true;
    if (m_offerWaiters.isEmpty())
        return;
    // Called while Qt builds the answer: the waiters run once it has been sent.
    QList<std::function<void()>> waiters = std::exchange(m_offerWaiters, {});
    QMetaObject::invokeMethod(
        this,
        [waiters = std::move(waiters)] {
            for (const auto &waiter : waiters)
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
