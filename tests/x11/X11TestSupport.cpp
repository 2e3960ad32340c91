/*
 * Provides plain Xlib clients for the tests to work against: one that drives keyboard, key map,
 * windows and focus, two clipboard owners that answer requests incompletely or slowly, and one
 * that checks the order in which events arrive. Each opens its own connection to the server. The
 * clipboard owners do so inside a thread of their own, which polls for events until the destructor
 * sets m_stop and joins it; the test's thread sees only their flags and counters. Since Xlib
 * buffers requests, methods that change server state usually end with XSync, so the change is in
 * effect when they return.
 */
#include "X11TestSupport.h"

#include <poll.h>
#include <time.h>

// X11 headers last: their macros clash with Qt names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

// The display is null if the server cannot be reached. The destructor and hasSelectionOwner allow
// for that; the other methods need an open display.
X11TestClient::X11TestClient()
    : m_display(XOpenDisplay(nullptr)) {}

X11TestClient::~X11TestClient() {
    if (m_display) {
        // Does nothing if this client holds no grab, so whether a test released it need not be
        // tracked.
        XUngrabKeyboard(m_display, CurrentTime);
        XCloseDisplay(m_display);
    }
}

// While the grab lasts, key events go to this client and not to the focused window. Returns false
// when the server refuses, for example because another client already holds the keyboard.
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

// Presses or releases the key itself and adds no modifiers: for a keysym on the shifted level, the
// caller must hold Shift too. A pressed key stays down until a matching call with false. A keysym
// on no key is ignored.
void X11TestClient::setKeyDown(quint32 keysym, bool down) {
    const int code = keycodeOf(keysym);
    if (!code)
        return;
    XTestFakeKeyEvent(m_display, unsigned(code), down ? True : False, CurrentTime);
    XSync(m_display, False);
}

// Returns the lowest keycode that carries the keysym at any level, or 0, which is free to mean
// "none" because X keycodes start at 8. Every step asks the server, so a changed key map is seen
// at once.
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
    // perCode is the width of the server's whole table, so a key with fewer symbols comes padded
    // with NoSymbol.
    KeySym *map = XGetKeyboardMapping(m_display, KeyCode(keycode), 1, &perCode);
    QList<quint32> syms;
    for (int i = 0; map && i < perCode; ++i)
        syms << quint32(map[i]);
    if (map)
        XFree(map);
    // Only the padding at the end goes; a gap further in stays, since the position tells group and
    // level. {a, A, 0, 0} becomes {a, A}, but {0, b} is kept.
    while (!syms.isEmpty() && syms.last() == NoSymbol)
        syms.removeLast();
    return syms;
}

// Changes the key map for every client of the server, so a test should put back what keysymsOf
// returned before. An empty list is written as one NoSymbol, which lets an unused key be restored
// as well.
void X11TestClient::setKeysyms(int keycode, const QList<quint32> &keysyms) {
    QList<KeySym> syms;
    for (quint32 sym : keysyms)
        syms << KeySym(sym);
    if (syms.isEmpty())
        syms << NoSymbol;
    XChangeKeyboardMapping(m_display, keycode, int(syms.size()), syms.data(), 1);
    XSync(m_display, False);
}

// Opens a window with a class hint but no title or other properties. The hint is set before
// mapping, so that a window manager finds it when the window appears. Returns the id for
// destroyWindow.
unsigned long X11TestClient::showBareWindow(const char *instance, const char *className) {
    const Window window =
        XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 160, 90, 0, 0, 0);
    if (!window)
        return 0;
    XClassHint hint;
    // XClassHint has non-const members, but XSetClassHint only reads the strings.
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

// The server refuses focus to a window that is not viewable, so the child is mapped first, and the
// parent must already be on screen. The child is destroyed along with its parent.
unsigned long X11TestClient::focusChildOf(unsigned long window) {
    const Window child = XCreateSimpleWindow(m_display, Window(window), 10, 10, 40, 20, 0, 0, 0);
    XMapWindow(m_display, child);
    XSync(m_display, False);
    XSetInputFocus(m_display, child, RevertToParent, CurrentTime);
    XSync(m_display, False);
    return child;
}

// The thread may run before the constructor is done, so the members that serve() uses have to be
// declared, and thus initialised, ahead of m_thread.
X11StalledClipboardOwner::X11StalledClipboardOwner(const QList<QByteArray> &targets)
    : m_thread([this, targets] { serve(targets); }) {}

X11StalledClipboardOwner::~X11StalledClipboardOwner() {
    m_stop = true;
    m_thread.join();
}

// Takes the clipboard and tells which formats it offers, but leaves each request for data
// unanswered, so the requestor is kept waiting. The connection is opened here so that only this
// thread uses it.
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
    // XSetSelectionOwner reports no result, so the server is asked who owns the selection now.
    m_owns = XGetSelectionOwner(dpy, clipboard) == window;
    while (!m_stop) {
        while (XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type != SelectionRequest)
                continue;
            const XSelectionRequestEvent &request = event.xselectionrequest;
            // Not even a refusal is sent: that would be an answer and would end the requestor's
            // wait.
            if (request.target != targetsAtom) {
                ++m_dataRequests;
                continue;
            }
            // For format 32 Xlib expects an array of longs, which Atom is, also where long has 64
            // bits. The property is written before the notification, because the requestor reads
            // it on receiving that.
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
        // Reached only with an empty event queue: events Xlib had already read would not wake
        // poll. The timeout makes the loop look at m_stop about every 20 ms, which bounds the join
        // in the destructor.
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&fd, 1, 20);
    }
    XDestroyWindow(dpy, window);
    XCloseDisplay(dpy);
}

X11TricklingClipboardOwner::X11TricklingClipboardOwner(int chunkBytes, int intervalMs,
                                                       QByteArray text)
    : m_thread([this, chunkBytes, intervalMs, text = std::move(text)] {
        serve(chunkBytes, intervalMs, text);
    }) {}

X11TricklingClipboardOwner::~X11TricklingClipboardOwner() {
    m_stop = true;
    m_thread.join();
}

// Sends the text by the INCR protocol: it announces the transfer, then waits for the requestor to
// delete the property before each chunk, and adds intervalMs to that. With an empty text it
// repeats a chunk of "x" without end.
void X11TricklingClipboardOwner::serve(int chunkBytes, int intervalMs, const QByteArray &text) {
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return;
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom targetsAtom = XInternAtom(dpy, "TARGETS", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom incr = XInternAtom(dpy, "INCR", False);
    const Atom offered[] = {targetsAtom, utf8};
    const Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, clipboard, window, CurrentTime);
    XSync(dpy, False);
    m_owns = XGetSelectionOwner(dpy, clipboard) == window;

    // The transfers under way: the requestor's window and property, and when the next chunk is
    // due (0: once the requestor has taken the last one).
    struct Transfer {
        Window requestor;
        Atom property;
        long long dueMs;
        qsizetype sent = 0; // bytes of the text
        // Set once the empty chunk is written; the entry stays in the list but sends nothing more.
        bool ended = false;
    };
    QList<Transfer> transfers;
    const QByteArray chunk(chunkBytes, 'x');
    const auto nowMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    };
    // Passing None as the property tells the requestor that the conversion was refused. Flushing
    // is left to the caller.
    const auto notify = [&](const XSelectionRequestEvent &request, Atom property) {
        XEvent answer{};
        answer.xselection.type = SelectionNotify;
        answer.xselection.requestor = request.requestor;
        answer.xselection.selection = request.selection;
        answer.xselection.target = request.target;
        answer.xselection.property = property;
        answer.xselection.time = request.time;
        XSendEvent(dpy, request.requestor, False, NoEventMask, &answer);
    };
    while (!m_stop) {
        while (XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type == SelectionRequest) {
                const XSelectionRequestEvent &request = event.xselectionrequest;
                if (request.target == targetsAtom) {
                    XChangeProperty(dpy, request.requestor, request.property, XA_ATOM, 32,
                                    PropModeReplace,
                                    reinterpret_cast<const unsigned char *>(offered), 2);
                    notify(request, request.property);
                } else if (request.target == utf8) {
                    ++m_dataRequests;
                    // Without a text, far more than will ever be sent: the transfer never
                    // ends by itself.
                    const long size = text.isEmpty() ? 64L * 1024 * 1024 : long(text.size());
                    // Deletions on the requestor's window are reported only after this, so it has
                    // to precede the notification; otherwise a quick requestor could delete the
                    // property unseen and the transfer would stall.
                    XSelectInput(dpy, request.requestor, PropertyChangeMask);
                    XChangeProperty(dpy, request.requestor, request.property, incr, 32,
                                    PropModeReplace, reinterpret_cast<const unsigned char *>(&size),
                                    1);
                    notify(request, request.property);
                    // Starts with dueMs at 0: the first chunk waits until the requestor has
                    // deleted the INCR announcement.
                    transfers.append({request.requestor, request.property, 0});
                } else {
                    notify(request, None);
                }
                // Writing a chunk raises PropertyNotify too, with the state PropertyNewValue; only
                // a deletion means that the requestor has taken the data.
                XFlush(dpy);
            } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
                for (Transfer &transfer : transfers)
                    if (transfer.requestor == event.xproperty.window &&
                        transfer.property == event.xproperty.atom && transfer.dueMs == 0)
                        transfer.dueMs = nowMs() + intervalMs;
            }
        }
        for (Transfer &transfer : transfers) {
            if (!transfer.ended && transfer.dueMs != 0 && nowMs() >= transfer.dueMs) {
                transfer.dueMs = 0;
                // The text's next chunk, and after its last one the empty end.
                const QByteArray next =
                    text.isEmpty() ? chunk : text.mid(transfer.sent, chunkBytes);
                // With 10 bytes of text and chunks of 4, the sizes are 4, 4, 2 and 0. The empty
                // one sets ended, and m_chunksSent counts it too, giving 4.
                transfer.sent += next.size();
                transfer.ended = !text.isEmpty() && next.isEmpty();
                XChangeProperty(dpy, transfer.requestor, transfer.property, utf8, 8,
                                PropModeReplace,
                                reinterpret_cast<const unsigned char *>(next.constData()),
                                int(next.size()));
                ++m_chunksSent;
                XFlush(dpy);
            }
        }
        // Due times are checked once per round, so a chunk can leave up to about 20 ms after its
        // interval has passed.
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&fd, 1, 20);
    }
    XDestroyWindow(dpy, window);
    XCloseDisplay(dpy);
}

bool X11TestClient::hasSelectionOwner(const char *selection) {
    if (!m_display)
        return false;
    return XGetSelectionOwner(m_display, XInternAtom(m_display, selection, False)) != None;
}

X11FormatsAsker::X11FormatsAsker()
    : m_display(XOpenDisplay(nullptr))
    , m_other(XOpenDisplay(nullptr)) {
    if (m_display)
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0,
                                       0);
    // The server keeps no order between two connections, so the window must exist there before
    // m_other sends anything to it.
    if (m_display)
        XSync(m_display, False);
}

X11FormatsAsker::~X11FormatsAsker() {
    if (m_other)
        XCloseDisplay(m_other);
    if (m_display) {
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
}

// Only sends the request and does not wait. The SelectionNotify arrives at m_window later; if
// nobody owns the clipboard, the server sends one itself.
void X11FormatsAsker::ask() {
    XConvertSelection(m_display, XInternAtom(m_display, "CLIPBOARD", False),
                      XInternAtom(m_display, "TARGETS", False),
                      XInternAtom(m_display, "QC_ASKED", False), m_window, CurrentTime);
    XFlush(m_display);
}

// Puts a marker event into the queue of m_window from the second connection. With an empty event
// mask it goes to the client that created the window. XSync makes sure the server has handled it
// before first() looks.
void X11FormatsAsker::sendLater() {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = m_window;
    message.xclient.message_type = XInternAtom(m_other, "QC_LATER", False);
    message.xclient.format = 32;
    XSendEvent(m_other, m_window, False, NoEventMask, &message);
    XSync(m_other, False);
}

// Tells whether the clipboard's answer or the marker of sendLater() came first, or that neither
// has arrived.
X11FormatsAsker::First X11FormatsAsker::first() {
    // Both were sent before this round trip: what the server delivered is in the queue now.
    XSync(m_display, False);
    First seen = First::nothing;
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        // Goes on reading after the first hit, so that leftovers do not count in the next round.
        if (seen != First::nothing)
            continue;
        if (event.type == SelectionNotify)
            seen = First::answer;
        else if (event.type == ClientMessage)
            seen = First::later;
    }
    return seen;
}
