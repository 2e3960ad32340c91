#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QDBusPendingCallWatcher;

// The host of the page's address, in one stable form: the local host name when Avahi publishes
// it and it resolves to one of this machine's addresses, else the machine's address on the
// local network. The page's storage belongs to that exact address.
class PageAddress : public QObject {
    Q_OBJECT
public:
    explicit PageAddress(QObject *parent = nullptr);

    // Asks Avahi (over the system bus, bounded); hostChanged follows whatever it says. Called
    // again, it looks anew.
    void start();
    const QString &host() const { return m_host; }
    bool isName() const { return m_isName; }

    // The address to show when no name resolves: a private IPv4 address of an interface that
    // is up, else any IPv4 one that is not loopback, else loopback.
    static QHostAddress preferredAddress();

Q_SIGNALS:
    void hostChanged(const QString &host, bool isName);

private:
    void setHost(const QString &host, bool isName);
    void nameAnswered(QDBusPendingCallWatcher *call);
    void resolved(QDBusPendingCallWatcher *call, const QString &name);

    QString m_host;
    bool m_isName = false;
};
