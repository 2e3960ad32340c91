#pragma once

#include <QList>
#include <QtGlobal>

class X11Display;

// The Xlib side of synthetic key presses, kept apart from the port (whose KeySym names clash
// with Xlib's). Keysyms and keycodes as plain numbers.
namespace X11Keyboard {

// The keycode that produces keysym in the current keymap, 0 when none does.
int keycodeFor(X11Display &display, quint32 keysym);
// A keycode without any keysym, not one of taken; 0 when the keymap has none.
int spareKeycode(X11Display &display, const QList<int> &taken);
// Puts keysym (and its upper case at the shifted level) on keycode. False on failure, in which
// case the keycode is left empty.
bool mapKeycode(X11Display &display, int keycode, quint32 keysym);
// Takes every keysym off keycode again.
void unmapKeycode(X11Display &display, int keycode);
// Releases the modifier keys that are down, then presses the modifiers, key down, key up and
// the modifiers up in reverse order, and waits until the server has them.
void postPress(X11Display &display, int keycode, const QList<int> &modifierKeycodes);

} // namespace X11Keyboard
