/*
 * Works out the host for the page's address and signals when it changes. The constructor takes an
 * interface address at once; start refreshes it and begins two asynchronous Avahi calls.
 * nameAnswered receives the local host name and asks for it to be resolved, and resolved adopts it
 * if it leads back to this machine. A failure on the way ends the chain and leaves the current
 * host as it is. Later changes go through setHost.
 */
#include "PageAddress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QNetworkInterface>

using namespace Qt::StringLiterals;

namespace {

// Given to each of the two calls separately, so together they wait about four seconds at most.
constexpr int callTimeoutMs = 2000;

bool isPrivate(const QHostAddress &address) {
    return address.isInSubnet(QHostAddress(u"10.0.0.0"_s), 8) ||
           address.isInSubnet(QHostAddress(u"172.16.0.0"_s), 12) ||
           address.isInSubnet(QHostAddress(u"192.168.0.0"_s), 16);
}

QDBusMessage avahiCall(const QString &method) {
    return QDBusMessage::createMethodCall(u"org.freedesktop.Avahi"_s, u"/"_s,
                                          u"org.freedesktop.Avahi.Server"_s, method);
}

} // namespace

PageAddress::PageAddress(QObject *parent)
    : QObject(parent)
    , m_host(preferredAddress().toString()) {}

QHostAddress PageAddress::preferredAddress() {
    QHostAddress fallback;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
            (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLinkLocal())
                continue;
            // The first private address wins at once; the first other one is merely remembered, as
            // a later interface may still have a private one.
            if (isPrivate(address))
                return address;
            if (fallback.isNull())
                fallback = address;
        }
    }
    return fallback.isNull() ? QHostAddress(QHostAddress::LocalHost) : fallback;
}

void PageAddress::start() {
    // Without a name, the address follows the network (a new Wi-Fi, a new lease).
    if (!m_isName)
        setHost(preferredAddress().toString(), false);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    // As a child of this object the watcher is destroyed with it, so an unanswered call does not
    // outlive its receiver.
    auto *call = new QDBusPendingCallWatcher(
        bus.asyncCall(avahiCall(u"GetHostNameFqdn"_s), callTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, &PageAddress::nameAnswered);
}

void PageAddress::nameAnswered(QDBusPendingCallWatcher *call) {
    // Deleted later, because this runs inside the watcher's own signal.
    call->deleteLater();
    const QDBusPendingReply<QString> reply = *call;
    if (reply.isError() || reply.value().isEmpty())
        return;
    const QString name = reply.value();
    // Published is not yet resolvable: ask for it the way a phone on the network would.
    QDBusMessage resolve = avahiCall(u"ResolveHostName"_s);
    // Interface, protocol, name, address protocol, flags: -1 is any interface and 0 is IPv4. The
    // explicit integer types matter, since D-Bus matches the argument signature.
    resolve << qint32(-1) << qint32(0) << name << qint32(0) << quint32(0);
    auto *next = new QDBusPendingCallWatcher(
        QDBusConnection::systemBus().asyncCall(resolve, callTimeoutMs), this);
    connect(next, &QDBusPendingCallWatcher::finished, this,
            [this, name](QDBusPendingCallWatcher *c) { resolved(c, name); });
}

void PageAddress::resolved(QDBusPendingCallWatcher *call, const QString &name) {
    call->deleteLater();
    const QDBusMessage reply = call->reply();
    // (interface, protocol, name, aprotocol, address, flags)
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 5)
        return;
    const QHostAddress address(reply.arguments().at(4).toString());
    // A name that leads to another machine is not adopted. An address that could not be parsed is
    // null and fails here as well.
    if (!QNetworkInterface::allAddresses().contains(address))
        return;
    setHost(name, true);
}

void PageAddress::setHost(const QString &host, bool isName) {
    if (host == m_host && isName == m_isName)
        return;
    // Stored before the signal, so that slots calling host() or isName() see the new values.
    m_host = host;
    m_isName = isName;
    Q_EMIT hostChanged(m_host, m_isName);
}
