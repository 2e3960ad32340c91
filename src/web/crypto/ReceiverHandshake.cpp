/*
 * Runs the receiver's side of the handshake. The constructor builds the hello; read() takes the
 * page's first message and tells which answer is due, answerPair() or answerAuth(); finish()
 * checks the page's proof and sets up the frame keys. The steps share m_transcript, which has to
 * grow by the same messages in the same order as the page's, and m_secret, which fail() and a
 * successful finish() wipe.
 */
#include "ReceiverHandshake.h"

#include "PageLabels.h"

using namespace PageProtocol;

namespace {
QByteArray message(Message type, QByteArrayView body) {
    QByteArray out(1, char(type));
    out.append(body.data(), body.size());
    return out;
}
} // namespace

ReceiverHandshake::ReceiverHandshake(const QUuid &receiver, QByteArrayView origin,
                                     QByteArrayView name, bool pairingLocked, QByteArray nonce)
    : m_ci(PageCrypto::channelIdentifier(receiver, origin)),
      m_nonce(nonce.size() == nonceLength ? std::move(nonce) : PageCrypto::randomBytes(nonceLength)),
      m_transcript(std::make_unique<PageTranscript>(m_ci)) {
    m_hello.reserve(helloMinimumLength + maximumNameLength);
    m_hello.append(char(Message::hello));
    m_hello.append(char(version));
    m_hello.append(char(pairingLocked ? helloFlagLocked : 0));
    m_hello.append(m_nonce);
    m_hello.append(receiver.toRfc4122());
    // Cut at a character boundary: never inside a UTF-8 sequence.
    qsizetype cut = std::min(name.size(), maximumNameLength);
    // name[cut] is the first byte left out; a continuation byte there means that the cut splits a
    // character. 128 two-byte characters are 256 bytes: cut starts at 255, meets a second byte,
    // and goes back to 254.
    if (cut < name.size())
        while (cut > 0 && (quint8(name[cut]) & 0xc0) == 0x80)
            --cut;
    m_hello.append(name.first(cut));
    m_transcript->add(m_hello);
}

ReceiverHandshake::~ReceiverHandshake() {
    PageCrypto::wipe(m_secret);
}

bool ReceiverHandshake::fail(Close code) {
    m_state = State::failed;
    m_failure = code;
    PageCrypto::wipe(m_secret);
    return false;
}

std::optional<ReceiverHandshake::Request> ReceiverHandshake::read(QByteArrayView bytes) {
    if (m_state != State::hello || bytes.isEmpty() || bytes.size() > pairLength || m_nonce.isEmpty()) {
        fail(badMessage);
        return std::nullopt;
    }
    const auto type = Message(quint8(bytes[0]));
    // The kind is compared before the cast, so m_kind is set here only to one of the two listed
    // values.
    if (type == Message::pair && bytes.size() == pairLength && quint8(bytes[1]) == version &&
        (quint8(bytes[2]) == quint8(SecretKind::link) || quint8(bytes[2]) == quint8(SecretKind::code))) {
        m_kind = SecretKind(quint8(bytes[2]));
        m_first = bytes.toByteArray();
        m_transcript->add(m_first);
        m_state = State::paired;
        return Request::pair;
    }
    if (type == Message::auth && bytes.size() == authLength && quint8(bytes[1]) == version) {
        // Bytes 2 to 17 are the device id. The page's nonce in 18 to 33 is not read out; it counts
        // through the transcript hash.
        m_device = QUuid::fromRfc4122(bytes.sliced(2, 16));
        m_first = bytes.toByteArray();
        m_transcript->add(m_first);
        m_state = State::authed;
        return Request::auth;
    }
    fail(badMessage);
    return std::nullopt;
}

std::optional<std::pair<QByteArray, QByteArray>>
ReceiverHandshake::answerPair(QByteArrayView secret, QByteArray scalar) {
    if (m_state != State::paired) {
        fail(badMessage);
        return std::nullopt;
    }
    // The pair message holds type, version and kind, then the nonce at 3 to 18 and the share at 19
    // to 50. read() has checked its length of 51, so these slices are in range.
    const QByteArray pageNonce = m_first.sliced(3, nonceLength);
    const QByteArray sid = m_nonce + pageNonce;
    const QByteArrayView pageShare = QByteArrayView(m_first).sliced(19, pointLength);
    const QByteArrayView pageAd = QByteArrayView(m_first).sliced(1, 2);
    const char ownAd[] = {char(version)};
    QByteArray prs = PageCrypto::passwordString(m_kind, secret);
    const Cpace cpace(prs, m_ci, sid, std::move(scalar));
    PageCrypto::wipe(prs);
    auto isk = cpace.finish(Cpace::Role::responder, pageShare, QByteArrayView(ownAd, 1), pageAd);
    // Nothing comes back for an invalid page share, and also when the receiver's own share could
    // not be made.
    if (!isk) {
        fail(badMessage);
        return std::nullopt;
    }
    m_secret = std::move(*isk);
    QByteArray share = message(Message::share, cpace.share());
    // Added before the proof is derived: the page has read the share by then and hashes it too.
    m_transcript->add(share);
    QByteArray proof = message(Message::receiverProof,
                               PageCrypto::derive(m_secret, PageLabels::pairReceiverProof,
                                                  m_transcript->hash()));
    m_transcript->add(proof);
    m_state = State::answered;
    // To be sent in this order, since on the pairing path the page takes the proof only after the
    // share.
    return std::pair{std::move(share), std::move(proof)};
}

QByteArray ReceiverHandshake::answerAuth(QByteArrayView deviceKey) {
    if (m_state != State::authed || deviceKey.size() != keyLength) {
        fail(badMessage);
        return {};
    }
    m_secret = deviceKey.toByteArray();
    QByteArray proof = message(Message::receiverProof,
                               PageCrypto::derive(m_secret, PageLabels::authReceiverProof,
                                                  m_transcript->hash()));
    m_transcript->add(proof);
    m_state = State::answered;
    return proof;
}

bool ReceiverHandshake::finish(QByteArrayView bytes) {
    if (m_state != State::answered || bytes.size() != proofMessageLength ||
        Message(quint8(bytes[0])) != Message::pageProof)
        return fail(badMessage);
    // Both paths arrive here in the state answered, so the type byte of the page's first message
    // tells them apart.
    const bool pairing = Message(quint8(m_first[0])) == Message::pair;
    const QByteArray expected = PageCrypto::derive(
        m_secret, pairing ? PageLabels::pairPageProof : PageLabels::authPageProof,
        m_transcript->hash());
    if (expected.size() != proofLength || !PageCrypto::equal(expected, bytes.sliced(1)))
        return fail(pairing ? wrongCode : notAuthenticated);
    // The page derives its frame keys after adding its own proof, so the proof must go in before
    // this hash.
    m_transcript->add(bytes);
    const QByteArray hash = m_transcript->hash();
    m_protector = FrameProtector(PageCrypto::derive(m_secret, PageLabels::receiverToPage, hash),
                                 PageCrypto::derive(m_secret, PageLabels::pageToReceiver, hash));
    PageCrypto::wipe(m_secret);
    if (!m_protector.isValid())
        return fail(internalError);
    m_state = State::done;
    return true;
}
