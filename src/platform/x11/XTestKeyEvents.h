#pragma once

#include "KeyEvents.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <memory>

class X11Display;

// Synthetic key presses through the XTest extension. Keycodes come from the keysyms at run
// time; a keysym that the layout lacks is put on a spare keycode (one without keysyms) for
// the press and taken off again shortly after, once the target has read the key.
class XTestKeyEvents final : public KeyEvents {
public:
    // display must outlive this object.
    explicit XTestKeyEvents(X11Display &display);
    ~XTestKeyEvents() override;

    bool isPostingPermitted() override;
    std::unique_ptr<PreparedKeyPress> prepareKeyPress(quint32 keysym,
                                                      KeyModifiers modifiers) override;

    // How long a borrowed keycode keeps its keysym after a press: the target looks the key up
    // when it reads the event, which may be after the press returns.
    static constexpr int borrowedKeyHoldMs = 250;

    // Keycodes lent to keysyms right now (for the tests).
    QList<int> borrowedKeycodes() const;

private:
    friend class XTestKeyPress;
    int borrowKeycode(quint32 keysym);
    void returnKeycode(int keycode, bool afterPress);
    void restoreKeycode(int keycode);

    X11Display &m_display;
    // Keycode -> presses that still use it; the keysym comes off when none is left.
    QHash<int, int> m_borrowed;
    // Context of the delayed returns; destroyed (cancelling them) before the keycodes are
    // restored at once in the destructor.
    std::unique_ptr<QObject> m_timerContext;
};
