// The TLS-PSK listener and connection on real loopback sockets, against openssl s_client and
// the tests' own PSK client.
#include "DeleteLater.h"
#include "DirectChannel.h"
#include "DirectTransport.h"
#include "FakeDefaults.h"
#include "L10n.h"
#include "Packet.h"
#include "PskTestClient.h"
#include "TlsListener.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QElapsedTimer>
#include <QtEndian>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Kept as text, so the leading zero is part of the secret.
const QString pairingCode = u"0427"_s;
// Serves as the PSK identity under which deviceToken's key is filed.
const QString deviceId = u"6F9619FF-8B86-D011-B42D-00C04FC964FF"_s;
const QString deviceToken = u"tok-3f1c9a"_s;

// The hex form that s_client's -psk option takes. The key comes from the same derivation the
// application uses, so both ends agree when the secret does.
QByteArray hexKey(const QString &secret) {
    return DirectTransport::preSharedKey(secret).toHex();
}

// One accepted connection, started at once, echoing every frame back with "echo:" in front.
class EchoSession : public QObject {
public:
    explicit EchoSession(std::unique_ptr<Connection> connection)
        : connection(std::move(connection)) {}

    // The handler is in place before the connection starts, so no state is missed. It captures
    // this, so the session has to outlive the connection's callbacks; Server keeps its sessions in
    // a list for that.
    void start() {
        connection->setStateUpdateHandler(
            [this](Connection::State state, const std::optional<NetworkError> &error) {
                states.append(state);
                if (error)
                    errors.append(*error);
                // With receiveOnReady off the data is left waiting until the test calls
                // receiveNext() itself.
                if (state == Connection::State::ready && receiveOnReady)
                    receiveNext();
            });
        connection->start();
    }

    // Keeps one receive outstanding at a time: each completion handles its bytes and asks for the
    // next, until an error or the end of the stream breaks the chain. A read may bring from 1 to
    // 16384 bytes.
    void receiveNext() {
        connection->receive(1, 16384,
                            [this](const std::optional<QByteArray> &content, bool isComplete,
                                   const std::optional<NetworkError> &error) {
                                // Content is taken before the error and the end are looked at, so
                                // bytes delivered together with either of them still count.
                                if (content) {
                                    largestRead = qMax(largestRead, content->size());
                                    received += content->size();
                                    // Adds the bytes to the event loop turn they arrived in, for
                                    // the flood test.
                                    if (turn)
                                        bytesPerTurn[*turn] += content->size();
                                    if (echo) {
                                        buffer += *content;
                                        cutFrames();
                                    }
                                }
                                if (error) {
                                    errors.append(*error);
                                    return;
                                }
                                if (isComplete) {
                                    ended = true;
                                    return;
                                }
                                receiveNext();
                            });
    }

    // A frame is a 4-byte big-endian length and then the payload. "one" travels as 7 bytes: with
    // all 7 buffered, length 3 fits in 7 - 4 and the frame is cut; with 6, 3 is more than 2 and
    // the loop waits for the rest.
    void cutFrames() {
        while (buffer.size() >= 4) {
            const quint32 length = qFromBigEndian<quint32>(buffer.constData());
            // The 4 is taken from the buffer's size rather than added to length, where a huge
            // 32-bit value would wrap around and pass the test.
            if (qsizetype(length) > buffer.size() - 4)
                return;
            const QByteArray payload = buffer.mid(4, length);
            buffer.remove(0, 4 + length);
            packets.append(payload);
            connection->send(PskTestClient::frame("echo:" + payload),
                             [this](const std::optional<NetworkError> &error) {
                                 // Counted whether or not the send succeeded; a failure is also
                                 // kept in errors.
                                 ++sendsCompleted;
                                 if (error)
                                     errors.append(*error);
                             });
        }
    }

    int count(Connection::State state) const { return int(states.count(state)); }
    // errors gathers what the state handler, the receives and the sends report, so the TLS ones
    // are picked out here.
    int tlsErrorCount() const {
        return int(std::count_if(errors.cbegin(), errors.cend(),
                                 [](const NetworkError &e) { return e.isTls(); }));
    }

    std::unique_ptr<Connection> connection;
    QList<Connection::State> states;
    QList<NetworkError> errors;
    QByteArray buffer;
    QList<QByteArray> packets;
    // Lets a test check that a receive keeps to the maximum it was given.
    qsizetype largestRead = 0;
    int sendsCompleted = 0;
    bool ended = false;
    bool echo = true;           // false: only counts what arrives
    bool receiveOnReady = true; // false: the test starts receiving
    qsizetype received = 0;
    // Points at the test's own counter, which must live as long as bytes arrive. Null switches the
    // counting off.
    const int *turn = nullptr; // turns of the event loop, counted by the test
    // Bytes received, by the value turn had when they came.
    QHash<int, qsizetype> bytesPerTurn;
};

// One accepted connection as the link uses it: a DirectChannel that answers every packet
// with a receipt carrying the same id.
class ChannelSession {
public:
    // The callbacks are set before start(), which is the last step here. The channel thus starts
    // as soon as the session is made, and Server::autoStart has no say in it.
    explicit ChannelSession(std::unique_ptr<Connection> connection)
        : channel(new DirectChannel(std::move(connection))) {
        channel->onReady = [this] { ++readyCount; };
        channel->onPacket = [this](const Packet &packet) {
            packets.append(packet);
            Packet receipt;
            receipt.kind = Packet::Kind::receipt;
            // The sender matches a receipt to its packet by this id.
            receipt.id = packet.id;
            receipt.success = true;
            receipt.text = u"ok"_s;
            channel->send(receipt);
        };
        channel->onClose = [this](const QString &reason) { closes.append(reason); };
        channel->start();
    }

    LaterPtr<DirectChannel> channel;
    int readyCount = 0;
    QList<Packet> packets;
    QStringList closes;
};

Packet transcript(const QString &text) {
    Packet packet;
    packet.kind = Packet::Kind::transcript;
    packet.text = text;
    return packet;
}

// Cuts the frames out of what a client printed and decodes them.
QList<Packet> decodeFrames(QByteArray bytes) {
    // Works on a copy and leaves an incomplete last frame alone, so a test can call it again and
    // again on output that is still growing.
    QList<Packet> out;
    while (bytes.size() >= 4) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData());
        if (qsizetype(length) > bytes.size() - 4)
            break;
        out.append(Packet::decode(bytes.mid(4, length)));
        bytes.remove(0, 4 + length);
    }
    return out;
}

// A listener with the "pair" key of a code and one device key, not advertised.
struct Server {
    // The default options ask for port 0, meaning a free port picked by the system. The two time
    // limits can be shortened, so that tests of stalled peers end quickly.
    explicit Server(TlsListener::Options options = {0, false}, double clientHelloSeconds = 5.0,
                    double tlsHandshakeSeconds = 10.0) {
        TlsListenerFactory factory(options);
        TransportParameters parameters =
            DirectTransport::parameters({{deviceId, deviceToken}, {u"pair"_s, pairingCode}});
        parameters.clientHelloTimeoutSeconds = clientHelloSeconds;
        parameters.tlsHandshakeTimeoutSeconds = tlsHandshakeSeconds;
        listener = factory.makeListener(parameters);
        listener->setStateUpdateHandler(
            [this](Listener::State state, const std::optional<NetworkError> &error) {
                states.append(state);
                if (error)
                    errors.append(*error);
            });
        // useChannels, countOnly and autoStart are read when a connection arrives, not here. A
        // test can therefore set them after making the Server, as long as it does so before the
        // event loop brings the first connection.
        listener->setNewConnectionHandler([this](std::unique_ptr<Connection> connection) {
            if (useChannels) {
                channels.append(std::make_shared<ChannelSession>(std::move(connection)));
                return;
            }
            sessions.append(std::make_shared<EchoSession>(std::move(connection)));
            // Set before start(), because the ready handler reads receiveOnReady. countOnly turns
            // both off.
            sessions.last()->echo = sessions.last()->receiveOnReady = !countOnly;
            if (autoStart)
                sessions.last()->start();
        });
        listener->start();
    }
    // Needs at least one session, so a test first waits for one or gets a client connected.
    EchoSession &last() { return *sessions.last(); }
    ChannelSession &lastChannel() { return *channels.last(); }

    std::unique_ptr<Listener> listener;
    QList<Listener::State> states;
    QList<NetworkError> errors;
    QList<std::shared_ptr<EchoSession>> sessions;
    QList<std::shared_ptr<ChannelSession>> channels;
    bool autoStart = true;
    bool useChannels = false;
    bool countOnly = false; // sessions neither echo nor receive until the test says so
};

// While it lives, this process has no descriptor left: the soft limit is lowered to the lowest
// free descriptor number, so every accept() fails with EMFILE.
class DescriptorsExhausted {
public:
    // Descriptor numbers are handed out lowest first, and the soft limit is one more than the
    // highest number allowed. With 0 to 9 open, the probe gets 10 and gives it back; a limit of 10
    // then leaves no free number, while descriptors already open go on working.
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        // Only the soft limit changes. The hard limit stays as it was, so the process may raise
        // the soft one again without privileges.
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(lowestFree);
        m_active = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorsExhausted() { restore(); }
    bool active() const { return m_active; }
    // Can be called early and again by the destructor: the exchange clears m_active, so the limit
    // is put back once.
    void restore() {
        if (std::exchange(m_active, false))
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    bool m_active = false;
};

// A TCP socket made before the descriptors run out; connects to the port at once (the kernel
// completes it into the listener's queue).
int rawConnect(int fd, quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

// The client callback for OpenSSL: it fills in identity and key and returns the key's length,
// where 0 means that there is none. The 5 bytes of the identity are the four letters and the
// terminating zero, which OpenSSL needs to find its end.
unsigned int anyPsk(SSL *, const char *, char *identity, unsigned int maxIdentity,
                    unsigned char *psk, unsigned int maxPsk) {
    if (maxIdentity < 5 || maxPsk < 32)
        return 0;
    std::memcpy(identity, "pair", 5);
    std::memset(psk, 0, 32);
    return 32;
}

// The first flight of a PSK client: one ClientHello record, as the phone sends it.
QByteArray clientHelloBytes() {
    // The client talks to memory instead of a socket. SSL_connect() writes its ClientHello to
    // output, finds no answer in input and gives up, which leaves exactly the first flight to be
    // copied.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "PSK-AES128-GCM-SHA256");
    SSL_CTX_set_psk_client_callback(ctx, anyPsk);
    SSL *ssl = SSL_new(ctx);
    BIO *input = BIO_new(BIO_s_mem());
    BIO *output = BIO_new(BIO_s_mem());
    // Hands both BIOs over to ssl, so SSL_free() frees them too.
    SSL_set_bio(ssl, input, output);
    SSL_connect(ssl);
    char *data = nullptr;
    const long length = BIO_get_mem_data(output, &data);
    // A deep copy, needed because data points into the BIO that is freed next.
    const QByteArray hello(data, int(length));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // The unfinished handshake may leave entries in the thread's error queue, which the listener's
    // OpenSSL calls in this same thread should not come across.
    ERR_clear_error();
    return hello;
}

// -quiet keeps session details out of the output, so that only frames are printed, but it also
// makes s_client ignore the end of its input. -no_ign_eof undoes that second part, so closing the
// input ends the connection.
QStringList sClientArguments(quint16 port, const QString &identity, const QByteArray &hex) {
    return {u"s_client"_s,
            u"-connect"_s,
            u"127.0.0.1:%1"_s.arg(port),
            u"-tls1_2"_s,
            u"-cipher"_s,
            u"PSK-AES128-GCM-SHA256"_s,
            u"-psk_identity"_s,
            identity,
            u"-psk"_s,
            QString::fromLatin1(hex),
            u"-quiet"_s,
            u"-no_ign_eof"_s};
}

} // namespace

// The slots share nothing but m_defaults: each makes its own listener on a port of its own, so
// they can run alone or in another order. A slot ending in _data supplies the rows for the one
// named without it.
class TestTlsListener final : public QObject {
    Q_OBJECT

    FakeDefaults m_defaults;

private Q_SLOTS:
    // Fixes the interface language, because many checks compare localized texts with their English
    // wording.
    void initTestCase() {
        m_defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
        L10n::setDefaults(&m_defaults);
    }
    // Takes the pointer back while m_defaults still exists.
    void cleanupTestCase() { L10n::setDefaults(nullptr); }
    void listensOnAnyPortAndIsReady();
    void sClientHandshakeAndFrames_data();
    void sClientHandshakeAndFrames();
    void ownClientExchangesFramesBothWays();
    void ownClientThroughChannel();
    void ownClientRefused_data();
    void ownClientRefused();
    void handshakeFailuresReportOneTlsError_data();
    void handshakeFailuresReportOneTlsError();
    void nonTlsBytesReportOneTlsError();
    void handshakeFaultTellsAGuessFromAStranger_data();
    void handshakeFaultTellsAGuessFromAStranger();
    void handshakeThatStallsAfterItsHelloIsBounded();
    void cancelledBeforeStartSendsNoByte();
    void cancelAfterReadySendsCloseNotify();
    void connectionSurvivesReleaseFromItsHandler();
    void peerThatStopsReadingIsNotBufferedWithoutBound();
    void floodDoesNotHoldUpTheEventLoop();
    void fixedPortInUseFails();
    void rebuiltListenerKeepsThePort();
    void acceptResumesWhenDescriptorsComeBack();
    void acceptFailingForLongFailsTheListener();
    void outOfDescriptorsTheOldestStrangerMakesWay();
    void outOfDescriptorsWithNobodyToEvictRefusesAtOnce();
    void keysChangeInPlace();
    void resetIsNoOrderlyClose();
    void factoryRefusesUnsupportedParameters();
};

void TestTlsListener::listensOnAnyPortAndIsReady() {
    Server server;
    // Compares the whole list, so a second ready or any other state before it would fail as well.
    QTRY_COMPARE(server.states, QList<Listener::State>{Listener::State::ready});
    QVERIFY(server.listener->port() > 0);
}

void TestTlsListener::sClientHandshakeAndFrames_data() {
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QString>("secret");
    QTest::newRow("pairing code") << u"pair"_s << pairingCode;
    QTest::newRow("device token") << deviceId << deviceToken;
}

// Checks the listener against an independent TLS implementation of the client side, once for each
// kind of key: the handshake, one packet in, its receipt out, and an orderly end.
void TestTlsListener::sClientHandshakeAndFrames() {
    QFETCH(QString, identity);
    QFETCH(QString, secret);
    Server server;
    server.useChannels = true;
    QTRY_VERIFY(server.listener->port() > 0);

    QProcess client;
    client.start(u"openssl"_s, sClientArguments(server.listener->port(), identity, hexKey(secret)));
    QVERIFY2(client.waitForStarted(), "openssl is not installed");
    const Packet sent = transcript(u"hello from s_client, 你好"_s);
    client.write(PskTestClient::frame(sent.encode()));

    QTRY_COMPARE_WITH_TIMEOUT(server.channels.size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server.lastChannel().packets, QList<Packet>{sent}, 5000);
    QCOMPARE(server.lastChannel().readyCount, 1);
    QByteArray output;
    // The comma expression adds the new output on each poll and then decodes all of it from the
    // start, since a frame may arrive in pieces and reading takes the bytes out of the process.
    QTRY_VERIFY_WITH_TIMEOUT(
        (output += client.readAllStandardOutput(), decodeFrames(output).size() == 1), 5000);
    const Packet receipt = decodeFrames(output).first();
    QCOMPARE(receipt.kind, Packet::Kind::receipt);
    QCOMPARE(receipt.id, sent.id);

    // End of standard input: s_client sends close_notify, which ends the channel cleanly.
    client.closeWriteChannel();
    QTRY_COMPARE_WITH_TIMEOUT(server.lastChannel().closes, QStringList{L10n::text(u"对方已断开"_s)},
                              5000);
    // s_client has to end by itself too, which shows that the listener closed its side.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QProcess::NotRunning, 5000);
}

// Three packets are sent before any is read, so the session has to cut frames that arrive run
// together as well as one spread over several reads.
void TestTlsListener::ownClientExchangesFramesBothWays() {
    Server server;
    QTRY_VERIFY(server.listener->port() > 0);
    PskTestClient client;
    QVERIFY2(client.connectTo(server.listener->port(), u"pair"_s, pairingCode),
             qPrintable(client.errorString()));

    const QByteArray large(40000, 'x'); // more than one TLS record and one receive
    QVERIFY(client.sendPacket("one"));
    QVERIFY(client.sendPacket("two"));
    QVERIFY(client.sendPacket(large));
    QCOMPARE(client.readPacket(), std::optional<QByteArray>("echo:one"));
    QCOMPARE(client.readPacket(), std::optional<QByteArray>("echo:two"));
    QCOMPARE(client.readPacket(), std::optional<QByteArray>("echo:" + large));
    QCOMPARE(server.last().packets, (QList<QByteArray>{"one", "two", large}));
    // The large frame is 40004 bytes with its header, which at 16384 bytes a read takes at least
    // three reads.
    QVERIFY(server.last().largestRead <= 16384);
    // Completions are reported from the event loop and may come after the client has read the
    // echo, hence the wait.
    QTRY_COMPARE(server.last().sendsCompleted, 3);

    client.close();
    QTRY_VERIFY(server.last().ended);
    // An orderly close ends the stream without counting as an error.
    QVERIFY(server.last().errors.isEmpty());
}

// The same exchange one layer up: DirectChannel does the framing and decoding, and the test looks
// at receipts instead of echoes.
void TestTlsListener::ownClientThroughChannel() {
    Server server;
    server.useChannels = true;
    QTRY_VERIFY(server.listener->port() > 0);
    PskTestClient client;
    QVERIFY2(client.connectTo(server.listener->port(), deviceId, deviceToken),
             qPrintable(client.errorString()));
    const Packet first = transcript(u"first"_s);
    const Packet second = transcript(QString(20000, u'长')); // 60000 bytes: several records
    QVERIFY(client.sendPacket(first.encode()));
    QVERIFY(client.sendPacket(second.encode()));
    // Receipts have to come back in the order of the packets.
    for (const Packet &sent : {first, second}) {
        const std::optional<QByteArray> answer = client.readPacket();
        QVERIFY(answer);
        QCOMPARE(Packet::decode(*answer).id, sent.id);
    }
    QCOMPARE(server.lastChannel().packets, (QList<Packet>{first, second}));

    // A frame of length 0 is invalid data: the channel closes, and so does the connection.
    QVERIFY(client.sendRaw(QByteArray(4, '\0')));
    // sendRaw() adds no header of its own, so the four zero bytes are themselves the header of an
    // empty frame.
    QTRY_COMPARE(server.lastChannel().closes,
                 QStringList{L10n::text(u"收到无效数据，已关闭连接"_s)});
    QVERIFY(client.waitForClosed());
}

void TestTlsListener::ownClientRefused_data() {
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("clientText");
    QTest::addColumn<QString>("channelText");
    // With different keys the two ends derive different session secrets. The listener cannot
    // verify the client's first encrypted record, so a wrong key shows as a bad MAC and not as a
    // refused password.
    QTest::newRow("wrong code") << u"pair"_s << u"1111"_s << u"bad record mac"_s
                                << u"The keys do not match: wrong pairing code or token"_s;
    // The token is a valid one, but the identity is looked up first and has no key, so the secret
    // is not even compared.
    QTest::newRow("unknown device")
        << u"1B4E28BA-2FA1-11D2-883F-0016D3CCA427"_s << deviceToken << u"unknown psk identity"_s
        << u"Unknown identity: this device is not paired with this computer"_s;
    // A device's identity with the pairing code: keys belong to identities.
    QTest::newRow("code under a device identity")
        << deviceId << pairingCode << u"bad record mac"_s
        << u"The keys do not match: wrong pairing code or token"_s;
}

// A refusal has to be understood at both ends: the client gets the TLS alert, the user of the
// receiver gets a plain sentence, and the channel does not report ready in between.
void TestTlsListener::ownClientRefused() {
    QFETCH(QString, identity);
    QFETCH(QString, secret);
    QFETCH(QString, clientText);
    QFETCH(QString, channelText);
    Server server;
    server.useChannels = true;
    QTRY_VERIFY(server.listener->port() > 0);
    PskTestClient client;
    QVERIFY(!client.connectTo(server.listener->port(), identity, secret));
    QVERIFY2(client.errorString().contains(clientText), qPrintable(client.errorString()));
    QTRY_COMPARE(server.lastChannel().closes.size(), 1);
    QCOMPARE(server.lastChannel().closes.first(), channelText);
    QCOMPARE(server.lastChannel().readyCount, 0);
}

void TestTlsListener::handshakeFailuresReportOneTlsError_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("serverText");  // OpenSSL's words in the connection's TLS error
    QTest::addColumn<QString>("localized");   // what the user reads (English here)
    QTest::addColumn<QString>("clientAlert"); // what s_client was told

    const QString code = QString::fromLatin1(hexKey(pairingCode));
    const QString other = QString::fromLatin1(hexKey(u"9999"_s));
    // The rows leave out -connect, which the test appends once it knows the port.
    auto args = [](QStringList extra) { return QStringList{u"s_client"_s, u"-quiet"_s} + extra; };
    // Right identity, wrong key: the failure comes late, at the client's first encrypted record.
    QTest::newRow("wrong key") << args({u"-tls1_2"_s, u"-cipher"_s, u"PSK-AES128-GCM-SHA256"_s,
                                        u"-psk_identity"_s, u"pair"_s, u"-psk"_s, other})
                               << u"bad record mac"_s
                               << u"The keys do not match: wrong pairing code or token"_s
                               << u"alert number 20"_s;
    // The key is the right one here, so the identity alone causes the refusal.
    QTest::newRow("unknown identity")
        << args({u"-tls1_2"_s, u"-cipher"_s, u"PSK-AES128-GCM-SHA256"_s, u"-psk_identity"_s,
                 u"stranger"_s, u"-psk"_s, code})
        << u"psk identity not found"_s
        << u"Unknown identity: this device is not paired with this computer"_s
        << u"alert number 115"_s;
    // Identity and key are both right, so the version alone causes the refusal.
    QTest::newRow("TLS 1.3") << args({u"-tls1_3"_s, u"-psk_identity"_s, u"pair"_s, u"-psk"_s, code})
                             << u"unsupported protocol"_s
                             << u"Unsupported TLS version: only TLS 1.2 is supported"_s
                             << u"alert number 70"_s;
    // A certificate suite offered to a listener that works with pre-shared keys leaves nothing to
    // agree on.
    QTest::newRow("suite without PSK")
        << args({u"-tls1_2"_s, u"-cipher"_s, u"ECDHE-RSA-AES128-GCM-SHA256"_s})
        << u"no shared cipher"_s << u"No cipher suite in common"_s << u"alert number 40"_s;
}

// Runs each failure twice, each time with a fresh listener and client: first on the bare
// connection, to see its states and errors, then through a channel, to see what the user would be
// told.
void TestTlsListener::handshakeFailuresReportOneTlsError() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, serverText);
    QFETCH(QString, localized);
    QFETCH(QString, clientAlert);

    // At the port: exactly one waiting state with a TLS error, never ready.
    {
        Server server;
        QTRY_VERIFY(server.listener->port() > 0);
        QProcess client;
        // s_client reports the alert on standard error; merged, it can be found with readAll().
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(u"openssl"_s, QStringList(arguments)
                                       << u"-connect"_s
                                       << u"127.0.0.1:%1"_s.arg(server.listener->port()));
        QVERIFY(client.waitForStarted());

        QTRY_COMPARE_WITH_TIMEOUT(server.sessions.size(), 1, 5000);
        EchoSession &session = server.last();
        QTRY_COMPARE_WITH_TIMEOUT(session.tlsErrorCount(), 1, 5000);
        // A failed handshake is reported as waiting with an error, not as failed. The connection
        // then stays until its owner cancels it, as the test does further down.
        QCOMPARE(session.count(Connection::State::waiting), 1);
        QCOMPARE(session.count(Connection::State::ready), 0);
        QCOMPARE(session.count(Connection::State::failed), 0);
        const QString description = session.errors.first().description();
        // description() carries OpenSSL's own words, for logs; localizedDescription() below is the
        // sentence for the user.
        QVERIFY2(description.contains(serverText), qPrintable(description));
        QCOMPARE(session.errors.first().localizedDescription(), localized);

        // The alert went out before the owner cancelled.
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 5000);
        const QString output = QString::fromLocal8Bit(client.readAll());
        QVERIFY2(output.contains(clientAlert), qPrintable(output));

        session.connection->cancel();
        QTRY_COMPARE(session.count(Connection::State::cancelled), 1);
        // Cancelling adds a state but must not report the TLS error a second time.
        QCOMPARE(session.tlsErrorCount(), 1);
    }

    // Through the channel: one close, with the TLS error's description.
    Server server;
    server.useChannels = true;
    QTRY_VERIFY(server.listener->port() > 0);
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(u"openssl"_s, QStringList(arguments)
                                   << u"-connect"_s
                                   << u"127.0.0.1:%1"_s.arg(server.listener->port()));
    QVERIFY(client.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(server.channels.size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server.lastChannel().closes.size(), 1, 5000);
    QCOMPARE(server.lastChannel().closes.first(), localized);
    QCOMPARE(server.lastChannel().readyCount, 0);
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 5000);
    QTest::qWait(50); // the cancellation that follows is reported, and ignored
    QCOMPARE(server.lastChannel().closes.size(), 1);
}

// A browser or port scanner that speaks plain HTTP is turned away like any failed handshake: one
// close with a reason, no ready, and the socket shut.
void TestTlsListener::nonTlsBytesReportOneTlsError() {
    Server server;
    server.useChannels = true;
    QTRY_VERIFY(server.listener->port() > 0);
    QTcpSocket peer;
    peer.connectToHost(u"127.0.0.1"_s, server.listener->port());
    QVERIFY(peer.waitForConnected(5000));
    peer.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");

    QTRY_COMPARE_WITH_TIMEOUT(server.channels.size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server.lastChannel().closes.size(), 1, 5000);
    // OpenSSL recognises the request line of plain HTTP and names it in its error.
    QVERIFY2(server.lastChannel().closes.first().contains(u"http request"_s),
             qPrintable(server.lastChannel().closes.first()));
    QCOMPARE(server.lastChannel().readyCount, 0);
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(server.lastChannel().closes.size(), 1);
}

// The rows separate three cases: a known identity with a wrong secret is a guess at a key
// (wrongKey), an unknown identity is a stranger with no fault set, and a peer that completes no
// ClientHello is noHello.
void TestTlsListener::handshakeFaultTellsAGuessFromAStranger_data() {
    QTest::addColumn<QString>("identity"); // empty: no TLS client
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QByteArray>("raw"); // what a client that is not TLS sends
    QTest::addColumn<int>("fault");
    const int wrongKey = int(NetworkError::HandshakeFault::wrongKey);
    const int none = int(NetworkError::HandshakeFault::none);
    const int noHello = int(NetworkError::HandshakeFault::noHello);
    QTest::newRow("wrong code") << u"pair"_s << u"9999"_s << QByteArray() << wrongKey;
    // A device that is known but holds an outdated token counts as a wrong key, just like a
    // mistyped code.
    QTest::newRow("stale token") << deviceId << u"old"_s << QByteArray() << wrongKey;
    QTest::newRow("unknown identity") << u"stranger"_s << pairingCode << QByteArray() << none;
    QTest::newRow("HTTP") << QString() << QString() << QByteArray("GET / HTTP/1.1\r\n\r\n")
                          << noHello;
    QTest::newRow("silence") << QString() << QString() << QByteArray() << noHello;
    // Two of the five bytes of a TLS record header: it starts like TLS, but too little arrives for
    // a ClientHello to be read.
    QTest::newRow("half a record header") << QString() << QString()
                                          << QByteArray::fromHex("1603") << noHello;
}

void TestTlsListener::handshakeFaultTellsAGuessFromAStranger() {
    QFETCH(QString, identity);
    QFETCH(QString, secret);
    QFETCH(QByteArray, raw);
    QFETCH(int, fault);
    // The ClientHello limit is cut from 5 seconds to 0.3, so the rows that send too little are
    // closed well within the waits below.
    Server server({0, false}, 0.3);
    server.useChannels = true;
    QTRY_VERIFY(server.listener->port() > 0);
    PskTestClient client;
    QTcpSocket peer;
    if (!identity.isEmpty()) {
        QVERIFY(!client.connectTo(server.listener->port(), identity, secret));
    } else {
        peer.connectToHost(u"127.0.0.1"_s, server.listener->port());
        QVERIFY(peer.waitForConnected(5000));
        peer.write(raw);
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.channels.size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server.lastChannel().closes.size(), 1, 5000);
    const DirectChannel &channel = *server.lastChannel().channel;
    QVERIFY(channel.closeError());
    QCOMPARE(int(channel.closeError()->handshakeFault()), fault);
    // The identity the client claimed is kept even when the listener has no key for it, and is
    // empty when there was no ClientHello.
    QCOMPARE(channel.connection().pskIdentity(), identity);
    QCOMPARE(channel.connection().clientHelloReceived(), !identity.isEmpty());
    // Picks the rows with 0 and 2 bytes, which can only end by running out of time. The HTTP row
    // sends 18 bytes and is refused for what they say, so it is not expected to report ETIMEDOUT.
    if (identity.isEmpty() && raw.size() < 4) {
        QCOMPARE(channel.closeError()->domain(), NetworkError::Domain::posix);
        QCOMPARE(channel.closeError()->code(), ETIMEDOUT);
    }
}

// A peer that sends its ClientHello and then nothing is closed at the handshake's bound.
void TestTlsListener::handshakeThatStallsAfterItsHelloIsBounded() {
    // Two limits far enough apart to tell which one closed the connection: 0.2 seconds for the
    // ClientHello and 0.8 for the whole handshake.
    Server server({0, false}, 0.2, 0.8);
    server.useChannels = true;
    QTRY_VERIFY(server.listener->port() > 0);
    QTcpSocket peer;
    peer.connectToHost(u"127.0.0.1"_s, server.listener->port());
    QVERIFY(peer.waitForConnected(5000));
    peer.write(clientHelloBytes());
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(server.channels.size(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(server.lastChannel().channel->connection().clientHelloReceived(),
                             5000);
    QTest::qWait(400); // past the ClientHello bound, inside the handshake's
    QCOMPARE(server.lastChannel().closes.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(server.lastChannel().closes.size(), 1, 5000);
    // 600 ms lies well above the ClientHello limit of 200 and leaves 200 ms of slack below the
    // handshake's 800, so a slightly early timer does not fail the test.
    QVERIFY2(clock.elapsed() >= 600, qPrintable(QString::number(clock.elapsed())));
    const DirectChannel &channel = *server.lastChannel().channel;
    QVERIFY(channel.closeError());
    QCOMPARE(channel.closeError()->code(), ETIMEDOUT);
    // Not noHello, since the ClientHello did arrive, and not wrongKey, since no key was tried.
    QCOMPARE(int(channel.closeError()->handshakeFault()), int(NetworkError::HandshakeFault::none));
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, 3000);
}

void TestTlsListener::cancelledBeforeStartSendsNoByte() {
    Server server;
    server.autoStart = false;
    QTRY_VERIFY(server.listener->port() > 0);
    // As the owner refuses a second connection: cancel at once, never start, release.
    server.listener->setNewConnectionHandler([](std::unique_ptr<Connection> connection) {
        // Replaces the handler that Server installed, so no session is made. The connection is
        // cancelled without having been started, and deleted from the event loop once this handler
        // has returned.
        connection->cancel();
        connection.release()->deleteLater();
    });

    QTcpSocket peer;
    peer.connectToHost(u"127.0.0.1"_s, server.listener->port());
    QVERIFY(peer.waitForConnected(5000));
    QByteArray received;
    // Collects on each poll whatever has arrived and then looks at the state, so even a TLS alert
    // sent just before the close would be noticed.
    QTRY_VERIFY_WITH_TIMEOUT(
        (received += peer.readAll(), peer.state() == QAbstractSocket::UnconnectedState), 5000);
    received += peer.readAll();
    QCOMPARE(received, QByteArray());
}

void TestTlsListener::cancelAfterReadySendsCloseNotify() {
    Server server;
    QTRY_VERIFY(server.listener->port() > 0);
    PskTestClient client;
    QVERIFY2(client.connectTo(server.listener->port(), deviceId, deviceToken),
             qPrintable(client.errorString()));
    // Waits until the server side is ready as well: a close_notify belongs to an established
    // session, so cancelling earlier would test something else.
    QTRY_COMPARE(server.last().count(Connection::State::ready), 1);
    server.last().connection->cancel();
    QVERIFY(client.waitForClosed());
    // The client saw an orderly end and not a cut connection, so it has no error to show.
    QVERIFY2(client.errorString().isEmpty(), qPrintable(client.errorString()));
    QTRY_COMPARE(server.last().count(Connection::State::cancelled), 1);
    // Operations after cancel complete with an error, later.
    bool sendDone = false;
    server.last().connection->send(
        "late", [&](const std::optional<NetworkError> &error) { sendDone = error.has_value(); });
    // Checked before the event loop turns again: the completion must not be called from inside
    // send(), where a caller might not expect it yet.
    QVERIFY(!sendDone);
    QTRY_VERIFY(sendDone);
}

// An owner may let go of a connection from within that connection's own callback. The connection
// must get through the rest of the callback and be destroyed afterwards.
void TestTlsListener::connectionSurvivesReleaseFromItsHandler() {
    Server server;
    server.autoStart = false;
    QTRY_VERIFY(server.listener->port() > 0);
    // Becomes null when the connection is destroyed, which is how the test sees that the deletion
    // really happened.
    QPointer<Connection> watched;
    bool sawReady = false;
    server.listener->setNewConnectionHandler([&](std::unique_ptr<Connection> connection) {
        Connection *raw = connection.release();
        watched = raw;
        raw->setStateUpdateHandler(
            [&, raw](Connection::State state, const std::optional<NetworkError> &) {
                if (state != Connection::State::ready)
                    return;
                sawReady = true;
                // Leaves a receive pending, so that cancelling and deleting also have to cope with
                // a callback not yet called.
                raw->receive(1, 16384, [](const auto &, bool, const auto &) {});
                raw->cancel();
                // Deferred, because a plain delete would destroy the object whose handler is still
                // running.
                raw->deleteLater();
            });
        raw->start();
    });
    PskTestClient client;
    QVERIFY(client.connectTo(server.listener->port(), u"pair"_s, pairingCode));
    QTRY_VERIFY(sawReady);
    QTRY_VERIFY(watched.isNull());
    QVERIFY(client.waitForClosed());
}

// Checks the back pressure from end to end. When the client stops reading, echoes fill the
// kernel's buffers, the server's sends back up and it stops taking packets, until the client's own
// data is stuck too.
void TestTlsListener::peerThatStopsReadingIsNotBufferedWithoutBound() {
    Server server;
    QTRY_VERIFY(server.listener->port() > 0);
    PskTestClient client;
    QVERIFY2(client.connectTo(server.listener->port(), u"pair"_s, pairingCode),
             qPrintable(client.errorString()));
    QTRY_COMPARE(server.last().count(Connection::State::ready), 1);
    client.setReading(false);

    // Every packet comes back echoed: far more than the kernel holds on the way back.
    const QByteArray payload(64 * 1024, 'p');
    const int count = 384; // 24 MiB
    for (int i = 0; i < count; ++i)
        QVERIFY(client.sendPacket(payload));
    // Until nothing moves any more: the server stops reading once its replies back up.
    qsizetype seen = -1;
    // Counts polls in a row that found no new packet; ten of them mean that traffic has stopped.
    // If the polls see 30, 42, 42, still goes 0, 0, 1. The start value of -1 keeps the first poll
    // from counting as a standstill.
    int still = 0;
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 const qsizetype now = server.last().packets.size();
                                 still = now == seen ? still + 1 : 0;
                                 seen = now;
                                 return still >= 10;
                             })(),
                             30000);
    qInfo("%d of %d packets taken while the client did not read", int(seen), count);
    // All 384 packets were offered. Had the server gone on reading without regard for its replies,
    // it would have taken them all; fewer than 192 shows that it held back.
    QVERIFY2(seen < count / 2, qPrintable(u"%1 of %2 packets taken"_s.arg(seen).arg(count)));
    // The standstill reaches the sender, which still holds data it could not pass to the kernel.
    QVERIFY(client.bytesToWrite() > 0);

    // Reading again: nothing was lost, and everything comes back in order.
    client.setReading(true);
    for (int i = 0; i < count; ++i) {
        const std::optional<QByteArray> echo = client.readPacket();
        QVERIFY2(echo, qPrintable(u"echo %1 missing"_s.arg(i)));
        // The payloads are alike, so what is checked is that each echo is whole and undamaged,
        // wherever the standstill cut the stream.
        QVERIFY(*echo == "echo:" + payload);
    }
    QCOMPARE(server.last().packets.size(), qsizetype(count));
    QTRY_COMPARE(server.last().sendsCompleted, count);
    QVERIFY(server.last().errors.isEmpty());
}

// A peer that sends as fast as it can must not keep the server in one long read. The test counts
// how many bytes are taken in each turn of the event loop.
void TestTlsListener::floodDoesNotHoldUpTheEventLoop() {
    Server server;
    // Neither echoing nor reading at first: the data can pile up before the measurement begins,
    // and replies do not slow the reading down.
    server.countOnly = true;
    QTRY_VERIFY(server.listener->port() > 0);
    PskTestClient client;
    QVERIFY2(client.connectTo(server.listener->port(), u"pair"_s, pairingCode),
             qPrintable(client.errorString()));
    EchoSession &session = server.last();
    QTRY_COMPARE(session.count(Connection::State::ready), 1);

    // 8 MiB waiting in the client's kernel: once the server reads, loopback refills its
    // socket as fast as it is emptied.
    if (!client.setSendBufferSize(16 * 1024 * 1024))
        QSKIP("a send buffer past the system's limit needs root");
    const QByteArray payload(64 * 1024, 'f');
    const int count = 128;
    for (int i = 0; i < count; ++i)
        QVERIFY(client.sendPacket(payload));
    // Waits until the client has handed everything to the kernel. From then on, the data keeps
    // flowing without the client needing a turn of the event loop.
    QTRY_COMPARE(client.bytesToWrite(), qint64(0));

    int turn = 0;
    // A timer of 0 ms fires about once per turn of the event loop, so turn numbers the turns.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&turn] { ++turn; });
    ticker.start(0);
    // Set before the first receive, so that no bytes go uncounted.
    session.turn = &turn;
    session.receiveNext();
    // Each packet has a 4-byte header: 128 times 65540 makes 8389120 bytes.
    const qsizetype total = count * (payload.size() + 4);
    QTRY_COMPARE_WITH_TIMEOUT(session.received, total, 20000);
    ticker.stop();

    qsizetype most = 0;
    for (const qsizetype bytes : std::as_const(session.bytesPerTurn))
        most = qMax(most, bytes);
    // 256 KiB is sixteen full reads of 16384 bytes. A loop that read until the socket was empty
    // could take megabytes in one turn, and timers and other connections would wait for it.
    QVERIFY2(most <= 256 * 1024, qPrintable(u"%1 bytes in one turn of the event loop"_s.arg(most)));
    QVERIFY(session.errors.isEmpty());
}

void TestTlsListener::fixedPortInUseFails() {
    Server first;
    QTRY_VERIFY(first.listener->port() > 0);
    // Asks for exactly the port that the first listener still holds. A fixed port must fail when
    // taken, and not move to another as port 0 may.
    TlsListenerFactory factory(TlsListener::Options{first.listener->port(), false});
    auto second = factory.makeListener(DirectTransport::parameters({{u"pair"_s, pairingCode}}));
    std::optional<NetworkError> failure;
    QList<Listener::State> states;
    second->setStateUpdateHandler(
        [&](Listener::State state, const std::optional<NetworkError> &error) {
            states.append(state);
            if (error)
                failure = error;
        });
    second->start();
    QVERIFY(states.isEmpty()); // reported from the event loop
    // The whole list again: failed is the one state reported, with no ready before it.
    QTRY_COMPARE(states, QList<Listener::State>{Listener::State::failed});
    QVERIFY(failure);
    QCOMPARE(failure->domain(), NetworkError::Domain::posix);
    QCOMPARE(failure->localizedDescription(),
             u"Port %1 is already in use"_s.arg(first.listener->port()));
}

// Phones, firewall rules and addresses typed by hand know the port: a rebuild (after each
// pairing, code refresh or forget) keeps it while it is free, and moves only when it is taken.
void TestTlsListener::rebuiltListenerKeepsThePort() {
    // Every listener below comes from this one factory and asks for port 0, so it is not the
    // options that make the port stay the same.
    TlsListenerFactory factory(TlsListener::Options{0, false});
    const auto listen = [&factory] {
        auto listener =
            factory.makeListener(DirectTransport::parameters({{u"pair"_s, pairingCode}}));
        listener->start();
        return listener;
    };
    auto first = listen();
    // Read right after start(), with no turn of the event loop between: the port is bound by the
    // time start() returns.
    const quint16 port = first->port();
    QVERIFY(port > 0);
    // A phone still connected through the old listener does not hold the port.
    QTcpSocket phone;
    phone.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(phone.waitForConnected(3000));
    first->cancel();
    // Follows cancel() directly, so cancel() has to give up the listening socket at once and not
    // from the event loop.
    auto second = listen();
    QCOMPARE(second->port(), port);
    second->cancel();

    // Someone else took it meanwhile: any free port, and the next rebuild keeps that one.
    QTcpServer squatter;
    // Takes the port on all addresses, so the next listener cannot get it.
    QVERIFY(squatter.listen(QHostAddress::Any, port));
    auto third = listen();
    QVERIFY(third->port() > 0);
    QVERIFY(third->port() != port);
    const quint16 moved = third->port();
    third->cancel();
    squatter.close();
    auto fourth = listen();
    // The first port is free again by now, but the one last used is kept.
    QCOMPARE(fourth->port(), moved);
}

// Without a descriptor in reserve the newcomer waits in the kernel's queue.
void TestTlsListener::acceptResumesWhenDescriptorsComeBack() {
    TlsListener::Options options{0, false};
    // The reserve would let the listener accept and refuse a newcomer even without free
    // descriptors; without it, accept() simply fails.
    options.reserveDescriptor = false;
    Server server(options);
    server.autoStart = false;
    QTRY_VERIFY(server.listener->port() > 0);
    // Made before the limit drops, because a socket needs a descriptor too and this process plays
    // both ends.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(client >= 0);
    const auto closeClient = qScopeGuard([client] { ::close(client); });
    {
        DescriptorsExhausted exhausted;
        QVERIFY(exhausted.active());
        // Succeeds although accept() fails, as the kernel completes the connection by itself and
        // queues it.
        QCOMPARE(rawConnect(client, server.listener->port()), 0);
        QTest::qWait(700); // accept() fails a few times meanwhile
        QVERIFY(server.sessions.isEmpty());
    }
    // The end of the block restored the limit. The connection still in the queue is now picked up
    // without the client doing anything more, which shows that the listener kept trying.
    QTRY_COMPARE_WITH_TIMEOUT(server.sessions.size(), 1, 3000);
    QVERIFY(!server.states.contains(Listener::State::failed));

    // And it keeps accepting: a phone gets through.
    server.autoStart = true;
    PskTestClient phone;
    QVERIFY2(phone.connectTo(server.listener->port(), u"pair"_s, pairingCode),
             qPrintable(phone.errorString()));
    // The raw client from the queue and the phone.
    QCOMPARE(server.sessions.size(), 2);
    QVERIFY(!server.states.contains(Listener::State::failed));
}

void TestTlsListener::acceptFailingForLongFailsTheListener() {
    TlsListener::Options options{0, false};
    options.reserveDescriptor = false;
    // Short times so that the failure comes soon: with a retry every 100 ms, there is room for
    // about six before the listener gives up at 600.
    options.acceptGiveUpMs = 600;
    options.acceptRetryMs = 100;
    Server server(options);
    QTRY_VERIFY(server.listener->port() > 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(client >= 0);
    const auto closeClient = qScopeGuard([client] { ::close(client); });
    DescriptorsExhausted exhausted;
    QVERIFY(exhausted.active());
    QCOMPARE(rawConnect(client, server.listener->port()), 0);
    QTRY_VERIFY_WITH_TIMEOUT(server.states.contains(Listener::State::failed), 3000);
    // Put back early, so that the checks below, and any message they print, have descriptors to
    // work with.
    exhausted.restore();
    QCOMPARE(server.states.count(Listener::State::failed), 1);
    QCOMPARE(server.errors.size(), 1);
    QCOMPARE(server.errors.first().domain(), NetworkError::Domain::posix);
    // The error is the one that accept() met, not a general time-out, so the user learns the real
    // cause.
    QCOMPARE(server.errors.first().code(), EMFILE);
    QVERIFY2(server.errors.first().localizedDescription().contains(u"Too many open files"_s),
             qPrintable(server.errors.first().localizedDescription()));
    QVERIFY(server.sessions.isEmpty());
}

// Strangers hold connections open until the descriptors run out: the oldest makes way for the
// newcomer, which is accepted at once (not after a retry) and gets through.
void TestTlsListener::outOfDescriptorsTheOldestStrangerMakesWay() {
    Server server;
    // The strangers' connections are held without being started, so they stay open and idle until
    // the handler picks one.
    server.autoStart = false;
    int evictions = 0;
    // The listener calls this when it has no descriptor for a newcomer; true tells it that room
    // was made. Sessions are kept in order of arrival, so the first that still has a connection is
    // the oldest.
    server.listener->setDescriptorShortageHandler([&] {
        for (const auto &session : std::as_const(server.sessions)) {
            if (session->connection) {
                session->connection->cancel();
                // Destroyed here and not later: its descriptor has to be free by the time the
                // handler returns true.
                session->connection.reset();
                ++evictions;
                return true;
            }
        }
        return false;
    });
    QTRY_VERIFY(server.listener->port() > 0);
    const quint16 port = server.listener->port();
    QTcpSocket strangers[2];
    for (QTcpSocket &stranger : strangers) {
        stranger.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(stranger.waitForConnected(3000));
    }
    // Both must be accepted before the descriptors run out, or there would be nobody to evict.
    QTRY_COMPARE(server.sessions.size(), 2);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(client >= 0);
    const auto closeClient = qScopeGuard([client] { ::close(client); });
    {
        DescriptorsExhausted exhausted;
        QVERIFY(exhausted.active());
        QCOMPARE(rawConnect(client, port), 0);
        // The limit is still lowered here, so the third session can only have got the descriptor
        // that the eviction freed.
        QTRY_COMPARE_WITH_TIMEOUT(server.sessions.size(), 3, 1000);
        // One eviction is enough for one newcomer; the second stranger keeps its connection, as
        // the next two checks confirm.
        QCOMPARE(evictions, 1);
        QVERIFY(!server.sessions.first()->connection);
        QVERIFY(server.sessions.at(1)->connection);
    }
    // The evicted stranger is told so.
    QTRY_COMPARE(strangers[0].state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(strangers[1].state(), QAbstractSocket::ConnectedState);
    QVERIFY(!server.states.contains(Listener::State::failed));

    // The reserve is back: the same again works.
    server.autoStart = true;
    PskTestClient phone;
    QVERIFY2(phone.connectTo(port, u"pair"_s, pairingCode), qPrintable(phone.errorString()));
}

// Nobody to make way: the newcomer is closed at once rather than left waiting, the listener
// keeps listening, and a phone gets through once descriptors are back.
void TestTlsListener::outOfDescriptorsWithNobodyToEvictRefusesAtOnce() {
    Server server;
    // Says that nobody can make way.
    server.listener->setDescriptorShortageHandler([] { return false; });
    QTRY_VERIFY(server.listener->port() > 0);
    const quint16 port = server.listener->port();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(client >= 0);
    const auto closeClient = qScopeGuard([client] { ::close(client); });
    {
        DescriptorsExhausted exhausted;
        QVERIFY(exhausted.active());
        QCOMPARE(rawConnect(client, port), 0);
        // Closed by the receiver: the read ends (EOF or reset) well within a second.
        QElapsedTimer clock;
        clock.start();
        char byte;
        ssize_t got = -1;
        while (clock.elapsed() < 1000) {
            // Must not block, because the listener lives in this same thread and needs the event
            // loop to turn. 0 means the other end closed, EAGAIN that the connection is still
            // open, and another error, such as a reset, that it is gone.
            got = ::recv(client, &byte, 1, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                break;
            QTest::qWait(10);
        }
        QVERIFY2(got == 0 || (got < 0 && errno != EAGAIN), "the newcomer was left waiting");
        // The newcomer was closed without being passed to the new-connection handler.
        QVERIFY(server.sessions.isEmpty());
    }
    QVERIFY(!server.states.contains(Listener::State::failed));
    PskTestClient phone;
    QVERIFY2(phone.connectTo(port, u"pair"_s, pairingCode), qPrintable(phone.errorString()));
    // The phone's session is the only one; the refused newcomer left none behind.
    QCOMPARE(server.sessions.size(), 1);
}

// One socket for the listener's life: the keys change under it, the port never closes.
void TestTlsListener::keysChangeInPlace() {
    Server server;
    QTRY_VERIFY(server.listener->port() > 0);
    const quint16 port = server.listener->port();
    // Returns an empty string when the handshake succeeds and the client's error otherwise, so one
    // comparison checks the result and shows the reason. The client is closed again on return.
    const auto connects = [port](const QString &identity, const QString &secret) {
        PskTestClient client;
        const bool ok = client.connectTo(port, identity, secret, 3000);
        return ok ? QString() : client.errorString();
    };
    QCOMPARE(connects(u"pair"_s, pairingCode), QString());

    // The code's key taken out: a pairing is refused as an unknown identity, the phone's key
    // still works.
    server.listener->setPreSharedKeys(
        DirectTransport::parameters({{deviceId, deviceToken}}).preSharedKeys);
    QVERIFY(connects(u"pair"_s, pairingCode).contains(u"unknown psk identity"_s));
    QCOMPARE(connects(deviceId, deviceToken), QString());

    // No key at all: closed before any TLS byte, at once.
    server.listener->setPreSharedKeys({});
    // Noted first, to show below that a connection refused for want of keys does not reach the
    // handler.
    const int sessions = int(server.sessions.size());
    QTcpSocket bare;
    bare.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE_WITH_TIMEOUT(bare.state(), QAbstractSocket::UnconnectedState, 1000);
    // Not even a TLS alert was sent.
    QCOMPARE(bare.bytesAvailable(), 0);
    QCOMPARE(server.sessions.size(), sessions);

    // Keys back: the same port takes a new code.
    server.listener->setPreSharedKeys(
        DirectTransport::parameters({{u"pair"_s, u"9876"_s}}).preSharedKeys);
    QCOMPARE(connects(u"pair"_s, u"9876"_s), QString());
    QCOMPARE(server.listener->port(), port);
    // A single ready over all three changes: the listener was not restarted behind the scenes.
    QCOMPARE(server.states.count(Listener::State::ready), 1);
    QVERIFY(!server.states.contains(Listener::State::failed));
}

// A phone whose network stack gives up sends a reset: the channel says so, instead of the text
// of an orderly close; what came before the reset is still delivered.
void TestTlsListener::resetIsNoOrderlyClose() {
    // The same conversation with both endings, so the difference in the closing text can only come
    // from the way the connection ended.
    for (const bool reset : {false, true}) {
        Server server;
        server.useChannels = true;
        QTRY_VERIFY(server.listener->port() > 0);
        PskTestClient client;
        QVERIFY2(client.connectTo(server.listener->port(), u"pair"_s, pairingCode),
                 qPrintable(client.errorString()));
        QVERIFY(client.sendPacket(transcript(u"before the end"_s).encode()));
        // Reading the first receipt makes sure that the channel is up and working before the end
        // is tried.
        QVERIFY(client.readPacket());
        // Its receipt is not awaited: the connection ends right behind this packet, which must be
        // delivered all the same.
        QVERIFY(client.sendPacket(transcript(u"last words"_s).encode()));
        if (reset)
            client.resetConnection();
        else
            client.close();
        QTRY_COMPARE(server.lastChannel().closes.size(), 1);
        QCOMPARE(server.lastChannel().packets.size(), 2);
        QCOMPARE(server.lastChannel().closes.first(),
                 reset ? u"The other side reset the connection"_s
                       : u"The other side disconnected"_s);
    }
}

// Parameters that the listener cannot honour are refused when it is made, by an exception, and not
// later through a state.
void TestTlsListener::factoryRefusesUnsupportedParameters() {
    TransportParameters parameters = DirectTransport::parameters({{u"pair"_s, pairingCode}});
    parameters.cipherSuites = {0x002F};
    TlsListenerFactory factory(TlsListener::Options{0, false});
    QVERIFY_THROWS_EXCEPTION(NetworkError, factory.makeListener(parameters));
    // Built afresh, so that the second refusal is due to the version alone and not to the suite
    // changed above.
    parameters = DirectTransport::parameters({{u"pair"_s, pairingCode}});
    parameters.maximumTlsVersion = 0x0304;
    QVERIFY_THROWS_EXCEPTION(NetworkError, factory.makeListener(parameters));
}

// Runs with a QCoreApplication: the tests need an event loop but no display.
QTEST_GUILESS_MAIN(TestTlsListener)
#include "tst_tlslistener.moc"
