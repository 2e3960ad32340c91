#pragma once

#include <QByteArray>
#include <QObject>

#include <deque>
#include <functional>

class QSocketNotifier;

// Lines for a descriptor that nobody may be reading (standard output of the headless
// receiver). Writing never blocks the caller: what the descriptor does not take at once waits
// in a bounded buffer and goes out when it becomes writable. When the buffer is full the
// oldest waiting lines are dropped, and one line, made by droppedLine, says how many.
class OutputWriter : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype defaultCapacity = 8 * 1024 * 1024;

    // Switches fd to non-blocking for the writer's life; the old mode comes back afterwards.
    explicit OutputWriter(int fd, qsizetype capacity = defaultCapacity,
                          QObject *parent = nullptr);
    ~OutputWriter() override;

    // The line that stands for `count` dropped lines (without its line feed).
    std::function<QByteArray(qsizetype count)> droppedLine;

    // A pipe takes up to 1 MiB at once (where the system allows): fewer writes, fewer wake-ups
    // of the reader, and a slow reader falls behind later.
    void enlargePipe();

    // Queues one line (a line feed is added) and writes what the descriptor takes now.
    void writeLine(const QByteArray &line);
    // Queues one line; it goes out with the next writeLine() or flush().
    void queueLine(QByteArray line);
    // Writes what the descriptor takes now.
    void flush();

    // Bytes waiting for the descriptor, and the lines dropped so far in all.
    qsizetype pendingBytes() const { return m_pendingBytes; }
    qsizetype droppedTotal() const { return m_droppedTotal; }
    // The descriptor failed for good (the reader is gone): every line is discarded from then on.
    bool isBroken() const { return m_broken; }
    // Broken because nobody reads any more (the pipe's reader closed it).
    bool readerGone() const { return m_readerGone; }

Q_SIGNALS:
    // The reader of a pipe or socket left while nothing was being written.
    void readerLeft();

private:
    void checkReader();
    void dropOldest();
    void placeReport();
    void writePending();
    void setWaitingForWritable(bool waiting);

    int m_fd;
    int m_savedFlags = -1;
    qsizetype m_capacity;
    std::deque<QByteArray> m_lines; // each ends with its line feed
    qsizetype m_frontWritten = 0;   // bytes of the front line already written
    std::size_t m_freshLines = 0;   // lines queued since the last flush, at the back
    qsizetype m_pendingBytes = 0;
    qsizetype m_dropped = 0;     // dropped and not yet in a report
    qsizetype m_reportCount = 0; // > 0: the front line is a report of that many
    qsizetype m_droppedTotal = 0;
    bool m_broken = false;
    bool m_readerGone = false;
    QSocketNotifier *m_writable = nullptr;
    QSocketNotifier *m_readerWatch = nullptr;
};
