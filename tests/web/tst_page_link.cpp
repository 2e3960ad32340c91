#include "LinkRig.h"
#include "PageClient.h"
#include "PageHandshake.h"
#include "PageLink.h"
#include "PageProtocol.h"
#include "PageReady.h"

#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include <memory>

using namespace Qt::StringLiterals;
using namespace rig;
using Close = PageProtocol::Close;
using Kind = PageProtocol::SecretKind;
using page::iPhoneSafari;
using page::linkSecretOf;
using page::Page;

// The page's road on a real server over loopback and a peer link on fakes: pairing by the QR
// code's secret and by the page code, returning with the key, traffic with receipts, and each
// way it ends.
class PageLinkTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<Rig> m_rig;
    std::unique_ptr<PageLink> m_page;
    QList<Packet> m_delivered;
    bool m_hold = false; // the target holds its answers back
    QList<PeerLink::InputReply> m_held;

    void start(PageLink::Options options = {}) {
        m_rig = std::make_unique<Rig>();
        m_rig->link->start();
        m_delivered.clear();
        m_page = std::make_unique<PageLink>(
            *m_rig->link,
            [this](const Packet &packet, PeerLink::InputReply reply) {
                m_delivered.append(packet);
                if (m_hold)
                    m_held.append(std::move(reply));
                else
                    reply({true, u"typed: "_s + packet.text});
            },
            options);
        QString error;
        QVERIFY2(m_page->start(&error), qPrintable(error));
        m_page->setHost(u"127.0.0.1"_s, false);
    }
    quint16 port() const { return m_page->port(); }
    QByteArray linkSecret() const { return linkSecretOf(m_page->pairingAddress()); }

    // A page paired by the QR code's secret, with its ready.
    std::unique_ptr<Page> pairedPage(PageReady *ready) {
        auto page = std::make_unique<Page>(port());
        if (!page->pair(Kind::link, linkSecret()))
            return nullptr;
        const std::optional<PageReady> r = page->ready();
        if (!r)
            return nullptr;
        *ready = *r;
        return page;
    }

private Q_SLOTS:
    void init() { start(); }
    void cleanup() {
        m_hold = false;
        m_held.clear();
        m_page.reset();
        m_rig.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The QR code's address pairs the page: it gets its key and a record of its own kind in the
    // vault, the link says who is connected, the secrets are new, no attempt stays spent; a text
    // and a key go to the input and come back as receipts.
    void pairsByTheQrSecret() {
        const QString address = m_page->pairingAddress();
        QVERIFY(address.startsWith(u"http://127.0.0.1:%1/#pair="_s.arg(port())));
        const QString code = m_page->pageCode();
        PageReady ready;
        const std::unique_ptr<Page> page = pairedPage(&ready);
        QVERIFY(page);
        QCOMPARE(ready.receiver, m_rig->identity());
        QCOMPARE(ready.name, u"Desk"_s);
        QCOMPARE(ready.deviceName, u"Safari · iPhone"_s);
        QCOMPARE(ready.key.size(), 32);

        const QList<RememberedDevice> remembered = m_rig->link->remembered();
        QCOMPARE(remembered.size(), 1);
        QCOMPARE(remembered.first().id, ready.device);
        QCOMPARE(remembered.first().kind, RememberedDevice::Kind::page);
        QCOMPARE(remembered.first().name, u"Safari · iPhone"_s);
        QCOMPARE(m_rig->storedRecords().devices, remembered);
        // The TLS listener holds no key for it.
        QVERIFY(!m_rig->listener()->keyIdentities().contains(Uuid::text(ready.device)));
        QCOMPARE(m_rig->link->attempts(), 0);
        QCOMPARE(m_rig->link->status(),
                 lookup(u"已连接 %@ · 点对点 Wi-Fi 已启用"_s, {u"Safari · iPhone"_s}));
        QVERIFY(m_page->pairingAddress() != address);
        QVERIFY(m_page->pageCode() != code || m_page->pairingAddress() != address);
        QVERIFY(m_page->pageConnected());

        const Packet text = textPacket(u"你好 😀"_s);
        page->send(page->sealPacket(text));
        const std::optional<Packet> receipt = page->receipt();
        QVERIFY(receipt);
        QCOMPARE(receipt->kind, Packet::Kind::receipt);
        QCOMPARE(receipt->id, text.id);
        QVERIFY(receipt->success);
        QCOMPARE(receipt->text, u"typed: 你好 😀"_s);
        Packet key;
        key.kind = Packet::Kind::key;
        key.text = u"enter"_s;
        page->send(page->sealPacket(key));
        QCOMPARE(page->receipt()->id, key.id);
        QCOMPARE(m_delivered.size(), 2);
        QCOMPARE(m_delivered.at(0).text, text.text);
    }

    // A page faster than its target: what it sends waits in order for the target, one at a
    // time, up to 64 unanswered; the page's own window is far below. Beyond, it broke its
    // side of the protocol and is closed (1008), and what it had sent is not lost to a crash.
    void textsWaitForASlowTarget_data() {
        QTest::addColumn<int>("texts");
        QTest::addColumn<bool>("closed");
        QTest::newRow("the page's window") << 16 << false;
        QTest::newRow("as many as may wait") << PageLink::queueLimit + 1 << false;
        QTest::newRow("one more") << PageLink::queueLimit + 2 << true;
    }
    void textsWaitForASlowTarget() {
        QFETCH(int, texts);
        QFETCH(bool, closed);
        PageReady ready;
        const std::unique_ptr<Page> page = pairedPage(&ready);
        QVERIFY(page);
        m_hold = true;
        QList<QUuid> ids;
        for (int i = 0; i < texts; ++i) {
            const Packet text = textPacket(u"text %1"_s.arg(i));
            ids.append(text.id);
            page->send(page->sealPacket(text));
        }
        if (closed) {
            QVERIFY(page->closedWith(QWebSocketProtocol::CloseCodePolicyViolated, 10'000));
            QCOMPARE(m_delivered.size(), 1);
            // The target answers after all: nobody is left to hear it.
            for (PeerLink::InputReply &reply : std::exchange(m_held, {}))
                reply({true, u"late"_s});
            QVERIFY(!m_page->pageConnected());
            return;
        }
        // Every text has arrived and waits; the first is with the target.
        QTRY_COMPARE_WITH_TIMEOUT(m_delivered.size(), 1, 10'000);
        QTest::qWait(200);
        QCOMPARE(m_delivered.size(), 1);
        QVERIFY(!page->closed);
        m_hold = false;
        for (PeerLink::InputReply &reply : std::exchange(m_held, {}))
            reply({true, u"typed"_s});
        for (const QUuid &id : ids) {
            const std::optional<Packet> receipt = page->receipt();
            QVERIFY(receipt);
            QCOMPARE(receipt->id, id);
        }
        QCOMPARE(m_delivered.size(), texts);
    }

    // The four digits shown for the page pair it just the same; the TLS code does not.
    void pairsByThePageCode() {
        QVERIFY(m_page->pageCode().size() == 4);
        QVERIFY(m_page->pageCode() != m_rig->link->pairingCode());
        Page wrong(port());
        QVERIFY(!wrong.pair(Kind::code, m_rig->link->pairingCode().toLatin1()));
        QCOMPARE(m_rig->link->attempts(), 1);

        Page page(port());
        QVERIFY(page.pair(Kind::code, m_page->pageCode().toLatin1()));
        QVERIFY(page.ready());
        QCOMPARE(m_rig->link->attempts(), 1); // the wrong one stays counted
    }

    // A wrong guess costs one attempt, counted before the page hears anything of it, whether
    // it then sends its proof (closed 4002) or leaves; five lock pairing for the page and the
    // TLS path alike, until the code is refreshed.
    void wrongGuessesLockBothRoads() {
        Page proving(port());
        QVERIFY(proving.hello());
        proving.send(proving.handshake.pair(Kind::code, "0000"));
        QVERIFY(proving.handshake.readShare(proving.next()));
        QCOMPARE(m_rig->link->attempts(), 1);
        // A dishonest page goes on past the receiver's proof.
        proving.send(proving.handshake.pageProof().isEmpty()
                         ? QByteArray(33, '\x06')
                         : QByteArray(1, '\x06') + proving.handshake.pageProof());
        QVERIFY(proving.closedWith(Close::wrongCode));

        for (int i = 0; i < 4; ++i) {
            Page leaving(port());
            QVERIFY(leaving.hello());
            leaving.send(leaving.handshake.pair(Kind::link, QByteArray(16, 'x')));
            QVERIFY(!leaving.next().isEmpty());
            leaving.socket.abort();
        }
        QTRY_COMPARE(m_rig->link->attempts(), 5);
        QVERIFY(m_rig->link->pairingLocked());
        QVERIFY(!m_rig->listener() || !m_rig->listener()->keyIdentities().contains(u"pair"_s));

        Page locked(port());
        QVERIFY(locked.hello());
        QVERIFY(locked.handshake.pairingLocked());
        locked.send(locked.handshake.pair(Kind::link, linkSecret()));
        QVERIFY(locked.closedWith(Close::pairingLocked));
        QCOMPARE(m_rig->link->attempts(), 5);

        m_rig->link->refreshPairingCode();
        QCOMPARE(m_rig->link->attempts(), 0);
        Page after(port());
        QVERIFY(after.pair(Kind::link, linkSecret()));
    }

    // Nothing that is not a guess costs an attempt: garbage, a text message, a bad share, a
    // page that never speaks.
    void nonGuessesCostNothing_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("asText");
        QTest::addColumn<int>("code");
        QTest::newRow("garbage") << "\x07garbage"_ba << false << int(Close::badMessage);
        QTest::newRow("text message") << "hello"_ba << true << int(Close::badMessage);
        QTest::newRow("pair cut short")
            << QByteArray("\x02\x01\x01", 3) << false << int(Close::badMessage);
        QByteArray identity(51, '\0');
        identity[0] = 0x02;
        identity[1] = 0x01;
        identity[2] = 0x01;
        QTest::newRow("identity element as share") << identity << false << int(Close::badMessage);
    }
    void nonGuessesCostNothing() {
        QFETCH(QByteArray, message);
        QFETCH(bool, asText);
        QFETCH(int, code);
        Page page(port());
        QVERIFY(page.hello());
        if (asText)
            page.socket.sendTextMessage(QString::fromLatin1(message));
        else
            page.send(message);
        QVERIFY(page.closedWith(code));
        QCOMPARE(m_rig->link->attempts(), 0);
    }

    // A page that says nothing, or never finishes, is cut off; so is the oldest of too many
    // in their handshake.
    void boundsTheHandshakes() {
        PageLink::Options options;
        options.firstMessageMs = 300;
        options.handshakeMs = 600;
        start(options);
        Page silent(port());
        QVERIFY(silent.hello());
        QVERIFY(silent.closedWith(Close::timeout, 3000));

        std::vector<std::unique_ptr<Page>> pages;
        for (int i = 0; i <= PageLink::handshakeLimit; ++i) {
            pages.push_back(std::make_unique<Page>(port()));
            QVERIFY(pages.back()->hello());
        }
        QVERIFY(pages.front()->closedWith(Close::timeout, 200));
        QVERIFY(m_page->handshakeCount() <= PageLink::handshakeLimit);
        QCOMPARE(m_rig->link->attempts(), 0);
    }

    // The page comes back with its key: no code, no attempt; its frames in order only. A
    // replayed frame, and a frame sent back to the receiver, end the connection.
    void returnsWithItsKey() {
        PageReady ready;
        std::unique_ptr<Page> first = pairedPage(&ready);
        QVERIFY(first);
        first->socket.close();
        QTRY_VERIFY(!m_page->pageConnected());

        Page page(port());
        QVERIFY(page.authenticate(ready.device, ready.key));
        const std::optional<PageReady> again = page.ready();
        QVERIFY(again);
        QVERIFY(again->key.isEmpty());
        QCOMPARE(again->device, ready.device);
        QCOMPARE(m_rig->link->status(),
                 lookup(u"已连接 %@ · 点对点 Wi-Fi 已启用"_s, {u"Safari · iPhone"_s}));
        const QByteArray frame = page.sealPacket(textPacket(u"once"_s));
        page.send(frame);
        QVERIFY(page.receipt());
        page.send(frame);
        QVERIFY(page.closedWith(Close::frameRefused));
        QCOMPARE(m_delivered.size(), 1);
        QCOMPARE(m_rig->link->attempts(), 0);
    }

    void refusesReflectedFrames() {
        PageReady ready;
        const std::unique_ptr<Page> page = pairedPage(&ready);
        QVERIFY(page);
        // A receipt, sent back to the receiver as it came.
        const Packet text = textPacket(u"mirror"_s);
        page->send(page->sealPacket(text));
        QTRY_VERIFY(!page->messages.isEmpty());
        page->send(page->messages.first());
        QVERIFY(page->closedWith(Close::frameRefused));
    }

    // Wrong keys and unknown devices, and what they cost.
    void returningFailures() {
        PageReady ready;
        std::unique_ptr<Page> first = pairedPage(&ready);
        QVERIFY(first);
        first->socket.close();
        QTRY_VERIFY(!m_page->pageConnected());

        Page wrongKey(port());
        QVERIFY(!wrongKey.authenticate(ready.device, QByteArray(32, '\x01')));
        QCOMPARE(wrongKey.handshake.failure(), Close::notAuthenticated);

        Page stranger(port());
        QVERIFY(stranger.hello());
        stranger.send(stranger.handshake.auth(QUuid::createUuid(), QByteArray(32, '\x02')));
        QVERIFY(stranger.closedWith(Close::unknownDevice));
        QCOMPARE(m_rig->link->attempts(), 0);
    }

    // One phone at a time: a TLS phone holds the place, and the page is told; the same page
    // again takes over its own stale connection.
    void onePhoneAtATime() {
        PageReady ready;
        std::unique_ptr<Page> first = pairedPage(&ready);
        QVERIFY(first);
        Page second(port());
        QVERIFY(second.authenticate(ready.device, ready.key));
        QVERIFY(second.ready());
        QVERIFY(first->closedWith(Close::replaced));
        QVERIFY(!second.closed);
        second.socket.close();
        QTRY_VERIFY(!m_page->pageConnected());

        // A TLS phone while the page is away.
        Phone phone = m_rig->pairNewPhone();
        QVERIFY(m_rig->link->authenticated());
        Page third(port());
        QVERIFY(third.authenticate(ready.device, ready.key));
        QVERIFY(third.closedWith(Close::otherPhoneConnected));
        QVERIFY(m_rig->link->authenticated());
        QCOMPARE(m_rig->link->status(), lookup(u"已连接 %@ · 点对点 Wi-Fi 已启用"_s,
                                               {m_rig->link->remembered().last().name}));
    }

    // While the page is connected, a TLS phone that completes its handshake is turned away.
    void pageHoldsThePlace() {
        PageReady ready;
        const std::unique_ptr<Page> page = pairedPage(&ready);
        QVERIFY(page);
        Phone phone;
        phone.connectReady(m_rig->listener(), u"pair"_s);
        QVERIFY(phone.cancelled());
        QVERIFY(!m_rig->link->authenticated());
        QVERIFY(m_page->pageConnected());
    }

    // Forgetting the page closes its connection; it must pair again.
    void forgetClosesItsConnection() {
        PageReady ready;
        const std::unique_ptr<Page> page = pairedPage(&ready);
        QVERIFY(page);
        m_rig->link->forget(ready.device);
        QVERIFY(page->closedWith(Close::forgotten));
        QVERIFY(m_rig->link->remembered().isEmpty());
        QCOMPARE(m_rig->link->status(), lookup(u"已忘记设备，下次需重新配对"_s));
        Page back(port());
        QVERIFY(back.hello());
        back.send(back.handshake.auth(ready.device, ready.key));
        QVERIFY(back.closedWith(Close::unknownDevice));
    }

    // A refresh replaces the secrets, and the pairing under way with the old ones is closed.
    void refreshClosesAPairingUnderWay() {
        const QByteArray secret = linkSecret();
        const QString code = m_page->pageCode();
        Page page(port());
        QVERIFY(page.hello());
        page.send(page.handshake.pair(Kind::link, secret));
        QVERIFY(page.handshake.readShare(page.next()));
        const std::optional<QByteArray> proof = page.handshake.readReceiverProof(page.next());
        QVERIFY(proof);
        m_rig->link->refreshPairingCode();
        QVERIFY(page.closedWith(Close::secretRefreshed));
        QVERIFY(linkSecret() != secret);
        QVERIFY(m_page->pageCode() != m_rig->link->pairingCode());

        Page old(port());
        QVERIFY(!old.pair(Kind::link, secret));
        QCOMPARE(old.handshake.failure(), Close::wrongCode);
    }
};

QTEST_GUILESS_MAIN(PageLinkTest)
#include "tst_page_link.moc"
