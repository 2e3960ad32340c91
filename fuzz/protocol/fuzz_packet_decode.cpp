// Packet::decode on arbitrary bytes: it either throws one of its two errors or returns a packet
// that keeps the rules and survives a round trip.
#include "JsonError.h"
#include "Packet.h"
#include "RemoteKey.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    Packet packet;
    try {
        packet = Packet::decode(bytes);
    } catch (const JsonError &) {
        return 0;
    } catch (const Packet::ProtocolError &) {
        return 0;
    }
    if (packet.version != Packet::currentVersion ||
        packet.text.toUtf8().size() > Packet::maximumTextLength)
        std::abort();
    if (packet.kind == Packet::Kind::key && !RemoteKey::fromRawValue(packet.text))
        std::abort();
    if (packet.kind == Packet::Kind::transcript && packet.text.trimmed().isEmpty())
        std::abort();
    if (!(Packet::decode(packet.encode()) == packet))
        std::abort();
    return 0;
}
