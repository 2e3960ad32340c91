#pragma once

#include "TransportParameters.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// What both ends agree on before the first byte: service type, instance names, TLS and TCP
// parameters with the pre-shared keys.
namespace DirectTransport {

// Prefixed to every secret before hashing; the same 20 ASCII bytes on the phone.
inline constexpr char keyDerivationLabel[] = "quillwire-psk-v1/key";

struct KeyEntry {
    QString identity;
    QString secret;
};

// A receiver as a browsing peer reads it from an instance name.
struct NearbyPeer {
    QUuid id;
    QString displayName;
    friend bool operator==(const NearbyPeer &, const NearbyPeer &) = default;
};

QString serviceType(); // "_quillwire._tcp"
// The name cut to at most 24 UTF-8 bytes of whole user-perceived characters, "-", identity.
QString serviceName(const QString &name, const QUuid &identity);
std::optional<NearbyPeer> readInstanceName(const QString &instanceName);
// SHA-256 of the label followed by the secret's UTF-8 bytes.
QByteArray preSharedKey(const QString &secret);
TransportParameters parameters(const QList<KeyEntry> &entries);

} // namespace DirectTransport
