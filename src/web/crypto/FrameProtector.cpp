/*
 * Seals and opens frames with ChaCha20-Poly1305, with one key and one counter for each direction.
 * The nonce is made from the counter and the frame does not carry it, so the two ends stay in step
 * only if frames are opened in the order in which they were sealed, with none lost or repeated.
 * After the first frame that fails to open, open() refuses the ones that follow.
 */
#include "FrameProtector.h"

#include "PageCrypto.h"
#include "PageProtocol.h"

#include <QtEndian>

#include <sodium.h>

#include <limits>
#include <utility>

namespace {
// Four zero bytes, then the counter in big-endian order: counter 258 ends in 01 02. The other end
// must build the same twelve bytes.
void makeNonce(uchar (&nonce)[crypto_aead_chacha20poly1305_ietf_NPUBBYTES], quint64 counter) {
    static_assert(sizeof nonce == 12);
    qToBigEndian<quint32>(0, nonce);
    qToBigEndian<quint64>(counter, nonce + 4);
}
} // namespace

// Keys are taken both or neither: one of the wrong length leaves both empty.
FrameProtector::FrameProtector(QByteArray sendKey, QByteArray receiveKey) {
    if (!PageCrypto::available() || sendKey.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES ||
        receiveKey.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES)
        return;
    m_sendKey = std::move(sendKey);
    m_receiveKey = std::move(receiveKey);
}

FrameProtector::~FrameProtector() {
    PageCrypto::wipe(m_sendKey);
    PageCrypto::wipe(m_receiveKey);
}

// The source gives up its keys as its counters are copied; two objects with the same key and count
// would use one nonce twice.
FrameProtector::FrameProtector(FrameProtector &&other) noexcept
    : m_sendKey(std::exchange(other.m_sendKey, {})),
      m_receiveKey(std::exchange(other.m_receiveKey, {})), m_sendCounter(other.m_sendCounter),
      m_receiveCounter(other.m_receiveCounter), m_refused(other.m_refused) {}

FrameProtector &FrameProtector::operator=(FrameProtector &&other) noexcept {
    // Without this check a self-move would wipe the keys it is meant to keep.
    if (this != &other) {
        PageCrypto::wipe(m_sendKey);
        PageCrypto::wipe(m_receiveKey);
        m_sendKey = std::exchange(other.m_sendKey, {});
        m_receiveKey = std::exchange(other.m_receiveKey, {});
        m_sendCounter = other.m_sendCounter;
        m_receiveCounter = other.m_receiveCounter;
        m_refused = other.m_refused;
    }
    return *this;
}

// An empty result means refusal and nothing else, since even an empty plaintext gives a frame of
// 16 bytes, the tag.
QByteArray FrameProtector::sealAt(QByteArrayView key, quint64 counter, QByteArrayView plaintext) {
    if (!PageCrypto::available() || key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES ||
        plaintext.size() > PageProtocol::maximumPlaintextLength)
        return {};
    uchar nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    makeNonce(nonce, counter);
    QByteArray frame(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES, Qt::Uninitialized);
    unsigned long long size = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<uchar *>(frame.data()), &size,
        reinterpret_cast<const uchar *>(plaintext.data()), quint64(plaintext.size()), nullptr, 0,
        nullptr, nonce, reinterpret_cast<const uchar *>(key.data()));
    return frame;
}

// A bare 16-byte tag that verifies opens to an empty plaintext, so failure needs nullopt to tell
// it apart.
std::optional<QByteArray> FrameProtector::openAt(QByteArrayView key, quint64 counter,
                                                 QByteArrayView frame) {
    if (!PageCrypto::available() || key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES ||
        frame.size() < crypto_aead_chacha20poly1305_ietf_ABYTES ||
        frame.size() > PageProtocol::maximumFrameLength)
        return std::nullopt;
    uchar nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    makeNonce(nonce, counter);
    QByteArray plaintext(frame.size() - crypto_aead_chacha20poly1305_ietf_ABYTES, Qt::Uninitialized);
    unsigned long long size = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            reinterpret_cast<uchar *>(plaintext.data()), &size, nullptr,
            reinterpret_cast<const uchar *>(frame.data()), quint64(frame.size()), nullptr, 0, nonce,
            reinterpret_cast<const uchar *>(key.data())) != 0)
        return std::nullopt;
    return plaintext;
}

QByteArray FrameProtector::seal(QByteArrayView plaintext) {
    // The counter never wraps: a nonce is never used twice under one key.
    if (!isValid() || m_sendCounter == std::numeric_limits<quint64>::max())
        return {};
    QByteArray frame = sealAt(m_sendKey, m_sendCounter, plaintext);
    // A plaintext that was turned down uses up no count, otherwise the peer's next open would
    // fail.
    if (!frame.isEmpty())
        ++m_sendCounter;
    return frame;
}

std::optional<QByteArray> FrameProtector::open(QByteArrayView frame) {
    if (!isValid() || m_refused)
        return std::nullopt;
    auto plaintext = m_receiveCounter == std::numeric_limits<quint64>::max()
                         ? std::nullopt
                         : openAt(m_receiveKey, m_receiveCounter, frame);
    // Reaching the last counter value ends receiving too, just like a frame that does not verify.
    if (!plaintext) {
        m_refused = true;
        return std::nullopt;
    }
    ++m_receiveCounter;
    return plaintext;
}
