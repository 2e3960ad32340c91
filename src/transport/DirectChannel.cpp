#include "DirectChannel.h"

#include "L10n.h"
#include "LinkError.h"

#include <QPointer>

#include <exception>
#include <optional>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

QString invalidDataText() {
    return L10n::text(u"收到无效数据，已关闭连接"_s);
}

// Decoding failures of any kind (protocol rules, JSON) are one thing to the channel: bad data.
std::optional<Packet> decodeOrNothing(QByteArrayView payload) {
    try {
        return Packet::decode(payload);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

DirectChannel::DirectChannel(std::unique_ptr<Connection> connection, QObject *parent)
    : QObject(parent)
    , m_connection(std::move(connection)) {}

DirectChannel::~DirectChannel() {
    // Releasing the channel releases its connection; it does not cancel it (the owner calls
    // close() for that). No handler of this channel may outlive it.
    if (m_connection)
        m_connection->setStateUpdateHandler({});
}

void DirectChannel::start() {
    if (m_closed)
        return;
    m_connection->setStateUpdateHandler(
        [self = QPointer<DirectChannel>(this)](Connection::State state,
                                               const std::optional<NetworkError> &error) {
            if (self)
                self->handleState(state, error);
        });
    m_connection->start();
}

void DirectChannel::send(const Packet &packet) {
    if (m_closed)
        throw LinkError();
    // The packet is written behind room for its header: no second buffer for the frame.
    QByteArray frame = packet.encode(DirectWire::headerLength);
    DirectWire::writeHeader(frame);
    m_connection->send(
        frame, [self = QPointer<DirectChannel>(this)](const std::optional<NetworkError> &error) {
            if (self && error)
                self->finish(*error);
        });
}

void DirectChannel::close() {
    if (m_closed)
        return;
    m_closed = true;
    onClose = nullptr;
    m_connection->setStateUpdateHandler({});
    m_connection->cancel();
}

void DirectChannel::finish(const QString &message) {
    if (m_closed)
        return;
    m_closed = true;
    m_connection->cancel();
    // Taken out first: the callback may release the channel.
    auto callback = std::exchange(onClose, nullptr);
    if (callback)
        callback(message);
}

void DirectChannel::finish(const NetworkError &error) {
    if (m_closed)
        return;
    m_closeError = error;
    finish(error.localizedDescription());
}

void DirectChannel::handleState(Connection::State state, const std::optional<NetworkError> &error) {
    if (m_closed)
        return;
    switch (state) {
    case Connection::State::ready: {
        m_ready = true;
        QPointer<DirectChannel> self(this);
        if (onReady)
            onReady();
        if (self && !m_closed)
            receiveNext();
        break;
    }
    case Connection::State::waiting:
        // Waiting for a route or an interface is not fatal; a failed handshake is.
        if (error && error->isTls())
            finish(*error);
        break;
    case Connection::State::failed:
        if (error)
            finish(*error);
        else
            finish(L10n::text(u"连接已关闭"_s));
        break;
    case Connection::State::cancelled:
        finish(L10n::text(u"连接已关闭"_s));
        break;
    case Connection::State::setup:
    case Connection::State::preparing:
        break;
    }
}

void DirectChannel::setReceiving(bool on) {
    m_receivingWanted = on;
    if (on && m_ready && !m_closed && !m_receiveOutstanding)
        receiveNext();
}

void DirectChannel::receiveNext() {
    if (!m_receivingWanted || m_receiveOutstanding)
        return;
    m_receiveOutstanding = true;
    m_connection->receive(1, maximumReadLength,
                          [self = QPointer<DirectChannel>(this)](
                              const std::optional<QByteArray> &content, bool isComplete,
                              const std::optional<NetworkError> &error) {
                              if (!self)
                                  return;
                              self->m_receiveOutstanding = false;
                              self->handleReceive(content, isComplete, error);
                          });
}

void DirectChannel::handleReceive(const std::optional<QByteArray> &content, bool isComplete,
                                  const std::optional<NetworkError> &error) {
    if (m_closed)
        return;
    // Whatever arrived with an error or the end of the stream is delivered before the close.
    if (content && !deliver(*content))
        return;
    if (error) {
        finish(*error);
        return;
    }
    if (!isComplete) {
        receiveNext();
        return;
    }
    finish(m_wire.buffer.isEmpty() ? L10n::text(u"对方已断开"_s)
                                   : L10n::text(u"传输中断，消息未完成"_s));
}

bool DirectChannel::deliver(const QByteArray &content) {
    // Payloads are read where they stand in the received bytes (or the wire's buffer), not
    // copied out first.
    QPointer<DirectChannel> self(this);
    try {
        m_wire.cut(content, [&](QByteArrayView payload) {
            // An earlier packet's handler may have closed or released the channel (released
            // with deleteLater: this object is still there for the rest of the call).
            if (!self || m_closed)
                return false;
            if (!onPacket)
                return true; // nobody to hand it to: dropped unread
            const std::optional<Packet> packet = decodeOrNothing(payload);
            if (!packet) {
                finish(invalidDataText());
                return false;
            }
            onPacket(*packet);
            return true;
        });
    } catch (const DirectWire::WireError &) {
        finish(invalidDataText());
        return false;
    }
    return self && !m_closed;
}
