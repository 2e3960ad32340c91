/*
 * Opens one X connection on first need and answers queries over it: extension support, window
 * properties and a count of X errors. Calls that need the server go through display(), which
 * connects, registers the connection in a process-wide error table and installs the handler that
 * fills it. The marking calls read that table, so a caller marks, makes its requests, syncs and
 * then asks for the difference.
 */
#include "X11Display.h"

#include <QHash>

// X11 headers last: their macros clash with Qt names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>

namespace {

// Errors per open connection of ours; other connections go to the handler installed before.
QHash<Display *, int> &errorCounts() {
    static QHash<Display *, int> counts;
    return counts;
}
XErrorHandler previousHandler = nullptr;

int recordError(Display *display, XErrorEvent *event) {
    auto &counts = errorCounts();
    const auto it = counts.find(display);
    if (it != counts.end()) {
        ++*it;
        return 0;
    }
    // Xlib has one error handler per process, so errors of connections not in the table must be
    // passed on here.
    return previousHandler ? previousHandler(display, event) : 0;
}

} // namespace

X11Display::X11Display() = default;

X11Display::~X11Display() {
    if (m_display) {
        errorCounts().remove(m_display);
        XCloseDisplay(m_display);
    }
}

Display *X11Display::display() {
    if (m_display)
        return m_display;
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        return nullptr;
    errorCounts().insert(m_display, 0);
    const XErrorHandler installed = XSetErrorHandler(recordError);
    // On a second open our own handler is already installed; saving it as the previous one would
    // make recordError call itself without end.
    if (installed != recordError)
        previousHandler = installed;
    // -1 means not yet asked; a new connection has to query its server again.
    m_xtest = -1;
    m_xres = -1;
    return m_display;
}

bool X11Display::hasXTest() {
    Display *dpy = display();
    if (!dpy)
        return false;
    if (m_xtest < 0) {
        int event = 0, error = 0, major = 0, minor = 0;
        m_xtest = XTestQueryExtension(dpy, &event, &error, &major, &minor) ? 1 : 0;
    }
    return m_xtest == 1;
}

bool X11Display::hasXRes() {
    Display *dpy = display();
    if (!dpy)
        return false;
    if (m_xres < 0) {
        int event = 0, error = 0, major = 0, minor = 0;
        // Client ids (and with them the process id) need version 1.2.
        m_xres = XResQueryExtension(dpy, &event, &error) && XResQueryVersion(dpy, &major, &minor) &&
                         (major > 1 || (major == 1 && minor >= 2))
                     ? 1
                     : 0;
    }
    return m_xres == 1;
}

void X11Display::drainEvents() {
    if (!m_display)
        return;
    XEvent event;
    // XNextEvent blocks on an empty queue, so XPending is checked before each read.
    while (XPending(m_display) > 0) {
        XNextEvent(m_display, &event);
        if (event.type == MappingNotify)
            XRefreshKeyboardMapping(&event.xmapping);
    }
}

void X11Display::markErrors() {
    m_errorsAtMark = m_display ? errorCounts().value(m_display) : 0;
}

int X11Display::errorsSinceMark() const {
    // With 3 errors counted at the mark and 5 now, the result is 2.
    return m_display ? errorCounts().value(m_display) - m_errorsAtMark : 0;
}

QByteArray X11Display::windowProperty(XID window, const char *name, XID type, int *format) {
    Display *dpy = display();
    if (format)
        *format = 0;
    if (!dpy || !window)
        return {};
    // True looks the atom up without creating it; a name the server has never interned cannot be a
    // property on any window.
    const Atom atom = XInternAtom(dpy, name, True);
    if (atom == None)
        return {};
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char *data = nullptr;
    // The length is in 4-byte units, so one call fetches at most 65536 * 4 = 262144 bytes.
    const int status = XGetWindowProperty(dpy, window, atom, 0, 1 << 16, False, type, &actualType,
                                          &actualFormat, &count, &remaining, &data);
    QByteArray bytes;
    if (status == Success && data && actualType != None &&
        (type == AnyPropertyType || actualType == type)) {
        // Xlib hands 32-bit items over as longs: where a long has 8 bytes, 3 items take 24 bytes,
        // not 12.
        const int itemSize = actualFormat == 32 ? int(sizeof(long)) : actualFormat / 8;
        bytes = QByteArray(reinterpret_cast<const char *>(data), qsizetype(count) * itemSize);
        if (format)
            *format = actualFormat;
    }
    if (data)
        XFree(data);
    return bytes;
}

QList<unsigned long> X11Display::cardinalProperty(XID window, const char *name, XID type) {
    int format = 0;
    const QByteArray bytes = windowProperty(window, name, type, &format);
    QList<unsigned long> values;
    // Format stays 0 when the read failed, so this also covers a missing property.
    if (format != 32)
        return values;
    const auto *items = reinterpret_cast<const unsigned long *>(bytes.constData());
    for (qsizetype i = 0; i < bytes.size() / qsizetype(sizeof(long)); ++i)
        values.append(items[i]);
    return values;
}
