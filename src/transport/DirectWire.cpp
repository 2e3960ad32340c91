/*
 * Puts a length header before outgoing payloads and collects the payloads cut from received bytes.
 * The two writers enforce the same length range that the receiving side checks.
 */
#include "DirectWire.h"

#include "L10n.h"

#include <QtEndian>

using namespace Qt::StringLiterals;

QString DirectWire::WireError::localizedDescription() const {
    return L10n::text(u"收到无效数据，已关闭连接"_s);
}

QByteArray DirectWire::frame(QByteArrayView payload) {
    if (payload.isEmpty() || payload.size() > maximumLength)
        throw WireError();
    // May stay uninitialized because the header and the copy below fill every byte.
    QByteArray out(4 + payload.size(), Qt::Uninitialized);
    qToBigEndian(quint32(payload.size()), out.data());
    memcpy(out.data() + 4, payload.data(), size_t(payload.size()));
    return out;
}

void DirectWire::writeHeader(QByteArray &frame) {
    // A buffer shorter than the header gives a negative length and is refused before anything is
    // written.
    const qsizetype length = frame.size() - headerLength;
    if (length <= 0 || length > maximumLength)
        throw WireError();
    qToBigEndian(quint32(length), frame.data());
}

QList<QByteArray> DirectWire::append(QByteArrayView bytes) {
    QList<QByteArray> payloads;
    cut(bytes, [&](QByteArrayView payload) {
        payloads.append(payload.toByteArray());
        return true;
    });
    return payloads;
}
