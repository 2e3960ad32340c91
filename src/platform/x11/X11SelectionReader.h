#pragma once

#include "Pasteboard.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;
struct xcb_connection_t;

// Reads the CLIPBOARD selection of another client without ever waiting on it: a connection of
// its own to the X server, driven by the event loop (a socket notifier and timers), so a slow
// or frozen owner costs a bounded wait of this read, never a stalled loop. Formats are named
// as Qt names them (the text targets as text/plain, the rest by their target name), so that
// what is read can be written back through QClipboard byte for byte.
class X11SelectionReader final : public QObject {
    Q_OBJECT
public:
    explicit X11SelectionReader(QObject *parent = nullptr);
    ~X11SelectionReader() override;

    // Every format of the current owner with its bytes; an empty item when nobody owns the
    // clipboard. Absent when the owner did not list its formats in time or the server cannot
    // be reached. A format that the owner refuses is left out; one that it leaves unanswered
    // ends the read with what was read so far.
    void read(Pasteboard::ItemsHandler done);

    // Whether some client owns the clipboard (a question to the server, not to the owner).
    // Absent when the server cannot be reached.
    std::optional<bool> hasOwner();

    static constexpr int targetsTimeoutMs = 1000;
    static constexpr int formatTimeoutMs = 500;
    static constexpr int totalTimeoutMs = 2000;

private:
    struct Read;
    bool ensureConnection();
    void onReadable();
    void requestNext();
    void handleNotify(quint32 property);
    void handlePropertyNew();
    void finish();
    quint32 atom(const char *name);
    QByteArray atomName(quint32 atom);
    QByteArray takeProperty(quint32 *type);

    xcb_connection_t *m_connection = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    quint32 m_window = 0;
    quint32 m_clipboard = 0, m_targets = 0, m_incr = 0, m_property = 0, m_utf8 = 0;
    // Reads that ended before their owner had answered: each leaves its property behind.
    int m_cutOffs = 0;
    std::unique_ptr<Read> m_read;
    QList<Pasteboard::ItemsHandler> m_waiting;
    // The bound of one step (a format's answer, the next chunk of an incremental one) and of
    // the whole read: an owner that trickles its chunks keeps the step alive, not the read.
    QTimer m_step;
    QTimer m_total;
};
