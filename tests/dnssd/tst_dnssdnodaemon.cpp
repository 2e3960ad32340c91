// With a system bus but no avahi-daemon on it (scripts/with-avahi --bus-only), an advertising
// listener fails with Avahi's own text; a listener that does not advertise does not need it.
#include "DirectTransport.h"
#include "TlsListener.h"

#include <QTest>
#include <QUuid>

using namespace Qt::StringLiterals;

class TestDnsSdNoDaemon final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        if (!qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS"))
            QSKIP("run through scripts/with-avahi --bus-only, which starts an empty bus");
    }

    void advertisingListenerFailsWithAvahiText() {
        TlsListenerFactory factory;
        auto listener = factory.makeListener(DirectTransport::parameters({{u"pair"_s, u"1"_s}}));
        listener->setService(DirectTransport::serviceName(u"Desk"_s, QUuid::createUuid()),
                             DirectTransport::serviceType());
        QList<Listener::State> states;
        std::optional<NetworkError> error;
        listener->setStateUpdateHandler(
            [&](Listener::State state, const std::optional<NetworkError> &e) {
                states.append(state);
                if (e)
                    error = e;
            });
        listener->start();
        QVERIFY(states.isEmpty()); // reported from the event loop, not from start()
        QTRY_COMPARE(states, QList<Listener::State>{Listener::State::failed});
        QVERIFY(error);
        QCOMPARE(error->domain(), NetworkError::Domain::dns);
        QCOMPARE(error->code(), -26); // AVAHI_ERR_NO_DAEMON
        QCOMPARE(error->localizedDescription(), u"Daemon not running"_s);

        listener->cancel();
        QTRY_COMPARE(states.size(), 2);
        QCOMPARE(states.last(), Listener::State::cancelled);
    }

    void listenerWithoutAdvertisingIsReady() {
        TlsListenerFactory factory(TlsListener::Options{0, false});
        auto listener = factory.makeListener(DirectTransport::parameters({{u"pair"_s, u"1"_s}}));
        listener->setService(u"x"_s, DirectTransport::serviceType());
        QList<Listener::State> states;
        listener->setStateUpdateHandler(
            [&](Listener::State state, const std::optional<NetworkError> &) {
                states.append(state);
            });
        listener->start();
        QTRY_COMPARE(states, QList<Listener::State>{Listener::State::ready});
    }
};

QTEST_GUILESS_MAIN(TestDnsSdNoDaemon)
#include "tst_dnssdnodaemon.moc"
