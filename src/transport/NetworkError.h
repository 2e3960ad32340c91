#pragma once

#include "L10n.h"
#include "UserFacingError.h"

#include <QString>
#include <QStringList>

// A failure of the network: the socket, the TLS layer or the service registration.
class NetworkError : public UserFacingError {
public:
    enum class Domain { posix, tls, dns };
    // What a TLS handshake that failed says about the peer.
    enum class HandshakeFault {
        none,     // not a handshake failure, or nothing more is known
        noHello,  // no ClientHello came: nothing TLS-like, a close, or nothing in time
        wrongKey, // it offered an identity that we know and failed to prove its key
    };

    // description: the library's own words. sourceText, when the back end knows what the
    // failure means: a text of ours (with its arguments), looked up whenever it is read.
    NetworkError(Domain domain, int code, QString description, QString sourceText = {},
                 QStringList arguments = {})
        : m_domain(domain)
        , m_code(code)
        , m_description(std::move(description))
        , m_sourceText(std::move(sourceText))
        , m_arguments(std::move(arguments)) {}
    Domain domain() const { return m_domain; }
    bool isTls() const { return m_domain == Domain::tls; }
    int code() const { return m_code; }
    // The library's words, as they came.
    const QString &description() const { return m_description; }
    // Our text in the interface language where the failure is a known one, else the library's.
    QString localizedDescription() const override {
        return m_sourceText.isEmpty() ? m_description : L10n::text(m_sourceText, m_arguments);
    }
    HandshakeFault handshakeFault() const { return m_fault; }
    void setHandshakeFault(HandshakeFault fault) { m_fault = fault; }

private:
    Domain m_domain;
    int m_code;
    QString m_description;
    QString m_sourceText;
    QStringList m_arguments;
    HandshakeFault m_fault = HandshakeFault::none;
};
