#pragma once

#include "Connection.h"
#include "TransportParameters.h"

#include <QByteArray>
#include <QList>
#include <QPointer>

#include <memory>

class QTcpSocket;
class TlsServerContext;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// The server side of one accepted TCP connection with TLS-PSK on top: OpenSSL over memory
// BIOs, fed from a QTcpSocket. Nothing is read from or written to the TLS layer before
// start(). Every handler is queued onto the event loop.
class TlsConnection final : public Connection {
    Q_OBJECT
public:
    // Takes the accepted socket (reparented to the connection).
    TlsConnection(QTcpSocket *socket, std::shared_ptr<const TlsServerContext> context,
                  const TransportParameters &parameters, QObject *parent = nullptr);
    ~TlsConnection() override;

    void setStateUpdateHandler(StateUpdateHandler handler) override;
    void start() override;
    void receive(int minimumLength, int maximumLength, ReceiveCompletion completion) override;
    void send(const QByteArray &content, SendCompletion completion) override;
    void cancel() override;

    // Largest amount of plaintext handed to one receive completion.
    static constexpr int maximumReceiveLength = 16384;

private:
    enum class Phase { idle, handshaking, ready, tlsFailed, failed, cancelled };

    struct PendingSend {
        qint64 end; // total socket bytes written once this send is out
        SendCompletion completion;
    };
    struct EarlySend {
        QByteArray content;
        SendCompletion completion;
    };

    void applySocketOptions();
    // Who is asking: the owner's own call (its completions are queued) or a socket signal on
    // the event loop (completions may run at once).
    enum class Context { ownerCall, eventLoop };

    void pump(Context context);
    void driveHandshake();
    void driveReceive(Context context);
    void completeReceive(Context context, std::optional<QByteArray> content, bool isComplete,
                         std::optional<NetworkError> error);
    bool feedFromSocket();
    bool flushToSocket();
    void onBytesWritten(qint64 bytes);
    void onSocketError();
    void failSocket(const NetworkError &error);
    void closeSocket();
    void postState(State state, const std::optional<NetworkError> &error = std::nullopt);
    void postReceive(ReceiveCompletion completion, std::optional<QByteArray> content,
                     bool isComplete, std::optional<NetworkError> error);
    void failPendingOperations(const NetworkError &error);
    NetworkError tlsError(int sslResult);

    QPointer<QTcpSocket> m_socket;
    std::shared_ptr<const TlsServerContext> m_context;
    TransportParameters m_parameters;
    SSL *m_ssl = nullptr;
    BIO *m_input = nullptr; // network bytes for OpenSSL; owned by m_ssl
    BIO *m_output = nullptr;
    Phase m_phase = Phase::idle;
    bool m_peerClosed = false;
    bool m_endOfStream = false;
    std::optional<NetworkError> m_tlsFailure;
    std::optional<NetworkError> m_socketFailure;
    bool m_pumping = false;
    StateUpdateHandler m_stateHandler;

    ReceiveCompletion m_receive;
    int m_receiveMaximum = 0;

    QList<EarlySend> m_earlySends; // sent before the handshake finished
    QList<PendingSend> m_sends;
    qint64 m_queuedToSocket = 0;
    qint64 m_writtenToSocket = 0;
};
