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
};
