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
    QByteArray out(4 + payload.size(), Qt::Uninitialized);
    qToBigEndian(quint32(payload.size()), out.data());
    memcpy(out.data() + 4, payload.data(), size_t(payload.size()));
    return out;
}

void DirectWire::writeHeader(QByteArray &frame) {
    const qsizetype length = frame.size() - headerLength;
    if (length <= 0 || length > maximumLength)
        throw WireError();
    qToBigEndian(quint32(length), frame.data());
}

QList<QByteArray> DirectWire::append(QByteArrayView bytes) {
    // With nothing pending, the frames are cut straight from the received bytes and only the
    // tail is kept; otherwise the bytes join the pending frame first. Either way the consumed
    // prefix leaves the buffer once per call.
    const bool direct = buffer.isEmpty();
    if (!direct)
        buffer.append(bytes);
    const QByteArrayView data = direct ? bytes : QByteArrayView(buffer);

    const auto keepFrom = [&](qsizetype offset) {
        if (direct)
            buffer = data.sliced(offset).toByteArray();
        else
            buffer.remove(0, offset);
    };

    QList<QByteArray> payloads;
    qsizetype offset = 0;
    while (data.size() - offset >= 4) {
        const quint32 length = qFromBigEndian<quint32>(data.data() + offset);
        if (length == 0 || length > quint32(maximumLength)) {
            keepFrom(offset);
            throw WireError();
        }
        if (data.size() - offset - 4 < qsizetype(length))
            break;
        payloads.append(data.sliced(offset + 4, length).toByteArray());
        offset += 4 + qsizetype(length);
    }
    keepFrom(offset);
    return payloads;
}
