#pragma once

#include "DeleteLater.h"
#include "DeliveryOutcome.h"
#include "DirectTransport.h"
#include "LinkError.h"
#include "Packet.h"
#include "PairingRecords.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Connection;
class DirectChannel;
class Listener;
class ListenerFactory;
class PairingVault;
class Scheduler;
class SecretStore;
class SecureRandom;
class Timer;
class UserFacingError;

// The receiver's one link to the phone: the pairing vault, the advertised listener, at most one
// channel, pairing and authentication, the traffic of the authenticated phone and the status
// line. Lives on the main thread; every port passed in must outlive it. Nothing is thrown out
// of its public operations: every failure ends up in status().
class PeerLink : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<RememberedDevice> remembered READ remembered NOTIFY rememberedChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString pairingCode READ pairingCode NOTIFY pairingCodeChanged)

public:
    using LinkError = ::LinkError;
    // Answers one delivery: the outcome goes back to the phone in the receipt. Call it exactly
    // once, at once or later; a reply that comes after the phone's channel ended is dropped.
    using InputReply = std::function<void(DeliveryOutcome outcome)>;
    // Delivers one text or key packet of the authenticated phone. Runs on the main thread and
    // must not block: a delivery that waits on another application replies later. The next
    // packet is handed over only after the reply, so deliveries never overlap.
    using InputHandler = std::function<void(const Packet &packet, InputReply reply)>;

    static constexpr qint64 attemptLimit = 5;
    // Connections in their TLS handshake at once; a new one beyond that replaces the oldest
    // that has sent no ClientHello, else the oldest.
    static constexpr int handshakeLimit = 8;
    static constexpr double handshakeTimeout = 20.0;
    static constexpr double firstRetryDelay = 2.0;
    static constexpr double retryDelayCeiling = 30.0;
    // Packets of the phone waiting for the delivery in progress, at most; beyond either bound
    // the channel stops reading, so that a phone that sends faster than the target takes its
    // texts is held back by TCP instead of filling our memory.
    static constexpr qsizetype inputQueueLimit = 64;
    static constexpr qsizetype inputQueueBytes = 4 * 1024 * 1024;

    // Opens the vault for the receiver role in store (random makes its tokens and the pairing
    // codes). Never fails: without a vault the link shows why and never listens.
    PeerLink(const QString &name, SecretStore &store, SecureRandom &random,
             ListenerFactory &listeners, Scheduler &scheduler, QObject *parent = nullptr);
    ~PeerLink() override;

    InputHandler onInput;

    // Published fields; each assignment emits its signal, also when the value is unchanged.
    const QList<RememberedDevice> &remembered() const { return m_remembered; }
    const QString &status() const { return m_status; }
    const QString &pairingCode() const { return m_pairingCode; }

    const QString &name() const { return m_name; }
    const PairingVault *vault() const { return m_vault.get(); }
    const std::optional<QString> &storageError() const { return m_storageError; }
    bool authenticated() const { return m_authenticated; }
    const std::optional<QUuid> &activeID() const { return m_activeID; }
    bool isRunning() const { return m_running; }
    qint64 attempts() const { return m_attempts; }
    double retryDelay() const { return m_retryDelay; }
    bool hasListener() const { return bool(m_listener); }
    // The listener takes connections: it holds at least one key. Without one (pairing locked,
    // no remembered phone) every connection is closed at once and nothing is announced.
    bool isAccepting() const;
    // Port and registered service name of the current listener; 0 and empty without one.
    quint16 listenerPort() const;
    // Why the service is not announced on the network; empty while it is (or not yet known).
    QString notAnnouncedReason() const { return m_notAnnounced.value_or(QString()); }
    QString listenerName() const;
    // The current channel: its TLS handshake is done.
    bool hasChannel() const { return bool(m_channel); }
    // Packets of the current phone waiting for the delivery in progress.
    qsizetype pendingInputs() const { return m_inputQueue.size(); }
    // The channel has stopped reading until the queue drains.
    bool inputPaused() const;
    bool deliveryInProgress() const { return m_delivering; }
    // Connections still in their TLS handshake.
    int handshakeCount() const { return int(m_handshakes.size()); }

    // Starts listening; once, after onInput is set. Without a vault it only shows why.
    void start();
    // A new code, attempts back to 0; a phone in the middle of a handshake is cut off.
    void refreshPairingCode();
    // Removes a remembered phone and its key; disconnects it when it is the connected one.
    void forget(const QUuid &id);

    // The phone page's road (src/web) shares with this link the vault, the attempt count, the
    // status line and the one connected phone.
    bool pairingLocked() const { return m_attempts >= attemptLimit; }
    // A guess at one of the page's secrets: counted like a refused code.
    void countGuess() { countAttempt(); }
    // That guess proved right: given back.
    void returnGuess();
    // Saves a device paired on the page's road and lists it. Throws what the vault throws
    // (LinkError without a vault).
    void rememberDevice(const RememberedDevice &device);
    // A phone is connected on the page's road: false while another phone is connected.
    bool connectElsewhere(const QUuid &id, const QString &name);
    // Its connection ended (reason: for the status line).
    void disconnectedElsewhere(const QUuid &id, const QString &reason);
    const std::optional<QUuid> &elsewhereID() const { return m_elsewhereID; }

    // Four ASCII digits drawn uniformly from random. Empty when the generator fails: then no
    // code pairing is possible until the code is refreshed.
    static QString makePairingCode(SecureRandom &random);

Q_SIGNALS:
    void rememberedChanged(const QList<RememberedDevice> &remembered);
    void statusChanged(const QString &status);
    void pairingCodeChanged(const QString &pairingCode);
    // The current listener is listening (announced or not: see advertisingChanged).
    void listenerReady(quint16 port, const QString &serviceName);
    // The current listener's service is announced on the network, or not (reason says why,
    // addresses and port are what to enter on the phone by hand).
    void advertisingChanged(bool announced, const QString &reason, const QStringList &addresses,
                            quint16 port);
    // The user asked for a new code (the page's secrets follow).
    void pairingCodeRefreshed();
    // A remembered device was forgotten (its page connection, if any, must end).
    void deviceForgotten(const QUuid &id);

private:
    void setRemembered(QList<RememberedDevice> remembered);
    void setStatus(const QString &status);
    void setPairingCode(const QString &code);

    void startListener();
    // Code pairing is open: a code is shown and the attempt limit is not reached.
    bool pairingAllowed() const { return m_attempts < attemptLimit && !m_pairingCode.isEmpty(); }
    QList<DirectTransport::KeyEntry> keyEntries() const;
    void showListening();
    bool evictOldestHandshake();
    void listenerFailed(const QString &description);
    void accept(std::unique_ptr<Connection> connection);
    void advertisementChanged(Listener *listener, bool announced, const QString &reason);
    QString notAnnouncedStatus() const;
    void attach(DirectChannel *channel);
    void tlsDone(DirectChannel *channel);
    void tlsFailed(DirectChannel *channel, const QString &reason);
    void dropHandshakes();
    QString currentIdentity() const;
    struct Handshake;
    std::vector<Handshake>::iterator findHandshake(const DirectChannel *channel);
    void countAttempt();
    void scheduleRetry();
    void retryFired();
    void handshakeTimedOut(DirectChannel *channel);

    void handle(const Packet &packet);
    void deliverNext();
    void clearInputQueue();
    void updateReceiving();
    void answer(quint64 channelSerial, const QUuid &id, DeliveryOutcome outcome);
    void authenticate(const Packet &packet);
    void reject();
    void failHandshake(const UserFacingError &error);
    void markConnected(const QUuid &id, const QString &name);
    void channelClosed(const QString &reason);
    void dropChannel();

    QList<RememberedDevice> m_remembered;
    QString m_status;
    QString m_pairingCode;
    const QString m_name;
    std::unique_ptr<PairingVault> m_vault;
    std::optional<QString> m_storageError;
    LaterPtr<Listener> m_listener;
    QList<PreSharedKey> m_keys; // as given to m_listener
    // Why the service is not announced, while it is not (kept across rebuilds until the new
    // listener says otherwise, so that the status does not flicker).
    std::optional<QString> m_notAnnounced;
    LaterPtr<DirectChannel> m_channel;
    QString m_channelIdentity; // the TLS identity of m_channel
    // Accepted connections until their TLS handshake is done, oldest first, each with the
    // timer that bounds its whole authentication.
    struct Handshake {
        LaterPtr<DirectChannel> channel;
        std::unique_ptr<Timer> timer;
    };
    std::vector<Handshake> m_handshakes;
    bool m_authenticated = false;
    // Counts channels, so that a late reply can tell whether its phone is still connected.
    quint64 m_channelSerial = 0;
    QList<Packet> m_inputQueue;
    qsizetype m_queuedBytes = 0; // the texts of m_inputQueue, as held in memory
    bool m_delivering = false;
    bool m_pumping = false;
    std::optional<QUuid> m_activeID;
    std::optional<QUuid> m_elsewhereID; // the phone connected on the page's road
    bool m_running = false;
    qint64 m_attempts = 0;
    std::unique_ptr<Timer> m_connectionTimer;
    std::unique_ptr<Timer> m_retryTimer;
    double m_retryDelay = firstRetryDelay;

    SecureRandom &m_random;
    ListenerFactory &m_listeners;
    Scheduler &m_scheduler;
};
