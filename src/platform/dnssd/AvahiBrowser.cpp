/*
 * Runs a chain of Avahi callbacks, all given this object as userdata: the client reports the
 * daemon running, which creates the browser; each new instance gets a resolver, and each address
 * found goes to onResolved. Instances are seen per interface and protocol, so one name can be
 * resolved several times. The first client or browser failure sets m_failed, which ends the work
 * for good: later callbacks report nothing and start() does nothing.
 */
#include "AvahiBrowser.h"

#include <avahi-common/address.h>
#include <avahi-common/error.h>

#include <net/if.h>

AvahiBrowser::AvahiBrowser(QObject *parent)
    : QObject(parent) {}

AvahiBrowser::~AvahiBrowser() {
    // Freeing the client frees its browser and every resolver still running.
    if (m_client)
        avahi_client_free(m_client);
}

void AvahiBrowser::start(const QString &type) {
    if (m_client || m_failed)
        return;
    // Kept as a member because the browser is created later, in clientCallback().
    m_type = type.toUtf8();
    int error = 0;
    // Without the NO_FAIL flag a missing daemon makes this return null with the reason in error.
    // The callback can run before this call returns, while m_client is still null, so it works
    // with the client it is handed.
    AvahiClient *client = avahi_client_new(m_poll.poll(), AvahiClientFlags(0),
                                           &AvahiBrowser::clientCallback, this, &error);
    if (!client) {
        fail(error);
        return;
    }
    m_client = client;
}

void AvahiBrowser::clientCallback(AvahiClient *client, AvahiClientState state, void *userdata) {
    auto *self = static_cast<AvahiBrowser *>(userdata);
    if (self->m_failed)
        return;
    if (state == AVAHI_CLIENT_FAILURE) {
        self->fail(avahi_client_errno(client));
        return;
    }
    // The running state can be reported again, after a host name change for example; the check of
    // m_browser keeps it to one browser.
    if (state != AVAHI_CLIENT_S_RUNNING || self->m_browser)
        return;
    self->m_browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                self->m_type.constData(), nullptr,
                                                AvahiLookupFlags(0), &browseCallback, self);
    if (!self->m_browser)
        self->fail(avahi_client_errno(client));
}

void AvahiBrowser::browseCallback(AvahiServiceBrowser *browser, AvahiIfIndex interface,
                                  AvahiProtocol protocol, AvahiBrowserEvent event, const char *name,
                                  const char *type, const char *domain, AvahiLookupResultFlags,
                                  void *userdata) {
    auto *self = static_cast<AvahiBrowser *>(userdata);
    if (self->m_failed)
        return;
    switch (event) {
    case AVAHI_BROWSER_NEW:
        // The resolver frees itself in its callback; the client frees any left over.
        if (!avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface,
                                        protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                        AvahiLookupFlags(0), &resolveCallback, self))
            return; // this one instance stays unresolved; the others go on
        break;
    // Told per interface and protocol too, so the same name can arrive more than once.
    case AVAHI_BROWSER_REMOVE:
        if (self->onRemoved)
            self->onRemoved(QString::fromUtf8(name));
        break;
    case AVAHI_BROWSER_FAILURE:
        self->fail(avahi_client_errno(avahi_service_browser_get_client(browser)));
        break;
    // These only mark the end of a first batch of results; browsing goes on.
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
}

void AvahiBrowser::resolveCallback(AvahiServiceResolver *resolver, AvahiIfIndex interface,
                                   AvahiProtocol, AvahiResolverEvent event, const char *name,
                                   const char *, const char *, const char *host,
                                   const AvahiAddress *address, uint16_t port, AvahiStringList *,
                                   AvahiLookupResultFlags, void *userdata) {
    auto *self = static_cast<AvahiBrowser *>(userdata);
    // A failed resolution, or one arriving after m_failed is set, skips to the free at the end and
    // is not reported.
    if (event == AVAHI_RESOLVER_FOUND && address && !self->m_failed) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        Service service;
        service.name = QString::fromUtf8(name);
        service.host = QString::fromUtf8(host ? host : "");
        service.address = QString::fromUtf8(text);
        service.port = port;
        service.interfaceIndex = interface;
        service.ipv6 = address->proto == AVAHI_PROTO_INET6;
        // A link-local IPv6 address is reachable only through its interface.
        if (service.ipv6 &&
            service.address.startsWith(QStringLiteral("fe80"), Qt::CaseInsensitive)) {
            // For example, fe80::1 seen on eth0 becomes fe80::1%eth0. If the index no longer has a
            // name, the address stays without a suffix.
            char ifname[IF_NAMESIZE] = {};
            if (if_indextoname(unsigned(interface), ifname))
                service.address += u'%' + QString::fromUtf8(ifname);
        }
        // Name, host and address are Avahi's memory and have been copied into service by now. The
        // return below keeps the resolver from being freed twice.
        avahi_service_resolver_free(resolver);
        if (self->onResolved)
            self->onResolved(service);
        return;
    }
    avahi_service_resolver_free(resolver);
}

void AvahiBrowser::fail(int avahiError) {
    if (m_failed)
        return;
    // Set before onFailed runs, so a start() or another failure from inside the handler finds it
    // set and the error is reported once.
    m_failed = true;
    if (onFailed)
        onFailed(NetworkError(NetworkError::Domain::dns, avahiError,
                              QString::fromUtf8(avahi_strerror(avahiError))));
}
