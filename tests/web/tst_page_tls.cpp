#include "FakeSecretStore.h"
#include "OpensslTools.h"
#include "PageCertificate.h"
#include "PageServer.h"
#include "PairingVault.h"
#include "RawHttp.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificateExtension>
#include <QTest>
#include <QWebSocket>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

const SecretStore::Query certificateItem{PairingVault::service, u"page-certificate"_s};

QByteArray hostOf(quint16 port) {
    return "127.0.0.1:" + QByteArray::number(port);
}

} // namespace

// The page's own certificate (made, stored, read back, renewed) and the page server over TLS,
// reached with openssl s_client, a raw TLS client and a WebSocket client.
class PageTlsTest final : public QObject {
    Q_OBJECT

    std::optional<PageCertificate> m_certificate;

private Q_SLOTS:
    void initTestCase() {
        m_certificate = PageCertificate::generate(u"desk"_s);
        QVERIFY(m_certificate);
    }

    // What the browsers and the phone need of it: valid now for at most 825 days, for the
    // host's names, for a server, with the fingerprint in the viewers' form.
    void madeForTheHost() {
        const QSslCertificate &certificate = m_certificate->certificate();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QVERIFY(certificate.effectiveDate() <= now);
        QVERIFY(certificate.expiryDate() > now.addDays(800));
        QVERIFY(certificate.effectiveDate().daysTo(certificate.expiryDate()) <=
                PageCertificate::validDays);
        // Issued by itself (Qt's isSelfSigned also wants a key usage for signing certificates,
        // which a server's own certificate does not carry).
        QCOMPARE(certificate.issuerInfo(QSslCertificate::CommonName),
                 certificate.subjectInfo(QSslCertificate::CommonName));
        QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{u"desk"_s});
        const auto names = certificate.subjectAlternativeNames();
        QCOMPARE(names.values(QSsl::DnsEntry).size(), 3);
        for (const QString &name : {u"desk"_s, u"desk.local"_s, u"localhost"_s})
            QVERIFY2(names.values(QSsl::DnsEntry).contains(name), qPrintable(name));
        QVERIFY(names.values(QSsl::IpAddressEntry).contains(u"127.0.0.1"_s));
        bool serverAuth = false;
        for (const QSslCertificateExtension &extension : certificate.extensions()) {
            if (extension.oid() == u"2.5.29.37"_s)
                serverAuth = extension.value().toStringList().join(u' ').contains(u"Server"_s);
        }
        QVERIFY(serverAuth);
        QCOMPARE(m_certificate->key().algorithm(), QSsl::Ec);
        QVERIFY(QRegularExpression(u"^[0-9A-F]{2}(:[0-9A-F]{2}){31}$"_s)
                    .match(m_certificate->fingerprint())
                    .hasMatch());
        QVERIFY(!m_certificate->needsRenewal());

        // Another one is another key.
        const std::optional<PageCertificate> other = PageCertificate::generate(u"desk"_s);
        QVERIFY(other);
        QVERIFY(other->fingerprint() != m_certificate->fingerprint());
        QVERIFY(other->certificate().serialNumber() != certificate.serialNumber());
    }

    // A host name that a certificate cannot carry leaves only the names that always hold.
    void oddHostName() {
        const std::optional<PageCertificate> odd = PageCertificate::generate(u"desk,DNS:evil"_s);
        QVERIFY(odd);
        QCOMPARE(odd->certificate().subjectAlternativeNames().values(QSsl::DnsEntry),
                 QList<QString>{u"localhost"_s});
        QCOMPARE(odd->certificate().subjectInfo(QSslCertificate::CommonName),
                 QStringList{u"Quillcast"_s});
    }

    void renewsNearItsEnd_data() {
        QTest::addColumn<int>("daysFromNow");
        QTest::addColumn<bool>("renew");
        QTest::newRow("today") << 0 << false;
        QTest::newRow("31 days before the end") << PageCertificate::validDays - 32 << false;
        QTest::newRow("29 days before the end") << PageCertificate::validDays - 30 << true;
        QTest::newRow("after the end") << PageCertificate::validDays + 1 << true;
        // The phones' clocks are right; a fingerprint the user compared stays.
        QTest::newRow("before its start (clock set back)") << -2 << false;
    }
    void renewsNearItsEnd() {
        QFETCH(int, daysFromNow);
        QFETCH(bool, renew);
        QCOMPARE(m_certificate->needsRenewal(QDateTime::currentDateTimeUtc().addDays(daysFromNow)),
                 renew);
    }

    // The stored form gives back the same certificate and key; anything else gives nothing.
    void storedForm() {
        const std::optional<PageCertificate> back = PageCertificate::fromData(m_certificate->toData());
        QVERIFY(back);
        QCOMPARE(back->certificate(), m_certificate->certificate());
        QCOMPARE(back->key().toDer(), m_certificate->key().toDer());
        QCOMPARE(back->fingerprint(), m_certificate->fingerprint());
    }

    void refusesWhatIsNotItsOwn_data() {
        QTest::addColumn<QByteArray>("data");
        const QJsonObject good = QJsonDocument::fromJson(m_certificate->toData()).object();
        const std::optional<PageCertificate> other = PageCertificate::generate(u"desk"_s);
        QVERIFY(other);
        const QJsonObject otherObject = QJsonDocument::fromJson(other->toData()).object();
        const auto with = [&](const QString &key, const QJsonValue &value) {
            QJsonObject changed = good;
            changed.insert(key, value);
            return QJsonDocument(changed).toJson();
        };
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not JSON") << "-----BEGIN CERTIFICATE-----"_ba;
        QTest::newRow("a later format") << with(u"version"_s, 2);
        QTest::newRow("no key") << with(u"key"_s, QJsonValue());
        QTest::newRow("another certificate's key") << with(u"key"_s, otherObject.value(u"key"_s));
        QTest::newRow("a broken certificate")
            << with(u"certificate"_s,
                    good.value(u"certificate"_s).toString().replace(40, 8, u"AAAAAAAA"_s));
    }
    void refusesWhatIsNotItsOwn() {
        QFETCH(QByteArray, data);
        QVERIFY(!PageCertificate::fromData(data));
    }

    // Made once and kept in the store; the same one the next time; a broken or ending one
    // replaced in place.
    void keptInTheStore() {
        FakeSecretStore store;
        QString error;
        bool created = false;
        const auto first = keptPageCertificate(store, u"desk"_s, &error, &created);
        QVERIFY2(first, qPrintable(error));
        QVERIFY(created);
        QCOMPARE(store.calls, (QStringList{u"copyMatching"_s, u"add"_s}));
        const FakeSecretStore::Item item = store.items.value(FakeSecretStore::key(certificateItem));
        QCOMPARE(item.accessibility, SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly);
        QVERIFY(item.data.contains("PRIVATE KEY"));

        store.calls.clear();
        const auto again = keptPageCertificate(store, u"desk"_s, &error, &created);
        QVERIFY(again);
        QVERIFY(!created);
        QCOMPARE(again->fingerprint(), first->fingerprint());
        QCOMPARE(store.calls, QStringList{u"copyMatching"_s});

        store.items[FakeSecretStore::key(certificateItem)].data = "garbage";
        const auto replaced = keptPageCertificate(store, u"desk"_s, &error, &created);
        QVERIFY(replaced);
        QVERIFY(created);
        QVERIFY(replaced->fingerprint() != first->fingerprint());
        QCOMPARE(store.calls.last(), u"update"_s);
        QCOMPARE(keptPageCertificate(store, u"desk"_s, &error)->fingerprint(),
                 replaced->fingerprint());
    }

    // A store that cannot be read or written gives no certificate, and says why.
    void storeFailures_data() {
        QTest::addColumn<QList<std::int32_t>>("copy");
        QTest::addColumn<QList<std::int32_t>>("add");
        QTest::newRow("no Secret Service")
            << QList<std::int32_t>{SecretStatus::notAvailable} << QList<std::int32_t>{};
        QTest::newRow("locked") << QList<std::int32_t>{SecretStatus::interactionNotAllowed}
                                << QList<std::int32_t>{};
        QTest::newRow("cannot add")
            << QList<std::int32_t>{} << QList<std::int32_t>{SecretStatus::otherFailure};
    }
    void storeFailures() {
        QFETCH(QList<std::int32_t>, copy);
        QFETCH(QList<std::int32_t>, add);
        FakeSecretStore store;
        store.copyStatuses = copy;
        store.addStatuses = add;
        store.problem = u"the keyring said no"_s;
        QString error;
        QVERIFY(!keptPageCertificate(store, u"desk"_s, &error));
        QVERIFY2(error.contains(u"the keyring said no"_s), qPrintable(error));
    }

    // The page over TLS to openssl s_client: the certificate shown is the page's, by the same
    // fingerprint that `openssl x509` computes; the page comes back as over plain http.
    void servesOverTls() {
        PageServer server;
        server.setCertificate(m_certificate->certificate(), m_certificate->key());
        QVERIFY(server.isSecure());
        QVERIFY(server.listen(0));
        QString problem;
        const SClientSeen seen =
            sClient(server.port(), getRequest(hostOf(server.port())), &problem, u"localhost"_s);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(seen.certificate, m_certificate->certificate());
        QCOMPARE(seen.fingerprint, m_certificate->fingerprint());
        QVERIFY2(seen.output.contains("HTTP/1.1 200"), seen.output.right(600).constData());
        // No HSTS: it would take away the user's way past the warning for this host.
        QVERIFY(!seen.output.toLower().contains("strict-transport-security"));
    }

    // Over TLS the allow-list wants https origins; a plain request, a client that never speaks
    // and a broken handshake end their own connection and disturb nothing else.
    void secureChecksAndBounds() {
        PageServer::Limits limits;
        limits.requestMs = 1500;
        PageServer server(limits);
        server.setCertificate(m_certificate->certificate(), m_certificate->key());
        QList<QPointer<QWebSocket>> opened;
        server.onWebSocket = [&](QWebSocket *socket) { opened.append(socket); };
        QVERIFY(server.listen(0));
        const QByteArray host = hostOf(server.port());

        RawClient plainOrigin(server.port(), RawClient::Scheme::https);
        plainOrigin.send(upgradeRequest(host, "http://" + host));
        QTRY_VERIFY_WITH_TIMEOUT(plainOrigin.status() != 0, 10'000);
        QCOMPARE(plainOrigin.status(), 403);

        RawClient page(server.port(), RawClient::Scheme::https);
        page.send(getRequest(host, "/", "Origin: https://" + host + "\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(page.answerComplete(), 10'000);
        QCOMPARE(page.status(), 200);

        // Plain HTTP to the TLS port (an address typed without https://): sent on to https,
        // nothing served; a WebSocket that way and a foreign host are refused.
        RawClient plain(server.port());
        plain.send(getRequest(host, "/index.html?x=1"));
        RawClient plainSocket(server.port());
        plainSocket.send(upgradeRequest(host, "http://" + host));
        RawClient plainForeign(server.port());
        plainForeign.send(getRequest("attacker.example"));
        // A handshake that is no handshake ends its connection.
        RawClient broken(server.port());
        broken.send(QByteArray("\x16\x03\x01\x00\x05hello", 10));
        // A client that opens and says nothing: ended when its time is up.
        RawClient silent(server.port());
        QTRY_VERIFY_WITH_TIMEOUT(plain.closed, 10'000);
        QCOMPARE(plain.status(), 301);
        QCOMPARE(plain.header("location"), "https://" + host + "/index.html");
        QVERIFY(plain.body().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(plainSocket.closed && plainForeign.closed, 10'000);
        QCOMPARE(plainSocket.status(), 403);
        QCOMPARE(plainForeign.status(), 403);
        QTRY_VERIFY_WITH_TIMEOUT(broken.closed, 10'000);
        QVERIFY(!broken.received.startsWith("HTTP"));
        QTRY_VERIFY_WITH_TIMEOUT(silent.closed, 10'000);
        QVERIFY(silent.received.isEmpty());

        // The page's WebSocket over wss.
        QWebSocket socket(u"https://"_s + QString::fromLatin1(host));
        QSslConfiguration tls = socket.sslConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.setSslConfiguration(tls);
        QSignalSpy connected(&socket, &QWebSocket::connected);
        socket.open(QUrl(u"wss://"_s + QString::fromLatin1(host) + PageServer::socketPath));
        QVERIFY(connected.wait(10'000));
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 10'000);
        QSignalSpy echoed(&socket, &QWebSocket::binaryMessageReceived);
        connect(opened.first(), &QWebSocket::binaryMessageReceived, opened.first(),
                [ws = opened.first()](const QByteArray &m) { ws->sendBinaryMessage(m); });
        // Larger than one TLS record.
        const QByteArray big(40'000, 'x');
        socket.sendBinaryMessage(big);
        QVERIFY(echoed.wait(10'000));
        QCOMPARE(echoed.first().first().toByteArray(), big);
    }
};

QTEST_GUILESS_MAIN(PageTlsTest)
#include "tst_page_tls.moc"
