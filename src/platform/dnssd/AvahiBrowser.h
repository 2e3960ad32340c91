#pragma once

#include "NetworkError.h"
#include "QtAvahiPoll.h"

#include <QObject>
#include <QString>

#include <functional>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

// Browses one DNS-SD service type in the default domain with the Avahi daemon and resolves
// every instance it sees, on every interface. Callbacks run from the event loop (onFailed may
// run from inside start() when the daemon cannot be reached at all).
class AvahiBrowser : public QObject {
    Q_OBJECT
public:
    struct Service {
        QString name;    // the instance name
        QString host;    // the host name the instance points at
        QString address; // numeric; link-local IPv6 with "%interface"
        quint16 port = 0;
        int interfaceIndex = -1;
        bool ipv6 = false;
    };

    explicit AvahiBrowser(QObject *parent = nullptr);
    ~AvahiBrowser() override;

    std::function<void(const Service &service)> onResolved;
    std::function<void(const QString &name)> onRemoved;
    std::function<void(const NetworkError &error)> onFailed;

    void start(const QString &type);

private:
    static void clientCallback(AvahiClient *client, AvahiClientState state, void *userdata);
    static void browseCallback(AvahiServiceBrowser *browser, AvahiIfIndex interface,
                               AvahiProtocol protocol, AvahiBrowserEvent event, const char *name,
                               const char *type, const char *domain, AvahiLookupResultFlags flags,
                               void *userdata);
    static void resolveCallback(AvahiServiceResolver *resolver, AvahiIfIndex interface,
                                AvahiProtocol protocol, AvahiResolverEvent event, const char *name,
                                const char *type, const char *domain, const char *host,
                                const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                                AvahiLookupResultFlags flags, void *userdata);
    void fail(int avahiError);

    QtAvahiPoll m_poll;
    AvahiClient *m_client = nullptr;
    AvahiServiceBrowser *m_browser = nullptr;
    QByteArray m_type;
    bool m_failed = false;
};
