#include "X11Keyboard.h"

#include "X11Display.h"

#include <array>

// X11 headers last: their macros clash with Qt names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace X11Keyboard {

int keycodeFor(X11Display &display, quint32 keysym) {
    Display *dpy = display.display();
    if (!dpy || !keysym)
        return 0;
    // Asked from the server each time: Xlib's own copy of the keymap is refreshed only by
    // reading events, which this connection does not do.
    display.drainEvents();
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    int perCode = 0;
    KeySym *map = XGetKeyboardMapping(dpy, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (!map)
        return 0;
    int found = 0;
    // The unshifted level first, as XKeysymToKeycode does.
    for (int column = 0; column < perCode && !found; ++column) {
        for (int code = minCode; code <= maxCode && !found; ++code) {
            if (map[(code - minCode) * perCode + column] == KeySym(keysym))
                found = code;
        }
    }
    XFree(map);
    return found;
}

int spareKeycode(X11Display &display, const QList<int> &taken) {
    Display *dpy = display.display();
    if (!dpy)
        return 0;
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    int perCode = 0;
    KeySym *map = XGetKeyboardMapping(dpy, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (!map)
        return 0;
    int spare = 0;
    // From the top: low keycodes belong to real keys even when the layout leaves them empty.
    for (int code = maxCode; code >= minCode && !spare; --code) {
        if (taken.contains(code))
            continue;
        bool empty = true;
        for (int j = 0; j < perCode && empty; ++j)
            empty = map[(code - minCode) * perCode + j] == NoSymbol;
        if (empty)
            spare = code;
    }
    XFree(map);
    return spare;
}

bool mapKeycode(X11Display &display, int keycode, quint32 keysym) {
    Display *dpy = display.display();
    if (!dpy)
        return false;
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(KeySym(keysym), &lower, &upper);
    KeySym syms[2] = {lower != NoSymbol ? lower : KeySym(keysym),
                      upper != NoSymbol ? upper : KeySym(keysym)};
    XSync(dpy, False);
    display.markErrors();
    XChangeKeyboardMapping(dpy, keycode, 2, syms, 1);
    XSync(dpy, False);
    if (display.errorsSinceMark() > 0 || keycodeFor(display, keysym) != keycode) {
        unmapKeycode(display, keycode);
        return false;
    }
    return true;
}

void unmapKeycode(X11Display &display, int keycode) {
    Display *dpy = display.display();
    if (!dpy)
        return;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy, keycode, 2, none, 1);
    XSync(dpy, False);
}

void postPress(X11Display &display, int keycode, const QList<int> &modifierKeycodes) {
    Display *dpy = display.display();
    if (!dpy)
        return;
    // Modifier keys that are down now would change the press (Shift+Return, Control+Left):
    // release them; the user presses them again if they still mean to.
    std::array<char, 32> keys{};
    XQueryKeymap(dpy, keys.data());
    if (XModifierKeymap *map = XGetModifierMapping(dpy)) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[i];
            if (code && (keys[code / 8] & (1 << (code % 8))))
                XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        }
        XFreeModifiermap(map);
    }
    for (int code : modifierKeycodes)
        XTestFakeKeyEvent(dpy, unsigned(code), True, CurrentTime);
    XTestFakeKeyEvent(dpy, unsigned(keycode), True, CurrentTime);
    XTestFakeKeyEvent(dpy, unsigned(keycode), False, CurrentTime);
    for (auto it = modifierKeycodes.crbegin(); it != modifierKeycodes.crend(); ++it)
        XTestFakeKeyEvent(dpy, unsigned(*it), False, CurrentTime);
    XSync(dpy, False);
}

} // namespace X11Keyboard
