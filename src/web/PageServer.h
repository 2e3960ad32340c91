#pragma once

#include "HostAllowList.h"
#include "PageFiles.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <functional>
#include <list>
#include <memory>

class QHttpServerRequest;
class QTcpSocket;
class QTimer;
class QWebSocket;

// The phone page's server: its files over HTTP and its WebSocket, on a port of its own. Every
// request and every WebSocket upgrade must name this machine in Host (and Origin), or it is
// refused before anything else happens. Connections, request sizes and the time of each step
// are bounded, so that a slow client or a flood of them disturbs nothing but themselves.
// Lives on the main thread.
class PageServer : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int httpConnections = 32; // beyond it the oldest makes way
        int webSockets = 64;      // beyond it an upgrade is refused (503)
        qint64 requestBytes = 16 * 1024;
        int requestMs = 10'000; // for each request, from the connection or the last answer
        int upgradeMs = 10'000; // from the accepted upgrade to the open WebSocket
        qint64 writeBacklog = 1024 * 1024; // unread answers beyond this end the connection
        // A WebSocket whose peer leaves more than this unread is closed (1008): a page has at
        // most 64 receipts of a few hundred bytes out at once, well below it.
        qint64 socketBacklog = 256 * 1024;
        quint64 frameBytes = 96'017;  // the page's largest protected message (close 1009)
        int closeMs = 2'000; // a closing WebSocket has this long to say goodbye
    };

    // The path of the WebSocket.
    static inline const QString socketPath = QStringLiteral("/ws");

    explicit PageServer(QObject *parent = nullptr);
    PageServer(const Limits &limits, QObject *parent = nullptr);
    PageServer(const Limits &limits, std::unique_ptr<PageFiles> files, QObject *parent = nullptr);
    ~PageServer() override;

    // Listens on every address at port (0: a free one). False, with why in *error, when it
    // cannot; it may be called again.
    bool listen(quint16 port, QString *error = nullptr);
    bool isListening() const;
    quint16 port() const;

    // From now on every connection speaks TLS with this certificate and key (https: and wss:).
    void setCertificate(const QSslCertificate &certificate, const QSslKey &key);
    bool isSecure() const { return m_secure; }

    // Host names the page may be reached under besides the machine's addresses (the local
    // host name).
    void setAllowedNames(const QStringList &names);
    // The machine's addresses; by default read from its interfaces, at most once a second.
    void setAddressSource(std::function<QList<QHostAddress>()> source);
    // What the server would allow now.
    HostAllowList allowList();

    // Each WebSocket that passed the checks. The server owns it and deletes it once it has
    // disconnected; a close() is followed by the end of the TCP connection within closeMs.
    std::function<void(QWebSocket *socket)> onWebSocket;

    int httpConnectionCount() const;
    int webSocketCount() const;
    // Bytes written to all connections that their peers have not taken yet (kernel buffers
    // aside).
    qint64 unsentBytes() const;
    const Limits &limits() const { return m_limits; }

private:
    class Http;
    class Tcp;
    friend class Http;
    friend class Tcp;

    enum class Phase { http, upgrading, webSocket };
    struct Connection {
        QTcpSocket *socket = nullptr;
        QTimer *timer = nullptr;
        QWebSocket *webSocket = nullptr;
        Phase phase = Phase::http;
    };

    void incoming(qintptr descriptor);
    std::list<Connection>::iterator find(const QTcpSocket *socket);
    void watch(QTcpSocket *socket);
    void ended(QTcpSocket *socket);
    void cut(QTcpSocket *socket);
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket);
    void refuse(const QHttpServerRequest &request, QTcpSocket *socket);
    void takeWebSockets();
    void armClose(QWebSocket *webSocket, QTcpSocket *socket);
    void bound(QWebSocket *webSocket, QTcpSocket *socket);
    qint64 unsent(const QTcpSocket *socket) const;

    Limits m_limits;
    std::unique_ptr<PageFiles> m_files;
    std::unique_ptr<Http> m_http;
    Tcp *m_tcp = nullptr;
    std::list<Connection> m_connections; // oldest first
    QStringList m_names;
    std::function<QList<QHostAddress>()> m_addressSource;
    QList<QHostAddress> m_addresses;
    QSslConfiguration m_tls;
    bool m_secure = false;
    QDeadlineTimer m_addressesFresh;
    int m_refusal = 404; // the answer of the request that handleRequest just turned down
};
