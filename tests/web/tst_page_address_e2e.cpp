#include "ReceiverProcess.h"
#include "RawHttp.h"

#include <QHostAddress>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace Qt::StringLiterals;
using e2e::json;
using e2e::str;

namespace {

// The name that scripts/avahi-test.conf makes the daemon publish, on the tests' own interface.
const QString publishedName = u"quillcast-test.local"_s;

bool isPage(const json &event) {
    return event.value("event", "") == "page";
}

} // namespace

// The built receiver's page address against a real Avahi daemon (scripts/with-avahi): the host
// name that Avahi publishes and resolves to this machine takes the place of the address, and
// the page answers a browser that comes by that name; with no daemon on the bus the address
// stays an address.
class PageAddressEndToEndTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (!qEnvironmentVariableIsEmpty("QC_AVAHI_SKIP"))
            QSKIP(qPrintable(qEnvironmentVariable("QC_AVAHI_SKIP")));
        if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
            QSKIP("needs the private system bus of scripts/with-avahi");
    }

    void followsAvahi() {
        const bool daemon = !qEnvironmentVariableIsEmpty("QC_AVAHI_READY");
        QTemporaryDir home;
        e2e::Receiver receiver(home.path(), home.path() + u"/store"_s);
        const std::optional<json> first = receiver.waitFor(isPage, 20'000);
        QVERIFY2(first, "no page event within 20 s");

        if (!daemon) {
            // Nothing answers on the bus: an address, and no name later either (the answer
            // that never comes is bounded at 2 s).
            QVERIFY(!QHostAddress(QUrl(str((*first)["address"])).host()).isNull());
            QVERIFY(!receiver.waitFor(isPage, 4000));
            return;
        }

        // The address may come first, the name once Avahi has answered.
        std::optional<json> named = first;
        if (QUrl(str((*first)["address"])).host() != publishedName)
            named = receiver.waitFor(isPage, 20'000);
        QVERIFY2(named, "no second page event within 20 s");
        const QUrl address(str((*named)["address"]));
        QCOMPARE(address.host(), publishedName);
        QCOMPARE(address.scheme(), u"http"_s);
        QCOMPARE(address.path(), u"/"_s);
        QVERIFY(str((*named)["pairingAddress"]).startsWith(address.toString() + u"#pair="_s));

        // A browser that came by the name is served; the allow-list took it in.
        const auto port = quint16(address.port());
        const QByteArray host = publishedName.toLatin1() + ':' + QByteArray::number(port);
        RawClient byName(port);
        byName.send(getRequest(host, "/", "Origin: http://" + host + "\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(byName.answerComplete(), 10'000);
        QCOMPARE(byName.status(), 200);
        // A name that is not this machine's is still refused.
        RawClient other(port);
        other.send(getRequest("quillcast-other.local:" + QByteArray::number(port)));
        QTRY_VERIFY_WITH_TIMEOUT(other.status() != 0, 10'000);
        QCOMPARE(other.status(), 403);
    }
};

QTEST_GUILESS_MAIN(PageAddressEndToEndTest)
#include "tst_page_address_e2e.moc"
