// The three pairing records read from arbitrary bytes: a refusal is always JsonError, and what is
// read writes back to an equal record.
#include "JsonError.h"
#include "PairingRecords.h"

#include <cstdlib>

namespace {
template<typename Record> void check(const QByteArray &bytes) {
    try {
        const Record record = Record::decode(bytes);
        if (!(Record::decode(record.encode()) == record))
            std::abort();
    } catch (const JsonError &) {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    check<PairingRecords>(bytes);
    check<PairingHello>(bytes);
    check<PairingWelcome>(bytes);
    return 0;
}
