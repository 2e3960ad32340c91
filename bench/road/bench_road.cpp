// The whole road of a dictated text as a user has it: the built `quillcast --headless --events
// jsonl` in its own process, its standard output read by this program, and a phone of our own
// (a TLS-PSK client on OpenSSL, non-blocking, any number of texts in flight) that pairs with
// the code and sends transcripts, each answered by a receipt. Beside it, in the same run, the
// same client against `openssl s_server -nocert -psk -rev` with lines of the same size.
//
//   bench_road QUILLCAST [--no-pin] [--phone-cpu] [--quick] [--no-callgrind] [--no-strace]
//     --no-pin       leave scheduling alone; by default every process runs on one CPU, since
//                    otherwise cross-CPU wake-ups dominate a loopback round trip
//     --phone-cpu    the phone on a CPU of its own, the servers (and the reader of the
//                    receiver's output) on another: as with a real phone, what a server does
//                    after its answer does not delay the next request, and both servers pay
//                    the same cross-CPU wake-ups
//     --quick        fewer texts (a smoke run)
//     --no-callgrind skip the instruction counts (valgrind --tool=callgrind, when installed)
//     --no-strace    skip the system-call counts (strace -c, when installed)
//     --keep DIR     leave the callgrind and strace reports in DIR (for callgrind_annotate)
//     --counts-only  only the instruction and system-call counts (no timed rows)
//     --settings     only the serial round trip of a 200-byte text with the settings folder
//                    missing and present, the receiver's output also written to a file in
//                    the home folder above it, beside the echo
#include "DirectTransport.h"
#include "LoopbackPort.h"
#include "Packet.h"
#include "PairingRecords.h"
#include "Uuid.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

const QString code = u"0427"_s;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

bool have(const char *program) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

// ---------------------------------------------------------------------------------------------
// Child processes: stdin a pipe of ours (the receiver ends with it), stdout a pipe read by a
// thread of ours.

class Child {
public:
    // With teePath, everything the child writes to its standard output is also written to that
    // file, as when its output is redirected to a file.
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
          const std::string &teePath = {}) {
        if (!teePath.empty())
            m_tee = ::open(teePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char *> args, envp;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        // A group of its own, so that a wrapper (strace, valgrind) and its program end together.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        m_reader = std::thread([this] { readOutput(); });
    }

    ~Child() {
        finish(0);
        if (m_reader.joinable())
            m_reader.join();
        ::close(m_out);
        if (m_tee >= 0)
            ::close(m_tee);
    }

    bool started() const { return m_pid > 0; }

    // Closes its input and waits for it to end; after timeoutMs (0: at once) its group gets
    // SIGTERM, which lets a profiler write its report, and SIGKILL a minute later.
    void finish(int timeoutMs) {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
        if (m_pid <= 0)
            return;
        if (!waitFor(timeoutMs)) {
            ::kill(-m_pid, SIGTERM);
            if (!waitFor(60000)) {
                ::kill(-m_pid, SIGKILL);
                waitFor(-1);
            }
        }
        m_pid = -1;
    }

    // The first output line that contains needle, waiting up to timeoutMs.
    std::optional<std::string> waitForLine(const std::string &needle, int timeoutMs = 60000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            {
                const std::lock_guard lock(m_mutex);
                for (const std::string &line : m_firstLines) {
                    if (line.find(needle) != std::string::npos)
                        return line;
                }
            }
            ::usleep(2000);
        }
        return std::nullopt;
    }

    // Waits until `count` received events were read in all.
    bool waitForReceived(long count, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_received.load() < count) {
            if (Clock::now() >= deadline)
                return false;
            ::usleep(500);
        }
        return true;
    }
    long received() const { return m_received.load(); }
    long dropped() const { return m_dropped.load(); }

private:
    void readOutput() {
        // Only a line's first bytes are kept and looked at: a line of 64,000 characters must
        // not cost a search, or this reader falls behind and the receiver drops lines.
        constexpr std::size_t kept = 512;
        std::string head;
        std::vector<char> chunk(1 << 20);
        for (;;) {
            const ssize_t n = ::read(m_out, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            if (m_tee >= 0 && ::write(m_tee, chunk.data(), std::size_t(n)) < 0)
                m_tee = -1;
            const char *at = chunk.data();
            const char *const end = at + n;
            while (at < end) {
                const auto *newline =
                    static_cast<const char *>(std::memchr(at, '\n', std::size_t(end - at)));
                const char *stop = newline ? newline : end;
                if (head.size() < kept)
                    head.append(at, std::min(std::size_t(stop - at), kept - head.size()));
                if (!newline)
                    break;
                classify(head);
                head.clear();
                at = newline + 1;
            }
        }
    }

    void classify(const std::string &line) {
        if (line.rfind("{\"event\":\"received\"", 0) == 0) {
            ++m_received;
        } else if (line.rfind("{\"event\":\"dropped\"", 0) == 0) {
            ++m_dropped;
        } else {
            const std::lock_guard lock(m_mutex);
            if (m_firstLines.size() < 1000)
                m_firstLines.push_back(line);
        }
    }

    bool waitFor(int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (::waitpid(m_pid, &status, timeoutMs < 0 ? 0 : WNOHANG) == 0) {
            if (Clock::now() >= deadline)
                return false;
            ::usleep(5000);
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_tee = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::vector<std::string> m_firstLines;
    std::atomic<long> m_received{0};
    std::atomic<long> m_dropped{0};
};

// ---------------------------------------------------------------------------------------------
// The phone: TLS 1.2 PSK on a non-blocking socket.

class Phone {
public:
    Phone() {
        m_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(m_ctx, "PSK-AES128-GCM-SHA256");
        SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(m_ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_mode(m_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_app_data(m_ctx, this);
        SSL_CTX_set_psk_client_callback(
            m_ctx, [](SSL *ssl, const char *, char *identity, unsigned int, unsigned char *psk,
                      unsigned int) -> unsigned int {
                auto *self = static_cast<Phone *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
                std::strcpy(identity, self->m_identity.constData());
                std::memcpy(psk, self->m_key.constData(), std::size_t(self->m_key.size()));
                return unsigned(self->m_key.size());
            });
    }
    ~Phone() {
        close();
        SSL_CTX_free(m_ctx);
    }

    bool connect(quint16 port, const QByteArray &identity, const QByteArray &key) {
        m_identity = identity;
        m_key = key;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        if (SSL_connect(m_ssl) != 1) {
            ERR_clear_error();
            return false;
        }
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        return true;
    }

    void close() {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        if (m_fd >= 0)
            ::close(m_fd);
        m_ssl = nullptr;
        m_fd = -1;
    }

    // Sends `count` requests made by request(i), at most `window` unanswered at a time; a reply
    // is complete when replyDone(bytes received so far) says how many replies they hold.
    // Returns the time of each reply after its request was sent (empty on failure).
    std::vector<double> run(int count, int window, const std::function<QByteArray(int)> &request,
                            const std::function<int(const char *, std::size_t)> &replies) {
        std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(count));
        std::vector<double> latency;
        latency.reserve(std::size_t(count));
        int sent = 0, answered = 0;
        QByteArray out;
        qsizetype outAt = 0;
        char buffer[1 << 16];
        while (answered < count) {
            bool progress = false;
            // Send while the window allows.
            while (true) {
                if (outAt == out.size()) {
                    if (sent >= count || sent - answered >= window)
                        break;
                    out = request(sent);
                    outAt = 0;
                    sentAt[std::size_t(sent)] = Clock::now();
                    ++sent;
                }
                const int n = SSL_write(m_ssl, out.constData() + outAt, int(out.size() - outAt));
                if (n <= 0) {
                    const int error = SSL_get_error(m_ssl, n);
                    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
                        break;
                    return {};
                }
                outAt += n;
                progress = true;
            }
            // Read what came back.
            for (;;) {
                const int n = SSL_read(m_ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    const int error = SSL_get_error(m_ssl, n);
                    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                        break;
                    return {};
                }
                progress = true;
                const int done = replies(buffer, std::size_t(n));
                const auto now = Clock::now();
                for (int i = 0; i < done; ++i) {
                    latency.push_back(micros(now - sentAt[std::size_t(answered)]));
                    ++answered;
                }
            }
            if (!progress) {
                pollfd wait = {m_fd, short(POLLIN | (outAt < out.size() ? POLLOUT : 0)), 0};
                if (::poll(&wait, 1, 30000) <= 0)
                    return {};
            }
        }
        return latency;
    }

    // One request, one reply: for the handshake of the link.
    std::optional<QByteArray> exchangeFrame(const QByteArray &frame) {
        QByteArray reply;
        FrameCounter counter;
        counter.keep = &reply;
        const auto done = run(
            1, 1, [&](int) { return frame; },
            [&](const char *data, std::size_t n) { return counter.feed(data, n); });
        if (done.empty())
            return std::nullopt;
        return reply.mid(4);
    }

    // Counts the frames in a stream of bytes (4-byte big-endian length and payload).
    struct FrameCounter {
        QByteArray pending;
        QByteArray *keep = nullptr;
        int feed(const char *data, std::size_t n) {
            pending.append(data, qsizetype(n));
            int frames = 0;
            qsizetype at = 0;
            while (pending.size() - at >= 4) {
                const auto *h = reinterpret_cast<const unsigned char *>(pending.constData() + at);
                const qsizetype length =
                    qsizetype((quint32(h[0]) << 24) | (quint32(h[1]) << 16) |
                              (quint32(h[2]) << 8) | quint32(h[3]));
                if (pending.size() - at < 4 + length)
                    break;
                if (keep)
                    *keep = pending.mid(at, 4 + length);
                at += 4 + length;
                ++frames;
            }
            pending.remove(0, at);
            return frames;
        }
    };

private:
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
    int m_fd = -1;
    QByteArray m_identity;
    QByteArray m_key;
};

QByteArray frame(const QByteArray &payload) {
    QByteArray out(4, Qt::Uninitialized);
    const auto length = quint32(payload.size());
    out[0] = char(length >> 24);
    out[1] = char(length >> 16);
    out[2] = char(length >> 8);
    out[3] = char(length);
    return out + payload;
}

// A transcript frame whose id is made from the counter: every text a new one for the ledger.
class Transcripts {
public:
    explicit Transcripts(qsizetype textBytes, quint32 run) {
        const Packet packet{.kind = Packet::Kind::transcript,
                            .id = QUuid(),
                            .text = QString(textBytes, u'a')};
        m_frame = frame(packet.encode());
        m_idAt = m_frame.indexOf("00000000-0000-0000-0000-000000000000");
        const QByteArray prefix = QByteArray::number(run, 16).rightJustified(8, '0').right(8);
        m_frame.replace(m_idAt, 8, prefix);
    }
    QByteArray operator()(int i) {
        QByteArray out = m_frame;
        const QByteArray tail = QByteArray::number(i, 16).rightJustified(12, '0');
        out.replace(m_idAt + 24, 12, tail.toUpper());
        return out;
    }
    qsizetype size() const { return m_frame.size(); }

private:
    QByteArray m_frame;
    qsizetype m_idAt = 0;
};

// ---------------------------------------------------------------------------------------------

struct Stats {
    double median = 0, p90 = 0, p99 = 0;
};

Stats summarize(std::vector<double> samples) {
    Stats s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    s.median = samples[samples.size() / 2];
    s.p90 = samples[samples.size() * 9 / 10];
    s.p99 = samples[samples.size() * 99 / 100];
    return s;
}

// The receiver, paired with the phone and ready for texts.
struct Receiver {
    QTemporaryDir home;
    std::unique_ptr<Child> process;
    Phone phone;

    // How the settings are laid out: no settings folder yet (a first start), or one with the
    // settings file. With teeOutput the receiver's output also goes to a file in the home
    // folder, the folder above the settings folder.
    enum class Settings { untouched, missing, present };

    bool start(const std::string &binary, const std::vector<std::string> &wrapper,
               Settings settings = Settings::untouched, bool teeOutput = false) {
        std::vector<std::string> argv = wrapper;
        argv.insert(argv.end(), {binary, "--headless", "--events", "jsonl", "--no-advertise",
                                 "--exit-on-eof", "--keystore",
                                 "file:" + home.filePath(u"store"_s).toStdString()});
        const QString config = home.filePath(u"config"_s);
        if (settings == Settings::present) {
            QDir().mkpath(config + u"/lanternpost"_s);
            QFile file(config + u"/lanternpost/quillcast.conf"_s);
            if (file.open(QIODevice::WriteOnly))
                file.write("[General]\ninterfaceLanguage=zh-Hans\n");
        }
        process = std::make_unique<Child>(
            argv,
            std::vector<std::string>{"XDG_CONFIG_HOME=" + config.toStdString(),
                                     "XDG_STATE_HOME=" + home.filePath(u"state"_s).toStdString()},
            teeOutput ? home.filePath(u"output.jsonl"_s).toStdString() : std::string());
        if (!process->started())
            return false;
        const auto codeLine = process->waitForLine("\"event\":\"pairingCode\"");
        const auto listening = process->waitForLine("\"event\":\"listening\"");
        if (!codeLine || !listening)
            return false;
        const auto field = [](const std::string &line, const std::string &key) {
            const std::size_t at = line.find("\"" + key + "\":");
            std::string value = line.substr(at + key.size() + 3);
            value = value.substr(0, value.find_first_of(",}"));
            if (!value.empty() && value.front() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        };
        const QString pairingCode = QString::fromStdString(field(*codeLine, "code"));
        const auto port = quint16(std::stoi(field(*listening, "port")));
        if (!phone.connect(port, "pair", DirectTransport::preSharedKey(pairingCode)))
            return false;
        const PairingHello hello{QUuid::createUuid(), pairingCode, std::nullopt};
        const Packet authenticate{.kind = Packet::Kind::authenticate,
                                  .text = QString::fromUtf8(hello.encode())};
        const auto answer = phone.exchangeFrame(frame(authenticate.encode()));
        return answer && Packet::decode(*answer).kind == Packet::Kind::authenticated;
    }

    // Texts of textBytes bytes, `window` in flight; the receipts' latencies.
    std::vector<double> send(int count, int window, qsizetype textBytes, quint32 run) {
        Transcripts texts(textBytes, run);
        Phone::FrameCounter counter;
        return phone.run(count, window, std::ref(texts),
                         [&](const char *data, std::size_t n) { return counter.feed(data, n); });
    }

    void stop() {
        phone.close();
        if (process)
            process->finish(600000); // a profiler writes its report at the end
    }
};

// openssl s_server echoing each line reversed.
struct Reference {
    std::unique_ptr<Child> process;
    Phone phone;
    quint16 port = 0;

    bool start(const std::vector<std::string> &wrapper) {
        port = freeLoopbackPort();
        const QByteArray key = DirectTransport::preSharedKey(code).toHex();
        std::vector<std::string> argv = wrapper;
        argv.insert(argv.end(), {"openssl", "s_server", "-accept", std::to_string(port), "-nocert",
                                 "-psk", key.toStdString(), "-psk_identity", "pair", "-cipher",
                                 "PSK-AES128-GCM-SHA256", "-tls1_2", "-rev", "-quiet"});
        process = std::make_unique<Child>(argv, std::vector<std::string>{});
        if (!process->started())
            return false;
        for (int i = 0; i < 3000; ++i) {
            if (phone.connect(port, "pair", DirectTransport::preSharedKey(code)))
                return true;
            phone.close();
            ::usleep(10000);
        }
        return false;
    }

    // Lines of the same size as our frames; s_server answers each piece of a line that it
    // reads (16 KiB at most) with that piece reversed and a line feed, so the replies are
    // counted in line feeds.
    std::vector<double> send(int count, int window, qsizetype frameBytes) {
        QByteArray line(frameBytes - 1, 'x');
        line.append('\n');
        const int piecesPerLine = int((frameBytes - 1 + 16383) / 16384);
        long feeds = 0;
        int done = 0;
        return phone.run(
            count, window, [&](int) { return line; },
            [&](const char *data, std::size_t n) {
                feeds += std::count(data, data + n, '\n');
                const int complete = int(feeds / piecesPerLine) - done;
                done += complete;
                return complete;
            });
    }

    void stop() {
        phone.close();
        if (process)
            process->finish(0);
    }
};

// ---------------------------------------------------------------------------------------------
// Instructions and system calls per text: the same server run twice, with few and with many
// texts; the difference divided by the difference in texts leaves start-up and pairing out.

long callgrindInstructions(const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    long total = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("totals:") || line.startsWith("summary:")) {
            total = line.split(' ').value(1).toLong();
            break;
        }
    }
    return total;
}

long straceTotalCalls(const QString &file) {
    // "100.00    0.001234          12       345        6 total": calls is the 4th column.
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (!words.isEmpty() && words.last() == "total" && words.size() >= 5)
            return words.value(3).toLong();
    }
    return -1;
}

struct PerText {
    double ours = -1, reference = -1;
};

// Runs both servers under wrapper(outputFile) with `few` and `many` serial texts.
PerText perText(const std::string &binary, qsizetype textBytes, int few, int many,
                const std::function<std::vector<std::string>(const QString &)> &wrapper,
                const std::function<long(const QString &)> &count, const QString &prefix) {
    PerText result;
    long ours[2] = {-1, -1}, reference[2] = {-1, -1};
    const int counts[2] = {few, many};
    qsizetype frameBytes = Transcripts(textBytes, 0).size();
    for (int i = 0; i < 2; ++i) {
        const QString oursFile = prefix + u"-quillcast-%1"_s.arg(counts[i]);
        {
            Receiver receiver;
            if (!receiver.start(binary, wrapper(oursFile)))
                return result;
            if (receiver.send(counts[i], 1, textBytes, 0x100u + quint32(i)).empty())
                return result;
            receiver.process->waitForReceived(counts[i], 60000);
            receiver.stop();
        }
        ours[i] = count(oursFile);
        const QString referenceFile = prefix + u"-s_server-%1"_s.arg(counts[i]);
        {
            Reference server;
            if (!server.start(wrapper(referenceFile)))
                return result;
            if (server.send(counts[i], 1, frameBytes).empty())
                return result;
            server.stop(); // s_server never ends by itself
        }
        reference[i] = count(referenceFile);
    }
    if (ours[0] >= 0 && ours[1] > ours[0])
        result.ours = double(ours[1] - ours[0]) / double(many - few);
    if (reference[0] >= 0 && reference[1] > reference[0])
        result.reference = double(reference[1] - reference[0]) / double(many - few);
    return result;
}

// The CPUs in allowed, idlest first over half a second (from /proc/stat); empty if unknown.
std::vector<int> idlestCpus(const cpu_set_t &allowed) {
    const auto sample = [] {
        std::vector<std::pair<int, long long>> idle; // cpu, idle and iowait ticks
        QFile stat(u"/proc/stat"_s);
        if (!stat.open(QIODevice::ReadOnly))
            return idle;
        for (const QByteArray &row : stat.readAll().split('\n')) {
            if (!row.startsWith("cpu") || row.size() < 4 || row[3] < '0' || row[3] > '9')
                continue;
            const QList<QByteArray> fields = row.simplified().split(' ');
            if (fields.size() > 5)
                idle.emplace_back(fields[0].mid(3).toInt(),
                                  fields[4].toLongLong() + fields[5].toLongLong());
        }
        return idle;
    };
    const auto before = sample();
    ::usleep(500000);
    const auto after = sample();
    std::vector<std::pair<long long, int>> ranked;
    for (const auto &[cpu, ticks] : after) {
        for (const auto &[was, earlier] : before) {
            if (was == cpu && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed))
                ranked.emplace_back(-(ticks - earlier), cpu);
        }
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<int> out;
    for (const auto &entry : ranked)
        out.push_back(entry.second);
    return out;
}

void line(const char *what, double ours, double reference, const char *unit) {
    const double ratio = reference > 0 ? ours / reference : 0;
    std::printf("| %-44s | %12.1f | %12.1f | %s | %6.2f |\n", what, ours, reference, unit, ratio);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto flag = [&](const char *name) {
        const auto it = std::find(args.begin(), args.end(), name);
        if (it == args.end())
            return false;
        args.erase(it);
        return true;
    };
    const bool pin = !flag("--no-pin");
    const bool phoneCpu = flag("--phone-cpu");
    const bool quick = flag("--quick");
    const bool countsOnly = flag("--counts-only");
    const bool settingsOnly = flag("--settings");
    const bool callgrind = !flag("--no-callgrind") && have("valgrind");
    const bool strace = !flag("--no-strace") && have("strace");
    QString keep;
    if (const auto it = std::find(args.begin(), args.end(), "--keep");
        it != args.end() && it + 1 != args.end()) {
        keep = QString::fromStdString(*(it + 1));
        args.erase(it, it + 2);
    }
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: bench_road PATH-TO-QUILLCAST [--no-pin] [--phone-cpu] "
                             "[--quick] [--no-callgrind] [--no-strace] [--counts-only] "
                             "[--keep DIR]\n");
        return 2;
    }
    const std::string binary = args[0];
    std::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    // The CPU of the servers (and, unless --phone-cpu, of everything); the phone's.
    int cpu = -1, phone = -1;
    const auto pinTo = [](int which) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(which, &set);
        return sched_setaffinity(0, sizeof set, &set) == 0; // children and threads inherit it
    };
    if (pin) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        // The idlest CPUs of the last half second: on a shared machine the one we happen to
        // run on may be busy with someone's build.
        const std::vector<int> idle = idlestCpus(allowed);
        cpu = idle.empty() ? sched_getcpu() : idle[0];
        if (phoneCpu && idle.size() > 1)
            phone = idle[1];
        if (!pinTo(cpu))
            cpu = phone = -1;
    }
    // Servers are started from the servers' CPU; the phone then moves to its own.
    const auto phoneSide = [&] {
        if (phone >= 0)
            pinTo(phone);
    };
    const auto serverSide = [&] {
        if (phone >= 0)
            pinTo(cpu);
    };

    const int scale = quick ? 10 : 1;
    const qsizetype small = 200, large = 64000;
    std::printf("The whole road: quillcast --headless --events jsonl (stdout read by the bench) "
                "and openssl s_server -nocert -psk -rev, TLS 1.2 PSK-AES128-GCM-SHA256 on "
                "loopback; %s\n\n",
                phone >= 0 ? qPrintable(u"the servers and the reader of their output on CPU %1, "
                                        "the phone on CPU %2"_s.arg(cpu).arg(phone))
                : cpu >= 0 ? qPrintable(u"every process on CPU %1"_s.arg(cpu))
                           : "not pinned");
    std::printf("| %-44s | %12s | %12s | %s | %6s |\n", "measure", "quillcast", "s_server",
                "unit ", "ratio");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), "-------", "--------");
    bool complete = true;

    struct Case {
        qsizetype bytes;
        int serial;
        std::vector<std::pair<int, int>> windows; // in flight, texts
    };
    const std::vector<Case> cases = {
        {small, 5000 / scale, {{1, 5000 / scale}, {8, 20000 / scale}, {64, 40000 / scale},
                               {1000, 60000 / scale}}},
        {large, 400 / scale, {{1, 400 / scale}, {8, 1000 / scale}, {64, 2000 / scale},
                              {1000, 3000 / scale}}},
    };
    quint32 run = 1;
    if (settingsOnly) {
        const int serial = 5000 / scale;
        for (const auto layout : {Receiver::Settings::missing, Receiver::Settings::present}) {
            const QByteArray name =
                layout == Receiver::Settings::missing ? "folder missing" : "folder present";
            Receiver receiver;
            Reference reference;
            serverSide();
            if (!receiver.start(binary, {}, layout, true) || !reference.start({})) {
                std::fprintf(stderr, "a server did not start\n");
                return 1;
            }
            phoneSide();
            const qsizetype frameBytes = Transcripts(small, 0).size();
            receiver.send(200 / scale, 8, small, run++);
            reference.send(200 / scale, 8, frameBytes);
            std::vector<double> oursLatencies, refLatencies;
            for (int turn = 0; turn < 10; ++turn) {
                const auto ours = receiver.send(serial / 10, 1, small, run++);
                const auto theirs = reference.send(serial / 10, 1, frameBytes);
                oursLatencies.insert(oursLatencies.end(), ours.begin(), ours.end());
                refLatencies.insert(refLatencies.end(), theirs.begin(), theirs.end());
            }
            const Stats oursSerial = summarize(oursLatencies);
            const Stats refSerial = summarize(refLatencies);
            line(qPrintable(u"serial round trip, settings %1, median"_s.arg(
                     QString::fromLatin1(name))),
                 oursSerial.median, refSerial.median, "µs   ");
            line(qPrintable(u"serial round trip, settings %1, p99"_s.arg(
                     QString::fromLatin1(name))),
                 oursSerial.p99, refSerial.p99, "µs   ");
            receiver.stop();
            reference.stop();
        }
        return 0;
    }
    for (const Case &c : cases) {
        if (countsOnly)
            break;
        const qsizetype frameBytes = Transcripts(c.bytes, 0).size();
        const QByteArray name = c.bytes == small ? "200-byte text" : "64,000-character text";
        long expected = 0;
        Receiver receiver;
        Reference reference;
        serverSide();
        if (!receiver.start(binary, {}) || !reference.start({})) {
            std::fprintf(stderr, "a server did not start\n");
            return 1;
        }
        phoneSide();
        // Warm both up, then take turns so that neither gets a quieter machine.
        receiver.send(200 / scale, 8, c.bytes, run++);
        expected += 200 / scale;
        reference.send(200 / scale, 8, frameBytes);

        // In ten turns each, so that a change in the machine's load falls on both alike.
        std::vector<double> oursLatencies, refLatencies;
        for (int turn = 0; turn < 10; ++turn) {
            const auto ours = receiver.send(c.serial / 10, 1, c.bytes, run++);
            expected += c.serial / 10;
            const auto theirs = reference.send(c.serial / 10, 1, frameBytes);
            oursLatencies.insert(oursLatencies.end(), ours.begin(), ours.end());
            refLatencies.insert(refLatencies.end(), theirs.begin(), theirs.end());
        }
        const Stats oursSerial = summarize(oursLatencies);
        const Stats refSerial = summarize(refLatencies);
        line(qPrintable(u"serial round trip, %1, median"_s.arg(QString::fromLatin1(name))),
             oursSerial.median, refSerial.median, "µs   ");
        line(qPrintable(u"serial round trip, %1, p99"_s.arg(QString::fromLatin1(name))),
             oursSerial.p99, refSerial.p99, "µs   ");
        for (const auto &[window, count] : c.windows) {
            auto start = Clock::now();
            const auto ours = receiver.send(count, window, c.bytes, run++);
            const double oursSeconds = micros(Clock::now() - start) / 1e6;
            expected += count;
            start = Clock::now();
            const auto theirs = reference.send(count, window, frameBytes);
            const double refSeconds = micros(Clock::now() - start) / 1e6;
            if (ours.empty() || theirs.empty()) {
                complete = false;
                continue;
            }
            line(qPrintable(u"texts/s, %1, %2 in flight"_s.arg(QString::fromLatin1(name))
                                .arg(window)),
                 double(count) / oursSeconds, double(count) / refSeconds, "1/s  ");
            if (c.bytes == large && window == 1)
                line("  the same in MB/s of frames", double(count * frameBytes) / oursSeconds / 1e6,
                     double(count * frameBytes) / refSeconds / 1e6, "MB/s ");
        }
        const bool allOut = receiver.process->waitForReceived(expected, 120000);
        std::printf("| %-44s | %12ld | %12s | %s | %6s |\n",
                    qPrintable(u"  received lines read from stdout (of %1)"_s.arg(expected)),
                    receiver.process->received(), "", "     ", allOut ? "all" : "MISSING");
        if (receiver.process->dropped() > 0)
            std::printf("  (stdout dropped lines %ld times)\n", receiver.process->dropped());
        complete = complete && allOut;
        receiver.stop();
        reference.stop();
    }

    serverSide();
    QTemporaryDir temporary;
    const QString folder = keep.isEmpty() ? temporary.path() : keep;
    QDir().mkpath(folder);
    if (callgrind) {
        const auto wrapper = [](const QString &file) {
            return std::vector<std::string>{"valgrind", "--tool=callgrind", "--quiet",
                                            "--callgrind-out-file=" + file.toStdString()};
        };
        for (const qsizetype bytes : {qsizetype(100), large}) {
            const int few = bytes == large ? 20 : 100, many = bytes == large ? 120 : 1100;
            const PerText ir = perText(binary, bytes, few, many / (quick ? 2 : 1), wrapper,
                                       callgrindInstructions,
                                       folder + u"/callgrind-%1"_s.arg(bytes));
            line(qPrintable(bytes == large ? u"user-space instructions per 64,000-char text"_s
                                           : u"user-space instructions per 100-char text"_s),
                 ir.ours, ir.reference, "Ir   ");
        }
    }
    if (strace) {
        const auto wrapper = [](const QString &file) {
            return std::vector<std::string>{"strace", "-f", "-c", "-o", file.toStdString()};
        };
        const PerText calls = perText(binary, small, 100, quick ? 600 : 2100, wrapper,
                                      straceTotalCalls,
                                      folder + u"/strace-%1"_s.arg(small));
        line("system calls per text, serial", calls.ours, calls.reference, "calls");
    }
    std::printf("\nratio = quillcast / s_server (for times, instructions and calls lower is "
                "better; for texts/s and MB/s higher)\n");
    return complete ? 0 : 1;
}
