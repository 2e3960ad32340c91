#pragma once

#include "KeyEvents.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>

class ProtocolKeyEvents;
class RemoteDesktopKeyEvents;
class SeatKeyboard;
class WaylandClient;

// The key road of a Wayland session, chosen at start from what the session offers: KWin's
// fake input where the compositor offers it to us (our installed desktop entry asks for it),
// the virtual keyboard where a wlroots compositor offers it, and otherwise the remote-desktop
// interface on the bus: mutter's own on GNOME, else the RemoteDesktop portal (KDE Plasma
// without the entry, and any other desktop with a portal back end that has it). Where none is
// there, the portal road says so and every key is refused with that reason.
//
// The compositor's list of globals comes when it answers, which nothing waits for: a press
// asked for before that waits for the choice (at most choiceTimeoutMs; a compositor that has
// not answered by then gets the bus's road). The bus's road waits for the seat's keymap as
// well (at most two round trips of keymapTimeoutMs), so that its first key goes as a code.
class WaylandKeyRoad final : public QObject, public KeyEvents {
    Q_OBJECT
public:
    enum class Road { choosing, kwinFakeInput, virtualKeyboard, remoteDesktop };
    using PostedHandler = std::function<void(bool posted)>;

    explicit WaylandKeyRoad(QDBusConnection bus = QDBusConnection::sessionBus(),
                            QObject *parent = nullptr);
    ~WaylandKeyRoad() override;

    Road road() const { return m_road; }
    // The remote-desktop road when it was chosen (mutter or the portal), else nullptr.
    RemoteDesktopKeyEvents *remoteDesktop() const { return m_remote.get(); }

    // While the road is being chosen, presses are expected to go out shortly.
    bool isPostingPermitted() override;
    QString refusalReason() const override;
    void requestPermission() override;
    std::unique_ptr<PreparedKeyPress> prepareKeyPress(quint32 keysym,
                                                      KeyModifiers modifiers) override;

    // What the user should know from the start when this session gives no key road at all
    // (no protocol offered to us, no remote-desktop interface); empty otherwise.
    QString missingRoadNotice() const;

    static constexpr int choiceTimeoutMs = 5000;
    // Each of the two round trips that bring the seat's keymap for the bus's road.
    static constexpr int keymapTimeoutMs = 2000;

Q_SIGNALS:
    void chosen();
    // missingRoadNotice() may have changed.
    void availabilityChanged();

private:
    friend class ChoiceKeyPress;
    struct Waiting {
        quint32 keysym;
        KeyModifiers modifiers;
        PostedHandler done;
    };
    void globalsKnown(bool answered);
    void awaitKeymap(int roundTrips);
    void announceChoice();
    void useRemoteDesktop();
    void postWhenChosen(quint32 keysym, KeyModifiers modifiers, PostedHandler done);
    KeyEvents *chosenRoad() const;

    QDBusConnection m_bus;
    std::unique_ptr<WaylandClient> m_client;
    // On the bus's road: the seat's keymap, which says the codes that keys go as.
    std::unique_ptr<SeatKeyboard> m_seatKeyboard;
    std::unique_ptr<ProtocolKeyEvents> m_protocol;
    std::unique_ptr<RemoteDesktopKeyEvents> m_remote;
    Road m_road = Road::choosing;
    QList<Waiting> m_waiting;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};
