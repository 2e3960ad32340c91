#pragma once

// One receiver on the real TLS-PSK back end over loopback, the owner-only file store and real
// timers, and what the phone of the tests (PskTestClient) sends and reads. No DNS-SD: the
// listeners are ready as soon as they listen.

#include "AnswerAtOnce.h"
#include "DirectTransport.h"
#include "FakeDefaults.h"
#include "FileSecretStore.h"
#include "L10n.h"
#include "OpenSslRandom.h"
#include "Packet.h"
#include "PairingRecords.h"
#include "PairingVault.h"
#include "PeerLink.h"
#include "PskTestClient.h"
#include "Scheduler.h"
#include "TlsListener.h"
#include "Uuid.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <memory>

namespace tlsrig {

using namespace Qt::StringLiterals;

inline FakeDefaults &englishDefaults() {
    static FakeDefaults defaults;
    defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
    return defaults;
}

// What the phone does once its TLS handshake is done.
inline Packet hello(const QUuid &identity, const std::optional<QString> &code,
                    const std::optional<QString> &token) {
    Packet packet;
    packet.kind = Packet::Kind::authenticate;
    packet.text = QString::fromUtf8(PairingHello{identity, code, token}.encode());
    return packet;
}

inline std::optional<Packet> readPacket(PskTestClient &client, int timeoutMs = 5000) {
    const auto payload = client.readPacket(timeoutMs);
    if (!payload)
        return std::nullopt;
    return Packet::decode(*payload);
}

inline QString otherCode(const QString &code) {
    return code == u"0000"_s ? u"1111"_s : u"0000"_s;
}

// The ports of one receiver, and its link.
struct Receiver {
    explicit Receiver(const QString &folder)
        : store(folder) {
        L10n::setDefaults(&englishDefaults());
        link = std::make_unique<PeerLink>(u"Desk"_s, store, random, listeners, scheduler);
        link->onInput = answerAtOnce([this](const Packet &packet) {
            inputs.append(packet);
            return DeliveryOutcome{true, u"pasted: "_s + packet.text};
        });
    }
    ~Receiver() {
        link.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Starts (a link that listens already stays as it is); true when a listener listens.
    bool start() {
        link->start();
        return link->hasListener() && port() != 0;
    }
    // Starts and waits for the listener's ready report.
    bool startAndWaitReady() {
        QSignalSpy ready(link.get(), &PeerLink::listenerReady);
        link->start();
        if (!link->hasListener() || !ready.wait(5000))
            return false;
        return ready.first().at(0).value<quint16>() == port() &&
               ready.first().at(1).toString() == link->listenerName();
    }
    quint16 port() const { return link->listenerPort(); }

    FileSecretStore store;
    OpenSslRandom random;
    TlsListenerFactory listeners{TlsListener::Options{0, false}};
    QtScheduler scheduler;
    std::unique_ptr<PeerLink> link;
    QList<Packet> inputs;
};

} // namespace tlsrig
