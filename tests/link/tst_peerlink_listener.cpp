// The link's life before and around the phone: construction, start, the listener with its keys
// and service, accepting connections, the handshake timer and the retry chain.

#include "LinkRig.h"

#include <QSignalSpy>

using namespace Qt::StringLiterals;
using namespace rig;

namespace {

QList<double> withoutHandshakeTimers(const QList<double> &delays) {
    QList<double> out;
    for (double d : delays)
        if (d != PeerLink::handshakeTimeout)
            out.append(d);
    return out;
}

} // namespace

class TestPeerLinkListener final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void constructionLoadsTheRecords() {
        const auto a = device(u"Pixel"_s, QString(44, u'a'));
        const auto b = device(u"Tab"_s, QString(44, u'b'));
        Rig r(recordsWith({a, b}));
        QCOMPARE(r.link->remembered(), (QList<RememberedDevice>{a, b}));
        QCOMPARE(r.link->status(), u"Not connected yet"_s);
        QVERIFY(!r.link->storageError());
        QVERIFY(!r.link->authenticated());
        QVERIFY(!r.link->activeID());
        QCOMPARE(r.link->attempts(), 0);
        QCOMPARE(r.link->retryDelay(), 2.0);
        QVERIFY(!r.link->isRunning());
        QVERIFY(!r.link->hasListener());
        QCOMPARE(r.listeners.attempts, 0);
        QVERIFY(QRegularExpression(u"^[0-9]{4}$"_s).match(r.link->pairingCode()).hasMatch());
    }

    void linkErrorIsTheChannelsError() {
        static_assert(std::is_same_v<PeerLink::LinkError, LinkError>);
        L10n::setDefaults(&englishDefaults());
        const PeerLink::LinkError error;
        QCOMPARE(error.localizedDescription(),
                 lookup(u"正在等待附近的 Mac；请保持两端 Wi-Fi、蓝牙开启，无需连接路由器。"_s));
        QVERIFY(error.localizedDescription() !=
                u"正在等待附近的 Mac；请保持两端 Wi-Fi、蓝牙开启，无需连接路由器。"_s);
    }

    void firstStartCreatesTheRecords() {
        Rig r;
        QVERIFY(r.store.items.contains(FakeSecretStore::key(receiverQuery)));
        QVERIFY(r.link->remembered().isEmpty());
        QCOMPARE(r.storedRecords().identity, r.identity());
    }

    void vaultThatCannotBeOpened_data() {
        QTest::addColumn<int>("copyStatus");
        QTest::addColumn<QByteArray>("storedData");
        QTest::newRow("locked") << int(SecretStatus::interactionNotAllowed) << QByteArray();
        QTest::newRow("no secret service") << int(SecretStatus::notAvailable) << QByteArray();
        QTest::newRow("unreadable data") << 0 << QByteArray("{}");
    }
    void vaultThatCannotBeOpened() {
        QFETCH(int, copyStatus);
        QFETCH(QByteArray, storedData);
        L10n::setDefaults(&englishDefaults());
        FakeSecretStore store;
        FakeSecureRandom random;
        FakeListenerFactory listeners;
        FakeScheduler scheduler;
        if (storedData.isEmpty())
            store.copyStatuses = {copyStatus};
        else
            store.items.insert(
                FakeSecretStore::key(receiverQuery),
                {storedData, SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly});
        QString expected;
        try {
            PairingVault probe(PairingVault::Role::receiver, store, random);
            QFAIL("the vault opened");
        } catch (const UserFacingError &error) {
            expected = error.localizedDescription();
        }
        if (storedData.isEmpty())
            store.copyStatuses = {copyStatus};
        const auto storeCalls = store.calls.size();

        PeerLink link(u"Desk"_s, store, random, listeners, scheduler);
        QVERIFY(!link.vault());
        QCOMPARE(link.storageError(), std::optional<QString>(expected));
        QCOMPARE(link.status(), expected);
        QVERIFY(link.remembered().isEmpty());
        QCOMPARE(link.pairingCode().size(), 4);
        // The stored item is left alone.
        QCOMPARE(store.calls.mid(storeCalls), QStringList{u"copyMatching"_s});

        QSignalSpy statusSpy(&link, &PeerLink::statusChanged);
        link.start();
        QCOMPARE(link.status(), expected);
        QCOMPARE(statusSpy.size(), 1);
        QVERIFY(!link.isRunning());
        QVERIFY(!link.hasListener());
        QCOMPARE(listeners.attempts, 0);
        QCOMPARE(scheduler.pendingCount(), 0);

        // The user interface's operations do no harm either.
        link.refreshPairingCode();
        link.forget(QUuid::createUuid());
        QCOMPARE(listeners.attempts, 0);
        QCOMPARE(link.status(), expected);
    }

    void startTwiceBuildsOneListener() {
        Rig r;
        r.link->start();
        r.link->start();
        QVERIFY(r.link->isRunning());
        QCOMPARE(r.listeners.attempts, 1);
        QCOMPARE(r.listener()->startCount, 1);
    }

    void makePairingCode_data() {
        QTest::addColumn<QList<QByteArray>>("draws");
        QTest::addColumn<QString>("code");
        const quint64 max = std::numeric_limits<quint64>::max();
        const quint64 limit = max - max % 10000; // first rejected value
        QTest::newRow("zero") << QList<QByteArray>{drawBytes(0)} << u"0000"_s;
        QTest::newRow("one digit") << QList<QByteArray>{drawBytes(7)} << u"0007"_s;
        QTest::newRow("three digits") << QList<QByteArray>{drawBytes(123)} << u"0123"_s;
        QTest::newRow("largest") << QList<QByteArray>{drawBytes(9999)} << u"9999"_s;
        QTest::newRow("wraps") << QList<QByteArray>{drawBytes(123456789)} << u"6789"_s;
        QTest::newRow("last accepted") << QList<QByteArray>{drawBytes(limit - 1)} << u"9999"_s;
        QTest::newRow("biased range drawn again")
            << QList<QByteArray>{drawBytes(limit), drawBytes(max), drawBytes(42)} << u"0042"_s;
    }
    void makePairingCode() {
        QFETCH(QList<QByteArray>, draws);
        QFETCH(QString, code);
        FakeSecureRandom random;
        random.queued = draws;
        QCOMPARE(PeerLink::makePairingCode(random), code);
        QCOMPARE(random.calls, draws.size());
    }

    void brokenGeneratorGivesNoCode() {
        FakeSecureRandom random;
        random.failStatus = -1;
        QCOMPARE(PeerLink::makePairingCode(random), QString());
        // A generator stuck in the biased range ends too.
        FakeSecureRandom stuck;
        for (int i = 0; i < 100; ++i)
            stuck.queued.append(drawBytes(std::numeric_limits<quint64>::max()));
        QCOMPARE(PeerLink::makePairingCode(stuck), QString());
    }

    void noCodeMeansNoPairKey() {
        L10n::setDefaults(&englishDefaults());
        FakeSecretStore store;
        FakeSecureRandom random;
        random.failStatus = -1;
        FakeListenerFactory listeners;
        FakeScheduler scheduler;
        PeerLink link(u"Desk"_s, store, random, listeners, scheduler);
        QVERIFY(link.pairingCode().isEmpty());
        link.start();
        QVERIFY(link.hasListener());
        QVERIFY(listeners.latest()->keyIdentities().isEmpty());
        QVERIFY(!link.isAccepting());
        QCOMPARE(link.status(), u"Waiting for the phone on the local network"_s);

        // Nobody can get in: closed at once.
        Phone phone;
        phone.connectTo(listeners.latest());
        QVERIFY(!phone.accepted());
        QVERIFY(phone.cancelled());
        QVERIFY(link.remembered().isEmpty());

        random.failStatus = 0;
        link.refreshPairingCode();
        QCOMPARE(link.pairingCode().size(), 4);
        QCOMPARE(listeners.latest()->keyIdentities(), QStringList{u"pair"_s});
    }

    void publishedFieldsNotifyEveryAssignment() {
        Rig r;
        QSignalSpy status(r.link.get(), &PeerLink::statusChanged);
        QSignalSpy code(r.link.get(), &PeerLink::pairingCodeChanged);
        QSignalSpy remembered(r.link.get(), &PeerLink::rememberedChanged);
        r.link->start();
        r.random.queued = {drawBytes(1234), drawBytes(1234)};
        r.link->refreshPairingCode();
        r.link->refreshPairingCode();
        // The same code and the same status twice: still one signal per assignment.
        QCOMPARE(code.size(), 2);
        QCOMPARE(code.at(1).at(0).toString(), u"1234"_s);
        QCOMPARE(status.size(), 3);
        QCOMPARE(status.at(2).at(0).toString(), status.at(1).at(0).toString());
        r.link->forget(QUuid::createUuid());
        QCOMPARE(remembered.size(), 1);
        // The same through the property system.
        QCOMPARE(r.link->property("status").toString(), r.link->status());
        QCOMPARE(r.link->property("pairingCode").toString(), u"1234"_s);
    }

    void keyEntries_data() {
        QTest::addColumn<int>("devices");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("pairKey");
        QTest::newRow("no device, attempts 0") << 0 << 0 << true << true;
        QTest::newRow("no device, attempts 4") << 0 << 4 << true << true;
        QTest::newRow("two devices, attempts 0") << 2 << 0 << true << true;
        QTest::newRow("two devices, attempts 5") << 2 << 5 << true << false;
        QTest::newRow("no device, attempts 5") << 0 << 5 << false << false;
    }
    void keyEntries() {
        QFETCH(int, devices);
        QFETCH(int, attempts);
        QFETCH(bool, listening);
        QFETCH(bool, pairKey);
        QList<RememberedDevice> stored;
        for (int i = 0; i < devices; ++i)
            stored.append(device(u"Phone %1"_s.arg(i), QString(44, QChar(u'a' + i))));
        Rig r(recordsWith(stored));
        r.link->start();
        r.failAttempts(attempts);
        QCOMPARE(r.link->attempts(), attempts);
        r.scheduler.advance(60); // every retry tick due by now

        // One listener all along, its keys changed in place.
        FakeListener *listener = r.listener();
        QVERIFY(listener);
        QCOMPARE(r.listeners.attempts, 1);
        QCOMPARE(listener->cancelCount, 0);
        QCOMPARE(r.link->isAccepting(), listening);
        if (!listening) {
            QCOMPARE(r.link->status(),
                     u"Too many pairing attempts; please refresh the pairing code"_s);
            QVERIFY(listener->keyIdentities().isEmpty());
            // The port stays where it was, but every connection is closed at once.
            QCOMPARE(r.link->listenerPort(), listener->fakePort);
            Phone phone;
            phone.connectTo(listener);
            QVERIFY(!phone.accepted());
            QVERIFY(phone.cancelled());
            QCOMPARE(r.link->handshakeCount(), 0);
            return;
        }
        const auto expected = expectedEntries(*r.link, pairKey ? r.link->pairingCode() : QString());
        QCOMPARE(listener->parameters, DirectTransport::parameters(expected));
        QCOMPARE(listener->keyIdentities().size(), devices + (pairKey ? 1 : 0));
        if (devices)
            QCOMPARE(listener->keyIdentities().first(), Uuid::text(stored.first().id));
        QCOMPARE(listener->keyIdentities().contains(u"pair"_s), pairKey);
        // Advertised.
        QCOMPARE(listener->serviceType, u"_quillwire._tcp"_s);
        QCOMPARE(listener->serviceName, DirectTransport::serviceName(u"Desk"_s, r.identity()));
        QCOMPARE(listener->startCount, 1);
        if (attempts == 0)
            QCOMPARE(r.link->status(), u"Waiting for the phone on the local network"_s);
    }

    void readyListenerIsReported() {
        Rig r;
        r.link->start();
        QSignalSpy ready(r.link.get(), &PeerLink::listenerReady);
        FakeListener *first = r.listener();
        first->fakePort = 41234;
        first->deliverState(Listener::State::ready);
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready.at(0).at(0).value<quint16>(), quint16(41234));
        QCOMPARE(ready.at(0).at(1).toString(), first->serviceName);
        QCOMPARE(r.link->listenerPort(), 41234);
        QCOMPARE(r.link->listenerName(), first->serviceName);

        // A new code, a pairing, a forget: the same listener, its keys changed in place,
        // and nothing said again about listening.
        r.link->refreshPairingCode();
        Phone phone = r.pairNewPhone();
        QVERIFY(r.link->authenticated());
        r.link->forget(phone.identity);
        QCOMPARE(r.listener(), first);
        QCOMPARE(first->cancelCount, 0);
        QCOMPARE(r.listeners.attempts, 1);
        QCOMPARE(first->keyChanges, 3);
        QCOMPARE(ready.size(), 1);

        // A listener replaced after a failure is cancelled, released later, and heard no more.
        QPointer<FakeListener> old(first);
        first->deliverState(Listener::State::failed,
                            NetworkError(NetworkError::Domain::posix, 24, u"Too many open files"_s));
        QCOMPARE(old->cancelCount, 1);
        r.scheduler.advance(2);
        QVERIFY(r.listener() != old);
        old->deliverState(Listener::State::ready);
        QCOMPARE(ready.size(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!old);
    }

    // Without a DNS-SD daemon the receiver still listens; the status says that it is not
    // announced, why, and what to enter on the phone instead.
    void notAnnouncedSaysWhatToEnterByHand() {
        Rig r;
        r.link->start();
        QSignalSpy advertising(r.link.get(), &PeerLink::advertisingChanged);
        FakeListener *first = r.listener();
        first->fakePort = 41234;
        first->fakeAddresses = {u"192.168.1.20"_s, u"10.0.0.7"_s};
        first->deliverState(Listener::State::ready);
        first->deliverAdvertisement(
            false, NetworkError(NetworkError::Domain::dns, -26, u"Daemon not running"_s,
                                u"Avahi 守护进程未运行"_s));
        const QString notAnnounced =
            u"Not announced on the local network: The Avahi daemon is not running · On the "
            u"phone, enter the address 192.168.1.20, 10.0.0.7 and the port 41234 by hand"_s;
        QCOMPARE(r.link->status(), notAnnounced);
        QCOMPARE(r.link->notAnnouncedReason(), u"The Avahi daemon is not running"_s);
        QCOMPARE(advertising.size(), 1);
        QCOMPARE(advertising.at(0).at(0).toBool(), false);
        QCOMPARE(advertising.at(0).at(2).toStringList(),
                 (QStringList{u"192.168.1.20"_s, u"10.0.0.7"_s}));
        QCOMPARE(advertising.at(0).at(3).value<quint16>(), quint16(41234));
        QVERIFY(r.link->hasListener()); // no failure, no retry
        QCOMPARE(r.scheduler.pendingCount(), 0);

        // A new code keeps saying so until the listener knows better.
        r.link->refreshPairingCode();
        QCOMPARE(r.link->status(), notAnnounced);
        // The daemon appears: announced, the usual status.
        r.listener()->deliverAdvertisement(true);
        QCOMPARE(r.link->status(), u"Waiting for the phone on the local network"_s);
        QCOMPARE(r.link->notAnnouncedReason(), QString());
        QCOMPARE(advertising.size(), 2);
        QCOMPARE(advertising.at(1).at(0).toBool(), true);

        // While a phone is connected its status line stays; the event still tells.
        Phone phone;
        phone.connectReady(r.listener());
        phone.sendHello(r.link->pairingCode(), std::nullopt);
        QVERIFY(r.link->authenticated());
        const QString connected = r.link->status();
        r.listener()->deliverAdvertisement(
            false, NetworkError(NetworkError::Domain::dns, -26, u"Daemon not running"_s));
        QCOMPARE(r.link->status(), connected);
        QCOMPARE(advertising.size(), 3);
    }

    void replacedListenerIsIgnored() {
        Rig r;
        r.link->start();
        FakeListener *old = r.listener();
        old->deliverState(Listener::State::failed,
                          NetworkError(NetworkError::Domain::posix, 24, u"Too many open files"_s));
        r.scheduler.advance(2);
        QVERIFY(r.listener() != old);
        const QString status = r.link->status();
        const int timers = r.scheduler.pendingCount();

        Phone phone;
        phone.connectTo(old);
        QVERIFY(!phone.accepted());
        QVERIFY(phone.cancelled());
        QVERIFY(!r.link->hasChannel());

        old->deliverState(Listener::State::failed,
                          NetworkError(NetworkError::Domain::posix, 1, u"gone"_s));
        QCOMPARE(r.link->status(), status);
        QVERIFY(r.link->hasListener());
        QCOMPARE(r.scheduler.pendingCount(), timers);
    }

    // Every connection gets its TLS handshake; one that completes it under another identity
    // while a channel exists is closed, and the first channel does not notice.
    void secondConnectionIsRefusedAfterItsTls() {
        Rig r;
        r.link->start();
        Phone first;
        first.connectReady(r.listener());
        r.scheduler.advance(10);

        Phone second;
        second.connectTo(r.listener());
        QCOMPARE(second.connection->startCount, 1);
        QCOMPARE(r.link->handshakeCount(), 1);
        const QString status = r.link->status();
        second.ready();
        QVERIFY(second.cancelled());
        QCOMPARE(r.link->handshakeCount(), 0);
        QVERIFY(r.link->hasChannel());
        QVERIFY(!first.cancelled());
        QCOMPARE(r.link->attempts(), 0);
        QCOMPARE(r.link->status(), status);

        // The first channel's timer still counts from its own acceptance.
        r.scheduler.advance(9.9);
        QVERIFY(r.link->hasChannel());
        r.scheduler.advance(0.1);
        QVERIFY(!r.link->hasChannel());
        QVERIFY(first.cancelled());
    }

    void connectionWhileConnectedIsRefused_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("another phone") << u"ready"_s;
        QTest::newRow("a wrong code") << u"wrong code"_s;
        QTest::newRow("a stranger") << u"silent"_s;
    }
    void connectionWhileConnectedIsRefused() {
        QFETCH(QString, how);
        Rig r;
        r.link->start();
        Phone phone = r.pairNewPhone();
        QVERIFY(r.link->authenticated());
        const QString status = r.link->status();
        Phone second;
        second.connectTo(r.listener());
        if (how == u"ready"_s)
            second.ready();
        else if (how == u"wrong code"_s)
            second.failTls();
        else
            r.scheduler.advance(20);
        QVERIFY(second.cancelled());
        QVERIFY(r.link->authenticated());
        QVERIFY(!phone.cancelled());
        QCOMPARE(r.link->status(), status);
        QCOMPARE(r.link->attempts(), how == u"wrong code"_s ? 1 : 0);
        QCOMPARE(r.link->handshakeCount(), 0);
    }

    // The phone comes back under its own identity before its old connection was seen to close:
    // the new one takes over, and nothing is counted or shown as lost.
    void samePhoneTakesOverItsStaleChannel() {
        Rig r(recordsWith({device(u"Ann's phone"_s, QString(44, u't'))}));
        const RememberedDevice known = r.link->vault()->records().devices.first();
        r.link->start();
        Phone old(known.id);
        old.connectReady(r.listener());
        old.sendHello(std::nullopt, known.token);
        QVERIFY(r.link->authenticated());
        const QString connected = r.link->status();

        Phone back(known.id);
        back.connectTo(r.listener());
        QVERIFY(!old.cancelled());
        back.ready();
        QVERIFY(old.cancelled());
        QVERIFY(!back.cancelled());
        QVERIFY(r.link->hasChannel());
        QVERIFY(!r.link->authenticated());
        QCOMPARE(r.link->status(), connected);
        back.sendHello(std::nullopt, known.token);
        QVERIFY(r.link->authenticated());
        QCOMPARE(r.link->activeID(), std::optional<QUuid>(known.id));
        QVERIFY(back.welcome());
        QCOMPARE(r.link->attempts(), 0);
        // The old channel's late end is not heard.
        old.hangUp();
        QVERIFY(r.link->authenticated());
    }

    // Strangers that never finish TLS take at most handshakeLimit places; a new connection
    // replaces the oldest that has not said hello, so a phone that has is left alone.
    void strangersDoNotKeepThePhoneOut() {
        Rig r(recordsWith({device(u"Ann's phone"_s, QString(44, u't'))}));
        const RememberedDevice known = r.link->vault()->records().devices.first();
        r.link->start();
        QList<Phone> strangers(PeerLink::handshakeLimit);
        for (Phone &stranger : strangers) {
            stranger.connectTo(r.listener());
            QVERIFY(stranger.accepted());
        }
        QCOMPARE(r.link->handshakeCount(), PeerLink::handshakeLimit);
        const QString status = r.link->status();

        Phone phone(known.id);
        phone.connectTo(r.listener());
        QVERIFY(phone.accepted());
        QVERIFY(strangers.first().cancelled());
        QVERIFY(!strangers.last().cancelled());
        QCOMPARE(r.link->handshakeCount(), PeerLink::handshakeLimit);
        phone.connection->helloReceived = true;
        // The dropped stranger comes back, more than once: the others make way, not the phone.
        for (int i = 0; i < PeerLink::handshakeLimit + 2; ++i) {
            Phone again;
            again.connectTo(r.listener());
            QVERIFY(again.accepted());
            QVERIFY(!phone.cancelled());
            strangers.append(again);
        }
        QCOMPARE(r.link->handshakeCount(), PeerLink::handshakeLimit);
        // With every place taken by one that said hello, the oldest makes way.
        {
            const QList<Phone> talkers = strangers.mid(strangers.size() - 7);
            for (const Phone &talker : talkers)
                talker.connection->helloReceived = true;
            Phone late;
            late.connectTo(r.listener());
            QVERIFY(phone.cancelled());
            QVERIFY(!talkers.first().cancelled());
            strangers.append(late);
        }
        phone.connectTo(r.listener());
        phone.connection->helloReceived = true;
        phone.ready();
        phone.sendHello(std::nullopt, known.token);
        QVERIFY(r.link->authenticated());
        QCOMPARE(r.link->attempts(), 0);

        // Each stranger ends at its own 20-second bound, silently.
        const QString connected = r.link->status();
        QVERIFY(connected != status);
        r.scheduler.advance(20);
        QCOMPARE(r.link->handshakeCount(), 0);
        for (const Phone &stranger : std::as_const(strangers))
            QVERIFY(stranger.cancelled());
        QCOMPARE(r.link->status(), connected);
        QCOMPARE(r.link->attempts(), 0);
    }

    // The listener ran out of descriptors: the oldest stranger that has not said hello makes
    // way, then the oldest of those that have; with none left the link has nothing to give.
    void descriptorShortageEvictsTheOldestStranger() {
        Rig r;
        r.link->start();
        QVERIFY(r.listener()->shortageHandler);
        QVERIFY(!r.listener()->shortageHandler());
        QList<Phone> strangers(3);
        for (Phone &stranger : strangers)
            stranger.connectTo(r.listener());
        strangers[0].connection->helloReceived = true;
        const QString status = r.link->status();

        QVERIFY(r.listener()->shortageHandler());
        QVERIFY(!strangers[0].cancelled());
        QVERIFY(strangers[1].cancelled());
        QVERIFY(!strangers[2].cancelled());
        QVERIFY(r.listener()->shortageHandler());
        QVERIFY(strangers[2].cancelled());
        QVERIFY(r.listener()->shortageHandler());
        QVERIFY(strangers[0].cancelled());
        QVERIFY(!r.listener()->shortageHandler());
        QCOMPARE(r.link->handshakeCount(), 0);
        // Nothing said, nothing counted.
        QCOMPARE(r.link->status(), status);
        QCOMPARE(r.link->attempts(), 0);

        // A phone past its TLS handshake is no stranger: it stays.
        Phone phone;
        phone.connectReady(r.listener(), u"pair"_s);
        QVERIFY(!r.listener()->shortageHandler());
        QVERIFY(!phone.cancelled());
    }

    // Guesses made on the phone page count with the listener's: the one that reaches the
    // limit closes the TLS port to everybody too, and a new code opens it again.
    void guessesElsewhereShareTheLimit() {
        Rig r;
        r.link->start();
        FakeListener *listener = r.listener();
        r.failAttempts(2);
        for (int i = 0; i < 3; ++i)
            r.link->countGuess();
        QCOMPARE(r.link->attempts(), 5);
        QVERIFY(r.link->pairingLocked());
        QCOMPARE(r.link->pairingCode(), QString());
        QVERIFY(!r.link->isAccepting());
        QCOMPARE(r.link->status(), u"Too many pairing attempts; please refresh the pairing code"_s);
        r.link->refreshPairingCode();
        QVERIFY(!r.link->pairingLocked());
        QVERIFY(r.link->isAccepting());
        QCOMPARE(r.listener(), listener);
    }

    // What a TLS handshake that fails costs and shows, with no phone connected.
    void tlsFailures_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<bool>("shown");
        const int wrongKey = int(NetworkError::HandshakeFault::wrongKey);
        const int none = int(NetworkError::HandshakeFault::none);
        const int noHello = int(NetworkError::HandshakeFault::noHello);
        QTest::newRow("wrong code") << wrongKey << u"pair"_s << 1 << true;
        QTest::newRow("stale token") << wrongKey << u"6F9619FF-8B86-D011-B42D-00C04FC964FF"_s << 0
                                     << true;
        QTest::newRow("unknown identity") << none << u"stranger"_s << 0 << true;
        QTest::newRow("protocol version") << none << QString() << 0 << true;
        QTest::newRow("no ClientHello") << noHello << QString() << 0 << false;
    }
    void tlsFailures() {
        QFETCH(int, fault);
        QFETCH(QString, offered);
        QFETCH(int, attempts);
        QFETCH(bool, shown);
        Rig r;
        r.link->start();
        const QString status = r.link->status();
        Phone phone;
        phone.connectTo(r.listener());
        phone.failTlsWith(NetworkError::HandshakeFault(fault), offered, u"TLS alert"_s);
        QCOMPARE(r.link->attempts(), qint64(attempts));
        QCOMPARE(r.link->handshakeCount(), 0);
        QVERIFY(phone.cancelled());
        if (shown) {
            QCOMPARE(r.link->status(),
                     u"Direct link lost: TLS alert · Waiting to reconnect automatically"_s);
            QCOMPARE(r.scheduler.pendingDelays(), QList<double>{2.0});
        } else {
            QCOMPARE(r.link->status(), status);
            QVERIFY(r.scheduler.pendingDelays().isEmpty());
        }
        QVERIFY(r.link->hasListener());
        QCOMPARE(r.listener()->keyIdentities(), QStringList{u"pair"_s});
    }

    // Five plain TCP connections that send nothing spend nothing: the right code still pairs.
    void silentStrangersSpendNoAttempt() {
        Rig r;
        r.link->start();
        for (int i = 0; i < 5; ++i) {
            Phone stranger;
            stranger.connectTo(r.listener());
            stranger.failTlsWith(NetworkError::HandshakeFault::noHello, QString(),
                                 u"Connection timed out"_s);
        }
        QCOMPARE(r.link->attempts(), 0);
        Phone phone = r.pairNewPhone();
        QVERIFY(r.link->authenticated());
    }

    void silentConnectionTimesOut_data() {
        QTest::addColumn<bool>("tlsDone");
        QTest::newRow("after the TLS handshake") << true;
        QTest::newRow("TLS never finishes") << false;
    }
    void silentConnectionTimesOut() {
        QFETCH(bool, tlsDone);
        Rig r;
        r.link->start();
        const QString status = r.link->status();
        Phone phone;
        phone.connectTo(r.listener());
        if (tlsDone)
            phone.ready(u"pair"_s);
        r.scheduler.advance(19.99);
        QCOMPARE(r.link->hasChannel(), tlsDone);
        QVERIFY(!phone.cancelled());
        r.scheduler.advance(0.01);
        QVERIFY(!r.link->hasChannel());
        QCOMPARE(r.link->handshakeCount(), 0);
        QVERIFY(phone.cancelled());
        // Neither knew a wrong key: no attempt is spent.
        QCOMPARE(r.link->attempts(), 0);
        if (tlsDone) {
            QCOMPARE(r.link->status(), u"Direct link lost: Handshake timed out · Waiting to "
                                       u"reconnect automatically"_s);
            QCOMPARE(r.scheduler.pendingDelays(), QList<double>{2.0});
        } else {
            // A stranger that never got through TLS is closed without a word.
            QCOMPARE(r.link->status(), status);
            QVERIFY(r.scheduler.pendingDelays().isEmpty());
        }
        // The dropped channel goes with the next turn of the event loop.
        QVERIFY(phone.connection);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!phone.connection);
    }

    void retryChainAfterListenerFailure() {
        Rig r;
        r.link->start();
        r.listener()->deliverState(
            Listener::State::failed,
            NetworkError(NetworkError::Domain::dns, -26, u"Daemon not running"_s));
        QVERIFY(!r.link->hasListener());
        QCOMPARE(r.listeners.made.first()->cancelCount, 1);
        QCOMPARE(r.link->status(), u"The direct link listener failed: Daemon not running"_s);

        // Each tick rebuilds what is missing and, with no phone attached, arms the next one.
        const QList<double> expected{2, 4, 8, 16, 30, 30, 30};
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(r.scheduler.pendingDelays(), QList<double>{expected[i]});
            r.scheduler.advance(expected[i]);
            QVERIFY(r.link->hasListener());
        }
        QCOMPARE(r.listeners.attempts, 2); // the tick after the failure; later ticks find it
        QCOMPARE(r.link->retryDelay(), 30.0);

        // A tick that finds a channel ends the chain.
        r.scheduler.advance(15);
        Phone phone;
        phone.connectReady(r.listener());
        r.scheduler.advance(15);
        QVERIFY(r.link->hasChannel());
        QCOMPARE(r.scheduler.pendingDelays(), QList<double>{PeerLink::handshakeTimeout});

        // Authentication resets the delay: the next arming waits 2 seconds.
        phone.sendHello(r.link->pairingCode(), std::nullopt);
        QVERIFY(r.link->authenticated());
        QCOMPARE(r.link->retryDelay(), 2.0);
        QCOMPARE(r.scheduler.pendingCount(), 0);
        phone.hangUp();
        QCOMPARE(r.scheduler.pendingDelays(), QList<double>{2.0});
        QCOMPARE(r.link->retryDelay(), 4.0);
    }

    // The back ends report most failures from the event loop, after the tick that built the
    // listener has armed the next one: the back-off must run the same.
    void listenerKeepsFailingLater() {
        Rig r;
        r.link->start();
        const QList<double> expected{2, 4, 8, 16, 30, 30, 30};
        for (double delay : expected) {
            r.listener()->deliverState(
                Listener::State::failed,
                NetworkError(NetworkError::Domain::dns, -26, u"Daemon not running"_s));
            QVERIFY(!r.link->hasListener());
            QCOMPARE(r.scheduler.pendingDelays(), QList<double>{delay});
            r.scheduler.advance(delay);
            QVERIFY(r.link->hasListener());
        }
        QCOMPARE(r.listeners.attempts, expected.size() + 1);
        QCOMPARE(withoutHandshakeTimers(r.scheduler.scheduledDelays()),
                 (QList<double>{2, 4, 8, 16, 30, 30, 30, 30}));
    }

    void channelEndingBeforeAuthenticationKeepsTheGrownDelay() {
        Rig r;
        r.link->start();
        r.failAttempts(3);
        QCOMPARE(withoutHandshakeTimers(r.scheduler.scheduledDelays()), (QList<double>{2, 4, 8}));
        QCOMPARE(r.link->retryDelay(), 16.0);
    }

    void listenerCreationFailure() {
        Rig r;
        r.listeners.failuresToCome = 1;
        r.link->start();
        QVERIFY(!r.link->hasListener());
        QCOMPARE(r.link->status(), u"Couldn't start the direct link: Address already in use"_s);
        QCOMPARE(r.scheduler.pendingDelays(), QList<double>{2.0});
        r.scheduler.advance(2);
        QVERIFY(r.link->hasListener());
        QCOMPARE(r.link->status(), u"Waiting for the phone on the local network"_s);
        QCOMPARE(r.scheduler.pendingDelays(), QList<double>{4.0});
    }

    // A tick whose rebuild fails arms the chain once, so the back-off runs as for any failure.
    void listenerCreationKeepsFailing() {
        Rig r;
        r.listeners.failuresToCome = 100;
        r.link->start();
        const QList<double> expected{2, 4, 8, 16, 30, 30, 30};
        for (double delay : expected) {
            QCOMPARE(r.scheduler.pendingDelays(), QList<double>{delay});
            r.scheduler.advance(delay);
            QVERIFY(!r.link->hasListener());
            QCOMPARE(r.link->status(), u"Couldn't start the direct link: Address already in use"_s);
        }
        QCOMPARE(r.listeners.attempts, expected.size() + 1);

        // Once creation works again, the next tick listens and the chain keeps its ceiling.
        r.listeners.failuresToCome = 0;
        r.scheduler.advance(30);
        QVERIFY(r.link->hasListener());
        QCOMPARE(r.link->status(), u"Waiting for the phone on the local network"_s);
        QCOMPARE(r.scheduler.pendingDelays(), QList<double>{30.0});
    }

    void waitingAndCancelledListenerStatesAreIgnored() {
        Rig r;
        r.link->start();
        const QString status = r.link->status();
        r.listener()->deliverState(
            Listener::State::waiting,
            NetworkError(NetworkError::Domain::posix, 101, u"unreachable"_s));
        r.listener()->deliverState(Listener::State::cancelled);
        r.listener()->deliverState(Listener::State::setup);
        QVERIFY(r.link->hasListener());
        QCOMPARE(r.link->status(), status);
        QCOMPARE(r.scheduler.pendingCount(), 0);
    }

    void fiveWrongCodesWithNoDeviceLeaveNoListener() {
        Rig r;
        r.link->start();
        r.failAttempts(4);
        QVERIFY(r.link->hasListener());
        QVERIFY(r.listener()->keyIdentities().contains(u"pair"_s));
        FakeListener *listener = r.listener();
        r.failAttempts(1);
        // The port stays open, admitting nobody: the phone that retries at once is told no at
        // once rather than finding nothing there.
        QCOMPARE(r.listener(), listener);
        QCOMPARE(listener->cancelCount, 0);
        QVERIFY(listener->keyIdentities().isEmpty());
        QVERIFY(!r.link->isAccepting());
        // Said at once, and the dead code is gone from view.
        const QString tooMany = u"Too many pairing attempts; please refresh the pairing code"_s;
        QCOMPARE(r.link->status(), tooMany);
        QCOMPARE(r.link->pairingCode(), QString());

        // News of the announcement does not hide it.
        listener->deliverAdvertisement(
            false, NetworkError(NetworkError::Domain::dns, -26, u"Daemon not running"_s));
        QCOMPARE(r.link->status(), tooMany);
        listener->deliverAdvertisement(true);
        QCOMPARE(r.link->status(), tooMany);

        // Every tick says it again, and keeps ticking until the code is refreshed.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(r.scheduler.pendingCount(), 1);
            r.scheduler.advance(30);
            QCOMPARE(r.link->status(), tooMany);
            Phone stranger;
            stranger.connectTo(listener);
            QVERIFY(stranger.cancelled());
            QVERIFY(!r.link->isAccepting());
        }
        r.link->refreshPairingCode();
        QCOMPARE(r.link->attempts(), 0);
        QCOMPARE(r.link->pairingCode().size(), 4);
        QCOMPARE(r.listener(), listener);
        QVERIFY(r.link->isAccepting());
        QCOMPARE(r.listener()->keyIdentities(), QStringList{u"pair"_s});
        QCOMPARE(r.link->status(), u"Waiting for the phone on the local network"_s);
        QCOMPARE(r.listeners.attempts, 1);
    }

    // The fifth wrong code sent in an authenticate packet locks pairing as at once; with a
    // remembered phone the listener stays up with that phone's key alone.
    void fifthRejectionLocksAtOnce() {
        Rig r(recordsWith({device(u"Ann's phone"_s, QString(44, u't'))}));
        r.link->start();
        r.failAttempts(4);
        Phone phone;
        phone.connectReady(r.listener(), u"pair"_s);
        const QString code = r.link->pairingCode();
        phone.sendHello(code == u"0000"_s ? u"1111"_s : u"0000"_s, std::nullopt);
        QCOMPARE(r.link->attempts(), 5);
        QCOMPARE(phone.received().size(), 1);
        QCOMPARE(phone.received().first().kind, Packet::Kind::rejected);
        QCOMPARE(r.link->status(), u"Too many pairing attempts; please refresh the pairing code"_s);
        QCOMPARE(r.link->pairingCode(), QString());
        QVERIFY(r.link->hasListener());
        QVERIFY(!r.listener()->keyIdentities().contains(u"pair"_s));
        QVERIFY(!phone.cancelled());
        // The right code is refused from now on.
        phone.sendHello(code, std::nullopt);
        QVERIFY(!r.link->authenticated());
        QCOMPARE(r.link->attempts(), 6);
    }

    void rebuildWhileConnectedKeepsThePhone() {
        Rig r;
        r.link->start();
        Phone phone = r.pairNewPhone();
        QVERIFY(r.link->authenticated());
        const QString status = r.link->status();
        FakeListener *before = r.listener();
        const QStringList keys = before->keyIdentities();
        r.link->refreshPairingCode();
        QCOMPARE(r.listener(), before);
        QCOMPARE(before->keyIdentities(), keys); // the new code under the same identity
        QVERIFY(r.link->authenticated());
        QVERIFY(!phone.cancelled());
        QCOMPARE(r.link->status(), status);
    }

    void destroyedLinkLeavesNothingRunning() {
        Rig r;
        r.link->start();
        Phone phone;
        phone.connectReady(r.listener());
        QPointer<FakeListener> listener(r.listener());
        r.link.reset();
        QVERIFY(phone.cancelled());
        QCOMPARE(listener->cancelCount, 1);
        // Its timers are gone with it.
        QCOMPARE(r.scheduler.pendingCount(), 0);
        r.scheduler.advance(60);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!listener);
        QVERIFY(!phone.connection);
    }
};

QTEST_GUILESS_MAIN(TestPeerLinkListener)
#include "tst_peerlink_listener.moc"
