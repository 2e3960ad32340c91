// docs/protocol.md, read block by block: every example in it is checked, the dialogues are
// played against the built receiver as the phone would play them.
#include "DirectTransport.h"
#include "DirectWire.h"
#include "ReceiverProcess.h"
#include "SenderProcess.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace e2e;

namespace {

// Turns the protocol document into a test. initTestCase cuts the fenced blocks into m_blocks, and
// both tests work from that list: examples checks each block alone, picking the check by its tag,
// while dialoguesAgainstTheReceiver starts a receiver and replays the tagged conversations. The
// real code, port and identity come from the receiver's events, and substitute puts them in place
// of the document's sample values. The token from the first welcome is kept for later dialogues,
// so pairing has to run first. The OpenSSL runs come last, on the same port and code.
struct Block {
    QString language;
    QString tag;  // the rest of the info string: "pairing", "sender returning", ...
    QString body; // without the fences
};

// Gives an empty list when the document cannot be opened; the size check in initTestCase turns
// that into a failure.
QList<Block> readBlocks() {
    QFile file(QStringLiteral(QC_PROTOCOL_DOC));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    // Multiline mode lets ^ and $ match at each line, and the lazy body stops at the first closing
    // fence. An opening line "```json sender returning" gives the language "json" and the tag
    // "sender returning". A bare fence cannot open a block, because at least one character has to
    // follow the backticks.
    static const QRegularExpression fence(u"^```(\\S+)[ ]?([^\\n]*)\\n(.*?)\\n```$"_s,
                                          QRegularExpression::MultilineOption |
                                              QRegularExpression::DotMatchesEverythingOption);
    QList<Block> blocks;
    for (auto it = fence.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        blocks.append(Block{match.captured(1), match.captured(2).trimmed(), match.captured(3)});
    }
    return blocks;
}

// The document's example values, which the dialogues replace with the real ones.
const QString exampleCode = u"0427"_s;
const QString exampleToken = u"q3Vt0Zb8bX1eW5m2yKc9rR4nT7pL0sD6fG8hJ2kA1uE="_s;
const QString exampleReceiver = u"5B0E3C9A-2F4D-4C1E-9A51-3D2B7E8F6A10"_s;
const QString exampleSender = u"9F1C2B7A-4E3D-4B21-8C6F-0A1B2C3D4E5F"_s;
// The code a wrong hello carries. It has to differ from the receiver's real one, which
// dialoguesAgainstTheReceiver looks after, and substitute leaves it as it is.
const QString refusedCode = u"1111"_s;

// "name: value" lines of a text block, in order.
QList<std::pair<QString, QString>> fields(const QString &body) {
    QList<std::pair<QString, QString>> out;
    for (const QString &line : body.split(u'\n')) {
        const qsizetype colon = line.indexOf(u':');
        // Only the first colon splits, so a value may hold colons itself: "a: b:c" gives "a" and
        // "b:c". Lines without a colon (-1) or starting with one (0) are dropped.
        if (colon > 0)
            out.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return out;
}

} // namespace

class TestProtocolDoc final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        m_blocks = readBlocks();
        // examples compares its count only with the blocks that were found, so an empty list would
        // pass there. This lower bound catches a document or a pattern that no longer fits.
        QVERIFY(m_blocks.size() >= 15);
    }

    // Each example block by itself.
    void examples() {
        int checked = 0;
        for (const Block &block : std::as_const(m_blocks)) {
            const QByteArray body = block.body.toUtf8();
            if (block.tag == u"instance-name"_s) {
                const auto peer = DirectTransport::readInstanceName(block.body.trimmed());
                QVERIFY(peer);
                QCOMPARE(Uuid::text(peer->id), exampleReceiver);
                QCOMPARE(peer->displayName, u"desk"_s);
            } else if (block.tag == u"key-derivation"_s) {
                const auto lines = fields(block.body);
                // The lines come in pairs, a secret and then its key. The even count is checked
                // first because the loop reads lines[i + 1]: four lines are read as 0 and 1, then
                // 2 and 3.
                QCOMPARE(lines.size() % 2, 0);
                for (qsizetype i = 0; i < lines.size(); i += 2) {
                    QCOMPARE(lines[i].first, u"secret"_s);
                    QCOMPARE(lines[i + 1].first, u"key"_s);
                    QCOMPARE(DirectTransport::preSharedKey(lines[i].second).toHex(),
                             lines[i + 1].second.toLatin1());
                }
            } else if (block.tag == u"frame"_s) {
                const auto lines = fields(block.body);
                QCOMPARE(lines.size(), 2);
                // The first line is the payload as text, the second the bytes in hex that go
                // before it on the wire. fromHex skips characters that are not hex digits, so the
                // document may put spaces between the bytes.
                const QByteArray payload = lines[0].second.toUtf8();
                Packet::decode(payload);
                QCOMPARE(DirectWire::frame(payload),
                         QByteArray::fromHex(lines[1].second.toLatin1()) + payload);
            } else if (block.tag == u"hello"_s) {
                const PairingHello hello = PairingHello::decode(body);
                QCOMPARE(Uuid::text(hello.identity), exampleSender);
                // Comparing the two flags with != demands exactly one of them: a hello with both a
                // code and a token fails, and so does one with neither.
                QVERIFY(hello.code.has_value() != hello.token.has_value());
            } else if (block.tag == u"welcome"_s) {
                const PairingWelcome welcome = PairingWelcome::decode(body);
                QCOMPARE(Uuid::text(welcome.identity), exampleReceiver);
                QCOMPARE(welcome.token, exampleToken);
            } else if (block.tag == u"openssl"_s) {
                // The dialogue test later replaces this same key text in the command. If the
                // document held another key, that replacement would find nothing and the command
                // would run with the old key.
                QVERIFY(block.body.contains(
                    QString::fromLatin1(DirectTransport::preSharedKey(exampleCode).toHex())));
            } else if (block.tag.startsWith(u"sender "_s) || block.tag.startsWith(u"receiver "_s)) {
                Packet::decode(body); // played below
            } else {
                // A new kind of example in the document needs a branch here, or it fails.
                QFAIL(qPrintable(u"an example that no test reads: "_s + block.language + u' ' +
                                 block.tag));
            }
            ++checked;
        }
        QCOMPARE(checked, m_blocks.size());
    }

    // The dialogues, in the order a sender lives them: pairing, returning, a refused code; then
    // OpenSSL's own client with the document's command.
    void dialoguesAgainstTheReceiver() {
        // A fixed port: the listener is rebuilt after a pairing and a lost connection.
        Receiver receiver(m_home.path(), m_home.path() + u"/receiver"_s, false,
                          {u"--port"_s, QString::number(freePort())});
        auto code = receiver.waitForEvent("pairingCode");
        QVERIFY(code);
        // Had the receiver drawn the refused code itself, the hello meant to be turned away would
        // carry the right code, so another one is asked for.
        if (str((*code)["code"]) == refusedCode) {
            receiver.command("refresh-code");
            code = receiver.waitForEvent("pairingCode");
            QVERIFY(code);
        }
        m_code = str((*code)["code"]);
        QVERIFY(takeListening(receiver));
        // The identity is read from the advertised name, so m_service has to be filled by
        // takeListening first.
        const auto peer = DirectTransport::readInstanceName(m_service);
        QVERIFY(peer);
        m_receiver = Uuid::text(peer->id);

        for (const QString &dialogue : {u"pairing"_s, u"returning"_s, u"refused"_s}) {
            play(receiver, dialogue);
            // A failed check inside play returns from play only. Without this test the next
            // dialogue would run on half-finished state.
            if (QTest::currentTestFailed())
                return;
        }
        QVERIFY(!m_token.isEmpty());

        // The document's command, with this receiver's port and code.
        const auto command = std::find_if(m_blocks.cbegin(), m_blocks.cend(),
                                          [](const Block &b) { return b.tag == u"openssl"_s; });
        QVERIFY(command != m_blocks.cend());
        QString line = command->body.trimmed();
        line.replace(u"40211"_s, QString::number(m_port));
        line.replace(QString::fromLatin1(DirectTransport::preSharedKey(exampleCode).toHex()),
                     QString::fromLatin1(DirectTransport::preSharedKey(m_code).toHex()));
        // A plain split at spaces knows no quoting or line continuation, so the document's command
        // has to stay on one line without quoted arguments.
        QStringList arguments = line.split(u' ', Qt::SkipEmptyParts);
        const QString program = arguments.takeFirst();
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(program, arguments);
        QVERIFY(openssl.waitForStarted(5000));
        // End of input makes s_client quit after the handshake; with the channel open it would
        // wait for more until the timeout.
        openssl.closeWriteChannel();
        QVERIFY(openssl.waitForFinished(10000));
        const QString output = QString::fromUtf8(openssl.readAll());
        QVERIFY2(output.contains(u"PSK-AES128-GCM-SHA256"_s) && output.contains(u"TLSv1.2"_s),
                 qPrintable(output));
        QVERIFY2(!output.contains(u"alert"_s), qPrintable(output));

        // The refusals of the TLS layer, as the table of refusals gives them.
        QFile file(QStringLiteral(QC_PROTOCOL_DOC));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString document = QString::fromUtf8(file.readAll());
        const QString port = u"127.0.0.1:"_s + QString::number(m_port);
        // Any code but the real one will do: normally 1234, and 4321 when the receiver happens to
        // use 1234.
        const QString wrongKey = QString::fromLatin1(
            DirectTransport::preSharedKey(m_code == u"1234"_s ? u"4321"_s : u"1234"_s).toHex());
        const QString rightKey = QString::fromLatin1(DirectTransport::preSharedKey(m_code).toHex());
        // Each entry pairs s_client options with the alert expected for them. The first has a
        // wrong key under a known identity, the second the right key under an unknown one, the
        // third offers only TLS 1.3, and the last a cipher without a pre-shared key.
        const QList<std::pair<QStringList, int>> refusals{
            {{u"-tls1_2"_s, u"-cipher"_s, u"PSK-AES128-GCM-SHA256"_s, u"-psk_identity"_s, u"pair"_s,
              u"-psk"_s, wrongKey},
             20},
            {{u"-tls1_2"_s, u"-cipher"_s, u"PSK-AES128-GCM-SHA256"_s, u"-psk_identity"_s,
              u"stranger"_s, u"-psk"_s, rightKey},
             115},
            {{u"-tls1_3"_s, u"-psk_identity"_s, u"pair"_s, u"-psk"_s, rightKey}, 70},
            {{u"-tls1_2"_s, u"-cipher"_s, u"AES128-GCM-SHA256"_s}, 40},
        };
        for (const auto &[options, alert] : refusals) {
            // The space after the number makes it match whole, so 70 is not found in 700.
            QVERIFY(document.contains(u"TLS alert "_s + QString::number(alert) + u' '));
            QProcess client;
            client.setProcessChannelMode(QProcess::MergedChannels);
            client.start(u"openssl"_s, QStringList{u"s_client"_s, u"-connect"_s, port} + options);
            QVERIFY(client.waitForStarted(5000));
            client.closeWriteChannel();
            QVERIFY(client.waitForFinished(10000));
            const QString said = QString::fromUtf8(client.readAll());
            QVERIFY2(said.contains(u"SSL alert number "_s + QString::number(alert)),
                     qPrintable(said));
        }
    }

private:
    // Called once, before the dialogues. The port stays good when the listener is rebuilt because
    // the receiver was started with a fixed one.
    bool takeListening(Receiver &receiver) {
        const auto listening = receiver.waitForEvent("listening");
        if (!listening)
            return false;
        m_port = (*listening)["port"].get<quint16>();
        m_service = str((*listening)["service"]);
        return true;
    }

    // Replaces plain text wherever it occurs, so a sample value must not appear in a block with
    // another meaning. The sender's sample identity is kept: the test connects under it. Until a
    // token is known, the sample token stays too.
    QString substitute(QString text) const {
        text.replace(exampleCode, m_code);
        text.replace(exampleReceiver, m_receiver);
        if (!m_token.isEmpty())
            text.replace(exampleToken, m_token);
        return text;
    }

    // Plays one dialogue's blocks in document order over a single connection. Sender blocks are
    // sent, and each receiver block is held against the next packet that arrives.
    void play(Receiver &receiver, const QString &dialogue) {
        QList<Block> steps;
        for (const Block &block : std::as_const(m_blocks)) {
            if (block.tag == u"sender "_s + dialogue || block.tag == u"receiver "_s + dialogue)
                steps.append(block);
        }
        QVERIFY2(steps.size() >= 2, qPrintable(dialogue));
        QVERIFY(steps.first().tag.startsWith(u"sender"_s));

        // The first packet is the hello: it says which key entry the TLS handshake offers.
        const Packet first = Packet::decode(substitute(steps.first().body).toUtf8());
        QCOMPARE(first.kind, Packet::Kind::authenticate);
        const PairingHello hello = PairingHello::decode(first.text.toUtf8());
        PskTestClient client;
        const bool pairing = hello.code.has_value();
        // A hello with a code uses the shared identity "pair"; one with a token uses the sender's
        // own identity, with that token as the secret.
        const QString identity = pairing ? u"pair"_s : Uuid::text(hello.identity);
        // The refused dialogue offers the real code to TLS and a wrong one in the hello.
        const QString secret = pairing ? m_code : *hello.token;
        QVERIFY2(client.connectTo(m_port, identity, secret), qPrintable(client.errorString()));

        for (const Block &step : std::as_const(steps)) {
            // Decoded and encoded again, so the bytes sent are the encoder's form of the packet,
            // not the document's spelling of it.
            const Packet packet = Packet::decode(substitute(step.body).toUtf8());
            if (step.tag.startsWith(u"sender"_s)) {
                QVERIFY(client.sendPacket(packet.encode()));
                continue;
            }
            const auto answer = client.readPacket();
            QVERIFY2(answer, qPrintable(dialogue + u": no answer to a step"_s));
            const Packet actual = Packet::decode(*answer);
            QCOMPARE(actual.kind, packet.kind);
            QCOMPARE(actual.success, packet.success);
            switch (packet.kind) {
            case Packet::Kind::authenticated: {
                const PairingWelcome expected = PairingWelcome::decode(packet.text.toUtf8());
                const PairingWelcome welcome = PairingWelcome::decode(actual.text.toUtf8());
                QCOMPARE(welcome.identity, expected.identity);
                // The first token cannot be known beforehand, so only its length is checked. Once
                // one is held, later welcomes have to repeat it.
                QCOMPARE(welcome.token.size(), 44);
                if (!m_token.isEmpty())
                    QCOMPARE(welcome.token, m_token);
                m_token = welcome.token;
                m_admitted = true;
                break;
            }
            case Packet::Kind::receipt:
                QCOMPARE(actual.id, packet.id);
                QCOMPARE(actual.text, packet.text);
                break;
            case Packet::Kind::rejected:
                QCOMPARE(actual.text, packet.text);
                break;
            default:
                QFAIL("the receiver sends no such packet");
            }
        }
        // One connection at a time: the next dialogue waits until the receiver saw this end. An
        // authenticated end shows in the status; an unauthenticated one leaves it as it was.
        const bool admitted = m_admitted;
        // Cleared for the next dialogue: a refused one would otherwise wait for a disconnect
        // status that does not come.
        m_admitted = false;
        client.close();
        if (!admitted) {
            QTest::qWait(500);
            return;
        }
        QVERIFY(receiver.waitFor([](const json &e) {
            return e.value("event", "") == "status" && e.value("source", "") == "link" &&
                   str(e["text"]).startsWith(u"直连断开"_s);
        }));
    }

    QTemporaryDir m_home;
    QList<Block> m_blocks;
    QString m_code;
    QString m_receiver;
    QString m_token;
    QString m_service;
    quint16 m_port = 0;
    bool m_admitted = false;
};

// A core application without a GUI gives the processes and sockets their event loop and needs no
// display.
QTEST_GUILESS_MAIN(TestProtocolDoc)
#include "tst_protocol_doc.moc"
