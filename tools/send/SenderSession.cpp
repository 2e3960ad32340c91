/*
 * Turns the callbacks of a DirectChannel into blocking calls. The callbacks queue packets in
 * m_packets or record the end of the channel in m_closed and m_closeReason, then wake the local
 * event loop in which waitUntil() sits. open() and exchange() take packets from that queue and
 * decide what they mean. open() has to admit the sender first: on a closed session exchange()
 * sends nothing and returns empty.
 */
#include "SenderSession.h"

#include "DirectChannel.h"
#include "TlsClientConnection.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <exception>

#include <openssl/ssl.h>

using namespace Qt::StringLiterals;

SenderSession::SenderSession(QObject *parent)
    : QObject(parent) {}

SenderSession::~SenderSession() {
    close();
}

bool SenderSession::isOpen() const {
    return m_channel && !m_closed;
}

void SenderSession::close() {
    if (m_channel) {
        // deleteLater() keeps the channel object alive until an event loop runs again, so a
        // callback still on the stack does not lose it. m_closeReason stays, for a later
        // exchange() to report.
        m_channel->close();
        m_channel->deleteLater();
    }
    m_channel = nullptr;
    m_closed = true;
    m_packets.clear();
}

void SenderSession::wake() {
    // Outside a wait m_loop is null and this does nothing; the packet stays queued and the next
    // wait finds it before it blocks.
    if (auto *loop = qobject_cast<QEventLoop *>(m_loop.data()))
        loop->quit();
}

bool SenderSession::waitUntil(const std::function<bool()> &condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // A wake-up only means that something changed, so the condition is tested again and the next
    // round gets just the time left. With a time-out of 0 the condition is still tested once.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(int(qMax<qint64>(1, deadline.remainingTime())));
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
    return true;
}

SenderSession::OpenResult SenderSession::open(const QString &host, quint16 port,
                                              const DirectTransport::KeyEntry &key,
                                              const PairingHello &hello, int timeoutMs) {
    close();
    m_closed = false;
    m_ready = false;
    m_closeReason.clear();
    auto connection =
        std::make_unique<TlsClientConnection>(host, port, DirectTransport::parameters({key}));
    m_channel = new DirectChannel(std::move(connection), this);
    const QPointer<DirectChannel> channel = m_channel;
    m_channel->onPacket = [this, channel](const Packet &packet) {
        // A replaced channel may still call back; its packets must not enter the queue of the new
        // one.
        if (channel != m_channel)
            return;
        m_packets.append(packet);
        wake();
    };
    m_channel->onReady = [this, channel] {
        if (channel == m_channel)
            m_ready = true;
    };
    m_channel->onClose = [this, channel](const QString &reason) {
        if (channel != m_channel)
            return;
        m_closed = true;
        m_closeReason = reason;
        wake();
    };
    m_channel->start();
    // Sent as soon as the handshake is done: the receiver says nothing before it.
    const Packet authenticate{.kind = Packet::Kind::authenticate,
                              .text = QString::fromUtf8(hello.encode())};
    m_channel->send(authenticate);

    OpenResult result;
    for (;;) {
        const bool answered =
            waitUntil([this] { return !m_packets.isEmpty() || m_closed; }, timeoutMs);
        // The queue comes before m_closed: a rejection followed at once by a hang-up is reported
        // as rejected, not as closed.
        if (!m_packets.isEmpty()) {
            const Packet packet = m_packets.takeFirst();
            if (packet.kind == Packet::Kind::rejected) {
                result.outcome = Outcome::rejected;
                result.reason = packet.text;
                close();
                return result;
            }
            if (packet.kind != Packet::Kind::authenticated)
                continue; // nothing else is meant for a sender that is not admitted yet
            try {
                result.welcome = PairingWelcome::decode(packet.text.toUtf8());
                result.outcome = Outcome::authenticated;
            } catch (const std::exception &) {
                result.outcome = Outcome::invalidAnswer;
                close();
            }
            return result;
        }
        result.outcome = answered ? Outcome::closed : Outcome::timedOut;
        result.reason = m_closeReason;
        // Has to precede close(), which drops the channel whose error closing() reads.
        if (answered)
            result.closing = closing();
        close();
        return result;
    }
}

// The alert that the receiver's TLS answered with, as OpenSSL reports it received.
SenderSession::Closing SenderSession::closing() const {
    // Once the handshake is done the key was accepted, so a later error says nothing about it.
    if (m_ready)
        return Closing::afterHandshake;
    if (!m_channel || !m_channel->closeError())
        return Closing::other;
    const NetworkError &error = *m_channel->closeError();
    if (!error.isTls())
        return Closing::other;
    // OpenSSL numbers a received alert as 1000 plus its TLS code: bad_record_mac, 20, arrives as
    // 1020, and unknown_psk_identity, 115, as 1115.
    if (error.code() == SSL_R_SSLV3_ALERT_BAD_RECORD_MAC)
        return Closing::wrongKey;
    if (error.code() == SSL_R_TLSV1_ALERT_UNKNOWN_PSK_IDENTITY)
        return Closing::unknownIdentity;
    return Closing::other;
}

std::optional<Packet> SenderSession::exchange(const Packet &packet, int timeoutMs,
                                              QString *reason) {
    if (!isOpen()) {
        if (reason)
            *reason = m_closeReason;
        return std::nullopt;
    }
    try {
        m_channel->send(packet);
    } catch (const UserFacingError &error) {
        if (reason)
            *reason = error.localizedDescription();
        return std::nullopt;
    }
    std::optional<Packet> receipt;
    const auto take = [&] {
        while (!m_packets.isEmpty()) {
            const Packet next = m_packets.takeFirst();
            // A receipt for another packet (one given up on earlier) is not this one's answer.
            if (next.kind == Packet::Kind::receipt && next.id == packet.id) {
                receipt = next;
                return true;
            }
        }
        // Tested after the queue is drained, so a receipt that came just before the end still
        // counts.
        return m_closed;
    };
    waitUntil(take, timeoutMs);
    // An empty reason without a receipt means the time ran out while the channel stayed open.
    if (!receipt && reason)
        *reason = m_closed ? m_closeReason : QString();
    return receipt;
}
