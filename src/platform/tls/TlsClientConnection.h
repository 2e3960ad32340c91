#pragma once

#include "Connection.h"
#include "TransportParameters.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTcpSocket>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// The client side of the link, as the phone opens it: TCP to a host and port, then TLS 1.2
// with the one pre-shared key of the parameters (its identity and key), OpenSSL over memory
// BIOs. Every handler and completion is queued on the event loop.
class TlsClientConnection final : public Connection {
    Q_OBJECT
public:
    // parameters: the versions, suites and TCP options of DirectTransport::parameters, with
    // exactly one pre-shared key (the first is used).
    TlsClientConnection(QString host, quint16 port, const TransportParameters &parameters,
                        QObject *parent = nullptr);
    ~TlsClientConnection() override;

    void setStateUpdateHandler(StateUpdateHandler handler) override;
    void start() override;
    void receive(int minimumLength, int maximumLength, ReceiveCompletion completion) override;
    void send(const QByteArray &content, SendCompletion completion) override;
    void cancel() override;

private:
    enum class Phase { idle, connecting, handshaking, ready, tlsFailed, failed, cancelled };

    void onConnected();
    void onReadable();
    void onSocketError();
    void driveHandshake();
    void decrypt();
    void deliverReceive();
    void flush();
    void failTls(int sslResult);
    void fail(State state, const NetworkError &error);
    void postState(State state, const std::optional<NetworkError> &error = std::nullopt);
    void postReceive(ReceiveCompletion completion, std::optional<QByteArray> content,
                     bool isComplete, std::optional<NetworkError> error);
    void postSend(SendCompletion completion, std::optional<NetworkError> error);
    std::optional<NetworkError> failure() const;

    QString m_host;
    quint16 m_port;
    TransportParameters m_parameters;
    QTcpSocket m_socket;
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
    BIO *m_input = nullptr;
    BIO *m_output = nullptr;
    Phase m_phase = Phase::idle;
    std::optional<NetworkError> m_error;
    bool m_endOfStream = false;
    StateUpdateHandler m_stateHandler;

    QByteArray m_plain; // decrypted, not yet handed to a receive
    ReceiveCompletion m_receive;
    int m_receiveMaximum = 0;
    struct EarlySend {
        QByteArray content;
        SendCompletion completion;
    };
    QList<EarlySend> m_earlySends;

    friend unsigned int tlsClientPskCallback(SSL *, const char *, char *, unsigned int,
                                             unsigned char *, unsigned int);
};
