/*
 * Wraps libsodium and OpenSSL for the page handshake and builds CPace on top. Failure travels as
 * an empty array or nothing, which later steps refuse by size: a failed hash gives no generator,
 * so no share, so no key. A Cpace object makes its share when constructed and keeps the scalar for
 * finish(), which combines it with the peer's share. Both parties must feed in the same strings in
 * the same order, or their keys differ.
 */
#include "PageCrypto.h"

#include "Uuid.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <memory>

namespace PageCrypto {

namespace {
const uchar *bytes(QByteArrayView view) {
    return reinterpret_cast<const uchar *>(view.data());
}
uchar *bytes(QByteArray &array) {
    return reinterpret_cast<uchar *>(array.data());
}
} // namespace

bool available() {
    // sodium_init returns 0 the first time, 1 when it was already done and -1 on failure. The
    // static local runs it once, even when several threads arrive together.
    static const bool started = sodium_init() >= 0;
    return started;
}

QByteArray randomBytes(qsizetype size) {
    if (!available())
        return {};
    QByteArray out(size, Qt::Uninitialized);
    randombytes_buf(out.data(), size_t(size));
    return out;
}

QByteArray randomScalar() {
    if (!available())
        return {};
    QByteArray out(crypto_core_ristretto255_SCALARBYTES, Qt::Uninitialized);
    crypto_core_ristretto255_scalar_random(bytes(out));
    return out;
}

QByteArray sha256(QByteArrayView data) {
    QByteArray out(32, Qt::Uninitialized);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), size_t(data.size()), bytes(out), &size, EVP_sha256(), nullptr) != 1)
        return {};
    return out;
}

QByteArray sha512(QByteArrayView data) {
    QByteArray out(64, Qt::Uninitialized);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), size_t(data.size()), bytes(out), &size, EVP_sha512(), nullptr) != 1)
        return {};
    return out;
}

QByteArray prependLen(QByteArrayView data) {
    QByteArray out;
    out.reserve(data.size() + 3);
    quint64 length = quint64(data.size());
    // Writes seven bits at a time, lowest first, with the top bit set while more follow: 300
    // becomes 0xac 0x02. The test stands at the end so that empty data still gets its one length
    // byte, 0x00.
    do {
        const auto low = char(length & 0x7f);
        length >>= 7;
        out.append(length ? char(low | 0x80) : low);
    } while (length);
    out.append(data.data(), data.size());
    return out;
}

QByteArray lvCat(std::initializer_list<QByteArrayView> parts) {
    QByteArray out;
    for (const QByteArrayView part : parts)
        out += prependLen(part);
    return out;
}

QByteArray generatorString(QByteArrayView dsi, QByteArrayView prs, QByteArrayView ci,
                           QByteArrayView sid, qsizetype blockSize) {
    // Zero padding fills the first hash block after the domain tag and the password.
    const qsizetype used = 1 + prependLen(prs).size() + prependLen(dsi).size();
    // The 1 counts the padding's own length byte. With the 17-byte tag and a 17-byte password
    // string, used is 1 + 18 + 18 = 37, so 91 zeros bring the total to 128. A password string too
    // long for the block gets empty padding.
    const QByteArray padding(std::max<qsizetype>(0, blockSize - used), '\0');
    return lvCat({dsi, prs, padding, ci, sid});
}

QByteArray cpaceGenerator(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid) {
    if (!available())
        return {};
    const QByteArray hash = sha512(generatorString("CPaceRistretto255", prs, ci, sid, 128));
    // from_hash reads 64 bytes whatever the array holds, so the empty result of a failed sha512
    // must stop here.
    if (hash.size() != crypto_core_ristretto255_HASHBYTES)
        return {};
    QByteArray point(crypto_core_ristretto255_BYTES, Qt::Uninitialized);
    crypto_core_ristretto255_from_hash(bytes(point), bytes(hash));
    return point;
}

std::optional<QByteArray> scalarMult(QByteArrayView scalar, QByteArrayView point) {
    if (!available() || scalar.size() != crypto_core_ristretto255_SCALARBYTES ||
        point.size() != crypto_core_ristretto255_BYTES)
        return std::nullopt;
    QByteArray out(crypto_scalarmult_ristretto255_BYTES, Qt::Uninitialized);
    // Fails for a non-canonical or invalid encoding and for an identity result.
    if (crypto_scalarmult_ristretto255(bytes(out), bytes(scalar), bytes(point)) != 0)
        return std::nullopt;
    return out;
}

// Hashes the label, session id and shared point k, then the initiator's share and data, then the
// responder's. ya and ada are therefore the initiator's on both sides, not simply the caller's
// own.
QByteArray cpaceIsk(QByteArrayView sid, QByteArrayView k, QByteArrayView ya, QByteArrayView ada,
                    QByteArrayView yb, QByteArrayView adb) {
    QByteArray input = lvCat({"CPaceRistretto255_ISK", sid, k});
    input += lvCat({ya, ada});
    input += lvCat({yb, adb});
    QByteArray isk = sha512(input);
    wipe(input);
    return isk;
}

QByteArray derive(QByteArrayView ikm, QByteArrayView label, QByteArrayView transcriptHash) {
    // Fetched once and kept for the whole run: a fetch costs more than the derivation.
    static EVP_KDF *const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf)
        return {};
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf),
                                                                      EVP_KDF_CTX_free);
    if (!context)
        return {};
    QByteArray info = label.toByteArray() + transcriptHash;
    // A writable array because the OSSL_PARAM constructor takes a non-const pointer; the length 0
    // passed with it means up to the terminating zero.
    char digest[] = "SHA256";
    // OpenSSL refuses an empty key; HKDF's extract with an empty salt is HMAC keyed with zeros,
    // which the missing salt parameter gives.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(ikm.data()),
                                          size_t(ikm.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), size_t(info.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(32, Qt::Uninitialized);
    if (EVP_KDF_derive(context.get(), bytes(out), size_t(out.size()), params) != 1)
        return {};
    return out;
}

QByteArray channelIdentifier(const QUuid &receiver, QByteArrayView origin) {
    QByteArray identity;
    Uuid::appendText(identity, receiver);
    return lvCat({identity, origin});
}

QByteArray passwordString(PageProtocol::SecretKind kind, QByteArrayView secret) {
    // The leading kind byte makes a link secret and a code with the same bytes give different
    // generators.
    QByteArray out(1, char(kind));
    out.append(secret.data(), secret.size());
    return out;
}

bool equal(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size() || !available())
        return false;
    return sodium_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}

void wipe(QByteArray &secret) {
    // data() on a shared array would first copy it, and the zeroing would hit only the copy. A
    // shared one is therefore just let go, and its bytes live on with the other holders.
    if (!secret.isDetached()) {
        secret.clear();
        return;
    }
    sodium_memzero(secret.data(), size_t(secret.size()));
    secret.clear();
}

} // namespace PageCrypto

// An unusable scalar or generator leaves m_share empty: an empty result of cpaceGenerator fails
// the size check in scalarMult. Callers must test share() before sending it.
Cpace::Cpace(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid, QByteArray scalar)
    : m_sid(sid.toByteArray()),
      m_scalar(scalar.isEmpty() ? PageCrypto::randomScalar() : std::move(scalar)) {
    if (const auto share = PageCrypto::scalarMult(m_scalar, PageCrypto::cpaceGenerator(prs, ci, sid)))
        m_share = *share;
}

Cpace::~Cpace() {
    PageCrypto::wipe(m_scalar);
}

std::optional<QByteArray> Cpace::finish(Role role, QByteArrayView peerShare, QByteArrayView ownAd,
                                        QByteArrayView peerAd) const {
    if (m_share.isEmpty())
        return std::nullopt;
    auto k = PageCrypto::scalarMult(m_scalar, peerShare);
    if (!k)
        return std::nullopt;
    // The role decides whose share goes first, so both ends hash the same string: the initiator
    // puts its own in front, the responder the peer's.
    QByteArray isk = role == Role::initiator
                         ? PageCrypto::cpaceIsk(m_sid, *k, m_share, ownAd, peerShare, peerAd)
                         : PageCrypto::cpaceIsk(m_sid, *k, peerShare, peerAd, m_share, ownAd);
    PageCrypto::wipe(*k);
    return isk;
}
