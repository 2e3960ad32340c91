#pragma once

#include "SecureInput.h"

class X11Display;

// Another client holds the keyboard when a grab of our own on the root window is refused as
// already grabbed (password prompts, screen lockers, menus). A probe that succeeds is released
// at once, before anything else reaches the server.
class X11SecureInput final : public SecureInput {
public:
    // display must outlive this object.
    explicit X11SecureInput(X11Display &display);
    bool isEnabled() override;

private:
    X11Display &m_display;
};
