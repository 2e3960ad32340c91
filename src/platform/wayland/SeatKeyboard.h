#pragma once

#include "WaylandKeymap.h"

struct wl_keyboard;
struct wl_seat;
class WaylandClient;

// The seat's keyboard as a client sees it: the compositor sends the keymap it maps key codes
// through (the user's layout), and sends it again when the user changes the layouts. Keys that
// go out as codes are looked up here, so that they give the intended keysym on any layout.
class SeatKeyboard {
public:
    // The client has learnt its globals and outlives this object.
    explicit SeatKeyboard(WaylandClient &client);
    ~SeatKeyboard();
    SeatKeyboard(const SeatKeyboard &) = delete;
    SeatKeyboard &operator=(const SeatKeyboard &) = delete;

    bool hasKeymap() const { return m_keymap.isLoaded(); }
    // The code of a key that gives keysym in one of the seat's layouts; 0 without a keymap or
    // when no key gives it.
    quint32 codeFor(quint32 keysym) const { return m_keymap.codeFor(keysym); }

private:
    void load(int fd, quint32 size);
    static const struct wl_seat_listener seatListener;
    static const struct wl_keyboard_listener keyboardListener;

    WaylandClient &m_client;
    wl_seat *m_seat = nullptr;
    wl_keyboard *m_keyboard = nullptr;
    SeatKeymap m_keymap;
};
