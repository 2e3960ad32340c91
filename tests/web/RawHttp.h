#pragma once

// A raw HTTP client for the tests: writes exactly the bytes given and reads what comes back,
// on the test's own event loop (the server runs on the same one); over TLS when asked, taking
// any certificate.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>

class RawClient : public QObject {
public:
    enum class Scheme { http, https };
    explicit RawClient(quint16 port, Scheme scheme = Scheme::http) {
        connect(&socket, &QTcpSocket::readyRead, this, [this] { received += socket.readAll(); });
        connect(&socket, &QTcpSocket::disconnected, this, [this] { closed = true; });
        if (scheme == Scheme::https) {
            QSslConfiguration tls = socket.sslConfiguration();
            tls.setPeerVerifyMode(QSslSocket::VerifyNone);
            socket.setSslConfiguration(tls);
            socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        } else {
            socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        }
    }
    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }
    void send(const QByteArray &bytes) { socket.write(bytes); }

    // The status of the first answer, 0 until its status line is in.
    int status() const {
        const qsizetype end = received.indexOf("\r\n");
        if (end < 0 || !received.startsWith("HTTP/1.1 "))
            return 0;
        return received.mid(9, 3).toInt();
    }
    bool headComplete() const { return received.contains("\r\n\r\n"); }
    QByteArray header(const QByteArray &name) const {
        const QByteArray head = received.left(received.indexOf("\r\n\r\n"));
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    // The first answer is complete: head and Content-Length bytes of body.
    bool answerComplete() const {
        if (!headComplete())
            return false;
        return body().size() >= header("content-length").toLongLong();
    }
    QByteArray body() const {
        const qsizetype start = received.indexOf("\r\n\r\n");
        return start < 0 ? QByteArray() : received.mid(start + 4);
    }

    QSslSocket socket; // plain TCP unless asked for TLS
    QByteArray received;
    bool closed = false;
};

inline QByteArray getRequest(const QByteArray &host, const QByteArray &path = "/",
                             const QByteArray &extra = {}) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

inline QByteArray upgradeRequest(const QByteArray &host, const QByteArray &origin,
                                 const QByteArray &path = "/ws") {
    QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n";
    if (!origin.isNull())
        request += "Origin: " + origin + "\r\n";
    return request + "\r\n";
}
