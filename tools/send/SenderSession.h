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
    // What the receiver's end of a closed channel says about the key offered.
    enum class Closing {
        other,
        wrongKey,        // it knows the identity, and the key was not its key
        unknownIdentity, // it takes no key under that identity (forgotten; pairing locked)
        afterHandshake,  // the key was right and it hung up without a word (busy with a phone)
    };
    struct OpenResult {
        Outcome outcome = Outcome::closed;
        QString reason;         // rejected: the receiver's text; closed: why the channel ended
        Closing closing = Closing::other; // closed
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
    Closing closing() const;
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs);
    void wake();

    QPointer<DirectChannel> m_channel;
    QList<Packet> m_packets; // received, not yet taken
    bool m_closed = true;
    bool m_ready = false; // the TLS handshake of the open channel is done
    QString m_closeReason;
    QPointer<QObject> m_loop; // the waiting loop, woken by the channel's callbacks
};
