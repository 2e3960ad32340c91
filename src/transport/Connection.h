#pragma once

#include "NetworkError.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <optional>

// The connection port: one accepted TCP connection with TLS on top, shaped after what the
// channel expects of it. Every handler runs on the main loop, never from inside the call that
// installed or triggered it. A connection may be released from inside one of its handlers;
// owners do that with deleteLater.
class Connection : public QObject {
    Q_OBJECT
public:
    enum class State { setup, preparing, ready, waiting, failed, cancelled };

    using StateUpdateHandler =
        std::function<void(State state, const std::optional<NetworkError> &error)>;
    using ReceiveCompletion =
        std::function<void(const std::optional<QByteArray> &content, bool isComplete,
                           const std::optional<NetworkError> &error)>;
    using SendCompletion = std::function<void(const std::optional<NetworkError> &error)>;

    using QObject::QObject;

    // Replaces the state-update handler; an empty function removes it.
    virtual void setStateUpdateHandler(StateUpdateHandler handler) = 0;
    // Starts TCP set-up and the TLS handshake. ready = handshake done; a handshake failure is
    // reported as waiting with a TLS error; other failures as failed. A peer that sends no
    // ClientHello within the parameters' bound, or does not finish its handshake in time,
    // fails with a posix error.
    virtual void start() = 0;
    // One outstanding receive of minimum to maximum bytes. isComplete = end of stream.
    virtual void receive(int minimumLength, int maximumLength, ReceiveCompletion completion) = 0;
    // Queues content; the completion runs once the connection has processed it.
    virtual void send(const QByteArray &content, SendCompletion completion) = 0;
    // Closes at once; reported later as the cancelled state (to a handler still installed).
    virtual void cancel() = 0;
    // Server side: the pre-shared-key identity that the peer offered in its handshake; empty
    // until the handshake got that far.
    virtual QString pskIdentity() const { return {}; }
    // Server side: the peer has sent its whole ClientHello, so it speaks TLS at least.
    virtual bool clientHelloReceived() const { return false; }
};
