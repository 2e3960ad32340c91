#include "OutputWriter.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A pipe whose reading end the test holds, made as small as the kernel allows (one page).
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        read = fds[0];
        write = fds[1];
        ::fcntl(write, F_SETPIPE_SZ, 4096);
    }
    ~Pipe() {
        closeRead();
        if (write >= 0)
            ::close(write);
    }
    void closeRead() {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    // Everything that is in the pipe now.
    QByteArray drain() const {
        const int flags = ::fcntl(read, F_GETFL);
        ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
        QByteArray all;
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(read, chunk, sizeof chunk)) > 0)
            all.append(chunk, n);
        ::fcntl(read, F_SETFL, flags);
        return all;
    }
};

QByteArray numbered(int i) {
    return "line " + QByteArray::number(i) + ' ' + QByteArray(100, 'x');
}

} // namespace

class TestOutputWriter final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The receiver ignores SIGPIPE when nobody handles it; the test framework handles it (as a
    // crash), so it is ignored here by hand.
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }

    void writesAtOnceWhileTheReaderKeepsUp() {
        Pipe pipe;
        OutputWriter writer(pipe.write);
        writer.writeLine("one");
        writer.writeLine("two");
        QCOMPARE(writer.pendingBytes(), 0);
        QCOMPARE(pipe.drain(), "one\ntwo\n"_ba);
    }

    // A reader that stops: no write blocks, the oldest waiting lines give way, no line is cut,
    // and one line says how many went, where they would have stood.
    void aStoppedReaderCostsTheOldestLinesNeverABlock() {
        Pipe pipe;
        OutputWriter writer(pipe.write, 2000);
        writer.droppedLine = [](qsizetype count) -> QByteArray {
            return "dropped " + QByteArray::number(count);
        };
        const int total = 500;
        for (int i = 0; i < total; ++i)
            writer.writeLine(numbered(i));
        QVERIFY(writer.pendingBytes() <= 2000);
        QVERIFY(writer.droppedTotal() > 0);

        // The reader comes back; the notifier carries on.
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += pipe.drain(), writer.pendingBytes() == 0), 5000);
        out += pipe.drain();
        const QList<QByteArray> lines = out.split('\n');
        QCOMPARE(lines.last(), QByteArray()); // ends with a whole line
        QList<QByteArray> dropped;
        int expected = 0;
        qsizetype droppedCount = 0;
        for (const QByteArray &line : lines.first(lines.size() - 1)) {
            if (line.startsWith("dropped ")) {
                dropped.append(line);
                const qsizetype count = line.mid(8).toLongLong();
                droppedCount += count;
                expected += int(count);
                continue;
            }
            QCOMPARE(line, numbered(expected)); // in order, none cut, gaps only where reported
            ++expected;
        }
        QCOMPARE(expected, total);
        QCOMPARE(droppedCount, writer.droppedTotal());
        QVERIFY(!dropped.isEmpty());
    }

    void aReaderThatIsGoneStopsTheOutputNotTheProcess() {
        Pipe pipe;
        OutputWriter writer(pipe.write);
        pipe.closeRead();
        writer.writeLine("nobody hears this");
        QVERIFY(writer.isBroken());
        writer.writeLine("nor this");
        QCOMPARE(writer.pendingBytes(), 0);
    }

    // Nothing is written, yet the writer learns that the reader left; a reader that stays
    // wakes nothing.
    void aReaderLeavingIsSeenWithoutAWrite() {
        Pipe pipe;
        OutputWriter writer(pipe.write);
        QSignalSpy left(&writer, &OutputWriter::readerLeft);
        writer.writeLine("hello");
        QTest::qWait(50);
        QCOMPARE(left.size(), 0);
        QVERIFY(!writer.isBroken());
        pipe.closeRead();
        QTRY_COMPARE_WITH_TIMEOUT(left.size(), 1, 1000);
        QVERIFY(writer.readerGone());
        QVERIFY(writer.isBroken());
        QTest::qWait(50);
        QCOMPARE(left.size(), 1); // once
    }

    void theDescriptorGetsItsModeBack() {
        Pipe pipe;
        const int before = ::fcntl(pipe.write, F_GETFL);
        QVERIFY(!(before & O_NONBLOCK));
        {
            OutputWriter writer(pipe.write);
            QVERIFY(::fcntl(pipe.write, F_GETFL) & O_NONBLOCK);
        }
        QCOMPARE(::fcntl(pipe.write, F_GETFL), before);
    }
};

QTEST_GUILESS_MAIN(TestOutputWriter)
#include "tst_output_writer.moc"
