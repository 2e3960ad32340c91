/*
 * Checks the handshake, the key derivation and the frame encryption against two JSON files of
 * vectors and between two live ends in one process. A session runs in a fixed order: the
 * receiver's hello, the page's pair or auth, the receiver's answer, the page's proof, and then a
 * protector taken from each end for the frames. Where the vectors supply the nonces and scalars,
 * messages are compared byte for byte; the tests built on fresh random values check only what is
 * accepted and what is refused. The vectors are loaded once, before the tests that index into
 * them.
 */
#include "FrameProtector.h"
#include "PageCrypto.h"
#include "PageHandshake.h"
#include "PageProtocol.h"
#include "PageReady.h"
#include "ReceiverHandshake.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace Qt::StringLiterals;
using PageProtocol::SecretKind;

namespace {

// Gives an empty object when the file is missing, is not JSON or holds no object at its top;
// initTestCase turns that into a failure.
QJsonObject readVectors(const QString &name) {
    QFile file(QStringLiteral(QC_PAGE_VECTORS) + u'/' + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A value that is absent or not a string comes out as an empty array, not as an error.
QByteArray hex(const QJsonValue &value) {
    return QByteArray::fromHex(value.toString().toLatin1());
}

QByteArray utf8(const QJsonValue &value) {
    return value.toString().toUtf8();
}

QUuid uuid(const QJsonValue &value) {
    return QUuid::fromString(value.toString());
}

// The order is that of the wire. A pairing has five messages: hello, pair, the receiver's share,
// the receiver's proof, the page's proof. A returning session has four, as no share is sent:
// hello, auth, the receiver's proof, the page's proof.
QList<QByteArray> messages(const QJsonObject &session) {
    QList<QByteArray> out;
    for (const QJsonValue &message : session.value(u"messages"_s).toArray())
        out.append(hex(message.toObject().value(u"bytes"_s)));
    return out;
}

// The two ends of a session of the vectors, fed the vectors' nonces and scalars.
struct Ends {
    ReceiverHandshake receiver;
    PageHandshake page;
    // The receiver needs its nonce here because hello() already carries it; the page is given its
    // nonce, and for a pairing its scalar, later through pair() or auth().
    explicit Ends(const QJsonObject &s, bool locked = false)
        : receiver(uuid(s[u"receiver"_s]), utf8(s[u"origin"_s]), utf8(s[u"name"_s]), locked,
                   hex(s[u"nonceR"_s])),
          page(utf8(s[u"origin"_s])) {}
};

// A frame with one bit flipped.
QByteArray flipped(QByteArray frame, qsizetype byte) {
    // The frame was passed by value, so the caller's copy stays intact and can still be tried
    // afterwards. The byte must lie within the frame.
    frame[byte] = char(frame[byte] ^ 0x01);
    return frame;
}

// A fresh pairing between the two ends with random nonces and scalars; the two protectors.
std::pair<FrameProtector, FrameProtector> pairFresh() {
    // Any step that fails returns two default-made protectors, whose isValid() is false. Both ends
    // must be given the same origin and the same code, or the proofs would not match.
    const QUuid receiverId = QUuid::createUuid();
    ReceiverHandshake receiver(receiverId, "http://desk.local:47615", "desk", false);
    PageHandshake page("http://desk.local:47615");
    // The || runs left to right: the page has read the hello before pair() builds its message from
    // it.
    if (!page.readHello(receiver.hello()) || !receiver.read(page.pair(SecretKind::code, "0427")))
        return {};
    const auto answer = receiver.answerPair("0427");
    if (!answer || !page.readShare(answer->first))
        return {};
    const auto proof = page.readReceiverProof(answer->second);
    if (!proof || !receiver.finish(*proof))
        return {};
    // The page's protector comes first and the receiver's second; the callers unpack them in that
    // order.
    return {page.takeProtector(), receiver.takeProtector()};
}

} // namespace

class TestPageCrypto final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before the other slots and skips them if it fails. Without the two checks
    // for emptiness, a missing file would leave the loops over its arrays with nothing to do, and
    // those tests would pass.
    void initTestCase() {
        QVERIFY(PageCrypto::available());
        m_draft = readVectors(u"cpace-ristretto255.json"_s);
        m_own = readVectors(u"page-protocol.json"_s);
        QVERIFY(!m_draft.isEmpty());
        QVERIFY(!m_own.isEmpty());
    }

    // The CPace draft's published vectors for ristretto255 with SHA-512.
    void draftStringUtilities() {
        for (const QJsonValue &v : m_draft[u"prependLen"_s].toArray())
            QCOMPARE(PageCrypto::prependLen(hex(v[u"data"_s])).toHex(), v[u"out"_s].toString().toLatin1());
        const QJsonArray parts = m_draft[u"lvCat"_s][u"parts"_s].toArray();
        QCOMPARE(PageCrypto::lvCat({hex(parts[0]), hex(parts[1]), hex(parts[2]), hex(parts[3])}),
                 hex(m_draft[u"lvCat"_s][u"out"_s]));
    }

    // Follows the exchange from generator string to hash, generator, shares, shared point and
    // session key. QCOMPARE leaves at the first mismatch, so the line that fails names the step
    // that went wrong.
    void draftCpace() {
        const QJsonObject v = m_draft[u"cpace"_s].toObject();
        const QByteArray prs = hex(v[u"PRS"_s]), ci = hex(v[u"CI"_s]), sid = hex(v[u"sid"_s]);
        QCOMPARE(PageCrypto::generatorString("CPaceRistretto255", prs, ci, sid, 128),
                 hex(v[u"generatorString"_s]));
        QCOMPARE(PageCrypto::sha512(hex(v[u"generatorString"_s])), hex(v[u"generatorHash"_s]));
        QCOMPARE(PageCrypto::cpaceGenerator(prs, ci, sid), hex(v[u"g"_s]));

        const Cpace a(prs, ci, sid, hex(v[u"ya"_s]));
        const Cpace b(prs, ci, sid, hex(v[u"yb"_s]));
        QCOMPARE(a.share(), hex(v[u"Ya"_s]));
        QCOMPARE(b.share(), hex(v[u"Yb"_s]));
        // Each side multiplies the other's share by its own scalar, and both must land on the same
        // K.
        QCOMPARE(PageCrypto::scalarMult(hex(v[u"ya"_s]), b.share()), hex(v[u"K"_s]));
        QCOMPARE(PageCrypto::scalarMult(hex(v[u"yb"_s]), a.share()), hex(v[u"K"_s]));

        const QByteArray ada = hex(v[u"ADa"_s]), adb = hex(v[u"ADb"_s]);
        // Each end passes its own associated data first and the peer's second, so the arguments
        // swap between the two calls. The role settles whose part goes first in the hash, and so
        // both reach the same ISK_IR.
        QCOMPARE(a.finish(Cpace::Role::initiator, b.share(), ada, adb), hex(v[u"ISK_IR"_s]));
        QCOMPARE(b.finish(Cpace::Role::responder, a.share(), adb, ada), hex(v[u"ISK_IR"_s]));
    }

    void draftInvalidPoints() {
        const QJsonObject valid = m_draft[u"scalarMult"_s].toObject();
        // A good point with the same scalar must work first, so that the refusals below are due to
        // the points alone.
        QCOMPARE(PageCrypto::scalarMult(hex(valid[u"s"_s]), hex(valid[u"X"_s])), hex(valid[u"out"_s]));
        const QJsonObject v = m_draft[u"cpace"_s].toObject();
        const Cpace a(hex(v[u"PRS"_s]), hex(v[u"CI"_s]), hex(v[u"sid"_s]), hex(v[u"ya"_s]));
        for (const QJsonValue &point : m_draft[u"invalidPoints"_s].toArray()) {
            QVERIFY(!PageCrypto::scalarMult(hex(valid[u"s"_s]), hex(point)));
            QVERIFY(!a.finish(Cpace::Role::initiator, hex(point), "ADa", "ADb"));
        }
        // A valid share with its last byte gone: 31 bytes in place of 32.
        QVERIFY(!a.finish(Cpace::Role::initiator, hex(v[u"Yb"_s]).first(31), "ADa", "ADb"));
    }

    // Our own vectors: the key derivation and the frames.
    void derive() {
        // The label is stored as plain text and the other fields as hex, so it alone goes through
        // utf8().
        for (const QJsonValue &v : m_own[u"derive"_s].toArray())
            QCOMPARE(PageCrypto::derive(hex(v[u"ikm"_s]), utf8(v[u"label"_s]), hex(v[u"transcriptHash"_s])),
                     hex(v[u"out"_s]));
    }

    void frames() {
        for (const QJsonValue &v : m_own[u"frames"_s].toArray()) {
            const QByteArray key = hex(v[u"key"_s]);
            // The counter is a string of digits in the vectors: a JSON number held as a double is
            // exact only up to 2^53, short of the 64 bits a counter can use.
            const quint64 counter = v[u"counter"_s].toString().toULongLong();
            const QByteArray frame = hex(v[u"frame"_s]);
            QCOMPARE(FrameProtector::sealAt(key, counter, hex(v[u"plaintext"_s])), frame);
            QCOMPARE(FrameProtector::openAt(key, counter, frame), hex(v[u"plaintext"_s]));
            // A frame opens under its own counter alone; this is what lets the reader notice a
            // frame that is replayed or out of turn.
            QVERIFY(!FrameProtector::openAt(key, counter + 1, frame));
        }
    }

    // Whole sessions: both ends reproduce every message and frame of the vectors.
    void pairing_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("four-digit code") << u"pairingCode"_s;
        QTest::newRow("link secret, non-ASCII name, IP origin") << u"pairingLink"_s;
    }

    void pairing() {
        QFETCH(QString, name);
        const QJsonObject s = m_own[name].toObject();
        const QList<QByteArray> m = messages(s);
        const auto kind = SecretKind(s[u"kind"_s].toInt());
        Ends ends(s);

        QCOMPARE(ends.receiver.hello(), m[0]);
        QVERIFY(ends.page.readHello(m[0]));
        QCOMPARE(ends.page.receiver(), uuid(s[u"receiver"_s]));
        QCOMPARE(ends.page.name(), utf8(s[u"name"_s]));
        QVERIFY(!ends.page.pairingLocked());
        // The page uses pageSecret and the receiver, below, uses secret. They are separate fields
        // so that the same steps can also play a session in which the two disagree.
        QCOMPARE(ends.page.pair(kind, hex(s[u"pageSecret"_s]), hex(s[u"nonceP"_s]), hex(s[u"ya"_s])), m[1]);

        QCOMPARE(ends.receiver.read(m[1]), ReceiverHandshake::Request::pair);
        QCOMPARE(ends.receiver.secretKind(), kind);
        const auto answer = ends.receiver.answerPair(hex(s[u"secret"_s]), hex(s[u"yb"_s]));
        QVERIFY(answer);
        QCOMPARE(answer->first, m[2]);
        QCOMPARE(answer->second, m[3]);

        QVERIFY(ends.page.readShare(m[2]));
        QCOMPARE(ends.page.readReceiverProof(m[3]), m[4]);
        QVERIFY(ends.receiver.finish(m[4]));

        // Taken only after both proofs were accepted; a receiver that refused the proof hands out
        // a protector that is not valid.
        FrameProtector page = ends.page.takeProtector();
        FrameProtector receiver = ends.receiver.takeProtector();
        checkTraffic(s, page, receiver);

        // The first frame carries the receiver's ready message. In a pairing it brings the page a
        // key of full length; in a returning session the key is empty.
        const auto ready = PageReady::read(hex(s[u"frames"_s][0][u"plaintext"_s]));
        QVERIFY(ready);
        QCOMPARE(ready->receiver, uuid(s[u"receiver"_s]));
        QCOMPARE(ready->key.size(), PageProtocol::keyLength);
        QCOMPARE(ready->deviceName, u"Safari · iPhone"_s);
        // Writing out what was read and reading it again must give an equal value, so no field is
        // lost on the way.
        QCOMPARE(PageReady::read(ready->plaintext()), ready);
    }

    void wrongCodeFailsBothWays() {
        const QJsonObject s = m_own[u"pairingWrongCode"_s].toObject();
        const QList<QByteArray> m = messages(s);
        // A session that fails at the proofs never reaches its traffic, so the vectors hold no
        // frames for it.
        QVERIFY(!s.contains(u"frames"_s));
        Ends ends(s);
        QVERIFY(ends.page.readHello(m[0]));
        QCOMPARE(ends.page.pair(SecretKind::code, hex(s[u"pageSecret"_s]), hex(s[u"nonceP"_s]),
                                hex(s[u"ya"_s])), m[1]);
        QVERIFY(ends.receiver.read(m[1]));
        const auto answer = ends.receiver.answerPair(hex(s[u"secret"_s]), hex(s[u"yb"_s]));
        // The receiver still answers here, as it cannot tell that the codes differ until it sees
        // the page's proof.
        QVERIFY(answer);
        QCOMPARE(answer->second, m[3]);
        QVERIFY(ends.page.readShare(m[2]));
        // The page refuses the receiver's proof...
        QVERIFY(!ends.page.readReceiverProof(m[3]));
        QCOMPARE(ends.page.failure(), PageProtocol::wrongCode);
        // ...and the receiver the proof that a page with the wrong code would send regardless.
        QCOMPARE(ends.page.pageProof(), m[4]);
        QVERIFY(!ends.receiver.finish(m[4]));
        QCOMPARE(ends.receiver.failure(), PageProtocol::wrongCode);
        // After the refusal no usable keys come out, so a caller cannot go on to traffic by
        // mistake.
        QVERIFY(!ends.receiver.takeProtector().isValid());
    }

    void returning() {
        const QJsonObject s = m_own[u"returning"_s].toObject();
        const QList<QByteArray> m = messages(s);
        // The receiver is locked against pairing throughout; a device that already has a key must
        // get in all the same.
        Ends ends(s, true);
        QCOMPARE(ends.receiver.hello(), m[0]);
        QVERIFY(ends.page.readHello(m[0]));
        QVERIFY(ends.page.pairingLocked());
        QCOMPARE(ends.page.auth(uuid(s[u"device"_s]), hex(s[u"pageKey"_s]), hex(s[u"nonceP"_s])), m[1]);
        QCOMPARE(ends.receiver.read(m[1]), ReceiverHandshake::Request::auth);
        QCOMPARE(ends.receiver.device(), uuid(s[u"device"_s]));
        QCOMPARE(ends.receiver.answerAuth(hex(s[u"key"_s])), m[2]);
        QCOMPARE(ends.page.readReceiverProof(m[2]), m[3]);
        QVERIFY(ends.receiver.finish(m[3]));
        FrameProtector page = ends.page.takeProtector();
        FrameProtector receiver = ends.receiver.takeProtector();
        checkTraffic(s, page, receiver);
        const auto ready = PageReady::read(hex(s[u"frames"_s][0][u"plaintext"_s]));
        QVERIFY(ready);
        QVERIFY(ready->key.isEmpty());
    }

    // The counterpart of the wrong code for a known device: the page's pageKey differs from the
    // receiver's key, both ends refuse, and the failure is notAuthenticated in place of wrongCode.
    void returningWithWrongKeyFailsBothWays() {
        const QJsonObject s = m_own[u"returningWrongKey"_s].toObject();
        const QList<QByteArray> m = messages(s);
        Ends ends(s, true);
        QVERIFY(ends.page.readHello(m[0]));
        QCOMPARE(ends.page.auth(uuid(s[u"device"_s]), hex(s[u"pageKey"_s]), hex(s[u"nonceP"_s])), m[1]);
        QVERIFY(ends.receiver.read(m[1]));
        QCOMPARE(ends.receiver.answerAuth(hex(s[u"key"_s])), m[2]);
        QVERIFY(!ends.page.readReceiverProof(m[2]));
        QCOMPARE(ends.page.failure(), PageProtocol::notAuthenticated);
        // pageProof() still yields the proof after the page has given up, which lets the test hand
        // it to the receiver and check that end by itself.
        QCOMPARE(ends.page.pageProof(), m[3]);
        QVERIFY(!ends.receiver.finish(m[3]));
        QCOMPARE(ends.receiver.failure(), PageProtocol::notAuthenticated);
    }

    // Frames that must close the connection: each refused, and nothing opens afterwards.
    void refusedFrames_data() {
        // The numbers select the cases of the switch in refusedFrames; a new row needs a case of
        // its own there.
        QTest::addColumn<int>("attack");
        QTest::newRow("replayed") << 0;
        QTest::newRow("reordered") << 1;
        QTest::newRow("ciphertext modified") << 2;
        QTest::newRow("tag modified") << 3;
        QTest::newRow("cut short") << 4;
        QTest::newRow("sent back to its sender") << 5;
        QTest::newRow("empty") << 6;
        QTest::newRow("over the limit") << 7;
    }

    void refusedFrames() {
        QFETCH(int, attack);
        auto [page, receiver] = pairFresh();
        QVERIFY(page.isValid() && receiver.isValid());
        const QByteArray first = page.seal(pagePacketPlaintext(R"({"kind":"key"})"));
        const QByteArray second = page.seal(pagePacketPlaintext(R"({"kind":"transcript"})"));
        const QByteArray third = page.seal("\x01{}");
        // With the first frame opened, the second is the one due next. It is held back so that it
        // can be tried, unharmed, after the bad one.
        QVERIFY(receiver.open(first));
        QByteArray bad;
        switch (attack) {
        case 0: bad = first; break;
        // The third frame comes one place too early, while the receiver waits for the second.
        case 1: bad = third; break;
        case 2: bad = flipped(second, 3); break;
        case 3: bad = flipped(second, second.size() - 1); break;
        case 4: bad = second.first(second.size() - 1); break;
        // This case checks and returns by itself, because its frame is sealed by the receiver and
        // not by the page.
        case 5: {
            // The receiver's own frame, reflected: it opens under neither of its keys.
            const QByteArray own = receiver.seal(pagePacketPlaintext(R"({"kind":"receipt"})"));
            QVERIFY(!receiver.open(own));
            QVERIFY(receiver.refused());
            QVERIFY(!receiver.open(second));
            return;
        }
        case 6: bad = QByteArray(); break;
        case 7: bad = QByteArray(PageProtocol::maximumFrameLength + 1, 'x'); break;
        }
        QVERIFY(!receiver.open(bad));
        // The refusal is lasting: refused() stays true, and a frame that would have opened a
        // moment ago is turned away too.
        QVERIFY(receiver.refused());
        // Even the frame that was due next no longer opens.
        QVERIFY(!receiver.open(second));
    }

    void framesInOrderOpen() {
        auto [page, receiver] = pairFresh();
        for (int i = 0; i < 3; ++i) {
            // The texts are 1, 1001 and 2001 bytes long: the type byte alone at first, then with
            // 1000 and 2000 letters behind it.
            const QByteArray text = "\x01" + QByteArray(i * 1000, char('a' + i));
            QCOMPARE(receiver.open(page.seal(text)), text);
            QCOMPARE(page.open(receiver.seal(text)), text);
        }
        // Each direction keeps its own count, so three rounds both ways make 3 for each and not 6.
        QCOMPARE(page.sent(), 3u);
        QCOMPARE(receiver.received(), 3u);
        // The largest plaintext fits; one byte more is not sealed.
        const QByteArray largest(PageProtocol::maximumPlaintextLength, '\x01');
        QCOMPARE(receiver.open(page.seal(largest))->size(), largest.size());
        // seal() reports a plaintext that is too long by returning an empty array, so a caller has
        // to check for that before sending.
        QVERIFY(page.seal(QByteArray(largest + 'x')).isEmpty());
    }

    // Both pairings use the same code and origin, yet their random nonces and scalars give
    // different keys. The frame then opens at its own receiver, which shows that it was refused
    // for its session and not for its content.
    void freshSessionsDiffer() {
        auto [page1, receiver1] = pairFresh();
        auto [page2, receiver2] = pairFresh();
        QVERIFY(page1.isValid() && page2.isValid());
        const QByteArray frame = page1.seal("\x01{}");
        QVERIFY(!receiver2.open(frame));
        QCOMPARE(receiver1.open(frame), QByteArray("\x01{}"));
    }

    // Handshake messages that the receiver closes on, before any attempt could count.
    void badFirstMessages_data() {
        QTest::addColumn<QByteArray>("message");
        // A well-formed pair message of 51 bytes: the type 2, the version 1, the secret kind 2,
        // then 16 bytes of nonce and 32 of share. The rows below each spoil one part of it or put
        // another message in its place.
        const QByteArray pair = QByteArray("\x02\x01\x02", 3) + QByteArray(48, '\x07');
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("unknown type") << QByteArray("\x09") + pair.sliced(1);
        QTest::newRow("pair one byte short") << pair.chopped(1);
        QTest::newRow("pair one byte long") << pair + 'x';
        QTest::newRow("pair of version 2") << QByteArray("\x02\x02\x02", 3) + pair.sliced(3);
        QTest::newRow("unknown secret kind") << QByteArray("\x02\x01\x03", 3) + pair.sliced(3);
        // The length 3 is needed here: without it the array would end before the zero byte, and
        // the row would test a message that is too short.
        QTest::newRow("secret kind 0") << QByteArray("\x02\x01\x00", 3) + pair.sliced(3);
        QTest::newRow("auth one byte short") << QByteArray("\x04\x01", 2) + QByteArray(31, '\x07');
        // The right length for a page's proof, but out of turn: the first message must be pair or
        // auth.
        QTest::newRow("page proof first") << QByteArray("\x06") + QByteArray(32, '\x07');
    }

    void badFirstMessages() {
        QFETCH(QByteArray, message);
        ReceiverHandshake receiver(QUuid::createUuid(), "http://desk.local:1", "desk", false);
        QVERIFY(!receiver.read(message));
        QCOMPARE(receiver.failure(), PageProtocol::badMessage);
        // Once the first message is refused, the later steps must refuse as well, even with input
        // of the right form.
        QVERIFY(!receiver.answerPair("0427"));
        QVERIFY(!receiver.finish(QByteArray(QByteArray("\x06") + QByteArray(32, '\x07'))));
    }

    // A share that is the identity or no canonical encoding gives no answer (no attempt).
    void invalidSharesAreRefused() {
        for (const QJsonValue &point : m_draft[u"invalidPoints"_s].toArray()) {
            ReceiverHandshake receiver(QUuid::createUuid(), "http://desk.local:1", "desk", false);
            const QByteArray pair = QByteArray("\x02\x01\x02", 3) + QByteArray(16, '\x07') + hex(point);
            // read() accepts the message, since its form is right; the point itself is tested only
            // when answerPair() computes with it.
            QCOMPARE(receiver.read(pair), ReceiverHandshake::Request::pair);
            QVERIFY(!receiver.answerPair("0427"));
            QCOMPARE(receiver.failure(), PageProtocol::badMessage);

            PageHandshake page("http://desk.local:1");
            QVERIFY(page.readHello(receiver.hello()));
            // The page has to send its own pair message first, so that it is waiting for a share
            // when the bad one arrives.
            QVERIFY(!page.pair(SecretKind::code, "0427").isEmpty());
            QVERIFY(!page.readShare(QByteArray(QByteArray("\x03") + hex(point))));
            QCOMPARE(page.failure(), PageProtocol::badMessage);
        }
    }

    void helloNameIsCutAtACharacter() {
        // The character U+4E66 takes three bytes in UTF-8.
        const QByteArray long3 = QString(100, QChar(0x4E66)).toUtf8(); // 300 bytes
        ReceiverHandshake receiver(QUuid::createUuid(), "http://desk.local:1", long3, false);
        QCOMPARE(receiver.hello().size(), PageProtocol::helloMinimumLength + 255);
        PageHandshake page("http://desk.local:1");
        QVERIFY(page.readHello(receiver.hello()));
        // The name is cut to 255 bytes, which hold 255 / 3 = 85 whole characters.
        QCOMPARE(QString::fromUtf8(page.name()), QString(85, QChar(0x4E66)));

        // A hello must be exactly as long as its contents say: a byte too many is refused, and so
        // is one cut to 34 bytes. Each check uses a new page, so nothing is left over from an
        // earlier hello.
        QVERIFY(!PageHandshake("o").readHello(QByteArray(receiver.hello() + 'x')));
        QVERIFY(!PageHandshake("o").readHello(receiver.hello().first(34)));
        QByteArray otherVersion = receiver.hello();
        // The second byte is the version, as in the pair message.
        otherVersion[1] = '\x02';
        QVERIFY(!PageHandshake("o").readHello(otherVersion));
    }

    // The origin and the receiver's identity are bound into the keys.
    void otherOriginFailsConfirmation() {
        ReceiverHandshake receiver(QUuid::createUuid(), "http://desk.local:47615", "desk", false);
        PageHandshake page("http://evil.example:47615");
        QVERIFY(page.readHello(receiver.hello()));
        QVERIFY(receiver.read(page.pair(SecretKind::link, QByteArray(16, '\x05'))));
        const auto answer = receiver.answerPair(QByteArray(16, '\x05'));
        QVERIFY(answer);
        QVERIFY(page.readShare(answer->first));
        // The secret is the same at both ends and the share is accepted; the differing origins
        // show only here, in the proof, and are reported like a wrong code.
        QVERIFY(!page.readReceiverProof(answer->second));
        QCOMPARE(page.failure(), PageProtocol::wrongCode);
    }

    void readyIsChecked_data() {
        QTest::addColumn<QByteArray>("plaintext");
        // The closing brace is left off so that the rows can add a key field or close the object
        // as it is.
        const QByteArray ok = R"({"receiver":"5B0E3C9A-2F4D-4C1E-9A51-3D2B7E8F6A10","name":"d","version":"1","device":"9F1C2B7A-4E3D-4B21-8C6F-0A1B2C3D4E5F","deviceName":"x")";
        // The JSON is complete here; only the leading type byte is wrong, 1 for a packet where 2
        // marks a ready message.
        QTest::newRow("packet type") << "\x01" + ok + "}";
        QTest::newRow("not JSON") << QByteArray("\x02{");
        QTest::newRow("no deviceName") << QByteArray(R"({"receiver":"5B0E3C9A-2F4D-4C1E-9A51-3D2B7E8F6A10","name":"d","version":"1","device":"9F1C2B7A-4E3D-4B21-8C6F-0A1B2C3D4E5F"})").prepend('\x02');
        // A key may be empty, as for a returning device, but one that is given must have the full
        // length.
        QTest::newRow("short key") << "\x02" + ok + R"(,"key":"AAAA"})";
        QTest::newRow("key not a string") << "\x02" + ok + R"(,"key":7})";
    }

    void readyIsChecked() {
        QFETCH(QByteArray, plaintext);
        QVERIFY(!PageReady::read(plaintext));
    }

private:
    // Replays the frames of a session in their recorded order. Both protectors must be unused,
    // because the count of frames sent goes into each frame: one seal() beforehand would make all
    // later frames of that sender differ from the vectors.
    void checkTraffic(const QJsonObject &s, FrameProtector &page, FrameProtector &receiver) {
        QCOMPARE(receiver.sent(), 0u);
        for (const QJsonValue &value : s[u"frames"_s].toArray()) {
            const QJsonObject f = value.toObject();
            const bool fromPage = f[u"from"_s].toString() == u"page"_s;
            // References, so that the counts advance in the caller's protectors and not in copies
            // that would start again with each frame.
            FrameProtector &sender = fromPage ? page : receiver;
            FrameProtector &reader = fromPage ? receiver : page;
            const QByteArray frame = sender.seal(hex(f[u"plaintext"_s]));
            QCOMPARE(frame, hex(f[u"frame"_s]));
            QCOMPARE(reader.open(frame), hex(f[u"plaintext"_s]));
        }
    }

    // Both objects are filled by initTestCase and shared by the tests after it.
    QJsonObject m_draft;
    QJsonObject m_own;
};

// No application object is created; the tests call the code directly and need no event loop.
QTEST_APPLESS_MAIN(TestPageCrypto)
#include "tst_page_crypto.moc"
