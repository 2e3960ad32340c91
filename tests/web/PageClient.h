#pragma once

// The page's script, played in C++ with the page side of the handshake over a real WebSocket:
// for the tests of the page's road and of the built receiver.

#include "FrameProtector.h"
#include "Packet.h"
#include "PageHandshake.h"
#include "PagePairing.h"
#include "PageProtocol.h"
#include "PageReady.h"

#include <QNetworkRequest>
#include <QTest>
#include <QWebSocket>

#include <optional>

namespace page {

using namespace Qt::StringLiterals;
using Kind = PageProtocol::SecretKind;

inline const QByteArray iPhoneSafari =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.4 Mobile/15E148 Safari/604.1"_ba;

// The page's script, played with the page side of the handshake over a real WebSocket.
class Page {
public:
    explicit Page(quint16 port, const QByteArray &userAgent = iPhoneSafari,
                  const QByteArray &host = "127.0.0.1")
        : origin("http://" + host + ':' + QByteArray::number(port))
        , handshake(origin)
        , socket(QString::fromLatin1(origin)) {
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &socket,
                         [this](const QByteArray &m) { messages.append(m); });
        QObject::connect(&socket, &QWebSocket::disconnected, &socket, [this] { closed = true; });
        QNetworkRequest request(QUrl(u"ws://%1:%2/ws"_s.arg(QString::fromLatin1(host)).arg(port)));
        request.setRawHeader("User-Agent", userAgent);
        socket.open(request);
    }

    // The next message from the receiver, within the bound.
    QByteArray next(int timeoutMs = 5000) {
        if (!QTest::qWaitFor([this] { return !messages.isEmpty() || closed; }, timeoutMs) ||
            messages.isEmpty())
            return {};
        return messages.takeFirst();
    }
    bool hello() { return handshake.readHello(next()); }
    void send(const QByteArray &message) { socket.sendBinaryMessage(message); }

    // Pairs with the secret given; true once the receiver's proof was right and the page's
    // proof is sent.
    bool pair(Kind kind, const QByteArray &secret) {
        return pairOver(*this, handshake, protector, kind, secret);
    }
    bool authenticate(const QUuid &device, const QByteArray &key) {
        if (!hello())
            return false;
        send(handshake.auth(device, key));
        const std::optional<QByteArray> proof = handshake.readReceiverProof(next());
        if (!proof)
            return false;
        send(*proof);
        protector = handshake.takeProtector();
        return true;
    }
    std::optional<PageReady> ready() {
        const QByteArray frame = next();
        const std::optional<QByteArray> plaintext = protector.open(frame);
        return plaintext ? PageReady::read(*plaintext) : std::nullopt;
    }
    QByteArray sealPacket(const Packet &packet) {
        return protector.seal(pagePacketPlaintext(packet.encode()));
    }
    std::optional<Packet> receipt() {
        const std::optional<QByteArray> plaintext = protector.open(next());
        if (!plaintext || plaintext->isEmpty())
            return std::nullopt;
        return Packet::decode(QByteArrayView(*plaintext).sliced(1));
    }
    // Closed by the receiver with code.
    bool closedWith(int code, int timeoutMs = 5000) {
        return QTest::qWaitFor([this] { return closed; }, timeoutMs) && socket.closeCode() == code;
    }

    QByteArray origin;
    PageHandshake handshake;
    QWebSocket socket;
    QList<QByteArray> messages;
    FrameProtector protector;
    bool closed = false;
};

inline QByteArray linkSecretOf(const QString &pairingAddress) {
    const QString fragment = pairingAddress.section(u"#pair="_s, 1);
    return QByteArray::fromBase64(fragment.toLatin1(), QByteArray::Base64UrlEncoding);
}

} // namespace page
