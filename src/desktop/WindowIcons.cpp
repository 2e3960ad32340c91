/*
 * Takes icons from the icon theme by name or from the compiled-in resources, which are registered
 * before each load.
 */
#include "WindowIcons.h"

using namespace Qt::StringLiterals;

// Stays outside any namespace: Q_INIT_RESOURCE declares a function that would not link from inside
// one.
static void initAppResources() {
    Q_INIT_RESOURCE(desktop_icons);
}

namespace {
QIcon own(const QString &file) {
    initAppResources();
    return QIcon(u":/icons/"_s + file);
}
} // namespace

namespace WindowIcons {

// The fallback is an argument, so it is built even when the theme's icon wins.
QIcon application() {
    return QIcon::fromTheme(u"com.lanternpost.Quillcast"_s, own(u"quillcast.svg"_s));
}

QIcon header() {
    return own(u"quillcast.svg"_s);
}

QIcon phone() {
    return own(u"quillcast-phone.svg"_s);
}

bool hasSymbolicTray() {
    return QIcon::hasThemeIcon(symbolicTrayName());
}

QString symbolicTrayName() {
    return u"com.lanternpost.Quillcast-symbolic"_s;
}

QIcon tray(std::optional<bool> darkPanel) {
    // The theme's symbolic icon goes to the panel by name, and the panel recolours it.
    if (hasSymbolicTray())
        return QIcon::fromTheme(symbolicTrayName());
    // Tests for a value, not for true: false goes on to the dark icon.
    if (!darkPanel)
        return own(u"quillcast.svg"_s);
    return own(*darkPanel ? u"quillcast-tray-light.svg"_s : u"quillcast-tray-dark.svg"_s);
}

} // namespace WindowIcons
