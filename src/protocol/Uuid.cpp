#include "Uuid.h"

namespace Uuid {

QString text(const QUuid &uuid) {
    // Written digit by digit: toString() and toUpper() took longer than the rest of a receipt.
    static constexpr char16_t digits[] = u"0123456789ABCDEF";
    const QByteArray bytes = uuid.toRfc4122();
    QString out(36, Qt::Uninitialized);
    char16_t *at = reinterpret_cast<char16_t *>(out.data());
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *at++ = u'-';
        const auto byte = static_cast<unsigned char>(bytes[i]);
        *at++ = digits[byte >> 4];
        *at++ = digits[byte & 0xF];
    }
    return out;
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

} // namespace Uuid
