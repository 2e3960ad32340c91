#pragma once

#include "SecureInput.h"

#include <QObject>

#include <functional>

class X11Display;

// Secure input on X11: the session is locked (asked of the session lock), or another client
// holds a keyboard grab (password prompts, screen lockers) for longer than a short retry, so
// that the brief grabs of menus opening and drags do not count.
//
// The grab is probed on a window of our own that is never mapped: the server answers
// "already grabbed" when another client holds the keyboard and "not viewable" otherwise,
// without ever activating a grab, so the focused window sees no focus change.
class X11SecureInput final : public QObject, public SecureInput {
    Q_OBJECT
public:
    // display must outlive this object. sessionLocked, when set, tells whether the session is
    // locked now (it must answer at once).
    explicit X11SecureInput(X11Display &display, std::function<bool()> sessionLocked = {},
                            QObject *parent = nullptr);
    ~X11SecureInput() override;

    void isEnabled(Handler done) override;

    static constexpr int retryDelayMs = 60;
    static constexpr int probes = 5;

    // What the probe found: no grab, a grab by another client, or no display to ask.
    enum class Probe { free, grabbed, unreachable };
    Probe probe();

private:
    void check(int probesLeft, Handler done);

    X11Display &m_display;
    std::function<bool()> m_sessionLocked;
    unsigned long m_probeWindow = 0;
};
