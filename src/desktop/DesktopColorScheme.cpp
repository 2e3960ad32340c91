#include "DesktopColorScheme.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

using namespace Qt::StringLiterals;

namespace {
const QString service = u"org.freedesktop.portal.Desktop"_s;
const QString path = u"/org/freedesktop/portal/desktop"_s;
const QString interface = u"org.freedesktop.portal.Settings"_s;
const QString appearance = u"org.freedesktop.appearance"_s;
const QString colorScheme = u"color-scheme"_s;
} // namespace

DesktopColorScheme::DesktopColorScheme(const QDBusConnection &bus, QObject *parent)
    : QObject(parent) {
    if (!bus.isConnected())
        return;
    QDBusConnection connection = bus;
    // The slot's types are looked up by name: the variant's must be known before.
    qRegisterMetaType<QDBusVariant>();
    connection.connect(service, path, interface, u"SettingChanged"_s, this,
                       SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(service, path, interface, u"Read"_s);
    read << appearance << colorScheme;
    auto *watcher = new QDBusPendingCallWatcher(connection.asyncCall(read, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        // No portal, no such setting, or no answer in time: no preference.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            set(fromPortal(reply.arguments().constFirst()));
    });
}

DesktopColorScheme::Scheme DesktopColorScheme::fromPortal(const QVariant &value) {
    QVariant inner = value;
    // Read answers a variant inside a variant; the signal carries one.
    for (int depth = 0; depth < 4 && inner.canConvert<QDBusVariant>() &&
                        inner.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        inner = inner.value<QDBusVariant>().variant();
    bool ok = false;
    const uint number = inner.toUInt(&ok);
    if (!ok)
        return Scheme::noPreference;
    if (number == 1)
        return Scheme::dark;
    if (number == 2)
        return Scheme::light;
    return Scheme::noPreference;
}

void DesktopColorScheme::onSettingChanged(const QString &nameSpace, const QString &key,
                                          const QDBusVariant &value) {
    if (nameSpace == appearance && key == colorScheme)
        set(fromPortal(QVariant::fromValue(value)));
}

void DesktopColorScheme::set(Scheme scheme) {
    if (scheme == m_scheme)
        return;
    m_scheme = scheme;
    Q_EMIT schemeChanged();
}

std::optional<bool> trayPanelIsDark(const QString &currentDesktop, DesktopColorScheme::Scheme scheme) {
    const QStringList desktops = currentDesktop.split(u':', Qt::SkipEmptyParts);
    if (desktops.contains(u"GNOME"_s, Qt::CaseInsensitive))
        return true;
    switch (scheme) {
    case DesktopColorScheme::Scheme::dark:
        return true;
    case DesktopColorScheme::Scheme::light:
        return false;
    case DesktopColorScheme::Scheme::noPreference:
        break;
    }
    // Xfce's, Cinnamon's, LXQt's and Budgie's panels are dark unless the user changed them;
    // MATE's and LXDE's are light, and a bare tray (stalonetray, trayer) is anything.
    for (const QString &dark : {u"XFCE"_s, u"X-Cinnamon"_s, u"LXQt"_s, u"Budgie"_s})
        if (desktops.contains(dark, Qt::CaseInsensitive))
            return true;
    return std::nullopt;
}
