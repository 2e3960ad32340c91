#pragma once

#include "Listener.h"
#include "TransportParameters.h"

#include <QElapsedTimer>
#include <QPointer>

#include <memory>

class AvahiRegistration;
class QSocketNotifier;
class QTcpServer;
class TlsServerContext;

// Accepts TCP connections on all addresses and hands each one over as a TlsConnection before
// any TLS byte; advertises the port over DNS-SD unless told not to. One socket for its whole
// life: the keys change in place. It keeps one descriptor in reserve, so that when the others
// run out it can still take a connection off the queue and refuse it, instead of leaving it
// there.
class TlsListener final : public Listener {
    Q_OBJECT
public:
    struct Options {
        quint16 port = 0;      // 0: any free port
        bool advertise = true; // false: ready as soon as it listens
        // accept() failing without a break this long (no descriptors, no memory) is a failure
        // of the listener; until then accepting resumes every acceptRetryMs.
        int acceptGiveUpMs = 5000;
        int acceptRetryMs = 250;
        // One descriptor kept free for accepting when the others run out.
        bool reserveDescriptor = true;
    };

    // lastPort, when given, is shared by the listeners of one receiver: without a fixed port a
    // listener first tries the port that the one before it had, so that a rebuild keeps the
    // address that phones, firewall rules and hand-entered addresses know; it writes the port
    // it got back.
    TlsListener(std::shared_ptr<TlsServerContext> context, TransportParameters parameters,
                Options options, std::shared_ptr<quint16> lastPort = nullptr,
                QObject *parent = nullptr);
    ~TlsListener() override;

    void setService(const QString &name, const QString &type) override;
    void setNewConnectionHandler(NewConnectionHandler handler) override;
    void setStateUpdateHandler(StateUpdateHandler handler) override;
    void setAdvertisementHandler(AdvertisementHandler handler) override;
    void setDescriptorShortageHandler(DescriptorShortageHandler handler) override;
    void start() override;
    void cancel() override;
    void setPreSharedKeys(const QList<PreSharedKey> &keys) override;
    quint16 port() const override;
    QString registeredName() const override;
    QStringList localAddresses() const override;

private:
    void acceptPending();
    void acceptFailed(int code);
    int acceptWithReserve(bool *refused);
    void closeSocket();
    void takeReserve();
    void startAnnouncing();
    void postState(State state, const std::optional<NetworkError> &error = std::nullopt);
    void postAdvertisement(bool announced, const std::optional<NetworkError> &reason = {});
    void fail(const NetworkError &error);

    std::shared_ptr<TlsServerContext> m_context;
    TransportParameters m_parameters;
    Options m_options;
    std::shared_ptr<quint16> m_lastPort;
    QString m_serviceName;
    QString m_serviceType;
    NewConnectionHandler m_newConnectionHandler;
    StateUpdateHandler m_stateHandler;
    AdvertisementHandler m_advertisementHandler;
    DescriptorShortageHandler m_shortageHandler;
    int m_reserveFd = -1;
    quint64 m_registrations = 0; // registrations made, so that a withdrawn one's news is dropped
    QTcpServer *m_server = nullptr;
    QSocketNotifier *m_acceptNotifier = nullptr;
    AvahiRegistration *m_registration = nullptr;
    QElapsedTimer m_acceptFailingSince; // invalid while accept() works
    bool m_started = false;
    bool m_finished = false; // failed or cancelled
    bool m_cancelled = false;
};

// Makes TlsListeners, each on the port of the one before when that is free. Throws
// NetworkError when the TLS context cannot be set up.
class TlsListenerFactory final : public ListenerFactory {
public:
    explicit TlsListenerFactory(TlsListener::Options options = {})
        : m_options(options) {}
    std::unique_ptr<Listener> makeListener(const TransportParameters &parameters) override;

private:
    TlsListener::Options m_options;
    std::shared_ptr<quint16> m_lastPort = std::make_shared<quint16>(0);
};
