#include "AvahiRegistration.h"

#include "DirectTransport.h"
#include "Uuid.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <QTimer>

namespace {
// A daemon that cannot be reached for a reason other than its absence (no system bus, a
// refused connection) is asked again after this long; its coming is noticed at once otherwise.
constexpr int reconnectMs = 5000;
} // namespace

AvahiRegistration::AvahiRegistration(QObject *parent)
    : QObject(parent) {}

AvahiRegistration::~AvahiRegistration() {
    // Freeing the client frees its entry groups and withdraws the service.
    if (m_client)
        avahi_client_free(m_client);
}

void AvahiRegistration::start(const QString &name, const QString &type, quint16 port) {
    if (m_started)
        return;
    m_started = true;
    m_name = name;
    m_type = type.toUtf8();
    m_port = port;
    connectClient();
}

void AvahiRegistration::connectClient() {
    if (m_client) {
        avahi_client_free(m_client);
        m_client = nullptr;
        m_group = nullptr; // freed with its client
    }
    int error = 0;
    // NO_FAIL: without a daemon the client waits in the connecting state and follows the daemon
    // coming and going. The client callback may run from inside avahi_client_new.
    AvahiClient *client = avahi_client_new(m_poll.poll(), AVAHI_CLIENT_NO_FAIL,
                                           &AvahiRegistration::clientCallback, this, &error);
    if (!client) {
        notAnnounced(error);
        reconnectLater(reconnectMs);
        return;
    }
    m_client = client;
}

void AvahiRegistration::reconnectLater(int milliseconds) {
    if (!m_reconnect) {
        m_reconnect = new QTimer(this);
        m_reconnect->setSingleShot(true);
        connect(m_reconnect, &QTimer::timeout, this, &AvahiRegistration::connectClient);
    }
    m_reconnect->start(milliseconds);
}

void AvahiRegistration::clientCallback(AvahiClient *client, AvahiClientState state,
                                       void *userdata) {
    static_cast<AvahiRegistration *>(userdata)->handleClient(client, state);
}

void AvahiRegistration::groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state,
                                      void *userdata) {
    static_cast<AvahiRegistration *>(userdata)->handleGroup(group, state);
}

void AvahiRegistration::handleClient(AvahiClient *client, AvahiClientState state) {
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        publish(client);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name changes; publish again once the daemon runs.
        if (m_group)
            avahi_entry_group_reset(m_group);
        break;
    case AVAHI_CLIENT_FAILURE: {
        // The daemon went away (or the bus did): a new client waits for the next one. Not from
        // inside this callback: the client is still on the stack.
        const int error = avahi_client_errno(client);
        notAnnounced(error == AVAHI_ERR_DISCONNECTED ? AVAHI_ERR_NO_DAEMON : error);
        reconnectLater(error == AVAHI_ERR_DISCONNECTED ? 0 : reconnectMs);
        break;
    }
    case AVAHI_CLIENT_CONNECTING:
        notAnnounced(AVAHI_ERR_NO_DAEMON);
        break;
    }
}

void AvahiRegistration::handleGroup(AvahiEntryGroup *group, AvahiEntryGroupState state) {
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        m_lastReason = 0;
        if (onRegistered)
            onRegistered(m_name);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        takeAlternativeName();
        publish(avahi_entry_group_get_client(group));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        notAnnounced(avahi_client_errno(avahi_entry_group_get_client(group)));
        reconnectLater(reconnectMs);
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

void AvahiRegistration::publish(AvahiClient *client) {
    if (!m_group) {
        m_group = avahi_entry_group_new(client, &AvahiRegistration::groupCallback, this);
        if (!m_group) {
            notAnnounced(avahi_client_errno(client));
            reconnectLater(reconnectMs);
            return;
        }
    }
    for (;;) {
        avahi_entry_group_reset(m_group);
        const QByteArray name = m_name.toUtf8();
        const int result = avahi_entry_group_add_service(
            m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.constData(),
            m_type.constData(), nullptr, nullptr, m_port, nullptr);
        if (result == AVAHI_ERR_COLLISION) {
            takeAlternativeName();
            continue;
        }
        if (result < 0) {
            notAnnounced(result);
            reconnectLater(reconnectMs);
            return;
        }
        break;
    }
    const int result = avahi_entry_group_commit(m_group);
    if (result < 0) {
        notAnnounced(result);
        reconnectLater(reconnectMs);
    }
}

void AvahiRegistration::takeAlternativeName() {
    // Phones read the receiver's identity from the end of the name, so an alternative name
    // changes the part before it ("Desk #2-<identity>", not "Desk-<identity> #2").
    QString head = m_name;
    QString tail;
    if (const auto peer = DirectTransport::readInstanceName(m_name)) {
        const QString identity = u'-' + Uuid::text(peer->id);
        if (m_name.endsWith(identity, Qt::CaseInsensitive)) {
            tail = m_name.last(identity.size());
            head = m_name.first(m_name.size() - identity.size());
        }
    }
    char *alternative = avahi_alternative_service_name(head.toUtf8().constData());
    if (alternative) {
        m_name = QString::fromUtf8(alternative) + tail;
        avahi_free(alternative);
    }
}

void AvahiRegistration::notAnnounced(int avahiError) {
    if (avahiError == 0)
        avahiError = AVAHI_ERR_FAILURE;
    if (avahiError == m_lastReason)
        return;
    m_lastReason = avahiError;
    if (onNotAnnounced)
        onNotAnnounced(error(avahiError));
}

NetworkError AvahiRegistration::error(int avahiError) {
    QString known;
    if (avahiError == AVAHI_ERR_NO_DAEMON)
        known = QStringLiteral("Avahi 守护进程未运行");
    return NetworkError(NetworkError::Domain::dns, avahiError,
                        QString::fromUtf8(avahi_strerror(avahiError)), known);
}
