#pragma once

#include <QString>

#include <functional>
#include <optional>

// An application as the desktop knows it while it has the active window.
struct RunningApplication {
    qint64 processId = 0;
    // The application's name in the user's language; absent when the desktop has none (a
    // window title is not an application name).
    std::optional<QString> localizedName;
    // The instance part of its window's class (X11's WM_CLASS: "xfce4-terminal"); empty where
    // the desktop tells none.
    QString windowClass;
    friend bool operator==(const RunningApplication &, const RunningApplication &) = default;
};

// The workspace port: which application the user is working in.
class Workspace {
public:
    virtual ~Workspace() = default;
    // The application that owns the active window, asked afresh on every call (no cache: the
    // answer is compared before and after preparing a keystroke). Absent when there is no
    // active window, its process cannot be told, or the display cannot be reached.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // Brings what frontmostApplication answers up to date where the back end learns it by
    // asking other applications, then calls done exactly once (at once where the answer is
    // always current; never after this object is gone). Never waits on an application.
    virtual void refresh(std::function<void()> done) { done(); }
    // The process id of this receiver, so that it never types into its own windows.
    virtual qint64 ownProcessId() const = 0;
};
