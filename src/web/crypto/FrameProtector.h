#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// Authenticated encryption of the frames of one connection after its handshake:
// ChaCha20-Poly1305 with one key per direction and a counter per direction as the nonce.
// A frame that does not open under the next counter (replayed, reordered, cut, modified, or
// sent back to its sender) is refused, and nothing opens after that.
class FrameProtector {
public:
    FrameProtector() = default; // no keys: seals and opens nothing
    FrameProtector(QByteArray sendKey, QByteArray receiveKey);
    ~FrameProtector();
    FrameProtector(FrameProtector &&other) noexcept;
    FrameProtector &operator=(FrameProtector &&other) noexcept;
    FrameProtector(const FrameProtector &) = delete;
    FrameProtector &operator=(const FrameProtector &) = delete;

    bool isValid() const { return !m_sendKey.isEmpty(); }
    // Once a frame was refused, the connection is over: every later open fails.
    bool refused() const { return m_refused; }

    // The frame for the next counter; empty when the plaintext is over the limit.
    QByteArray seal(QByteArrayView plaintext);
    // The plaintext, or nothing when the frame is refused.
    std::optional<QByteArray> open(QByteArrayView frame);

    // One frame under a key and counter, and its opening: the stateless step of the two above.
    static QByteArray sealAt(QByteArrayView key, quint64 counter, QByteArrayView plaintext);
    static std::optional<QByteArray> openAt(QByteArrayView key, quint64 counter, QByteArrayView frame);

    quint64 sent() const { return m_sendCounter; }
    quint64 received() const { return m_receiveCounter; }

private:
    QByteArray m_sendKey;
    QByteArray m_receiveKey;
    quint64 m_sendCounter = 0;
    quint64 m_receiveCounter = 0;
    bool m_refused = false;
};
