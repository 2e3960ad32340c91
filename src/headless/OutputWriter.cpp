#include "OutputWriter.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// A reader that went away must not end the receiver: the write fails with EPIPE instead.
void ignoreBrokenPipes() {
    struct sigaction current = {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, nullptr);
    }
}

} // namespace

OutputWriter::OutputWriter(int fd, qsizetype capacity, QObject *parent)
    : QObject(parent)
    , m_fd(fd)
    , m_capacity(capacity) {
    ignoreBrokenPipes();
    // A regular file never makes a writer wait; anything else (a pipe, a terminal held by
    // Ctrl+S, a socket) may, so it is written without blocking.
    struct stat info = {};
    if (::fstat(fd, &info) != 0) {
        m_broken = true;
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
            m_savedFlags = flags;
        m_writable = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        m_writable->setEnabled(false);
        connect(m_writable, &QSocketNotifier::activated, this, &OutputWriter::flush);
    }
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        // An idle receiver writes nothing, so no write would ever tell it that its reader left:
        // the descriptor says so itself (a pipe's write end reports an error, a socket a
        // hang-up), and nothing else ever wakes this notifier.
        m_readerWatch = new QSocketNotifier(fd, QSocketNotifier::Exception, this);
        connect(m_readerWatch, &QSocketNotifier::activated, this, &OutputWriter::checkReader);
    }
}

void OutputWriter::checkReader() {
    pollfd probe = {m_fd, 0, 0};
    if (::poll(&probe, 1, 0) <= 0 || !(probe.revents & (POLLERR | POLLHUP | POLLNVAL)))
        return;
    m_readerWatch->setEnabled(false);
    if (m_broken)
        return;
    m_broken = true;
    m_readerGone = true;
    m_lines.clear();
    m_pendingBytes = 0;
    m_frontWritten = 0;
    m_reportCount = 0;
    setWaitingForWritable(false);
    Q_EMIT readerLeft();
}

OutputWriter::~OutputWriter() {
    // The last lines still go out to a reader that reads, if slowly; one that does not read
    // holds up the end of the process for a second at most.
    QDeadlineTimer deadline(1000);
    writePending();
    while (!m_broken && !m_lines.empty() && !deadline.hasExpired()) {
        pollfd wait = {m_fd, POLLOUT, 0};
        const int ready = ::poll(&wait, 1, int(deadline.remainingTime()));
        if (ready == 0 || (ready < 0 && errno != EINTR))
            break;
        writePending();
    }
    if (m_savedFlags >= 0)
        ::fcntl(m_fd, F_SETFL, m_savedFlags);
}

void OutputWriter::enlargePipe() {
    struct stat info = {};
    if (::fstat(m_fd, &info) == 0 && S_ISFIFO(info.st_mode) &&
        ::fcntl(m_fd, F_GETPIPE_SZ) < (1 << 20))
        ::fcntl(m_fd, F_SETPIPE_SZ, 1 << 20); // refused beyond the system's limit: kept as is
}

void OutputWriter::writeLine(const QByteArray &line) {
    queueLine(line);
    flush();
}

void OutputWriter::queueLine(QByteArray line) {
    if (m_broken)
        return;
    line.append('\n');
    m_pendingBytes += line.size();
    m_lines.push_back(std::move(line));
    ++m_freshLines;
    if (m_pendingBytes > m_capacity)
        dropOldest();
}

void OutputWriter::dropOldest() {
    // The line being written is finished first, so that no line is cut, and a report waiting
    // at the front stays; the newest line stays too.
    const std::size_t first = (m_frontWritten > 0 || m_reportCount > 0) ? 1 : 0;
    while (m_pendingBytes > m_capacity && m_lines.size() > first + 1) {
        const auto it = m_lines.begin() + std::ptrdiff_t(first);
        m_pendingBytes -= it->size();
        m_lines.erase(it);
        ++m_dropped;
        ++m_droppedTotal;
    }
}

void OutputWriter::placeReport() {
    // The report stands where the dropped lines stood: right after what was written of the
    // front line, which is the front itself once that line is done. A report not yet begun
    // takes in what was dropped since.
    qsizetype count = m_dropped;
    if (m_reportCount > 0) {
        if (m_frontWritten > 0)
            return; // it is being written; the next one follows it
        count += m_reportCount;
        m_pendingBytes -= m_lines.front().size();
        m_lines.pop_front();
    }
    QByteArray report = droppedLine(count);
    report.append('\n');
    m_pendingBytes += report.size();
    m_lines.push_front(std::move(report));
    m_reportCount = count;
    m_dropped = 0;
}

void OutputWriter::flush() {
    writePending();
    // Lines that have to wait give back the room they were made in (a long text of ASCII
    // took three times its size); those written at once never needed that copy.
    const std::size_t fresh = std::min(m_freshLines, m_lines.size());
    for (auto it = m_lines.end() - std::ptrdiff_t(fresh); it != m_lines.end(); ++it) {
        if (it->capacity() > 2 * it->size() + 4096)
            it->squeeze();
    }
    m_freshLines = 0;
    setWaitingForWritable(!m_broken && !m_lines.empty());
}

void OutputWriter::writePending() {
    while (!m_broken && !m_lines.empty()) {
        if (m_dropped > 0 && m_frontWritten == 0 && droppedLine)
            placeReport();
        // With lines dropped behind a half-written line, that line goes alone, and the report
        // next.
        const std::size_t limit = (m_dropped > 0 && droppedLine) ? 1 : 64;
        std::array<iovec, 64> parts;
        std::size_t count = 0;
        qsizetype offered = 0;
        for (auto it = m_lines.begin(); it != m_lines.end() && count < limit; ++it) {
            const qsizetype skip = count == 0 ? m_frontWritten : 0;
            parts[count].iov_base = const_cast<char *>(it->constData() + skip);
            parts[count].iov_len = std::size_t(it->size() - skip);
            offered += it->size() - skip;
            ++count;
        }
        ssize_t written;
        do
            written = ::writev(m_fd, parts.data(), int(count));
        while (written < 0 && errno == EINTR);
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Gone for good (EPIPE, a closed or full descriptor): nothing more is written.
            m_readerGone = errno == EPIPE;
            m_broken = true;
            m_lines.clear();
            m_pendingBytes = 0;
            m_frontWritten = 0;
            m_reportCount = 0;
            return;
        }
        qsizetype left = written;
        m_pendingBytes -= left;
        while (left > 0) {
            const qsizetype rest = m_lines.front().size() - m_frontWritten;
            if (left < rest) {
                m_frontWritten += left;
                break;
            }
            left -= rest;
            m_lines.pop_front();
            m_frontWritten = 0;
            m_reportCount = 0; // only ever the front line
        }
        if (written < offered)
            return; // the descriptor took less than it was offered: it is full
    }
}

void OutputWriter::setWaitingForWritable(bool waiting) {
    if (m_writable && m_writable->isEnabled() != waiting)
        m_writable->setEnabled(waiting);
}
