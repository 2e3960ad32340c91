#include "X11Workspace.h"

#include "DesktopEntryNames.h"
#include "L10n.h"
#include "X11Display.h"

#include <QCoreApplication>

// X11 headers last: their macros clash with Qt names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

namespace {

// The top-level window (child of the root) that holds window, or None.
Window topLevelOf(Display *dpy, Window window) {
    const Window root = DefaultRootWindow(dpy);
    // Bounded: a broken tree must not spin.
    for (int depth = 0; depth < 64 && window != None && window != root; ++depth) {
        Window rootReturn = None, parent = None;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(dpy, window, &rootReturn, &parent, &children, &count))
            return None;
        if (children)
            XFree(children);
        if (parent == root)
            return window;
        window = parent;
    }
    return None;
}

// Under a reparenting window manager the top-level window is its frame; the application's own
// window below it carries WM_STATE (ICCCM). Breadth first, bounded.
Window clientWindowOf(X11Display &x11, Window topLevel) {
    Display *dpy = x11.display();
    QList<Window> queue{topLevel};
    for (int visited = 0; !queue.isEmpty() && visited < 256; ++visited) {
        const Window window = queue.takeFirst();
        if (!x11.windowProperty(window, "WM_STATE", AnyPropertyType).isEmpty())
            return window;
        Window rootReturn = None, parent = None;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(dpy, window, &rootReturn, &parent, &children, &count))
            continue;
        for (unsigned int i = 0; i < count; ++i)
            queue.append(children[i]);
        if (children)
            XFree(children);
    }
    return topLevel;
}

// A window manager that follows the EWMH says so on the root window, and its check window
// points to itself.
bool hasEwmhWindowManager(X11Display &x11, Window root) {
    const QList<unsigned long> check =
        x11.cardinalProperty(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (check.isEmpty() || !check.first())
        return false;
    const QList<unsigned long> self =
        x11.cardinalProperty(check.first(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return !self.isEmpty() && self.first() == check.first();
}

qint64 clientPid(Display *dpy, Window window) {
    XResClientIdSpec spec;
    spec.client = window;
    spec.mask = XRES_CLIENT_ID_PID_MASK;
    long count = 0;
    XResClientIdValue *ids = nullptr;
    qint64 pid = 0;
    if (XResQueryClientIds(dpy, 1, &spec, &count, &ids) == Success) {
        for (long i = 0; i < count && pid <= 0; ++i)
            pid = XResGetClientPid(&ids[i]);
        XResClientIdsDestroy(count, ids);
    }
    return pid > 0 ? pid : 0;
}

} // namespace

X11Workspace::X11Workspace(X11Display &display, DesktopEntryNames &names)
    : m_display(display)
    , m_names(names) {}

qint64 X11Workspace::ownProcessId() const {
    return QCoreApplication::applicationPid();
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
    Display *dpy = m_display.display();
    if (!dpy)
        return std::nullopt;
    const Window root = DefaultRootWindow(dpy);

    Window window = None;
    if (hasEwmhWindowManager(m_display, root)) {
        const QList<unsigned long> active =
            m_display.cardinalProperty(root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (!active.isEmpty())
            window = active.first();
    } else {
        // No window manager that says: the input focus and its top-level window.
        Window focus = None;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        if (focus != None && focus != PointerRoot)
            window = topLevelOf(dpy, focus);
        if (window != None)
            window = clientWindowOf(m_display, window);
    }
    if (window == None || window == root)
        return std::nullopt;

    // A window may vanish between the questions; its errors must not be blamed on the next one.
    XSync(dpy, False);
    m_display.markErrors();
    qint64 pid = 0;
    const QList<unsigned long> pids =
        m_display.cardinalProperty(window, "_NET_WM_PID", XA_CARDINAL);
    if (!pids.isEmpty())
        pid = qint64(pids.first());
    if (pid <= 0 && m_display.hasXRes())
        pid = clientPid(dpy, window);
    XSync(dpy, False);
    if (pid <= 0 || m_display.errorsSinceMark() > 0)
        return std::nullopt;

    RunningApplication application;
    application.processId = pid;

    // WM_CLASS: instance and class, each NUL-terminated.
    const QByteArray wmClass = m_display.windowProperty(window, "WM_CLASS", XA_STRING);
    const QList<QByteArray> parts = wmClass.split('\0');
    const QString instance = parts.size() > 0 ? QString::fromLocal8Bit(parts.at(0)) : QString();
    const QString className = parts.size() > 1 ? QString::fromLocal8Bit(parts.at(1)) : QString();
    application.windowClass = instance;
    application.localizedName = m_names.nameFor(instance, className, L10n::languageCode());
    // No entry for the window class: the entry that runs the process's executable.
    if (!application.localizedName) {
        const QString title = QString::fromUtf8(
            m_display.windowProperty(window, "_NET_WM_NAME", AnyPropertyType));
        application.localizedName = m_names.nameForProcess(pid, title, L10n::languageCode());
    }
    if (!application.localizedName && !className.isEmpty())
        application.localizedName = className;
    return application;
}
