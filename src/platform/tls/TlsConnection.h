#pragma once

#include "Connection.h"
#include "TransportParameters.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>

#include <memory>

class QSocketNotifier;
class QTimer;
class TlsServerContext;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// The server side of one accepted TCP connection with TLS-PSK on top: OpenSSL over memory
// BIOs, fed straight from the socket (one read and one write per record in the common case).
// Nothing is read from or written to the socket before start(). Handlers run on the event
// loop: queued when the owner's own call triggered them, at once (after the owner's call has
// returned) when a socket event did.
class TlsConnection final : public Connection {
    Q_OBJECT
public:
    // Takes the accepted socket descriptor (closed with the connection).
    TlsConnection(qintptr descriptor, std::shared_ptr<const TlsServerContext> context,
                  const TransportParameters &parameters, QObject *parent = nullptr);
    ~TlsConnection() override;

    void setStateUpdateHandler(StateUpdateHandler handler) override;
    void start() override;
    void receive(int minimumLength, int maximumLength, ReceiveCompletion completion) override;
    void send(const QByteArray &content, SendCompletion completion) override;
    void cancel() override;
    QString pskIdentity() const override;
    bool clientHelloReceived() const override { return m_clientHello; }

    // Largest amount of plaintext handed to one receive completion.
    static constexpr int maximumReceiveLength = 16384;
    // Encrypted bytes waiting for the peer to read them beyond which nothing more is read
    // from the peer, so that a peer that never reads cannot make us buffer without bound.
    static constexpr qint64 maximumBacklog = 256 * 1024;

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
    struct FinishedSend {
        SendCompletion completion;
        std::optional<NetworkError> error;
    };

    // Who is asking: the owner's own call (its completions are queued) or a socket event on
    // the event loop (completions may run at once).
    enum class Context { ownerCall, eventLoop };

    void onHandshakeBound();
    NetworkError withFault(const NetworkError &error) const;
    void onReadable();
    void onWritable();
    void pump(Context context);
    void driveHandshake();
    void driveReceive(Context context);
    void completeReceive(Context context, std::optional<QByteArray> content, bool isComplete,
                         std::optional<NetworkError> error);
    bool feedFromSocket();
    bool flushToSocket();
    void endOutput();
    void writeBacklog();
    qint64 backlog() const { return m_backlog.size() - m_backlogSent; }
    void completeWrittenSends();
    void finishSend(SendCompletion completion, std::optional<NetworkError> error);
    void scheduleFinishedSends();
    void deliverFinishedSends();
    bool wantsInput() const;
    void updateNotifiers();
    void failWrite(int code);
    void endOfInput(Context context);
    void failSocket(const NetworkError &error);
    void closeSocket();
    void postState(State state, const std::optional<NetworkError> &error = std::nullopt);
    void postReceive(ReceiveCompletion completion, std::optional<QByteArray> content,
                     bool isComplete, std::optional<NetworkError> error);
    void failPendingOperations(const NetworkError &error);
    NetworkError tlsError(int sslResult);

    int m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QTimer *m_handshakeBound = nullptr;
    QElapsedTimer m_handshakeClock;
    bool m_clientHello = false; // the whole ClientHello was read
    QSocketNotifier *m_writeNotifier = nullptr;
    std::shared_ptr<const TlsServerContext> m_context;
    TransportParameters m_parameters;
    SSL *m_ssl = nullptr;
    BIO *m_input = nullptr; // network bytes for OpenSSL; owned by m_ssl
    BIO *m_output = nullptr;
    Phase m_phase = Phase::idle;
    bool m_peerClosed = false;
    bool m_peerReset = false; // closed by a TCP reset, not a FIN
    bool m_endOfStream = false;
    bool m_drained = false; // the last read emptied the socket: wait for the notifier
    std::optional<NetworkError> m_tlsFailure;
    std::optional<NetworkError> m_socketFailure;
    std::optional<NetworkError> m_writeFailure; // the peer is gone for our sends
    bool m_pumping = false;
    bool m_inTurn = false; // handling a socket event; finished sends are delivered at its end
    bool m_deliveryPosted = false;
    int m_readsThisTurn = 0;
    StateUpdateHandler m_stateHandler;

    ReceiveCompletion m_receive;
    int m_receiveMaximum = 0;

    QList<EarlySend> m_earlySends; // sent before the handshake finished
    QList<PendingSend> m_sends;    // waiting for their bytes to reach the kernel
    QList<FinishedSend> m_finished;
    QByteArray m_backlog; // encrypted bytes the kernel did not take yet
    qsizetype m_backlogSent = 0;
    qint64 m_queuedToSocket = 0;
    qint64 m_writtenToSocket = 0;
};
