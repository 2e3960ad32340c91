#pragma once

// A peer link on fakes with virtual time, and phones on fake connections driven the way the real
// back ends behave: offered before TLS, ready once the handshake is done, bytes in frames.

#include "DirectTransport.h"
#include "DirectWire.h"
#include "FakeConnection.h"
#include "FakeDefaults.h"
#include "FakeListener.h"
#include "FakeScheduler.h"
#include "FakeSecretStore.h"
#include "FakeSecureRandom.h"
#include "L10n.h"
#include "NetworkError.h"
#include "Packet.h"
#include "PairingRecords.h"
#include "PairingVault.h"
#include "PeerLink.h"
#include "Uuid.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace rig {

using namespace Qt::StringLiterals;

inline const SecretStore::Query receiverQuery{PairingVault::service, u"receiver"_s};

// The interface language of every link test: English, so that a lookup shows.
inline FakeDefaults &englishDefaults() {
    static FakeDefaults defaults;
    defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
    return defaults;
}

inline Packet authenticatePacket(const PairingHello &hello) {
    Packet packet;
    packet.kind = Packet::Kind::authenticate;
    packet.text = QString::fromUtf8(hello.encode());
    return packet;
}

inline Packet textPacket(const QString &text, const QUuid &id = QUuid::createUuid()) {
    Packet packet;
    packet.kind = Packet::Kind::transcript;
    packet.id = id;
    packet.text = text;
    return packet;
}

// 8 little-endian bytes: what makePairingCode reads for one draw.
inline QByteArray drawBytes(quint64 value) {
    QByteArray bytes(8, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// A phone on one fake connection.
class Phone {
public:
    explicit Phone(QUuid identity = QUuid::createUuid())
        : identity(identity) {}

    // Offers a new connection to listener (as the back end does on accept, before TLS).
    void connectTo(FakeListener *listener) {
        QVERIFY(listener);
        auto *made = new FakeConnection;
        connection = made;
        listener->offer(std::unique_ptr<Connection>(made));
    }
    // Offered and started: the link took it as its channel.
    bool accepted() const { return connection && connection->startCount == 1; }
    // The TLS handshake succeeded under identity (by default the phone's own; "pair" for a
    // pairing).
    void ready(const QString &offered = QString()) {
        connection->identity = offered.isNull() ? Uuid::text(identity) : offered;
        connection->deliverState(Connection::State::ready);
    }
    void connectReady(FakeListener *listener, const QString &offered = QString()) {
        connectTo(listener);
        QVERIFY(accepted());
        ready(offered);
    }
    void send(const Packet &packet) {
        QVERIFY(connection && connection->hasPendingReceive());
        connection->completeReceive(DirectWire::frame(packet.encode()));
    }
    void sendHello(const std::optional<QString> &code, const std::optional<QString> &token) {
        send(authenticatePacket(PairingHello{identity, code, token}));
    }
    // The phone closes its side between frames.
    void hangUp() { connection->completeReceive(std::nullopt, true); }
    // The TLS handshake fails on the key of the identity offered (by default a wrong code):
    // the back end reports waiting with a TLS error.
    void failTls(const QString &offered = u"pair"_s) {
        connection->identity = offered;
        NetworkError error(NetworkError::Domain::tls, 20, u"TLS alert: bad record mac"_s);
        error.setHandshakeFault(NetworkError::HandshakeFault::wrongKey);
        connection->deliverState(Connection::State::waiting, error);
    }
    // A TLS handshake that ends otherwise: fault says how far the peer got.
    void failTlsWith(NetworkError::HandshakeFault fault, const QString &offered = QString(),
                     const QString &text = u"TLS alert: unknown psk identity"_s) {
        connection->identity = offered;
        NetworkError error(NetworkError::Domain::tls, 115, text);
        error.setHandshakeFault(fault);
        connection->deliverState(Connection::State::waiting, error);
    }
    bool cancelled() const { return connection && connection->cancelCount > 0; }

    // Everything the receiver sent to this phone, decoded.
    QList<Packet> received() const {
        QList<Packet> packets;
        if (!connection)
            return packets;
        for (const QByteArray &frame : connection->sentContents())
            packets.append(Packet::decode(frame.mid(4)));
        return packets;
    }
    std::optional<PairingWelcome> welcome() const {
        for (const Packet &packet : received())
            if (packet.kind == Packet::Kind::authenticated)
                return PairingWelcome::decode(packet.text.toUtf8());
        return std::nullopt;
    }

    QUuid identity;
    QPointer<FakeConnection> connection;
};

// The ports and one link on them.
struct Rig {
    explicit Rig(const std::optional<PairingRecords> &stored = std::nullopt,
                 const QString &name = u"Desk"_s) {
        L10n::setDefaults(&englishDefaults());
        if (stored)
            store.items.insert(
                FakeSecretStore::key(receiverQuery),
                {stored->encode(), SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly});
        link = std::make_unique<PeerLink>(name, store, random, listeners, scheduler);
    }
    ~Rig() {
        link.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    FakeListener *listener() const { return link->hasListener() ? listeners.latest() : nullptr; }
    PairingRecords storedRecords() const {
        return PairingRecords::decode(store.items.value(FakeSecretStore::key(receiverQuery)).data);
    }
    QUuid identity() const { return link->vault()->records().identity; }

    // One failed attempt: a phone whose TLS handshake fails.
    void failAttempts(int count) {
        for (int i = 0; i < count; ++i) {
            Phone phone;
            phone.connectTo(listener());
            QVERIFY(phone.accepted());
            phone.failTls();
        }
    }
    // A new phone pairs by the current code; returns it connected.
    Phone pairNewPhone() {
        Phone phone;
        phone.connectReady(listener(), u"pair"_s);
        phone.sendHello(link->pairingCode(), std::nullopt);
        return phone;
    }

    FakeSecretStore store;
    FakeSecureRandom random;
    FakeListenerFactory listeners;
    FakeScheduler scheduler;
    std::unique_ptr<PeerLink> link;
};

inline RememberedDevice device(const QString &name, const QString &token) {
    return RememberedDevice{QUuid::createUuid(), name, token};
}

inline PairingRecords recordsWith(const QList<RememberedDevice> &devices) {
    PairingRecords records = PairingRecords::makeNew();
    for (const auto &d : devices)
        records.remember(d);
    return records;
}

// The key identities and keys the listener was built with, in order.
inline QList<DirectTransport::KeyEntry> expectedEntries(const PeerLink &link, const QString &code) {
    QList<DirectTransport::KeyEntry> entries;
    for (const auto &d : link.vault()->records().devices)
        entries.append({Uuid::text(d.id), d.token});
    if (!code.isEmpty())
        entries.append({u"pair"_s, code});
    return entries;
}

inline QString lookup(const QString &source, const QStringList &arguments = {}) {
    return L10n::text(source, arguments);
}

} // namespace rig
