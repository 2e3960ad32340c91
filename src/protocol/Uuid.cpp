#include "Uuid.h"

#include <array>
#include <cstring>

namespace Uuid {
namespace {

// The value of every byte as a hexadecimal digit, -1 for a byte that is none.
constexpr std::array<signed char, 256> hexValues = [] {
    std::array<signed char, 256> out{};
    for (std::size_t c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9')
            out[c] = static_cast<signed char>(c - '0');
        else if (c >= 'a' && c <= 'f')
            out[c] = static_cast<signed char>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            out[c] = static_cast<signed char>(c - 'A' + 10);
        else
            out[c] = -1;
    }
    return out;
}();

int hexValue(char c) {
    return hexValues[static_cast<unsigned char>(c)];
}

// The 16 bytes in their text order, without the allocation of toRfc4122().
std::array<unsigned char, 16> bytesOf(const QUuid &uuid) {
    std::array<unsigned char, 16> out;
    for (int i = 0; i < 4; ++i)
        out[std::size_t(i)] = static_cast<unsigned char>(uuid.data1 >> (24 - 8 * i));
    out[4] = static_cast<unsigned char>(uuid.data2 >> 8);
    out[5] = static_cast<unsigned char>(uuid.data2);
    out[6] = static_cast<unsigned char>(uuid.data3 >> 8);
    out[7] = static_cast<unsigned char>(uuid.data3);
    for (int i = 0; i < 8; ++i)
        out[std::size_t(8 + i)] = uuid.data4[i];
    return out;
}

} // namespace

QString text(const QUuid &uuid) {
    // Written digit by digit: toString() and toUpper() took longer than the rest of a receipt.
    static constexpr char16_t digits[] = u"0123456789ABCDEF";
    const std::array<unsigned char, 16> bytes = bytesOf(uuid);
    QString out(36, Qt::Uninitialized);
    char16_t *at = reinterpret_cast<char16_t *>(out.data());
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *at++ = u'-';
        const unsigned char byte = bytes[std::size_t(i)];
        *at++ = digits[byte >> 4];
        *at++ = digits[byte & 0xF];
    }
    return out;
}

// The two upper-case hexadecimal digits of every byte.
constexpr std::array<char, 512> byteDigits = [] {
    constexpr char digits[] = "0123456789ABCDEF";
    std::array<char, 512> out{};
    for (std::size_t i = 0; i < 256; ++i) {
        out[2 * i] = digits[i >> 4];
        out[2 * i + 1] = digits[i & 0xF];
    }
    return out;
}();

char *writeText(char *at, const QUuid &uuid) {
    const std::array<unsigned char, 16> bytes = bytesOf(uuid);
    const auto put = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            std::memcpy(at, &byteDigits[2 * std::size_t(bytes[std::size_t(i)])], 2);
            at += 2;
        }
    };
    put(0, 4);
    *at++ = '-';
    put(4, 6);
    *at++ = '-';
    put(6, 8);
    *at++ = '-';
    put(8, 10);
    *at++ = '-';
    put(10, 16);
    return at;
}

void appendText(QByteArray &out, const QUuid &uuid) {
    const qsizetype start = out.size();
    out.resize(start + 36);
    writeText(out.data() + start, uuid);
}

std::optional<QUuid> parse(QStringView text) {
    // QUuid::fromString alone also takes braces and other spellings; the wire knows one form.
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return std::nullopt;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') ||
                     (c >= u'A' && c <= u'F'))) {
            return std::nullopt;
        }
    }
    const QUuid uuid = QUuid::fromString(text);
    // All-zero is a valid text; anything else that comes back null did not parse.
    if (uuid.isNull() && text != QStringView(u"00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return uuid;
}

std::optional<QUuid> parse(QByteArrayView text) {
    if (text.size() != 36)
        return std::nullopt;
    std::array<char, 16> bytes;
    int at = 0;
    for (qsizetype i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[std::size_t(at++)] = char(high << 4 | low);
        i += 2;
    }
    return QUuid::fromRfc4122(QByteArrayView(bytes.data(), 16));
}

} // namespace Uuid
