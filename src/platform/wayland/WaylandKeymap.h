#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>

struct xkb_context;
struct xkb_keymap;

// The keys that this program presses, as Linux input codes (what Wayland keyboards speak), and
// the keymap of the virtual keyboard of our own that types them.
namespace WaylandKeymap {

// The code of the key that gives keysym on a standard keyboard: Return, BackSpace, the arrows,
// V, the two modifiers of the paste chords and the released modifiers. 0 for any other keysym.
quint32 standardCode(quint32 keysym);

inline constexpr quint32 controlL = 0xffe3;
inline constexpr quint32 shiftL = 0xffe1;

// The modifiers that a key the user holds would add to a press (Shift+Return, Control+BackSpace,
// Alt+Left), released before it where the compositor cannot tell us which are down. Not the
// logo keys: releasing a logo key held alone opens the launcher on KDE Plasma.
inline constexpr quint32 releasedModifiers[] = {0xffe1, 0xffe2, 0xffe3, 0xffe4, 0xffe9, 0xffea};

// An XKB keymap of our own (text, without includes, so that every client can compile it)
// with exactly those keys at their standard codes; Shift and Control are its modifiers.
QByteArray ownKeymap();
// The modifier masks of that keymap (XKB's real modifiers, fixed by their index).
inline constexpr quint32 shiftMask = 1u << 0;
inline constexpr quint32 controlMask = 1u << 2;

} // namespace WaylandKeymap

// The keymap of the seat as the compositor sends it: which code gives a keysym on the user's
// layout (V sits elsewhere on some layouts; the compositor maps codes through its own layout).
class SeatKeymap {
public:
    SeatKeymap();
    ~SeatKeymap();
    SeatKeymap(const SeatKeymap &) = delete;
    SeatKeymap &operator=(const SeatKeymap &) = delete;

    // Takes a keymap text in XKB's text form; false when it cannot be read.
    bool load(const QByteArray &text);
    bool isLoaded() const { return m_keymap != nullptr; }
    // The code of a key that gives keysym without modifiers, in the first layout that has it;
    // 0 when none does.
    quint32 codeFor(quint32 keysym) const;

private:
    xkb_context *m_context;
    xkb_keymap *m_keymap = nullptr;
};
