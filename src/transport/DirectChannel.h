#pragma once

#include "Connection.h"
#include "DirectWire.h"
#include "Packet.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

// One connection to the phone as a connection of whole packets. Reports its own end once,
// through onClose, with one text.
//
// Every callback may close the channel or have its owner release it; owners release channels
// with deleteLater, and the channel checks that it still exists and is still open after every
// callback.
class DirectChannel : public QObject {
    Q_OBJECT
public:
    explicit DirectChannel(std::unique_ptr<Connection> connection, QObject *parent = nullptr);
    ~DirectChannel() override;

    std::function<void()> onReady;
    std::function<void(const Packet &packet)> onPacket;
    std::function<void(const QString &reason)> onClose;

    // Installs the state handler and starts the connection. Once, after the callbacks are set.
    void start();
    // Encodes, frames and queues one packet. Throws LinkError (closed) or DirectWire::WireError
    // (too large; the channel stays open).
    void send(const Packet &packet);
    // The owner's close: no onClose call. Idempotent.
    void close();
    // Stops asking the connection for more bytes (after the read under way), so that a peer
    // that sends faster than its packets are handled is held back by TCP; and starts again.
    // Packets already read are still handed over.
    void setReceiving(bool on);
    bool isReceiving() const { return m_receivingWanted; }

    bool isClosed() const { return m_closed; }
    // The network error that ended the channel, if one did.
    const std::optional<NetworkError> &closeError() const { return m_closeError; }
    const DirectWire &wire() const { return m_wire; }
    Connection &connection() const { return *m_connection; }

    // Largest read asked of the connection; larger frames are assembled over several reads.
    static constexpr int maximumReadLength = 16384;

private:
    void finish(const QString &message);
    void finish(const NetworkError &error);
    void receiveNext();
    void handleState(Connection::State state, const std::optional<NetworkError> &error);
    void handleReceive(const std::optional<QByteArray> &content, bool isComplete,
                       const std::optional<NetworkError> &error);
    // Cuts and delivers the payloads of one read. False when the channel is gone or closed.
    bool deliver(const QByteArray &content);

    std::unique_ptr<Connection> m_connection;
    DirectWire m_wire;
    bool m_closed = false;
    std::optional<NetworkError> m_closeError;
    bool m_receivingWanted = true;
    // A receive is outstanding at the connection.
    bool m_receiveOutstanding = false;
    bool m_ready = false;
};
