#pragma once

#include "UserFacingError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Frames on the TLS stream: a 4-byte big-endian length (1 to maximumLength) and the payload.
struct DirectWire {
    static constexpr qsizetype maximumLength = 96000;
    static constexpr qsizetype headerLength = 4;

    class WireError : public UserFacingError {
    public:
        enum Case { invalidLength };
        QString localizedDescription() const override;
    };

    // Bytes received but not yet cut into frames.
    QByteArray buffer;

    // The frame for one payload. Throws WireError for an empty or oversized payload.
    static QByteArray frame(QByteArrayView payload);
    // The same in place: frame holds headerLength unset bytes and then the payload; the
    // header is written into them. Throws WireError as frame() does.
    static void writeHeader(QByteArray &frame);
    // Adds received bytes and returns every payload now complete, in stream order. Throws
    // WireError on a length outside 1 to maximumLength; then nothing of this call is returned
    // and buffer keeps the bytes from the offending length on.
    QList<QByteArray> append(QByteArrayView bytes);
    // The same without copies: every payload now complete goes to take(QByteArrayView), in
    // stream order, as a view that is valid during that call only. take returns false to stop;
    // complete payloads after that are dropped. A bad length throws before any payload is
    // handed over.
    template <class Take> void cut(QByteArrayView bytes, Take take);

private:
    static quint32 lengthAt(const char *at) {
        const auto *b = reinterpret_cast<const unsigned char *>(at);
        return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | b[3];
    }
};

template <class Take> void DirectWire::cut(QByteArrayView bytes, Take take) {
    // With nothing pending, the frames are cut straight from the received bytes; otherwise the
    // bytes join the pending frame first. The buffer is left as it must stay (the bytes after
    // the last complete frame) before any payload is handed over, so that take may even end
    // the owner of this wire.
    QByteArray pending;
    if (!buffer.isEmpty()) {
        buffer.append(bytes);
        pending = std::move(buffer);
        buffer = QByteArray();
    }
    const QByteArrayView data = pending.isEmpty() ? bytes : QByteArrayView(pending);

    // What stays: the bytes from `from` on (the pending bytes themselves when that is all).
    const auto keepFrom = [&](qsizetype from) {
        if (from == 0 && !pending.isEmpty())
            buffer = std::move(pending);
        else if (from < data.size())
            buffer = data.sliced(from).toByteArray();
    };
    // The lengths first: a bad one refuses the whole call.
    qsizetype end = 0;
    while (data.size() - end >= headerLength) {
        const quint32 length = lengthAt(data.data() + end);
        if (length == 0 || length > quint32(maximumLength)) {
            keepFrom(end);
            throw WireError();
        }
        if (data.size() - end - headerLength < qsizetype(length))
            break;
        end += headerLength + qsizetype(length);
    }
    keepFrom(end);
    if (end == 0)
        return;
    for (qsizetype offset = 0; offset < end;) {
        const qsizetype length = qsizetype(lengthAt(data.data() + offset));
        if (!take(data.sliced(offset + headerLength, length)))
            return;
        offset += headerLength + length;
    }
}