/*
 * Tables of Host and Origin header values are run against a HostAllowList built afresh for each
 * check by list(), which fixes the addresses and the one name while the port and scheme vary.
 * host() covers the Host header on a plain server, origin() the Origin header on plain and secure
 * ones. The last two tests cover what the tables leave out: ports that a browser omits, and lists
 * without a usable port.
 */
#include "HostAllowList.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Which Host and Origin headers reach the page: this machine under its own addresses and names,
// at the server's port, written the way a browser writes them.
class HostAllowListTest final : public QObject {
    Q_OBJECT

    static HostAllowList list(quint16 port = 40123, bool secure = false) {
        // The addresses are given bare, IPv6 too; the brackets and the port belong to the header's
        // spelling, which the list has to match by itself.
        return HostAllowList(port, secure,
                             {QHostAddress(u"127.0.0.1"_s), QHostAddress(u"192.168.1.20"_s),
                              QHostAddress(u"fe80::1"_s), QHostAddress(u"::1"_s)},
                             {u"desk.local"_s});
    }

private Q_SLOTS:
    void host_data() {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("own address") << "192.168.1.20:40123"_ba << true;
        QTest::newRow("loopback") << "127.0.0.1:40123"_ba << true;
        QTest::newRow("own name") << "desk.local:40123"_ba << true;
        // Host names ignore case, and a trailing dot only marks the name as fully qualified, so
        // this is still desk.local.
        QTest::newRow("own name, other case, trailing dot") << "DESK.Local.:40123"_ba << true;
        QTest::newRow("IPv6") << "[fe80::1]:40123"_ba << true;
        QTest::newRow("IPv6 loopback") << "[::1]:40123"_ba << true;
        QTest::newRow("another site's name (DNS rebinding)")
            << "attacker.example:40123"_ba << false;
        QTest::newRow("another machine") << "192.168.1.21:40123"_ba << false;
        QTest::newRow("another port") << "192.168.1.20:40124"_ba << false;
        // Without a port the header means the scheme's default, 80 here, and the list is at 40123.
        QTest::newRow("no port") << "192.168.1.20"_ba << false;
        QTest::newRow("empty port") << "192.168.1.20:"_ba << false;
        // Parsed as a number, 040123 would equal 40123, so this row holds only if the port's
        // spelling counts.
        QTest::newRow("port with a leading zero") << "192.168.1.20:040123"_ba << false;
        QTest::newRow("address in another spelling") << "192.168.001.020:40123"_ba << false;
        QTest::newRow("address as one number") << "3232235796:40123"_ba << false;
        QTest::newRow("user part") << "me@192.168.1.20:40123"_ba << false;
        QTest::newRow("path") << "192.168.1.20:40123/x"_ba << false;
        QTest::newRow("two hosts") << "192.168.1.20:40123, desk.local:40123"_ba << false;
        QTest::newRow("bare IPv6") << "fe80::1"_ba << false;
        QTest::newRow("IPv6 without its bracket") << "[fe80::1:40123"_ba << false;
        // Together with the next row this demands a match of the whole name, not of its end or its
        // start.
        QTest::newRow("name that ends like ours") << "evildesk.local:40123"_ba << false;
        QTest::newRow("name that starts like ours")
            << "desk.local.attacker.example:40123"_ba << false;
        QTest::newRow("empty") << ""_ba << false;
        QTest::newRow("control character") << "desk.local:40123\r"_ba << false;
    }
    void host() {
        QFETCH(QByteArray, host);
        QFETCH(bool, allowed);
        QCOMPARE(list().allowsHost(host), allowed);
    }

    void origin_data() {
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<bool>("secure");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("the page") << "http://192.168.1.20:40123"_ba << false << true;
        QTest::newRow("the page by name") << "http://desk.local:40123"_ba << false << true;
        QTest::newRow("a site open on the desktop")
            << "https://attacker.example"_ba << false << false;
        QTest::newRow("rebound name") << "http://attacker.example:40123"_ba << false << false;
        // Browsers send the literal word null for an origin they will not name, such as a
        // sandboxed frame's.
        QTest::newRow("opaque origin") << "null"_ba << false << false;
        QTest::newRow("other scheme") << "https://192.168.1.20:40123"_ba << false << false;
        QTest::newRow("secure page") << "https://192.168.1.20:40123"_ba << true << true;
        QTest::newRow("plain page to a secure server")
            << "http://192.168.1.20:40123"_ba << true << false;
        // An origin is scheme, host and port only, so even a lone slash makes it something else.
        QTest::newRow("with a path") << "http://192.168.1.20:40123/"_ba << false << false;
        QTest::newRow("none") << ""_ba << false << false;
    }
    void origin() {
        QFETCH(QByteArray, origin);
        QFETCH(bool, secure);
        QFETCH(bool, allowed);
        QCOMPARE(list(40123, secure).allowsOrigin(origin), allowed);
    }

    // On the scheme's own port a browser writes no port at all.
    void defaultPort() {
        QVERIFY(list(80).allowsHost("desk.local"));
        QVERIFY(list(80).allowsOrigin("http://desk.local"));
        QVERIFY(list(443, true).allowsOrigin("https://desk.local"));
        // A missing port stands for 80 on a plain server, so it does not match 443 even though the
        // name does.
        QVERIFY(!list(443, false).allowsHost("desk.local"));
    }

    // A server that is not listening allows nothing.
    void noPort() {
        // The header's port equals the list's here, so comparing the two alone would let it
        // through; port 0 has to be refused as such.
        QVERIFY(!list(0).allowsHost("desk.local:0"));
        QVERIFY(!HostAllowList().allowsHost("127.0.0.1:80"));
    }
};

QTEST_APPLESS_MAIN(HostAllowListTest)
#include "tst_host_allow_list.moc"
