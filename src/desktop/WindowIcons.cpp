#include "WindowIcons.h"

using namespace Qt::StringLiterals;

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

QIcon application() {
    return QIcon::fromTheme(u"com.lanternpost.Quillcast"_s, own(u"quillcast.svg"_s));
}

QIcon header() {
    return own(u"quillcast.svg"_s);
}

QIcon phone() {
    return own(u"quillcast-phone.svg"_s);
}

QIcon tray(bool darkPanel) {
    const QIcon fallback =
        own(darkPanel ? u"quillcast-tray-light.svg"_s : u"quillcast-tray-dark.svg"_s);
    // A theme that draws its own symbolic icon for us (installed as
    // com.lanternpost.Quillcast-symbolic) recolours it for its panel.
    return QIcon::fromTheme(u"com.lanternpost.Quillcast-symbolic"_s, fallback);
}

} // namespace WindowIcons
