// DirectWire::append: the stream fed in chunks (sizes drawn from the first input byte) must cut
// exactly as the stream fed at once, and what was cut must frame back to the bytes consumed.
#include "DirectWire.h"

#include <cstdlib>

namespace {

struct Result {
    QList<QByteArray> payloads;
    QByteArray buffer;
    bool threw = false;
};

Result feed(QByteArrayView stream, quint32 seed) {
    Result result;
    DirectWire wire;
    qsizetype offset = 0;
    do {
        qsizetype chunk = stream.size() - offset;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            chunk = std::min<qsizetype>(chunk, (seed >> 16) % 64);
        }
        try {
            result.payloads += wire.append(stream.sliced(offset, chunk));
        } catch (const DirectWire::WireError &) {
            result.threw = true;
            break;
        }
        offset += chunk;
    } while (offset < stream.size());
    result.buffer = wire.buffer;
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const quint32 seed = data[0] | 1u;
    const QByteArray copy(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QByteArrayView stream(copy);

    const Result atOnce = feed(stream, 0);
    const Result chunked = feed(stream, seed);
    if (atOnce.threw != chunked.threw)
        std::abort();

    if (!atOnce.threw) {
        QByteArray reframed;
        for (const QByteArray &payload : atOnce.payloads)
            reframed += DirectWire::frame(payload);
        if (atOnce.payloads != chunked.payloads || atOnce.buffer != chunked.buffer ||
            reframed + atOnce.buffer != copy ||
            atOnce.buffer.size() >= 4 + DirectWire::maximumLength)
            std::abort();
    } else {
        // At once nothing is returned and the buffer is the stream from the bad length on; in
        // chunks the buffer is the part of that which had arrived.
        if (!atOnce.payloads.isEmpty() || !copy.endsWith(atOnce.buffer) ||
            !atOnce.buffer.startsWith(chunked.buffer) || chunked.buffer.size() < 4)
            std::abort();
    }
    return 0;
}
