/*
 * Puts a test in the place of the network behind the Listener interface. The code under test asks
 * the factory for a listener, stores its handlers in it and starts it; the test finds the same
 * object through the factory and then offers connections or delivers states. Those calls run the
 * stored handler directly, before they return, without an event loop. Starting and cancelling are
 * just counted and cause no state change, so a test that needs one has to deliver it.
 */
#pragma once

#include "Listener.h"

#include <QList>
#include <QPointer>

// A listener driven by the test: it records its parameters, service and calls; the test offers
// connections and delivers states.
class FakeListener final : public Listener {
    Q_OBJECT
public:
    explicit FakeListener(TransportParameters parameters)
        : parameters(std::move(parameters)) {}

    void setService(const QString &name, const QString &type) override {
        serviceName = name;
        serviceType = type;
    }
    void setNewConnectionHandler(NewConnectionHandler handler) override {
        newConnectionHandler = std::move(handler);
    }
    void setStateUpdateHandler(StateUpdateHandler handler) override {
        stateHandler = std::move(handler);
    }
    void setAdvertisementHandler(AdvertisementHandler handler) override {
        advertisementHandler = std::move(handler);
    }
    void setDescriptorShortageHandler(DescriptorShortageHandler handler) override {
        shortageHandler = std::move(handler);
    }
    void start() override { ++startCount; }
    void cancel() override { ++cancelCount; }
    void setPreSharedKeys(const QList<PreSharedKey> &keys) override {
        // The new list replaces the old one whole, and the count rises even when both are equal.
        parameters.preSharedKeys = keys;
        ++keyChanges;
    }
    // Reads 0 until the first start. A cancel does not bring the 0 back, as startCount never goes
    // down.
    quint16 port() const override { return startCount ? fakePort : 0; }
    QString registeredName() const override { return serviceName; }
    QStringList localAddresses() const override { return fakeAddresses; }

    // Test side.
    void offer(std::unique_ptr<Connection> connection) {
        // With no handler set, the offered connection is destroyed when this method returns.
        if (newConnectionHandler)
            newConnectionHandler(std::move(connection));
    }
    void deliverState(State state, const std::optional<NetworkError> &error = std::nullopt) {
        if (stateHandler)
            stateHandler(state, error);
    }
    void deliverAdvertisement(bool announced,
                              const std::optional<NetworkError> &reason = std::nullopt) {
        if (advertisementHandler)
            advertisementHandler(announced, reason);
    }
    QStringList keyIdentities() const {
        QStringList out;
        for (const auto &k : parameters.preSharedKeys)
            out.append(QString::fromUtf8(k.identity));
        return out;
    }

    TransportParameters parameters;
    QString serviceName;
    QString serviceType;
    NewConnectionHandler newConnectionHandler;
    StateUpdateHandler stateHandler;
    AdvertisementHandler advertisementHandler;
    DescriptorShortageHandler shortageHandler;
    int keyChanges = 0;
    QStringList fakeAddresses{QStringLiteral("192.168.1.20")};
    int startCount = 0;
    int cancelCount = 0;
    quint16 fakePort = 40000;
};

// Makes FakeListeners and keeps track of them; can be told to fail the next creations.
class FakeListenerFactory final : public ListenerFactory {
public:
    std::unique_ptr<Listener> makeListener(const TransportParameters &parameters) override {
        ++attempts;
        // With failuresToCome at 2, two calls throw and the third makes a listener: attempts is
        // then 3, while made holds one entry.
        if (failuresToCome > 0) {
            --failuresToCome;
            throw NetworkError(NetworkError::Domain::posix, 98, failureText);
        }
        auto listener = std::make_unique<FakeListener>(parameters);
        // The caller owns the listener. The QPointer turns null when it is destroyed, but its
        // entry stays, so the size of made still counts it.
        made.append(QPointer<FakeListener>(listener.get()));
        return listener;
    }
    // The newest listener made, if it still exists.
    FakeListener *latest() const { return made.isEmpty() ? nullptr : made.last().data(); }

    QList<QPointer<FakeListener>> made;
    int attempts = 0;
    int failuresToCome = 0;
    QString failureText = QStringLiteral("Address already in use");
};
