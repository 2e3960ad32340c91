#pragma once

#include "DirectTransport.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

// A receiver seen on the local network: who it is (from its instance name) and where.
struct FoundReceiver {
    DirectTransport::NearbyPeer peer;
    QString instanceName;
    QString host;
    QString address;
    quint16 port = 0;
};

// Browses for receivers with DNS-SD for a while, on a local event loop.
class ReceiverFinder {
public:
    struct Result {
        QList<FoundReceiver> receivers; // one per identity, in the order first resolved
        std::optional<QString> error;   // DNS-SD could not be used (e.g. no Avahi daemon)
    };

    // Browses for at most durationMs, and stops early once enough() is true for what was found.
    static Result browse(int durationMs,
                         const std::function<bool(const QList<FoundReceiver> &)> &enough = {});
};
