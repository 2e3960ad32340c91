#include "X11TestSupport.h"

#include <poll.h>

// X11 headers last: their macros clash with Qt names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

X11TestClient::X11TestClient()
    : m_display(XOpenDisplay(nullptr)) {}

X11TestClient::~X11TestClient() {
    if (m_display) {
        XUngrabKeyboard(m_display, CurrentTime);
        XCloseDisplay(m_display);
    }
}

bool X11TestClient::grabKeyboard() {
    const int status = XGrabKeyboard(m_display, DefaultRootWindow(m_display), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    XSync(m_display, False);
    return status == GrabSuccess;
}

void X11TestClient::ungrabKeyboard() {
    XUngrabKeyboard(m_display, CurrentTime);
    XSync(m_display, False);
}

void X11TestClient::setKeyDown(quint32 keysym, bool down) {
    const int code = keycodeOf(keysym);
    if (!code)
        return;
    XTestFakeKeyEvent(m_display, unsigned(code), down ? True : False, CurrentTime);
    XSync(m_display, False);
}

int X11TestClient::keycodeOf(quint32 keysym) {
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(m_display, &minCode, &maxCode);
    for (int code = minCode; code <= maxCode; ++code) {
        if (keysymsOf(code).contains(keysym))
            return code;
    }
    return 0;
}

QList<quint32> X11TestClient::keysymsOf(int keycode) {
    int perCode = 0;
    KeySym *map = XGetKeyboardMapping(m_display, KeyCode(keycode), 1, &perCode);
    QList<quint32> syms;
    for (int i = 0; map && i < perCode; ++i)
        syms << quint32(map[i]);
    if (map)
        XFree(map);
    while (!syms.isEmpty() && syms.last() == NoSymbol)
        syms.removeLast();
    return syms;
}

void X11TestClient::setKeysyms(int keycode, const QList<quint32> &keysyms) {
    QList<KeySym> syms;
    for (quint32 sym : keysyms)
        syms << KeySym(sym);
    if (syms.isEmpty())
        syms << NoSymbol;
    XChangeKeyboardMapping(m_display, keycode, int(syms.size()), syms.data(), 1);
    XSync(m_display, False);
}

unsigned long X11TestClient::showBareWindow(const char *instance, const char *className) {
    const Window window =
        XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 160, 90, 0, 0, 0);
    if (!window)
        return 0;
    XClassHint hint;
    hint.res_name = const_cast<char *>(instance);
    hint.res_class = const_cast<char *>(className);
    XSetClassHint(m_display, window, &hint);
    XMapRaised(m_display, window);
    XSync(m_display, False);
    return window;
}

void X11TestClient::destroyWindow(unsigned long window) {
    XDestroyWindow(m_display, Window(window));
    XSync(m_display, False);
}

unsigned long X11TestClient::focusChildOf(unsigned long window) {
    const Window child = XCreateSimpleWindow(m_display, Window(window), 10, 10, 40, 20, 0, 0, 0);
    XMapWindow(m_display, child);
    XSync(m_display, False);
    XSetInputFocus(m_display, child, RevertToParent, CurrentTime);
    XSync(m_display, False);
    return child;
}

X11StalledClipboardOwner::X11StalledClipboardOwner(const QList<QByteArray> &targets)
    : m_thread([this, targets] { serve(targets); }) {}

X11StalledClipboardOwner::~X11StalledClipboardOwner() {
    m_stop = true;
    m_thread.join();
}

void X11StalledClipboardOwner::serve(QList<QByteArray> targets) {
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return;
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom targetsAtom = XInternAtom(dpy, "TARGETS", False);
    QList<Atom> offered{targetsAtom};
    for (const QByteArray &target : targets)
        offered << XInternAtom(dpy, target.constData(), False);
    const Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, clipboard, window, CurrentTime);
    XSync(dpy, False);
    m_owns = XGetSelectionOwner(dpy, clipboard) == window;
    while (!m_stop) {
        while (XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type != SelectionRequest)
                continue;
            const XSelectionRequestEvent &request = event.xselectionrequest;
            if (request.target != targetsAtom) {
                ++m_dataRequests;
                continue;
            }
            XChangeProperty(dpy, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(offered.constData()),
                            int(offered.size()));
            XEvent notify{};
            notify.xselection.type = SelectionNotify;
            notify.xselection.requestor = request.requestor;
            notify.xselection.selection = request.selection;
            notify.xselection.target = request.target;
            notify.xselection.property = request.property;
            notify.xselection.time = request.time;
            XSendEvent(dpy, request.requestor, False, NoEventMask, &notify);
            XFlush(dpy);
        }
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&fd, 1, 20);
    }
    XDestroyWindow(dpy, window);
    XCloseDisplay(dpy);
}
