#include "PageServer.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <utility>

using namespace Qt::StringLiterals;

namespace {

using Status = QHttpServerResponder::StatusCode;

// Only our own scripts, styles and connections; no frames, no forms, no plugins.
constexpr QByteArrayView contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

void writeCommonHeaders(QHttpServerResponder &out) {
    out.writeHeader("Content-Security-Policy"_ba, contentSecurityPolicy.toByteArray());
    out.writeHeader("X-Content-Type-Options"_ba, "nosniff"_ba);
    out.writeHeader("Referrer-Policy"_ba, "no-referrer"_ba);
    out.writeHeader("X-Frame-Options"_ba, "DENY"_ba);
    out.writeHeader("Cross-Origin-Opener-Policy"_ba, "same-origin"_ba);
    out.writeHeader("Cross-Origin-Resource-Policy"_ba, "same-origin"_ba);
}

// A short plain answer for everything that is not a file.
void writePlain(QHttpServerResponder &out, int status, QByteArrayView text, bool close) {
    out.writeStatusLine(Status(status));
    writeCommonHeaders(out);
    out.writeHeader("Content-Type"_ba, "text/plain; charset=utf-8"_ba);
    out.writeHeader("Cache-Control"_ba, "no-store"_ba);
    if (status == 405)
        out.writeHeader("Allow"_ba, "GET, HEAD"_ba);
    if (close)
        out.writeHeader("Connection"_ba, "close"_ba);
    out.writeHeader("Content-Length"_ba, QByteArray::number(text.size()));
    out.writeBody(text.toByteArray());
}

// The client ends the connection after this answer ("Connection: close"): so do we, once the
// answer is out, rather than at the end of the next request's time.
bool wantsClose(const QHttpServerRequest &request) {
    for (const QByteArray &token : request.value("connection"_ba).split(',')) {
        if (token.trimmed().compare("close", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool acceptsGzip(QByteArrayView acceptEncoding) {
    for (const QByteArray &part : acceptEncoding.toByteArray().split(',')) {
        const QByteArray coding = part.split(';').first().trimmed().toLower();
        if (coding == "gzip"_ba) {
            // "gzip;q=0" says no.
            const qsizetype q = part.indexOf("q=");
            return q < 0 || part.mid(q + 2).trimmed().toDouble() > 0;
        }
    }
    return false;
}

// QtHttpServer warns on stderr of every upgrade it is told to refuse: anyone on the network
// could fill the user's terminal with them.
QLoggingCategory::CategoryFilter previousFilter = nullptr;
void quietHttpServer(QLoggingCategory *category) {
    if (previousFilter)
        previousFilter(category);
    if (qstrcmp(category->categoryName(), "qt.httpserver") == 0)
        category->setEnabled(QtWarningMsg, false);
}

} // namespace

// QtHttpServer, kept to this file: it parses the requests; everything it does with one goes
// through handleRequest, the upgrade to a WebSocket included (which it asks first).
class PageServer::Http final : public QAbstractHttpServer {
public:
    explicit Http(PageServer &owner)
        : m_owner(owner) {}
    using QAbstractHttpServer::makeResponder;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override {
        return m_owner.handleRequest(request, socket);
    }
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override {
        m_owner.refuse(request, socket);
    }

private:
    PageServer &m_owner;
};

// Accepts the connections itself, so that each one is counted and bounded before the HTTP
// server sees its first byte.
class PageServer::Tcp final : public QTcpServer {
public:
    Tcp(PageServer &owner, QObject *parent)
        : QTcpServer(parent)
        , m_owner(owner) {}
    using QTcpServer::addPendingConnection;

protected:
    void incomingConnection(qintptr descriptor) override { m_owner.incoming(descriptor); }

private:
    PageServer &m_owner;
};

PageServer::PageServer(QObject *parent)
    : PageServer(Limits{}, parent) {}

PageServer::PageServer(const Limits &limits, QObject *parent)
    : PageServer(limits, std::make_unique<PageFiles>(), parent) {}

PageServer::PageServer(const Limits &limits, std::unique_ptr<PageFiles> files, QObject *parent)
    : QObject(parent)
    , m_limits(limits)
    , m_files(std::move(files))
    , m_http(std::make_unique<Http>(*this))
    , m_addressSource([] { return QNetworkInterface::allAddresses(); }) {
    static const bool quiet = [] {
        previousFilter = QLoggingCategory::installFilter(quietHttpServer);
        return true;
    }();
    Q_UNUSED(quiet);
    connect(m_http.get(), &QAbstractHttpServer::newWebSocketConnection, this,
            &PageServer::takeWebSockets);
}

PageServer::~PageServer() {
    // The sockets are children of the TCP server, which the HTTP server owns; the WebSockets
    // are ours. Nothing may call back into this half-destroyed object.
    const std::list<Connection> connections = std::exchange(m_connections, {});
    for (const Connection &connection : connections) {
        connection.socket->disconnect(this);
        if (connection.webSocket) {
            connection.webSocket->disconnect(this);
            delete connection.webSocket;
        }
        connection.socket->abort();
    }
    m_http.reset();
}

bool PageServer::listen(quint16 port, QString *error) {
    if (m_tcp && m_tcp->isListening())
        return true;
    auto *tcp = new Tcp(*this, nullptr);
    // The kernel's queue holds the rest; accepting is cheap, and each one is bounded here.
    tcp->setMaxPendingConnections(64);
    // A flood fills the kernel's queue, not ours; a deep one keeps it from dropping the page's
    // own connection meanwhile.
    tcp->setListenBacklogSize(1024);
    if (!tcp->listen(QHostAddress::Any, port)) {
        if (error)
            *error = tcp->errorString();
        delete tcp;
        return false;
    }
    m_tcp = tcp;
    m_http->bind(tcp); // parents it to the HTTP server
    return true;
}

void PageServer::setCertificate(const QSslCertificate &certificate, const QSslKey &key) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // Phones show no certificate of their own.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_tls = tls;
    m_secure = true;
}

bool PageServer::isListening() const {
    return m_tcp && m_tcp->isListening();
}

quint16 PageServer::port() const {
    return m_tcp ? m_tcp->serverPort() : 0;
}

void PageServer::setAllowedNames(const QStringList &names) {
    m_names = names;
}

void PageServer::setAddressSource(std::function<QList<QHostAddress>()> source) {
    m_addressSource = std::move(source);
    m_addressesFresh = QDeadlineTimer();
}

HostAllowList PageServer::allowList() {
    // Addresses come and go (a new Wi-Fi, a DHCP lease): read again, but not on every request.
    if (m_addressesFresh.hasExpired()) {
        m_addresses = m_addressSource ? m_addressSource() : QList<QHostAddress>();
        m_addressesFresh.setRemainingTime(1000);
    }
    return HostAllowList(port(), m_secure, m_addresses, m_names);
}

int PageServer::httpConnectionCount() const {
    return int(std::count_if(m_connections.cbegin(), m_connections.cend(),
                             [](const Connection &c) { return c.phase != Phase::webSocket; }));
}

qint64 PageServer::unsent(const QTcpSocket *socket) const {
    // Over TLS, what is written waits first as plaintext, then sealed in the plain socket.
    if (m_secure) {
        const auto *tls = static_cast<const QSslSocket *>(socket);
        return tls->bytesToWrite() + tls->encryptedBytesToWrite();
    }
    return socket->bytesToWrite();
}

qint64 PageServer::unsentBytes() const {
    qint64 bytes = 0;
    for (const Connection &connection : m_connections)
        bytes += unsent(connection.socket);
    return bytes;
}

int PageServer::webSocketCount() const {
    return int(std::count_if(m_connections.cbegin(), m_connections.cend(),
                             [](const Connection &c) { return c.phase == Phase::webSocket; }));
}

std::list<PageServer::Connection>::iterator PageServer::find(const QTcpSocket *socket) {
    return std::find_if(m_connections.begin(), m_connections.end(),
                        [socket](const Connection &c) { return c.socket == socket; });
}

void PageServer::incoming(qintptr descriptor) {
    if (httpConnectionCount() >= m_limits.httpConnections) {
        // The oldest makes way: a browser that loads the page does it at once, a client that
        // holds a connection open without a request is the one to go.
        const auto oldest =
            std::find_if(m_connections.begin(), m_connections.end(),
                         [](const Connection &c) { return c.phase == Phase::http; });
        if (oldest != m_connections.end())
            cut(oldest->socket); // ended() removes it
    }
    QSslSocket *tls = m_secure ? new QSslSocket(m_tcp) : nullptr;
    QTcpSocket *socket = tls ? tls : new QTcpSocket(m_tcp);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Each receipt goes out at once, as on the TLS path (the WebSocket writes a frame's header
    // and its payload apart, which Nagle would hold back until the phone's delayed ACK).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A request that does not fit stalls here and runs out of time, however much is sent.
    socket->setReadBufferSize(m_limits.requestBytes);
    if (tls)
        tls->setSslConfiguration(m_tls);
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    // Also when the socket has closed already without a word to us (see watch).
    timer->callOnTimeout(this, [this, socket] {
        cut(socket);
        ended(socket);
    });
    timer->start(m_limits.requestMs);
    watch(socket);
    m_connections.push_back(Connection{socket, timer, nullptr, Phase::http});
    if (!tls) {
        m_tcp->addPendingConnection(socket);
        return;
    }
    // Its first byte tells a TLS handshake from a browser that came by http:// (an address typed
    // without its scheme), which is sent on to https. Either way within the first request's
    // time; a failed handshake ends the connection, as a browser that turned the certificate
    // down does.
    auto *first = new QObject(socket);
    connect(tls, &QTcpSocket::readyRead, first, [this, tls, first] {
        char byte = 0;
        if (tls->peek(&byte, 1) != 1)
            return;
        delete first;
        constexpr char handshakeRecord = 0x16;
        const bool handshake = byte == handshakeRecord;
        if (handshake)
            tls->startServerEncryption();
        m_tcp->addPendingConnection(tls);
        // The HTTP server hears of the request already in.
        if (!handshake)
            Q_EMIT tls->readyRead();
    });
}

// The HTTP server cuts every connection of a socket that it hands to the WebSocket server:
// called again once the WebSocket is open.
void PageServer::watch(QTcpSocket *socket) {
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { ended(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket] {
        const auto it = find(socket);
        if (it != m_connections.end())
            m_connections.erase(it);
    });
}

void PageServer::cut(QTcpSocket *socket) {
    // The HTTP server goes on with requests already in (a turn later each): it would read the
    // closed socket and warn on stderr, once for each, of a client anyone can be.
    QObject::disconnect(socket, &QTcpSocket::readyRead, m_http.get(), nullptr);
    socket->abort();
}

void PageServer::ended(QTcpSocket *socket) {
    const auto it = find(socket);
    if (it == m_connections.end())
        return;
    QWebSocket *webSocket = it->webSocket;
    m_connections.erase(it);
    if (webSocket)
        webSocket->deleteLater();
    socket->deleteLater();
}

bool PageServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
    const auto connection = find(socket);
    if (connection == m_connections.end() || connection->phase != Phase::http)
        return false;
    m_refusal = 404;
    const bool upgrade =
        request.value("upgrade"_ba).compare("websocket", Qt::CaseInsensitive) == 0 &&
        request.value("connection"_ba).toLower().contains("upgrade");
    const HostAllowList allowed = allowList();
    // Host first: a browser that another site sent here learns nothing and spends nothing.
    if (!allowed.allowsHost(request.value("host"_ba))) {
        m_refusal = 403;
        return false;
    }
    const QByteArray origin = request.value("origin"_ba);
    if ((upgrade || !origin.isEmpty()) && !allowed.allowsOrigin(origin)) {
        m_refusal = 403;
        return false;
    }
    if (m_secure && !static_cast<QSslSocket *>(socket)->isEncrypted()) {
        m_refusal = 301;
        return false;
    }
    if (unsent(socket) > m_limits.writeBacklog) {
        cut(socket);
        return true;
    }

    const QString path = request.url().path();
    if (upgrade) {
        if (path != socketPath || request.method() != QHttpServerRequest::Method::Get) {
            m_refusal = 404;
            return false;
        }
        if (webSocketCount() >= m_limits.webSockets) {
            m_refusal = 503;
            return false;
        }
        // From here the WebSocket server reads the request again and answers it.
        connection->phase = Phase::upgrading;
        connection->timer->start(m_limits.upgradeMs);
        socket->setReadBufferSize(qint64(m_limits.frameBytes) + 1024);
        return true;
    }

    const bool head = request.method() == QHttpServerRequest::Method::Head;
    if (request.method() != QHttpServerRequest::Method::Get && !head) {
        m_refusal = 405;
        return false;
    }
    const PageFiles::File *file = m_files->find(path);
    if (!file)
        return false;

    // The next request has its own time.
    connection->timer->start(m_limits.requestMs);
    QHttpServerResponder out = Http::makeResponder(request, socket);
    const bool notModified = request.value("if-none-match"_ba) == file->etag;
    const bool close = wantsClose(request);
    out.writeStatusLine(notModified ? Status::NotModified : Status::Ok);
    writeCommonHeaders(out);
    out.writeHeader("Cache-Control"_ba, "no-cache"_ba);
    out.writeHeader("ETag"_ba, file->etag);
    out.writeHeader("Vary"_ba, "Accept-Encoding"_ba);
    if (close)
        out.writeHeader("Connection"_ba, "close"_ba);
    if (notModified) {
        out.writeBody(QByteArray());
        if (close)
            socket->disconnectFromHost(); // once what was written is out
        return true;
    }
    const bool gzip = !file->gzipped.isEmpty() && acceptsGzip(request.value("accept-encoding"_ba));
    const QByteArray &body = gzip ? file->gzipped : file->body;
    out.writeHeader("Content-Type"_ba, file->contentType);
    if (gzip)
        out.writeHeader("Content-Encoding"_ba, "gzip"_ba);
    out.writeHeader("Content-Length"_ba, QByteArray::number(body.size()));
    out.writeBody(head ? QByteArray() : body);
    if (close)
        socket->disconnectFromHost();
    return true;
}

void PageServer::refuse(const QHttpServerRequest &request, QTcpSocket *socket) {
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    const int status = m_refusal;
    m_refusal = 404;
    QHttpServerResponder out = Http::makeResponder(request, socket);
    // A refused host or origin ends the connection: nothing more is read from it.
    const bool close = status == 403 || wantsClose(request);
    switch (status) {
    case 403:
        writePlain(out, status, "Only this computer's own page may come here.\n", close);
        break;
    case 405:
        writePlain(out, status, "Method not allowed.\n", close);
        break;
    case 503:
        writePlain(out, status, "Too many connections.\n", close);
        break;
    case 301: {
        // To the same page over https; the host has passed the allow-list.
        const QByteArray location =
            "https://" + request.value("host"_ba) + request.url().path(QUrl::FullyEncoded).toLatin1();
        out.writeStatusLine(Status::MovedPermanently);
        writeCommonHeaders(out);
        out.writeHeader("Location"_ba, location);
        out.writeHeader("Cache-Control"_ba, "no-store"_ba);
        out.writeHeader("Connection"_ba, "close"_ba);
        out.writeHeader("Content-Length"_ba, "0"_ba);
        out.writeBody(QByteArray());
        socket->disconnectFromHost();
        return;
    }
    default:
        writePlain(out, 404, "Not found.\n", close);
        break;
    }
    if (close)
        socket->disconnectFromHost();
}

void PageServer::takeWebSockets() {
    while (m_http->hasPendingWebSocketConnections()) {
        QWebSocket *webSocket = m_http->nextPendingWebSocketConnection().release();
        if (!webSocket)
            continue;
        // The WebSocket speaks over the TCP socket that was upgrading; find it by its ends.
        const auto connection = std::find_if(
            m_connections.begin(), m_connections.end(), [webSocket](const Connection &c) {
                return c.phase == Phase::upgrading &&
                       c.socket->peerPort() == webSocket->peerPort() &&
                       c.socket->peerAddress() == webSocket->peerAddress();
            });
        if (connection == m_connections.end()) {
            webSocket->abort();
            delete webSocket;
            continue;
        }
        webSocket->setParent(this);
        webSocket->setMaxAllowedIncomingFrameSize(m_limits.frameBytes);
        webSocket->setMaxAllowedIncomingMessageSize(m_limits.frameBytes);
        connection->phase = Phase::webSocket;
        connection->webSocket = webSocket;
        connection->timer->stop();
        QTcpSocket *socket = connection->socket;
        watch(socket);
        connect(webSocket, &QWebSocket::aboutToClose, this,
                [this, webSocket, socket] { armClose(webSocket, socket); });
        // Whatever the peer sends may be answered (receipts, handshake steps, pongs): looked at
        // as it comes, so that a peer that sends and never reads cannot make the answers pile up.
        connect(socket, &QTcpSocket::readyRead, webSocket,
                [this, webSocket, socket] { bound(webSocket, socket); });
        if (!onWebSocket) {
            webSocket->close(QWebSocketProtocol::CloseCodeGoingAway, u"not ready"_s);
            continue;
        }
        onWebSocket(webSocket);
    }
}

void PageServer::armClose(QWebSocket *webSocket, QTcpSocket *socket) {
    const auto connection = find(socket);
    if (connection == m_connections.end() || connection->webSocket != webSocket)
        return;
    // The peer has closeMs to answer the close; then the connection ends regardless.
    connection->timer->start(m_limits.closeMs);
}

void PageServer::bound(QWebSocket *webSocket, QTcpSocket *socket) {
    if (unsent(socket) <= m_limits.socketBacklog)
        return;
    // Nothing more is read from it, so nothing more is answered; what is written goes out with
    // the close, for a peer that reads after all. One that does not is cut off within closeMs.
    socket->setReadBufferSize(1);
    if (webSocket->state() == QAbstractSocket::ConnectedState)
        webSocket->close(QWebSocketProtocol::CloseCodePolicyViolated, u"policy violated"_s);
}
