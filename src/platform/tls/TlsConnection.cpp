#include "TlsConnection.h"

#include "TlsServerContext.h"

#include <QTcpSocket>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// What Qt's socket buffers from the kernel ahead of OpenSSL: two full TLS records.
constexpr qint64 socketReadBuffer = 2 * (16384 + 2048);
// What OpenSSL is fed at a time: one full record with its overhead.
constexpr qint64 feedChunk = 16384 + 2048;

int errnoFor(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return ENETDOWN;
    case QAbstractSocket::SocketResourceError:
        return ENOBUFS;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    default:
        return EIO;
    }
}

NetworkError cancelledError() {
    return NetworkError(NetworkError::Domain::posix, ECANCELED,
                        QString::fromUtf8(std::strerror(ECANCELED)));
}

} // namespace

TlsConnection::TlsConnection(QTcpSocket *socket, std::shared_ptr<const TlsServerContext> context,
                             const TransportParameters &parameters, QObject *parent)
    : Connection(parent)
    , m_socket(socket)
    , m_context(std::move(context))
    , m_parameters(parameters) {
    m_socket->setParent(this);
    m_socket->setReadBufferSize(socketReadBuffer);
    connect(m_socket, &QTcpSocket::readyRead, this, [this] { pump(Context::eventLoop); });
    connect(m_socket, &QTcpSocket::bytesWritten, this, &TlsConnection::onBytesWritten);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TlsConnection::onSocketError);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        m_peerClosed = true;
        pump(Context::eventLoop);
    });
}

TlsConnection::~TlsConnection() {
    if (m_socket) {
        m_socket->disconnect(this);
        delete m_socket.data();
    }
    SSL_free(m_ssl);
}

void TlsConnection::setStateUpdateHandler(StateUpdateHandler handler) {
    m_stateHandler = std::move(handler);
}

void TlsConnection::start() {
    if (m_phase != Phase::idle)
        return;
    m_phase = Phase::handshaking;
    postState(State::preparing);
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        m_peerClosed = true;
    m_ssl = m_context->newSession();
    m_input = BIO_new(BIO_s_mem());
    m_output = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_input || !m_output) {
        BIO_free(m_input);
        BIO_free(m_output);
        m_input = m_output = nullptr;
        failSocket(NetworkError(NetworkError::Domain::tls, 0,
                                QStringLiteral("cannot create the TLS session")));
        return;
    }
    // An empty input BIO means "more to come", not end of stream.
    BIO_set_mem_eof_return(m_input, -1);
    SSL_set_bio(m_ssl, m_input, m_output);
    SSL_set_accept_state(m_ssl);
    applySocketOptions();
    pump(Context::ownerCall);
}

void TlsConnection::applySocketOptions() {
    if (!m_socket)
        return;
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, m_parameters.noDelay ? 1 : 0);
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, m_parameters.keepAlive ? 1 : 0);
    const qintptr fd = m_socket->socketDescriptor();
    if (fd < 0 || !m_parameters.keepAlive)
        return;
    const int idle = m_parameters.keepAliveIdleSeconds;
    const int interval = m_parameters.keepAliveIntervalSeconds;
    const int count = m_parameters.keepAliveCount;
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void TlsConnection::pump(Context context) {
    if (m_pumping)
        return; // the running pump picks up whatever the handler asked for
    m_pumping = true;
    if (m_phase == Phase::handshaking)
        driveHandshake();
    if (m_phase == Phase::ready && m_receive)
        driveReceive(context);
    m_pumping = false;
}

void TlsConnection::completeReceive(Context context, std::optional<QByteArray> content,
                                    bool isComplete, std::optional<NetworkError> error) {
    ReceiveCompletion completion = std::exchange(m_receive, {});
    if (context == Context::ownerCall) {
        postReceive(std::move(completion), std::move(content), isComplete, std::move(error));
        return;
    }
    // Already on the event loop (a socket signal): no need for one more turn. The handler may
    // cancel, receive again or release this connection with deleteLater.
    if (completion)
        completion(content, isComplete, error);
}

void TlsConnection::driveHandshake() {
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(m_ssl);
        if (result == 1) {
            flushToSocket();
            m_phase = Phase::ready;
            postState(State::ready);
            for (auto &early : std::exchange(m_earlySends, {}))
                send(early.content, std::move(early.completion));
            return;
        }
        const int code = SSL_get_error(m_ssl, result);
        if (code == SSL_ERROR_WANT_READ) {
            if (!flushToSocket())
                return;
            if (feedFromSocket())
                continue;
            if (m_peerClosed)
                failSocket(NetworkError(
                    NetworkError::Domain::posix, ECONNRESET,
                    QStringLiteral("The peer closed the connection during the TLS handshake")));
            return;
        }
        NetworkError error = tlsError(result);
        // Hand the alert to the socket before the owner cancels.
        flushToSocket();
        if (m_socket)
            m_socket->flush();
        m_phase = Phase::tlsFailed;
        m_tlsFailure = error;
        postState(State::waiting, error);
        failPendingOperations(error);
        return;
    }
}

void TlsConnection::driveReceive(Context context) {
    while (m_phase == Phase::ready && m_receive) {
        QByteArray buffer(qMin(m_receiveMaximum, maximumReceiveLength), Qt::Uninitialized);
        ERR_clear_error();
        const int result = SSL_read(m_ssl, buffer.data(), int(buffer.size()));
        if (result > 0) {
            buffer.truncate(result);
            flushToSocket();
            completeReceive(context, std::move(buffer), false, std::nullopt);
            continue;
        }
        const int code = SSL_get_error(m_ssl, result);
        if (code == SSL_ERROR_WANT_READ) {
            if (!flushToSocket())
                return;
            if (feedFromSocket())
                continue;
            if (m_peerClosed) {
                m_endOfStream = true;
                completeReceive(context, std::nullopt, true, std::nullopt);
            }
            return;
        }
        if (code == SSL_ERROR_ZERO_RETURN) {
            m_endOfStream = true;
            completeReceive(context, std::nullopt, true, std::nullopt);
            return;
        }
        NetworkError error = tlsError(result);
        flushToSocket();
        m_phase = Phase::tlsFailed;
        m_tlsFailure = error;
        failPendingOperations(error);
        return;
    }
}

bool TlsConnection::feedFromSocket() {
    if (!m_socket)
        return false;
    const qint64 available = m_socket->bytesAvailable();
    if (available <= 0)
        return false;
    char chunk[feedChunk];
    const qint64 length = m_socket->read(chunk, qMin(available, feedChunk));
    if (length <= 0)
        return false;
    BIO_write(m_input, chunk, int(length));
    return true;
}

bool TlsConnection::flushToSocket() {
    if (!m_output)
        return true;
    char *data = nullptr;
    const long length = BIO_get_mem_data(m_output, &data);
    if (length <= 0)
        return true;
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        (void)BIO_reset(m_output);
        return true;
    }
    const qint64 written = m_socket->write(data, length);
    (void)BIO_reset(m_output);
    if (written != length) {
        failSocket(NetworkError(NetworkError::Domain::posix, errnoFor(m_socket->error()),
                                m_socket->errorString()));
        return false;
    }
    m_queuedToSocket += written;
    // Straight to the kernel rather than on the next turn of the loop: a receipt should not
    // wait for the write notifier. bytesWritten may be emitted from here; its handler only
    // queues completions.
    m_socket->flush();
    return true;
}

void TlsConnection::receive(int minimumLength, int maximumLength, ReceiveCompletion completion) {
    Q_UNUSED(minimumLength);
    if (m_receive || maximumLength < 1) {
        postReceive(std::move(completion), std::nullopt, false,
                    NetworkError(NetworkError::Domain::posix, EINVAL,
                                 QString::fromUtf8(std::strerror(EINVAL))));
        return;
    }
    switch (m_phase) {
    case Phase::failed:
        postReceive(std::move(completion), std::nullopt, false, m_socketFailure);
        return;
    case Phase::cancelled:
        postReceive(std::move(completion), std::nullopt, false, cancelledError());
        return;
    case Phase::tlsFailed:
        postReceive(std::move(completion), std::nullopt, false, m_tlsFailure);
        return;
    default:
        break;
    }
    if (m_endOfStream) {
        postReceive(std::move(completion), std::nullopt, true, std::nullopt);
        return;
    }
    m_receive = std::move(completion);
    m_receiveMaximum = maximumLength;
    pump(Context::ownerCall);
}

void TlsConnection::send(const QByteArray &content, SendCompletion completion) {
    auto postSend = [this](SendCompletion done, std::optional<NetworkError> error) {
        if (!done)
            return;
        QMetaObject::invokeMethod(
            this, [done = std::move(done), error = std::move(error)] { done(error); },
            Qt::QueuedConnection);
    };
    switch (m_phase) {
    case Phase::idle:
    case Phase::handshaking:
        m_earlySends.append(EarlySend{content, std::move(completion)});
        return;
    case Phase::failed:
        postSend(std::move(completion), m_socketFailure);
        return;
    case Phase::cancelled:
        postSend(std::move(completion), cancelledError());
        return;
    case Phase::tlsFailed:
        postSend(std::move(completion), m_tlsFailure);
        return;
    case Phase::ready:
        break;
    }
    if (content.isEmpty()) {
        postSend(std::move(completion), std::nullopt);
        return;
    }
    ERR_clear_error();
    const int result = SSL_write(m_ssl, content.constData(), int(content.size()));
    if (result <= 0) {
        postSend(std::move(completion), tlsError(result));
        return;
    }
    if (!flushToSocket()) {
        postSend(std::move(completion), m_socketFailure);
        return;
    }
    m_sends.append(PendingSend{m_queuedToSocket, std::move(completion)});
    // The flush may have written everything already.
    onBytesWritten(0);
}

void TlsConnection::onBytesWritten(qint64 bytes) {
    m_writtenToSocket += bytes;
    while (!m_sends.isEmpty() && m_sends.first().end <= m_writtenToSocket) {
        SendCompletion done = std::move(m_sends.first().completion);
        m_sends.removeFirst();
        if (done)
            QMetaObject::invokeMethod(
                this, [done = std::move(done)] { done(std::nullopt); }, Qt::QueuedConnection);
    }
}

void TlsConnection::onSocketError() {
    if (!m_socket)
        return;
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
        m_peerClosed = true;
        pump(Context::eventLoop);
        return;
    }
    if (m_phase == Phase::idle) {
        m_peerClosed = true;
        return;
    }
    failSocket(NetworkError(NetworkError::Domain::posix, errnoFor(m_socket->error()),
                            m_socket->errorString()));
}

void TlsConnection::failSocket(const NetworkError &error) {
    if (m_phase == Phase::failed || m_phase == Phase::cancelled || m_phase == Phase::tlsFailed)
        return;
    m_phase = Phase::failed;
    m_socketFailure = error;
    postState(State::failed, error);
    failPendingOperations(error);
    closeSocket();
}

void TlsConnection::cancel() {
    if (m_phase == Phase::cancelled)
        return;
    if (m_phase == Phase::ready && m_socket &&
        m_socket->state() == QAbstractSocket::ConnectedState) {
        ERR_clear_error();
        SSL_shutdown(m_ssl); // close_notify
        ERR_clear_error();
        flushToSocket();
    }
    m_phase = Phase::cancelled;
    closeSocket();
    failPendingOperations(cancelledError());
    postState(State::cancelled);
}

void TlsConnection::closeSocket() {
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    // What is already queued goes out before the FIN; nothing more is read.
    m_socket->flush();
    m_socket->abort();
}

void TlsConnection::failPendingOperations(const NetworkError &error) {
    if (m_receive)
        postReceive(std::exchange(m_receive, {}), std::nullopt, false, error);
    for (auto &pending : std::exchange(m_sends, {})) {
        if (pending.completion)
            QMetaObject::invokeMethod(
                this, [done = std::move(pending.completion), error] { done(error); },
                Qt::QueuedConnection);
    }
    for (auto &early : std::exchange(m_earlySends, {})) {
        if (early.completion)
            QMetaObject::invokeMethod(
                this, [done = std::move(early.completion), error] { done(error); },
                Qt::QueuedConnection);
    }
}

void TlsConnection::postState(State state, const std::optional<NetworkError> &error) {
    // The handler in place when the update is delivered gets it, so that an owner who
    // removed its handler hears nothing more.
    QMetaObject::invokeMethod(
        this,
        [this, state, error] {
            if (StateUpdateHandler handler = m_stateHandler)
                handler(state, error);
        },
        Qt::QueuedConnection);
}

void TlsConnection::postReceive(ReceiveCompletion completion, std::optional<QByteArray> content,
                                bool isComplete, std::optional<NetworkError> error) {
    if (!completion)
        return;
    QMetaObject::invokeMethod(
        this,
        [completion = std::move(completion), content = std::move(content), isComplete,
         error = std::move(error)] { completion(content, isComplete, error); },
        Qt::QueuedConnection);
}

NetworkError TlsConnection::tlsError(int sslResult) {
    const int code = SSL_get_error(m_ssl, sslResult);
    unsigned long detail = 0;
    QString text = takeOpenSslErrorText(&detail);
    if (text.isEmpty())
        text = code == SSL_ERROR_SYSCALL ? QStringLiteral("unexpected end of the TLS stream")
                                         : QStringLiteral("TLS failure");
    return NetworkError(NetworkError::Domain::tls, detail ? int(ERR_GET_REASON(detail)) : code,
                        text);
}
