#pragma once

#include "Packet.h"

#include <QByteArrayView>

// The JSON form of a packet read in one pass, straight into the packet's fields: no document
// is built. The rules are those of a standard JSON reader: the whole input must be one valid
// JSON text (UTF-8, any whitespace, escapes, keys in any order, other keys of any value and
// depth ignored, the last of duplicate keys counts, a byte order mark before it skipped).
// Then the five keys must be present, not null and of their type: version an integer in
// signed 64-bit range (no fraction, no exponent), kind one of the raw values, id a UUID in the
// 36-character form, text a string, success a boolean. Every refusal throws JsonError with a
// detail that names the key or the byte position, never a value.
namespace PacketJson {

struct Fields {
    Packet packet;
    qsizetype textUtf8Length = 0; // the text's length in UTF-8 bytes, as decoded
};

Fields read(QByteArrayView json);

} // namespace PacketJson
