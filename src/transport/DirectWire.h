#pragma once

#include "UserFacingError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Frames on the TLS stream: a 4-byte big-endian length (1 to maximumLength) and the payload.
struct DirectWire {
    static constexpr qsizetype maximumLength = 96000;

    class WireError : public UserFacingError {
    public:
        enum Case { invalidLength };
        QString localizedDescription() const override;
    };

    // Bytes received but not yet cut into frames.
    QByteArray buffer;

    // The frame for one payload. Throws WireError for an empty or oversized payload.
    static QByteArray frame(QByteArrayView payload);
    // Adds received bytes and returns every payload now complete, in stream order. Throws
    // WireError on a length outside 1 to maximumLength; then nothing of this call is returned
    // and buffer keeps the bytes from the offending length on.
    QList<QByteArray> append(QByteArrayView bytes);
};
