#pragma once

// The secure-input port: whether some client keeps the keyboard to itself, as password prompts
// and screen lockers do.
class SecureInput {
public:
    virtual ~SecureInput() = default;
    // True when another client holds a keyboard grab (a grab of our own on the root window is
    // refused as already grabbed; a successful probe grab is released at once). Also true when
    // the display cannot be reached to ask. Called only inside a delivery, never on a timer.
    virtual bool isEnabled() = 0;
};
