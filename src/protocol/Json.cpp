/*
 * Converts between JSON and Qt types. Input is parsed into an nlohmann tree first, and the typed
 * getters then look up one key at a time, check its JSON type before converting, and throw
 * JsonError on a mismatch. Output goes either through an nlohmann value and dump, or, for a lone
 * string, straight into a byte buffer without a tree. No state is kept between calls.
 */
#include "Json.h"

#include "JsonError.h"
#include "Uuid.h"

#include <QStringDecoder>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The pointer leads into object, so it holds only while object lives and that member stays in
// place.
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

// value must already be known to hold a string: get_ref throws nlohmann's own exception otherwise,
// not JsonError.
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
        // parse consumes the whole range, so anything but whitespace after the value is refused
        // too.
        value = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception &e) {
        // The library's message quotes the input, which may hold a secret: give the position only.
        if (const auto *parseError = dynamic_cast<const nlohmann::json::parse_error *>(&e))
            throw JsonError(u"malformed JSON at byte %1"_s.arg(parseError->byte));
        // Reached for errors without a byte position, such as the out_of_range thrown for a number
        // like 1e999.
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
        // 9223372036854775807 still passes; 9223372036854775808 would turn negative in the cast
        // below.
        if (n > std::uint64_t(std::numeric_limits<qint64>::max()))
            fail(u"integer out of range for key"_s, key);
        return qint64(n);
    }
    // is_number_integer is true for unsigned values as well, so this test must come after the
    // unsigned branch. Only negative integers are left here, and they fit.
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    fail(u"mistyped value for key"_s, key);
}

QUuid requiredUuid(const nlohmann::json &object, const char *key) {
    return toUuid(required(object, key), key);
}

// Returns a reference into object, not a copy: the caller must keep object alive while using it.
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
    // Only absence and null are lenient; a present value that is no UUID still throws.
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
    // UTF-8 written straight into out: at most three bytes per UTF-16 unit and the quotes;
    // escapes, up to six bytes for one unit, make room as they come.
    const qsizetype start = out.size();
    // Three bytes a unit also covers surrogate pairs, which take four bytes for two units.
    out.resize(start + 3 * text.size() + 2);
    char *at = out.data() + start;
    // Ensures room for the coming bytes, three for each unit still unread and the closing quote,
    // so the unescaped branches can write unchecked. The extra half of the size keeps a run of
    // escapes from reallocating each time. Two U+0001 units start with 8 bytes; the first escape
    // needs 6 + 3 + 1 = 10 after the opening quote, so out grows to 1 + 10 + 4 = 15, which also
    // fits the second.
    const auto roomFor = [&](qsizetype bytes, qsizetype unitsLeft) {
        const qsizetype used = qsizetype(at - out.constData());
        if (out.size() - used >= bytes + 3 * unitsLeft + 1)
            return;
        out.resize(used + bytes + 3 * unitsLeft + 1 + out.size() / 2);
        // resize may have moved the buffer, so the write position is rebuilt from its offset.
        at = out.data() + used;
    };
    *at++ = '"';
    const char16_t *in = text.utf16();
    const char16_t *const end = in + text.size();
    while (in < end) {
#if defined(__SSE2__)
        // Eight units at a time while all are plain ASCII (no quote, backslash or control).
        while (end - in >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
            // -128 is the mask 0xFF80: the result is zero exactly for units below 0x80.
            const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(-128)),
                                                  _mm_setzero_si128());
            // The comparison is signed, so units from 0x8000 up count as controls too; they have
            // already failed the ASCII test.
            const __m128i control = _mm_cmplt_epi16(units, _mm_set1_epi16(0x20));
            const __m128i special = _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                                                 _mm_cmpeq_epi16(units, _mm_set1_epi16('\\')));
            const __m128i plain = _mm_andnot_si128(_mm_or_si128(control, special), ascii);
            // One unsuitable unit rejects the whole block. The code below then handles a single
            // unit before blocks are tried again.
            if (_mm_movemask_epi8(plain) != 0xFFFF)
                break;
            _mm_storel_epi64(reinterpret_cast<__m128i *>(at), _mm_packus_epi16(units, units));
            at += 8;
            in += 8;
        }
        // The block loop may have used up the text exactly; reading on would pass its end.
        if (in >= end)
            break;
#endif
        const char16_t c = *in++;
        if (c >= 0x80) {
            char32_t code = c;
            if (QChar::isHighSurrogate(c) && in < end && QChar::isLowSurrogate(*in)) {
                // D83D DE00 becomes U+1F600, written below as F0 9F 98 80.
                code = QChar::surrogateToUcs4(c, *in++);
            } else if (QChar::isSurrogate(c)) {
                *at++ = '?'; // an unpaired surrogate has no UTF-8 form
                continue;
            }
            if (code < 0x800) {
                *at++ = char(0xC0 | (code >> 6));
            } else if (code < 0x10000) {
                *at++ = char(0xE0 | (code >> 12));
                *at++ = char(0x80 | ((code >> 6) & 0x3F));
            } else {
                *at++ = char(0xF0 | (code >> 18));
                *at++ = char(0x80 | ((code >> 12) & 0x3F));
                *at++ = char(0x80 | ((code >> 6) & 0x3F));
            }
            *at++ = char(0x80 | (code & 0x3F));
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            *at++ = char(c);
            continue;
        }
        // c is already consumed, so end - in counts just the units after it.
        roomFor(6, end - in);
        *at++ = '\\';
        switch (c) {
        case '"':
        case '\\':
            *at++ = char(c);
            break;
        case '\b':
            *at++ = 'b';
            break;
        case '\f':
            *at++ = 'f';
            break;
        case '\n':
            *at++ = 'n';
            break;
        case '\r':
            *at++ = 'r';
            break;
        case '\t':
            *at++ = 't';
            break;
        default:
            *at++ = 'u';
            *at++ = '0';
            *at++ = '0';
            *at++ = hex[c >> 4];
            *at++ = hex[c & 0xF];
            break;
        }
    }
    *at++ = '"';
    out.truncate(qsizetype(at - out.constData()));
}

QByteArray quoted(QStringView text) {
    QByteArray out;
    appendQuoted(out, text);
    // 10000 ASCII units leave 10002 bytes in at least 30002, over the limit of 24100, and are
    // squeezed; 1000 units stay under the limit and avoid the copy.
    if (out.capacity() > 2 * out.size() + 4096)
        out.squeeze(); // a long text of ASCII took a third of the room it was given
    return out;
}

QByteArray dump(const nlohmann::ordered_json &value) {
    try {
        // dump throws when a string in the tree is not valid UTF-8.
        const std::string out = value.dump();
        return QByteArray(out.data(), qsizetype(out.size()));
    } catch (const nlohmann::json::exception &) {
        throw JsonError(u"could not write JSON"_s);
    }
}

} // namespace Json
