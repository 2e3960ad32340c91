#pragma once

#include "Connection.h"
#include "NetworkError.h"
#include "TransportParameters.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// The listener port: accepts TCP connections on one port and advertises it over DNS-SD.
// Connections are handed over before TLS, so that TLS failures reach the channel. Handlers
// run on the main loop; a listener may be released from inside one of its handlers (owners use
// deleteLater).
class Listener : public QObject {
    Q_OBJECT
public:
    enum class State { setup, waiting, ready, failed, cancelled };

    using NewConnectionHandler = std::function<void(std::unique_ptr<Connection> connection)>;
    using StateUpdateHandler =
        std::function<void(State state, const std::optional<NetworkError> &error)>;
    // Whether the service is announced on the network: true once registered; false with the
    // reason when it is not (no DNS-SD daemon, the daemon went away). The listener keeps
    // listening either way and announces as soon as it can.
    using AdvertisementHandler =
        std::function<void(bool announced, const std::optional<NetworkError> &reason)>;
    // Accepting ran out of descriptors: the owner closes the oldest connection that has not
    // got in yet and answers true, or answers false when it holds none (the newcomer is then
    // refused rather than left waiting).
    using DescriptorShortageHandler = std::function<bool()>;

    using QObject::QObject;

    // The DNS-SD instance name and service type, set before start.
    virtual void setService(const QString &name, const QString &type) = 0;
    virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
    virtual void setStateUpdateHandler(StateUpdateHandler handler) = 0;
    virtual void setAdvertisementHandler(AdvertisementHandler handler) = 0;
    virtual void setDescriptorShortageHandler(DescriptorShortageHandler handler) = 0;
    // Listens and registers; ready once it listens, failed when it cannot listen. The
    // registration goes its own way (advertisement handler).
    virtual void start() = 0;
    virtual void cancel() = 0;
    // Changes the keys in place, for handshakes from now on: the socket, the port and the
    // announcement stay. With no key nobody can get in: the service is withdrawn and every new
    // connection closed at once, until keys come back and it is announced again.
    virtual void setPreSharedKeys(const QList<PreSharedKey> &keys) = 0;

    // The port listened on; 0 before start.
    virtual quint16 port() const = 0;
    // The instance name as registered (after a name collision, the alternative name).
    virtual QString registeredName() const = 0;
    // The addresses on the local network that a phone can reach the port at, for entering by
    // hand where the service is not announced; loopback left out.
    virtual QStringList localAddresses() const = 0;
};

// Makes listeners. Throws NetworkError when a listener cannot be created with the parameters.
class ListenerFactory {
public:
    virtual ~ListenerFactory() = default;
    virtual std::unique_ptr<Listener> makeListener(const TransportParameters &parameters) = 0;
};
