#include "WlClipboardPasteboard.h"

#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

using namespace Qt::StringLiterals;

namespace {

const QString plainText = u"text/plain;charset=utf-8"_s;
const QString wlCopy = u"wl-copy"_s;
const QString wlPaste = u"wl-paste"_s;
constexpr int writeAttempts = 5;

// A killed wl-copy is deleted once it has been reaped, not before: its end is what removes the
// copy it left under /tmp. One that never ends (stopped in the kernel) goes after the bound.
void deleteOnceEnded(QProcess *process, int boundMs) {
    if (process->state() == QProcess::NotRunning)
        return process->deleteLater();
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    QTimer::singleShot(boundMs, process, &QObject::deleteLater);
}

// True once every holder of the pipe's write end has closed it.
bool hungUp(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLIN)) != 0;
}

// True when the regular file fd, ours, holds exactly bytes.
bool holdsExactly(int fd, const QByteArray &bytes) {
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid() ||
        file.st_size != bytes.size())
        return false;
    QByteArray content(bytes.size(), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < content.size()) {
        const ssize_t got = ::read(fd, content.data() + done, size_t(content.size() - done));
        if (got <= 0)
            return false;
        done += got;
    }
    return content == bytes;
}

} // namespace

// wl-copy keeps what it serves in a folder of its own under /tmp and removes it only when it
// ends by itself: one that we stopped would leave the dictation, or the user's clipboard, in a
// plain file. Its folder is told by owner, age and content; nothing is followed through links.
// Two such folders may be ours and another wl-copy's serving the same text (a clipboard
// manager re-copies what we write): then neither is touched, since removing the other's file
// would leave its clipboard serving nothing.
void WlClipboardPasteboard::removeLeftCopyBuffer(const QByteArray &bytes, qint64 startedAt) {
    const int tmp = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmp < 0)
        return;
    DIR *listing = ::fdopendir(::dup(tmp));
    if (!listing) {
        ::close(tmp);
        return;
    }
    static constexpr char prefix[] = "wl-copy-buffer-";
    QList<QByteArray> matches;
    while (const dirent *entry = ::readdir(listing)) {
        if (std::strncmp(entry->d_name, prefix, sizeof prefix - 1) != 0)
            continue;
        const int folder =
            ::openat(tmp, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        struct stat info {};
        // Made by a wl-copy after ours started: an older one serving the same text is not ours.
        const bool candidate =
            ::fstat(folder, &info) == 0 && info.st_uid == ::geteuid() &&
            qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec >= startedAt;
        const int file =
            candidate ? ::openat(folder, "stdin", O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (file >= 0) {
            if (holdsExactly(file, bytes))
                matches.append(QByteArray(entry->d_name));
            ::close(file);
        }
        ::close(folder);
    }
    ::closedir(listing);
    if (matches.size() == 1) {
        const int folder = ::openat(tmp, matches.first().constData(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder >= 0) {
            if (::unlinkat(folder, "stdin", 0) == 0)
                ::unlinkat(tmp, matches.first().constData(), AT_REMOVEDIR);
            ::close(folder);
        }
    }
    ::close(tmp);
}

void WlClipboardPasteboard::Server::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

WlClipboardPasteboard::WlClipboardPasteboard(QObject *parent)
    : QObject(parent)
    , m_focusLimit(new QTimer(this))
    , m_focusQuiet(new QTimer(this)) {
    m_focusLimit->setSingleShot(true);
    m_focusLimit->setInterval(focusReturnLimitMs);
    connect(m_focusLimit, &QTimer::timeout, this, [this] { focusBorrowOver(false); });
    m_focusQuiet->setSingleShot(true);
    m_focusQuiet->setInterval(focusQuietMs);
    connect(m_focusQuiet, &QTimer::timeout, this, [this] {
        if (m_borrowing == 0 && !m_lenderAway)
            focusBorrowOver(true);
    });
}

WlClipboardPasteboard::~WlClipboardPasteboard() {
    // Tools that end below must not resume a delivery from inside this destructor.
    m_focusWaiters.clear();
    m_activeApplication = {};
    // A write still setting the clipboard (the restore when quitting soon after a paste) is
    // let finish, within its bound: killing it would leave the dictation on the clipboard.
    // So is one that waits for an older one to go.
    if (m_pendingStart) {
        for (const QPointer<QProcess> &tool : std::as_const(m_stopping))
            if (tool && tool->state() != QProcess::NotRunning)
                tool->waitForFinished(toolTimeoutMs / 4);
        std::exchange(m_pendingStart, {})();
    }
    if (m_writer && m_writer->state() != QProcess::NotRunning)
        m_writer->waitForFinished(toolTimeoutMs);
    // Our server keeps serving the content after we are gone, as the clipboard should.
    for (Server *server : std::as_const(m_servers))
        server->close();
}

QString WlClipboardPasteboard::mainFormat(const QStringList &formats) {
    for (const QString &format : formats)
        if (format.startsWith(u"image/"_s))
            return format;
    for (const QString &text : {plainText, u"text/plain"_s, u"UTF8_STRING"_s})
        if (formats.contains(text))
            return text;
    return formats.value(0);
}

QProcess *WlClipboardPasteboard::runTool(const QString &program, const QStringList &arguments,
                                         std::function<void(bool, const QByteArray &)> done) {
    auto *process = new QProcess(this);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto answered = std::make_shared<bool>(false);
    borrowStarted();
    auto finish = [this, process, answered, done = std::move(done)](bool ok) {
        if (std::exchange(*answered, true))
            return;
        borrowEnded();
        const QByteArray output = process->readAllStandardOutput();
        process->deleteLater();
        done(ok, output);
    };
    connect(process, &QProcess::finished, this, [process, finish](int code, QProcess::ExitStatus status) {
        finish(status == QProcess::NormalExit && code == 0);
        Q_UNUSED(process);
    });
    connect(process, &QProcess::errorOccurred, this, [finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish(false);
    });
    // wl-paste hands the owner's pipe to a cat of its own: both run in a group of their own,
    // and the group goes at the bound, so that an owner that does not answer leaves no reader
    // waiting on it behind.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    // An owner that does not answer costs the bound, not more.
    QTimer::singleShot(toolTimeoutMs, process, [process, finish] {
        if (process->state() == QProcess::Running && process->processId() > 0)
            ::kill(-pid_t(process->processId()), SIGKILL);
        process->kill();
        finish(false);
    });
    process->start(program, arguments);
    return process;
}

// wl-copy sets the clipboard some time after it starts: an older one still running (a write
// or a clear that a newer one replaces) could land after the newer one and put its content
// back on top. It is stopped, and the newer one starts once it has gone.
void WlClipboardPasteboard::afterOlderWrites(std::function<void()> start) {
    QList<QPointer<QProcess>> running;
    for (const QPointer<QProcess> &tool : std::as_const(m_stopping) + QList{m_writer, m_clearer})
        if (tool && tool->state() != QProcess::NotRunning)
            running.append(tool);
    m_writer.clear();
    m_clearer.clear();
    if (running.isEmpty())
        return start();
    m_stopping = running;
    m_pendingStart = start;
    auto left = std::make_shared<qsizetype>(running.size());
    std::weak_ptr<char> alive = m_alive;
    const quint64 generation = m_generation;
    auto go = [this, alive, generation] {
        // Once only, and only for the latest write (a newer one has taken its place).
        if (alive.expired() || generation != m_generation || !m_pendingStart)
            return;
        m_stopping.clear();
        std::exchange(m_pendingStart, {})();
    };
    for (const QPointer<QProcess> &tool : std::as_const(running)) {
        connect(tool, &QProcess::finished, this, [left, go] {
            if (--*left == 0)
                go();
        });
        tool->kill();
    }
    // A process that a kill does not end at once (stopped in the kernel) costs this, not more.
    QTimer::singleShot(toolTimeoutMs / 4, this, go);
}

void WlClipboardPasteboard::readItems(ItemsHandler done) {
    std::weak_ptr<char> alive = m_alive;
    runTool(wlPaste, {u"--list-types"_s},
            [this, alive, done = std::move(done)](bool ok, const QByteArray &output) mutable {
                if (alive.expired())
                    return;
                QStringList formats;
                for (const QByteArray &line : output.split('\n'))
                    if (!line.trimmed().isEmpty())
                        formats.append(QString::fromUtf8(line.trimmed()));
                // Content offered only under types without a name cannot be asked for, and
                // it is no empty clipboard either: taking it for one would clear it at the
                // restore.
                if (ok && formats.isEmpty() && !output.isEmpty())
                    return done(std::nullopt);
                // wl-paste fails on an empty clipboard ("Nothing is copied").
                if (!ok || formats.isEmpty())
                    return done(QList<PasteboardItem>{});
                const QString format = mainFormat(formats);
                runTool(wlPaste, {u"--no-newline"_s, u"--type"_s, format},
                        [alive, format, done = std::move(done)](bool read, const QByteArray &bytes) {
                            if (alive.expired())
                                return;
                            if (!read)
                                return done(std::nullopt);
                            done(QList<PasteboardItem>{PasteboardItem{{format, bytes}}});
                        });
            });
}

void WlClipboardPasteboard::clearContents() {
    ++m_count;
    ++m_generation;
    // Whoever waits for the write before this one waits in vain: it will never be in effect.
    supersedeWrite();
    // Nor will it settle: a foreign write after the clear must count again.
    m_writing = false;
    // A write that follows at once replaces the content anyway, and a clear still running
    // could land after it: the clear waits for the event loop and is dropped then.
    m_clearPending = true;
    std::weak_ptr<char> alive = m_alive;
    QTimer::singleShot(0, this, [this, alive] {
        if (alive.expired() || !m_clearPending)
            return;
        m_clearPending = false;
        const quint64 generation = m_generation;
        afterOlderWrites([this, alive, generation] {
            if (alive.expired() || generation != m_generation)
                return;
            m_clearer = runTool(wlCopy, {u"--clear"_s}, [](bool, const QByteArray &) {});
        });
    });
}

bool WlClipboardPasteboard::setString(const QString &text, const PasteboardItem &) {
    ++m_count;
    supersedeWrite();
    serve(plainText, text.toUtf8(), writeAttempts);
    return true;
}

void WlClipboardPasteboard::writeItems(const QList<PasteboardItem> &items) {
    ++m_count;
    PasteboardItem merged;
    for (const PasteboardItem &item : items)
        for (auto it = item.cbegin(); it != item.cend(); ++it)
            if (!merged.contains(it.key()))
                merged.insert(it.key(), it.value());
    const QString format = mainFormat(merged.keys());
    supersedeWrite();
    if (format.isEmpty())
        return;
    serve(format, merged.value(format), writeAttempts);
}

void WlClipboardPasteboard::serve(const QString &format, const QByteArray &bytes,
                                  int attemptsLeft) {
    m_clearPending = false;
    const quint64 generation = ++m_generation;
    m_writing = true;
    std::weak_ptr<char> alive = m_alive;
    afterOlderWrites([this, alive, generation, format, bytes, attemptsLeft] {
        if (!alive.expired() && generation == m_generation)
            startServer(generation, format, bytes, attemptsLeft);
    });
}

void WlClipboardPasteboard::startServer(quint64 generation, const QString &format,
                                        const QByteArray &bytes, int attemptsLeft) {
    // The server inherits the write end; its read end tells us when the last holder is gone.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return settleWrite(false);
    const int readEnd = fds[0];
    const int writeEnd = fds[1];

    auto *process = new QProcess(this);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setChildProcessModifier([writeEnd] { ::fcntl(writeEnd, F_SETFD, 0); });
    borrowStarted();
    // Before the start, by the coarse clock that file times are kept in: its folder under
    // /tmp is made after this, and is never older.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const qint64 startedAt = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    process->start(wlCopy, {u"--type"_s, format});
    ::close(writeEnd);
    if (!process->waitForStarted(toolTimeoutMs)) {
        ::close(readEnd);
        process->deleteLater();
        borrowEnded();
        return settleWrite(false);
    }
    process->write(bytes);
    process->closeWriteChannel();
    m_writer = process;

    auto server = std::make_shared<Server>(readEnd);
    m_servers.insert(server.get());
    auto *ended = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
    std::weak_ptr<char> alive = m_alive;
    connect(ended, &QSocketNotifier::activated, this, [this, ended, server, generation] {
        char byte;
        if (server->fd < 0 || ::read(server->fd, &byte, 1) > 0)
            return;
        ended->setEnabled(false);
        ended->deleteLater();
        m_servers.remove(server.get());
        server->close();
        // Our latest content gone without a write of ours: someone else took the clipboard.
        if (generation == m_generation && !m_writing)
            ++m_count;
    });

    auto answered = std::make_shared<bool>(false);
    auto finish = [this, alive, process, answered, generation, format, bytes, attemptsLeft,
                   server](bool exited) {
        if (alive.expired() || std::exchange(*answered, true))
            return;
        deleteOnceEnded(process, toolTimeoutMs);
        borrowEnded();
        if (generation != m_generation)
            return; // a later write took over
        // wl-copy's first process leaves once the clipboard is set, its server staying;
        // with no server left, it gave up (another client took the focus meanwhile).
        const bool written = exited && process->exitCode() == 0 && server->fd >= 0 &&
                             !hungUp(server->fd);
        if (!written && exited && attemptsLeft > 1)
            return serve(format, bytes, attemptsLeft - 1);
        settleWrite(written);
    };
    connect(process, &QProcess::finished, this, [finish] { finish(true); });
    // Stopped before it was done (a newer write came, or the bound): its copy stays behind.
    connect(process, &QProcess::finished, this,
            [bytes, startedAt](int, QProcess::ExitStatus status) {
                if (status == QProcess::CrashExit)
                    removeLeftCopyBuffer(bytes, startedAt);
            });
    // A wl-copy that never set the clipboard within the bound (the compositor gave it no
    // focus, a starved machine) is made once more: giving up here would lose a restore's
    // user's copy, or refuse a paste that a second try makes.
    QTimer::singleShot(toolTimeoutMs, process,
                       [this, alive, process, answered, generation, format, bytes, attemptsLeft,
                        finish] {
                           process->kill();
                           if (alive.expired() || *answered || generation != m_generation ||
                               attemptsLeft <= 1) {
                               finish(false);
                               return;
                           }
                           *answered = true;
                           deleteOnceEnded(process, toolTimeoutMs);
                           borrowEnded();
                           serve(format, bytes, 1);
                       });
}

void WlClipboardPasteboard::settleWrite(bool written) {
    m_writing = false;
    const QList<std::function<void(bool)>> waiters = std::exchange(m_writeWaiters, {});
    for (const std::function<void(bool)> &waiter : waiters)
        waiter(written);
}

// A new write replaces the one under way: the waiters of that one hear that it did not take
// (its content is not what the clipboard will hold), and only the new write's own waiters
// hear of the new one.
void WlClipboardPasteboard::supersedeWrite() {
    if (m_writeWaiters.isEmpty())
        return;
    // Told on the event loop: the new write is being made by a caller that must not find
    // itself inside a waiter.
    QMetaObject::invokeMethod(
        this,
        [waiters = std::exchange(m_writeWaiters, {})] {
            for (const std::function<void(bool)> &waiter : waiters)
                waiter(false);
        },
        Qt::QueuedConnection);
}

void WlClipboardPasteboard::whenWritten(std::function<void(bool)> done) {
    if (!m_writing)
        return done(true);
    m_writeWaiters.append(std::move(done));
}

void WlClipboardPasteboard::followFocus(std::function<std::optional<QString>()> activeApplication) {
    m_activeApplication = std::move(activeApplication);
}

void WlClipboardPasteboard::borrowStarted() {
    ++m_borrowing;
    m_focusLimit->stop();
    m_focusQuiet->stop();
    if (!m_borrowed) {
        m_borrowed = true;
        m_borrows = 0;
        m_lenderLeft = 0;
        m_lenderAway = false;
        m_lender = m_activeApplication ? m_activeApplication() : std::nullopt;
    }
    ++m_borrows;
}

void WlClipboardPasteboard::borrowEnded() {
    if (m_borrowing > 0)
        --m_borrowing;
    checkFocusReturned();
}

void WlClipboardPasteboard::windowActivation(const QString &service, bool active) {
    if (!active)
        m_tellsActivation.insert(service);
    if (!m_borrowed || service != m_lender)
        return;
    if (!active) {
        ++m_lenderLeft;
        m_lenderAway = true;
        m_focusQuiet->stop();
        return;
    }
    m_lenderAway = false;
    checkFocusReturned();
}

void WlClipboardPasteboard::checkFocusReturned() {
    if (!m_borrowed || m_borrowing > 0)
        return;
    // An application that never told us of a deactivation cannot tell us of its return.
    if (!m_lender || !m_tellsActivation.contains(*m_lender))
        return focusBorrowOver(true);
    if (!m_focusLimit->isActive())
        m_focusLimit->start();
    if (m_lenderAway)
        return;
    if (m_lenderLeft >= m_borrows)
        return focusBorrowOver(true);
    // Fewer deactivations than tools: one may still be on its way, or two borrows took the
    // focus in one go.
    m_focusQuiet->start();
}

void WlClipboardPasteboard::focusBorrowOver(bool returned) {
    if (!m_borrowed || m_borrowing > 0)
        return;
    m_borrowed = false;
    m_focusLimit->stop();
    m_focusQuiet->stop();
    const QList<std::function<void(bool)>> waiters = std::exchange(m_focusWaiters, {});
    for (const std::function<void(bool)> &waiter : waiters)
        waiter(returned);
}

void WlClipboardPasteboard::whenFocusReturned(std::function<void(bool)> done) {
    if (!m_borrowed)
        return done(true);
    m_focusWaiters.append(std::move(done));
}
