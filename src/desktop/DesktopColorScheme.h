#pragma once

#include <optional>

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

// The desktop's light or dark preference (org.freedesktop.appearance color-scheme, read through
// the settings portal), followed as the user changes it. Read asynchronously and bounded: a
// portal that never answers leaves "no preference" and stalls nothing.
class DesktopColorScheme : public QObject {
    Q_OBJECT
public:
    enum class Scheme { noPreference, dark, light };

    // Asks bus at once (no bus: stays at no preference).
    explicit DesktopColorScheme(const QDBusConnection &bus, QObject *parent = nullptr);

    Scheme scheme() const { return m_scheme; }
    // The portal's number: 1 prefers dark, 2 prefers light, anything else no preference.
    static Scheme fromPortal(const QVariant &value);

    static constexpr int timeoutMs = 1000;

Q_SIGNALS:
    void schemeChanged();

private Q_SLOTS:
    void onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value);

private:
    void set(Scheme scheme);

    Scheme m_scheme = Scheme::noPreference;
};

// The tray glyph where the icon theme has no symbolic icon of ours to recolour: light on a
// dark panel, dark on a light one. GNOME Shell's top bar is dark in either style; elsewhere the
// panel follows the desktop's colour scheme, and without one the desktops whose panels are dark
// by default. Unknown (nullopt): a light panel is as likely as a dark one. The application's
// palette says nothing about the panel.
std::optional<bool> trayPanelIsDark(const QString &currentDesktop, DesktopColorScheme::Scheme scheme);
