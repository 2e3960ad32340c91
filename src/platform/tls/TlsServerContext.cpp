/*
 * Sets up an OpenSSL server context that lets clients in by pre-shared key, and answers the
 * handshake's questions from a table of identities and keys. The constructor checks the
 * parameters, loads the keys and hooks two callbacks into the SSL_CTX; newSession then makes
 * sessions that inherit them. During a handshake OpenSSL calls back with just an SSL pointer, so
 * ex-data slots lead from it to the owning context and to the caller's ClientHello flag. Failures
 * become NetworkErrors with text drained from OpenSSL's error queue.
 */
#include "TlsServerContext.h"

#include "NetworkError.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace {

// The slot is reserved once per process on the first call; the constructor and serverCallback must
// use the same index to find the same pointer.
int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int helloFlagIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int clientHelloCallback(SSL *ssl, int *, void *) {
    // The slot is null when newSession was given no flag. Returning success lets the handshake go
    // on either way.
    if (auto *seen = static_cast<bool *>(SSL_get_ex_data(ssl, helloFlagIndex())))
        *seen = true;
    return SSL_CLIENT_HELLO_SUCCESS;
}

int protocolVersion(quint16 wire) {
    switch (wire) {
    case 0x0301:
        return TLS1_VERSION;
    case 0x0302:
        return TLS1_1_VERSION;
    case 0x0303:
        return TLS1_2_VERSION;
    case 0x0304:
        return TLS1_3_VERSION;
    default:
        // -1 lies below every OpenSSL version constant, so the constructor can test for it with a
        // plain comparison.
        return -1;
    }
}

// IANA values of the suites that the product may name, as OpenSSL calls them.
const char *cipherName(quint16 suite) {
    switch (suite) {
    case 0x00A8:
        return "PSK-AES128-GCM-SHA256";
    default:
        return nullptr;
    }
}

unsigned int serverCallback(SSL *ssl, const char *identity, unsigned char *psk,
                            unsigned int maxLength) {
    SSL_CTX *ctx = SSL_get_SSL_CTX(ssl);
    const auto *self =
        static_cast<const TlsServerContext *>(SSL_CTX_get_ex_data(ctx, contextIndex()));
    if (!self || !identity)
        return 0;
    // The key is looked up per handshake, so a table replaced by setKeys counts from the next
    // lookup on.
    const QByteArray key = self->keyFor(QByteArray(identity));
    // No key: OpenSSL answers with unknown_psk_identity.
    if (key.isEmpty() || key.size() > qsizetype(maxLength))
        return 0;
    std::memcpy(psk, key.constData(), size_t(key.size()));
    return unsigned(key.size());
}

[[noreturn]] void fail(const QString &fallback) {
    // With an empty queue the code stays 0 and the fallback text is used.
    unsigned long code = 0;
    QString text = takeOpenSslErrorText(&code);
    throw NetworkError(NetworkError::Domain::tls, int(ERR_GET_REASON(code)),
                       text.isEmpty() ? fallback : text);
}

} // namespace

QString takeOpenSslErrorText(unsigned long *code) {
    // The TLS layer's own reason names the failure ("decryption failed or bad record mac");
    // errors of the crypto layer beneath it are only its cause.
    unsigned long first = 0;
    unsigned long tls = 0;
    // Reading to the end also empties the queue. The last SSL-library error wins, otherwise the
    // first error of any library: crypto A, SSL B, crypto C gives B.
    while (const unsigned long error = ERR_get_error()) {
        if (!first)
            first = error;
        if (ERR_GET_LIB(error) == ERR_LIB_SSL)
            tls = error;
    }
    const unsigned long error = tls ? tls : first;
    if (code)
        *code = error;
    if (!error)
        return {};
    const char *reason = ERR_reason_error_string(error);
    if (reason)
        return QString::fromUtf8(reason);
    char buffer[256];
    ERR_error_string_n(error, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

TlsServerContext::TlsServerContext(const TransportParameters &parameters) {
    // The queue belongs to the thread; an error left from earlier work would otherwise be reported
    // by fail() as the reason here.
    ERR_clear_error();
    const int minimum = protocolVersion(parameters.minimumTlsVersion);
    const int maximum = protocolVersion(parameters.maximumTlsVersion);
    if (minimum < 0 || maximum < 0 || minimum > maximum)
        throw NetworkError(NetworkError::Domain::tls, 0,
                           QStringLiteral("unsupported TLS protocol version"));
    QByteArray ciphers;
    for (quint16 suite : parameters.cipherSuites) {
        const char *name = cipherName(suite);
        if (!name)
            throw NetworkError(NetworkError::Domain::tls, suite,
                               QStringLiteral("unsupported cipher suite 0x%1")
                                   .arg(suite, 4, 16, QLatin1Char('0')));
        if (!ciphers.isEmpty())
            ciphers += ':';
        ciphers += name;
    }
    if (ciphers.isEmpty())
        throw NetworkError(NetworkError::Domain::tls, 0, QStringLiteral("no cipher suite"));
    // TLS 1.3 passes the range check above but is turned down here: the suite named above belongs
    // to TLS 1.2.
    if (maximum >= TLS1_3_VERSION)
        throw NetworkError(NetworkError::Domain::tls, 0,
                           QStringLiteral("pre-shared keys need TLS 1.2 or lower"));

    // Done before SSL_CTX_new, so that a throw for a bad key leaves no context to free.
    setKeys(parameters.preSharedKeys);

    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx)
        fail(QStringLiteral("cannot create the TLS context"));
    if (SSL_CTX_set_min_proto_version(m_ctx, minimum) != 1 ||
        SSL_CTX_set_max_proto_version(m_ctx, maximum) != 1) {
        // A constructor that throws gets no destructor call, so the context is freed by hand
        // before fail().
        SSL_CTX_free(m_ctx);
        fail(QStringLiteral("unsupported TLS protocol version"));
    }
    if (SSL_CTX_set_cipher_list(m_ctx, ciphers.constData()) != 1) {
        SSL_CTX_free(m_ctx);
        fail(QStringLiteral("unsupported cipher suite"));
    }
    // Without tickets or a session cache each connection makes a full handshake, so a key that was
    // removed cannot live on in a resumed session.
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                   SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
    // A raw pointer to this object: it must stay at its address and outlive the handshakes of its
    // sessions, since a session keeps the SSL_CTX alive but not this object.
    SSL_CTX_set_ex_data(m_ctx, contextIndex(), this);
    SSL_CTX_set_psk_server_callback(m_ctx, serverCallback);
    SSL_CTX_set_client_hello_cb(m_ctx, clientHelloCallback, nullptr);
}

TlsServerContext::~TlsServerContext() {
    SSL_CTX_free(m_ctx);
}

SSL *TlsServerContext::newSession(bool *clientHelloSeen) const {
    SSL *ssl = SSL_new(m_ctx);
    if (ssl && clientHelloSeen)
        SSL_set_ex_data(ssl, helloFlagIndex(), clientHelloSeen);
    // The null result is the whole report of a failure; nothing stays queued to be mistaken for a
    // later error.
    ERR_clear_error();
    return ssl;
}

void TlsServerContext::setKeys(const QList<PreSharedKey> &keys) {
    QHash<QByteArray, QByteArray> table;
    for (const PreSharedKey &entry : keys) {
        // An empty key would look like an unknown identity in keyFor, and an identity with a NUL
        // could not match, as OpenSSL passes identities as C strings.
        if (entry.key.isEmpty() || entry.key.size() > PSK_MAX_PSK_LEN ||
            entry.identity.size() > PSK_MAX_IDENTITY_LEN || entry.identity.contains('\0'))
            throw NetworkError(NetworkError::Domain::tls, 0,
                               QStringLiteral("invalid pre-shared key"));
        // The first entry for an identity wins, as the keys come in order.
        if (!table.contains(entry.identity))
            table.insert(entry.identity, entry.key);
    }
    // Swapped in only after every entry has passed, so a throw above leaves the old keys in force.
    m_keys = std::move(table);
}

QByteArray TlsServerContext::keyFor(const QByteArray &identity) const {
    return m_keys.value(identity);
}
