#include "ReceiverProcess.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace e2e;

namespace {

// The receiver's standard output is a pipe of the test's own, read only when the test says so.
class UnreadReceiver {
public:
    UnreadReceiver(const QString &home, const QString &store) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_read = fds[0];
        const int write = fds[1];
        ::fcntl(write, F_SETPIPE_SZ, 4096);
        m_process.setProcessEnvironment(receiverEnvironment(home));
        m_process.setProgram(QStringLiteral(QUILLCAST_BINARY));
        m_process.setArguments({u"--headless"_s, u"--events"_s, u"jsonl"_s, u"--no-advertise"_s,
                                u"--exit-on-eof"_s, u"--keystore"_s, u"file:"_s + store});
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.setChildProcessModifier([write] { ::dup2(write, STDOUT_FILENO); });
        m_process.start();
        ::close(write);
    }
    ~UnreadReceiver() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        ::close(m_read);
    }

    // Reads lines until one matches; nullopt on time-out or end of output.
    std::optional<json> readUntil(const std::function<bool(const json &)> &match,
                                  int timeoutMs = 10000) {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            qsizetype newline;
            while ((newline = m_buffer.indexOf('\n')) >= 0) {
                const json event = json::parse(m_buffer.left(newline).toStdString());
                m_buffer.remove(0, newline + 1);
                m_lines.append(event);
                if (match(event))
                    return event;
            }
            pollfd wait = {m_read, POLLIN, 0};
            if (deadline.hasExpired() || ::poll(&wait, 1, int(deadline.remainingTime())) <= 0)
                return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(m_read, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, n);
        }
    }
    std::optional<json> readEvent(const char *name) {
        return readUntil([name](const json &e) { return e.value("event", "") == name; });
    }
    const QList<json> &lines() const { return m_lines; }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    int m_read = -1;
    QByteArray m_buffer;
    QList<json> m_lines;
};

} // namespace

class TestHeadlessOutput final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Standard output full and never read: every text still gets its receipt at once, and the
    // output, once read, is whole lines in order with the gap reported.
    void receiptsFlowWhileNobodyReadsTheOutput() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        UnreadReceiver receiver(home.path(), home.path() + u"/store"_s);
        const auto code = receiver.readEvent("pairingCode");
        QVERIFY(code);
        const auto listening = receiver.readEvent("listening");
        QVERIFY(listening);
        Phone phone;
        PairingWelcome welcome;
        QVERIFY2(phone.pairByCode((*listening)["port"].get<quint16>(), str((*code)["code"]),
                                  &welcome),
                 qPrintable(phone.client.errorString()));

        // 10,000 texts of a kilobyte: more than the pipe and the receiver's buffer hold.
        const int total = 10000;
        const int window = 64;
        const QString body = QString(1000, u'x');
        QList<QUuid> ids;
        for (int i = 0; i < total; ++i)
            ids.append(QUuid::createUuid());
        int sent = 0;
        for (int answered = 0; answered < total; ++answered) {
            while (sent < total && sent - answered < window) {
                const Packet text = transcript(QString::number(sent) + body, ids[sent]);
                QVERIFY(phone.client.sendPacket(text.encode()));
                ++sent;
            }
            const auto answer = phone.client.readPacket(10000);
            QVERIFY2(answer, qPrintable(u"no receipt for text %1"_s.arg(answered)));
            const Packet receipt = Packet::decode(*answer);
            QCOMPARE(receipt.kind, Packet::Kind::receipt);
            QCOMPARE(receipt.id, ids[answered]);
            QVERIFY(receipt.success);
        }

        // Read at last: whole lines, the newest text among them, the gap reported once.
        const QString lastId = Uuid::text(ids.last());
        QVERIFY(receiver.readUntil([&](const json &e) {
            return e.value("event", "") == "received" && str(e["id"]) == lastId;
        }));
        qint64 dropped = 0;
        int previous = -1;
        for (const json &event : receiver.lines()) {
            if (event.value("event", "") == "dropped")
                dropped += event["lines"].get<qint64>();
            if (event.value("event", "") != "received")
                continue;
            const int number = str(event["text"]).chopped(body.size()).toInt();
            QVERIFY(number > previous);
            previous = number;
        }
        QVERIFY(dropped > 0);
        QCOMPARE(previous, total - 1);

        phone.client.close();
        receiver.process().closeWriteChannel();
        QVERIFY(receiver.process().waitForFinished(10000));
    }
};

QTEST_GUILESS_MAIN(TestHeadlessOutput)
#include "tst_headless_output_e2e.moc"
