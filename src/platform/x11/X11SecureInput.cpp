#include "X11SecureInput.h"

#include "X11Display.h"

// X11 headers last: their macros clash with Qt names.
#include <X11/Xlib.h>

X11SecureInput::X11SecureInput(X11Display &display)
    : m_display(display) {}

bool X11SecureInput::isEnabled() {
    Display *dpy = m_display.display();
    // Unable to ask: assume the worst rather than type blind.
    if (!dpy)
        return true;
    const int status = XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) {
        XUngrabKeyboard(dpy, CurrentTime);
        XSync(dpy, False);
        return false;
    }
    // AlreadyGrabbed is the answer we look for; GrabFrozen (another client froze the keyboard)
    // and the rest mean the keyboard is not ours to drive either.
    return true;
}
