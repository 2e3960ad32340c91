/*
 * Decides whether a Host or Origin header names this server. Both checks end in allowsAuthority,
 * Origin after its scheme has been matched and cut off. That method limits the characters, splits
 * host from port, compares the port and then looks the host up among the addresses or the names. A
 * default-constructed list has port 0 and refuses everything.
 */
#include "HostAllowList.h"

using namespace Qt::StringLiterals;

namespace {

// Used both for storing and for looking up, so that "Desk.Local." and "desk.local" are the same
// name.
QString normalName(QString name) {
    name = name.toLower();
    if (name.endsWith(u'.'))
        name.chop(1);
    return name;
}

} // namespace

HostAllowList::HostAllowList(quint16 port, bool secure, QList<QHostAddress> addresses,
                             QStringList names)
    : m_port(port)
    , m_secure(secure)
    , m_addresses(std::move(addresses)) {
    for (const QString &name : names) {
        const QString normal = normalName(name);
        if (!normal.isEmpty())
            m_names.append(normal);
    }
}

bool HostAllowList::allowsHost(QByteArrayView host) const {
    return allowsAuthority(host);
}

bool HostAllowList::allowsOrigin(QByteArrayView origin) const {
    const QByteArrayView scheme = m_secure ? "https://" : "http://";
    // The opaque origin "null" fails here too, having no scheme.
    if (!origin.startsWith(scheme))
        return false;
    return allowsAuthority(origin.sliced(scheme.size()));
}

bool HostAllowList::allowsAuthority(QByteArrayView authority) const {
    if (authority.isEmpty() || m_port == 0)
        return false;
    // Only what a browser writes: a host, an optional port, nothing else (no user, no path).
    for (const char c : authority) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                        c == ']' || c == '%';
        if (!ok)
            return false;
    }
    QByteArrayView host = authority;
    QByteArrayView port;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8443" gives host
    // "::1" and port "8443".
    if (authority.front() == '[') {
        const qsizetype close = authority.indexOf(']');
        if (close < 0)
            return false;
        host = authority.sliced(1, close - 1);
        const QByteArrayView rest = authority.sliced(close + 1);
        if (!rest.isEmpty()) {
            if (rest.front() != ':')
                return false;
            port = rest.sliced(1);
        }
    } else {
        const qsizetype colon = authority.lastIndexOf(':');
        if (colon >= 0) {
            if (authority.indexOf(':') != colon)
                return false; // a bare IPv6 address is no authority
            host = authority.first(colon);
            port = authority.sliced(colon + 1);
        }
    }
    // Null means that there was no colon. "host:" leaves an empty view that is not null, and so is
    // refused below.
    if (port.isNull()) {
        if (m_port != (m_secure ? 443 : 80))
            return false;
    } else {
        bool ok = false;
        // toUInt fails on empty text, which keeps front() from being called on an empty view.
        const uint number = port.toByteArray().toUInt(&ok);
        // Leading zeros or signs are no browser's doing.
        if (!ok || number != m_port || port.front() == '0')
            return false;
    }
    if (host.isEmpty())
        return false;

    const QString text = QString::fromLatin1(host);
    QHostAddress address;
    if (address.setAddress(text)) {
        // An IPv4 address in another spelling (leading zeros, fewer dots) is refused: the
        // browser would have written it the plain way.
        if (address.protocol() == QAbstractSocket::IPv4Protocol && address.toString() != text)
            return false;
        for (const QHostAddress &own : m_addresses) {
            if (own.isEqual(address, QHostAddress::ConvertV4MappedToIPv4))
                return true;
        }
        // An address literal is not looked up among the names.
        return false;
    }
    return m_names.contains(normalName(text));
}
