#pragma once

#include "AtspiAccessibility.h"
#include "AtspiEditableText.h"
#include "DesktopEntryNames.h"
#include "SessionLock.h"
#include "QtClipboardPasteboard.h"
#include "X11Display.h"
#include "X11SecureInput.h"
#include "X11Workspace.h"
#include "XTestKeyEvents.h"

// Every X11 back end of the desktop ports, built on one display connection in the order their
// lifetimes need (the connection outlives them all). The pasteboard needs a QGuiApplication;
// without one it reports every write as refused.
struct X11Desktop {
    X11Display display;
    DesktopEntryNames names;
    X11Workspace workspace{display, names};
    SessionLock sessionLock;
    AtspiAccessibility accessibility{[this] { return display.hasXTest(); }};
    X11SecureInput secureInput{display, [this] { return sessionLock.isLocked(); }};
    XTestKeyEvents keyEvents{display};
    QtClipboardPasteboard pasteboard;
    // Texts in place, when the user chooses insertion.
    AtspiEditableText editableText{accessibility.bus()};
};
