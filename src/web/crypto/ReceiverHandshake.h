#pragma once

#include "FrameProtector.h"
#include "PageCrypto.h"
#include "PageProtocol.h"

#include <QByteArray>
#include <QUuid>

#include <memory>
#include <optional>
#include <utility>

// The receiver's side of one page connection's handshake, message by message. Its owner sends
// hello() at once, hands over each message of the page, and does what lies between the steps
// (the attempt count, the device lookup, the vault). After a failed step, failure() says how to
// close.
//
// Pairing:    read(pair) -> answerPair(secret) [count the attempt, then send both] ->
//             finish(page proof) [give the attempt back, remember the page, send ready]
// Returning:  read(auth) -> answerAuth(device key) [send it] -> finish(page proof) [send ready]
class ReceiverHandshake {
public:
    enum class Request { pair, auth };

    // origin: the upgrade's Origin header as received; name: the computer's name in UTF-8 (cut
    // to 255 bytes of whole characters). nonce: empty for a fresh one (vectors pass theirs).
    ReceiverHandshake(const QUuid &receiver, QByteArrayView origin, QByteArrayView name,
                      bool pairingLocked, QByteArray nonce = {});
    ~ReceiverHandshake();

    const QByteArray &hello() const { return m_hello; }

    // The page's first message: pair or auth. Nothing: close with failure().
    std::optional<Request> read(QByteArrayView message);
    PageProtocol::SecretKind secretKind() const { return m_kind; }
    QUuid device() const { return m_device; }

    // With the page secret of secretKind() (the link secret's 16 bytes, or the code's four
    // ASCII digits): the share and the receiver proof, to be sent in that order once the
    // attempt is counted. Nothing: the page's share was invalid; close, no attempt spent.
    std::optional<std::pair<QByteArray, QByteArray>> answerPair(QByteArrayView secret,
                                                                QByteArray scalar = {});
    // With the device's key: the receiver proof.
    QByteArray answerAuth(QByteArrayView deviceKey);

    // The page proof. True: the page is proven, protector() holds the traffic keys.
    bool finish(QByteArrayView message);
    FrameProtector takeProtector() { return std::move(m_protector); }

    PageProtocol::Close failure() const { return m_failure; }

private:
    enum class State { hello, paired, authed, answered, done, failed };
    bool fail(PageProtocol::Close code);

    State m_state = State::hello;
    PageProtocol::Close m_failure = PageProtocol::badMessage;
    PageProtocol::SecretKind m_kind = PageProtocol::SecretKind::link;
    QUuid m_device;
    QByteArray m_ci;
    QByteArray m_nonce;
    QByteArray m_hello;
    QByteArray m_first;
    QByteArray m_secret; // ISK or the device key
    std::unique_ptr<PageTranscript> m_transcript;
    FrameProtector m_protector;
};
