// With a system bus but no avahi-daemon on it (scripts/with-avahi --bus-only), an advertising
// listener listens all the same and says once that it is not announced, and why.
#include "DirectTransport.h"
#include "L10n.h"
#include "TlsListener.h"

#include <QTcpSocket>
#include <QTest>
#include <QUuid>

using namespace Qt::StringLiterals;

// Both tests collect the reports of a listener through its handlers while the event loop runs. The
// first follows an advertising listener from start to cancel, including the one failed
// announcement and a plain TCP connection; the second shows that a listener with advertising off
// makes no announcement report at all.
class TestDnsSdNoDaemon final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        if (!qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS"))
            QSKIP("run through scripts/with-avahi --bus-only, which starts an empty bus");
    }

    void advertisingListenerListensWithoutTheDaemon() {
        TlsListenerFactory factory;
        auto listener = factory.makeListener(DirectTransport::parameters({{u"pair"_s, u"1"_s}}));
        listener->setService(DirectTransport::serviceName(u"Desk"_s, QUuid::createUuid()),
                             DirectTransport::serviceType());
        QList<Listener::State> states;
        QList<bool> advertisements;
        std::optional<NetworkError> reason;
        int offered = 0;
        listener->setStateUpdateHandler(
            [&](Listener::State state, const std::optional<NetworkError> &) {
                states.append(state);
            });
        listener->setAdvertisementHandler(
            [&](bool announced, const std::optional<NetworkError> &why) {
                advertisements.append(announced);
                // Keeps the latest error given, so a report without one does not erase it.
                if (why)
                    reason = why;
            });
        // Only counts: the connection is owned by the parameter and destroyed as the handler
        // returns.
        listener->setNewConnectionHandler([&](std::unique_ptr<Connection>) { ++offered; });
        listener->start();
        QVERIFY(states.isEmpty()); // reported from the event loop, not from start()
        QTRY_COMPARE(states, QList<Listener::State>{Listener::State::ready});
        QTRY_COMPARE(advertisements, QList<bool>{false});
        // Ends the test if no error came, so the dereferences below always have a value.
        QVERIFY(reason);
        QCOMPARE(reason->domain(), NetworkError::Domain::dns);
        QCOMPARE(reason->code(), -26); // AVAHI_ERR_NO_DAEMON
        QCOMPARE(reason->description(), u"Daemon not running"_s);
        // Compared through the same lookup, so the check does not depend on the language in use.
        QCOMPARE(reason->localizedDescription(), L10n::text(u"Avahi 守护进程未运行"_s));

        // A phone that was given the address by hand gets through.
        QTcpSocket phone;
        phone.connectToHost(QHostAddress::LocalHost, listener->port());
        // The system completes the TCP connection on the listening socket without the listener's
        // code having run, so this alone does not show that the connection was handed over. The
        // count below does, once the event loop runs.
        QVERIFY(phone.waitForConnected(3000));
        QTRY_COMPARE(offered, 1);
        // Leaves time for a repeated report to arrive, since the comparison after it would
        // otherwise pass too early.
        QTest::qWait(200);
        QCOMPARE(advertisements.size(), 1); // said once, not on every try
        // Loopback accepts connections, as just shown, yet must not be listed among the addresses.
        QVERIFY(!listener->localAddresses().contains(u"127.0.0.1"_s));

        listener->cancel();
        // Exactly one more state may follow ready, and it has to be the cancellation.
        QTRY_COMPARE(states.size(), 2);
        QCOMPARE(states.last(), Listener::State::cancelled);
    }

    void listenerWithoutAdvertisingIsReady() {
        // The service is set below just as in the other test, so the options alone account for the
        // silence.
        TlsListenerFactory factory(TlsListener::Options{0, false});
        auto listener = factory.makeListener(DirectTransport::parameters({{u"pair"_s, u"1"_s}}));
        listener->setService(u"x"_s, DirectTransport::serviceType());
        QList<Listener::State> states;
        int advertisements = 0;
        listener->setStateUpdateHandler(
            [&](Listener::State state, const std::optional<NetworkError> &) {
                states.append(state);
            });
        listener->setAdvertisementHandler(
            [&](bool, const std::optional<NetworkError> &) { ++advertisements; });
        listener->start();
        QTRY_COMPARE(states, QList<Listener::State>{Listener::State::ready});
        // An absence cannot be polled for: 0 would match at once, before any late report had its
        // chance.
        QTest::qWait(100);
        QCOMPARE(advertisements, 0);
    }
};

QTEST_GUILESS_MAIN(TestDnsSdNoDaemon)
#include "tst_dnssdnodaemon.moc"
