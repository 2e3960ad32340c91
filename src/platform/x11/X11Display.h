#pragma once

#include <QByteArray>
#include <QList>

#include <memory>

using Display = struct _XDisplay;
using XID = unsigned long;

// The process's own connection to the X server, shared by the X11 back ends. Opened on first
// use from $DISPLAY; when no server answers, every back end reports itself unavailable and
// nothing crashes. X errors on this connection are recorded instead of ending the process.
class X11Display {
public:
    X11Display();
    ~X11Display();
    X11Display(const X11Display &) = delete;
    X11Display &operator=(const X11Display &) = delete;

    // The connection, or nullptr when the server cannot be reached (retried on the next call).
    Display *display();
    bool hasXTest();
    bool hasXRes();

    // Reads and drops the events queued for this connection (it selects none, but the server
    // sends mapping notices to every client).
    void drainEvents();

    // Counts the errors of the calls made since the last mark; call XSync before reading.
    void markErrors();
    int errorsSinceMark() const;

    // A window property as raw bytes (8, 16 or 32 bits per item as delivered by Xlib, so 32-bit
    // items come as longs); empty when absent or on error.
    QByteArray windowProperty(XID window, const char *name, XID type, int *format = nullptr);
    QList<unsigned long> cardinalProperty(XID window, const char *name, XID type);

private:
    Display *m_display = nullptr;
    int m_xtest = -1;
    int m_xres = -1;
    int m_errorsAtMark = 0;
};
