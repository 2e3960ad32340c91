#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// Reading any of these records throws JsonError (protocol/JsonError.h) on malformed JSON, a
// missing required key, a mistyped value or an invalid UUID. Unknown keys are ignored; null
// reads as absent for optional keys. Writing is compact JSON with optional keys left out.

// One paired phone.
struct RememberedDevice {
    // A phone speaks TLS with its token; a page (a phone's browser) proves its key on the page's
    // own road, and the TLS listener never takes that key. Stored as "kind": "page"; records
    // without the key are phones.
    enum class Kind { phone, page };

    QUuid id;
    QString name;
    QString token; // a page's: its 32-byte key in standard Base64
    Kind kind = Kind::phone;

    friend bool operator==(const RememberedDevice &, const RememberedDevice &) = default;
};

// The receiver's whole pairing state.
struct PairingRecords {
    QUuid identity;
    QList<RememberedDevice> devices; // last paired last; no two share an id
    std::optional<QUuid> preferredID;

    // A fresh random identity, no devices, no preferred device.
    static PairingRecords makeNew();

    // Adds or replaces the device (moving it to the end) and makes it the preferred one.
    void remember(const RememberedDevice &device);
    // Removes the device; a removed preferred device passes the preference to the last one.
    void forget(const QUuid &id);
    // A returning phone: a non-empty token equal to the token of a remembered phone (never a
    // page's).
    bool accepts(const QUuid &identity, const std::optional<QString> &token) const;

    QByteArray encode() const;
    static PairingRecords decode(const QByteArray &json);

    friend bool operator==(const PairingRecords &, const PairingRecords &) = default;
};

// The phone's first message: its identity and either the typed code or its token.
struct PairingHello {
    QUuid identity;
    std::optional<QString> code;
    std::optional<QString> token;

    QByteArray encode() const;
    static PairingHello decode(const QByteArray &json);

    friend bool operator==(const PairingHello &, const PairingHello &) = default;
};

// The receiver's acceptance: its own identity and the token that the phone is to present.
struct PairingWelcome {
    QUuid identity;
    QString token;

    QByteArray encode() const;
    static PairingWelcome decode(const QByteArray &json);

    friend bool operator==(const PairingWelcome &, const PairingWelcome &) = default;
};
