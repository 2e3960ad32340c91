/*
 * Runs OpenSSL's TLS client on two memory BIOs while a QTcpSocket does the network side. The
 * socket's signals lead to pump(), which feeds received bytes into m_input, advances the handshake
 * or decrypts, and cuts the plaintext into frames for m_packets; flush() carries what OpenSSL left
 * in m_output to the socket. The waiting calls turn a local event loop until m_ready, m_closed or
 * m_packets has changed. connectTo or connectWithKey has to come first and starts from a clean
 * state.
 */
#include "PskTestClient.h"

#include "DirectTransport.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtEndian>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <sys/socket.h>

namespace {

// One ex_data slot for the whole process, reserved on first use; the C callback finds the client
// of an SSL through it.
int clientIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Takes the oldest queued error and drops the others, so that a later failure does not report
// leftovers of this one.
QString openSslError(const QString &fallback) {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (!error)
        return fallback;
    const char *reason = ERR_reason_error_string(error);
    return reason ? QString::fromUtf8(reason) : fallback;
}

} // namespace

// OpenSSL asks here for identity and key during the handshake; 0 means that there is no key, and
// the handshake fails. The identity needs room for its final null: one of 4 bytes needs
// maxIdentity of at least 5.
unsigned int pskTestClientCallback(SSL *ssl, const char *, char *identity, unsigned int maxIdentity,
                                   unsigned char *psk, unsigned int maxPsk) {
    auto *self = static_cast<PskTestClient *>(SSL_get_ex_data(ssl, clientIndex()));
    if (!self || unsigned(self->m_identity.size()) + 1 > maxIdentity ||
        unsigned(self->m_key.size()) > maxPsk)
        return 0;
    std::memcpy(identity, self->m_identity.constData(), size_t(self->m_identity.size()));
    identity[self->m_identity.size()] = '\0';
    std::memcpy(psk, self->m_key.constData(), size_t(self->m_key.size()));
    return unsigned(self->m_key.size());
}

PskTestClient::PskTestClient(QObject *parent)
    : PskTestClient(Options{}, parent) {}

PskTestClient::PskTestClient(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options)) {
    // As a child it follows this object to another thread; as a member it is destroyed before
    // ~QObject goes through the children.
    m_socket.setParent(this);
    connect(&m_socket, &QTcpSocket::connected, this, &PskTestClient::pump);
    connect(&m_socket, &QTcpSocket::readyRead, this, &PskTestClient::pump);
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
        // Bytes that came with the close are taken before m_closed ends a wait.
        pump();
        m_closed = true;
    });
    connect(&m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        pump();
        // A close after close_notify is the clean end, not an error.
        if (m_error.isEmpty() &&
            !(m_cleanClose && m_socket.error() == QAbstractSocket::RemoteHostClosedError))
            m_error = m_socket.errorString();
        m_closed = true;
    });
}

PskTestClient::~PskTestClient() {
    // abort() can emit disconnected, whose handler would pump a client that is being torn down.
    m_socket.disconnect(this);
    m_socket.abort();
    reset();
}

// SSL_free frees both BIOs too, since SSL_set_bio handed them over; m_input and m_output are only
// borrowed. Both calls accept null, so this also works before the first connection.
void PskTestClient::reset() {
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
    m_ssl = nullptr;
    m_ctx = nullptr;
    m_input = m_output = nullptr;
}

QByteArray PskTestClient::frame(const QByteArray &payload) {
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(payload.size()), out.data());
    return out + payload;
}

bool PskTestClient::connectTo(quint16 port, const QString &identity, const QString &secret,
                              int timeoutMs) {
    return connectWithKey(port, identity.toUtf8(), DirectTransport::preSharedKey(secret),
                          timeoutMs);
}

bool PskTestClient::connectWithKey(quint16 port, const QByteArray &identity, const QByteArray &key,
                                   int timeoutMs) {
    // Before the flags are cleared: the disconnected signal of an old connection sets m_closed,
    // which would end the new wait at once.
    m_socket.abort();
    reset();
    m_ready = m_closed = m_cleanClose = false;
    m_error.clear();
    m_plain.clear();
    m_packets.clear();
    m_identity = identity;
    m_key = key;

    ERR_clear_error();
    m_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(m_ctx, m_options.cipherList.constData()) != 1) {
        fail(openSslError(QStringLiteral("cipher list refused")));
        return false;
    }
    SSL_CTX_set_psk_client_callback(m_ctx, pskTestClientCallback);
    m_ssl = SSL_new(m_ctx);
    SSL_set_ex_data(m_ssl, clientIndex(), this);
    m_input = BIO_new(BIO_s_mem());
    m_output = BIO_new(BIO_s_mem());
    // An empty input BIO then means "more to come" (WANT_READ) and not the end of the connection.
    BIO_set_mem_eof_return(m_input, -1);
    SSL_set_bio(m_ssl, m_input, m_output);
    SSL_set_connect_state(m_ssl);

    m_socket.connectToHost(m_options.host, port);
    if (!waitUntil([this] { return m_ready || m_closed; }, timeoutMs)) {
        fail(QStringLiteral("time-out during the TLS handshake"));
        return false;
    }
    return m_ready;
}

bool PskTestClient::setSendBufferSize(int bytes) {
    const qintptr fd = m_socket.socketDescriptor();
    return fd >= 0 && ::setsockopt(int(fd), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) == 0;
}

void PskTestClient::setReading(bool reading) {
    m_reading = reading;
    if (!reading)
        m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16384);
    // With the limit QTcpSocket stops reading at 16 KiB and the rest waits in the kernel; 0 lifts
    // it.
    m_socket.setReadBufferSize(reading ? 0 : 16384);
    if (reading)
        pump();
}

void PskTestClient::pump() {
    if (!m_ssl || !m_error.isEmpty())
        return; // failed: the socket is gone
    // A handshake is still completed with reading switched off; only the data after it stays where
    // it is.
    if (!m_reading && m_ready)
        return;
    const QByteArray incoming = m_socket.isOpen() ? m_socket.readAll() : QByteArray();
    if (!incoming.isEmpty())
        BIO_write(m_input, incoming.constData(), int(incoming.size()));
    ERR_clear_error();
    if (!m_ready) {
        // The connected signal comes without input and must pass here: the first SSL_do_handshake
        // writes the ClientHello.
        if (m_socket.state() != QAbstractSocket::ConnectedState && incoming.isEmpty())
            return;
        const int result = SSL_do_handshake(m_ssl);
        // Before the result is looked at, since an unfinished or failed step may also have left
        // bytes for the server.
        flush();
        if (result == 1) {
            m_ready = true;
        } else if (SSL_get_error(m_ssl, result) != SSL_ERROR_WANT_READ) {
            fail(openSslError(QStringLiteral("TLS handshake failed")));
            return;
        } else {
            return;
        }
    }
    // Also reached right after the handshake, as the server's first data may have come together
    // with its last handshake bytes.
    char buffer[16384];
    for (;;) {
        const int result = SSL_read(m_ssl, buffer, int(sizeof buffer));
        if (result > 0) {
            m_plain.append(buffer, result);
            continue;
        }
        const int code = SSL_get_error(m_ssl, result);
        if (code == SSL_ERROR_ZERO_RETURN)
            m_closed = m_cleanClose = true;
        else if (code != SSL_ERROR_WANT_READ)
            fail(openSslError(QStringLiteral("TLS failure")));
        break;
    }
    flush();
    // With 9 bytes buffered and a length of 3, bytes 4 to 6 become a packet and the 2 left over
    // wait for the rest of their length field.
    while (m_plain.size() >= 4) {
        const quint32 length = qFromBigEndian<quint32>(m_plain.constData());
        if (qsizetype(length) > m_plain.size() - 4)
            break;
        m_packets.append(m_plain.mid(4, length));
        m_plain.remove(0, 4 + length);
    }
}

void PskTestClient::flush() {
    char *data = nullptr;
    const long length = BIO_get_mem_data(m_output, &data);
    if (length > 0 && m_socket.state() == QAbstractSocket::ConnectedState)
        m_socket.write(data, length);
    (void)BIO_reset(m_output);
}

// The first error stays. It is set before abort(), whose signals call pump() again: a non-empty
// m_error makes that return at once.
void PskTestClient::fail(const QString &error) {
    if (m_error.isEmpty())
        m_error = error;
    m_closed = true;
    m_socket.abort();
}

// The condition is checked before the time, so one that holds already gives true even with a
// time-out of 0. A signal only wakes the loop; the condition decides.
bool PskTestClient::waitUntil(const std::function<bool()> &condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Woken by the socket's signals or the deadline; no sleeping in between.
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(&m_socket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        connect(&m_socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit,
                Qt::QueuedConnection);
        connect(&m_socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit,
                Qt::QueuedConnection);
        connect(&m_socket, &QTcpSocket::connected, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        timer.start(int(qMax<qint64>(1, deadline.remainingTime())));
        loop.exec();
    }
    return true;
}

bool PskTestClient::sendRaw(const QByteArray &bytes) {
    if (!isConnected())
        return false;
    ERR_clear_error();
    if (SSL_write(m_ssl, bytes.constData(), int(bytes.size())) <= 0) {
        fail(openSslError(QStringLiteral("TLS write failed")));
        return false;
    }
    flush();
    return true;
}

bool PskTestClient::sendPacket(const QByteArray &payload) {
    return sendRaw(frame(payload));
}

// m_closed only ends the wait: frames that arrived before the close are still handed out, one per
// call.
std::optional<QByteArray> PskTestClient::readPacket(int timeoutMs) {
    waitUntil([this] { return !m_packets.isEmpty() || m_closed; }, timeoutMs);
    if (m_packets.isEmpty())
        return std::nullopt;
    return m_packets.takeFirst();
}

bool PskTestClient::waitForClosed(int timeoutMs) {
    return waitUntil([this] { return m_closed; }, timeoutMs);
}

void PskTestClient::resetConnection() {
    m_socket.flush();
    // No linger: close sends a reset instead of a FIN.
    const linger noLinger{1, 0};
    ::setsockopt(int(m_socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                 sizeof noLinger);
    m_socket.abort();
    m_closed = true;
}

void PskTestClient::close() {
    if (m_ssl && m_ready && !m_closed) {
        ERR_clear_error();
        // Writes close_notify into m_output only; the two flushes bring it to the socket and on to
        // the kernel. The server's own close_notify is not awaited.
        SSL_shutdown(m_ssl);
        flush();
        m_socket.flush();
    }
    m_socket.disconnectFromHost();
    m_closed = true;
}
