#pragma once

#include "PageCertificate.h"
#include "PageServer.h"
#include "PeerLink.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <list>
#include <memory>

class QTimer;
class QWebSocket;

// The phone page's road into the receiver: the page's server, its pairing secrets (the QR
// address's link secret and the four-digit page code), and each WebSocket's handshake and
// protected traffic. It shares with the peer link the vault, the attempt count, the status line
// and the one connected phone, and hands texts and keys to the same input as the TLS path.
// Lives on the main thread; link must outlive it.
class PageLink : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString pageCode READ pageCode NOTIFY secretsChanged)
    Q_PROPERTY(QString address READ address NOTIFY addressChanged)

public:
    struct Options {
        quint16 port = 0;
        PageServer::Limits limits;
        int firstMessageMs = 10'000; // from the upgrade to the page's first message
        int handshakeMs = 20'000;    // from the upgrade to the page's proof
        // Served over https with it (--web-tls), else over plain http.
        std::optional<PageCertificate> certificate;
        // Over https: its replacement when it comes near its end while serving (from the store,
        // as at start); empty when none can be had now, to be asked again later.
        std::function<std::optional<PageCertificate>(const QDateTime &now)> renewCertificate;
        // What time it is (the tests' clock).
        std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
        // How often the certificate's end is looked at: a receiver runs for months.
        int certificateCheckMs = 3'600'000;
    };
    // Connections in their handshake at once; beyond, the oldest makes way.
    static constexpr int handshakeLimit = 8;
    // Packets of the connected page waiting for their receipts; beyond, it is closed.
    static constexpr int queueLimit = 64;

    PageLink(PeerLink &link, PeerLink::InputHandler input, Options options,
             QObject *parent = nullptr);
    ~PageLink() override;

    // Starts serving; false with why in *error when the port cannot be had.
    bool start(QString *error = nullptr);
    quint16 port() const { return m_server.port(); }
    PageServer &server() { return m_server; }

    // The host in the page's address: the local host name when it resolves on the network, else
    // an address. The page's storage belongs to exactly this address.
    void setHost(const QString &host, bool isName);
    // "http://desk.local:47615/" (https with a certificate), empty until serving.
    QString address() const;
    // The SHA-256 fingerprint of the page's certificate ("3A:F0:…"), empty over plain http.
    QString fingerprint() const;
    // The QR code's address: the page's with the link secret in its fragment.
    QString pairingAddress() const;
    // Replaces the certificate when it is within its renewal days of its end (the hourly check);
    // true when it was replaced.
    bool renewCertificate();
    // The four digits to type on the page (never the TLS code).
    const QString &pageCode() const { return m_pageCode; }
    // New secrets, as after a page pairing; a page in the middle of a pairing is closed.
    void refreshSecrets();

    int handshakeCount() const;
    bool pageConnected() const;

Q_SIGNALS:
    void secretsChanged();
    void addressChanged(const QString &address);
    // A new certificate serves the page from now on (connections already open keep theirs).
    void fingerprintChanged(const QString &fingerprint);

private:
    struct Session;
    void opened(QWebSocket *socket);
    void received(Session *session, const QByteArray &message);
    void handshakeMessage(Session &session, const QByteArray &message);
    void paired(Session &session);
    void returned(Session &session);
    void traffic(Session &session, const QByteArray &frame);
    void deliverNext(Session &session);
    void sendPlaintext(Session &session, const QByteArray &plaintext);
    void close(Session *session, quint16 code);
    void ended(Session *session, const QString &status);
    void forgotten(const QUuid &id);
    Session *find(const QWebSocket *socket);
    Session *findSerial(quint64 serial);
    QString pageCodeUnlike(const QString &tlsCode);

    PeerLink &m_link;
    PeerLink::InputHandler m_input;
    Options m_options;
    PageServer m_server;
    QString m_host;
    bool m_hostIsName = false;
    QByteArray m_linkSecret;
    QString m_pageCode;
    quint64 m_secretsSerial = 0;
    quint64 m_sessionSerial = 0;
    std::list<std::unique_ptr<Session>> m_sessions; // oldest first
    Session *m_connected = nullptr;
    QTimer *m_certificateCheck = nullptr;
};
