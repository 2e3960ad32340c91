#pragma once

#include "KeyEvents.h"

#include <QDBusConnection>
#include <QObject>

#include <memory>

class ProtocolKeyEvents;
class RemoteDesktopKeyEvents;

// The key road of a Wayland session, chosen once at start from what the session offers: KWin's
// fake input where the compositor offers it to us (our installed desktop entry asks for it),
// the virtual keyboard where a wlroots compositor offers it, and otherwise the remote-desktop
// interface on the bus: mutter's own on GNOME, else the RemoteDesktop portal (KDE Plasma
// without the entry, and any other desktop with a portal back end that has it). Where none is
// there, the portal road says so and every key is refused with that reason.
class WaylandKeyRoad final : public QObject, public KeyEvents {
    Q_OBJECT
public:
    enum class Road { kwinFakeInput, virtualKeyboard, remoteDesktop };

    explicit WaylandKeyRoad(QDBusConnection bus = QDBusConnection::sessionBus(),
                            QObject *parent = nullptr);
    ~WaylandKeyRoad() override;

    Road road() const { return m_road; }
    // The remote-desktop road when it was chosen (mutter or the portal), else nullptr.
    RemoteDesktopKeyEvents *remoteDesktop() const { return m_remote.get(); }

    bool isPostingPermitted() override { return m_chosen->isPostingPermitted(); }
    QString refusalReason() const override { return m_chosen->refusalReason(); }
    void requestPermission() override { m_chosen->requestPermission(); }
    std::unique_ptr<PreparedKeyPress> prepareKeyPress(quint32 keysym,
                                                      KeyModifiers modifiers) override {
        return m_chosen->prepareKeyPress(keysym, modifiers);
    }

private:
    std::unique_ptr<ProtocolKeyEvents> m_protocol;
    std::unique_ptr<RemoteDesktopKeyEvents> m_remote;
    KeyEvents *m_chosen = nullptr;
    Road m_road = Road::remoteDesktop;
};
