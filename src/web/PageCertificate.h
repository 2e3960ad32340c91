#pragma once

#include "SecretStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>

// The page's own certificate for --web-tls: self-signed, made on this machine, kept in the same
// store as the pairing records. No phone trusts it; the user compares its fingerprint with the
// one the browser shows before going past the warning.
class PageCertificate {
public:
    // Days a certificate is valid: the most that phones' browsers accept of a server
    // certificate.
    static constexpr int validDays = 825;
    // A kept certificate this close to its end is replaced.
    static constexpr int renewDays = 30;

    // A new ECDSA P-256 key and its certificate for hostName (also valid for hostName.local and
    // localhost). Empty when the key or the certificate cannot be made.
    static std::optional<PageCertificate> generate(const QString &hostName,
                                                   const QDateTime &now = QDateTime::currentDateTimeUtc());
    // Its item in the store of the pairing records.
    static SecretStore::Query storeQuery();

    // The stored form back; empty when it is not one, or when key and certificate do not belong
    // together.
    static std::optional<PageCertificate> fromData(const QByteArray &data);
    // The stored form (holds the private key: for the secret store only).
    QByteArray toData() const;

    const QSslCertificate &certificate() const { return m_certificate; }
    const QSslKey &key() const { return m_key; }
    // SHA-256 of the certificate as browsers show it: "3A:F0:…", 32 pairs of upper-case hex.
    QString fingerprint() const;
    static QString fingerprintOf(const QSslCertificate &certificate);
    // Ended, or within renewDays of its end.
    bool needsRenewal(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
};

// The page's certificate from the store: the one kept there, else a new one saved there (also
// in place of one that is unreadable or about to end). Empty, with why in *error (in the
// interface language), when the store cannot be read or written: the page is then not served
// rather than served without it. *created tells that a new one was made.
std::optional<PageCertificate> keptPageCertificate(
    SecretStore &store, const QString &hostName, QString *error, bool *created = nullptr,
    const QDateTime &now = QDateTime::currentDateTimeUtc());
