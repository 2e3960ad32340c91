// Handshake time and the round trip of one small framed packet: our TLS-PSK listener (with
// the DirectChannel on top, answering each transcript with a receipt) against
// `openssl s_server -nocert -psk` (echoing each line reversed) as the reference. Both servers
// run as separate processes; one blocking OpenSSL client measures both.
//
//   bench_tls [--raw] [--no-pin] [handshakes=200] [round-trips=2000]
//     --raw     our server echoes bytes at the connection port, without the channel
//     --no-pin  leave scheduling alone; by default the driver and both servers share one CPU,
//               since otherwise cross-CPU wake-ups (which favour whichever server the
//               scheduler happens to place next to the client) dominate a loopback round trip
//   bench_tls --serve [--raw] (internal: our server; prints its port)
#include "DeleteLater.h"
#include "DirectChannel.h"
#include "DirectTransport.h"
#include "DirectWire.h"
#include "LoopbackPort.h"
#include "Packet.h"
#include "TlsListener.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTextStream>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

// The one secret of the run: serve() hands it to the listener's parameters, while Client and the
// s_server command line take their key from DirectTransport::preSharedKey(code), so all three must
// keep using this value to agree.
const QString code = u"0427"_s;

// Raw mode: every read is sent straight back, without the channel (isolates the back end).
struct RawEcho {
    std::unique_ptr<Connection> connection;
    // Keeps a chain of receives going: every completion starts at most one more, and the chain
    // stops at the end of the stream or at an error.
    void next() {
        connection->receive(1, 16384,
                            [this](const std::optional<QByteArray> &content, bool done,
                                   const std::optional<NetworkError> &error) {
                                // Bytes are echoed before done is looked at, because one
                                // completion can bring content and the end of the stream together.
                                if (content)
                                    connection->send(*content,
                                                     [](const std::optional<NetworkError> &) {});
                                if (!done && !error)
                                    next();
                            });
    }
};

// The child half of the benchmark. It prints its port once listening, then serves from the event
// loop until standard input ends (exit code 0) or the listener fails (exit code 1).
int serve(bool raw) {
    TlsListenerFactory factory(TlsListener::Options{0, false});
    auto listener = factory.makeListener(DirectTransport::parameters({{u"pair"_s, code}}));
    // These two vectors own what the handlers below reach through raw pointers. They hold
    // pointers, not objects, so growing a vector leaves every captured address valid.
    std::vector<LaterPtr<DirectChannel>> channels;
    std::vector<std::unique_ptr<RawEcho>> echoes;
    listener->setNewConnectionHandler([&](std::unique_ptr<Connection> connection) {
        if (raw) {
            auto echo = std::make_unique<RawEcho>();
            echo->connection = std::move(connection);
            RawEcho *e = echo.get();
            // Set before start() so that the ready state cannot be missed; the first receive is
            // issued only from there.
            e->connection->setStateUpdateHandler(
                [e](Connection::State state, const std::optional<NetworkError> &) {
                    if (state == Connection::State::ready)
                        e->next();
                });
            e->connection->start();
            echoes.push_back(std::move(echo));
            return;
        }
        auto *channel = new DirectChannel(std::move(connection));
        // Every packet is answered, whatever its kind, and the receipt carries the id of the
        // packet it answers.
        channel->onPacket = [channel](const Packet &packet) {
            Packet receipt;
            receipt.kind = Packet::Kind::receipt;
            receipt.id = packet.id;
            receipt.success = true;
            receipt.text = u"ok"_s;
            channel->send(receipt);
        };
        // The channel drops its own entry while its onClose is still running. A plain unique_ptr
        // would delete the object under that running callback, so the LaterPtr element type
        // matters here.
        channel->onClose = [channel, &channels](const QString &) {
            auto it = std::find_if(channels.begin(), channels.end(),
                                   [channel](const auto &c) { return c.get() == channel; });
            if (it != channels.end())
                channels.erase(it);
        };
        // Stored before start(), so that an onClose arriving at once already finds its entry.
        channels.emplace_back(channel);
        channel->start();
    });
    listener->setStateUpdateHandler(
        [&](Listener::State state, const std::optional<NetworkError> &) {
            // The driver blocks until this line arrives. Standard output is a pipe there and
            // therefore fully buffered, so without the flush the port would stay in the buffer and
            // the driver would give up after 10 seconds.
            if (state == Listener::State::ready) {
                std::printf("%u\n", unsigned(listener->port()));
                std::fflush(stdout);
            } else if (state == Listener::State::failed) {
                QCoreApplication::exit(1);
            }
        });
    listener->start();
    // The driver holds our standard input: when it goes, so do we.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&input] {
        char byte;
        // Zero means end of file and a negative value an error; both end the server. A byte that
        // does arrive is read and dropped.
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            // A descriptor at end of file stays readable, so the notifier would keep firing until
            // the loop has ended.
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    return QCoreApplication::exec();
}

// One OpenSSL context shared by all measured connections, set up so that both servers negotiate
// the same protocol and cipher and no handshake can be shortened by resuming an earlier session.
struct Client {
    QByteArray key = DirectTransport::preSharedKey(code);
    SSL_CTX *ctx = nullptr;

    Client() {
        ctx = SSL_CTX_new(TLS_client_method());
        // Minimum and maximum are equal, which pins TLS 1.2. The cipher list and the PSK callback
        // below are the TLS 1.2 forms, and s_server is started with the matching options.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, "PSK-AES128-GCM-SHA256");
        // With neither cached sessions nor tickets, each SSL_connect pays for a full handshake;
        // resumed ones would make the later samples cheaper than the first.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        // The context keeps this bare address for the PSK callback, so a Client must stay where it
        // was constructed for as long as it opens connections.
        SSL_CTX_set_app_data(ctx, this);
        // OpenSSL takes a plain function pointer, so the lambda captures nothing and finds its
        // Client through the context. It returns the key length in bytes; zero would tell OpenSSL
        // that there is no key.
        SSL_CTX_set_psk_client_callback(
            ctx,
            [](SSL *ssl, const char *, char *identity, unsigned int, unsigned char *psk,
               unsigned int) -> unsigned int {
                auto *self = static_cast<Client *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
                // The same identity is given to our listener's parameters and to s_server's
                // -psk_identity.
                std::strcpy(identity, "pair");
                std::memcpy(psk, self->key.constData(), size_t(self->key.size()));
                return unsigned(self->key.size());
            });
    }
    ~Client() { SSL_CTX_free(ctx); }

    // A TCP connection and a finished handshake; nullptr on failure.
    SSL *open(quint16 port, int *fdOut) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Turns Nagle's algorithm off, so a small record leaves at once instead of waiting for an
        // earlier one to be acknowledged, which would distort the round trips.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return nullptr;
        }
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            // SSL_set_fd does not hand the descriptor over: SSL_free leaves it open, so it is
            // closed separately, here and in close() below.
            SSL_free(ssl);
            ::close(fd);
            // OpenSSL's error queue belongs to the thread, not to the connection, so entries left
            // here would still be there during the next one.
            ERR_clear_error();
            return nullptr;
        }
        *fdOut = fd;
        return ssl;
    }
    // SSL_shutdown is called once, which sends our close notification without waiting for the
    // peer's. It has to come before the free and the socket close. Inside this struct an
    // unqualified close would name this function, hence the :: on the system call.
    static void close(SSL *ssl, int fd) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }
};

// SSL_read may return fewer bytes than asked for, at most one record's worth, so this loops until
// the length is met. It returns false if the connection ends or fails first, and true at once for
// a length of 0.
bool readExactly(SSL *ssl, char *data, int length) {
    while (length > 0) {
        const int n = SSL_read(ssl, data, length);
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

// A count of 0 stands for a failed or empty measurement; main turns it into a failing exit code.
struct Stats {
    double median = 0, p90 = 0, mean = 0;
    int count = 0;
};

// Takes its samples by value because it sorts them. No samples give all zeros, which also avoids
// dividing by zero.
Stats summarize(std::vector<double> samples) {
    Stats s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    s.count = int(samples.size());
    // Indices round down: with 200 samples the median is samples[100], the upper of the two middle
    // values, and p90 is samples[180]. With a single sample both are samples[0].
    s.median = samples[samples.size() / 2];
    s.p90 = samples[samples.size() * 9 / 10];
    double sum = 0;
    for (double v : samples)
        sum += v;
    s.mean = sum / double(samples.size());
    return s;
}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Times the TCP connect and the TLS handshake together, and leaves the teardown out. One failure
// discards all samples, so a partial series never reaches the table.
std::vector<double> handshakes(Client &client, quint16 port, int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        int fd = -1;
        const auto start = Clock::now();
        SSL *ssl = client.open(port, &fd);
        const auto end = Clock::now();
        if (!ssl)
            return {};
        out.push_back(micros(end - start));
        Client::close(ssl, fd);
    }
    return out;
}

// Our server: a framed transcript packet out, a framed receipt back.
std::vector<double> packetRoundTrips(Client &client, quint16 port, int count) {
    int fd = -1;
    SSL *ssl = client.open(port, &fd);
    if (!ssl)
        return {};
    std::vector<double> out;
    Packet packet;
    packet.kind = Packet::Kind::transcript;
    packet.text = u"hello"_s;
    for (int i = 0; i < count; ++i) {
        packet.id = QUuid::createUuid();
        // Making the id, encoding and framing happen before the clock starts, so only the exchange
        // itself is timed.
        const QByteArray frame = DirectWire::frame(packet.encode());
        const auto start = Clock::now();
        if (SSL_write(ssl, frame.constData(), int(frame.size())) <= 0)
            return {};
        char header[4];
        if (!readExactly(ssl, header, 4))
            return {};
        // The length is big-endian: bytes 00 00 01 02 give 256 + 2 = 258. The uchar casts matter
        // where char is signed, since a byte of 0x80 would otherwise widen to 0xFFFFFF80 and spoil
        // the other bytes.
        const quint32 length = (quint32(uchar(header[0])) << 24) |
                               (quint32(uchar(header[1])) << 16) |
                               (quint32(uchar(header[2])) << 8) | quint32(uchar(header[3]));
        QByteArray reply(length, Qt::Uninitialized);
        if (!readExactly(ssl, reply.data(), int(length)))
            return {};
        out.push_back(micros(Clock::now() - start));
    }
    Client::close(ssl, fd);
    return out;
}

// The reference: s_server -rev answers each line with the line reversed, same size.
std::vector<double> lineRoundTrips(Client &client, quint16 port, int count, int size) {
    int fd = -1;
    SSL *ssl = client.open(port, &fd);
    if (!ssl)
        return {};
    std::vector<double> out;
    // size - 1 letters and the newline make exactly size bytes, so size must be at least 1. Only
    // the number of bytes coming back is checked, so this serves both our unchanged echo and the
    // reversed one.
    QByteArray line(size - 1, 'x');
    line += '\n';
    QByteArray reply(size, Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (SSL_write(ssl, line.constData(), int(line.size())) <= 0)
            return {};
        if (!readExactly(ssl, reply.data(), size))
            return {};
        out.push_back(micros(Clock::now() - start));
    }
    Client::close(ssl, fd);
    return out;
}

// Tries up to 200 times with 20 ms between attempts, so it gives up after about 4 seconds. Each
// attempt uses a fresh socket, as one whose connect failed cannot be relied on for another.
bool waitForPort(quint16 port) {
    for (int i = 0; i < 200; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        if (ok)
            return true;
        ::usleep(20000);
    }
    return false;
}

// The ratio prints as 0.00 when the reference has no samples, instead of dividing by zero.
void report(const char *what, const Stats &ours, const Stats &reference) {
    std::printf("%-22s %10.1f %10.1f %10.1f   %10.1f %10.1f %10.1f   %6.2f\n", what, ours.median,
                ours.p90, ours.mean, reference.median, reference.p90, reference.mean,
                reference.median > 0 ? ours.median / reference.median : 0.0);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains(u"--serve"_s))
        return serve(args.contains(u"--raw"_s));
    const bool raw = args.contains(u"--raw"_s);
    const bool pin = !args.contains(u"--no-pin"_s);
    int cpu = -1;
    // Has to happen before either server is started, because a child takes over the mask in force
    // when it is created. If pinning fails, cpu goes back to -1 and the report says so.
    if (pin) {
        cpu = sched_getcpu();
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            cpu = -1; // children inherit the mask
    }
    // What remains without the program name and the flags is positional: "--raw 50 100" gives 50
    // handshakes and 100 round trips. Text that is no number becomes 0, which leaves that series
    // empty and the exit code at 1.
    QStringList numbers = args.mid(1);
    numbers.removeAll(u"--raw"_s);
    numbers.removeAll(u"--no-pin"_s);
    const int handshakeCount = numbers.size() > 0 ? numbers[0].toInt() : 200;
    const int roundTripCount = numbers.size() > 1 ? numbers[1].toInt() : 2000;

    // Both servers end with the driver, even when it is killed.
    const auto endWithParent = [] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); };
    QProcess ours;
    // The modifier runs in the child between fork and exec, and the death signal it sets stays in
    // force across an ordinary exec.
    ours.setChildProcessModifier(endWithParent);
    ours.start(app.applicationFilePath(),
               raw ? QStringList{u"--serve"_s, u"--raw"_s} : QStringList{u"--serve"_s});
    // The first output of our server is its port line, so readable output also means that it is
    // listening.
    if (!ours.waitForStarted() || !ours.waitForReadyRead(10000)) {
        std::fprintf(stderr, "our server did not start\n");
        return 1;
    }
    const quint16 ourPort = quint16(ours.readLine().trimmed().toUInt());

    // The reference's output is discarded, so its port is chosen here beforehand and its readiness
    // is found by connecting to it.
    const quint16 referencePort = freeLoopbackPort();
    QProcess reference;
    reference.setChildProcessModifier(endWithParent);
    reference.setStandardOutputFile(QProcess::nullDevice());
    reference.setStandardErrorFile(QProcess::nullDevice());
    reference.start(u"openssl"_s,
                    {u"s_server"_s, u"-accept"_s, QString::number(referencePort), u"-nocert"_s,
                     u"-psk"_s, QString::fromLatin1(DirectTransport::preSharedKey(code).toHex()),
                     u"-psk_identity"_s, u"pair"_s, u"-cipher"_s, u"PSK-AES128-GCM-SHA256"_s,
                     u"-tls1_2"_s, u"-rev"_s, u"-quiet"_s});
    if (!reference.waitForStarted() || !waitForPort(referencePort)) {
        std::fprintf(stderr, "openssl s_server did not start\n");
        ours.kill();
        ours.waitForFinished();
        return 1;
    }
    // The probe connection above left s_server waiting for its handshake to fail; a short
    // pause lets it go back to accepting.
    ::usleep(100000);

    Client client;
    Packet sample;
    sample.text = u"hello"_s;
    // The framed size, length header included, of a packet with the text that packetRoundTrips
    // sends; it becomes the line length for the reference.
    const int frameSize = int(DirectWire::frame(sample.encode()).size());

    // Warm both up, then measure alternately so that neither gets a quieter machine.
    handshakes(client, ourPort, 20);
    handshakes(client, referencePort, 20);
    const Stats oursHandshake = summarize(handshakes(client, ourPort, handshakeCount));
    const Stats refHandshake = summarize(handshakes(client, referencePort, handshakeCount));
    // In raw mode both servers get the very same line exchange, so the channel and the packet
    // codec drop out of the comparison.
    const Stats oursTrip =
        summarize(raw ? lineRoundTrips(client, ourPort, roundTripCount, frameSize)
                      : packetRoundTrips(client, ourPort, roundTripCount));
    const Stats refTrip =
        summarize(lineRoundTrips(client, referencePort, roundTripCount, frameSize));

    std::printf("TLS 1.2 PSK-AES128-GCM-SHA256 on loopback, microseconds; %s; %s\n",
                raw ? "ours: connection port echo" : "ours: DirectChannel, transcript -> receipt",
                cpu >= 0 ? qPrintable(u"all processes on CPU %1"_s.arg(cpu)) : "not pinned");
    std::printf("%-22s %10s %10s %10s   %10s %10s %10s   %6s\n", "", "ours p50", "p90", "mean",
                "s_server p50", "p90", "mean", "ratio");
    report("handshake", oursHandshake, refHandshake);
    report("round trip (packet)", oursTrip, refTrip);
    std::printf("(%d handshakes, %d round trips of a %d-byte frame; the reference echoes the "
                "same number of bytes; ratio = ours / reference at the median)\n",
                oursHandshake.count, oursTrip.count, frameSize);

    // Our server ends with its standard input (so that a profiler running it can write its
    // report); killed if it does not.
    ours.closeWriteChannel();
    if (!ours.waitForFinished(30000))
        ours.kill();
    reference.kill();
    ours.waitForFinished();
    reference.waitForFinished();
    // An empty series in any of the four measurements makes the exit code 1, although the table
    // has been printed by then.
    const bool complete =
        oursHandshake.count && refHandshake.count && oursTrip.count && refTrip.count;
    return complete ? 0 : 1;
}
