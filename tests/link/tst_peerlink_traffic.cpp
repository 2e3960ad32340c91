// The authenticated phone's texts and keys with their receipts, the end of a channel, and
// forgetting phones.

#include "AnswerAtOnce.h"
#include "LinkRig.h"

#include <QSignalSpy>

using namespace Qt::StringLiterals;
using namespace rig;

namespace {

// The name of the key travels in the same field that holds the words of a transcript, so a handler
// has to look at the kind before it uses the text.
Packet keyPacket(const QString &key) {
    Packet packet;
    packet.kind = Packet::Kind::key;
    packet.text = key;
    return packet;
}

} // namespace

// Each case builds its own rig and plays the phone's side by hand: it starts the link, lets a
// phone pair or connect, feeds packets or failures into the fake connection, then checks what the
// phone got back against the link's own state. The link has to be started before a phone can
// connect, because the phone connects through the rig's listener. Delays are read from or advanced
// on the rig's scheduler, so no case here waits on real time.
class TestPeerLinkTraffic final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after each test function and data row. Objects released with deleteLater
    // would otherwise wait for an event loop, so they are deleted here and do not reach into the
    // next case.
    void cleanup() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void everyPacketGetsOneReceipt() {
        Rig r;
        QList<Packet> delivered;
        // One outcome for each expected delivery, in order. The handler appends the packet before
        // it looks up the outcome, so the first delivery reads index 0 and the third index 2; a
        // fourth would run past the end of the list.
        QList<DeliveryOutcome> outcomes{
            {true, u"pasted"_s}, {false, u"already done"_s}, {true, u"key pressed"_s}};
        r.link->onInput = answerAtOnce([&](const Packet &packet) {
            delivered.append(packet);
            return outcomes.at(delivered.size() - 1);
        });
        r.link->start();
        Phone phone = r.pairNewPhone();
        QVERIFY(r.link->authenticated());

        // The same id twice: the link passes repeats on; the model decides what they mean.
        const Packet text = textPacket(u"你好"_s);
        const Packet key = keyPacket(u"enter"_s);
        phone.send(text);
        phone.send(text);
        phone.send(key);
        QCOMPARE(delivered, (QList<Packet>{text, text, key}));

        const auto received = phone.received();
        QCOMPARE(received.size(), 4); // welcome and three receipts
        // The repeated id is expected twice: a duplicate gets a receipt of its own, with the
        // outcome of its own delivery, and is not merged with the first.
        const QList<QUuid> ids{text.id, text.id, key.id};
        for (int i = 0; i < 3; ++i) {
            // Index 0 is the welcome, so the receipt for packet i is at i + 1.
            const Packet &receipt = received.at(i + 1);
            QCOMPARE(receipt.kind, Packet::Kind::receipt);
            QCOMPARE(receipt.version, 1);
            QCOMPARE(receipt.id, ids.at(i));
            QCOMPARE(receipt.success, outcomes.at(i).success);
            QCOMPARE(receipt.text, outcomes.at(i).message);
        }
        // The second outcome was a failure. It went back as an ordinary receipt and did not cost
        // the phone its channel.
        QVERIFY(r.link->hasChannel());
    }

    // While a delivery is slow the phone may send on: the link keeps at most a bounded queue
    // and stops reading from the channel while it is full, so TCP holds the phone back; a
    // reply makes room, and reading goes on.
    void slowDeliveryHoldsThePhoneBack_data() {
        QTest::addColumn<int>("textLength");
        QTest::addColumn<int>("queued");
        // Ten characters take 20 bytes in memory, so this row is meant to reach the limit on the
        // number of packets well before the one on bytes.
        QTest::newRow("short texts: the packet bound") << 10 << int(PeerLink::inputQueueLimit);
        const int large = 60000;
        // Rounds up to the number of texts that first reaches the byte limit, since the text that
        // crosses it is still queued. With a limit of 1,000,000 bytes, for example, each text
        // takes 120,000, eight make 960,000 and the ninth crosses, and the division gives
        // 1,119,999 / 120,000 = 9.
        const int byBytes =
            int((PeerLink::inputQueueBytes + 2 * large - 1) / (2 * large)); // UTF-16 in memory
        QTest::newRow("60 KB texts: the byte bound") << large << byBytes;
    }

    void slowDeliveryHoldsThePhoneBack() {
        QFETCH(int, textLength);
        QFETCH(int, queued);
        Rig r;
        QList<PeerLink::InputReply> replies;
        // The reply is kept and not called, which leaves the first delivery open and makes the
        // link queue what follows.
        r.link->onInput = [&](const Packet &, PeerLink::InputReply reply) {
            replies.append(std::move(reply));
        };
        r.link->start();
        Phone phone = r.pairNewPhone();
        const QString text(textLength, u'x');

        int sent = 0;
        // A pending receive means that the link still wants bytes. The loop ends when the link
        // stops asking; the cap of 10000 keeps a link that never pauses from hanging the test.
        while (phone.connection->hasPendingReceive() && sent < 10000) {
            phone.send(textPacket(text));
            ++sent;
        }
        // One in delivery, the rest waiting, nothing more read.
        QCOMPARE(sent, queued + 1);
        QCOMPARE(r.link->pendingInputs(), qsizetype(queued));
        QVERIFY(r.link->inputPaused());
        QCOMPARE(replies.size(), 1);

        // takeFirst empties the list before the reply is called. The link hands over the next
        // packet from inside that call, so the handler appends to the list again and its size is
        // back to one.
        replies.takeFirst()(DeliveryOutcome{true, u"done"_s});
        QCOMPARE(replies.size(), 1); // the next one, handed over at once
        // One text has left the queue, which puts it just below its bound, so reading resumes. The
        // single text sent next fills it again and reading stops.
        QVERIFY(!r.link->inputPaused());
        QVERIFY(phone.connection->hasPendingReceive());
        phone.send(textPacket(text));
        QVERIFY(!phone.connection->hasPendingReceive());
        QCOMPARE(phone.received().size(), 2); // welcome and one receipt

        // A new connection of the same phone starts with an empty queue and reads.
        Phone again(phone.identity);
        // The old queue is still full at this point. No hello follows, so the queue must already
        // be empty when the new connection is ready, before the phone has authenticated again.
        again.connectReady(r.listener());
        QCOMPARE(r.link->pendingInputs(), 0);
        QVERIFY(again.connection->hasPendingReceive());
    }

    // Without a handler the packet is still answered, as a failure, so the phone is not left
    // waiting. The link's own status does not change.
    void receiptWithoutInputHandler() {
        Rig r;
        r.link->start();
        Phone phone = r.pairNewPhone();
        const QString status = r.link->status();
        const Packet text = textPacket(u"hello"_s);
        phone.send(text);
        const Packet receipt = phone.received().last();
        QCOMPARE(receipt.kind, Packet::Kind::receipt);
        QCOMPARE(receipt.id, text.id);
        QCOMPARE(receipt.success, false);
        QCOMPARE(receipt.text, u"Mac 接收器未就绪"_s); // the source text, for the phone
        QCOMPARE(r.link->status(), status);
    }

    // The hello is left out of these rows because it is the one kind a phone is expected to send
    // at this stage.
    void packetsBeforeAuthenticationAreIgnored_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("transcript") << int(Packet::Kind::transcript);
        QTest::newRow("key") << int(Packet::Kind::key);
        QTest::newRow("receipt") << int(Packet::Kind::receipt);
        QTest::newRow("rejected") << int(Packet::Kind::rejected);
        QTest::newRow("authenticated") << int(Packet::Kind::authenticated);
    }
    void packetsBeforeAuthenticationAreIgnored() {
        QFETCH(int, kind);
        Rig r;
        int calls = 0;
        r.link->onInput = answerAtOnce([&](const Packet &) {
            ++calls;
            return DeliveryOutcome{true, u"ok"_s};
        });
        r.link->start();
        Phone phone;
        phone.connectReady(r.listener());
        const QString status = r.link->status();
        Packet packet = textPacket(u"early"_s);
        packet.kind = Packet::Kind(kind);
        // A key packet gets a real key name, so that coming too early is what sets it apart from
        // one that would be delivered.
        if (packet.kind == Packet::Kind::key)
            packet.text = u"enter"_s;
        phone.send(packet);
        QCOMPARE(calls, 0);
        // The phone gets no answer at all, not even a rejection, and the channel stays open for a
        // proper hello.
        QVERIFY(phone.received().isEmpty());
        QCOMPARE(r.link->status(), status);
        QVERIFY(r.link->hasChannel());
        QCOMPARE(r.link->attempts(), 0);
        // The handshake timer still runs; a channel that got through TLS guessed nothing.
        r.scheduler.advance(20);
        QVERIFY(!r.link->hasChannel());
        QCOMPARE(r.link->attempts(), 0);
    }

    void phonePacketsIgnoredAfterAuthentication_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("receipt") << int(Packet::Kind::receipt);
        QTest::newRow("rejected") << int(Packet::Kind::rejected);
        QTest::newRow("authenticated") << int(Packet::Kind::authenticated);
        QTest::newRow("authenticate") << int(Packet::Kind::authenticate);
    }
    void phonePacketsIgnoredAfterAuthentication() {
        QFETCH(int, kind);
        Rig r;
        int calls = 0;
        r.link->onInput = answerAtOnce([&](const Packet &) {
            ++calls;
            return DeliveryOutcome{true, u"ok"_s};
        });
        r.link->start();
        Phone phone = r.pairNewPhone();
        const QString status = r.link->status();
        // Kept for the row with a second hello: had the link acted on it, another device would
        // appear in this list.
        const auto remembered = r.link->remembered();
        // The hello carries a new identity and the code that is valid now, so it would pair a
        // second device if the link did not ignore it. The other rows reuse a text packet and
        // change just its kind.
        Packet packet =
            kind == int(Packet::Kind::authenticate)
                ? authenticatePacket(PairingHello{QUuid::createUuid(), r.link->pairingCode(), {}})
                : textPacket(u"x"_s);
        packet.kind = Packet::Kind(kind);
        phone.send(packet);
        QCOMPARE(calls, 0);
        QCOMPARE(phone.received().size(), 1); // the welcome only
        QCOMPARE(r.link->status(), status);
        QCOMPARE(r.link->remembered(), remembered);
        QVERIFY(r.link->authenticated());
    }

    // An empty reason is filled in by the test's own branch, from the link's source texts. The two
    // rows that give one expect the text of the network error itself to show up in the status.
    void authenticatedChannelEnds_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("reason");
        QTest::newRow("phone hangs up") << u"hangUp"_s << QString();
        QTest::newRow("frame cut short") << u"partial"_s << QString();
        QTest::newRow("network failure") << u"failed"_s << u"Connection reset by peer"_s;
        QTest::newRow("receipt send fails") << u"sendError"_s << u"Broken pipe"_s;
        QTest::newRow("invalid data") << u"garbage"_s << QString();
    }
    void authenticatedChannelEnds() {
        QFETCH(QString, how);
        QFETCH(QString, reason);
        Rig r;
        r.link->start();
        // Two failed attempts beforehand make the counter useful: still 2 at the end means that
        // neither the pairing nor the lost channel added to it or cleared it.
        r.failAttempts(2);
        Phone phone = r.pairNewPhone();
        QVERIFY(r.link->authenticated());
        // Nothing is scheduled once the phone is authenticated, so the delay found at the end can
        // come only from the loss of the channel.
        QCOMPARE(r.scheduler.pendingCount(), 0);

        if (how == u"hangUp"_s) {
            phone.hangUp();
            reason = lookup(u"对方已断开"_s);
        } else if (how == u"partial"_s) {
            // Two bytes and then the end of the stream leave a frame unfinished. The explicit size
            // is needed because QByteArray would otherwise stop at the first zero byte and be
            // empty.
            phone.connection->completeReceive(QByteArray("\0\0", 2), true);
            reason = lookup(u"传输中断，消息未完成"_s);
        } else if (how == u"failed"_s) {
            phone.connection->deliverState(Connection::State::failed,
                                           NetworkError(NetworkError::Domain::posix, 104, reason));
        } else if (how == u"sendError"_s) {
            phone.send(textPacket(u"t"_s));
            // The text goes first, so that there is a receipt on its way out for this error to
            // hit.
            phone.connection->completeSend(1,
                                           NetworkError(NetworkError::Domain::posix, 32, reason));
        } else {
            // Here the stream stays open and the bytes themselves are at fault: four zeros do not
            // begin a valid frame, so the link closes the channel without waiting for more.
            phone.connection->completeReceive(QByteArray("\0\0\0\0", 4));
            reason = lookup(u"收到无效数据，已关闭连接"_s);
        }

        QVERIFY(!r.link->hasChannel());
        QVERIFY(!r.link->authenticated());
        QVERIFY(!r.link->activeID());
        QCOMPARE(r.link->attempts(), 2);
        QCOMPARE(r.link->status(), lookup(u"直连断开，等待自动重连（%@）"_s, {reason}));
        QCOMPARE(r.scheduler.pendingDelays(), QList<double>{2.0});
        // The listener was never stopped, and the phone comes back with its token.
        QVERIFY(r.link->hasListener());
        // The old phone object still holds what it received before the channel ended, including
        // the token it needs to return without a code.
        const auto welcome = phone.welcome();
        QVERIFY(welcome);
        Phone back(phone.identity);
        back.connectReady(r.listener());
        back.sendHello(std::nullopt, welcome->token);
        QVERIFY(r.link->authenticated());
    }

    // A receipt that the channel refuses to send (a message too large for one frame) ends the
    // channel with the send's own error; the phone was authenticated, so nothing is counted.
    void receiptThatCannotBeSent() {
        Rig r;
        r.link->start();
        Phone phone = r.pairNewPhone();
        r.link->onInput = answerAtOnce([](const Packet &) {
            // The message alone is as long as the largest frame, so with the rest of the packet
            // around it the receipt cannot fit.
            return DeliveryOutcome{false, QString(DirectWire::maximumLength, u'x')};
        });
        phone.send(textPacket(u"t"_s));
        QCOMPARE(phone.received().size(), 1); // the welcome only
        QVERIFY(phone.cancelled());
        QVERIFY(!r.link->hasChannel());
        QVERIFY(!r.link->authenticated());
        QCOMPARE(r.link->attempts(), 0);
        // Two texts are nested here: the wire error is put into the general data error, and that
        // into the text for a lost link.
        QCOMPARE(r.link->status(),
                 lookup(u"直连断开，等待自动重连（%@）"_s,
                        {lookup(u"通信数据无效或钥匙串不可用：%@"_s,
                                {DirectWire::WireError().localizedDescription()})}));
        QCOMPARE(r.scheduler.pendingDelays(), QList<double>{2.0});
    }

    void inputHandlerMayForgetThePhone() {
        Rig r;
        r.link->start();
        Phone phone = r.pairNewPhone();
        // The handler runs while the link is still working on the received packet. When it
        // returns, the channel it came from is gone, and the outcome must be dropped with it.
        r.link->onInput = answerAtOnce([&](const Packet &) {
            r.link->forget(phone.identity);
            return DeliveryOutcome{true, u"ok"_s};
        });
        phone.send(textPacket(u"bye"_s));
        QCOMPARE(phone.received().size(), 1); // no receipt on a dropped channel
        QVERIFY(!r.link->hasChannel());
        QCOMPARE(r.link->status(), u"Device forgotten; it will need to pair again next time"_s);
    }

    // A refresh from inside the handler keeps the authenticated phone, so it gets its receipt.
    void inputHandlerMayRefreshTheCode() {
        Rig r;
        r.link->start();
        Phone phone = r.pairNewPhone();
        const QString code = r.link->pairingCode();
        // Fixes the next draw so that the new code surely differs: if the present code is 0001 the
        // draw is 2, otherwise it is 1. A free draw could repeat the code and fail the comparison
        // below.
        r.random.queued = {drawBytes(code == u"0001"_s ? 2 : 1)};
        r.link->onInput = answerAtOnce([&](const Packet &) {
            r.link->refreshPairingCode();
            return DeliveryOutcome{true, u"ok"_s};
        });
        const Packet text = textPacket(u"t"_s);
        phone.send(text);
        QCOMPARE(phone.received().size(), 2);
        QCOMPARE(phone.received().last().id, text.id);
        QVERIFY(r.link->authenticated());
        QVERIFY(r.link->pairingCode() != code);
        // The refresh replaces the pairing key but leaves the remembered phone's key in the
        // listener.
        QCOMPARE(r.listener()->keyIdentities(),
                 (QStringList{Uuid::text(phone.identity), u"pair"_s}));
    }

    void forgetTheConnectedPhone() {
        // The second device shows that forgetting removes one entry and its key, and leaves the
        // others alone in memory, in the store and in the listener.
        const auto other = device(u"Tab"_s, QString(44, u'b'));
        Rig r(recordsWith({other}));
        r.link->start();
        r.failAttempts(1);
        Phone phone = r.pairNewPhone();
        QVERIFY(r.link->authenticated());
        // Created after the pairing, so the one signal counted below belongs to the forget.
        QSignalSpy remembered(r.link.get(), &PeerLink::rememberedChanged);

        r.link->forget(phone.identity);
        QVERIFY(phone.cancelled());
        QVERIFY(!r.link->hasChannel());
        QVERIFY(!r.link->authenticated());
        QVERIFY(!r.link->activeID());
        // Forgetting a phone does not clear the attempts already spent.
        QCOMPARE(r.link->attempts(), 1);
        QCOMPARE(r.link->remembered(), QList<RememberedDevice>{other});
        QCOMPARE(remembered.size(), 1);
        QCOMPARE(r.storedRecords().devices, QList<RememberedDevice>{other});
        QCOMPARE(r.link->status(), u"Device forgotten; it will need to pair again next time"_s);
        QCOMPARE(r.listener()->keyIdentities(), (QStringList{Uuid::text(other.id), u"pair"_s}));
        QCOMPARE(r.scheduler.pendingCount(), 0); // no retry: the receiver ended it
    }

    // The forgotten device is not the one connected, so its key goes while the running channel is
    // left as it is.
    void forgetAnotherPhone() {
        const auto other = device(u"Tab"_s, QString(44, u'b'));
        Rig r(recordsWith({other}));
        r.link->start();
        Phone phone = r.pairNewPhone();
        r.link->forget(other.id);
        QVERIFY(!phone.cancelled());
        QVERIFY(r.link->authenticated());
        QCOMPARE(r.link->remembered().size(), 1);
        QCOMPARE(r.link->remembered().first().id, phone.identity);
        QCOMPARE(r.link->status(), u"Device forgotten; it will need to pair again next time"_s);
        QCOMPARE(r.listener()->keyIdentities(),
                 (QStringList{Uuid::text(phone.identity), u"pair"_s}));
    }

    void forgetUnknownID() {
        const auto a = device(u"Pixel"_s, QString(44, u'a'));
        Rig r(recordsWith({a}));
        r.link->start();
        // Drops the calls made while starting, so that what remains comes from the forget.
        r.store.calls.clear();
        r.link->forget(QUuid::createUuid());
        // An unknown id still goes through one store update and ends with the usual status text.
        QCOMPARE(r.store.calls, QStringList{u"update"_s});
        // Nothing to change in the listener.
        QCOMPARE(r.listeners.attempts, 1);
        QCOMPARE(r.listener()->keyChanges, 0);
        QCOMPARE(r.link->remembered(), QList<RememberedDevice>{a});
        QCOMPARE(r.link->status(), u"Device forgotten; it will need to pair again next time"_s);
    }

    void forgetTheLastKeyAfterTooManyAttempts() {
        const auto a = device(u"Pixel"_s, QString(44, u'a'));
        Rig r(recordsWith({a}));
        r.link->start();
        r.failAttempts(5);
        // After five failures the code no longer admits anyone, but the remembered phone's key
        // keeps the link accepting. Forgetting that phone takes away the last key.
        QVERIFY(r.link->isAccepting());
        FakeListener *listener = r.listener();
        r.link->forget(a.id);
        // The port stays open but admits nobody.
        QCOMPARE(r.listener(), listener);
        QVERIFY(listener->keyIdentities().isEmpty());
        QVERIFY(!r.link->isAccepting());
        Phone late(a.id);
        late.connectTo(listener);
        QVERIFY(late.cancelled());
        QVERIFY(!late.accepted());
        // The forget's own text comes last.
        QCOMPARE(r.link->status(), u"Device forgotten; it will need to pair again next time"_s);
    }

    void forgetThatCannotSave() {
        const auto a = device(u"Pixel"_s, QString(44, u'a'));
        Rig r(recordsWith({a}));
        r.link->start();
        Phone phone(a.id);
        phone.connectReady(r.listener());
        phone.sendHello(std::nullopt, a.token);
        QVERIFY(r.link->authenticated());
        FakeListener *listener = r.listener();

        // The next write to the store fails. The checks below hold only if the forget saves first
        // and touches the list, the channel and the listener after that has worked; otherwise a
        // phone could be cut off now and be back after a restart.
        r.store.updateStatuses = {SecretStatus::interactionNotAllowed};
        r.link->forget(a.id);
        // The status shows the store's error and not the text for a forgotten device, since the
        // device is still remembered.
        QCOMPARE(
            r.link->status(),
            PairingVault::VaultError(SecretStatus::interactionNotAllowed).localizedDescription());
        QCOMPARE(r.link->remembered(), QList<RememberedDevice>{a});
        QVERIFY(r.link->authenticated());
        QVERIFY(!phone.cancelled());
        QCOMPARE(r.listener(), listener);
    }
};

// The tests need an application object for posted events but no windows, so they also run without
// a display.
QTEST_GUILESS_MAIN(TestPeerLinkTraffic)
#include "tst_peerlink_traffic.moc"
