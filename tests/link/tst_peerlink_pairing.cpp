// Pairing by code, returning phones, the attempt limit and the handshake's failures.

#include "LinkRig.h"

#include <QSignalSpy>

using namespace Qt::StringLiterals;
using namespace rig;

namespace {

// Compared literally with the packet's text, so the rejection reaches the phone in this form even
// though the same tests read the link's status in English.
const QString rejectionText = u"配对已失效，请重新输入 Mac 的四位码"_s;

// Checks the phone's newest packet after a refused hello. The size comparison has to come first,
// because last() on an empty list is not allowed; for the same reason packets must be at least 1.
// A failing QCOMPARE returns from this helper and not from its caller, so the calling test still
// runs its remaining lines.
void verifyRejected(const Phone &phone, int packets = 1) {
    const auto received = phone.received();
    QCOMPARE(received.size(), packets);
    const Packet &last = received.last();
    QCOMPARE(last.kind, Packet::Kind::rejected);
    QCOMPARE(last.text, rejectionText);
    QCOMPARE(last.success, false);
    QCOMPARE(last.version, 1);
}

} // namespace

// Each test builds its own Rig, starts the link, lets a Phone connect and say hello, then compares
// what the phone received with the link's state, the stored records and the listener's keys. Time
// moves when a test advances the rig's scheduler, so timers are checked without waiting. Slots
// ending in _data supply the rows for the slot of the same name.
class TestPeerLinkPairing final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after every test and every data row. Without an event loop, objects released with
    // deleteLater() would stay alive into the next test; sending the deferred deletes explicitly,
    // with nullptr for any receiver, clears them here.
    void cleanup() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void newPhonePairsByCode() {
        Rig r;
        r.link->start();
        QSignalSpy remembered(r.link.get(), &PeerLink::rememberedChanged);
        Phone phone;
        phone.connectReady(r.listener());
        QVERIFY(phone.received().isEmpty()); // the receiver says nothing first
        // Created after the connection is ready, so the count covers just the changes that the
        // hello causes.
        QSignalSpy status(r.link.get(), &PeerLink::statusChanged);
        phone.sendHello(r.link->pairingCode(), std::nullopt);
        // Connected first, then the rebuild, which leaves the status alone.
        QCOMPARE(status.size(), 1);

        const auto packets = phone.received();
        QCOMPARE(packets.size(), 1);
        QCOMPARE(packets.first().kind, Packet::Kind::authenticated);
        QCOMPARE(packets.first().success, true);
        const auto welcome = phone.welcome();
        QVERIFY(welcome);
        QCOMPARE(welcome->identity, r.identity());
        QCOMPARE(welcome->token.size(), 44);

        // Built from the token the phone was given, so the list in memory, the stored records and
        // the phone's own copy must all agree.
        const RememberedDevice expected{phone.identity, u"Phone"_s, welcome->token};
        QCOMPARE(r.link->remembered(), QList<RememberedDevice>{expected});
        QCOMPARE(remembered.size(), 1);
        const PairingRecords stored = r.storedRecords();
        QCOMPARE(stored.devices, QList<RememberedDevice>{expected});
        QCOMPARE(stored.preferredID, std::optional<QUuid>(phone.identity));

        QVERIFY(r.link->authenticated());
        QCOMPARE(r.link->activeID(), std::optional<QUuid>(phone.identity));
        QCOMPARE(r.link->status(), u"Connected to Phone · Direct link on the local network"_s);
        QCOMPARE(r.link->attempts(), 0);
        // The phone's own key is installed for its next connection, the code's stays.
        QCOMPARE(r.listener()->parameters,
                 DirectTransport::parameters({{Uuid::text(phone.identity), welcome->token},
                                              {u"pair"_s, r.link->pairingCode()}}));
        // In place: the same listener, the same port.
        QCOMPARE(r.listeners.attempts, 1);
        // One change of keys, with a single listen attempt and no cancel, shows that the listener
        // was given the new phone's key while it kept running.
        QCOMPARE(r.listener()->keyChanges, 1);
        QCOMPARE(r.listener()->cancelCount, 0);
        // No handshake timer and no retry left.
        QCOMPARE(r.scheduler.pendingCount(), 0);
        // Moves well past the handshake to show that the connected phone is not dropped later by a
        // leftover timer.
        r.scheduler.advance(60);
        QVERIFY(r.link->authenticated());
        QVERIFY(!phone.cancelled());
    }

    // The count is compared before the code is. At 4 the right code is accepted and the count
    // stays 4; at 5 the same right code is refused and still costs an attempt, giving 6.
    // Malformed, empty and absent codes each cost one, just like a wrong one.
    void codeCheck_data() {
        QTest::addColumn<int>("attemptsBefore");
        QTest::addColumn<QString>("code"); // "=" the current code, "=X" the current code and X
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("attemptsAfter");
        QTest::newRow("right, attempts 0") << 0 << u"="_s << true << 0;
        QTest::newRow("right, attempts 4") << 4 << u"="_s << true << 4;
        QTest::newRow("right, attempts 5") << 5 << u"="_s << false << 6;
        QTest::newRow("wrong") << 0 << u"wrong"_s << false << 1;
        QTest::newRow("three digits") << 0 << u"3"_s << false << 1;
        QTest::newRow("five digits") << 0 << u"=5"_s << false << 1;
        QTest::newRow("empty") << 0 << QString() << false << 1;
        QTest::newRow("no code, no token") << 0 << u"none"_s << false << 1;
    }
    // Expects a refusal to leave everything but the count alone: same status, same records and an
    // open channel.
    void codeCheck() {
        QFETCH(int, attemptsBefore);
        QFETCH(QString, code);
        QFETCH(bool, accepted);
        QFETCH(int, attemptsAfter);
        // A remembered device keeps the listener up at any count.
        Rig r(recordsWith({device(u"Other"_s, QString(44, u'o'))}));
        // Queued before the refresh, which draws the code from it. With the code fixed at 1234,
        // the rows can use 123, 12345 and 4321 as values that are sure to be wrong.
        r.random.queued = {drawBytes(1234)};
        r.link->refreshPairingCode(); // not running yet: only the code changes
        QCOMPARE(r.link->pairingCode(), u"1234"_s);
        r.link->start();
        r.failAttempts(attemptsBefore);
        QCOMPARE(r.link->attempts(), attemptsBefore);

        // The row "none" matches no branch and leaves this unset, so the hello has no code at all.
        // The null string of the row "empty" is different: it sends a code that is present but
        // empty.
        std::optional<QString> sent;
        if (code == u"="_s)
            sent = u"1234"_s;
        else if (code == u"=5"_s)
            sent = u"12345"_s;
        else if (code == u"3"_s)
            sent = u"123"_s;
        else if (code == u"wrong"_s)
            sent = u"4321"_s;
        else if (code.isNull())
            sent = QString();
        // Read after the earlier failures, so the later comparison shows the effect of this one
        // hello.
        const QString statusBefore = r.link->status();

        Phone phone;
        phone.connectReady(r.listener());
        phone.sendHello(sent, std::nullopt);
        QCOMPARE(r.link->authenticated(), accepted);
        QCOMPARE(r.link->attempts(), attemptsAfter);
        QVERIFY(r.link->hasChannel());
        if (accepted) {
            QVERIFY(phone.welcome());
            // The device "Other" from the setup plus the phone that has just paired.
            QCOMPARE(r.link->remembered().size(), 2);
        } else {
            verifyRejected(phone);
            QCOMPARE(r.link->status(), statusBefore);
            QCOMPARE(r.link->remembered().size(), 1);
            QCOMPARE(r.storedRecords().devices.size(), 1);
            QVERIFY(!phone.cancelled()); // the phone closes, or the timer does
        }
    }

    // A refusal does not end the conversation: the phone may correct its code over the open
    // channel, and the success that follows neither adds to the count nor clears it.
    void rejectionThenRightCodeOnTheSameChannel() {
        Rig r;
        r.link->start();
        Phone phone;
        phone.connectReady(r.listener());
        // The code is random here, so the wrong guess is chosen against it: 0000 normally, or 1111
        // in case the code happens to be 0000.
        phone.sendHello(u"0000"_s == r.link->pairingCode() ? u"1111"_s : u"0000"_s, std::nullopt);
        verifyRejected(phone);
        QCOMPARE(r.link->attempts(), 1);
        r.scheduler.advance(10);
        phone.sendHello(r.link->pairingCode(), std::nullopt);
        QVERIFY(r.link->authenticated());
        QCOMPARE(phone.received().size(), 2);
        QCOMPARE(phone.received().last().kind, Packet::Kind::authenticated);
        QCOMPARE(r.link->attempts(), 1);
    }

    // Only the rejection was a guess; the hang-up after it is not another.
    void rejectionThenHangUpCostsOne() {
        Rig r;
        r.link->start();
        Phone phone;
        phone.connectReady(r.listener());
        // A hello with neither code nor token still counts as one guess.
        phone.sendHello(std::nullopt, std::nullopt);
        phone.hangUp();
        QCOMPARE(r.link->attempts(), 1);
        QVERIFY(!r.link->hasChannel());
    }

    // The token decides first. A right one logs the phone in whatever the code says, and is kept.
    // With a wrong token the code is the fallback, and pairing that way issues a new token. If
    // both are wrong the phone is refused, at the cost of one attempt and not two.
    void tokenFirstThenCode_data() {
        QTest::addColumn<bool>("rightToken");
        QTest::addColumn<bool>("rightCode");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("newToken");
        QTest::newRow("right token, wrong code") << true << false << true << false;
        QTest::newRow("right token, right code") << true << true << true << false;
        QTest::newRow("wrong token, right code") << false << true << true << true;
        QTest::newRow("wrong token, wrong code") << false << false << false << false;
    }
    void tokenFirstThenCode() {
        QFETCH(bool, rightToken);
        QFETCH(bool, rightCode);
        QFETCH(bool, accepted);
        QFETCH(bool, newToken);
        const auto known = device(u"Pixel"_s, QString(44, u'k'));
        Rig r(recordsWith({known}));
        r.link->start();
        Phone phone(known.id);
        phone.connectReady(r.listener());
        // Five digits can never equal the four-digit code, so this guess is wrong whatever code
        // was drawn.
        const QString code = rightCode ? r.link->pairingCode() : u"12345"_s;
        phone.sendHello(code, rightToken ? known.token : QString(44, u'x'));
        QCOMPARE(r.link->authenticated(), accepted);
        if (!accepted) {
            verifyRejected(phone);
            QCOMPARE(r.link->attempts(), 1);
            return;
        }
        const auto welcome = phone.welcome();
        QVERIFY(welcome);
        QCOMPARE(welcome->token != known.token, newToken);
        QCOMPARE(welcome->token.size(), 44);
        // The identity was known already, so its entry is updated in place of adding a second one,
        // and the name Pixel stays.
        QCOMPARE(r.link->remembered(),
                 (QList<RememberedDevice>{RememberedDevice{known.id, u"Pixel"_s, welcome->token}}));
        QCOMPARE(r.link->attempts(), 0);
    }

    // A login by token reorders the list without changing the entries: {a, b} becomes {b, a}, in
    // memory and in the store, and a becomes the preferred device. The listener's keys follow the
    // same order, with the code's key last.
    void returningPhoneKeepsTokenAndNameAndMovesLast() {
        const auto a = device(u"Pixel"_s, QString(44, u'a'));
        const auto b = device(u"Tab"_s, QString(44, u'b'));
        Rig r(recordsWith({a, b}));
        r.link->start();
        // Read after the start, so any draw for the pairing code is already included and a
        // difference could come only from the login.
        const int randomCalls = r.random.calls;
        Phone phone(a.id);
        phone.connectReady(r.listener());
        phone.sendHello(std::nullopt, a.token);

        const auto welcome = phone.welcome();
        QVERIFY(welcome);
        QCOMPARE(welcome->token, a.token);
        QCOMPARE(welcome->identity, r.identity());
        QCOMPARE(r.random.calls, randomCalls); // no new token made
        QCOMPARE(r.link->remembered(), (QList<RememberedDevice>{b, a}));
        QCOMPARE(r.storedRecords().devices, (QList<RememberedDevice>{b, a}));
        QCOMPARE(r.storedRecords().preferredID, std::optional<QUuid>(a.id));
        QCOMPARE(r.link->status(), u"Connected to Pixel · Direct link on the local network"_s);
        QCOMPARE(r.listener()->keyIdentities(),
                 (QStringList{Uuid::text(b.id), Uuid::text(a.id), u"pair"_s}));
    }

    // The preferred phone coming back changes nothing, so nothing is written: a store that
    // refuses every write (a full disk) does not keep it out.
    void unchangedLoginWritesNothing() {
        const auto a = device(u"Pixel"_s, QString(44, u'a'));
        Rig r(recordsWith({a}));
        r.link->start();
        // Forgets whatever the start did with the store, leaving the list to show calls made by
        // the logins alone.
        r.store.calls.clear();
        // One refusal for each of the three logins, so an attempted write would fail the login as
        // well as show up in the calls.
        r.store.updateStatuses = QList<std::int32_t>(3, SecretStatus::otherFailure);
        for (int i = 0; i < 3; ++i) {
            Phone phone(a.id);
            phone.connectReady(r.listener());
            phone.sendHello(std::nullopt, a.token);
            QVERIFY(r.link->authenticated());
            QVERIFY(phone.welcome());
            // Frees the link's channel before the next round connects a fresh Phone with the same
            // identity.
            phone.hangUp();
        }
        QVERIFY2(r.store.calls.isEmpty(), qPrintable(r.store.calls.join(u',')));
        QCOMPARE(r.link->attempts(), 0);
    }

    // A store that cannot save says why, in the status, and spends no attempt, however often.
    void storeFailureSaysWhyAndIsNoGuess() {
        Rig r;
        r.link->start();
        r.store.problem = u"File /state/keys.json: the disk is full"_s;
        // Goes one round past the limit. If save failures were counted, a later round would refuse
        // the right code and answer with a rejection, and the check for no packets would fail.
        for (int i = 0; i < PeerLink::attemptLimit + 1; ++i) {
            // Set again in every round, so that each pairing meets a failing write.
            r.store.updateStatuses = {SecretStatus::otherFailure};
            Phone phone;
            phone.connectReady(r.listener(), u"pair"_s);
            phone.sendHello(r.link->pairingCode(), std::nullopt);
            QVERIFY(!r.link->authenticated());
            QVERIFY(phone.received().isEmpty());
            QVERIFY(phone.cancelled());
        }
        QCOMPARE(r.link->attempts(), 0);
        // The store's own problem text has to survive each layer that wraps it, since it is what
        // tells the user that the disk is full.
        QCOMPARE(r.link->status(),
                 u"Direct link lost: Invalid communication data or key store unavailable: Could "
                 u"not save the pairing records: File /state/keys.json: the disk is full (-26276) "
                 u"· Waiting to reconnect automatically"_s);
        // The key for pairing is still offered, so a new phone can try again once the store
        // recovers.
        QVERIFY(r.listener()->keyIdentities().contains(u"pair"_s));
        QCOMPARE(r.link->pairingCode().size(), 4);
    }

    void tokenCheckIgnoresTheAttemptLimit() {
        const auto a = device(u"Pixel"_s, QString(44, u'a'));
        Rig r(recordsWith({a}));
        r.link->start();
        // Seven is past the point where codeCheck sees even the right code refused. The token
        // still works there, and the login leaves the count at 7.
        r.failAttempts(7);
        Phone phone(a.id);
        phone.connectReady(r.listener());
        phone.sendHello(std::nullopt, a.token);
        QVERIFY(r.link->authenticated());
        QCOMPARE(r.link->attempts(), 7);
    }

    // A known phone that has lost its token can come back with the code. It gets a new token under
    // its old identity and name, and the old token is replaced.
    void rememberedPhonePairsAgainByCode() {
        const auto a = device(u"Pixel"_s, QString(44, u'a'));
        Rig r(recordsWith({a}));
        r.link->start();
        Phone phone(a.id);
        phone.connectReady(r.listener());
        phone.sendHello(r.link->pairingCode(), std::nullopt);
        const auto welcome = phone.welcome();
        QVERIFY(welcome);
        QVERIFY(welcome->token != a.token);
        QCOMPARE(r.link->remembered(),
                 (QList<RememberedDevice>{RememberedDevice{a.id, u"Pixel"_s, welcome->token}}));
        // The old token's key is gone from the rebuilt listener.
        QCOMPARE(r.listener()->parameters.preSharedKeys.first().key,
                 DirectTransport::preSharedKey(welcome->token));
    }

    // A new code ends a handshake still in progress, as the phone may be holding the old code. The
    // close is not a guess, and the refresh also sets the count back, here from 2 to 0.
    void refreshDuringHandshakeDropsWithoutCounting() {
        Rig r;
        r.link->start();
        r.failAttempts(2);
        Phone phone;
        phone.connectReady(r.listener());
        // 777 must come out as 0777: the code is padded with zeros to four digits.
        r.random.queued = {drawBytes(777)};
        QSignalSpy code(r.link.get(), &PeerLink::pairingCodeChanged);
        r.link->refreshPairingCode();
        QCOMPARE(code.size(), 1);
        QCOMPARE(r.link->pairingCode(), u"0777"_s);
        QVERIFY(phone.cancelled());
        QVERIFY(!r.link->hasChannel());
        QCOMPARE(r.link->attempts(), 0);
        QCOMPARE(r.link->status(), u"Waiting for the phone on the local network"_s);
        QCOMPARE(r.listener()->parameters, DirectTransport::parameters({{u"pair"_s, u"0777"_s}}));
        // Its handshake timer went with it; the close is the receiver's, so no onClose either.
        phone.connection->deliverState(Connection::State::cancelled);
        r.scheduler.advance(20);
        QCOMPARE(r.link->attempts(), 0);
        QCOMPARE(r.link->status(), u"Waiting for the phone on the local network"_s);
    }

    // The counterpart of the test above: a phone that has finished its handshake no longer depends
    // on the code, so a refresh swaps the code's key and leaves the channel, the status and the
    // phone's own key as they were.
    void refreshWhileConnectedKeepsThePhone() {
        Rig r;
        r.link->start();
        Phone phone = r.pairNewPhone();
        const QString status = r.link->status();
        const QString oldCode = r.link->pairingCode();
        // Makes sure that the new code differs from the random old one: 1 gives 0001, and 2 is
        // drawn instead if the old code was already 0001.
        r.random.queued = {drawBytes(oldCode == u"0001"_s ? 2 : 1)};
        r.link->refreshPairingCode();
        QVERIFY(r.link->authenticated());
        QVERIFY(r.link->hasChannel());
        QVERIFY(!phone.cancelled());
        QCOMPARE(r.link->status(), status);
        QVERIFY(r.link->pairingCode() != oldCode);
        QCOMPARE(r.listener()->keyIdentities(),
                 (QStringList{Uuid::text(phone.identity), u"pair"_s}));
        QCOMPARE(r.listener()->parameters.preSharedKeys.last().key,
                 DirectTransport::preSharedKey(r.link->pairingCode()));
    }

    // Two failures arise on the receiver's side after a good hello, two from a hello that cannot
    // be decoded. All four must end alike: no answer, a closed channel, no attempt spent,
    // unchanged records and a retry.
    void handshakeFailures_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("save fails") << u"save"_s;
        QTest::newRow("token generation fails") << u"token"_s;
        QTest::newRow("hello is not JSON") << u"json"_s;
        QTest::newRow("hello lacks identity") << u"identity"_s;
    }
    void handshakeFailures() {
        QFETCH(QString, failure);
        Rig r;
        r.link->start();
        const auto storedBefore = r.storedRecords();
        Phone phone;
        phone.connectReady(r.listener());

        QString description;
        // Built by hand and not through sendHello, so that the JSON rows can replace its text
        // before it is sent.
        Packet hello = authenticatePacket(PairingHello{phone.identity, r.link->pairingCode(), {}});
        if (failure == u"save"_s) {
            r.store.updateStatuses = {SecretStatus::interactionNotAllowed};
            description = PairingVault::VaultError(SecretStatus::interactionNotAllowed)
                              .localizedDescription();
        } else if (failure == u"token"_s) {
            // Set after the start, which needs working random numbers for the pairing code; the
            // failure then hits the making of the token.
            r.random.failStatus = -42;
            description = PairingVault::VaultError(-42).localizedDescription();
        } else {
            hello.text = failure == u"json"_s ? u"not json"_s : u"{\"code\":\"1234\"}"_s;
            // Decodes the same text here to learn the exact error that the link's status should
            // quote. QFAIL catches the case where the text turns out to be decodable, which would
            // make the row pointless.
            try {
                PairingHello::decode(hello.text.toUtf8());
                QFAIL("decoded");
            } catch (const UserFacingError &error) {
                description = error.localizedDescription();
            }
        }
        // Needed for the later contains() check, which is true for any status when the description
        // is empty.
        QVERIFY(!description.isEmpty());
        phone.send(hello);

        QVERIFY(phone.received().isEmpty()); // unanswered
        QVERIFY(phone.cancelled());
        QVERIFY(!r.link->hasChannel());
        QVERIFY(!r.link->authenticated());
        QCOMPARE(r.link->attempts(), 0); // our failure, not a guess
        QCOMPARE(r.link->status(),
                 lookup(u"直连断开，等待自动重连（%@）"_s,
                        {lookup(u"通信数据无效或钥匙串不可用：%@"_s, {description})}));
        // The comparison above uses lookup for its expected value, so a missing translation could
        // match itself. This pins the English wording.
        QVERIFY(r.link->status().startsWith(u"Direct link lost"_s));
        QVERIFY(r.link->status().contains(description));
        QVERIFY(r.link->remembered().isEmpty());
        QCOMPARE(r.storedRecords(), storedBefore);
        // The vault's records in memory must be unchanged too, or a failed save would leave a
        // phone known until the next restart but absent from the store.
        QCOMPARE(r.link->vault()->records(), storedBefore);
        // The retry is the one thing still scheduled; the handshake's timer is gone.
        QCOMPARE(r.scheduler.pendingDelays(), QList<double>{2.0});
    }

    // An observer of the remembered list that refreshes the code (say, so that a used code
    // cannot serve twice) cuts off the phone before its welcome: no answer, no crash.
    void observerRefreshesTheCodeDuringPairing() {
        Rig r;
        r.link->start();
        Phone phone;
        phone.connectReady(r.listener());
        // Serves as the connection's context. Declared after the rig, it is destroyed before it,
        // which disconnects the lambda before the link is torn down.
        QObject observer;
        int refreshes = 0;
        connect(r.link.get(), &PeerLink::rememberedChanged, &observer, [&] {
            // Refreshes on the first signal alone, so a repeated signal could not start another
            // refresh from inside the first. The count is checked afterwards to show that the
            // signal came exactly once.
            if (refreshes++ == 0)
                r.link->refreshPairingCode();
        });
        phone.sendHello(r.link->pairingCode(), std::nullopt);

        QCOMPARE(refreshes, 1);
        QVERIFY(phone.received().isEmpty());
        QVERIFY(phone.cancelled());
        QVERIFY(!r.link->hasChannel());
        QVERIFY(!r.link->authenticated());
        QVERIFY(!r.link->activeID());
        QCOMPARE(r.link->attempts(), 0);
        // Saved before the refresh, so the phone is remembered, and its key is listened for.
        QCOMPARE(r.link->remembered().size(), 1);
        QCOMPARE(r.storedRecords().devices.size(), 1);
        QCOMPARE(r.listener()->keyIdentities(),
                 (QStringList{Uuid::text(phone.identity), u"pair"_s}));
        QCOMPARE(r.link->status(), u"Waiting for the phone on the local network"_s);
        QCOMPARE(r.scheduler.pendingCount(), 0);
    }

    // Pairing does not forgive earlier wrong guesses: the count stays at 3, whereas refreshing the
    // code while a phone is still in its handshake clears it.
    void successfulPairingKeepsTheCount() {
        Rig r;
        r.link->start();
        r.failAttempts(3);
        Phone phone = r.pairNewPhone();
        QVERIFY(r.link->authenticated());
        QCOMPARE(r.link->attempts(), 3);
        QCOMPARE(r.listener()->keyIdentities(),
                 (QStringList{Uuid::text(phone.identity), u"pair"_s}));
    }
};

// Provides a main() with a QCoreApplication, so the tests need no display. The moc file included
// after it is required because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestPeerLinkPairing)
#include "tst_peerlink_pairing.moc"
