#include "Json.h"

#include "JsonError.h"
#include "Uuid.h"

#include <QStringDecoder>

#include <limits>

using namespace Qt::StringLiterals;

namespace Json {
namespace {

QString keyName(const char *key) {
    return QString::fromLatin1(key);
}

[[noreturn]] void fail(const QString &what, const char *key) {
    throw JsonError(what + u" \""_s + keyName(key) + u'"');
}

const nlohmann::json *find(const nlohmann::json &object, const char *key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const nlohmann::json &required(const nlohmann::json &object, const char *key) {
    const nlohmann::json *value = find(object, key);
    if (!value)
        fail(u"missing key"_s, key);
    if (value->is_null())
        fail(u"null value for key"_s, key);
    return *value;
}

QString toQString(const nlohmann::json &value) {
    const auto &s = value.get_ref<const std::string &>();
    // QString::fromUtf8 drops a leading U+FEFF; a string value keeps every character it holds.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                       QStringConverter::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(s.data(), qsizetype(s.size())));
}

QUuid toUuid(const nlohmann::json &value, const char *key) {
    if (!value.is_string())
        fail(u"mistyped value for key"_s, key);
    const std::optional<QUuid> id = Uuid::parse(toQString(value));
    if (!id)
        fail(u"invalid UUID for key"_s, key);
    return *id;
}

} // namespace

nlohmann::json parseObject(QByteArrayView bytes) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception &e) {
        // The library's message quotes the input, which may hold a secret: give the position only.
        if (const auto *parseError = dynamic_cast<const nlohmann::json::parse_error *>(&e))
            throw JsonError(u"malformed JSON at byte %1"_s.arg(parseError->byte));
        throw JsonError(u"malformed JSON"_s);
    }
    if (!value.is_object())
        throw JsonError(u"not a JSON object"_s);
    return value;
}

QString requiredString(const nlohmann::json &object, const char *key) {
    const nlohmann::json &value = required(object, key);
    if (!value.is_string())
        fail(u"mistyped value for key"_s, key);
    return toQString(value);
}

bool requiredBool(const nlohmann::json &object, const char *key) {
    const nlohmann::json &value = required(object, key);
    if (!value.is_boolean())
        fail(u"mistyped value for key"_s, key);
    return value.get<bool>();
}

qint64 requiredInt64(const nlohmann::json &object, const char *key) {
    const nlohmann::json &value = required(object, key);
    // The parser keeps non-negative integers unsigned and anything with a fraction or exponent,
    // or beyond 64 bits, as floating point.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > std::uint64_t(std::numeric_limits<qint64>::max()))
            fail(u"integer out of range for key"_s, key);
        return qint64(n);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    fail(u"mistyped value for key"_s, key);
}

QUuid requiredUuid(const nlohmann::json &object, const char *key) {
    return toUuid(required(object, key), key);
}

const nlohmann::json &requiredArray(const nlohmann::json &object, const char *key) {
    const nlohmann::json &value = required(object, key);
    if (!value.is_array())
        fail(u"mistyped value for key"_s, key);
    return value;
}

std::optional<QString> optionalString(const nlohmann::json &object, const char *key) {
    const nlohmann::json *value = find(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        fail(u"mistyped value for key"_s, key);
    return toQString(*value);
}

std::optional<QUuid> optionalUuid(const nlohmann::json &object, const char *key) {
    const nlohmann::json *value = find(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    return toUuid(*value, key);
}

nlohmann::ordered_json string(const QString &text) {
    return text.toStdString();
}

nlohmann::ordered_json uuid(const QUuid &id) {
    return Uuid::text(id).toStdString();
}

void appendQuoted(QByteArray &out, QStringView text) {
    static constexpr char hex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    out.reserve(out.size() + utf8.size() + 2);
    out.append('"');
    qsizetype plainFrom = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(utf8.constData() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            out.append("\\u00");
            out.append(hex[c >> 4]);
            out.append(hex[c & 0xF]);
            break;
        }
    }
    out.append(utf8.constData() + plainFrom, utf8.size() - plainFrom);
    out.append('"');
}

QByteArray quoted(QStringView text) {
    QByteArray out;
    appendQuoted(out, text);
    return out;
}

QByteArray dump(const nlohmann::ordered_json &value) {
    try {
        const std::string out = value.dump();
        return QByteArray(out.data(), qsizetype(out.size()));
    } catch (const nlohmann::json::exception &) {
        throw JsonError(u"could not write JSON"_s);
    }
}

} // namespace Json
