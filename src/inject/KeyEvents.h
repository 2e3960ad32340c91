#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

// Keys as X11 keysym numbers, the desktop-neutral name of a key in this program.
namespace KeySym {
inline constexpr quint32 v = 0x0076;
inline constexpr quint32 returnKey = 0xff0d; // Return
inline constexpr quint32 backSpace = 0xff08; // BackSpace
inline constexpr quint32 left = 0xff51;
inline constexpr quint32 up = 0xff52;
inline constexpr quint32 right = 0xff53;
inline constexpr quint32 down = 0xff54;
} // namespace KeySym

// The modifiers that a synthetic press carries; nothing else is ever held for it.
enum class KeyModifiers { none, control, controlShift };

// One key press made ready to post. Destroying it without posting releases whatever preparing
// took (for example a keycode borrowed for a keysym that the keyboard layout lacks).
class PreparedKeyPress {
public:
    using PostedHandler = std::function<void(bool posted)>;
    virtual ~PreparedKeyPress() = default;
    // Posts key down then key up where hardware key events enter, with no pause between them
    // and with exactly the prepared modifiers: modifiers that the user holds are released for
    // the press and not pressed again. Posting twice posts twice. done hears, exactly once
    // (at once or later, never after the KeyEvents is gone), whether the press went out:
    // true once its events are posted, false when they could not be (a session to the
    // compositor that did not open, or closed before the press reached it).
    virtual void post(PostedHandler done) = 0;
    // Posts without asking how it went.
    void post() {
        post([](bool) {});
    }
};

// The event-posting port: synthetic keyboard events.
class KeyEvents {
public:
    virtual ~KeyEvents() = default;
    // True when this process may post synthetic key events (the display is open and offers
    // the XTest extension).
    virtual bool isPostingPermitted() = 0;
    // Why posting is not permitted, in the interface language, where the back end can say
    // better than the general text what the user must allow; empty otherwise.
    virtual QString refusalReason() const { return {}; }
    // Asks the desktop again for the permission to post (its dialog), where it has one.
    virtual void requestPermission() {}
    // Builds the press of keysym with modifiers without posting anything. nullptr when the
    // events cannot be created: no display, no keycode for the keysym and none spare to
    // borrow.
    virtual std::unique_ptr<PreparedKeyPress> prepareKeyPress(quint32 keysym,
                                                              KeyModifiers modifiers) = 0;
};
