#pragma once

#include "UserFacingError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUuid>

#include <optional>

// The one message record between the phone and the receiver, carried as one JSON object in one
// frame.
struct Packet {
    enum class Kind { authenticate, authenticated, transcript, key, receipt, rejected };

    static constexpr qint64 currentVersion = 1;
    static constexpr qsizetype maximumEncodedLength = 96000;
    static constexpr qsizetype maximumTextLength = 64000; // UTF-8 bytes

    // A packet that is well-formed JSON but breaks a rule of the protocol. Carries no text of
    // its own: whoever meets it reports its own message.
    class ProtocolError : public UserFacingError {
    public:
        enum Case { invalid };
        QString localizedDescription() const override;
    };

    qint64 version = currentVersion;
    Kind kind = Kind::transcript;
    QUuid id = QUuid::createUuid();
    QString text;
    bool success = false;

    // Compact JSON with the five keys; the id in upper-case text form. Never fails. With
    // headroom, that many bytes (left unset) come first, so that a frame header can be
    // written in front without another buffer.
    QByteArray encode(qsizetype headroom = 0) const;
    // Parses and validates one frame payload. Throws ProtocolError or JsonError; never returns
    // a partly filled packet.
    static Packet decode(QByteArrayView bytes);

    static QString rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(QStringView raw);

    friend bool operator==(const Packet &, const Packet &) = default;
};
