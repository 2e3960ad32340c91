#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>

// The edge between nlohmann/json and Qt types, shared by the wire and pairing records. Every
// refusal throws JsonError with a detail naming the key; values never appear in a detail, since
// some of them are secrets.
namespace Json {

// Parses one JSON text that must be an object. Malformed JSON and invalid UTF-8 are refused.
nlohmann::json parseObject(QByteArrayView bytes);

// Required keys: present, not null, of the right JSON type.
QString requiredString(const nlohmann::json &object, const char *key);
bool requiredBool(const nlohmann::json &object, const char *key);
// An integer in signed 64-bit range; fractions (also 1.0) and booleans are mistyped.
qint64 requiredInt64(const nlohmann::json &object, const char *key);
// A string in the 36-character UUID form, either case.
QUuid requiredUuid(const nlohmann::json &object, const char *key);
const nlohmann::json &requiredArray(const nlohmann::json &object, const char *key);

// Optional keys: a missing key and null both give nothing.
std::optional<QString> optionalString(const nlohmann::json &object, const char *key);
std::optional<QUuid> optionalUuid(const nlohmann::json &object, const char *key);

// A QString as a JSON string, and a UUID in upper-case text form.
nlohmann::ordered_json string(const QString &text);
nlohmann::ordered_json uuid(const QUuid &id);

// The JSON string literal for text, quotes included: UTF-8, with only '"', '\\' and control
// characters escaped. An unpaired surrogate is written as '?'.
QByteArray quoted(QStringView text);
// The same, appended to out. out may be left with room for three bytes a unit: one that is
// kept for long squeezes itself (copying a long text again costs more than the room, for a
// buffer that is sent and freed at once).
void appendQuoted(QByteArray &out, QStringView text);

// Appends bytes to out. QByteArray::append goes through its general insert, which costs
// several times as much for the few bytes of a key.
inline void appendRaw(QByteArray &out, QByteArrayView bytes) {
    const qsizetype at = out.size();
    out.resize(at + bytes.size());
    std::memcpy(out.data() + at, bytes.data(), std::size_t(bytes.size()));
}

// Compact UTF-8 output.
QByteArray dump(const nlohmann::ordered_json &value);

} // namespace Json
