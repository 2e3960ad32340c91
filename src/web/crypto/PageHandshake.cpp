/*
 * Plays the page's side of the handshake as a state machine. A step runs only in the state that
 * the step before it set, and a misplaced, malformed or wrong message ends the run through fail().
 * Messages sent and received go into one transcript in wire order. Proofs and frame keys are
 * derived from its hash and m_secret, so both ends must add the same bytes at the same points.
 */
#include "PageHandshake.h"

#include "PageLabels.h"

using namespace PageProtocol;

PageHandshake::PageHandshake(QByteArrayView origin) : m_origin(origin.toByteArray()) {}

PageHandshake::~PageHandshake() {
    PageCrypto::wipe(m_secret);
}

// No step accepts the failed state, so the object cannot be used for another run. Returns false so
// that callers can return the call itself.
bool PageHandshake::fail(Close code) {
    m_state = State::failed;
    m_failure = code;
    m_cpace.reset();
    PageCrypto::wipe(m_secret);
    return false;
}

// Bytes: type 0, version 1, flags 2, nonce 3 to 18, receiver id 19 to 34, then the name; 35 to 290
// in all. The length tests come first because the others index into the message.
bool PageHandshake::readHello(QByteArrayView bytes) {
    if (m_state != State::start || bytes.size() < helloMinimumLength ||
        bytes.size() > helloMinimumLength + maximumNameLength ||
        Message(quint8(bytes[0])) != Message::hello || quint8(bytes[1]) != version)
        return fail(badMessage);
    m_locked = quint8(bytes[2]) & helloFlagLocked;
    m_hello = bytes.toByteArray();
    m_receiver = QUuid::fromRfc4122(bytes.sliced(19, 16));
    m_name = bytes.sliced(helloMinimumLength).toByteArray();
    m_transcript = std::make_unique<PageTranscript>(PageCrypto::channelIdentifier(m_receiver, m_origin));
    m_transcript->add(m_hello);
    m_state = State::hello;
    return true;
}

QByteArray PageHandshake::pair(SecretKind kind, QByteArrayView secret, QByteArray nonce,
                               QByteArray scalar) {
    if (m_state != State::hello) {
        fail(badMessage);
        return {};
    }
    if (nonce.size() != nonceLength)
        nonce = PageCrypto::randomBytes(nonceLength);
    // The receiver's nonce comes first, as in ReceiverHandshake::answerPair; the other order would
    // give another generator and another key.
    const QByteArray sid = m_hello.sliced(3, nonceLength) + nonce;
    QByteArray prs = PageCrypto::passwordString(kind, secret);
    m_cpace = std::make_unique<Cpace>(prs, PageCrypto::channelIdentifier(m_receiver, m_origin), sid,
                                      std::move(scalar));
    PageCrypto::wipe(prs);
    if (m_cpace->share().size() != pointLength) {
        fail(internalError);
        return {};
    }
    m_first.clear();
    m_first.append(char(Message::pair));
    m_first.append(char(version));
    m_first.append(char(kind));
    m_first.append(nonce);
    m_first.append(m_cpace->share());
    m_transcript->add(m_first);
    m_state = State::paired;
    return m_first;
}

QByteArray PageHandshake::auth(const QUuid &device, QByteArrayView deviceKey, QByteArray nonce) {
    if (m_state != State::hello || deviceKey.size() != keyLength) {
        fail(badMessage);
        return {};
    }
    if (nonce.size() != nonceLength)
        nonce = PageCrypto::randomBytes(nonceLength);
    // No CPace on this path: the device key takes the place of the ISK in the derivations.
    m_secret = deviceKey.toByteArray();
    m_first.clear();
    m_first.append(char(Message::auth));
    m_first.append(char(version));
    m_first.append(device.toRfc4122());
    m_first.append(nonce);
    m_transcript->add(m_first);
    m_state = State::authed;
    return m_first;
}

bool PageHandshake::readShare(QByteArrayView bytes) {
    if (m_state != State::paired || bytes.size() != shareLength ||
        Message(quint8(bytes[0])) != Message::share)
        return fail(badMessage);
    const char receiverAd[] = {char(version)};
    // The page's data are the version and kind bytes of its pair message, the receiver's the
    // version byte alone. answerPair passes the same two.
    auto isk = m_cpace->finish(Cpace::Role::initiator, bytes.sliced(1),
                               QByteArrayView(m_first).sliced(1, 2), QByteArrayView(receiverAd, 1));
    m_cpace.reset();
    if (!isk)
        return fail(badMessage);
    m_secret = std::move(*isk);
    m_transcript->add(bytes);
    m_state = State::shared;
    return true;
}

std::optional<QByteArray> PageHandshake::readReceiverProof(QByteArrayView bytes) {
    const bool pairing = m_state == State::shared;
    if ((m_state != State::shared && m_state != State::authed) || bytes.size() != proofMessageLength ||
        Message(quint8(bytes[0])) != Message::receiverProof) {
        fail(badMessage);
        return std::nullopt;
    }
    // Derived before the message is added: the receiver made this proof over the transcript that
    // ends just before it.
    const QByteArray expected = PageCrypto::derive(
        m_secret, pairing ? PageLabels::pairReceiverProof : PageLabels::authReceiverProof,
        m_transcript->hash());
    m_transcript->add(bytes);
    // Made before the comparison, because fail() wipes m_secret and pageProof() must have its
    // value even after a mismatch.
    m_pageProof = QByteArray(1, char(Message::pageProof)) +
                  PageCrypto::derive(m_secret,
                                     pairing ? PageLabels::pairPageProof : PageLabels::authPageProof,
                                     m_transcript->hash());
    if (expected.size() != proofLength || !PageCrypto::equal(expected, bytes.sliced(1))) {
        fail(pairing ? wrongCode : notAuthenticated);
        return std::nullopt;
    }
    // The frame keys cover both proofs. The page's own direction is the send key here; the
    // receiver passes the two in the opposite order.
    m_transcript->add(m_pageProof);
    const QByteArray hash = m_transcript->hash();
    m_protector = FrameProtector(PageCrypto::derive(m_secret, PageLabels::pageToReceiver, hash),
                                 PageCrypto::derive(m_secret, PageLabels::receiverToPage, hash));
    PageCrypto::wipe(m_secret);
    if (!m_protector.isValid()) {
        fail(internalError);
        return std::nullopt;
    }
    m_state = State::done;
    return m_pageProof;
}
