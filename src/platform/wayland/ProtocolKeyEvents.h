#pragma once

#include "KeyEvents.h"
#include "SeatKeyboard.h"
#include "WaylandKeymap.h"

#include <QList>
#include <QObject>

#include <functional>
#include <memory>

class WaylandClient;
struct org_kde_kwin_fake_input;
struct wl_seat;
struct zwp_virtual_keyboard_v1;

// Synthetic key presses through a Wayland protocol that the compositor offers this client:
// KWin's fake input (offered to a program whose installed desktop entry asks for it), or the
// virtual keyboard of wlroots compositors (sway and others), which types with a keymap of our
// own. A press counts as posted once a round trip after its requests has come back: the
// compositor has then handed the keys on to the focused client.
//
// KWin maps the codes through the user's layout: they are looked up in the seat's keymap. The
// virtual keyboard carries its own modifiers, so keys that the user holds do not reach the
// press there; KWin's fake input joins the user's keyboard, so Shift, Control and Alt are
// released before each press (as on X11, and not pressed again).
class ProtocolKeyEvents final : public QObject, public KeyEvents {
    Q_OBJECT
public:
    enum class Protocol { kwinFakeInput, virtualKeyboard };
    using PostedHandler = std::function<void(bool posted)>;

    // The client has learnt its globals; the protocol's must be among them.
    ProtocolKeyEvents(std::unique_ptr<WaylandClient> client, Protocol protocol,
                      QObject *parent = nullptr);
    ~ProtocolKeyEvents() override;

    Protocol protocol() const { return m_protocol; }
    bool isPostingPermitted() override;
    QString refusalReason() const override;
    std::unique_ptr<PreparedKeyPress> prepareKeyPress(quint32 keysym,
                                                      KeyModifiers modifiers) override;

    // How long a press waits for the compositor's answer before it counts as not posted:
    // longer than a delivery's deadline, whose own answer then says that the key may have
    // arrived (a compositor that stalls still types what it reads later).
    static constexpr int confirmTimeoutMs = 10000;

    struct Stroke {
        quint32 code;
        bool down;
        quint32 modifiersAfter; // the virtual keyboard's modifier mask after this stroke
    };
    // Sends the strokes, then tells done (on the event loop) whether the compositor took them.
    void post(const QList<Stroke> &strokes, PostedHandler done);

private:
    void setUp();
    quint32 codeFor(quint32 keysym) const;
    QList<quint32> modifierCodes() const;

    std::unique_ptr<WaylandClient> m_client;
    Protocol m_protocol;
    wl_seat *m_seat = nullptr;
    org_kde_kwin_fake_input *m_fakeInput = nullptr;
    zwp_virtual_keyboard_v1 *m_virtualKeyboard = nullptr;
    // KWin's codes go through the seat's layout.
    std::unique_ptr<SeatKeyboard> m_seatKeyboard;
    bool m_ready = false;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};
