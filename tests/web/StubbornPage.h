#pragma once

// A page that reads only when it wants to: a raw WebSocket client (its own framing, the page's
// side of the handshake) on a TCP socket whose kernel receive buffer is small, so that what it
// leaves unread stays with the server instead of in the kernel.

#include "FrameProtector.h"
#include "Packet.h"
#include "PageHandshake.h"
#include "PagePairing.h"
#include "PageReady.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

class StubbornPage {
public:
    enum class Scheme { http, https };
    // upgrade: asks for the page's WebSocket at once (else the test writes its own requests).
    explicit StubbornPage(quint16 port, Scheme scheme = Scheme::http, bool upgrade = true,
                          int receiveBuffer = 4096)
        : origin((scheme == Scheme::https ? "https://127.0.0.1:" : "http://127.0.0.1:") +
                 QByteArray::number(port))
        , host("127.0.0.1:" + QByteArray::number(port))
        , handshake(origin) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        // Before connecting, so that the window it offers stays this small.
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Loopback: the kernel completes it without the server's loop.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            !socket.setSocketDescriptor(fd)) {
            ::close(fd);
            return;
        }
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { take(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { closed = true; });
        if (scheme == Scheme::https) {
            QSslConfiguration tls = socket.sslConfiguration();
            tls.setPeerVerifyMode(QSslSocket::VerifyNone);
            socket.setSslConfiguration(tls);
            socket.startClientEncryption();
        }
        if (upgrade)
            socket.write("GET /ws HTTP/1.1\r\nHost: " + host +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\nOrigin: " +
                         origin + "\r\nUser-Agent: Mozilla/5.0 (iPhone) Safari/604.1\r\n\r\n");
        else
            m_http = true;
    }

    bool upgraded(int timeoutMs = 10'000) {
        return QTest::qWaitFor([this] { return m_upgraded || closed; }, timeoutMs) && m_upgraded;
    }
    // From now on nothing more is read from the kernel (Qt holds one byte at most).
    void stopReading() {
        m_reading = false;
        socket.setReadBufferSize(1);
    }
    void startReading() {
        m_reading = true;
        socket.setReadBufferSize(0);
        take();
    }

    // The server has ended the connection, as the kernel sees it (a page that reads nothing
    // hears nothing of it from Qt).
    bool endedByServer() const {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(int(socket.socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
            return closed;
        return info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT;
    }

    void sendFrame(quint8 opcode, const QByteArray &payload) {
        QByteArray frame;
        frame.append(char(0x80 | opcode));
        const qsizetype size = payload.size();
        if (size < 126) {
            frame.append(char(0x80 | size));
        } else if (size <= 0xffff) {
            frame.append(char(0x80 | 126));
            frame.append(char(size >> 8)).append(char(size & 0xff));
        } else {
            frame.append(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.append(char((quint64(size) >> shift) & 0xff));
        }
        const char mask[4] = {0x37, 0x5a, 0x11, 0x6c};
        frame.append(mask, 4);
        for (qsizetype i = 0; i < size; ++i)
            frame.append(char(payload[i] ^ mask[i % 4]));
        socket.write(frame);
    }
    void send(const QByteArray &binary) { sendFrame(0x2, binary); }
    void ping(const QByteArray &payload) { sendFrame(0x9, payload); }

    // The next binary message, within the bound.
    QByteArray next(int timeoutMs = 10'000) {
        if (!QTest::qWaitFor([this] { return !messages.isEmpty() || closed || closeCode; },
                             timeoutMs) ||
            messages.isEmpty())
            return {};
        return messages.takeFirst();
    }
    // Pairs with the page code; true once ready has come.
    bool pair(const QByteArray &code) {
        if (!upgraded() ||
            !page::pairOver(*this, handshake, protector, PageProtocol::SecretKind::code, code))
            return false;
        const std::optional<QByteArray> ready = protector.open(next());
        return ready && PageReady::read(*ready);
    }
    void sendPacket(const Packet &packet) {
        send(protector.seal(pagePacketPlaintext(packet.encode())));
    }

    QByteArray origin;
    QByteArray host;
    PageHandshake handshake;
    FrameProtector protector;
    QSslSocket socket; // plain unless https
    qint64 httpBytes = 0; // what came back to plain requests
    QList<QByteArray> messages;
    qint64 pongs = 0;
    std::optional<quint16> closeCode; // the server's close frame, once read
    bool closed = false;

private:
    void take() {
        if (!m_reading)
            return;
        if (m_http) {
            httpBytes += socket.readAll().size();
            return;
        }
        m_buffer += socket.readAll();
        if (!m_upgraded) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            m_upgraded = m_buffer.startsWith("HTTP/1.1 101");
            m_buffer.remove(0, end + 4);
            if (!m_upgraded)
                return;
        }
        // Frames from the server: unmasked, never fragmented by this one.
        while (m_buffer.size() >= 2) {
            const quint8 opcode = quint8(m_buffer[0]) & 0x0f;
            quint64 size = quint8(m_buffer[1]) & 0x7f;
            qsizetype head = 2;
            if (size == 126) {
                if (m_buffer.size() < 4)
                    return;
                size = qFromBigEndian<quint16>(m_buffer.constData() + 2);
                head = 4;
            } else if (size == 127) {
                if (m_buffer.size() < 10)
                    return;
                size = qFromBigEndian<quint64>(m_buffer.constData() + 2);
                head = 10;
            }
            if (quint64(m_buffer.size() - head) < size)
                return;
            const QByteArray payload = m_buffer.mid(head, qsizetype(size));
            m_buffer.remove(0, head + qsizetype(size));
            if (opcode == 0x2)
                messages.append(payload);
            else if (opcode == 0xA)
                ++pongs;
            else if (opcode == 0x8 && payload.size() >= 2)
                closeCode = qFromBigEndian<quint16>(payload.constData());
        }
    }

    QByteArray m_buffer;
    bool m_upgraded = false;
    bool m_reading = true;
    bool m_http = false;
};
