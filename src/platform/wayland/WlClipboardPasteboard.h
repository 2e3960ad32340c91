#pragma once

#include "Pasteboard.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>

class QSocketNotifier;

// The pasteboard port on a Wayland compositor that lets only the focused client touch the
// clipboard (mutter offers no data-control protocol): through wl-copy and wl-paste, which
// borrow the focus for a moment with a popup surface of their own.
//
// Our content is served by a wl-copy that we started; it ends when another client takes the
// clipboard, and that end (seen on a pipe that it inherits) raises the change count. A write
// is in effect once wl-copy's first process has exited after setting the clipboard.
//
// One format per write: wl-copy offers one type (with its text aliases), so a dictated text
// goes without the password-manager hint and a restore brings back the content's main format
// (an image, else its text, else the first type) rather than all of them; a read therefore
// reads that format only.
class WlClipboardPasteboard final : public QObject, public Pasteboard {
    Q_OBJECT
public:
    explicit WlClipboardPasteboard(QObject *parent = nullptr);
    ~WlClipboardPasteboard() override;

    qint64 changeCount() override { return m_count; }
    void readItems(ItemsHandler done) override;
    void clearContents() override;
    bool setString(const QString &text, const PasteboardItem &extraFormats) override;
    void writeItems(const QList<PasteboardItem> &items) override;
    void whenWritten(std::function<void(bool written)> done) override;
    // The target's read of our content is served by wl-copy and never seen here: this never
    // answers, so that the next delivery waits the caller's whole bound (a key right after a
    // paste would otherwise act before the text arrives).
    void whenFetched(std::function<void()>) override {}

    // The bound of each wl-copy and wl-paste, in milliseconds.
    static constexpr int toolTimeoutMs = 2000;
    // The format restored of several, by the rule above; empty for none.
    static QString mainFormat(const QStringList &formats);

private:
    // The read end of the pipe that a server of ours holds open while it runs.
    struct Server {
        explicit Server(int readEnd)
            : fd(readEnd) {}
        ~Server() { close(); }
        void close();
        int fd;
    };
    void serve(const QString &format, const QByteArray &bytes, int attemptsLeft);
    void startServer(quint64 generation, const QString &format, const QByteArray &bytes,
                     int attemptsLeft);
    void afterOlderWrites(std::function<void()> start);
    void settleWrite(bool written);
    void supersedeWrite();
    QProcess *runTool(const QString &program, const QStringList &arguments,
                      std::function<void(bool ok, const QByteArray &output)> done);

    qint64 m_count = 0;
    // Bumped by each of our writes: a server of an older one ending is no foreign write.
    quint64 m_generation = 0;
    bool m_clearPending = false;
    bool m_writing = false;
    QList<std::function<void(bool)>> m_writeWaiters;
    QSet<Server *> m_servers;
    // The wl-copy of the latest write, and of the latest clear, while they may still run.
    QPointer<QProcess> m_writer;
    QPointer<QProcess> m_clearer;
    // Stopped for a newer write or clear, which starts once they have gone.
    QList<QPointer<QProcess>> m_stopping;
    std::function<void()> m_pendingStart;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};
