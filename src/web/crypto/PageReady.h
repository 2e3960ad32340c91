#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUuid>

#include <optional>

// The receiver's first protected frame: who it is, and who the page is to it; after a pairing,
// also the page's device key.
struct PageReady {
    QUuid receiver;
    QString name;
    QString version;
    QUuid device;
    QString deviceName;
    QByteArray key; // empty except after a pairing

    // The whole plaintext, type byte first.
    QByteArray plaintext() const;
    // From a whole plaintext; nothing when it is not a valid ready.
    static std::optional<PageReady> read(QByteArrayView plaintext);

    friend bool operator==(const PageReady &, const PageReady &) = default;
};

// The plaintext that carries one packet's JSON.
QByteArray pagePacketPlaintext(QByteArrayView packetJson);
