/*
 * Binds the compositor's seat, takes a keyboard from it once the seat reports one, and hands the
 * keymap text that the keyboard sends to m_keymap. Each of these steps starts in an event handler,
 * so hasKeymap() stays false until WaylandClient has dispatched the events. Key, focus and
 * modifier events are ignored.
 */
#include "SeatKeyboard.h"

#include "WaylandClient.h"

#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

namespace {
constexpr quint32 seatVersion = 5;
constexpr quint32 keymapFormatXkbV1 = 1;
constexpr quint32 largestKeymap = 16 * 1024 * 1024;
} // namespace

const wl_seat_listener SeatKeyboard::seatListener{
    [](void *data, wl_seat *seat, uint32_t capabilities) {
        auto *self = static_cast<SeatKeyboard *>(data);
        // Capabilities can be announced again; the keyboard taken first is kept, so no second one
        // replaces it unreleased.
        if (self->m_keyboard || !(capabilities & WL_SEAT_CAPABILITY_KEYBOARD))
            return;
        self->m_keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(self->m_keyboard, &keyboardListener, self);
        self->m_client.flush();
    },
    [](void *, wl_seat *, const char *) {},
};

const wl_keyboard_listener SeatKeyboard::keyboardListener{
    [](void *data, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size) {
        // The descriptor belongs to the receiver, so it is closed for another format or a refused
        // size too.
        if (format == keymapFormatXkbV1)
            static_cast<SeatKeyboard *>(data)->load(fd, size);
        ::close(fd);
    },
    [](void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {},
    [](void *, wl_keyboard *, uint32_t, wl_surface *) {},
    [](void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void *, wl_keyboard *, int32_t, int32_t) {},
};

SeatKeyboard::SeatKeyboard(WaylandClient &client)
    : m_client(client) {
    m_seat = static_cast<wl_seat *>(m_client.bind(&wl_seat_interface, seatVersion));
    if (!m_seat)
        return;
    wl_seat_add_listener(m_seat, &seatListener, this);
    m_client.flush();
}

SeatKeyboard::~SeatKeyboard() {
    if (m_keyboard)
        wl_keyboard_destroy(m_keyboard);
    if (m_seat)
        wl_seat_destroy(m_seat);
    m_client.flush();
}

void SeatKeyboard::load(int fd, quint32 size) {
    // mmap fails for a length of 0, and the bound limits how much a single event can make us copy.
    if (size == 0 || size > largestKeymap)
        return;
    void *mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED)
        return;
    // A keymap that cannot be read leaves the one before it in place.
    m_keymap.load(QByteArray(static_cast<const char *>(mapped), qsizetype(size)));
    ::munmap(mapped, size);
}
