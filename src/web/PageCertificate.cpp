/*
 * Makes, stores, reloads and renews the self-signed TLS certificate of the page server.
 * keptPageCertificate drives the rest: it reads the stored item, returns it if fromData accepts it
 * and renewal is not due, and otherwise lets generate make a new one, which it saves before
 * returning. toData and fromData share a versioned JSON format with certificate and key as PEM.
 * OpenSSL builds and checks the pair while Qt classes hold it, and PEM text carries it from one to
 * the other.
 */
#include "PageCertificate.h"

#include "L10n.h"
#include "PageCrypto.h"
#include "PairingVault.h"
#include "SecretStore.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// The free function is a template argument, so the smart pointers below need no stored deleter and
// release their OpenSSL object on every early return.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T *p) const {
        Free(p);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Written by toData and demanded by fromData. Changing it makes stored items unreadable, so a new
// certificate with a new fingerprint replaces them.
constexpr int formatVersion = 1;

// A host name as a certificate may carry it: labels of letters, digits and hyphens.
bool plainHostName(const QString &name) {
    // 253 characters is the longest a DNS name can be in text form.
    if (name.isEmpty() || name.size() > 253 || name.startsWith(u'.') || name.endsWith(u'.') ||
        name.contains(u".."_s))
        return false;
    for (const QChar c : name) {
        // generate splices the name into a comma-separated OpenSSL setting, where a comma or colon
        // would have a meaning of its own. Being ASCII, the name also survives toLatin1 unchanged.
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                        (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
        if (!ok)
            return false;
    }
    return true;
}

bool addExtension(X509 *certificate, X509V3_CTX *context, int nid, const QByteArray &value) {
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.constData());
    if (!extension)
        return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
    // appends it.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

QByteArray bioBytes(BIO *bio) {
    char *data = nullptr;
    // data points into the BIO's own memory, so the bytes must be copied before the caller's Bio
    // is released.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

// The private key as PEM; the memory it passed through is cleared.
QByteArray keyPem(EVP_PKEY *key) {
    Bio bio(BIO_new(BIO_s_secmem()));
    // With a null cipher the PEM is unencrypted, which lets the QSslKey constructors read it
    // without a passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioBytes(bio.get());
}

QByteArray certificatePem(X509 *certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return {};
    return bioBytes(bio.get());
}

} // namespace

std::optional<PageCertificate> PageCertificate::generate(const QString &hostName,
                                                         const QDateTime &now) {
    // fromData accepts EC keys alone, and QSslKey is told to expect EC, so another key type would
    // need changes there too.
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    if (!key || !certificate)
        return std::nullopt;
    X509 *x = certificate.get();

    // A random positive serial of 127 bits: two certificates of this machine never share one.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return std::nullopt;
    // Clearing the top bit keeps the number positive, and setting the lowest keeps the first byte
    // from being zero: 0x80 becomes 0x01, 0xff becomes 0x7f.
    serial[0] = (serial[0] & 0x7f) | 0x01;
    Number number(BN_bin2bn(serial, sizeof serial, nullptr));
    // A phone whose clock is a little behind still takes it.
    const time_t from = now.addDays(-1).toSecsSinceEpoch();
    // The start lies one day back, so ending validDays - 1 ahead makes the whole span validDays.
    const time_t until = now.addDays(validDays - 1).toSecsSinceEpoch();
    // The serial is written into the certificate's own field. X509_set_pubkey takes its own
    // reference, so key remains valid for signing below.
    if (!number || X509_set_version(x, X509_VERSION_3) != 1 ||
        !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x)) ||
        !ASN1_TIME_set(X509_getm_notBefore(x), from) ||
        !ASN1_TIME_set(X509_getm_notAfter(x), until) || X509_set_pubkey(x, key.get()) != 1)
        return std::nullopt;

    // An unusable host name is no error: the certificate then covers just the loopback names and
    // addresses.
    const QByteArray host = plainHostName(hostName) ? hostName.toLatin1() : QByteArray();
    // This pointer is to the certificate's own subject, so the entries go straight into it. The
    // issuer is copied from it and must therefore be set after both entries; equal names mark the
    // certificate as self-signed.
    X509_NAME *name = X509_get_subject_name(x);
    const QByteArray common = host.isEmpty() ? "Quillcast"_ba : host;
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>("Quillcast"), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(common.constData()),
                                   int(common.size()), -1, 0) != 1 ||
        X509_set_issuer_name(x, name) != 1)
        return std::nullopt;

    QByteArray names;
    // The host "desk" gives DNS:desk and DNS:desk.local, while "desk.local" is entered once.
    if (!host.isEmpty()) {
        names += "DNS:" + host + ',';
        if (!host.endsWith(".local"))
            names += "DNS:" + host + ".local,";
    }
    names += "DNS:localhost,IP:127.0.0.1,IP:::1";
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is its own issuer and subject here. The key identifier "hash" is computed
    // from its public key, which must already be set.
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    // Marks a server certificate that cannot issue others; its key may sign handshakes.
    if (!addExtension(x, &context, NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(x, &context, NID_key_usage, "critical,digitalSignature") ||
        !addExtension(x, &context, NID_ext_key_usage, "serverAuth") ||
        !addExtension(x, &context, NID_subject_key_identifier, "hash") ||
        !addExtension(x, &context, NID_subject_alt_name, names))
        return std::nullopt;
    // Signed last, because the signature covers everything set above. Success returns the
    // signature's size, hence the comparison with 0.
    if (X509_sign(x, key.get(), EVP_sha256()) <= 0)
        return std::nullopt;

    PageCertificate made;
    QByteArray pem = keyPem(key.get());
    made.m_key = QSslKey(pem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    PageCrypto::wipe(pem);
    made.m_certificate = QSslCertificate(certificatePem(x), QSsl::Pem);
    // The Qt constructors report unreadable PEM just by leaving the object null.
    if (made.m_key.isNull() || made.m_certificate.isNull())
        return std::nullopt;
    return made;
}

// Returns nullopt for whatever it cannot use, which keptPageCertificate answers by making a new
// certificate.
std::optional<PageCertificate> PageCertificate::fromData(const QByteArray &data) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // A missing or non-numeric version reads as 0 and is refused.
    if (object.value(u"version"_s).toInt() != formatVersion)
        return std::nullopt;
    const QByteArray certificateText = object.value(u"certificate"_s).toString().toLatin1();
    QByteArray keyText = object.value(u"key"_s).toString().toLatin1();

    // Both parsed by OpenSSL, so that the key is known to be the certificate's.
    Bio certificateBio(BIO_new_mem_buf(certificateText.constData(), int(certificateText.size())));
    // The BIO reads from keyText without copying it, so the array must stay unchanged until the
    // key has been parsed.
    Bio keyBio(BIO_new_mem_buf(keyText.constData(), int(keyText.size())));
    if (!certificateBio || !keyBio)
        return std::nullopt;
    Certificate certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    // Compares the public halves, so a key and a certificate from different pairs are refused.
    const bool match = certificate && key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC &&
                       X509_check_private_key(certificate.get(), key.get()) == 1;
    PageCertificate kept;
    if (match) {
        kept.m_key = QSslKey(keyText, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
        kept.m_certificate = QSslCertificate(certificateText, QSsl::Pem);
    }
    // Comes after QSslKey has read the text, and runs whether or not the pair matched.
    PageCrypto::wipe(keyText);
    if (!match || kept.m_key.isNull() || kept.m_certificate.isNull())
        return std::nullopt;
    return kept;
}

// The member names must stay those that fromData reads. PEM is ASCII, so the Latin-1 conversions
// lose nothing.
QByteArray PageCertificate::toData() const {
    QByteArray key = m_key.toPem();
    QJsonObject object{{u"version"_s, formatVersion},
                       {u"certificate"_s, QString::fromLatin1(m_certificate.toPem())},
                       {u"key"_s, QString::fromLatin1(key)}};
    PageCrypto::wipe(key);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

SecretStore::Query PageCertificate::storeQuery() {
    return {PairingVault::service, u"page-certificate"_s};
}

QString PageCertificate::fingerprint() const {
    return fingerprintOf(m_certificate);
}

// Upper-case hex pairs joined by colons: 32 digest bytes give 64 digits and 31 colons, 95
// characters.
QString PageCertificate::fingerprintOf(const QSslCertificate &certificate) {
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

// The null check comes first, since an empty certificate has no expiry date to compare.
bool PageCertificate::needsRenewal(const QDateTime &now) const {
    // Not before its start is no reason: a clock set back would change the fingerprint.
    return m_certificate.isNull() || now.addDays(renewDays) > m_certificate.expiryDate();
}

std::optional<PageCertificate> keptPageCertificate(SecretStore &store, const QString &hostName,
                                                   QString *error, bool *created,
                                                   const QDateTime &now) {
    // error and created may both be null. created turns true only once a new certificate has been
    // saved.
    if (created)
        *created = false;
    const SecretStore::Query query = PageCertificate::storeQuery();
    const auto failed = [&](std::int32_t status) {
        if (error) {
            // Prefers the store's own explanation and falls back to the bare status number.
            QString cause = store.lastProblem();
            if (cause.isEmpty())
                cause = QString::number(status);
            *error = L10n::text(u"无法在密钥存储中读取或保存网页证书（%@）"_s, {cause});
        }
        return std::nullopt;
    };

    std::optional<QByteArray> data;
    const std::int32_t found = store.copyMatching(query, &data);
    // A missing item is the normal first run. Other failures stop here: taking them for a missing
    // item would make a new certificate, and so a new fingerprint, while the old one may still be
    // stored.
    if (found != SecretStatus::success && found != SecretStatus::itemNotFound)
        return failed(found);
    if (found == SecretStatus::success && data) {
        std::optional<PageCertificate> kept = PageCertificate::fromData(*data);
        PageCrypto::wipe(*data);
        // An item that is unreadable or due for renewal falls through and is replaced.
        if (kept && !kept->needsRenewal(now))
            return kept;
    }

    std::optional<PageCertificate> made = PageCertificate::generate(hostName, now);
    if (!made) {
        if (error)
            *error = L10n::text(u"无法生成网页证书"_s);
        return std::nullopt;
    }
    QByteArray stored = made->toData();
    // The item may exist even though its content was unusable, so the lookup's status decides
    // between update and add.
    const std::int32_t saved =
        found == SecretStatus::success
            ? store.update(query, stored)
            : store.add(query, stored, SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly);
    PageCrypto::wipe(stored);
    // An unsaved certificate is not handed out, since the next start could not find it and would
    // make one with another fingerprint.
    if (saved != SecretStatus::success)
        return failed(saved);
    if (created)
        *created = true;
    return made;
}
