#pragma once

#include "NetworkError.h"
#include "QtAvahiPoll.h"

#include <QObject>
#include <QString>

#include <functional>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>

class QTimer;

// One DNS-SD service registration with the Avahi daemon, in the default domain, on every
// interface, without TXT data. A name collision moves on to Avahi's alternative name. Nothing
// here is fatal: without a daemon it waits for one, and a daemon that goes away is waited for
// again; each time the service is not announced, onNotAnnounced says why.
// The callbacks run from the event loop (and may run from inside start()).
class AvahiRegistration : public QObject {
    Q_OBJECT
public:
    explicit AvahiRegistration(QObject *parent = nullptr);
    ~AvahiRegistration() override;

    std::function<void(const QString &name)> onRegistered;
    std::function<void(const NetworkError &reason)> onNotAnnounced;

    void start(const QString &name, const QString &type, quint16 port);
    // The name the service is registered (or being registered) under.
    QString registeredName() const { return m_name; }

    // Avahi's error as a NetworkError, with our words for the common ones.
    static NetworkError error(int avahiError);

private:
    static void clientCallback(AvahiClient *client, AvahiClientState state, void *userdata);
    static void groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata);
    void connectClient();
    void handleClient(AvahiClient *client, AvahiClientState state);
    void handleGroup(AvahiEntryGroup *group, AvahiEntryGroupState state);
    void publish(AvahiClient *client);
    void takeAlternativeName();
    void notAnnounced(int avahiError);
    void reconnectLater(int milliseconds);

    QtAvahiPoll m_poll;
    AvahiClient *m_client = nullptr;
    AvahiEntryGroup *m_group = nullptr;
    QTimer *m_reconnect = nullptr;
    QString m_name;
    QByteArray m_type;
    quint16 m_port = 0;
    bool m_started = false;
    int m_lastReason = 0; // the reason last reported, so that a repeat is not reported again
};
