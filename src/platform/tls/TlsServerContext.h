#pragma once

#include "TransportParameters.h"

#include <QByteArray>
#include <QHash>

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// The OpenSSL server context of one listener: TLS 1.2 with pre-shared keys only, no
// certificate, no tickets or resumption, no renegotiation. Shared by the listener and every
// connection it accepted; its keys change in place (setKeys), read at each handshake.
class TlsServerContext {
public:
    // Throws NetworkError (tls) when OpenSSL refuses the parameters.
    explicit TlsServerContext(const TransportParameters &parameters);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext &) = delete;
    TlsServerContext &operator=(const TlsServerContext &) = delete;

    // A new server session; nullptr when OpenSSL cannot make one. *clientHelloSeen, when
    // given, becomes true once the session has read the peer's whole ClientHello; it must
    // outlive the session.
    SSL *newSession(bool *clientHelloSeen = nullptr) const;
    // The key for a client's identity; empty when the identity is unknown.
    QByteArray keyFor(const QByteArray &identity) const;
    // Replaces the keys; throws NetworkError (tls) for a key OpenSSL cannot take, leaving the
    // keys as they were.
    void setKeys(const QList<PreSharedKey> &keys);
    bool hasKeys() const { return !m_keys.isEmpty(); }

private:
    SSL_CTX *m_ctx = nullptr;
    QHash<QByteArray, QByteArray> m_keys;
};

// The text of the oldest error on OpenSSL's queue (its reason string), and clears the queue.
QString takeOpenSslErrorText(unsigned long *code = nullptr);
