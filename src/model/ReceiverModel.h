#pragma once

#include "DeliveryLedger.h"
#include "DeliveryOutcome.h"
#include "Packet.h"
#include "ReceivedText.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class ListenerFactory;
class Pasteboard;
class PeerLink;
class Scheduler;
class SecretStore;
class SecureRandom;
class TextInjector;

// The application's one model: it owns and starts the peer link, decides what happens to every
// text and key from the phone, and publishes what the views show.
class ReceiverModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString lastText READ lastText WRITE setLastText NOTIFY lastTextChanged)
    Q_PROPERTY(QList<ReceivedText> received READ received NOTIFY receivedChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool automaticInput READ automaticInput WRITE setAutomaticInput NOTIFY
                   automaticInputChanged)

public:
    // The ports must outlive the model. hostName names the receiver to the phones ("Mac" when
    // empty). Creates the link and starts it.
    ReceiverModel(const QString &hostName, SecretStore &store, SecureRandom &random,
                  ListenerFactory &listeners, Scheduler &scheduler, TextInjector &injector,
                  Pasteboard &pasteboard, QObject *parent = nullptr);
    ~ReceiverModel() override;

    PeerLink &link() const { return *m_link; }

    // Published fields; each assignment emits its signal, also when the value is unchanged.
    const QString &lastText() const { return m_lastText; }
    void setLastText(const QString &text);
    // Newest first, at most receivedLimit texts and receivedByteLimit bytes of text: the oldest
    // leave first.
    const QList<ReceivedText> &received() const { return m_received; }
    // Texts ever added to received (also those that have left it since): tells a viewer
    // which entries are new once the list is full.
    quint64 receivedCount() const { return m_receivedCount; }
    const QString &status() const { return m_status; }
    bool automaticInput() const { return m_automaticInput; }
    void setAutomaticInput(bool on);
    // Whether texts can go into other applications now (the desktop's accessibility is on);
    // without it they only join the list, automatic input or not.
    bool canEnterText() const;

    const DeliveryLedger &ledger() const { return m_ledger; }

    static constexpr qsizetype receivedLimit = 1000;
    static constexpr qsizetype receivedByteLimit = 64 * 1024 * 1024;

    using Reply = std::function<void(DeliveryOutcome outcome)>;
    // What happens to one text or key packet of the authenticated phone; the answer, given to
    // reply at once or when the delivery into another application has completed, goes back to
    // the phone in the receipt. One delivery at a time: a packet that comes (by another link)
    // while one is under way waits for it.
    void receive(const Packet &packet, Reply reply);
    // Puts the editor's text on the clipboard.
    void copyText();
    // Asks the desktop to let this process drive other applications; what the user must do
    // next, if anything, becomes the status.
    void requestAccess();
    // What the desktop lacks from the start (a key road, for one), shown as the status until a
    // delivery or an action has its own to say; empty takes it back.
    void setStartNotice(const QString &notice);
    // Appends a received text to the editor, on a new line when the editor holds text.
    void appendToEditor(const QString &text);

Q_SIGNALS:
    void lastTextChanged(const QString &lastText);
    void receivedChanged(const QList<ReceivedText> &received);
    void statusChanged(const QString &status);
    void automaticInputChanged(bool automaticInput);

private:
    void setStatus(const QString &status);
    void addReceived(const Packet &packet);
    void deliverWaiting();
    void deliver(const Packet &packet, Reply reply);

    std::unique_ptr<PeerLink> m_link;
    QString m_lastText;
    QList<ReceivedText> m_received;
    qsizetype m_receivedBytes = 0;
    quint64 m_receivedCount = 0;
    QString m_status;
    QString m_startNotice;
    bool m_automaticInput = true;
    DeliveryLedger m_ledger;
    TextInjector &m_injector;
    // Packets waiting for the delivery in progress (of the other link).
    struct Waiting {
        Packet packet;
        Reply reply;
    };
    QList<Waiting> m_waiting;
    bool m_delivering = false;
    bool m_pumping = false;
    // Deliveries that finish after the model is gone do nothing.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
    Pasteboard &m_pasteboard;
};
