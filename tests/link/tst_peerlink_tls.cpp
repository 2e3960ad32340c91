// The peer link end to end on the real TLS-PSK back end over loopback, with a phone of the
// tests' own.

#include "TlsReceiver.h"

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
        QCOMPARE(receiver->link->status(), u"Connected to iPhone · Direct link on the local network"_s);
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

    // While one phone holds the channel, another TCP connection is closed before any TLS byte,
    // and the first phone does not notice.
    void secondConnectionIsClosedBeforeTls() {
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
        QTRY_COMPARE_WITH_TIMEOUT(intruder.state(), QAbstractSocket::UnconnectedState, 5000);
        QCOMPARE(intruder.readAll(), QByteArray());

        QCOMPARE(receiver.link->status(), status);
        QCOMPARE(receiver.link->attempts(), 0);
        Packet text;
        text.kind = Packet::Kind::transcript;
        text.text = u"still here"_s;
        QVERIFY(phone.sendPacket(text.encode()));
        const auto receipt = readPacket(phone);
        QVERIFY(receipt);
        QCOMPARE(receipt->id, text.id);
    }

    void wrongCodesWithNoDeviceLeaveNoListener() {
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
        QVERIFY(!receiver.link->hasListener());
        QCOMPARE(receiver.link->listenerPort(), 0);
        QVERIFY(receiver.link->status().startsWith(u"Direct link lost"_s));
        // Nothing listens any more, not even for the right code.
        PskTestClient late;
        QVERIFY(!late.connectTo(port, u"pair"_s, code, 2000));

        // A new code brings the receiver back.
        receiver.link->refreshPairingCode();
        QCOMPARE(receiver.link->attempts(), 0);
        QVERIFY(receiver.start());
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
