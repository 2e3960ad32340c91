/*
 * Turns the pairing state and the two handshake messages into JSON and back, and keeps the rules
 * of the device list. Each decode parses the text into one object and pulls typed fields out of
 * it, so a bad field throws before a record is returned. Each encode fills an ordered object, so
 * keys are written in the order they are set here. Changes to the list stay in memory; storing
 * them is up to the caller.
 */
#include "PairingRecords.h"

#include "Json.h"
#include "JsonError.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// A missing kind reads as a phone, but an unknown one throws instead of falling back to phone,
// which would let accepts() take the entry's token. One bad entry fails the whole decode.
RememberedDevice deviceFromJson(const nlohmann::json &value) {
    if (!value.is_object())
        throw JsonError(u"mistyped entry in \"devices\""_s);
    const std::optional<QString> kind = Json::optionalString(value, "kind");
    if (kind && *kind != u"phone"_s && *kind != u"page"_s)
        throw JsonError(u"unknown \"kind\" in \"devices\""_s);
    return RememberedDevice{
        .id = Json::requiredUuid(value, "id"),
        .name = Json::requiredString(value, "name"),
        .token = Json::requiredString(value, "token"),
        .kind = kind == u"page"_s ? RememberedDevice::Kind::page : RememberedDevice::Kind::phone,
    };
}

} // namespace

PairingRecords PairingRecords::makeNew() {
    return PairingRecords{
        .identity = QUuid::createUuid(), .devices = {}, .preferredID = std::nullopt};
}

void PairingRecords::remember(const RememberedDevice &device) {
    // Removing by id before appending keeps ids unique and moves a device that is paired again to
    // the end, where forget() looks for the next preferred one.
    devices.removeIf([&](const RememberedDevice &d) { return d.id == device.id; });
    devices.append(device);
    preferredID = device.id;
}

void PairingRecords::forget(const QUuid &id) {
    devices.removeIf([&](const RememberedDevice &d) { return d.id == id; });
    // Runs after the removal, so last() is a device that remains. With A, B, C and C preferred,
    // forgetting C prefers B, while forgetting A leaves C preferred; forgetting the only device
    // clears the preference.
    if (preferredID == id)
        preferredID = devices.isEmpty() ? std::nullopt : std::optional<QUuid>(devices.last().id);
}

bool PairingRecords::accepts(const QUuid &identity, const std::optional<QString> &token) const {
    // Without this check, an entry stored with an empty token would match an empty token from the
    // peer.
    if (!token || token->isEmpty())
        return false;
    return std::any_of(devices.cbegin(), devices.cend(), [&](const RememberedDevice &d) {
        // All three must hold for the same entry: one phone's token does not work with another
        // phone's identity.
        return d.kind == RememberedDevice::Kind::phone && d.id == identity && d.token == *token;
    });
}

QByteArray PairingRecords::encode() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const RememberedDevice &device : devices) {
        nlohmann::ordered_json entry;
        entry["id"] = Json::uuid(device.id);
        entry["name"] = Json::string(device.name);
        entry["token"] = Json::string(device.token);
        if (device.kind == RememberedDevice::Kind::page)
            entry["kind"] = "page";
        list.push_back(std::move(entry));
    }
    nlohmann::ordered_json object;
    object["identity"] = Json::uuid(identity);
    object["devices"] = std::move(list);
    if (preferredID)
        object["preferredID"] = Json::uuid(*preferredID);
    return Json::dump(object);
}

PairingRecords PairingRecords::decode(const QByteArray &json) {
    const nlohmann::json object = Json::parseObject(json);
    PairingRecords records;
    records.identity = Json::requiredUuid(object, "identity");
    // Array order is list order, so the last paired device is still last after a reload.
    for (const nlohmann::json &entry : Json::requiredArray(object, "devices"))
        records.devices.append(deviceFromJson(entry));
    records.preferredID = Json::optionalUuid(object, "preferredID");
    return records;
}

QByteArray PairingHello::encode() const {
    nlohmann::ordered_json object;
    object["identity"] = Json::uuid(identity);
    if (code)
        object["code"] = Json::string(*code);
    if (token)
        object["token"] = Json::string(*token);
    return Json::dump(object);
}

PairingHello PairingHello::decode(const QByteArray &json) {
    const nlohmann::json object = Json::parseObject(json);
    return PairingHello{
        .identity = Json::requiredUuid(object, "identity"),
        .code = Json::optionalString(object, "code"),
        .token = Json::optionalString(object, "token"),
    };
}

QByteArray PairingWelcome::encode() const {
    nlohmann::ordered_json object;
    object["identity"] = Json::uuid(identity);
    object["token"] = Json::string(token);
    return Json::dump(object);
}

PairingWelcome PairingWelcome::decode(const QByteArray &json) {
    const nlohmann::json object = Json::parseObject(json);
    return PairingWelcome{
        .identity = Json::requiredUuid(object, "identity"),
        .token = Json::requiredString(object, "token"),
    };
}
