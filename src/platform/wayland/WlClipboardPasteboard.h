#pragma once

#include "Pasteboard.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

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
    // Each wl-copy and wl-paste takes the keyboard focus from the active window and gives it
    // back some milliseconds after it has ended (its surface goes with its last process, which
    // may flush that after the first has exited). Where the windows' activation is followed,
    // this answers once every tool of ours has ended and the window it took the focus from has
    // been seen deactivated once per tool and active again (or active and quiet for a moment,
    // as when two borrows merge into one); elsewhere once the tools have ended.
    void whenFocusReturned(std::function<void(bool returned)> done) override;
    // Follows the windows' activation: activeApplication names the application whose window is
    // active (its accessibility bus name); windowActivation is to be told each change of a
    // window's activation as it comes.
    void followFocus(std::function<std::optional<QString>()> activeApplication);
    void windowActivation(const QString &service, bool active);

    // How long the focus may stay away after our last tool ended before the wait gives up,
    // and how long the window must stay active when fewer deactivations than tools were seen.
    static constexpr int focusReturnLimitMs = 2500;
    static constexpr int focusQuietMs = 200;

    // The bound of each wl-copy and wl-paste, in milliseconds.
    static constexpr int toolTimeoutMs = 2000;
    // The format restored of several, by the rule above; empty for none.
    static QString mainFormat(const QStringList &formats);
    // Removes the folder under /tmp that a wl-copy started at startedAt (nanoseconds since the
    // epoch, by the coarse clock) and stopped before its end left with bytes in it.
    static void removeLeftCopyBuffer(const QByteArray &bytes, qint64 startedAt);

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
    void borrowStarted();
    void borrowEnded();
    void checkFocusReturned();
    void focusBorrowOver(bool returned);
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

    // The focus our tools borrow: how many run, the application they took it from, how often
    // it was seen deactivated meanwhile and whether it is away now.
    std::function<std::optional<QString>()> m_activeApplication;
    // Applications heard telling a deactivation: only these can be waited for.
    QSet<QString> m_tellsActivation;
    bool m_borrowed = false;
    int m_borrowing = 0;
    int m_borrows = 0;
    int m_lenderLeft = 0;
    bool m_lenderAway = false;
    std::optional<QString> m_lender;
    QList<std::function<void(bool)>> m_focusWaiters;
    QTimer *m_focusLimit = nullptr;
    QTimer *m_focusQuiet = nullptr;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};
