/*
 * Turns a keysym and modifiers into a key press sent through XTest. prepareKeyPress() looks up the
 * keycodes and, for a keysym the keymap lacks, puts it on an unused keycode for a while. The
 * returned XTestKeyPress posts the press and gives its share of a borrowed keycode back when
 * destroyed. m_borrowed counts the shares per keycode; the mapping goes when the count reaches
 * zero or the XTestKeyEvents is destroyed.
 */
#include "XTestKeyEvents.h"

#include "X11Display.h"
#include "X11Keyboard.h"

#include <QTimer>

namespace {

// Keysyms of the modifiers, left key first.
constexpr quint32 controlL = 0xffe3, controlR = 0xffe4, shiftL = 0xffe1, shiftR = 0xffe2;

} // namespace

// Calls its owner on destruction when the keycode is borrowed, so it must not outlive the
// XTestKeyEvents.
class XTestKeyPress final : public PreparedKeyPress {
public:
    XTestKeyPress(XTestKeyEvents &owner, int keycode, bool borrowed, QList<int> modifierCodes)
        : m_owner(owner)
        , m_keycode(keycode)
        , m_borrowed(borrowed)
        , m_modifierCodes(std::move(modifierCodes)) {}

    ~XTestKeyPress() override {
        if (m_borrowed)
            m_owner.returnKeycode(m_keycode, m_posted);
    }

    using PreparedKeyPress::post;
    // XTest posts synchronously: the press is out when the server has taken it (XSync).
    void post(PostedHandler done) override {
        X11Keyboard::postPress(m_owner.m_display, m_keycode, m_modifierCodes);
        // Set before the handler runs, since the handler may destroy this press and the destructor
        // reads it.
        m_posted = true;
        done(m_owner.m_display.display() != nullptr);
    }

private:
    XTestKeyEvents &m_owner;
    int m_keycode;
    bool m_borrowed;
    QList<int> m_modifierCodes;
    bool m_posted = false;
};

XTestKeyEvents::XTestKeyEvents(X11Display &display)
    : m_display(display)
    , m_timerContext(std::make_unique<QObject>()) {}

XTestKeyEvents::~XTestKeyEvents() {
    // Cancels the delayed returns, which would otherwise run on a dead object. Keycodes still lent
    // are then restored at once, whatever their count.
    m_timerContext.reset();
    const QList<int> borrowed = m_borrowed.keys();
    for (int code : borrowed)
        restoreKeycode(code);
}

bool XTestKeyEvents::isPostingPermitted() {
    return m_display.hasXTest();
}

QList<int> XTestKeyEvents::borrowedKeycodes() const {
    return m_borrowed.keys();
}

std::unique_ptr<PreparedKeyPress> XTestKeyEvents::prepareKeyPress(quint32 keysym,
                                                                  KeyModifiers modifiers) {
    if (!m_display.display() || !m_display.hasXTest() || keysym == 0)
        return nullptr;

    QList<int> modifierCodes;
    auto addModifier = [&](quint32 left, quint32 right) {
        int code = X11Keyboard::keycodeFor(m_display, left);
        if (!code)
            code = X11Keyboard::keycodeFor(m_display, right);
        if (code)
            modifierCodes << code;
        return code != 0;
    };
    if (modifiers != KeyModifiers::none && !addModifier(controlL, controlR))
        return nullptr;
    if (modifiers == KeyModifiers::controlShift && !addModifier(shiftL, shiftR))
        return nullptr;

    int keycode = X11Keyboard::keycodeFor(m_display, keysym);
    bool borrowed = false;
    // Two presses of one keysym share a keycode: the first set the count to 1, this makes it 2,
    // and the mapping stays until both have returned it.
    if (keycode && m_borrowed.contains(keycode)) {
        // Still lent from an earlier press: keep it until this one is done too.
        ++m_borrowed[keycode];
        borrowed = true;
    } else if (!keycode) {
        keycode = borrowKeycode(keysym);
        if (!keycode)
            return nullptr;
        borrowed = true;
    }
    return std::make_unique<XTestKeyPress>(*this, keycode, borrowed, modifierCodes);
}

int XTestKeyEvents::borrowKeycode(quint32 keysym) {
    const int spare = X11Keyboard::spareKeycode(m_display, m_borrowed.keys());
    if (!spare || !X11Keyboard::mapKeycode(m_display, spare, keysym))
        return 0;
    // Recorded only once the mapping holds; after a failure mapKeycode() has already emptied the
    // keycode.
    m_borrowed.insert(spare, 1);
    return spare;
}

void XTestKeyEvents::returnKeycode(int keycode, bool afterPress) {
    auto release = [this, keycode] {
        const auto it = m_borrowed.find(keycode);
        if (it != m_borrowed.end() && --*it <= 0)
            restoreKeycode(keycode);
    };
    // A client looks the keycode up when it handles the event, which can be after the server took
    // it, so the mapping stays for borrowedKeyHoldMs. A press that was not posted has nothing to
    // wait for.
    if (!afterPress || !m_timerContext)
        release();
    else
        QTimer::singleShot(borrowedKeyHoldMs, m_timerContext.get(), release);
}

void XTestKeyEvents::restoreKeycode(int keycode) {
    m_borrowed.remove(keycode);
    X11Keyboard::unmapKeycode(m_display, keycode);
}
