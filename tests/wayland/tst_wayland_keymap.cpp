// The keymap of our own virtual keyboard, compiled as a client of the compositor compiles it,
// and the lookup of codes in the seat's keymap on layouts where V is elsewhere or missing.
#include "WaylandKeymap.h"

#include <QTest>

#include <xkbcommon/xkbcommon.h>

namespace {

struct Keymap {
    explicit Keymap(const QByteArray &text)
        : context(xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_ENVIRONMENT_NAMES | XKB_CONTEXT_NO_DEFAULT_INCLUDES)))
        , keymap(xkb_keymap_new_from_string(context, text.constData(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS)) {}
    ~Keymap() {
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }
    xkb_keysym_t symAt(quint32 code, xkb_level_index_t level = 0) const {
        const xkb_keysym_t *syms = nullptr;
        return xkb_keymap_key_get_syms_by_level(keymap, code + 8, 0, level, &syms) == 1
                   ? syms[0]
                   : XKB_KEY_NoSymbol;
    }
    xkb_context *context;
    xkb_keymap *keymap;
};

// A seat keymap of a layout's own: keycodes, types and symbols, no includes.
QByteArray seatKeymap(const QByteArray &symbols) {
    return "xkb_keymap {\n"
           "xkb_keycodes \"t\" { minimum = 8; maximum = 255;\n"
           "  <RTRN> = 36; <AB04> = 55; <AB09> = 60; <LCTL> = 37; <LFSH> = 50; };\n"
           "xkb_types \"t\" { type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; }; };\n"
           "xkb_compatibility \"t\" { };\n"
           "xkb_symbols \"t\" { " +
           symbols + " };\n};\n";
}

} // namespace

class TestWaylandKeymap final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ownKeymapGivesEachKeyAtItsStandardCode_data() {
        QTest::addColumn<quint32>("keysym");
        QTest::addColumn<quint32>("code");
        QTest::newRow("Return") << quint32(XKB_KEY_Return) << 28u;
        QTest::newRow("BackSpace") << quint32(XKB_KEY_BackSpace) << 14u;
        QTest::newRow("Up") << quint32(XKB_KEY_Up) << 103u;
        QTest::newRow("Down") << quint32(XKB_KEY_Down) << 108u;
        QTest::newRow("Left") << quint32(XKB_KEY_Left) << 105u;
        QTest::newRow("Right") << quint32(XKB_KEY_Right) << 106u;
        QTest::newRow("v") << quint32(XKB_KEY_v) << 47u;
        QTest::newRow("Control_L") << quint32(XKB_KEY_Control_L) << 29u;
        QTest::newRow("Shift_L") << quint32(XKB_KEY_Shift_L) << 42u;
    }
    // Compiled without any XKB data, as a client without it would.
    void ownKeymapGivesEachKeyAtItsStandardCode() {
        QFETCH(quint32, keysym);
        QFETCH(quint32, code);
        const Keymap own(WaylandKeymap::ownKeymap());
        QVERIFY(own.keymap);
        QCOMPARE(WaylandKeymap::standardCode(keysym), code);
        QCOMPARE(own.symAt(code), keysym);
    }

    // The modifier masks that the virtual keyboard announces are the keymap's own, and the
    // modifier keys set them, so Control+V and Control+Shift+V read as the paste chords.
    void ownKeymapModifiers() {
        const Keymap own(WaylandKeymap::ownKeymap());
        QVERIFY(own.keymap);
        QCOMPARE(1u << xkb_keymap_mod_get_index(own.keymap, XKB_MOD_NAME_SHIFT),
                 WaylandKeymap::shiftMask);
        QCOMPARE(1u << xkb_keymap_mod_get_index(own.keymap, XKB_MOD_NAME_CTRL),
                 WaylandKeymap::controlMask);
        xkb_state *state = xkb_state_new(own.keymap);
        xkb_state_update_mask(state, WaylandKeymap::controlMask | WaylandKeymap::shiftMask, 0, 0,
                              0, 0, 0);
        QCOMPARE(xkb_state_key_get_one_sym(state, 47 + 8), xkb_keysym_t(XKB_KEY_V));
        QVERIFY(xkb_state_mod_name_is_active(state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0);
        xkb_state_unref(state);
        QCOMPARE(WaylandKeymap::standardCode(XKB_KEY_a), 0u);
    }

    void seatKeymapLookup_data() {
        QTest::addColumn<QByteArray>("symbols");
        QTest::addColumn<quint32>("keysym");
        QTest::addColumn<quint32>("code");
        const QByteArray us = "key <RTRN> { [ Return ] }; key <AB04> { [ v ] }; key <LCTL> { [ Control_L ] };";
        QTest::newRow("standard place") << us << quint32(XKB_KEY_v) << 47u;
        QTest::newRow("Return") << us << quint32(XKB_KEY_Return) << 28u;
        // V on the key where the standard layout has the full stop (Dvorak).
        QTest::newRow("V elsewhere")
            << QByteArray("key <AB04> { [ k ] }; key <AB09> { [ v ] };") << quint32(XKB_KEY_v)
            << 52u;
        // A first layout without Latin letters: V from the second.
        QTest::newRow("second layout")
            << QByteArray("key <AB04> { [ Cyrillic_em ], [ v ] };") << quint32(XKB_KEY_v) << 47u;
        QTest::newRow("missing") << us << quint32(XKB_KEY_Up) << 0u;
    }
    void seatKeymapLookup() {
        QFETCH(QByteArray, symbols);
        QFETCH(quint32, keysym);
        QFETCH(quint32, code);
        SeatKeymap seat;
        // As compositors send it: with a NUL at the end.
        QVERIFY(seat.load(seatKeymap(symbols) + '\0'));
        QCOMPARE(seat.codeFor(keysym), code);
    }

    void seatKeymapThatCannotBeRead() {
        SeatKeymap seat;
        QVERIFY(!seat.load("xkb_keymap { nonsense"));
        QVERIFY(!seat.isLoaded());
        QCOMPARE(seat.codeFor(XKB_KEY_v), 0u);
    }
};

QTEST_GUILESS_MAIN(TestWaylandKeymap)
#include "tst_wayland_keymap.moc"
