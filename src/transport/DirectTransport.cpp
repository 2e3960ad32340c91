/*
 * Computes the values that both ends of a direct link must agree on: the DNS-SD service type and
 * instance name, the pre-shared keys, and the TLS and TCP settings. readInstanceName undoes
 * serviceName by counting back from the end, so the name part may itself contain hyphens.
 * parameters sends each secret through preSharedKey and keeps the order of its entries. The
 * functions share no state.
 */
#include "DirectTransport.h"

#include "Uuid.h"

#include <QCryptographicHash>
#include <QStringView>
#include <QTextBoundaryFinder>

using namespace Qt::StringLiterals;

namespace DirectTransport {

namespace {
// 24 bytes of name, the hyphen and 36 of UUID make 61, within the 63 bytes of a DNS label.
constexpr qsizetype maximumNameBytes = 24;
constexpr int uuidTextLength = 36;
} // namespace

QString serviceType() {
    return u"_quillwire._tcp"_s;
}

QString serviceName(const QString &name, const QUuid &identity) {
    // Whole user-perceived characters only: a flag or an emoji with its modifier either fits
    // entirely or ends the name.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    // kept is an index in UTF-16 units, while bytes counts UTF-8: eight three-byte Chinese
    // characters fill the limit and a ninth ends the name.
    qsizetype kept = 0;
    qsizetype bytes = 0;
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
        const qsizetype clusterBytes = QStringView(name).sliced(kept, next - kept).toUtf8().size();
        if (bytes + clusterBytes > maximumNameBytes)
            break;
        bytes += clusterBytes;
        kept = next;
    }
    return name.left(kept) + u'-' + Uuid::text(identity);
}

std::optional<NearbyPeer> readInstanceName(const QString &instanceName) {
    // Counted in user-perceived characters, as the phone counts them.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, instanceName);
    finder.toEnd();
    qsizetype uuidStart = -1;
    qsizetype nameEnd = -1;
    // Step 36 finds where the UUID starts; step 37 passes the separator, and its position is the
    // end of the name. Shorter input runs out of boundaries first.
    for (int counted = 1; counted <= uuidTextLength + 1; ++counted) {
        const qsizetype position = finder.toPreviousBoundary();
        if (position < 0)
            return std::nullopt;
        if (counted == uuidTextLength)
            uuidStart = position;
        nameEnd = position;
    }
    const auto id = Uuid::parse(QStringView(instanceName).sliced(uuidStart));
    if (!id)
        return std::nullopt;
    return NearbyPeer{*id, instanceName.left(nameEnd)};
}

QByteArray preSharedKey(const QString &secret) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The - 1 leaves out the terminating NUL, so the label adds exactly 20 bytes.
    hash.addData(QByteArrayView(keyDerivationLabel, sizeof keyDerivationLabel - 1));
    hash.addData(secret.toUtf8());
    return hash.result();
}

TransportParameters parameters(const QList<KeyEntry> &entries) {
    TransportParameters result;
    // The suite below belongs to TLS 1.2 and is not in 1.3, so versions and suite have to change
    // together.
    result.minimumTlsVersion = 0x0303;
    result.maximumTlsVersion = 0x0303;
    result.cipherSuites = {0x00A8};
    result.preSharedKeys.reserve(entries.size());
    for (const KeyEntry &entry : entries)
        result.preSharedKeys.append(
            PreSharedKey{entry.identity.toUtf8(), preSharedKey(entry.secret)});
    result.noDelay = true;
    result.keepAlive = true;
    // A peer that vanishes silently is noticed after about 10 + 3 * 3 = 19 seconds.
    result.keepAliveIdleSeconds = 10;
    result.keepAliveIntervalSeconds = 3;
    result.keepAliveCount = 3;
    result.includePeerToPeer = true;
    return result;
}

} // namespace DirectTransport
