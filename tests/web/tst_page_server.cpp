#include "PageCertificate.h"
#include "PageServer.h"
#include "RawHttp.h"

#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include <sys/resource.h>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

// The page server on loopback, reached with raw HTTP and WebSocket clients: what a browser
// gets, what a web site elsewhere or a misbehaving client gets, and that none of them disturbs
// the others.
class PageServerTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<PageServer> m_server;
    QList<QPointer<QWebSocket>> m_opened; // every WebSocket the server handed over

    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(m_server->port()); }
    QByteArray origin() const { return "http://" + host(); }
    QString socketUrl() const { return u"ws://"_s + QString::fromLatin1(host()) + u"/ws"_s; }

    void start(const PageServer::Limits &limits) {
        m_opened.clear();
        m_server = std::make_unique<PageServer>(limits);
        // The server answers its WebSockets by echoing them.
        m_server->onWebSocket = [this](QWebSocket *socket) {
            m_opened.append(socket);
            connect(socket, &QWebSocket::binaryMessageReceived, socket,
                    [socket](const QByteArray &message) { socket->sendBinaryMessage(message); });
        };
        QString error;
        QVERIFY2(m_server->listen(0, &error), qPrintable(error));
    }

    static PageServer::Limits quickLimits() {
        PageServer::Limits limits;
        limits.requestMs = 400;
        limits.upgradeMs = 400;
        limits.closeMs = 300;
        limits.requestBytes = 4096;
        limits.frameBytes = 1024;
        return limits;
    }

    // An open WebSocket client, after the server has handed its end over.
    std::unique_ptr<QWebSocket> openSocket() {
        auto client = std::make_unique<QWebSocket>(QString::fromLatin1(origin()));
        const qsizetype before = m_opened.size();
        client->open(QUrl(socketUrl()));
        if (!QTest::qWaitFor(
                [&] {
                    return client->state() == QAbstractSocket::ConnectedState &&
                           m_opened.size() > before;
                },
                5000))
            return nullptr;
        return client;
    }

    // The client still gets its own message back at once.
    static bool echoes(QWebSocket &client) {
        QSignalSpy echoed(&client, &QWebSocket::binaryMessageReceived);
        client.sendBinaryMessage("still here"_ba);
        return echoed.wait(3000) && echoed.first().first().toByteArray() == "still here"_ba;
    }

private Q_SLOTS:
    void init() { start(quickLimits()); }
    void cleanup() { m_server.reset(); }

    // The page with its headers; compressed for a browser that takes gzip; not sent again to
    // one that holds it.
    void servesThePage() {
        RawClient plain(m_server->port());
        plain.send(getRequest(host()));
        QTRY_VERIFY(plain.answerComplete());
        QCOMPARE(plain.status(), 200);
        QVERIFY(plain.body().contains("<html"));
        QCOMPARE(plain.header("content-type"), "text/html; charset=utf-8"_ba);
        QVERIFY(plain.header("content-security-policy").contains("script-src 'self'"));
        QVERIFY(plain.header("content-security-policy").contains("connect-src 'self'"));
        QVERIFY(!plain.header("content-security-policy").contains("unsafe"));
        QCOMPARE(plain.header("x-content-type-options"), "nosniff"_ba);
        QCOMPARE(plain.header("cache-control"), "no-cache"_ba);
        const QByteArray etag = plain.header("etag");
        QVERIFY(etag.startsWith('"'));

        RawClient gzip(m_server->port());
        gzip.send(getRequest(host(), "/index.html", "Accept-Encoding: br, gzip\r\n"));
        QTRY_VERIFY(gzip.answerComplete());
        QCOMPARE(gzip.status(), 200);
        QCOMPARE(gzip.header("content-encoding"), "gzip"_ba);
        QVERIFY(gzip.body().startsWith("\x1f\x8b"));
        QVERIFY(gzip.body().size() < plain.body().size());

        RawClient again(m_server->port());
        again.send(getRequest(host(), "/", "If-None-Match: " + etag + "\r\n"));
        QTRY_VERIFY(again.headComplete());
        QCOMPARE(again.status(), 304);
        QVERIFY(again.body().isEmpty());
    }

    // Several requests on one connection, each answered.
    void keepsTheConnection() {
        RawClient client(m_server->port());
        client.send(getRequest(host()) + getRequest(host(), "/nothing-here"));
        QTRY_VERIFY(client.received.count("HTTP/1.1 ") == 2);
        QVERIFY(client.received.contains("HTTP/1.1 404"));
        QVERIFY(!client.closed);
    }

    // A client that says it is done ("Connection: close") is answered, then the connection
    // ends at once, not when its time is up; over TLS too.
    void closesWhenAsked_data() {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<int>("status");
        const QByteArray close = "Connection: close\r\n";
        QTest::newRow("the page") << false << close << 200;
        QTest::newRow("among other tokens") << false << "Connection: TE, Close\r\n"_ba << 200;
        QTest::newRow("not modified") << false << close + "If-None-Match: ETAG\r\n" << 304;
        QTest::newRow("not found") << false << close + "X-Path: /nothing\r\n" << 404;
        QTest::newRow("the page over TLS") << true << close << 200;
    }
    void closesWhenAsked() {
        QFETCH(bool, https);
        QFETCH(QByteArray, extra);
        QFETCH(int, status);
        PageServer::Limits limits = quickLimits();
        limits.requestMs = 60'000;
        start(limits);
        if (https) {
            const std::optional<PageCertificate> certificate = PageCertificate::generate(u"desk"_s);
            QVERIFY(certificate);
            m_server->setCertificate(certificate->certificate(), certificate->key());
        }
        const auto scheme = https ? RawClient::Scheme::https : RawClient::Scheme::http;
        RawClient first(m_server->port(), scheme);
        first.send(getRequest(host()));
        QTRY_VERIFY_WITH_TIMEOUT(first.answerComplete(), 10'000);
        extra.replace("ETAG", first.header("etag"));
        const QByteArray path = extra.contains("X-Path: /nothing") ? "/nothing"_ba : "/"_ba;

        RawClient client(m_server->port(), scheme);
        client.send(getRequest(host(), path, extra));
        QTRY_VERIFY_WITH_TIMEOUT(client.closed, 10'000);
        QVERIFY(client.answerComplete());
        QCOMPARE(client.status(), status);
        QCOMPARE(client.header("connection").toLower(), "close"_ba);
        // Without it, the connection stays for the next request.
        QVERIFY(!first.closed);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->httpConnectionCount(), 1, 5'000);
    }

    void refusesOtherRequests_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::newRow("unknown file") << getRequest("HOST", "/secret.txt") << 404;
        QTest::newRow("out of the folder") << getRequest("HOST", "/../CMakeLists.txt") << 404;
        QTest::newRow("POST") << "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\n\r\nhi"_ba
                              << 405;
        QTest::newRow("WebSocket elsewhere") << upgradeRequest("HOST", "ORIGIN", "/") << 404;
    }
    void refusesOtherRequests() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        request.replace("HOST", host()).replace("ORIGIN", origin());
        RawClient client(m_server->port());
        client.send(request);
        QTRY_VERIFY(client.answerComplete());
        QCOMPARE(client.status(), status);
        QVERIFY(m_opened.isEmpty());
    }

    // A browser sent here by another site, or a site open on the desktop: refused before the
    // page or its WebSocket is reached, and the connection ends.
    void refusesForeignHostsAndOrigins_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::newRow("rebound name") << getRequest("attacker.example:PORT") << 403;
        QTest::newRow("no Host") << "GET / HTTP/1.1\r\n\r\n"_ba << 403;
        QTest::newRow("two Hosts")
            << "GET / HTTP/1.1\r\nHost: HOST\r\nHost: HOST\r\n\r\n"_ba << 403;
        QTest::newRow("another port") << getRequest("127.0.0.1:1") << 403;
        QTest::newRow("fetch from a foreign site")
            << getRequest("HOST", "/", "Origin: https://attacker.example\r\n") << 403;
        QTest::newRow("WebSocket, rebound name")
            << upgradeRequest("attacker.example:PORT", "http://attacker.example:PORT") << 403;
        QTest::newRow("WebSocket from a foreign site")
            << upgradeRequest("HOST", "https://attacker.example") << 403;
        QTest::newRow("WebSocket from an opaque origin") << upgradeRequest("HOST", "null") << 403;
        QTest::newRow("WebSocket without Origin") << upgradeRequest("HOST", QByteArray()) << 403;
        QTest::newRow("WebSocket from a file") << upgradeRequest("HOST", "file://") << 403;
    }
    void refusesForeignHostsAndOrigins() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        request.replace("HOST", host()).replace("PORT", QByteArray::number(m_server->port()));
        RawClient client(m_server->port());
        client.send(request);
        QTRY_VERIFY(client.answerComplete());
        QCOMPARE(client.status(), status);
        QVERIFY(!client.body().contains("<html"));
        QTRY_VERIFY(client.closed);
        QVERIFY(m_opened.isEmpty());
    }

    // The names the page is reached under count like the addresses.
    void allowsItsOwnName() {
        m_server->setAllowedNames({u"desk.local"_s});
        const QByteArray named = "desk.local:" + QByteArray::number(m_server->port());
        RawClient client(m_server->port());
        client.send(upgradeRequest(named, "http://" + named));
        QTRY_VERIFY(client.headComplete());
        QCOMPARE(client.status(), 101);
        QTRY_COMPARE(m_opened.size(), 1);
    }

    // The machine's addresses are read again as they change.
    void followsTheAddresses() {
        QList<QHostAddress> addresses{QHostAddress(u"10.9.8.7"_s)};
        m_server->setAddressSource([&addresses] { return addresses; });
        RawClient before(m_server->port());
        before.send(getRequest(host()));
        QTRY_VERIFY(before.answerComplete());
        QCOMPARE(before.status(), 403);

        addresses.append(QHostAddress(u"127.0.0.1"_s));
        QTest::qWait(1100);
        RawClient after(m_server->port());
        after.send(getRequest(host()));
        QTRY_VERIFY(after.answerComplete());
        QCOMPARE(after.status(), 200);
    }

    // A frame over the limit, garbage instead of frames, a frame left half sent: each of them
    // closes that WebSocket, and another one keeps talking.
    void badFramesCloseOnlyTheirSocket_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("code"); // 0: any close
        // A masked binary frame of 2 KiB, twice what the server takes.
        QTest::newRow("oversized frame")
            << QByteArray::fromHex("82fe0800") + QByteArray(4, '\x01') + QByteArray(2048, 'x')
            << int(QWebSocketProtocol::CloseCodeTooMuchData);
        QByteArray oversized = QByteArray::fromHex("82fe") + QByteArray::fromHex("ffff");
        QTest::newRow("announces more than it may")
            << oversized + QByteArray(4, '\x01') << int(QWebSocketProtocol::CloseCodeTooMuchData);
        QTest::newRow("garbage") << QByteArray("\xff\xff\xff\xff garbage \x00\x01", 16) << 0;
        QTest::newRow("continues nothing") << QByteArray::fromHex("8080") + QByteArray(4, '\x01')
                                           << int(QWebSocketProtocol::CloseCodeProtocolError);
        QTest::newRow("half a frame, then nothing")
            << QByteArray::fromHex("8285") + QByteArray(4, '\x01') + "ab"_ba << 0;
    }
    void badFramesCloseOnlyTheirSocket() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, code);
        const std::unique_ptr<QWebSocket> good = openSocket();
        QVERIFY(good);

        RawClient bad(m_server->port());
        bad.send(upgradeRequest(host(), origin()));
        QTRY_VERIFY(bad.headComplete());
        QCOMPARE(bad.status(), 101);
        QTRY_COMPARE(m_opened.size(), 2);
        bad.received.clear();
        bad.send(bytes);
        // The half-sent frame waits out the WebSocket's own five seconds.
        QTRY_VERIFY_WITH_TIMEOUT(bad.closed, 8000);
        if (code != 0) {
            // The close frame: opcode 8, then the code.
            QVERIFY(bad.received.size() >= 4);
            QCOMPARE(quint8(bad.received.at(0)), quint8(0x88));
            QCOMPARE((quint8(bad.received.at(2)) << 8) | quint8(bad.received.at(3)), code);
        }
        QVERIFY(echoes(*good));
        QTRY_COMPARE(m_server->webSocketCount(), 1);
    }

    // A request that creeps in byte by byte, or never ends, runs out of time; the server
    // answers everyone else meanwhile.
    void slowClientsRunOutOfTime_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("silent") << QByteArray();
        QTest::newRow("half a request") << "GET / HTTP/1.1\r\nHo"_ba;
        QTest::newRow("endless header") << "GET / HTTP/1.1\r\nX: "_ba + QByteArray(64 * 1024, 'a');
        QTest::newRow("endless body")
            << "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 99999999\r\n\r\n"_ba +
                   QByteArray(64 * 1024, 'a');
    }
    void slowClientsRunOutOfTime() {
        QFETCH(QByteArray, bytes);
        bytes.replace("HOST", host());
        RawClient slow(m_server->port());
        QTRY_VERIFY(slow.connected());
        slow.send(bytes);

        RawClient quick(m_server->port());
        quick.send(getRequest(host()));
        QTRY_VERIFY_WITH_TIMEOUT(quick.answerComplete(), 300);
        QCOMPARE(quick.status(), 200);

        QTRY_VERIFY_WITH_TIMEOUT(slow.closed, 3000);
        QVERIFY(slow.received.isEmpty());
        // Nothing is left behind, quick's idle connection included.
        QTRY_COMPARE(m_server->httpConnectionCount(), 0);
    }

    // A client that never reads its answers ends once they pile up.
    void clientThatNeverReads() {
        PageServer::Limits limits = quickLimits();
        limits.writeBacklog = 4096;
        limits.requestMs = 5000;
        start(limits);
        RawClient greedy(m_server->port());
        greedy.socket.setReadBufferSize(1);
        QByteArray requests;
        for (int i = 0; i < 400; ++i)
            requests += getRequest(host());
        greedy.send(requests);
        QTRY_VERIFY_WITH_TIMEOUT(greedy.socket.state() == QAbstractSocket::UnconnectedState ||
                                     m_server->httpConnectionCount() == 0,
                                 5000);
    }

    // A thousand connections that say nothing: the server keeps within its bound, and the page
    // still loads for the one that asks.
    void aThousandConnections() {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 2400) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2400);
            setrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur < 2400)
            QSKIP("needs 2400 open files");
        PageServer::Limits limits = quickLimits();
        limits.requestMs = 30'000;
        start(limits);
        const std::unique_ptr<QWebSocket> good = openSocket();
        QVERIFY(good);

        std::vector<std::unique_ptr<RawClient>> flood;
        for (int i = 0; i < 1000; ++i)
            flood.push_back(std::make_unique<RawClient>(m_server->port()));
        const auto gone = [&flood] {
            return std::count_if(flood.begin(), flood.end(),
                                 [](const auto &c) { return c->closed; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(gone() >= 1000 - limits.httpConnections, 30000);
        QVERIFY(m_server->httpConnectionCount() <= limits.httpConnections);

        RawClient page(m_server->port());
        page.send(getRequest(host()));
        QTRY_VERIFY_WITH_TIMEOUT(page.answerComplete(), 5000);
        QCOMPARE(page.status(), 200);
        QVERIFY(echoes(*good));
    }

    // WebSockets beyond the bound are turned away before they open.
    void boundsTheWebSockets() {
        PageServer::Limits limits = quickLimits();
        limits.webSockets = 2;
        start(limits);
        const std::unique_ptr<QWebSocket> first = openSocket();
        const std::unique_ptr<QWebSocket> second = openSocket();
        QVERIFY(first && second);
        RawClient third(m_server->port());
        third.send(upgradeRequest(host(), origin()));
        QTRY_VERIFY(third.answerComplete());
        QCOMPARE(third.status(), 503);
        QCOMPARE(m_opened.size(), 2);
    }

    // Closed by the server: the client hears the code, and one that does not answer the close
    // is cut off within the bound.
    void closesWithinItsBound() {
        const std::unique_ptr<QWebSocket> polite = openSocket();
        QVERIFY(polite);
        QSignalSpy disconnected(polite.get(), &QWebSocket::disconnected);
        m_opened.last()->close(QWebSocketProtocol::CloseCodePolicyViolated, u"bye"_s);
        QVERIFY(disconnected.wait(3000));
        QCOMPARE(polite->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);

        RawClient deaf(m_server->port());
        deaf.send(upgradeRequest(host(), origin()));
        QTRY_COMPARE(m_opened.size(), 2);
        QVERIFY(m_opened.last());
        m_opened.last()->close(QWebSocketProtocol::CloseCodeNormal, u"bye"_s);
        QTRY_VERIFY_WITH_TIMEOUT(deaf.closed, 2000);
        QTRY_COMPARE(m_server->webSocketCount(), 0);
        QTRY_VERIFY(std::all_of(m_opened.cbegin(), m_opened.cend(),
                                [](const QPointer<QWebSocket> &s) { return s.isNull(); }));
    }
};

QTEST_GUILESS_MAIN(PageServerTest)
#include "tst_page_server.moc"
