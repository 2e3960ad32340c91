/*
 * Translates between keysyms and Linux input codes in two ways: a fixed table with a small keymap
 * of our own that agrees with it, and a lookup in the keymap that the compositor sent. SeatKeymap
 * owns the xkbcommon context and the last keymap that compiled; load() replaces that keymap and
 * codeFor() searches it, trying the table's code first.
 */
#include "WaylandKeymap.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>

namespace {

// Linux input codes (linux/input-event-codes.h); XKB's keycodes are these plus 8.
struct StandardKey {
    quint32 keysym;
    quint32 code;
};
constexpr StandardKey standardKeys[] = {
    {0xff0d, 28},  // Return: KEY_ENTER
    {0xff08, 14},  // BackSpace: KEY_BACKSPACE
    {0xff52, 103}, // Up: KEY_UP
    {0xff54, 108}, // Down: KEY_DOWN
    {0xff51, 105}, // Left: KEY_LEFT
    {0xff53, 106}, // Right: KEY_RIGHT
    {0x0076, 47},  // v: KEY_V
    {WaylandKeymap::controlL, 29}, // KEY_LEFTCTRL
    {WaylandKeymap::shiftL, 42},   // KEY_LEFTSHIFT
    {0xffe4, 97},  // Control_R: KEY_RIGHTCTRL
    {0xffe2, 54},  // Shift_R: KEY_RIGHTSHIFT
    {0xffe9, 56},  // Alt_L: KEY_LEFTALT
    {0xffea, 100}, // Alt_R: KEY_RIGHTALT
};

} // namespace

quint32 WaylandKeymap::standardCode(quint32 keysym) {
    for (const StandardKey &key : standardKeys)
        if (key.keysym == keysym)
            return key.code;
    return 0;
}

// The keycodes have to stay in step with standardKeys, each being the table's code plus 8: v is 47
// there and <AB04> = 55 here. Keys with a single symbol ignore Shift and Lock; only v has a second
// level.
QByteArray WaylandKeymap::ownKeymap() {
    // Types and actions spelled out: an include would depend on the XKB data of each client.
    return QByteArrayLiteral(R"(xkb_keymap {
xkb_keycodes "quillcast" {
    minimum = 8;
    maximum = 255;
    <BKSP> = 22;
    <RTRN> = 36;
    <LCTL> = 37;
    <LFSH> = 50;
    <AB04> = 55;
    <UP> = 111;
    <LEFT> = 113;
    <RGHT> = 114;
    <DOWN> = 116;
};
xkb_types "quillcast" {
    type "ONE_LEVEL" {
        modifiers = none;
        level_name[Level1] = "Any";
    };
    type "ALPHABETIC" {
        modifiers = Shift + Lock;
        map[Shift] = Level2;
        map[Lock] = Level2;
        level_name[Level1] = "Base";
        level_name[Level2] = "Caps";
    };
};
xkb_compatibility "quillcast" {
    interpret Shift_L {
        action = SetMods(modifiers = Shift);
    };
    interpret Control_L {
        action = SetMods(modifiers = Control);
    };
};
xkb_symbols "quillcast" {
    key <BKSP> { [ BackSpace ] };
    key <RTRN> { [ Return ] };
    key <LCTL> { [ Control_L ] };
    key <LFSH> { [ Shift_L ] };
    key <AB04> { type = "ALPHABETIC", [ v, V ] };
    key <UP> { [ Up ] };
    key <LEFT> { [ Left ] };
    key <RGHT> { [ Right ] };
    key <DOWN> { [ Down ] };
    modifier_map Control { <LCTL> };
    modifier_map Shift { <LFSH> };
};
};
)");
}

SeatKeymap::SeatKeymap()
    : m_context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES)) {}

SeatKeymap::~SeatKeymap() {
    if (m_keymap)
        xkb_keymap_unref(m_keymap);
    if (m_context)
        xkb_context_unref(m_context);
}

bool SeatKeymap::load(const QByteArray &text) {
    if (!m_context)
        return false;
    // The compositor's text may end in NUL bytes; the length given stops before them.
    const qsizetype end = text.indexOf('\0');
    const QByteArray keymapText = end < 0 ? text : text.left(end);
    xkb_keymap *keymap =
        xkb_keymap_new_from_buffer(m_context, keymapText.constData(), size_t(keymapText.size()),
                                   XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // The new text is compiled before the old keymap is released, so after a failure codeFor()
    // goes on answering from the old one.
    if (!keymap)
        return false;
    if (m_keymap)
        xkb_keymap_unref(m_keymap);
    m_keymap = keymap;
    return true;
}

// Only level 0 is searched, the symbol a key gives without Shift or another modifier, so a plain
// press of the returned code is enough. A capital V that sits only on the Shift level is therefore
// not found and gives 0.
quint32 SeatKeymap::codeFor(quint32 keysym) const {
    if (!m_keymap)
        return 0;
    const auto gives = [this, keysym](xkb_keycode_t keycode, xkb_layout_index_t layout) {
        const xkb_keysym_t *syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(m_keymap, keycode, layout, 0, &syms);
        for (int i = 0; i < count; ++i)
            if (syms[i] == keysym)
                return true;
        return false;
    };
    const quint32 standard = WaylandKeymap::standardCode(keysym);
    // Starting at 8 or above keeps keycode - 8 from wrapping below zero; the upper cap bounds the
    // scan whatever maximum the keymap declares.
    const xkb_keycode_t min = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(m_keymap), 8);
    const xkb_keycode_t max = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(m_keymap), 0xffff);
    // Layouts are tried in order, so any key of the first layout wins over the usual key of the
    // second. For v (0x76) the usual code is 47, so keycode 55 is tried first and gives 47 on a
    // QWERTY layout. On Dvorak that key gives k; the scan then finds v at keycode 60 and returns
    // 52.
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts(m_keymap); ++layout) {
        // Where several keys give the keysym, the usual one.
        if (standard != 0 && gives(standard + 8, layout))
            return standard;
        for (xkb_keycode_t keycode = min; keycode <= max; ++keycode)
            if (gives(keycode, layout))
                return keycode - 8;
    }
    return 0;
}
