#pragma once

#include <functional>

// The secure-input port: whether the keyboard is not ours to drive because the user is typing
// a secret elsewhere or the session is locked (a password prompt or screen locker holding the
// keyboard, the session's locked hint).
class SecureInput {
public:
    using Handler = std::function<void(bool enabled)>;
    virtual ~SecureInput() = default;
    // Tells done, exactly once (at once or later, never after this object is gone), whether
    // secure input is on. Also true when the desktop cannot be asked. Called only inside a
    // delivery, never on a timer; never waits on another application.
    virtual void isEnabled(Handler done) = 0;
};
