// The peer link end to end on the real TLS-PSK back end over loopback, with a phone of the
// tests' own.

#include "TlsReceiver.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace tlsrig;

class TestPeerLinkTls final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void pairSendReturnAndForget() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString storeFolder = folder.filePath(u"keys"_s);
        auto receiver = std::make_unique<Receiver>(storeFolder);
        QVERIFY(receiver->link->vault());
        QVERIFY(receiver->startAndWaitReady());
        QVERIFY(receiver->port() != 0);
        const QUuid receiverIdentity = receiver->link->vault()->records().identity;
        const QUuid phoneIdentity = QUuid::createUuid();

        // Pairing by code: TLS with "pair" and the code, then the hello with the code.
        PskTestClient pairing;
        QVERIFY2(pairing.connectTo(receiver->port(), u"pair"_s, receiver->link->pairingCode()),
                 qPrintable(pairing.errorString()));
        QVERIFY(pairing.sendPacket(
            hello(phoneIdentity, receiver->link->pairingCode(), std::nullopt).encode()));
        auto answer = readPacket(pairing);
        QVERIFY(answer);
        QCOMPARE(answer->kind, Packet::Kind::authenticated);
        QCOMPARE(answer->success, true);
        const PairingWelcome welcome = PairingWelcome::decode(answer->text.toUtf8());
        QCOMPARE(welcome.identity, receiverIdentity);
        QCOMPARE(welcome.token.size(), 44);
        QVERIFY(receiver->link->authenticated());
        QCOMPARE(receiver->link->status(), u"Connected to Phone · Direct link on the local network"_s);
        QCOMPARE(receiver->link->remembered().size(), 1);

        // A transcript and its receipt, carrying what onInput returned.
        Packet text;
        text.kind = Packet::Kind::transcript;
        text.text = u"你好，世界"_s;
        QVERIFY(pairing.sendPacket(text.encode()));
        answer = readPacket(pairing);
        QVERIFY(answer);
        QCOMPARE(answer->kind, Packet::Kind::receipt);
        QCOMPARE(answer->id, text.id);
        QCOMPARE(answer->success, true);
        QCOMPARE(answer->text, u"pasted: 你好，世界"_s);
        QCOMPARE(receiver->inputs.size(), 1);
        QCOMPARE(receiver->inputs.first().text, text.text);

        // The phone goes away.
        pairing.close();
        QTRY_VERIFY(!receiver->link->hasChannel());
        QVERIFY(receiver->link->status().startsWith(u"Direct link lost"_s));
        QCOMPARE(receiver->link->attempts(), 0);

        // It comes back with its own identity and token (the listener was rebuilt with its
        // key after the pairing, so it listens on the port it has now).
        const QString tlsIdentity = Uuid::text(phoneIdentity);
        {
            PskTestClient back;
            QVERIFY2(back.connectTo(receiver->port(), tlsIdentity, welcome.token),
                     qPrintable(back.errorString()));
            QVERIFY(back.sendPacket(hello(phoneIdentity, std::nullopt, welcome.token).encode()));
            answer = readPacket(back);
            QVERIFY(answer);
            QCOMPARE(answer->kind, Packet::Kind::authenticated);
            QCOMPARE(PairingWelcome::decode(answer->text.toUtf8()).token, welcome.token);
            QVERIFY(receiver->link->authenticated());
            back.close();
            QTRY_VERIFY(!receiver->link->hasChannel());
        }

        // And after a restart of the receiver, from the records in the file.
        receiver.reset();
        receiver = std::make_unique<Receiver>(storeFolder);
        QCOMPARE(receiver->link->vault()->records().identity, receiverIdentity);
        QVERIFY(receiver->start());
        PskTestClient again;
        QVERIFY2(again.connectTo(receiver->port(), tlsIdentity, welcome.token),
                 qPrintable(again.errorString()));
        QVERIFY(again.sendPacket(hello(phoneIdentity, std::nullopt, welcome.token).encode()));
        answer = readPacket(again);
        QVERIFY(answer);
        QCOMPARE(answer->kind, Packet::Kind::authenticated);
        QCOMPARE(receiver->link->activeID(), std::optional<QUuid>(phoneIdentity));

        // Forgotten: cut off at once, and its key no longer opens a TLS session.
        receiver->link->forget(phoneIdentity);
        QVERIFY(again.waitForClosed());
        QCOMPARE(receiver->link->status(),
                 u"Device forgotten; it will need to pair again next time"_s);
        QVERIFY(receiver->link->remembered().isEmpty());
        QVERIFY(receiver->start());
        PskTestClient refused;
        QVERIFY(!refused.connectTo(receiver->port(), tlsIdentity, welcome.token));
        QTRY_VERIFY(!receiver->link->hasChannel());
    }

    // While one phone holds the channel, a stranger that starts a TLS record and stops is closed
    // at the ClientHello bound, and the phone does not notice.
    void strangerBesideThePhoneIsClosed() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        Receiver receiver(folder.filePath(u"keys"_s));
        QVERIFY(receiver.startAndWaitReady());
        PskTestClient phone;
        QVERIFY2(phone.connectTo(receiver.port(), u"pair"_s, receiver.link->pairingCode()),
                 qPrintable(phone.errorString()));
        QVERIFY(phone.sendPacket(
            hello(QUuid::createUuid(), receiver.link->pairingCode(), std::nullopt).encode()));
        QVERIFY(readPacket(phone));
        QVERIFY(receiver.link->authenticated());
        const QString status = receiver.link->status();

        QTcpSocket intruder;
        intruder.connectToHost(QHostAddress::LocalHost, receiver.port());
        QVERIFY(intruder.waitForConnected(5000));
        intruder.write(QByteArray::fromHex("16030100"));
        QTRY_COMPARE_WITH_TIMEOUT(intruder.state(), QAbstractSocket::UnconnectedState, 8000);
        QCOMPARE(intruder.readAll(), QByteArray());

        QCOMPARE(receiver.link->status(), status);
        QCOMPARE(receiver.link->attempts(), 0);
        QCOMPARE(receiver.link->handshakeCount(), 0);
        Packet text;
        text.kind = Packet::Kind::transcript;
        text.text = u"still here"_s;
        QVERIFY(phone.sendPacket(text.encode()));
        const auto receipt = readPacket(phone);
        QVERIFY(receipt);
        QCOMPARE(receipt->id, text.id);
    }

    // Only a guess at the code spends an attempt. Connections that send nothing, or nothing
    // TLS-like, or offer another identity, spend none, and an attacker who reconnects the
    // moment it is dropped does not keep a remembered phone out.
    void strangersSpendNothingAndCannotKeepThePhoneOut() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        Receiver receiver(folder.filePath(u"keys"_s));
        QVERIFY(receiver.startAndWaitReady());
        const QUuid phoneIdentity = QUuid::createUuid();
        QString token;
        {
            PskTestClient pairing;
            QVERIFY2(pairing.connectTo(receiver.port(), u"pair"_s, receiver.link->pairingCode()),
                     qPrintable(pairing.errorString()));
            QVERIFY(pairing.sendPacket(
                hello(phoneIdentity, receiver.link->pairingCode(), std::nullopt).encode()));
            const auto answer = readPacket(pairing);
            QVERIFY(answer);
            token = PairingWelcome::decode(answer->text.toUtf8()).token;
            pairing.close();
            QTRY_VERIFY(!receiver.link->hasChannel());
        }
        const quint16 port = receiver.port();
        const QString code = receiver.link->pairingCode();

        // Six that send nothing at all (more than the five attempts).
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<QTcpSocket>> silent;
        for (int i = 0; i < 6; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(silent.back()->waitForConnected(3000));
        }
        // One that speaks HTTP: closed at once.
        QTcpSocket http;
        http.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(http.waitForConnected(3000));
        http.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(http.state(), QAbstractSocket::UnconnectedState, 3000);
        // Identities that have no key here.
        for (const QString &identity : {u"stranger"_s, Uuid::text(QUuid::createUuid())}) {
            PskTestClient other;
            QVERIFY(!other.connectTo(port, identity, code));
        }
        QCOMPARE(receiver.link->attempts(), 0);

        // The silent ones go at the ClientHello bound, about five seconds after they came.
        for (const auto &socket : silent)
            QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 9000);
        QVERIFY2(clock.elapsed() >= 4500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(receiver.link->attempts(), 0);

        // An attacker with more connections than there are places, each reconnecting the
        // moment it is dropped; meanwhile the phone comes back with its token.
        int attacks = 0;
        bool attacking = true;
        std::vector<std::unique_ptr<QTcpSocket>> attackers;
        for (int i = 0; i < PeerLink::handshakeLimit + 4; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QTcpSocket *raw = socket.get();
            QObject::connect(raw, &QTcpSocket::disconnected, raw, [raw, port, &attacks, &attacking] {
                if (!attacking)
                    return;
                QMetaObject::invokeMethod(
                    raw,
                    [raw, port, &attacks] {
                        ++attacks;
                        raw->connectToHost(QHostAddress::LocalHost, port);
                    },
                    Qt::QueuedConnection);
            });
            raw->connectToHost(QHostAddress::LocalHost, port);
            attackers.push_back(std::move(socket));
        }
        QTest::qWait(200);
        for (int round = 0; round < 3; ++round) {
            clock.restart();
            PskTestClient phone;
            QVERIFY2(phone.connectTo(port, Uuid::text(phoneIdentity), token, 3000),
                     qPrintable(phone.errorString()));
            QVERIFY(phone.sendPacket(hello(phoneIdentity, std::nullopt, token).encode()));
            const auto answer = readPacket(phone, 3000);
            QVERIFY(answer);
            QCOMPARE(answer->kind, Packet::Kind::authenticated);
            QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
            phone.close();
            QTRY_VERIFY(!receiver.link->authenticated());
        }
        attacking = false;
        QVERIFY2(attacks > 0, "the attacker was never dropped");
        QCOMPARE(receiver.link->attempts(), 0);
        attackers.clear();
        // The code still pairs.
        PskTestClient newPhone;
        QVERIFY2(newPhone.connectTo(port, u"pair"_s, code), qPrintable(newPhone.errorString()));
    }

    // A phone that reconnects the moment it closed, or that left its old connection behind,
    // gets in every time.
    void phoneReconnectsAtOnce() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        Receiver receiver(folder.filePath(u"keys"_s));
        QVERIFY(receiver.startAndWaitReady());
        const QUuid phoneIdentity = QUuid::createUuid();
        auto phone = std::make_unique<PskTestClient>();
        QVERIFY(phone->connectTo(receiver.port(), u"pair"_s, receiver.link->pairingCode()));
        QVERIFY(phone->sendPacket(
            hello(phoneIdentity, receiver.link->pairingCode(), std::nullopt).encode()));
        const auto welcome = readPacket(*phone);
        QVERIFY(welcome);
        const QString token = PairingWelcome::decode(welcome->text.toUtf8()).token;
        const QString identity = Uuid::text(phoneIdentity);

        for (int i = 0; i < 60; ++i) {
            // Every third time the old connection is simply left open.
            auto previous = std::move(phone);
            if (i % 3 != 2)
                previous->close();
            phone = std::make_unique<PskTestClient>();
            QVERIFY2(phone->connectTo(receiver.port(), identity, token),
                     qPrintable(u"try %1: %2"_s.arg(i).arg(phone->errorString())));
            QVERIFY(phone->sendPacket(hello(phoneIdentity, std::nullopt, token).encode()));
            const auto answer = readPacket(*phone);
            QVERIFY2(answer, qPrintable(u"try %1"_s.arg(i)));
            QCOMPARE(answer->kind, Packet::Kind::authenticated);
            if (i % 3 == 2)
                QVERIFY(previous->waitForClosed());
        }
        QCOMPARE(receiver.link->attempts(), 0);
        QVERIFY(receiver.link->authenticated());
    }

    void wrongCodesWithNoDeviceAdmitNobody() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        Receiver receiver(folder.filePath(u"keys"_s));
        QVERIFY(receiver.start());
        const QString code = receiver.link->pairingCode();
        const quint16 port = receiver.port();

        for (int i = 1; i <= 5; ++i) {
            PskTestClient phone;
            QVERIFY(!phone.connectTo(port, u"pair"_s, otherCode(code)));
            QTRY_COMPARE(receiver.link->attempts(), qint64(i));
            QVERIFY(!receiver.link->hasChannel());
        }
        // The port stays open but admits nobody, not even the right code: closed at once.
        QVERIFY(!receiver.link->isAccepting());
        QCOMPARE(receiver.link->listenerPort(), port);
        QCOMPARE(receiver.link->status(),
                 u"Too many pairing attempts; please refresh the pairing code"_s);
        QCOMPARE(receiver.link->pairingCode(), QString());
        PskTestClient late;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!late.connectTo(port, u"pair"_s, code, 2000));
        QVERIFY(clock.elapsed() < 1000);
        QCOMPARE(receiver.link->attempts(), 5);

        // A new code opens it again, on the same port.
        receiver.link->refreshPairingCode();
        QCOMPARE(receiver.link->attempts(), 0);
        QCOMPARE(receiver.port(), port);
        PskTestClient phone;
        QVERIFY2(phone.connectTo(receiver.port(), u"pair"_s, receiver.link->pairingCode()),
                 qPrintable(phone.errorString()));
        QVERIFY(phone.sendPacket(
            hello(QUuid::createUuid(), receiver.link->pairingCode(), std::nullopt).encode()));
        const auto answer = readPacket(phone);
        QVERIFY(answer);
        QCOMPARE(answer->kind, Packet::Kind::authenticated);
    }
};

QTEST_GUILESS_MAIN(TestPeerLinkTls)
#include "tst_peerlink_tls.moc"
