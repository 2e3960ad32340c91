#pragma once

#include "Workspace.h"

class X11Display;
class DesktopEntryNames;

// The application of the active window: _NET_ACTIVE_WINDOW and its _NET_WM_PID (the X
// resource extension's client process id when the window does not say); without a window
// manager, the top-level window that holds the input focus. Its name comes from the desktop
// entry that matches the window's WM_CLASS, else the WM_CLASS class name.
class X11Workspace final : public Workspace {
public:
    // display and names must outlive the workspace.
    X11Workspace(X11Display &display, DesktopEntryNames &names);
    std::optional<RunningApplication> frontmostApplication() override;
    qint64 ownProcessId() const override;

private:
    X11Display &m_display;
    DesktopEntryNames &m_names;
};
