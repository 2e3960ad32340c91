#pragma once

#include "PageProtocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QUuid>

#include <initializer_list>
#include <optional>

// The primitives of the phone page's protocol: CPace on ristretto255 with SHA-512 (libsodium),
// HKDF-SHA-256 and SHA-2 (OpenSSL). Bytes in, bytes out; no state.
namespace PageCrypto {

// False when libsodium could not start; every other call then fails safe (empty results).
bool available();

QByteArray randomBytes(qsizetype size);
// A scalar uniform in 1 .. group order - 1, 32 bytes little-endian.
QByteArray randomScalar();

QByteArray sha256(QByteArrayView data);
QByteArray sha512(QByteArrayView data);

// The length-value encodings: LEB128 length, then the bytes.
QByteArray prependLen(QByteArrayView data);
QByteArray lvCat(std::initializer_list<QByteArrayView> parts);

QByteArray generatorString(QByteArrayView dsi, QByteArrayView prs, QByteArrayView ci,
                           QByteArrayView sid, qsizetype blockSize);
// The encoded generator g for a password-related string, channel identifier and session id.
QByteArray cpaceGenerator(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid);
// scalar · point, encoded; nothing when point is no canonical encoding or the product is the
// identity element.
std::optional<QByteArray> scalarMult(QByteArrayView scalar, QByteArrayView point);
// The intermediate session key of the initiator-responder setting (64 bytes).
QByteArray cpaceIsk(QByteArrayView sid, QByteArrayView k, QByteArrayView ya, QByteArrayView ada,
                    QByteArrayView yb, QByteArrayView adb);

// HKDF-SHA-256 with an empty salt and info = label || transcriptHash; 32 bytes.
QByteArray derive(QByteArrayView ikm, QByteArrayView label, QByteArrayView transcriptHash);

// The channel identifier: the receiver's identity as text and the page's origin.
QByteArray channelIdentifier(const QUuid &receiver, QByteArrayView origin);
// The password-related string of a page secret: its kind, then its bytes.
QByteArray passwordString(PageProtocol::SecretKind kind, QByteArrayView secret);

// Constant-time comparison; false for different lengths.
bool equal(QByteArrayView a, QByteArrayView b);
// Overwrites the bytes (when not shared) and empties the array.
void wipe(QByteArray &secret);

} // namespace PageCrypto

// One party of a CPace run: its scalar and share, and the key that the peer's share gives.
class Cpace {
public:
    enum class Role { initiator, responder };

    // scalar: empty for a fresh random one (tests pass the vectors' scalars).
    Cpace(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid, QByteArray scalar = {});
    ~Cpace();
    Cpace(const Cpace &) = delete;
    Cpace &operator=(const Cpace &) = delete;

    // The encoded share; empty when it could not be made.
    const QByteArray &share() const { return m_share; }
    // The ISK from the peer's share, or nothing when that share is invalid or gives the
    // identity element.
    std::optional<QByteArray> finish(Role role, QByteArrayView peerShare, QByteArrayView ownAd,
                                     QByteArrayView peerAd) const;

private:
    QByteArray m_sid;
    QByteArray m_scalar;
    QByteArray m_share;
};

// The transcript of one handshake: the channel identifier, then every message, each with its
// length in front.
class PageTranscript {
public:
    explicit PageTranscript(QByteArrayView ci) : m_bytes(PageCrypto::prependLen(ci)) {}
    void add(QByteArrayView message) { m_bytes += PageCrypto::prependLen(message); }
    QByteArray hash() const { return PageCrypto::sha256(m_bytes); }
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};
