#pragma once

#include <QIcon>

#include <optional>

// Our own symbols (compiled in), each behind the freedesktop theme name that a theme may
// replace it with.
namespace WindowIcons {
// The application's symbol: the window, the header, the desktop entry.
QIcon application();
QIcon header();
QIcon phone();
// The tray symbol: the icon theme's symbolic one where it has it (the panel recolours it),
// otherwise ours, light on a dark panel or dark on a light one; on a panel of unknown colour the
// application's own symbol in colour, which shows on either.
QIcon tray(std::optional<bool> darkPanel);
bool hasSymbolicTray();
QString symbolicTrayName();
} // namespace WindowIcons
