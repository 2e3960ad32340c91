/*
 * Turns the contents of protected frames into bytes: one type byte, then JSON. plaintext() and
 * read() are counterparts and must change together, while pagePacketPlaintext() writes the other
 * type without looking at the JSON it is given.
 */
#include "PageReady.h"

#include "PageProtocol.h"
#include "Uuid.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

QByteArray PageReady::plaintext() const {
    QJsonObject object{
        {u"receiver"_s, Uuid::text(receiver)}, {u"name"_s, name},
        {u"version"_s, version},              {u"device"_s, Uuid::text(device)},
        {u"deviceName"_s, deviceName},
    };
    // Left out rather than written empty, since read() refuses a present key that is not 32 bytes
    // long.
    if (!key.isEmpty())
        object.insert(u"key"_s, QString::fromLatin1(key.toBase64()));
    return QByteArray(1, char(PageProtocol::Plaintext::ready)) +
           QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<PageReady> PageReady::read(QByteArrayView plaintext) {
    if (plaintext.isEmpty() || quint8(plaintext[0]) != quint8(PageProtocol::Plaintext::ready))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(plaintext.sliced(1).toByteArray());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // A missing field reads as undefined, which is no string either, so absent and mistyped fields
    // are refused alike.
    for (const auto &field : {u"receiver"_s, u"name"_s, u"version"_s, u"device"_s, u"deviceName"_s})
        if (!object.value(field).isString())
            return std::nullopt;
    PageReady ready;
    const auto receiver = Uuid::parse(object.value(u"receiver"_s).toString());
    const auto device = Uuid::parse(object.value(u"device"_s).toString());
    if (!receiver || !device)
        return std::nullopt;
    ready.receiver = *receiver;
    ready.device = *device;
    ready.name = object.value(u"name"_s).toString();
    ready.version = object.value(u"version"_s).toString();
    ready.deviceName = object.value(u"deviceName"_s).toString();
    if (object.contains(u"key"_s)) {
        // Without the abort option Qt skips bad characters; with it the result tests false. A key
        // of 32 bytes is 44 characters of Base64.
        const auto key = QByteArray::fromBase64Encoding(
            object.value(u"key"_s).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!object.value(u"key"_s).isString() || !key || key.decoded.size() != PageProtocol::keyLength)
            return std::nullopt;
        ready.key = key.decoded;
    }
    return ready;
}

QByteArray pagePacketPlaintext(QByteArrayView packetJson) {
    QByteArray out;
    // One byte more for the type, so the appends need no second allocation.
    out.reserve(packetJson.size() + 1);
    out.append(char(PageProtocol::Plaintext::packet));
    out.append(packetJson.data(), packetJson.size());
    return out;
}
