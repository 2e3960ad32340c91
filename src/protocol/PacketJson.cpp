#include "PacketJson.h"

#include "JsonError.h"
#include "Uuid.h"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace Qt::StringLiterals;

namespace PacketJson {
namespace {

// What a string's characters go to. Each sink gets runs of ASCII bytes and single code points
// (already checked: no surrogate, at most U+10FFFF).
struct Discard {
    void ascii(const char *, std::size_t) {}
    void codePoint(char32_t) {}
};

// The UTF-8 form of one code point into out (room for four); returns its length.
std::size_t encodeUtf8(char32_t c, char *out) {
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (c >> 18));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

// Unescaped UTF-8 (a key that is not plain ASCII).
struct Bytes {
    std::string out;
    void ascii(const char *from, std::size_t n) { out.append(from, n); }
    void codePoint(char32_t c) {
        char encoded[4];
        out.append(encoded, encodeUtf8(c, encoded));
    }
};

// Unescaped UTF-8 of a value that is only valid when short (the kind, the id), without an
// allocation: what goes beyond the room only marks it too long, and a value too long matches
// no kind and no id.
struct Short {
    static constexpr std::size_t room = 40;
    char bytes[room];
    std::size_t size = 0;
    bool tooLong = false;
    void clear() {
        size = 0;
        tooLong = false;
    }
    void ascii(const char *from, std::size_t n) {
        if (tooLong || n > room - size) {
            tooLong = true;
            return;
        }
        std::memcpy(bytes + size, from, n);
        size += n;
    }
    void codePoint(char32_t c) {
        char encoded[4];
        ascii(encoded, encodeUtf8(c, encoded));
    }
    std::string_view view() const { return std::string_view(bytes, size); }
};

// UTF-16 into a buffer that holds at least one unit per input byte, and the UTF-8 length.
struct Utf16 {
    char16_t *at;
    qsizetype utf8Length = 0;
    void ascii(const char *from, std::size_t n) {
        utf8Length += qsizetype(n);
        for (std::size_t i = 0; i < n; ++i)
            *at++ = char16_t(static_cast<unsigned char>(from[i]));
    }
#if defined(__SSE2__)
    void ascii16(__m128i bytes) {
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i *>(at), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(at + 8), _mm_unpackhi_epi8(bytes, zero));
        at += 16;
        utf8Length += 16;
    }
#endif
    void codePoint(char32_t c) {
        if (c < 0x80) {
            utf8Length += 1;
            *at++ = char16_t(c);
        } else if (c < 0x800) {
            utf8Length += 2;
            *at++ = char16_t(c);
        } else if (c < 0x10000) {
            utf8Length += 3;
            *at++ = char16_t(c);
        } else {
            utf8Length += 4;
            *at++ = QChar::highSurrogate(c);
            *at++ = QChar::lowSurrogate(c);
        }
    }
};

enum class Type { absent, null, string, number, boolean, array, object };

// A number as the standard reader keeps it: an integer in 64 bits, or floating point.
enum class NumberClass { integer, unsignedBeyondSigned, floating };

enum class Key { version, kind, id, text, success, other };

Key keyOf(std::string_view name) {
    switch (name.size()) {
    case 2:
        return name == "id" ? Key::id : Key::other;
    case 4:
        return name == "kind" ? Key::kind : name == "text" ? Key::text : Key::other;
    case 7:
        return name == "version" ? Key::version : name == "success" ? Key::success : Key::other;
    default:
        return Key::other;
    }
}

class Reader {
public:
    explicit Reader(QByteArrayView json)
        : m_begin(json.data())
        , m_at(json.data())
        , m_end(json.data() + json.size()) {
        // A byte order mark may precede the JSON text.
        if (json.size() >= 3 && std::memcmp(m_at, "\xEF\xBB\xBF", 3) == 0)
            m_at += 3;
    }

    Fields readPacket();

private:
    [[noreturn]] void malformed() const {
        throw JsonError(u"malformed JSON at byte %1"_s.arg(qsizetype(m_at - m_begin) + 1));
    }
    void skipSpace() {
        while (m_at < m_end &&
               (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }
    char peek() {
        skipSpace();
        if (m_at >= m_end)
            malformed();
        return *m_at;
    }
    void expect(char c) {
        if (peek() != c)
            malformed();
        ++m_at;
    }

    template <class Sink> void string(Sink &sink);
    char32_t escape();
    unsigned hex4();
    char32_t multiByte();
    void literal(const char *word, std::size_t length);
    NumberClass number(qint64 *value);
    void skipValue();
    void skipKey();
    Key memberKey();

    const char *m_begin;
    const char *m_at;
    const char *m_end;
};

// One string, the opening quote next; stops after the closing quote.
template <class Sink> void Reader::string(Sink &sink) {
    ++m_at;
    for (;;) {
#if defined(__SSE2__)
        // Sixteen bytes at a time while none is a quote, a backslash, a control or non-ASCII.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (m_end - m_at >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_at));
            // Signed: below 0x20 are the controls and every byte of 0x80 or more.
            const __m128i stop = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                _mm_cmplt_epi8(bytes, space));
            const int mask = _mm_movemask_epi8(stop);
            if (mask == 0) {
                if constexpr (requires { sink.ascii16(bytes); })
                    sink.ascii16(bytes);
                else
                    sink.ascii(m_at, 16);
                m_at += 16;
                continue;
            }
            const int plain = __builtin_ctz(unsigned(mask));
            sink.ascii(m_at, std::size_t(plain));
            m_at += plain;
            break;
        }
#endif
        if (m_at >= m_end)
            malformed();
        const auto c = static_cast<unsigned char>(*m_at);
        if (c == '"') {
            ++m_at;
            return;
        }
        if (c == '\\') {
            sink.codePoint(escape());
        } else if (c < 0x20) {
            malformed(); // controls must be escaped
        } else if (c < 0x80) {
            sink.ascii(m_at, 1);
            ++m_at;
        } else {
            // Text in another script stays in it for a while.
            do
                sink.codePoint(multiByte());
            while (m_at < m_end && static_cast<unsigned char>(*m_at) >= 0x80);
        }
    }
}

unsigned Reader::hex4() {
    if (m_end - m_at < 4)
        malformed();
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *m_at;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            malformed();
        value = value * 16 + digit;
        ++m_at;
    }
    return value;
}

// A backslash next; stops after the escape (both halves of a surrogate pair).
char32_t Reader::escape() {
    ++m_at;
    if (m_at >= m_end)
        malformed();
    const char c = *m_at++;
    switch (c) {
    case '"':
    case '\\':
    case '/':
        return char32_t(c);
    case 'b':
        return U'\b';
    case 'f':
        return U'\f';
    case 'n':
        return U'\n';
    case 'r':
        return U'\r';
    case 't':
        return U'\t';
    case 'u':
        break;
    default:
        --m_at;
        malformed();
    }
    const unsigned first = hex4();
    if (first >= 0xDC00 && first <= 0xDFFF)
        malformed(); // a low surrogate alone
    if (first < 0xD800 || first > 0xDBFF)
        return char32_t(first);
    if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u')
        malformed(); // a high surrogate alone
    m_at += 2;
    const unsigned second = hex4();
    if (second < 0xDC00 || second > 0xDFFF)
        malformed();
    return char32_t(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
}

// A byte of 0x80 or more next: one well-formed UTF-8 sequence (no overlong form, no
// surrogate, nothing beyond U+10FFFF), or malformed.
char32_t Reader::multiByte() {
    const auto *at = reinterpret_cast<const unsigned char *>(m_at);
    const std::ptrdiff_t left = m_end - m_at;
    const unsigned lead = at[0];
    const auto isTrail = [](unsigned byte) { return (byte & 0xC0) == 0x80; };
    if (lead >= 0xE0 && lead <= 0xEF) { // most of CJK: first, and without the general checks
        if (left < 3 || !isTrail(at[1]) || !isTrail(at[2]))
            malformed();
        const char32_t c = (char32_t(lead & 0x0F) << 12) | (char32_t(at[1] & 0x3F) << 6) |
                           char32_t(at[2] & 0x3F);
        if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))
            malformed(); // overlong, or a surrogate
        m_at += 3;
        return c;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (left < 2 || !isTrail(at[1]))
            malformed();
        m_at += 2;
        return (char32_t(lead & 0x1F) << 6) | char32_t(at[1] & 0x3F);
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !isTrail(at[1]) || !isTrail(at[2]) || !isTrail(at[3]))
            malformed();
        const char32_t c = (char32_t(lead & 0x07) << 18) | (char32_t(at[1] & 0x3F) << 12) |
                           (char32_t(at[2] & 0x3F) << 6) | char32_t(at[3] & 0x3F);
        if (c < 0x10000 || c > 0x10FFFF)
            malformed();
        m_at += 4;
        return c;
    }
    malformed(); // a trail byte first, an overlong lead (C0, C1), or beyond F4
}

void Reader::literal(const char *word, std::size_t length) {
    if (std::size_t(m_end - m_at) < length || std::memcmp(m_at, word, length) != 0)
        malformed();
    m_at += length;
}

// A number next; its value when it is an integer that fits.
NumberClass Reader::number(qint64 *value) {
    const bool negative = *m_at == '-';
    if (negative)
        ++m_at;
    if (m_at >= m_end || *m_at < '0' || *m_at > '9')
        malformed();
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*m_at == '0') {
        ++m_at;
    } else {
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9') {
            const unsigned digit = unsigned(*m_at - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                overflow = true;
            else
                magnitude = magnitude * 10 + digit;
            ++m_at;
        }
    }
    bool floating = overflow;
    // One digit or more, as a fraction and an exponent need.
    const auto digits = [this] {
        if (m_at >= m_end || *m_at < '0' || *m_at > '9')
            malformed();
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
    };
    if (m_at < m_end && *m_at == '.') {
        ++m_at;
        digits();
        floating = true;
    }
    if (m_at < m_end && (*m_at == 'e' || *m_at == 'E')) {
        ++m_at;
        if (m_at < m_end && (*m_at == '+' || *m_at == '-'))
            ++m_at;
        digits();
        floating = true;
    }
    if (floating)
        return NumberClass::floating;
    constexpr auto signedMax = std::uint64_t(std::numeric_limits<qint64>::max());
    if (negative) {
        if (magnitude > signedMax + 1)
            return NumberClass::floating; // below the signed range: kept as floating point
        *value = magnitude == signedMax + 1 ? std::numeric_limits<qint64>::min()
                                            : -qint64(magnitude);
        return NumberClass::integer;
    }
    if (magnitude > signedMax)
        return NumberClass::unsignedBeyondSigned;
    *value = qint64(magnitude);
    return NumberClass::integer;
}

// A member's key, the opening quote next. Keys in plain ASCII are compared where they stand.
Key Reader::memberKey() {
    const char *from = m_at + 1;
    for (const char *at = from; at < m_end && at - from <= 16; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (c == '"') {
            m_at = at + 1;
            return keyOf(std::string_view(from, std::size_t(at - from)));
        }
        if (c == '\\' || c < 0x20 || c >= 0x80)
            break;
    }
    Bytes name;
    string(name);
    return keyOf(name.out);
}

// A member's key and its colon.
void Reader::skipKey() {
    if (peek() != '"')
        malformed();
    Discard key;
    string(key);
    expect(':');
}

// Any value, checked as strictly as the rest and kept nowhere. Nesting of any depth, without
// recursion.
void Reader::skipValue() {
    std::vector<bool> open; // true: an object
    for (;;) {
        const char c = peek();
        if (c == '{' || c == '[') {
            ++m_at;
            const char close = c == '{' ? '}' : ']';
            if (peek() == close) {
                ++m_at;
            } else {
                open.push_back(c == '{');
                if (c == '{')
                    skipKey();
                continue; // the first member's value
            }
        } else if (c == '"') {
            Discard value;
            string(value);
        } else if (c == 't') {
            literal("true", 4);
        } else if (c == 'f') {
            literal("false", 5);
        } else if (c == 'n') {
            literal("null", 4);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            qint64 ignored;
            number(&ignored);
        } else {
            malformed();
        }
        // After a value: the next member, or the end of one or more containers.
        for (;;) {
            if (open.empty())
                return;
            const char next = peek();
            if (next == ',') {
                ++m_at;
                if (open.back())
                    skipKey();
                break;
            }
            if (next != (open.back() ? '}' : ']'))
                malformed();
            ++m_at;
            open.pop_back();
        }
    }
}

std::optional<Packet::Kind> kindOf(std::string_view raw) {
    using Kind = Packet::Kind;
    switch (raw.size()) {
    case 3:
        return raw == "key" ? std::optional(Kind::key) : std::nullopt;
    case 7:
        return raw == "receipt" ? std::optional(Kind::receipt) : std::nullopt;
    case 8:
        return raw == "rejected" ? std::optional(Kind::rejected) : std::nullopt;
    case 10:
        return raw == "transcript" ? std::optional(Kind::transcript) : std::nullopt;
    case 12:
        return raw == "authenticate" ? std::optional(Kind::authenticate) : std::nullopt;
    case 13:
        return raw == "authenticated" ? std::optional(Kind::authenticated) : std::nullopt;
    default:
        return std::nullopt;
    }
}

[[noreturn]] void fail(const char *what, const char *key) {
    throw JsonError(QLatin1StringView(what) + u" \""_s + QLatin1StringView(key) + u'"');
}

void require(Type type, Type wanted, const char *key) {
    if (type == Type::absent)
        fail("missing key", key);
    if (type == Type::null)
        fail("null value for key", key);
    if (type != wanted)
        fail("mistyped value for key", key);
}

Fields Reader::readPacket() {
    if (peek() != '{') {
        skipValue();
        skipSpace();
        if (m_at != m_end)
            malformed();
        throw JsonError(u"not a JSON object"_s);
    }
    ++m_at;

    Type types[5] = {Type::absent, Type::absent, Type::absent, Type::absent, Type::absent};
    qint64 version = 0;
    NumberClass versionClass = NumberClass::integer;
    Short kind;
    Short id;
    QString text;
    qsizetype textUtf8Length = 0;
    bool success = false;

    if (peek() == '}') {
        ++m_at;
    } else {
        for (;;) {
            if (peek() != '"')
                malformed();
            const Key key = memberKey();
            expect(':');
            const char c = peek();
            if (key == Key::other) {
                skipValue();
            } else {
                Type &type = types[int(key)];
                if (c == '"') {
                    type = Type::string;
                    if (key == Key::text) {
                        // At most one UTF-16 unit per byte of the rest of the input.
                        QString value(qsizetype(m_end - m_at), Qt::Uninitialized);
                        Utf16 sink{reinterpret_cast<char16_t *>(value.data())};
                        string(sink);
                        value.truncate(qsizetype(sink.at -
                                                 reinterpret_cast<const char16_t *>(value.data())));
                        // Room taken for the rest of the input, when that is much more.
                        if (value.capacity() > 2 * value.size() + 64)
                            value.squeeze();
                        text = std::move(value);
                        textUtf8Length = sink.utf8Length;
                    } else if (key == Key::kind || key == Key::id) {
                        Short &target = key == Key::kind ? kind : id;
                        target.clear();
                        string(target);
                    } else {
                        Discard ignored;
                        string(ignored);
                    }
                } else if (c == '-' || (c >= '0' && c <= '9')) {
                    type = Type::number;
                    qint64 value = 0;
                    const NumberClass numberClass = number(&value);
                    if (key == Key::version) {
                        version = value;
                        versionClass = numberClass;
                    }
                } else if (c == 't' || c == 'f') {
                    type = Type::boolean;
                    if (c == 't')
                        literal("true", 4);
                    else
                        literal("false", 5);
                    if (key == Key::success)
                        success = c == 't';
                } else if (c == 'n') {
                    type = Type::null;
                    literal("null", 4);
                } else {
                    type = c == '{' ? Type::object : Type::array;
                    skipValue();
                }
            }
            const char next = peek();
            ++m_at;
            if (next == '}')
                break;
            if (next != ',') {
                --m_at;
                malformed();
            }
        }
    }
    skipSpace();
    if (m_at != m_end)
        malformed();

    // Then the keys, in field order, as a reader of the whole object would check them.
    require(types[int(Key::version)], Type::number, "version");
    if (versionClass == NumberClass::unsignedBeyondSigned)
        fail("integer out of range for key", "version");
    if (versionClass == NumberClass::floating)
        fail("mistyped value for key", "version");
    require(types[int(Key::kind)], Type::string, "kind");
    const std::optional<Packet::Kind> packetKind =
        kind.tooLong ? std::nullopt : kindOf(kind.view());
    if (!packetKind)
        throw JsonError(u"unknown value for key \"kind\""_s);
    require(types[int(Key::id)], Type::string, "id");
    const std::string_view idText = id.view();
    const std::optional<QUuid> packetId =
        id.tooLong ? std::nullopt
                   : Uuid::parse(QByteArrayView(idText.data(), qsizetype(idText.size())));
    if (!packetId)
        fail("invalid UUID for key", "id");
    require(types[int(Key::text)], Type::string, "text");
    require(types[int(Key::success)], Type::boolean, "success");

    return Fields{Packet{.version = version,
                         .kind = *packetKind,
                         .id = *packetId,
                         .text = std::move(text),
                         .success = success},
                  textUtf8Length};
}

} // namespace

Fields read(QByteArrayView json) {
    return Reader(json).readPacket();
}

} // namespace PacketJson
