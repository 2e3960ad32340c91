#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <optional>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// A TLS 1.2 PSK client that speaks like the phone: connects to 127.0.0.1:port with one key
// entry, sends and reads frames (4-byte big-endian length + payload). The waiting calls run a
// local event loop, so a server in the same process keeps working meanwhile; they also work
// against a server in another process.
class PskTestClient : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString host = QStringLiteral("127.0.0.1");
        QByteArray cipherList = "PSK-AES128-GCM-SHA256";
    };

    explicit PskTestClient(QObject *parent = nullptr);
    explicit PskTestClient(Options options, QObject *parent = nullptr);
    ~PskTestClient() override;

    // TCP connect and TLS handshake with identity and the key derived from secret (as the
    // phone derives it). True once the handshake completed (the server may have closed
    // right after); false on failure or time-out, see errorString().
    bool connectTo(quint16 port, const QString &identity, const QString &secret,
                   int timeoutMs = 5000);
    // The same with a raw key.
    bool connectWithKey(quint16 port, const QByteArray &identity, const QByteArray &key,
                        int timeoutMs = 5000);

    // Frames payload and sends it. False when not connected.
    bool sendPacket(const QByteArray &payload);
    // Sends plaintext bytes as they are (for malformed frames).
    bool sendRaw(const QByteArray &bytes);
    // The next complete frame's payload; nullopt on time-out or when the server closed first.
    std::optional<QByteArray> readPacket(int timeoutMs = 5000);
    // Waits until the server ends the connection (close_notify, EOF or error).
    bool waitForClosed(int timeoutMs = 5000);
    // Sends close_notify and closes the socket.
    void close();
    // Ends the connection with a TCP reset (what a phone's network stack does when it drops a
    // connection abruptly), after the bytes already written.
    void resetConnection();

    // false: leaves the server's bytes in the kernel, as a phone that stopped reading (with a
    // small receive buffer, so that little piles up on this side); true: reads again.
    void setReading(bool reading);
    // The kernel's send buffer for this connection, past the system's limit (needs root).
    bool setSendBufferSize(int bytes);
    // Bytes sent but not yet taken by the kernel.
    qint64 bytesToWrite() const { return m_socket.bytesToWrite(); }

    bool isConnected() const { return m_ready && !m_closed; }
    bool isClosed() const { return m_closed; }
    // What went wrong last (OpenSSL's reason, e.g. "sslv3 alert bad record mac").
    QString errorString() const { return m_error; }

    // Frame helper: 4-byte big-endian length + payload.
    static QByteArray frame(const QByteArray &payload);

private:
    void pump();
    void flush();
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs);
    void fail(const QString &error);
    void reset();

    Options m_options;
    QTcpSocket m_socket;
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
    BIO *m_input = nullptr;
    BIO *m_output = nullptr;
    QByteArray m_identity;
    QByteArray m_key;
    bool m_ready = false;
    bool m_closed = false;
    bool m_cleanClose = false; // close_notify received
    bool m_reading = true;
    QString m_error;
    QByteArray m_plain;          // decrypted bytes not yet cut into frames
    QList<QByteArray> m_packets; // complete payloads not yet read

    friend unsigned int pskTestClientCallback(SSL *, const char *, char *, unsigned int,
                                              unsigned char *, unsigned int);
};
