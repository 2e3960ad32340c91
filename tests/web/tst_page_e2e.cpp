#include "ReceiverProcess.h"
#include "PageClient.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace Qt::StringLiterals;
using e2e::json;
using e2e::str;
using page::Page;
using Close = PageProtocol::Close;
using Kind = PageProtocol::SecretKind;

// The built receiver as a process, and the page played in C++ over its WebSocket: the address
// and the secrets as the receiver prints them, pairing by the QR code's address and by the
// page code, texts and keys with their receipts, and the page coming back after a restart.
class PageEndToEndTest final : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QString store() const { return m_home.path() + u"/store"_s; }

    static quint16 portOf(const json &event) { return quint16(QUrl(str(event["address"])).port()); }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_home.isValid()); }

    void pairsTypesAndComesBack() {
        PageReady ready;
        quint16 port = 0;
        {
            e2e::Receiver receiver(m_home.path(), store());
            const std::optional<json> shown = receiver.waitForEvent("page");
            QVERIFY(shown);
            port = portOf(*shown);
            QVERIFY(port != 0);
            QVERIFY(
                str((*shown)["pairingAddress"]).startsWith(str((*shown)["address"]) + u"#pair="_s));
            const QString code = str((*shown)["code"]);
            QCOMPARE(code.size(), 4);

            // By the QR code's address.
            Page page(port);
            QVERIFY(page.pair(Kind::link, page::linkSecretOf(str((*shown)["pairingAddress"]))));
            const std::optional<PageReady> r = page.ready();
            QVERIFY(r);
            ready = *r;
            QVERIFY(receiver.waitFor([&](const json &e) {
                return e.value("event", "") == "remembered" && e["devices"].size() == 1 &&
                       str(e["devices"][0]["id"]) == Uuid::text(ready.device) &&
                       str(e["devices"][0]["name"]) == u"Safari · iPhone"_s;
            }));
            // The secrets were replaced: the old code is no good any more.
            const std::optional<json> next = receiver.waitForEvent("page");
            QVERIFY(next);
            QVERIFY(str((*next)["pairingAddress"]) != str((*shown)["pairingAddress"]));

            Packet text;
            text.kind = Packet::Kind::transcript;
            text.text = u"  你好, world 👋\nline 2 "_s;
            page.send(page.sealPacket(text));
            const std::optional<Packet> receipt = page.receipt();
            QVERIFY(receipt);
            QCOMPARE(receipt->id, text.id);
            QVERIFY(receipt->success);
            QCOMPARE(receipt->text, u"Mac 已收到文字，请在 Mac 点击复制"_s);
            QVERIFY(receiver.waitFor([&](const json &e) {
                return e.value("event", "") == "received" && str(e["text"]) == text.text;
            }));
            // The same id again: the ledger answers.
            page.send(page.sealPacket(text));
            QCOMPARE(page.receipt()->text, u"此操作已接收，未重复执行"_s);
            Packet key;
            key.kind = Packet::Kind::key;
            key.text = u"enter"_s;
            page.send(page.sealPacket(key));
            QCOMPARE(page.receipt()->id, key.id);
            page.socket.close();

            // By the page code, typed by hand, once the first page has left.
            QTRY_VERIFY(page.closed);
            Page typed(port, "Mozilla/5.0 (Linux; Android 14) Chrome/124.0 Mobile Safari/537.36");
            QVERIFY(typed.pair(Kind::code, str((*next)["code"]).toLatin1()));
            QVERIFY(typed.ready());
            QVERIFY(receiver.waitFor([](const json &e) {
                return e.value("event", "") == "remembered" && e["devices"].size() == 2;
            }));
        }

        // A restart: the same port, and the page comes back with its key alone.
        e2e::Receiver again(m_home.path(), store());
        const std::optional<json> shown = again.waitForEvent("page");
        QVERIFY(shown);
        QCOMPARE(portOf(*shown), port);
        Page back(port);
        QVERIFY(back.authenticate(ready.device, ready.key));
        const std::optional<PageReady> welcome = back.ready();
        QVERIFY(welcome);
        QVERIFY(welcome->key.isEmpty());
        QCOMPARE(welcome->receiver, ready.receiver);
        Packet text;
        text.kind = Packet::Kind::transcript;
        text.text = u"after the restart"_s;
        back.send(back.sealPacket(text));
        QVERIFY(back.receipt());

        // Forgotten on the computer: closed, and it must pair again.
        again.command("forget " + Uuid::text(ready.device).toLatin1());
        QVERIFY(back.closedWith(Close::forgotten));
    }

    // --no-web: no page, no port.
    void noWeb() {
        QTemporaryDir home;
        e2e::Receiver receiver(home.path(), home.path() + u"/store"_s, false, {u"--no-web"_s});
        QVERIFY(receiver.waitForEvent("listening"));
        QVERIFY(!receiver.waitForEvent("page", 500));
    }
};

QTEST_GUILESS_MAIN(PageEndToEndTest)
#include "tst_page_e2e.moc"
