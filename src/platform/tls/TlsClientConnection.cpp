/*
 * Runs a TLS client with a pre-shared key over a QTcpSocket, with OpenSSL working on two memory
 * BIOs instead of on the socket. Received bytes go into m_input and on to the handshake or to
 * decrypt, while OpenSSL's output gathers in m_output until flush writes it out. m_phase decides
 * what each entry point may do, from idle through connecting and handshaking to ready or an end
 * phase. Sends made before ready wait in m_earlySends, and one receive may be pending at a time.
 * Handlers and completions are queued on the event loop, so they do not run inside the call that
 * caused them.
 */
#include "TlsClientConnection.h"

#include "SocketOptions.h"
#include "TlsServerContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// The slot is reserved once per process, on first use, and ties an SSL object to its connection so
// that the C callback can find it.
int connectionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Any version not listed gives -1, which start turns into a failure: 0x0303 maps to
// TLS1_2_VERSION, 0x0304 to -1.
int protocolVersion(quint16 wire) {
    switch (wire) {
    case 0x0301:
        return TLS1_VERSION;
    case 0x0302:
        return TLS1_1_VERSION;
    case 0x0303:
        return TLS1_2_VERSION;
    default:
        return -1; // pre-shared keys of this kind need TLS 1.2 or lower
    }
}

// One unsupported suite empties the whole list rather than being skipped, and start refuses an
// empty list. Several entries are joined with colons, as OpenSSL expects.
QByteArray cipherList(const QList<quint16> &suites) {
    QByteArray list;
    for (quint16 suite : suites) {
        if (suite != 0x00A8)
            return {};
        if (!list.isEmpty())
            list += ':';
        list += "PSK-AES128-GCM-SHA256";
    }
    return list;
}

NetworkError posixError(int code, const QString &text = {}) {
    return NetworkError(NetworkError::Domain::posix, code,
                        text.isEmpty() ? QString::fromUtf8(std::strerror(code)) : text);
}

} // namespace

// Returning 0 tells OpenSSL that there is no key, which fails the handshake. Only the first
// configured key is offered. The identity needs one byte more than its size for the terminating
// zero, so 15 bytes need a maxIdentity of at least 16; the key is passed by length and needs none.
unsigned int tlsClientPskCallback(SSL *ssl, const char *, char *identity, unsigned int maxIdentity,
                                  unsigned char *psk, unsigned int maxPsk) {
    auto *self = static_cast<TlsClientConnection *>(SSL_get_ex_data(ssl, connectionIndex()));
    if (!self || self->m_parameters.preSharedKeys.isEmpty())
        return 0;
    const PreSharedKey &entry = self->m_parameters.preSharedKeys.first();
    if (unsigned(entry.identity.size()) + 1 > maxIdentity || unsigned(entry.key.size()) > maxPsk)
        return 0;
    std::memcpy(identity, entry.identity.constData(), size_t(entry.identity.size()));
    identity[entry.identity.size()] = '\0';
    std::memcpy(psk, entry.key.constData(), size_t(entry.key.size()));
    return unsigned(entry.key.size());
}

TlsClientConnection::TlsClientConnection(QString host, quint16 port,
                                         const TransportParameters &parameters, QObject *parent)
    : Connection(parent)
    , m_host(std::move(host))
    , m_port(port)
    , m_parameters(parameters) {
    // As a child, the socket follows this object to another thread. As a member, it is destroyed
    // before the QObject base deletes its children, so it is not deleted twice.
    m_socket.setParent(this);
    connect(&m_socket, &QTcpSocket::connected, this, &TlsClientConnection::onConnected);
    connect(&m_socket, &QTcpSocket::readyRead, this, &TlsClientConnection::onReadable);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &TlsClientConnection::onSocketError);
}

TlsClientConnection::~TlsClientConnection() {
    // Disconnected first, so that signals from abort do not reach a half-destroyed object.
    // SSL_free also releases both BIOs once SSL_set_bio has taken them.
    m_socket.disconnect(this);
    m_socket.abort();
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
}

void TlsClientConnection::setStateUpdateHandler(StateUpdateHandler handler) {
    m_stateHandler = std::move(handler);
}

void TlsClientConnection::start() {
    // A connection starts once; after a failure or a cancel, a new object is needed.
    if (m_phase != Phase::idle)
        return;
    m_phase = Phase::connecting;
    postState(State::preparing);

    // OpenSSL's error queue belongs to the thread, so entries left by other calls could otherwise
    // show up in the error texts below.
    ERR_clear_error();
    const int minimum = protocolVersion(m_parameters.minimumTlsVersion);
    const int maximum = protocolVersion(m_parameters.maximumTlsVersion);
    const QByteArray ciphers = cipherList(m_parameters.cipherSuites);
    if (minimum < 0 || maximum < 0 || ciphers.isEmpty() || m_parameters.preSharedKeys.isEmpty()) {
        fail(State::failed, NetworkError(NetworkError::Domain::tls, 0,
                                         QStringLiteral("unsupported TLS parameters")));
        return;
    }
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx || SSL_CTX_set_min_proto_version(m_ctx, minimum) != 1 ||
        SSL_CTX_set_max_proto_version(m_ctx, maximum) != 1 ||
        SSL_CTX_set_cipher_list(m_ctx, ciphers.constData()) != 1) {
        const QString text = takeOpenSslErrorText();
        fail(State::failed,
             NetworkError(NetworkError::Domain::tls, 0,
                          text.isEmpty() ? QStringLiteral("cannot create the TLS context") : text));
        return;
    }
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_psk_client_callback(m_ctx, tlsClientPskCallback);
    m_ssl = SSL_new(m_ctx);
    m_input = BIO_new(BIO_s_mem());
    m_output = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_input || !m_output) {
        // Until SSL_set_bio the BIOs are still ours to free. The pointers are cleared because
        // flush tests m_output.
        BIO_free(m_input);
        BIO_free(m_output);
        m_input = m_output = nullptr;
        ERR_clear_error();
        fail(State::failed, NetworkError(NetworkError::Domain::tls, 0,
                                         QStringLiteral("cannot create the TLS session")));
        return;
    }
    SSL_set_ex_data(m_ssl, connectionIndex(), this);
    BIO_set_mem_eof_return(m_input, -1); // empty means "more to come"
    // Ownership of both BIOs passes to m_ssl here; m_input and m_output are borrowed pointers from
    // now on and must not be freed.
    SSL_set_bio(m_ssl, m_input, m_output);
    SSL_set_connect_state(m_ssl);
    m_socket.connectToHost(m_host, m_port);
}

void TlsClientConnection::onConnected() {
    if (m_phase != Phase::connecting)
        return;
    // Done here because the socket has a descriptor to set options on only once it is connecting
    // or connected.
    applySocketOptions(int(m_socket.socketDescriptor()), m_parameters);
    m_phase = Phase::handshaking;
    driveHandshake();
}

void TlsClientConnection::onReadable() {
    if (m_phase != Phase::handshaking && m_phase != Phase::ready)
        return;
    const QByteArray incoming = m_socket.readAll();
    if (!incoming.isEmpty())
        BIO_write(m_input, incoming.constData(), int(incoming.size()));
    if (m_phase == Phase::handshaking)
        driveHandshake();
    else
        decrypt();
}

void TlsClientConnection::onSocketError() {
    // What came with the close (an alert, the last records) counts first.
    onReadable();
    // The phase is read after onReadable, which may have changed it: if an alert already led to
    // tlsFailed, the default case keeps that more precise error.
    switch (m_phase) {
    case Phase::connecting:
    case Phase::handshaking:
        fail(State::failed,
             posixError(m_socket.error() == QAbstractSocket::RemoteHostClosedError ? ECONNRESET
                                                                                   : EIO,
                        m_socket.errorString()));
        break;
    case Phase::ready:
        if (m_socket.error() == QAbstractSocket::RemoteHostClosedError) {
            m_endOfStream = true;
            deliverReceive();
        } else {
            // Phase and error are set before deliverReceive, which obtains the error through
            // failure().
            m_phase = Phase::failed;
            m_error = posixError(EIO, m_socket.errorString());
            deliverReceive();
        }
        break;
    default:
        break;
    }
}

void TlsClientConnection::driveHandshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        flush();
        m_phase = Phase::ready;
        postState(State::ready);
        // The phase is already ready, so send writes these instead of queueing them again, in the
        // order they were made.
        for (auto &early : std::exchange(m_earlySends, {}))
            send(early.content, std::move(early.completion));
        decrypt(); // records that came with the end of the handshake
        return;
    }
    const int code = SSL_get_error(m_ssl, result);
    // Flushed before the result is judged: on WANT_READ the peer is waiting for these very bytes,
    // beginning with the ClientHello.
    flush();
    if (code == SSL_ERROR_WANT_READ)
        return;
    failTls(result);
}

void TlsClientConnection::decrypt() {
    char plain[16384];
    // Reads until OpenSSL wants more input, because one readyRead may bring several records and no
    // further signal need follow for those already in m_input.
    while (m_phase == Phase::ready && !m_endOfStream) {
        ERR_clear_error();
        const int result = SSL_read(m_ssl, plain, int(sizeof plain));
        if (result > 0) {
            m_plain.append(plain, result);
            continue;
        }
        const int code = SSL_get_error(m_ssl, result);
        if (code == SSL_ERROR_ZERO_RETURN)
            m_endOfStream = true;
        else if (code != SSL_ERROR_WANT_READ)
            failTls(result);
        break;
    }
    // SSL_read can also produce output, such as an alert, so m_output is emptied here too.
    flush();
    deliverReceive();
}

// Answers a pending receive with data first, then the error, then the end of the stream, so bytes
// that arrived before a failure are still delivered. With 10 bytes buffered and a maximum of 4,
// three receives get 4, 4 and 2 bytes, and the next one sees the error or the end.
void TlsClientConnection::deliverReceive() {
    if (!m_receive)
        return;
    if (!m_plain.isEmpty()) {
        const qsizetype length = qMin<qsizetype>(m_plain.size(), m_receiveMaximum);
        QByteArray content = m_plain.left(length);
        m_plain.remove(0, length);
        // std::exchange empties m_receive at once, so that the next receive is accepted.
        postReceive(std::exchange(m_receive, {}), std::move(content), false, std::nullopt);
        return;
    }
    if (const auto error = failure()) {
        postReceive(std::exchange(m_receive, {}), std::nullopt, false, error);
        return;
    }
    if (m_endOfStream)
        postReceive(std::exchange(m_receive, {}), std::nullopt, true, std::nullopt);
}

void TlsClientConnection::flush() {
    if (!m_output)
        return;
    char *data = nullptr;
    // data points into the BIO's own memory and is valid until the reset below; the socket buffers
    // its own copy. Without a connection the bytes are dropped.
    const long length = BIO_get_mem_data(m_output, &data);
    if (length > 0 && m_socket.state() == QAbstractSocket::ConnectedState)
        m_socket.write(data, length);
    (void)BIO_reset(m_output);
}

void TlsClientConnection::failTls(int sslResult) {
    // Asked before the error text is taken, because SSL_get_error looks at the same error queue.
    const int code = SSL_get_error(m_ssl, sslResult);
    unsigned long detail = 0;
    QString text = takeOpenSslErrorText(&detail);
    if (text.isEmpty())
        text = code == SSL_ERROR_SYSCALL ? QStringLiteral("unexpected end of the TLS stream")
                                         : QStringLiteral("TLS failure");
    const NetworkError error(NetworkError::Domain::tls, detail ? int(ERR_GET_REASON(detail)) : code,
                             text);
    flush(); // our alert, if any
    // Remembered before the phase is overwritten. A handshake failure is announced as waiting; a
    // failure after ready changes no announced state and shows through receive and send.
    const bool handshaking = m_phase == Phase::handshaking;
    m_phase = Phase::tlsFailed;
    m_error = error;
    if (handshaking)
        postState(State::waiting, error);
    deliverReceive();
    for (auto &early : std::exchange(m_earlySends, {}))
        postSend(std::move(early.completion), error);
    // Closes after pending writes, so the alert can still go out; the abort in fail would discard
    // it.
    m_socket.disconnectFromHost();
}

void TlsClientConnection::fail(State state, const NetworkError &error) {
    // The first failure stands: later ones neither replace m_error nor announce another state.
    if (m_phase == Phase::failed || m_phase == Phase::tlsFailed || m_phase == Phase::cancelled)
        return;
    m_phase = Phase::failed;
    m_error = error;
    postState(state, error);
    deliverReceive();
    for (auto &early : std::exchange(m_earlySends, {}))
        postSend(std::move(early.completion), error);
    m_socket.abort();
}

std::optional<NetworkError> TlsClientConnection::failure() const {
    switch (m_phase) {
    case Phase::tlsFailed:
    case Phase::failed:
        return m_error;
    // A cancelled connection answers ECANCELED whatever m_error holds.
    case Phase::cancelled:
        return posixError(ECANCELED);
    default:
        return std::nullopt;
    }
}

void TlsClientConnection::receive(int minimumLength, int maximumLength,
                                  ReceiveCompletion completion) {
    Q_UNUSED(minimumLength);
    // A second receive is refused with EINVAL and leaves the pending one in place.
    if (m_receive || maximumLength < 1) {
        postReceive(std::move(completion), std::nullopt, false, posixError(EINVAL));
        return;
    }
    m_receive = std::move(completion);
    m_receiveMaximum = maximumLength;
    deliverReceive();
}

void TlsClientConnection::send(const QByteArray &content, SendCompletion completion) {
    switch (m_phase) {
    case Phase::idle:
    case Phase::connecting:
    case Phase::handshaking:
        m_earlySends.append(EarlySend{content, std::move(completion)});
        return;
    case Phase::ready:
        break;
    default:
        postSend(std::move(completion), failure());
        return;
    }
    // SSL_write is not meant to be called with a length of zero, so empty content succeeds without
    // reaching it.
    if (content.isEmpty()) {
        postSend(std::move(completion), std::nullopt);
        return;
    }
    ERR_clear_error();
    if (SSL_write(m_ssl, content.constData(), int(content.size())) <= 0) {
        const QString text = takeOpenSslErrorText();
        postSend(std::move(completion),
                 NetworkError(NetworkError::Domain::tls, 0,
                              text.isEmpty() ? QStringLiteral("TLS write failed") : text));
        return;
    }
    flush();
    // Success means that the encrypted bytes were handed on, not that the peer has received them.
    postSend(std::move(completion), std::nullopt);
}

void TlsClientConnection::cancel() {
    if (m_phase == Phase::cancelled)
        return;
    if (m_phase == Phase::ready && m_socket.state() == QAbstractSocket::ConnectedState) {
        ERR_clear_error();
        // Sends our close_notify without waiting for the peer's, and the flushes push it out
        // before the socket is closed.
        SSL_shutdown(m_ssl); // close_notify
        ERR_clear_error();
        flush();
        m_socket.flush();
    }
    const bool wasFailed = m_phase == Phase::failed || m_phase == Phase::tlsFailed;
    // Set before the disconnect, so that socket signals it raises find a phase in which they are
    // ignored.
    m_phase = Phase::cancelled;
    m_socket.disconnectFromHost();
    if (!wasFailed)
        m_error.reset();
    deliverReceive();
    for (auto &early : std::exchange(m_earlySends, {}))
        postSend(std::move(early.completion), posixError(ECANCELED));
    postState(State::cancelled);
}

void TlsClientConnection::postState(State state, const std::optional<NetworkError> &error) {
    QMetaObject::invokeMethod(
        this,
        [this, state, error] {
            // The handler is looked up at delivery, and the copy keeps it alive if it replaces
            // m_stateHandler while running.
            if (StateUpdateHandler handler = m_stateHandler)
                handler(state, error);
        },
        Qt::QueuedConnection);
}

void TlsClientConnection::postReceive(ReceiveCompletion completion,
                                      std::optional<QByteArray> content, bool isComplete,
                                      std::optional<NetworkError> error) {
    if (!completion)
        return;
    // With this as the context object, Qt drops the queued call if the connection is destroyed
    // first, and the completion then does not run.
    QMetaObject::invokeMethod(
        this,
        [completion = std::move(completion), content = std::move(content), isComplete,
         error = std::move(error)] { completion(content, isComplete, error); },
        Qt::QueuedConnection);
}

void TlsClientConnection::postSend(SendCompletion completion, std::optional<NetworkError> error) {
    if (!completion)
        return;
    QMetaObject::invokeMethod(
        this, [completion = std::move(completion), error = std::move(error)] { completion(error); },
        Qt::QueuedConnection);
}
