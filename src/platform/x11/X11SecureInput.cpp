#include "X11SecureInput.h"

#include "X11Display.h"

#include <QPointer>
#include <QTimer>

// X11 headers last: their macros clash with Qt names.
#include <X11/Xlib.h>

X11SecureInput::X11SecureInput(X11Display &display, std::function<bool()> sessionLocked,
                               QObject *parent)
    : QObject(parent)
    , m_display(display)
    , m_sessionLocked(std::move(sessionLocked)) {}

X11SecureInput::~X11SecureInput() {
    if (m_probeWindow)
        if (Display *dpy = m_display.display())
            XDestroyWindow(dpy, m_probeWindow);
}

X11SecureInput::Probe X11SecureInput::probe() {
    Display *dpy = m_display.display();
    if (!dpy)
        return Probe::unreachable;
    if (!m_probeWindow) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        m_probeWindow = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0,
                                      InputOnly, CopyFromParent, CWOverrideRedirect, &attributes);
        if (!m_probeWindow)
            return Probe::unreachable;
    }
    const int status =
        XGrabKeyboard(dpy, m_probeWindow, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    switch (status) {
    case GrabNotViewable:
        return Probe::free;
    case GrabSuccess:
        // Cannot happen on an unmapped window; give it back at once if a server does it.
        XUngrabKeyboard(dpy, CurrentTime);
        XSync(dpy, False);
        return Probe::free;
    case AlreadyGrabbed:
    case GrabFrozen:
        return Probe::grabbed;
    default:
        // GrabInvalidTime and the rest: nothing tells of a grab.
        return Probe::free;
    }
}

void X11SecureInput::isEnabled(Handler done) {
    check(probes, std::move(done));
}

void X11SecureInput::check(int probesLeft, Handler done) {
    if (m_sessionLocked && m_sessionLocked())
        return done(true);
    switch (probe()) {
    case Probe::free:
        return done(false);
    case Probe::unreachable:
        // Unable to ask: assume the worst rather than type blind.
        return done(true);
    case Probe::grabbed:
        break;
    }
    if (probesLeft <= 1)
        return done(true);
    QTimer::singleShot(retryDelayMs, this, [this, probesLeft, done = std::move(done)]() mutable {
        check(probesLeft - 1, std::move(done));
    });
}
