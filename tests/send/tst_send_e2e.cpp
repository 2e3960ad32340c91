// quillcast-send against the built headless receiver, both as processes of their own, over
// loopback.
#include "DeleteLater.h"
#include "DirectChannel.h"
#include "DirectTransport.h"
#include "FakeDefaults.h"
#include "ReceiverProcess.h"
#include "L10n.h"
#include "SenderProcess.h"
#include "TlsListener.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace Qt::StringLiterals;
using namespace e2e;

namespace {

// Passes bytes between the sender and the receiver, except on its first connection, where it
// keeps back the receiver's second application-data record (the receipt that follows the
// welcome) and then drops the connection, as a phone's network would: to the sender, the
// receipt is simply lost.
class ReceiptEater final : public QObject {
public:
    explicit ReceiptEater(quint16 upstreamPort)
        : m_upstreamPort(upstreamPort) {
        // Port 0 lets the system pick a free port; port() then tells the test which one it got.
        m_server.listen(QHostAddress::LocalHost, 0);
        // One signal can stand for several waiting clients, so the loop takes them until none is
        // left. The count is raised before the comparison, so only connection 1 is bridged with
        // eat set, and the sender's next try passes through whole.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection())
                bridge(client, ++m_connections == 1);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int connections() const { return m_connections; }
    bool ateOne() const { return m_ate; }

private:
    // Joins one client to its own upstream socket. The upstream socket is a child of the client
    // and goes with it. The buffer, the count and the stalled flag are shared by this connection's
    // lambdas alone, so a second connection starts from zero.
    void bridge(QTcpSocket *client, bool eat) {
        auto *upstream = new QTcpSocket(client);
        auto records = std::make_shared<QByteArray>();
        auto applicationData = std::make_shared<int>(0);
        auto stalled = std::make_shared<bool>(false);
        upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
        connect(client, &QTcpSocket::readyRead, upstream,
                [client, upstream] { upstream->write(client->readAll()); });
        // Sends on whatever the client has delivered by the time the upstream connection stands;
        // if nothing is waiting, this writes nothing.
        connect(upstream, &QTcpSocket::connected, client,
                [client, upstream] { upstream->write(client->readAll()); });
        connect(upstream, &QTcpSocket::readyRead, client,
                [this, client, upstream, eat, records, applicationData, stalled] {
                    const QByteArray bytes = upstream->readAll();
                    // Later connections need no record cutting, so their bytes pass on as they
                    // come.
                    if (!eat) {
                        client->write(bytes);
                        return;
                    }
                    // Cut the stream into TLS records: type, version, 2-byte length, body.
                    records->append(bytes);
                    // TCP keeps no record borders: one read may bring half a record or several.
                    // The loop therefore waits for a whole 5-byte header and then hands on every
                    // complete record.
                    while (!*stalled && records->size() >= 5) {
                        // The length is in header bytes 3 and 4, high byte first, and leaves out
                        // the header itself: 00 45 means 69 bytes of body, so 74 bytes are cut
                        // from the buffer.
                        const int length = qFromBigEndian<quint16>(records->constData() + 3);
                        // The body is not all here yet; the bytes stay in the buffer until the
                        // next read adds to them.
                        if (records->size() < 5 + length)
                            break;
                        const QByteArray record = records->left(5 + length);
                        records->remove(0, 5 + length);
                        // 23 is the TLS content type for application data. Records of other types
                        // fail the first half of the condition, so they are passed on without
                        // being counted. The first of type 23 takes the count to 1 and is passed
                        // on too; the second takes it to 2 and is dropped.
                        if (record.at(0) == 23 && ++*applicationData == 2) {
                            *stalled = true;
                            m_ate = true;
                            // This close still sends what was already written to the client, so
                            // the records before the dropped one arrive.
                            client->disconnectFromHost();
                            break;
                        }
                        client->write(record);
                    }
                    // After the cut, anything more from the receiver is thrown away as it comes,
                    // since the loop above no longer runs.
                    if (*stalled)
                        records->clear();
                });
        // Deletion waits for the event loop because the signal comes from the very socket being
        // deleted; the upstream socket is deleted along with it.
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        // A close by the receiver is passed on to the sender. After a cut the client is closing
        // already, so nothing is left to do.
        connect(upstream, &QTcpSocket::disconnected, client, [client, stalled] {
            if (!*stalled)
                client->disconnectFromHost();
        });
    }

    QTcpServer m_server;
    quint16 m_upstreamPort;
    int m_connections = 0;
    bool m_ate = false;
};

// A receiver of the test's own that answers the way it is told: it welcomes a pairing under
// the identity it is given (or rejects it), and answers every text with a receipt of the
// given text.
class FakeReceiver {
public:
    FakeReceiver(const QUuid &identity, const QString &code, const QString &answer,
                 bool reject = false)
        : m_identity(identity)
        , m_code(code)
        , m_answer(answer)
        , m_reject(reject) {
        // At first the listener holds one key, the code under the name "pair". Texts under the
        // sender's own token need a call to admit() after the pairing.
        m_listener = m_factory.makeListener(DirectTransport::parameters({{u"pair"_s, code}}));
        m_listener->setNewConnectionHandler([this](std::unique_ptr<Connection> connection) {
            // m_channels holds the channel beyond this handler, which the raw pointer in onPacket
            // relies on. The handler is set before start(), so that no packet can come in without
            // one.
            auto *channel = new DirectChannel(std::move(connection));
            m_channels.emplace_back(channel);
            channel->onPacket = [this, channel](const Packet &packet) { respond(*channel, packet); };
            channel->start();
        });
        m_listener->start();
    }
    quint16 port() const { return m_listener->port(); }
    const QString &token() const { return m_token; }
    // The sender's own key, for its texts after the pairing.
    void admit(const QUuid &sender, const QString &token) {
        // Call this after a pairing: token() is empty until respond() has seen the sender's hello.
        // The pairing code is listed again beside the token, so the new set of keys holds both.
        m_listener->setPreSharedKeys(
            DirectTransport::parameters({{Uuid::text(sender), token}, {u"pair"_s, m_code}})
                .preSharedKeys);
    }

private:
    // Answers an authenticate packet with a welcome or a rejection, and a packet of any other
    // kind, keys included, with a receipt. Only the welcome sets success. A receipt leaves it at
    // its default, which the escaping test expects the sender to print as "failed".
    void respond(DirectChannel &channel, const Packet &packet) {
        Packet reply;
        if (packet.kind == Packet::Kind::authenticate) {
            if (m_reject) {
                reply.kind = Packet::Kind::rejected;
                reply.text = m_answer;
            } else {
                const auto hello = PairingHello::decode(packet.text.toUtf8());
                // A token offered in the hello is taken over; otherwise 44 times "k" serves, the
                // length that pairTextAndKeys expects of a token. It is kept so that the test can
                // pass it to admit() and compare it with the sender's records.
                m_token = hello.token ? *hello.token : QString(44, u'k');
                reply.kind = Packet::Kind::authenticated;
                reply.text = QString::fromUtf8(PairingWelcome{m_identity, m_token}.encode());
                reply.success = true;
            }
        } else {
            reply.kind = Packet::Kind::receipt;
            // The receipt carries the id of the packet it answers.
            reply.id = packet.id;
            reply.text = m_answer;
        }
        channel.send(reply);
    }

    QUuid m_identity;
    QString m_code;
    QString m_answer;
    bool m_reject;
    QString m_token;
    TlsListenerFactory m_factory{TlsListener::Options{0, false}};
    std::unique_ptr<Listener> m_listener;
    std::vector<LaterPtr<DirectChannel>> m_channels;
};

// A receipt's text as the sender shows it (the sender runs in zh-Hans).
QString shown(const QString &source) {
    // Expected texts are written as their source strings and looked up in the same table, so a
    // check compares what the user would read in the chosen language.
    return L10n::text(source);
}

// A file that cannot be opened gives an empty string, so a caller sees missing records as empty
// input and not as an error.
QString readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The sender's records as its file store keeps them.
PairingRecords senderRecords(const QString &store) {
    // Read from disk after the sender process has ended, so the checks see what really lasts from
    // one run to the next.
    return PairingRecords::decode(
        readFile(store + u"/com.lanternpost.pairing.v1@sender.json"_s).toUtf8());
}

} // namespace

// Each test works in its own directory under m_home, so pairings from one do not reach another.
// The exit codes expected throughout are 0 for success, 1 for a receipt that reports failure, 2
// for a command line that cannot be acted on, and 3 when pairing or delivery does not come about.
class TestSendEndToEnd final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        // L10n is given the address of m_defaults, so a value inserted afterwards still counts.
        // The language has to be the one the sender prints in, because shown() is compared with
        // its output.
        L10n::setDefaults(&m_defaults);
        m_defaults.values.insert(u"interfaceLanguage"_s, u"zh-Hans"_s);
    }
    // Takes the pointer back before m_defaults is destroyed with the test object.
    void cleanupTestCase() { L10n::setDefaults(nullptr); }

    // Takes one sender through a wrong code, pairing, texts, lines and keys against the same
    // receiver. The order matters: later steps use the stored pairing, and the "received" events
    // are read in the order the texts were sent.
    void pairTextAndKeys() {
        const QString dir = m_home.path() + u"/main"_s;
        // The port is chosen before the receiver starts, so that the address for --to is known.
        const quint16 port = freePort();
        Receiver receiver(dir, dir + u"/receiver"_s, false, {u"--port"_s, QString::number(port)});
        QString problem;
        const auto ready = receiver.waitUntilReady(&problem);
        QVERIFY2(ready, qPrintable(problem));
        // The service name the receiver advertises carries its id; the pairing below must report
        // and store that same id.
        const auto advertised = DirectTransport::readInstanceName(ready->service);
        QVERIFY(advertised);
        Sender sender(dir, dir + u"/sender"_s);
        const QString to = u"127.0.0.1:"_s + QString::number(port);
        QList<SenderRun> runs;

        // A wrong code fails the TLS handshake: no connection, and the TLS error says why.
        const QString right = ready->code;
        // Any four digits other than the right ones will do: 0000, or 0001 when the right code
        // happens to be 0000.
        const QString wrong = right == u"0000"_s ? u"0001"_s : u"0000"_s;
        runs.append(sender.run({u"pair"_s, u"--code"_s, wrong, u"--to"_s, to}));
        QCOMPARE(runs.last().exitCode, 3);
        QCOMPARE(runs.last().err, shown(u"配对码不对：请核对接收器显示的四位码后重试"_s) + u'\n');
        // Waits until the receiver has reported the end of the failed connection before the real
        // pairing begins.
        QVERIFY(receiver.waitFor([](const json &e) {
            return e.value("event", "") == "status" && str(e["text"]).startsWith(u"直连断开"_s);
        }));

        // A name with the address: the name it is remembered under.
        runs.append(sender.run(
            {u"pair"_s, u"--code"_s, right, u"--to"_s, to, u"--to"_s, u"desk"_s, u"--json"_s}));
        QCOMPARE(runs.last().exitCode, 0);
        const json paired = json::parse(runs.last().out.trimmed().toStdString());
        QCOMPARE(str(paired["id"]), Uuid::text(advertised->id));
        const PairingRecords records = senderRecords(sender.store());
        QCOMPARE(records.devices.size(), 1);
        QCOMPARE(records.devices[0].id, advertised->id);
        QCOMPARE(records.devices[0].token.size(), 44);
        QCOMPARE(records.devices[0].name, u"desk"_s);
        QCOMPARE(str(paired["name"]), u"desk"_s);
        // The other side of the pairing: the receiver must list one device, under the identity the
        // sender has stored for itself.
        QVERIFY(receiver.waitFor([&](const json &e) {
            return e.value("event", "") == "remembered" && e["devices"].size() == 1 &&
                   str(e["devices"][0]["id"]) == Uuid::text(records.identity);
        }));

        // The one remembered receiver is used, reached at the address given.
        runs.append(sender.run({u"text"_s, u"--to"_s, to, u"hello"_s, u"world"_s}));
        QCOMPARE(runs.last().exitCode, 0);
        // The same, named (in any case) and reached at the address given.
        runs.append(sender.run({u"text"_s, u"--to"_s, u"Desk"_s, u"--to"_s, to, u"named"_s}));
        QCOMPARE(runs.last().exitCode, 0);
        // No receiver of this name is remembered, so a reachable address alone does not help, and
        // the error repeats the name.
        runs.append(sender.run({u"text"_s, u"--to"_s, u"other"_s, u"--to"_s, to, u"lost"_s}));
        QCOMPARE(runs.last().exitCode, 3);
        QVERIFY(runs.last().err.contains(u"other"_s));
        // The receipt's text as the receiver's table shows it.
        QCOMPARE(runs[runs.size() - 3].out,
                 u"ok\t"_s + shown(u"Mac 已收到文字，请在 Mac 点击复制"_s) + u'\n');
        auto received = receiver.waitForEvent("received");
        QVERIFY(received);
        // The two arguments arrive as one text, joined by a space.
        QCOMPARE(str((*received)["text"]), u"hello world"_s);
        // The next event is the text sent by name. "lost" must leave no event at all, or the id
        // comparison for the lines below would meet it first.
        received = receiver.waitForEvent("received");
        QVERIFY(received);
        QCOMPARE(str((*received)["text"]), u"named"_s);

        // Standard input, one packet per line; blank lines are no texts.
        runs.append(sender.run({u"text"_s, u"--lines"_s, u"--json"_s, u"--to"_s, to},
                               "第一行\n\n  \nsecond line\n"));
        QCOMPARE(runs.last().exitCode, 0);
        // Four lines go in and two receipts come out, one JSON object to a line.
        const QStringList lines = runs.last().out.trimmed().split(u'\n');
        QCOMPARE(lines.size(), 2);
        QStringList texts;
        for (const QString &line : lines) {
            const json receipt = json::parse(line.toStdString());
            QVERIFY(receipt["success"].get<bool>());
            received = receiver.waitForEvent("received");
            QVERIFY(received);
            // Matching ids line by line shows that the receipts are printed in the order the texts
            // were delivered.
            QCOMPARE(str(receipt["id"]), str((*received)["id"]));
            texts.append(str((*received)["text"]));
        }
        QCOMPARE(texts, (QStringList{u"第一行"_s, u"second line"_s}));

        // Without a desktop, keys cannot be pressed: the receipt says so and the exit is 1.
        runs.append(sender.run({u"key"_s, u"enter"_s, u"left"_s, u"--to"_s, to}));
        QCOMPARE(runs.last().exitCode, 1);
        const QString refused = u"failed\t"_s + shown(u"Mac 尚未授予辅助功能权限"_s) + u'\n';
        // Two keys were asked for, and each gets a receipt line of its own.
        QCOMPARE(runs.last().out, refused + refused);

        // The token opens the door but never shows.
        for (const SenderRun &run : std::as_const(runs)) {
            // Every run so far is searched in both streams, among them the pairing with --json
            // that created the token.
            QVERIFY(!run.out.contains(records.devices[0].token));
            QVERIFY(!run.err.contains(records.devices[0].token));
        }
    }

    // Each way the receiver turns the sender away is told in words of the sender's language, with
    // what to do: another phone holds the receiver, the sender was forgotten there, pairing is
    // locked after too many wrong codes.
    void refusalsSayWhy() {
        const QString dir = m_home.path() + u"/refusals"_s;
        const quint16 port = freePort();
        Receiver receiver(dir, dir + u"/receiver"_s, false, {u"--port"_s, QString::number(port)});
        QString problem;
        const auto ready = receiver.waitUntilReady(&problem);
        QVERIFY2(ready, qPrintable(problem));
        Sender sender(dir, dir + u"/sender"_s);
        const QString to = u"127.0.0.1:"_s + QString::number(port);
        SenderRun run = sender.run({u"pair"_s, u"--code"_s, ready->code, u"--to"_s, to});
        QCOMPARE(run.exitCode, 0);
        // The identity is read from the store because the receiver's "forget" command needs it.
        const QUuid senderId = senderRecords(sender.store()).identity;

        // A phone is connected: the receiver hangs up on the sender after the handshake.
        {
            // The phone pairs after the sender, so the receiver remembers both. That is why one
            // device, with an id other than the sender's, is left once the sender is forgotten.
            Phone phone;
            QVERIFY2(receiver.pair(phone, &problem), qPrintable(problem));
            // With no retries the run ends at the first refusal, while the phone still holds the
            // receiver.
            run = sender.run({u"text"_s, u"--retries"_s, u"0"_s, u"--to"_s, to, u"busy"_s});
            QCOMPARE(run.exitCode, 3);
            QVERIFY2(run.err.contains(shown(u"%@ 未应答就关闭了连接：可能另一台手机正连着它"_s)
                                          .replace(u"%@"_s, to)),
                     qPrintable(run.err));
            // The phone has to let go here, or the runs below would be turned away for the same
            // reason as this one.
            phone.client.close();
        }

        // Forgotten on the receiver: the token opens nothing, and one try says so.
        receiver.command("forget " + Uuid::text(senderId).toUtf8());
        // The command goes to another process, so the test waits for the new device list; a text
        // sent sooner might still find the old token accepted.
        QVERIFY2(receiver.waitFor([&](const json &e) {
            return e.value("event", "") == "remembered" && e["devices"].size() == 1 &&
                   str(e["devices"][0]["id"]) != Uuid::text(senderId);
        }), "the receiver did not forget the sender");
        run = sender.run({u"text"_s, u"--to"_s, to, u"forgotten"_s});
        QCOMPARE(run.exitCode, 3);
        // The whole error output is compared, so a notice about a further try would fail the
        // check.
        QCOMPARE(run.err,
                 L10n::text(u"%@ 已不认识本机（可能已在接收器上忘记）；请用 quillcast-send pair --code 四位码 重新配对"_s,
                            {to}) +
                     u'\n');

        // Five wrong codes lock pairing: the sixth try, even with the right code, is told so.
        const QString wrong = ready->code == u"0000"_s ? u"0001"_s : u"0000"_s;
        // Each try is a process of its own, so the count that leads to the lock can only be the
        // receiver's.
        for (int i = 0; i < 5; ++i) {
            run = sender.run({u"pair"_s, u"--code"_s, wrong, u"--to"_s, to});
            QCOMPARE(run.exitCode, 3);
        }
        // The lock is awaited through the receiver's status, so that the sixth try cannot overtake
        // it.
        QVERIFY(receiver.waitFor([](const json &e) {
            return e.value("event", "") == "status" &&
                   str(e["text"]) == L10n::text(u"配对尝试过多，请刷新配对码"_s);
        }));
        run = sender.run({u"pair"_s, u"--code"_s, ready->code, u"--to"_s, to});
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(run.err,
                 shown(u"接收器现在不接受配对：错误次数过多时，请在接收器上刷新配对码"_s) + u'\n');
    }

    // The text reaches the receiver but its receipt does not reach the sender, so the sender has
    // to repeat the packet. The receiver must recognise the repeat and answer it without
    // delivering the text twice.
    void aLostReceiptIsAnsweredFromTheLedger() {
        const QString dir = m_home.path() + u"/ledger"_s;
        const quint16 port = freePort();
        Receiver receiver(dir, dir + u"/receiver"_s, false, {u"--port"_s, QString::number(port)});
        QString problem;
        const auto ready = receiver.waitUntilReady(&problem);
        QVERIFY2(ready, qPrintable(problem));
        Sender sender(dir, dir + u"/sender"_s);
        const QString to = u"127.0.0.1:"_s + QString::number(port);
        // Pairing goes straight to the receiver. The eater cuts only its first connection, and
        // that one must be the text's.
        QCOMPARE(sender.run({u"pair"_s, u"--code"_s, ready->code, u"--to"_s, to}).exitCode, 0);

        ReceiptEater eater(port);
        // The sender tries again when the eater drops the connection, not when its wait ends:
        // the wait only bounds a receiver that never answers, and a loaded machine answers
        // within it.
        const SenderRun run =
            sender.run({u"text"_s, u"--json"_s, u"--timeout"_s, u"20"_s, u"--to"_s,
                        u"127.0.0.1:"_s + QString::number(eater.port()), u"only once"_s},
                       {}, 60000);
        // Checked before the result: if no receipt was eaten, a successful run would prove nothing
        // about repeats.
        QVERIFY2(eater.ateOne(), qPrintable(u"no receipt came through the eater; the sender said: "_s + run.err));
        QVERIFY2(eater.connections() >= 2, qPrintable(run.err));
        QCOMPARE(run.exitCode, 0);
        // The notice of the first of two retries, which shows that the sender knew its first try
        // had failed.
        QVERIFY2(run.err.contains(u"1/2"_s), qPrintable(run.err));
        const json receipt = json::parse(run.out.trimmed().toStdString());
        QVERIFY(receipt["success"].get<bool>());
        // JSON output carries the receiver's own words, so the text is compared as it stands and
        // not through shown().
        QCOMPARE(str(receipt["text"]), u"此操作已接收，未重复执行"_s);
        // Delivered once, under the id of the packet and its repeat.
        const auto received = receiver.waitForEvent("received");
        QVERIFY(received);
        QCOMPARE(str((*received)["id"]), str(receipt["id"]));
        // A second delivery would show up as another event; a short wait without one is taken as
        // proof that there was none.
        QVERIFY(!receiver.waitForEvent("received", 300));
    }

    // With two receivers remembered, an address alone does not say whose token to offer.
    void severalReceiversNeedAChoice() {
        const QString dir = m_home.path() + u"/two"_s;
        Sender sender(dir, dir + u"/sender"_s);
        // Holds both receivers beyond the loop that starts them, so they are still there for the
        // texts below.
        QList<std::shared_ptr<Receiver>> receivers;
        QStringList addresses;
        // Each receiver is paired under its loop name, which the sender then lists and accepts as
        // a choice.
        for (const QString &name : {u"one"_s, u"two"_s}) {
            const quint16 port = freePort();
            auto receiver =
                std::make_shared<Receiver>(dir + u'/' + name, dir + u"/r-"_s + name, false,
                                           QStringList{u"--port"_s, QString::number(port)});
            QString problem;
            const auto ready = receiver->waitUntilReady(&problem);
            QVERIFY2(ready, qPrintable(problem));
            addresses.append(u"127.0.0.1:"_s + QString::number(port));
            QCOMPARE(sender
                         .run({u"pair"_s, u"--code"_s, ready->code, u"--to"_s,
                               addresses.last(), u"--to"_s, name})
                         .exitCode,
                     0);
            receivers.append(receiver);
        }

        SenderRun run = sender.run({u"text"_s, u"--to"_s, addresses[1], u"which one"_s});
        // An open choice counts as a usage error. The candidates go to the error stream, each name
        // followed by a tab, and standard output stays empty for scripts.
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(u"one\t"_s) && run.err.contains(u"two\t"_s), qPrintable(run.err));
        QVERIFY(run.out.isEmpty());

        // The name picks the token and the address says where to connect; both belong to the
        // second receiver.
        run = sender.run({u"text"_s, u"--to"_s, u"two"_s, u"--to"_s, addresses[1], u"this one"_s});
        QCOMPARE(run.exitCode, 0);
        const auto received = receivers[1]->waitForEvent("received");
        QVERIFY(received);
        QCOMPARE(str((*received)["text"]), u"this one"_s);
        // The first receiver must stay silent, which shows that the text did not go to both.
        QVERIFY(!receivers[0]->waitForEvent("received", 200));
    }

    // What a receiver says reaches the terminal with its control characters shown escaped;
    // --json keeps it exact.
    void aReceiversWordsAreShownEscaped() {
        const QString dir = m_home.path() + u"/escapes"_s;
        // Escape sequences, a bell, a carriage return, a right-to-left override, a tab, a C1
        // control and DEL: characters that could change what a terminal shows without being seen
        // themselves.
        const QString hostile = u"\x1b]0;owned\x07\x1b[2J\rdone\u202e!\t\u0085\x7f"_s;
        const QString escaped = u"\\x1b]0;owned\\x07\\x1b[2J\\x0ddone\\u202e!\\x09\\u0085\\x7f"_s;
        Sender sender(dir, dir + u"/sender"_s);
        FakeReceiver receiver(QUuid::createUuid(), u"1234"_s, hostile);
        const QString to = u"127.0.0.1:"_s + QString::number(receiver.port());
        QCOMPARE(sender.run({u"pair"_s, u"--code"_s, u"1234"_s, u"--to"_s, to}).exitCode, 0);
        // Only now does the token exist, and the texts below connect with it instead of the code.
        receiver.admit(senderRecords(sender.store()).identity, receiver.token());

        SenderRun run = sender.run({u"text"_s, u"--to"_s, to, u"hello"_s});
        QCOMPARE(run.exitCode, 1);
        // The tab after "failed" is the sender's own separator and stays a real one.
        QCOMPARE(run.out, u"failed\t"_s + escaped + u'\n');
        run = sender.run({u"text"_s, u"--json"_s, u"--to"_s, to, u"hello"_s});
        QCOMPARE(run.exitCode, 1);
        // Parsing undoes JSON's own escapes, so the comparison is with the exact characters the
        // receiver sent.
        QCOMPARE(str(json::parse(run.out.trimmed().toStdString())["text"]), hostile);

        // A rejection says the same.
        FakeReceiver rejecting(QUuid::createUuid(), u"4321"_s, hostile, true);
        run = sender.run({u"pair"_s, u"--code"_s, u"4321"_s, u"--to"_s,
                          u"127.0.0.1:"_s + QString::number(rejecting.port())});
        QCOMPARE(run.exitCode, 3);
        QVERIFY2(run.err.contains(escaped), qPrintable(run.err));
        // Finding the escaped form does not rule out that the raw one was printed as well, so the
        // two most telling characters are looked for separately.
        QVERIFY(!run.err.contains(u'\x1b') && !run.err.contains(u'\r'));
    }

    // A receiver that claims the identity of one already paired under another name or address
    // does not take its place, unless the user says so.
    void aPairingDoesNotReplaceAnotherReceiverUnasked() {
        const QString dir = m_home.path() + u"/impostor"_s;
        const quint16 port = freePort();
        Receiver real(dir, dir + u"/receiver"_s, false, {u"--port"_s, QString::number(port)});
        QString problem;
        const auto ready = real.waitUntilReady(&problem);
        QVERIFY2(ready, qPrintable(problem));
        const auto advertised = DirectTransport::readInstanceName(ready->service);
        QVERIFY(advertised);
        Sender sender(dir, dir + u"/sender"_s);
        const QString to = u"127.0.0.1:"_s + QString::number(port);
        QCOMPARE(sender.run({u"pair"_s, u"--code"_s, ready->code, u"--to"_s, to, u"--to"_s,
                             u"desk"_s})
                     .exitCode,
                 0);
        // Kept for comparison: the refused pairing must leave every stored field as it was.
        const PairingRecords before = senderRecords(sender.store());

        // Has the real receiver's id but its own address and code, so the handshake succeeds and
        // only the claimed identity can give cause to refuse.
        FakeReceiver impostor(advertised->id, u"5555"_s, u"taken"_s);
        const QString elsewhere = u"127.0.0.1:"_s + QString::number(impostor.port());
        SenderRun run = sender.run({u"pair"_s, u"--code"_s, u"5555"_s, u"--to"_s, elsewhere});
        QCOMPARE(run.exitCode, 3);
        // The message has to name the receiver that would be lost and the option that allows it.
        QVERIFY2(run.err.contains(u"--replace"_s) && run.err.contains(u"desk"_s),
                 qPrintable(run.err));
        QCOMPARE(senderRecords(sender.store()), before);
        // The real receiver still takes texts.
        QCOMPARE(sender.run({u"text"_s, u"--to"_s, u"desk"_s, u"--to"_s, to, u"still here"_s})
                     .exitCode,
                 0);
        QVERIFY(real.waitForEvent("received"));

        // Pairing the same receiver again at its own address and name is no replacement.
        const auto newCode = [&] {
            real.command("refresh-code");
            const auto event = real.waitForEvent("pairingCode");
            return event ? str((*event)["code"]) : QString();
        };
        QCOMPARE(sender.run({u"pair"_s, u"--code"_s, newCode(), u"--to"_s, to, u"--to"_s,
                             u"desk"_s})
                     .exitCode,
                 0);

        // Asked for: replaced, under the name it had.
        run = sender.run({u"pair"_s, u"--code"_s, u"5555"_s, u"--to"_s, elsewhere, u"--replace"_s});
        QCOMPARE(run.exitCode, 0);
        // The record is changed in place: still one device with the same id and name, but now with
        // the impostor's token.
        const PairingRecords after = senderRecords(sender.store());
        QCOMPARE(after.devices.size(), 1);
        QCOMPARE(after.devices[0].id, advertised->id);
        QCOMPARE(after.devices[0].name, u"desk"_s);
        QCOMPARE(after.devices[0].token, impostor.token());
        // --replace belongs to pairing; with a text it is a usage error.
        QCOMPARE(sender.run({u"text"_s, u"--replace"_s, u"--to"_s, elsewhere, u"x"_s}).exitCode, 2);
    }

    void withoutAnAnswerNothingIsSent() {
        const QString dir = m_home.path() + u"/none"_s;
        Sender sender(dir, dir + u"/sender"_s);
        // A free port with no listener behind it, so a connection there finds nobody.
        const QString nobody = u"127.0.0.1:"_s + QString::number(freePort());

        SenderRun run = sender.run({u"text"_s, u"--to"_s, nobody, u"hello"_s});
        QCOMPARE(run.exitCode, 3);
        // With no pairing stored there is no token to offer, and the message says that instead of
        // blaming the address.
        QVERIFY(run.err.contains(u"尚未与任何接收器配对"_s));

        run = sender.run({u"pair"_s, u"--code"_s, u"1234"_s, u"--to"_s, nobody});
        QCOMPARE(run.exitCode, 3);
        QVERIFY2(run.err.contains(nobody), qPrintable(run.err));
        QVERIFY(run.out.isEmpty());
    }

    // Without a Secret Service, the note that the records go to a file is in the terminal's
    // language like everything else the sender prints.
    void keyStoreNoticeFollowsThePosixLocale() {
        // The environment starts empty, so neither the user's language nor the session bus leaks
        // in from the shell running the tests. HOME points into the temporary directory to keep
        // real records out of it.
        QProcessEnvironment env;
        env.insert(u"PATH"_s, qEnvironmentVariable("PATH"));
        env.insert(u"HOME"_s, m_home.path() + u"/posix"_s);
        // LC_ALL outranks LANG and the other LC_ variables, so this alone settles the locale.
        env.insert(u"LC_ALL"_s, u"C"_s);
        // A socket path where nothing listens, so the sender cannot reach a Secret Service even on
        // a desktop that has one.
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path="_s + m_home.path() + u"/no-bus"_s);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUILLCAST_SEND_BINARY),
                      {u"text"_s, u"hello"_s, u"--to"_s,
                       u"127.0.0.1:"_s + QString::number(freePort()), u"--timeout"_s, u"1"_s});
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(10000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitCode(), 3);
        QVERIFY2(err.contains(u"Secret Service"_s), qPrintable(err));
        // These two words mean "unable" and "pairing"; either of them would show that a message
        // had stayed in Chinese.
        QVERIFY2(!err.contains(u"无法"_s) && !err.contains(u"配对"_s), qPrintable(err));
    }

    void usageErrors_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("no command") << QStringList{} << QByteArray();
        QTest::newRow("unknown command") << QStringList{u"send"_s} << QByteArray();
        QTest::newRow("unknown option") << QStringList{u"list"_s, u"--frob"_s} << QByteArray();
        QTest::newRow("code of three digits")
            << QStringList{u"pair"_s, u"--code"_s, u"123"_s} << QByteArray();
        QTest::newRow("code of five digits")
            << QStringList{u"pair"_s, u"--code"_s, u"12345"_s} << QByteArray();
        QTest::newRow("code with a letter")
            << QStringList{u"pair"_s, u"--code"_s, u"12a4"_s} << QByteArray();
        // Full-width digits count as digits in Unicode, so a check with QChar::isDigit would let
        // them through; a code must be ASCII.
        QTest::newRow("code of full-width digits")
            << QStringList{u"pair"_s, u"--code"_s, u"１２３４"_s} << QByteArray();
        QTest::newRow("pair without code") << QStringList{u"pair"_s} << QByteArray();
        // Key names are case-sensitive: "enter" is known, "Enter" is not.
        QTest::newRow("unknown key") << QStringList{u"key"_s, u"Enter"_s} << QByteArray();
        QTest::newRow("no key") << QStringList{u"key"_s} << QByteArray();
        QTest::newRow("blank text") << QStringList{u"text"_s, u" "_s} << QByteArray();
        // Without words on the command line the text comes from standard input, which must hold
        // more than white space.
        QTest::newRow("blank input") << QStringList{u"text"_s} << QByteArray(" \n\t\n");
        // The byte e9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence
        // that the newline breaks off.
        QTest::newRow("input not UTF-8") << QStringList{u"text"_s} << QByteArray("caf\xe9\n");
        // One character over the limit of 64000.
        QTest::newRow("text too long")
            << QStringList{u"text"_s, QString(64001, u'a')} << QByteArray();
        QTest::newRow("two addresses")
            << QStringList{u"text"_s, u"--to"_s, u"a:1"_s, u"--to"_s, u"b:2"_s, u"x"_s}
            << QByteArray();
        QTest::newRow("negative retries")
            << QStringList{u"text"_s, u"--retries"_s, u"-1"_s, u"x"_s} << QByteArray();
        QTest::newRow("zero timeout")
            << QStringList{u"text"_s, u"--timeout"_s, u"0"_s, u"x"_s} << QByteArray();
        // The arguments themselves are fine here; usageErrors() sees the row's name and adds the
        // bad --keystore.
        QTest::newRow("bad keystore") << QStringList{u"text"_s, u"x"_s} << QByteArray();
    }
    void usageErrors() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        const QString dir = m_home.path() + u"/usage"_s;
        // The last row names a store that is none; the others a good one, never reached.
        const bool badStore = QByteArray(QTest::currentDataTag()) == "bad keystore";
        Sender sender(dir, badStore ? u"/nonexistent-choice"_s : dir + u"/sender"_s);
        SenderRun run =
            badStore ? runWithKeystore(arguments, u"somewhere"_s) : sender.run(arguments, input);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QVERIFY(!run.err.isEmpty());
        // The store must not have been created, so the refusal came before anything was opened.
        // All rows share this directory, so one that creates it fails the rows after it too.
        QVERIFY(!QFile::exists(dir + u"/sender"_s));
    }

private:
    // Starts the program directly so that the test's own --keystore is the one it gets. Standard
    // input is closed at once, so the program cannot wait for it. If it does not start or end in
    // time, the result is an untouched SenderRun.
    SenderRun runWithKeystore(const QStringList &arguments, const QString &keystore) {
        QProcess process;
        process.setProgram(QStringLiteral(QUILLCAST_SEND_BINARY));
        process.setArguments(arguments + QStringList{u"--keystore"_s, keystore});
        process.start();
        process.closeWriteChannel();
        SenderRun run;
        if (!process.waitForFinished(10000))
            return run;
        run.exitCode = process.exitCode();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    QTemporaryDir m_home;
    FakeDefaults m_defaults;
};

// Sockets and processes need an event loop but no window, so the tests also run without a display.
QTEST_GUILESS_MAIN(TestSendEndToEnd)
#include "tst_send_e2e.moc"
