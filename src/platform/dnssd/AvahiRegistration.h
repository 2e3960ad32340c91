#pragma once

#include "NetworkError.h"
#include "QtAvahiPoll.h"

#include <QObject>
#include <QString>

#include <functional>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>

// One DNS-SD service registration with the Avahi daemon, in the default domain, on every
// interface, without TXT data. A name collision moves on to Avahi's alternative name.
// The callbacks run from the event loop (and may run from inside start() when the daemon
// cannot be reached at all).
class AvahiRegistration : public QObject {
    Q_OBJECT
public:
    explicit AvahiRegistration(QObject *parent = nullptr);
    ~AvahiRegistration() override;

    std::function<void(const QString &name)> onRegistered;
    std::function<void(const NetworkError &error)> onFailed;

    void start(const QString &name, const QString &type, quint16 port);
    // The name the service is registered (or being registered) under.
    QString registeredName() const { return m_name; }

private:
    static void clientCallback(AvahiClient *client, AvahiClientState state, void *userdata);
    static void groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata);
    void handleClient(AvahiClient *client, AvahiClientState state);
    void handleGroup(AvahiEntryGroup *group, AvahiEntryGroupState state);
    void publish(AvahiClient *client);
    void takeAlternativeName();
    void fail(int avahiError);

    QtAvahiPoll m_poll;
    AvahiClient *m_client = nullptr;
    AvahiEntryGroup *m_group = nullptr;
    QString m_name;
    QByteArray m_type;
    quint16 m_port = 0;
    bool m_failed = false;
};
