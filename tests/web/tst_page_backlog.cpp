#include "LinkRig.h"
#include "PageClient.h"
#include "PageCertificate.h"
#include "PageLink.h"
#include "RawHttp.h"
#include "StubbornPage.h"

#include <QRegularExpression>
#include <QTimer>

#include <memory>

using namespace Qt::StringLiterals;
using namespace rig;
using Close = PageProtocol::Close;

// Pages that send and never read what the receiver answers (receipts, handshake steps, pongs),
// on a real server over loopback with a small kernel receive buffer: the server closes them
// (1008) before the answers pile up beyond its bound, and serves everyone else meanwhile.
class PageBacklogTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<Rig> m_rig;
    std::unique_ptr<PageLink> m_page;
    qint64 m_peak = 0; // the most the server held unsent at once
    int m_delivered = 0;

    void start(int closeMs, bool https = false) {
        m_rig = std::make_unique<Rig>();
        m_rig->link->start();
        PageLink::Options options;
        options.limits.closeMs = closeMs;
        if (https) {
            options.certificate = PageCertificate::generate(u"desk"_s);
            QVERIFY(options.certificate);
        }
        // The target answers at once, with the whole text: large receipts, quickly.
        m_page = std::make_unique<PageLink>(
            *m_rig->link,
            [this](const Packet &packet, PeerLink::InputReply reply) {
                ++m_delivered;
                reply({true, u"typed: "_s + packet.text});
            },
            options);
        QString error;
        QVERIFY2(m_page->start(&error), qPrintable(error));
        m_page->setHost(u"127.0.0.1"_s, false);
        m_peak = 0;
        m_delivered = 0;
    }
    const PageServer::Limits &limits() { return m_page->server().limits(); }
    // Its page's session ended on the server's side.
    bool cutOff() const { return m_page->handshakeCount() == 0 && !m_page->pageConnected(); }

    // Sends until the server gives up on the page (or 64 MB have gone), answers left unread;
    // false when the server never did. Step by step: each text is in before the next is sent.
    template <typename SendOne>
    bool flood(StubbornPage &page, SendOne sendOne, qint64 eachBytes, bool stepByStep) {
        QTimer sample;
        sample.callOnTimeout([this] { m_peak = std::max(m_peak, m_page->server().unsentBytes()); });
        sample.start(0);
        qint64 sent = 0;
        while (!cutOff() && sent < 64 * 1024 * 1024 && !page.closed) {
            const int before = m_delivered;
            sendOne();
            sent += eachBytes;
            if (stepByStep && !QTest::qWaitFor([&] { return m_delivered > before; }, 10'000))
                return false;
            // The server reads as it will; the client's own buffer stays small.
            while (page.socket.bytesToWrite() + page.socket.encryptedBytesToWrite() > 256 * 1024 &&
                   !cutOff() && !page.closed)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
        return cutOff();
    }

private Q_SLOTS:
    // Whatever these clients do, the receiver prints nothing of it (anyone can be one).
    void init() { QTest::failOnWarning(QRegularExpression(u".*"_s)); }
    void cleanup() {
        m_page.reset();
        m_rig.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void closedBeforeItPilesUp_data() {
        QTest::addColumn<bool>("https");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<bool>("texts"); // else pings
        QTest::addColumn<bool>("readsLater");
        QTest::newRow("pings in the handshake, never read") << false << false << false << false;
        QTest::newRow("texts, read later") << false << true << true << true;
        QTest::newRow("texts, never read") << false << true << true << false;
        QTest::newRow("pings once paired, never read") << false << true << false << false;
        QTest::newRow("wss: texts, read later") << true << true << true << true;
        QTest::newRow("wss: texts, never read") << true << true << true << false;
    }
    void closedBeforeItPilesUp() {
        QFETCH(bool, https);
        QFETCH(bool, paired);
        QFETCH(bool, texts);
        QFETCH(bool, readsLater);
        // A reading page has the time of a loaded machine to take it all.
        start(readsLater ? 5'000 : 1'000, https);
        const auto scheme = https ? StubbornPage::Scheme::https : StubbornPage::Scheme::http;

        StubbornPage page(m_page->port(), scheme);
        if (paired) {
            QVERIFY2(page.pair(m_page->pageCode().toLatin1()), "the page did not pair");
            QVERIFY(m_page->pageConnected());
        } else {
            QVERIFY2(page.upgraded(), "no upgrade");
            QTRY_COMPARE_WITH_TIMEOUT(m_page->handshakeCount(), 1, 10'000);
        }
        page.stopReading();

        // A page loads meanwhile.
        RawClient other(m_page->port(),
                        https ? RawClient::Scheme::https : RawClient::Scheme::http);
        other.send(getRequest(page.host));

        const QString text(16'000, u'x');
        const bool stopped =
            texts ? flood(
                        page, [&] { page.sendPacket(textPacket(text)); }, 16'000, readsLater)
                  : flood(
                        page, [&] { page.ping(QByteArray(125, 'p')); }, 127, false);
        QVERIFY2(stopped, "the server kept the page on while its answers piled up");
        // One reading's answers beyond the bound at most (a text's receipt here is 16 KB).
        QVERIFY2(m_peak <= limits().socketBacklog + 4 * qint64(limits().frameBytes),
                 qPrintable(u"%1 bytes were held unsent"_s.arg(m_peak)));
        if (paired)
            QCOMPARE(m_rig->link->status(),
                     lookup(u"直连断开，等待自动重连（%@）"_s, {lookup(u"连接已关闭"_s)}));

        if (readsLater) {
            // Everything that was held comes, then why it ended. (Had the page sent on, what it
            // sent after the close would have cut the connection short: the kernel resets a
            // connection closed with bytes unread.)
            page.startReading();
            QTRY_VERIFY_WITH_TIMEOUT(page.closeCode.has_value(), 15'000);
            QCOMPARE(*page.closeCode, quint16(Close::policyViolated));
        }
        // Unread, or read and answered: the connection ends within its bound either way.
        QTRY_VERIFY_WITH_TIMEOUT(page.endedByServer(), 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(m_page->server().webSocketCount(), 0, 5'000);
        QCOMPARE(m_page->server().unsentBytes(), 0);

        QTRY_VERIFY_WITH_TIMEOUT(other.answerComplete(), 10'000);
        QCOMPARE(other.status(), 200);
        // The next page pairs and gets its receipt.
        StubbornPage next(m_page->port(), scheme);
        QVERIFY2(next.pair(m_page->pageCode().toLatin1()), "the next page did not pair");
        const Packet hello = textPacket(u"still here"_s);
        next.sendPacket(hello);
        const std::optional<QByteArray> receipt = next.protector.open(next.next());
        QVERIFY2(receipt && receipt->contains("typed: still here"), "no receipt for the next page");
    }

    // A client that asks for the page again and again and reads nothing: cut off once its
    // answers pass the bound, the page served to others meanwhile.
    void httpClientThatNeverReads_data() {
        QTest::addColumn<bool>("https");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }
    void httpClientThatNeverReads() {
        QFETCH(bool, https);
        start(1'000, https);
        StubbornPage greedy(m_page->port(),
                            https ? StubbornPage::Scheme::https : StubbornPage::Scheme::http,
                            false);
        if (https)
            QVERIFY(QTest::qWaitFor([&] { return greedy.socket.isEncrypted(); }, 10'000));
        greedy.stopReading();
        QTimer sample;
        sample.callOnTimeout([this] { m_peak = std::max(m_peak, m_page->server().unsentBytes()); });
        sample.start(0);
        QByteArray requests;
        for (int i = 0; i < 50; ++i)
            requests += getRequest(greedy.host, "/", "Accept-Encoding: identity\r\n");
        qint64 asked = 0;
        while (!greedy.endedByServer() && asked < 64 * 1024 * 1024) {
            greedy.socket.write(requests);
            asked += requests.size();
            while (greedy.socket.bytesToWrite() + greedy.socket.encryptedBytesToWrite() >
                       256 * 1024 &&
                   !greedy.endedByServer())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QCoreApplication::processEvents();
        }
        QVERIFY2(greedy.endedByServer(), "the server kept answering a client that reads nothing");
        // The bound and the answer that crossed it, the page's largest file at most.
        QVERIFY2(m_peak <= 2 * limits().writeBacklog,
                 qPrintable(u"%1 bytes were held unsent"_s.arg(m_peak)));
        QTRY_COMPARE_WITH_TIMEOUT(m_page->server().httpConnectionCount(), 0, 5'000);
        QCOMPARE(m_page->server().unsentBytes(), 0);

        RawClient other(m_page->port(), https ? RawClient::Scheme::https : RawClient::Scheme::http);
        other.send(getRequest(greedy.host));
        QTRY_VERIFY_WITH_TIMEOUT(other.answerComplete(), 10'000);
        QCOMPARE(other.status(), 200);
    }

    // A page that reads its receipts, however many texts it sends, is never cut off.
    void aReadingPageStays() {
        start(1'000);
        StubbornPage page(m_page->port());
        QVERIFY(page.pair(m_page->pageCode().toLatin1()));
        const QString text(16'000, u'y');
        QTimer sample;
        sample.callOnTimeout([this] { m_peak = std::max(m_peak, m_page->server().unsentBytes()); });
        sample.start(0);
        for (int i = 0; i < 400; ++i) {
            page.sendPacket(textPacket(text));
            // Within the page's window of texts in flight.
            QVERIFY2(QTest::qWaitFor([&] { return page.messages.size() > i - 16; }, 10'000),
                     qPrintable(u"no receipt for text %1"_s.arg(i - 16)));
        }
        QTRY_COMPARE_WITH_TIMEOUT(page.messages.size(), 400, 10'000);
        QVERIFY(m_page->pageConnected());
        QVERIFY(!page.closed);
        QVERIFY(m_peak < limits().socketBacklog);
    }
};

QTEST_GUILESS_MAIN(PageBacklogTest)
#include "tst_page_backlog.moc"
