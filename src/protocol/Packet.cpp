#include "Packet.h"

#include "Json.h"
#include "PacketJson.h"
#include "L10n.h"
#include "RemoteKey.h"
#include "Uuid.h"

#include <array>
#include <charconv>
#include <cstring>

using namespace Qt::StringLiterals;

namespace {

constexpr std::array<QStringView, 6> kindRawValues{u"authenticate", u"authenticated", u"transcript",
                                                   u"key",          u"receipt",       u"rejected"};

bool isWhitespaceOrNewline(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85)
        return true;
    switch (QChar::category(c)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// Whether anything is left once leading and trailing whitespace and newlines are trimmed.
bool hasNonWhitespace(QStringView text) {
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < size &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            c = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
            ++i;
        }
        if (!isWhitespaceOrNewline(c))
            return true;
    }
    return false;
}

} // namespace

QString Packet::ProtocolError::localizedDescription() const {
    return L10n::text(u"收到无效数据，已关闭连接"_s);
}

QString Packet::rawValue(Kind kind) {
    return kindRawValues[std::size_t(kind)].toString();
}

std::optional<Packet::Kind> Packet::kindFromRawValue(QStringView raw) {
    for (std::size_t i = 0; i < kindRawValues.size(); ++i) {
        if (kindRawValues[i] == raw)
            return Kind(i);
    }
    return std::nullopt;
}

QByteArray Packet::encode(qsizetype headroom) const {
    // The five keys in field order, written straight into one buffer sized for the worst case
    // of everything but the text (which appendQuoted sizes for itself); QByteArray::append
    // costs more for a few bytes than the rest of a receipt. Only the text needs escaping: the
    // kind's raw value and the id's hexadecimal digits are plain ASCII.
    static constexpr char versionKey[] = "{\"version\":";
    static constexpr char kindKey[] = ",\"kind\":\"";
    static constexpr char idKey[] = "\",\"id\":\"";
    static constexpr char textKey[] = "\",\"text\":";
    const auto put = [](char *at, const char *bytes, std::size_t n) {
        std::memcpy(at, bytes, n);
        return at + n;
    };
    QByteArray out;
    // The keys, the version, the kind and the id take at most 106 bytes.
    out.reserve(headroom + 160 + 3 * text.size()); // room for the text as appendQuoted needs it
    out.resize(headroom + 128);
    char *at = out.data() + headroom;
    at = put(at, versionKey, sizeof versionKey - 1);
    at = std::to_chars(at, at + 20, version).ptr;
    at = put(at, kindKey, sizeof kindKey - 1);
    for (const QChar c : kindRawValues[std::size_t(kind)])
        *at++ = char(c.unicode());
    at = put(at, idKey, sizeof idKey - 1);
    at = Uuid::writeText(at, id);
    at = put(at, textKey, sizeof textKey - 1);
    out.truncate(qsizetype(at - out.constData()));
    // A receipt's text is most often the one before: its JSON form is kept.
    thread_local QString lastText;
    thread_local QByteArray lastQuoted;
    if (text.size() <= 256 && text == lastText) {
        Json::appendRaw(out, lastQuoted);
    } else {
        const qsizetype from = out.size();
        Json::appendQuoted(out, text);
        if (text.size() <= 256) {
            lastText = text;
            lastQuoted = out.sliced(from);
        }
    }
    Json::appendRaw(out, success ? QByteArrayView(",\"success\":true}")
                                 : QByteArrayView(",\"success\":false}"));
    return out;
}

Packet Packet::decode(QByteArrayView bytes) {
    if (bytes.size() > maximumEncodedLength)
        throw ProtocolError();

    PacketJson::Fields fields = PacketJson::read(bytes);
    Packet &packet = fields.packet;
    if (packet.version != currentVersion)
        throw ProtocolError();
    if (fields.textUtf8Length > maximumTextLength)
        throw ProtocolError();
    if (packet.kind == Kind::key && !RemoteKey::fromRawValue(packet.text))
        throw ProtocolError();
    if (packet.kind == Kind::transcript && !hasNonWhitespace(packet.text))
        throw ProtocolError();
    return std::move(packet);
}
