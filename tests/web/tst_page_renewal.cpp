#include "FakeSecretStore.h"
#include "LinkRig.h"
#include "PageCertificate.h"
#include "PageLink.h"
#include "RawHttp.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace rig;

// The page's certificate over https while the receiver runs for months: replaced near its end
// as at start (in the store, then on the port), on a clock of the test's own.
class PageRenewalTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<Rig> m_rig;
    std::unique_ptr<FakeSecretStore> m_store;
    QDateTime m_now;
    std::unique_ptr<PageLink> m_page;

    void start(int checkMs) {
        m_rig = std::make_unique<Rig>();
        m_rig->link->start();
        m_store = std::make_unique<FakeSecretStore>();
        m_now = QDateTime::currentDateTimeUtc();
        QString error;
        PageLink::Options options;
        options.certificate = keptPageCertificate(*m_store, u"desk"_s, &error, nullptr, m_now);
        QVERIFY2(options.certificate, qPrintable(error));
        options.clock = [this] { return m_now; };
        options.renewCertificate = [this](const QDateTime &now) {
            QString ignored;
            return keptPageCertificate(*m_store, u"desk"_s, &ignored, nullptr, now);
        };
        options.certificateCheckMs = checkMs;
        m_page = std::make_unique<PageLink>(*m_rig->link, PeerLink::InputHandler{}, options);
        QVERIFY2(m_page->start(&error), qPrintable(error));
        m_page->setHost(u"127.0.0.1"_s, false);
    }
    QString storedFingerprint() {
        const FakeSecretStore::Item item =
            m_store->items.value(FakeSecretStore::key(PageCertificate::storeQuery()));
        const std::optional<PageCertificate> stored = PageCertificate::fromData(item.data);
        return stored ? stored->fingerprint() : QString();
    }
    // What a browser connecting now is shown, after its page has come.
    QSslCertificate served(RawClient &client) {
        client.send(getRequest("127.0.0.1:" + QByteArray::number(m_page->port())));
        if (!QTest::qWaitFor([&] { return client.answerComplete(); }, 10'000) ||
            client.status() != 200)
            return QSslCertificate();
        return client.socket.peerCertificate();
    }

private Q_SLOTS:
    void cleanup() {
        m_page.reset();
        m_rig.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Kept until 30 days before its end; then a store that fails keeps the old one serving and
    // the next check tries again; once replaced, new connections get the new one, the one
    // already open keeps its own, and the fingerprint shown follows.
    void replacedNearItsEnd() {
        start(3'600'000);
        const QString first = m_page->fingerprint();
        QCOMPARE(storedFingerprint(), first);
        QSignalSpy changed(m_page.get(), &PageLink::fingerprintChanged);

        m_now = m_now.addDays(PageCertificate::validDays - 32);
        QVERIFY(!m_page->renewCertificate());
        QCOMPARE(m_page->fingerprint(), first);

        RawClient before(m_page->port(), RawClient::Scheme::https);
        QCOMPARE(PageCertificate::fingerprintOf(served(before)), first);

        m_now = m_now.addDays(3);
        m_store->updateStatuses = {SecretStatus::otherFailure};
        QVERIFY(!m_page->renewCertificate());
        QCOMPARE(m_page->fingerprint(), first);
        QCOMPARE(storedFingerprint(), first);
        QVERIFY(changed.isEmpty());

        QVERIFY(m_page->renewCertificate());
        const QString second = m_page->fingerprint();
        QVERIFY(second != first);
        QCOMPARE(storedFingerprint(), second);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().first().toString(), second);
        // Valid from the day it was made for the whole of its days.
        QVERIFY(!PageCertificate::fromData(
                     m_store->items.value(FakeSecretStore::key(PageCertificate::storeQuery())).data)
                     ->needsRenewal(m_now.addDays(PageCertificate::validDays - 32)));

        RawClient after(m_page->port(), RawClient::Scheme::https);
        QCOMPARE(PageCertificate::fingerprintOf(served(after)), second);
        before.received.clear();
        QCOMPARE(PageCertificate::fingerprintOf(served(before)), first);
        // Fresh now: the next checks leave it.
        QVERIFY(!m_page->renewCertificate());
        QCOMPARE(changed.size(), 1);
    }

    // Nobody calls it: the receiver's own timer looks at the certificate.
    void checkedByItself() {
        start(50);
        const QString first = m_page->fingerprint();
        QSignalSpy changed(m_page.get(), &PageLink::fingerprintChanged);
        QTest::qWait(200);
        QVERIFY(changed.isEmpty());
        m_now = m_now.addDays(PageCertificate::validDays);
        QVERIFY(changed.wait(10'000));
        QVERIFY(m_page->fingerprint() != first);
    }

    // Over plain http there is nothing to renew.
    void plainHasNone() {
        m_rig = std::make_unique<Rig>();
        m_rig->link->start();
        PageLink::Options options;
        options.renewCertificate = [](const QDateTime &) -> std::optional<PageCertificate> {
            QTest::qFail("asked for a certificate over plain http", __FILE__, __LINE__);
            return std::nullopt;
        };
        m_page = std::make_unique<PageLink>(*m_rig->link, PeerLink::InputHandler{}, options);
        QVERIFY(m_page->start());
        QVERIFY(!m_page->renewCertificate());
        QVERIFY(m_page->fingerprint().isEmpty());
    }
};

QTEST_GUILESS_MAIN(PageRenewalTest)
#include "tst_page_renewal.moc"
