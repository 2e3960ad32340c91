#include "TlsConnection.h"

#include "SocketOptions.h"
#include "TlsServerContext.h"

#include <QSocketNotifier>
#include <QTimer>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What is read from the socket at a time: one full record with its overhead.
constexpr int feedChunk = 16384 + 2048;
// Reads in one turn of the event loop: a peer that sends without pause must not keep the
// loop (timers, other connections, the user interface) from running.
constexpr int readsPerTurn = 4;

NetworkError posixError(int code) {
    // A reset has words of ours: it is what a phone that drops off the network leaves.
    return NetworkError(NetworkError::Domain::posix, code, QString::fromUtf8(std::strerror(code)),
                        code == ECONNRESET ? QStringLiteral("对方重置了连接") : QString());
}

// Our words for the failures a user can act on; the library's for the rest.
QString knownTlsFailure(int reason) {
    using namespace Qt::StringLiterals;
    switch (reason) {
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        return u"密钥不符：配对码或令牌不对"_s;
    case SSL_R_PSK_IDENTITY_NOT_FOUND:
        return u"未知的身份：此设备未与本机配对"_s;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
        return u"不支持的 TLS 版本：仅支持 TLS 1.2"_s;
    case SSL_R_NO_SHARED_CIPHER:
        return u"没有共同的加密套件"_s;
    default:
        return {};
    }
}

NetworkError cancelledError() {
    return posixError(ECANCELED);
}

// What OpenSSL says when the peer's Finished does not verify under the key of its identity.
bool isKeyMismatch(int reason) {
    return reason == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC ||
           reason == SSL_R_DECRYPTION_FAILED || reason == SSL_R_DIGEST_CHECK_FAILED;
}

int milliseconds(double seconds) {
    return int(seconds * 1000.0);
}

// SSL_get_error needs an empty error queue; clearing it costs more than looking.
void clearErrors() {
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

} // namespace

TlsConnection::TlsConnection(qintptr descriptor, std::shared_ptr<const TlsServerContext> context,
                             const TransportParameters &parameters, QObject *parent)
    : Connection(parent)
    , m_fd(int(descriptor))
    , m_context(std::move(context))
    , m_parameters(parameters) {
    if (m_fd < 0)
        return;
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    // Made without a descriptor and given it afterwards: they start disabled, without
    // registering with the event loop only to be withdrawn again.
    m_readNotifier = new QSocketNotifier(QSocketNotifier::Read, this);
    m_readNotifier->setSocket(m_fd);
    m_writeNotifier = new QSocketNotifier(QSocketNotifier::Write, this);
    m_writeNotifier->setSocket(m_fd);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TlsConnection::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TlsConnection::onWritable);
}

TlsConnection::~TlsConnection() {
    if (m_fd >= 0) {
        m_readNotifier->setEnabled(false);
        m_writeNotifier->setEnabled(false);
        ::close(m_fd);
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
    if (m_fd < 0)
        m_peerClosed = true;
    // Strangers must not hold a connection open: the ClientHello and then the whole handshake
    // are bounded from here.
    m_handshakeClock.start();
    m_handshakeBound = new QTimer(this);
    m_handshakeBound->setSingleShot(true);
    connect(m_handshakeBound, &QTimer::timeout, this, &TlsConnection::onHandshakeBound);
    m_handshakeBound->start(milliseconds(m_parameters.clientHelloTimeoutSeconds));
    m_ssl = m_context->newSession(&m_clientHello);
    m_input = BIO_new(BIO_s_mem());
    m_output = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_input || !m_output) {
        BIO_free(m_input);
        BIO_free(m_output);
        m_input = m_output = nullptr;
        ERR_clear_error();
        failSocket(NetworkError(NetworkError::Domain::tls, 0,
                                QStringLiteral("cannot create the TLS session")));
        return;
    }
    // An empty input BIO means "more to come", not end of stream.
    BIO_set_mem_eof_return(m_input, -1);
    SSL_set_bio(m_ssl, m_input, m_output);
    SSL_set_accept_state(m_ssl);
    applySocketOptions(m_fd, m_parameters);
    pump(Context::ownerCall);
}

void TlsConnection::onHandshakeBound() {
    if (m_phase != Phase::handshaking)
        return;
    if (m_clientHello) {
        const qint64 limit = milliseconds(m_parameters.tlsHandshakeTimeoutSeconds);
        const qint64 left = limit - m_handshakeClock.elapsed();
        if (left > 0) {
            m_handshakeBound->start(int(left));
            return;
        }
    }
    failSocket(posixError(ETIMEDOUT));
}

NetworkError TlsConnection::withFault(const NetworkError &error) const {
    NetworkError::HandshakeFault fault = NetworkError::HandshakeFault::none;
    if (!m_clientHello) {
        fault = NetworkError::HandshakeFault::noHello;
    } else if (error.isTls() && isKeyMismatch(error.code())) {
        // Only an identity that has a key here can fail on its key.
        const char *identity = m_ssl ? SSL_get_psk_identity(m_ssl) : nullptr;
        if (identity && !m_context->keyFor(QByteArray(identity)).isEmpty())
            fault = NetworkError::HandshakeFault::wrongKey;
    }
    NetworkError classified = error;
    classified.setHandshakeFault(fault);
    return classified;
}

QString TlsConnection::pskIdentity() const {
    const char *identity = m_ssl ? SSL_get_psk_identity(m_ssl) : nullptr;
    return identity ? QString::fromUtf8(identity) : QString();
}

void TlsConnection::onReadable() {
    m_drained = false;
    if (m_pumping) {
        // A handler runs a nested event loop: quiet until the running pump looks again.
        m_readNotifier->setEnabled(false);
        return;
    }
    const bool outer = !m_inTurn;
    if (outer)
        m_readsThisTurn = 0;
    m_inTurn = true;
    pump(Context::eventLoop);
    if (outer) {
        deliverFinishedSends();
        m_inTurn = false;
    }
    if (m_fd >= 0 && !wantsInput())
        m_readNotifier->setEnabled(false); // level-triggered: it would fire again at once
}

void TlsConnection::onWritable() {
    if (m_pumping) {
        m_writeNotifier->setEnabled(false);
        return;
    }
    const bool outer = !m_inTurn;
    if (outer)
        m_readsThisTurn = 0;
    m_inTurn = true;
    writeBacklog();
    completeWrittenSends();
    // Reading may have waited for the backlog to shrink.
    pump(Context::eventLoop);
    if (outer) {
        deliverFinishedSends();
        m_inTurn = false;
    }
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
    updateNotifiers();
}

bool TlsConnection::wantsInput() const {
    const bool reading = m_phase == Phase::handshaking || (m_phase == Phase::ready && m_receive);
    return reading && m_fd >= 0 && !m_peerClosed && backlog() <= maximumBacklog;
}

void TlsConnection::updateNotifiers() {
    if (m_fd < 0)
        return;
    // The read notifier is switched off only when it fires unwanted (see onReadable): between
    // one receive and the next it mostly stays on, and every switch costs a wake-up of the
    // event loop.
    if (wantsInput())
        m_readNotifier->setEnabled(true);
    m_writeNotifier->setEnabled(backlog() > 0);
}

void TlsConnection::completeReceive(Context context, std::optional<QByteArray> content,
                                    bool isComplete, std::optional<NetworkError> error) {
    ReceiveCompletion completion = std::exchange(m_receive, {});
    if (context == Context::ownerCall) {
        postReceive(std::move(completion), std::move(content), isComplete, std::move(error));
        return;
    }
    // Already on the event loop (a socket event): no need for one more turn. The handler may
    // cancel, receive again or release this connection with deleteLater.
    if (completion)
        completion(content, isComplete, error);
}

void TlsConnection::driveHandshake() {
    for (;;) {
        clearErrors();
        const int result = SSL_do_handshake(m_ssl);
        if (result == 1) {
            if (!flushToSocket())
                return;
            m_handshakeBound->stop();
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
            if (m_phase == Phase::handshaking && m_peerClosed)
                failSocket(NetworkError(
                    NetworkError::Domain::posix, ECONNRESET,
                    QStringLiteral("The peer closed the connection during the TLS handshake")));
            return;
        }
        NetworkError error = withFault(tlsError(result));
        m_handshakeBound->stop();
        // Hand the alert to the socket before the owner cancels.
        endOutput();
        m_phase = Phase::tlsFailed;
        m_tlsFailure = error;
        postState(State::waiting, error);
        failPendingOperations(error);
        return;
    }
}

void TlsConnection::driveReceive(Context context) {
    char plain[maximumReceiveLength];
    while (m_phase == Phase::ready && m_receive) {
        // Nothing buffered on either side of OpenSSL: it could only ask for more.
        if (BIO_ctrl_pending(m_input) == 0 && !SSL_has_pending(m_ssl) && !feedFromSocket()) {
            if (m_phase == Phase::ready && m_peerClosed)
                endOfInput(context);
            return;
        }
        clearErrors();
        const int result = SSL_read(m_ssl, plain, qMin(m_receiveMaximum, maximumReceiveLength));
        if (result > 0) {
            if (!flushToSocket())
                return;
            completeReceive(context, QByteArray(plain, result), false, std::nullopt);
            continue;
        }
        const int code = SSL_get_error(m_ssl, result);
        if (code == SSL_ERROR_WANT_READ) {
            // Part of a record: its rest is read above, or the notifier tells when it comes.
            if (!flushToSocket())
                return;
            if (feedFromSocket())
                continue;
            if (m_phase == Phase::ready && m_peerClosed)
                endOfInput(context);
            return;
        }
        if (code == SSL_ERROR_ZERO_RETURN) {
            m_endOfStream = true;
            completeReceive(context, std::nullopt, true, std::nullopt);
            return;
        }
        NetworkError error = tlsError(result);
        endOutput();
        m_phase = Phase::tlsFailed;
        m_tlsFailure = error;
        failPendingOperations(error);
        return;
    }
}

bool TlsConnection::feedFromSocket() {
    // While the peer leaves our sends unread, its own bytes wait in the kernel, where TCP
    // slows it down.
    if (m_fd < 0 || m_peerClosed || m_drained || backlog() > maximumBacklog)
        return false;
    if (m_inTurn && ++m_readsThisTurn > readsPerTurn)
        return false; // the notifier calls again on the next turn
    char chunk[feedChunk];
    ssize_t length;
    do
        length = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
    while (length < 0 && errno == EINTR);
    if (length > 0) {
        // A short read emptied the socket: the notifier tells when more arrives.
        if (length < ssize_t(sizeof chunk))
            m_drained = true;
        BIO_write(m_input, chunk, int(length));
        return true;
    }
    if (length == 0 || errno == ECONNRESET) {
        m_peerClosed = true;
        m_peerReset = length != 0;
        return false;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        m_drained = true;
        return false;
    }
    failSocket(posixError(errno));
    return false;
}

bool TlsConnection::flushToSocket() {
    if (!m_output)
        return true;
    char *data = nullptr;
    const long length = BIO_get_mem_data(m_output, &data);
    if (length <= 0)
        return true;
    if (m_fd < 0 || m_writeFailure) {
        (void)BIO_reset(m_output);
        return true;
    }
    m_queuedToSocket += length;
    if (backlog() > 0) {
        m_backlog.append(data, length);
    } else {
        // Straight to the kernel, in one write: a receipt should not wait for a notifier.
        m_backlog.clear();
        m_backlogSent = 0;
        long sent = 0;
        while (sent < length) {
            const ssize_t n =
                ::send(m_fd, data + sent, size_t(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                (void)BIO_reset(m_output);
                failWrite(errno);
                return m_phase != Phase::failed;
            }
            break;
        }
        m_writtenToSocket += sent;
        if (sent < length)
            m_backlog.append(data + sent, length - sent);
    }
    (void)BIO_reset(m_output);
    if (backlog() > 0 && !m_pumping)
        updateNotifiers();
    return true;
}

void TlsConnection::endOutput() {
    // The alert, then the FIN: the peer learns at once that nothing follows, and nothing it
    // has not read yet is thrown away as by a reset.
    if (flushToSocket() && m_fd >= 0 && backlog() == 0 && !m_writeFailure)
        ::shutdown(m_fd, SHUT_WR);
}

void TlsConnection::writeBacklog() {
    while (m_fd >= 0 && !m_writeFailure && backlog() > 0) {
        const ssize_t n = ::send(m_fd, m_backlog.constData() + m_backlogSent, size_t(backlog()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_backlogSent += n;
            m_writtenToSocket += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            failWrite(errno);
        break;
    }
    if (backlog() == 0) {
        m_backlog.clear();
        m_backlogSent = 0;
    } else if (m_backlogSent > maximumBacklog) {
        m_backlog.remove(0, m_backlogSent);
        m_backlogSent = 0;
    }
}

void TlsConnection::failWrite(int code) {
    if (code == EPIPE || code == ECONNRESET) {
        // The peer is gone: what is unsent is lost, sends fail with the reason; whatever it
        // sent before still reaches the owner, then the end of the stream.
        m_writeFailure = posixError(code);
        // The kernel tells a reset once: to the send when it comes first, and the read then
        // sees a plain end of the stream.
        if (code == ECONNRESET)
            m_peerReset = true;
        m_backlog.clear();
        m_backlogSent = 0;
        m_queuedToSocket = m_writtenToSocket;
        for (auto &pending : std::exchange(m_sends, {}))
            finishSend(std::move(pending.completion), m_writeFailure);
        return;
    }
    failSocket(posixError(code));
}

void TlsConnection::receive(int minimumLength, int maximumLength, ReceiveCompletion completion) {
    Q_UNUSED(minimumLength);
    if (m_receive || maximumLength < 1) {
        postReceive(std::move(completion), std::nullopt, false, posixError(EINVAL));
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
    switch (m_phase) {
    case Phase::idle:
    case Phase::handshaking:
        m_earlySends.append(EarlySend{content, std::move(completion)});
        return;
    case Phase::failed:
        finishSend(std::move(completion), m_socketFailure);
        return;
    case Phase::cancelled:
        finishSend(std::move(completion), cancelledError());
        return;
    case Phase::tlsFailed:
        finishSend(std::move(completion), m_tlsFailure);
        return;
    case Phase::ready:
        break;
    }
    if (m_writeFailure) {
        finishSend(std::move(completion), m_writeFailure);
        return;
    }
    if (content.isEmpty()) {
        finishSend(std::move(completion), std::nullopt);
        return;
    }
    clearErrors();
    const int result = SSL_write(m_ssl, content.constData(), int(content.size()));
    if (result <= 0) {
        finishSend(std::move(completion), tlsError(result));
        return;
    }
    if (!flushToSocket()) {
        finishSend(std::move(completion), m_socketFailure);
        return;
    }
    if (m_writeFailure) {
        finishSend(std::move(completion), m_writeFailure);
        return;
    }
    m_sends.append(PendingSend{m_queuedToSocket, std::move(completion)});
    // The write may have taken everything already.
    completeWrittenSends();
}

void TlsConnection::completeWrittenSends() {
    while (!m_sends.isEmpty() && m_sends.first().end <= m_writtenToSocket)
        finishSend(m_sends.takeFirst().completion, std::nullopt);
}

void TlsConnection::finishSend(SendCompletion completion, std::optional<NetworkError> error) {
    if (!completion)
        return;
    m_finished.append(FinishedSend{std::move(completion), std::move(error)});
    scheduleFinishedSends();
}

void TlsConnection::scheduleFinishedSends() {
    // Handling a socket event: delivered at its end, once the owner's call has returned.
    if (m_inTurn || m_deliveryPosted)
        return;
    m_deliveryPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_deliveryPosted = false;
            const bool outer = !m_inTurn;
            if (outer)
                m_readsThisTurn = 0;
            m_inTurn = true;
            deliverFinishedSends();
            if (outer)
                m_inTurn = false;
        },
        Qt::QueuedConnection);
}

void TlsConnection::deliverFinishedSends() {
    // In order; a completion may send again (delivered in this same loop), cancel, or
    // release this connection with deleteLater.
    while (!m_finished.isEmpty()) {
        FinishedSend finished = m_finished.takeFirst();
        finished.completion(finished.error);
    }
    updateNotifiers();
}

void TlsConnection::endOfInput(Context context) {
    // Everything the peer sent before has been delivered by now. A reset is no orderly end:
    // it fails the connection with its own reason.
    if (m_peerReset) {
        failSocket(posixError(ECONNRESET));
        return;
    }
    m_endOfStream = true;
    completeReceive(context, std::nullopt, true, std::nullopt);
}

void TlsConnection::failSocket(const NetworkError &failure) {
    if (m_phase == Phase::failed || m_phase == Phase::cancelled || m_phase == Phase::tlsFailed)
        return;
    const NetworkError error = m_phase == Phase::handshaking ? withFault(failure) : failure;
    m_phase = Phase::failed;
    m_socketFailure = error;
    postState(State::failed, error);
    failPendingOperations(error);
    closeSocket();
}

void TlsConnection::cancel() {
    if (m_phase == Phase::cancelled)
        return;
    if (m_phase == Phase::ready && m_fd >= 0 && !m_writeFailure) {
        clearErrors();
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
    if (m_fd < 0)
        return;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    // What the kernel takes now goes out before the FIN; nothing more is read.
    writeBacklog();
    ::close(m_fd);
    m_fd = -1;
    m_backlog.clear();
    m_backlogSent = 0;
}

void TlsConnection::failPendingOperations(const NetworkError &error) {
    if (m_receive)
        postReceive(std::exchange(m_receive, {}), std::nullopt, false, error);
    for (auto &pending : std::exchange(m_sends, {}))
        finishSend(std::move(pending.completion), error);
    for (auto &early : std::exchange(m_earlySends, {}))
        finishSend(std::move(early.completion), error);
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
    const int reason = detail ? int(ERR_GET_REASON(detail)) : code;
    return NetworkError(NetworkError::Domain::tls, reason, text,
                        detail ? knownTlsFailure(reason) : QString());
}
