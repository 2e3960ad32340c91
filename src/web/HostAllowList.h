#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// Which Host and Origin headers the page server answers: the machine's own addresses and the
// names it is reached under, at the server's port. Anything else is a browser that was sent
// here by another site (DNS rebinding, a page open on the desktop), refused before it costs
// anything.
class HostAllowList {
public:
    HostAllowList() = default;
    HostAllowList(quint16 port, bool secure, QList<QHostAddress> addresses, QStringList names);

    // A Host header: an allowed host, with the server's port (or none when that port is the
    // scheme's default).
    bool allowsHost(QByteArrayView host) const;
    // An Origin header: the page's scheme, an allowed host and the server's port.
    bool allowsOrigin(QByteArrayView origin) const;

    quint16 port() const { return m_port; }

private:
    bool allowsAuthority(QByteArrayView authority) const;

    quint16 m_port = 0;
    bool m_secure = false;
    QList<QHostAddress> m_addresses;
    QStringList m_names; // lower case, without a trailing dot
};
