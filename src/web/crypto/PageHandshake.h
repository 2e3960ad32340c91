#pragma once

#include "FrameProtector.h"
#include "PageCrypto.h"
#include "PageProtocol.h"

#include <QByteArray>
#include <QUuid>

#include <memory>
#include <optional>

// The page's side of the handshake, as the page's script speaks it: the receiver's tests, the
// benchmarks and quillcast's own tools play the page with it.
//
// Pairing:    readHello -> pair(kind, secret) -> readShare -> readReceiverProof [send the proof]
// Returning:  readHello -> auth(device, key) -> readReceiverProof [send the proof]
class PageHandshake {
public:
    explicit PageHandshake(QByteArrayView origin);
    ~PageHandshake();

    bool readHello(QByteArrayView message);
    QUuid receiver() const { return m_receiver; }
    const QByteArray &name() const { return m_name; }
    bool pairingLocked() const { return m_locked; }

    // The pair message. nonce and scalar: empty for fresh ones (vectors pass theirs).
    QByteArray pair(PageProtocol::SecretKind kind, QByteArrayView secret, QByteArray nonce = {},
                    QByteArray scalar = {});
    QByteArray auth(const QUuid &device, QByteArrayView deviceKey, QByteArray nonce = {});

    bool readShare(QByteArrayView message);
    // The receiver proof: when right, the page proof to send (and protector() is ready); when
    // wrong, nothing and failure() is wrongCode or notAuthenticated.
    std::optional<QByteArray> readReceiverProof(QByteArrayView message);
    // The page proof for the transcript so far, sent or not: lets a test go on past a wrong
    // receiver proof, as a dishonest page would.
    const QByteArray &pageProof() const { return m_pageProof; }
    FrameProtector takeProtector() { return std::move(m_protector); }

    PageProtocol::Close failure() const { return m_failure; }

private:
    enum class State { start, hello, paired, shared, authed, done, failed };
    bool fail(PageProtocol::Close code);

    State m_state = State::start;
    PageProtocol::Close m_failure = PageProtocol::badMessage;
    QByteArray m_origin;
    QUuid m_receiver;
    QByteArray m_name;
    bool m_locked = false;
    QByteArray m_hello;
    QByteArray m_first;
    QByteArray m_secret; // ISK or the device key
    QByteArray m_pageProof;
    std::unique_ptr<Cpace> m_cpace;
    std::unique_ptr<PageTranscript> m_transcript;
    FrameProtector m_protector;
};
