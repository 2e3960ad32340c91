#pragma once

#include "UserFacingError.h"

#include <QString>

// A failure of the network: the socket, the TLS layer or the service registration.
class NetworkError : public UserFacingError {
public:
    enum class Domain { posix, tls, dns };

    NetworkError(Domain domain, int code, QString description)
        : m_domain(domain)
        , m_code(code)
        , m_description(std::move(description)) {}
    Domain domain() const { return m_domain; }
    bool isTls() const { return m_domain == Domain::tls; }
    int code() const { return m_code; }
    // A readable description from the platform (OpenSSL, the socket layer, Avahi).
    QString localizedDescription() const override { return m_description; }

private:
    Domain m_domain;
    int m_code;
    QString m_description;
};
