#pragma once

#include "DirectTransport.h"
#include "Packet.h"
#include "PairingRecords.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class DirectChannel;

// One connection of the sender to a receiver, as the phone makes it: TLS with one key entry,
// one authenticate packet, then packets answered by receipts. The calls wait on a local event
// loop, so the tool reads as the sequence of steps it performs.
class SenderSession final : public QObject {
    Q_OBJECT
public:
    enum class Outcome { authenticated, rejected, closed, timedOut, invalidAnswer };
    struct OpenResult {
        Outcome outcome = Outcome::closed;
        QString reason;         // rejected: the receiver's text; closed: why the channel ended
        PairingWelcome welcome; // authenticated
    };

    explicit SenderSession(QObject *parent = nullptr);
    ~SenderSession() override;

    // Connects to host:port offering key, sends hello in an authenticate packet, and waits for
    // the answer (authenticated or rejected) or the end of the channel, at most timeoutMs.
    OpenResult open(const QString &host, quint16 port, const DirectTransport::KeyEntry &key,
                    const PairingHello &hello, int timeoutMs);
    // Sends the packet and waits for the receipt with its id. Nothing on time-out or when the
    // channel ends first (then reason says why).
    std::optional<Packet> exchange(const Packet &packet, int timeoutMs, QString *reason);
    bool isOpen() const;
    void close();

private:
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs);
    void wake();

    QPointer<DirectChannel> m_channel;
    QList<Packet> m_packets; // received, not yet taken
    bool m_closed = true;
    QString m_closeReason;
    QPointer<QObject> m_loop; // the waiting loop, woken by the channel's callbacks
};
