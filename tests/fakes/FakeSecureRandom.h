#pragma once

#include "SecureRandom.h"

#include <QByteArray>
#include <QList>

#include <cstring>

// Random bytes from a script: queued blocks first, then a counter pattern; a non-zero status
// makes the next calls fail.
class FakeSecureRandom final : public SecureRandom {
public:
    std::int32_t fill(void *data, qsizetype size) override {
        ++calls;
        if (failStatus != 0)
            return failStatus;
        QByteArray bytes;
        if (!queued.isEmpty())
            bytes = queued.takeFirst();
        while (bytes.size() < size)
            bytes.append(char(counter++));
        std::memcpy(data, bytes.constData(), size_t(size));
        return 0;
    }

    QList<QByteArray> queued;
    std::int32_t failStatus = 0;
    int calls = 0;
    quint8 counter = 1;
};
