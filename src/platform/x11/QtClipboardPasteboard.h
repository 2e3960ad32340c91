#pragma once

#include "Pasteboard.h"
#include "X11SelectionReader.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>

#include <memory>

class QMimeData;

// The X11 CLIPBOARD selection through QClipboard (needs a QGuiApplication). The process serves
// the clipboard while it owns it, so it must keep running its event loop. Another owner's
// content is read by a reader of our own that never blocks the loop (QClipboard would wait up
// to 5 s per format on an owner that does not answer).
class QtClipboardPasteboard final : public QObject,
                                    public Pasteboard,
                                    private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit QtClipboardPasteboard(QObject *parent = nullptr);
    ~QtClipboardPasteboard() override;

    qint64 changeCount() override;
    void readItems(ItemsHandler done) override;
    void clearContents() override;
    bool setString(const QString &text, const PasteboardItem &extraFormats) override;
    void writeItems(const QList<PasteboardItem> &items) override;
    void whenWritten(std::function<void(bool written)> done) override;
    void whenOffered(qint64 processId, std::function<void()> done) override;
    void whenFetched(std::function<void()> done) override;

    // Formats that are the selection protocol's own, never content.
    static bool isPseudoTarget(const QString &format);

private:
    void onChanged(int mode);
    bool take(QMimeData *data);
    void onFetched();
    void onOffered();
    // The server has sent our answer to a request for the formats; processId asked (0: not told).
    void offered(quint64 write, qint64 processId);
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

    qint64 m_changeCount = 0;
    // The content we set last; a change notice while it is still ours was counted when we
    // wrote it.
    QPointer<QMimeData> m_ours;
    // Inside a write of ours: Qt announces it at once, and it is counted by the write.
    bool m_writing = false;
    // Our last write emptied the clipboard; Qt announces that again later.
    bool m_clearedByUs = false;
    // Emptied for our callers, not yet on the server: a write in the same turn replaces it.
    bool m_clearPending = false;
    X11SelectionReader m_reader;
    // Waiting for another application to ask for our content; a new write drops them.
    QList<std::function<void()>> m_fetchWaiters;
    // Reading our own content is no fetch.
    bool m_readingOwn = false;
    // Counts our writes, so that a waiter hears of its own write only.
    quint64 m_writes = 0;
    // The processes that have asked for the formats of our last write and been answered (0
    // where the asker's process is not known).
    QList<qint64> m_offeredTo;
    struct OfferWaiter {
        qint64 processId;
        std::function<void()> done;
    };
    QList<OfferWaiter> m_offerWaiters;
    // Qt's own X11 connection, where our answers go out (absent off X11).
    struct X11;
    std::unique_ptr<X11> m_x11;
};
