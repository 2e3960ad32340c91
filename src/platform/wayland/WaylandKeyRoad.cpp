#include "WaylandKeyRoad.h"

#include "ProtocolKeyEvents.h"
#include "RemoteDesktopKeyEvents.h"
#include "WaylandClient.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

using namespace Qt::StringLiterals;

WaylandKeyRoad::WaylandKeyRoad(QDBusConnection bus, QObject *parent)
    : QObject(parent) {
    if (std::unique_ptr<WaylandClient> client =
            WaylandClient::connect(ProtocolKeyEvents::connectTimeoutMs)) {
        // A compositor lists these globals only for clients that may use them.
        if (client->offers("org_kde_kwin_fake_input")) {
            m_road = Road::kwinFakeInput;
            m_protocol = std::make_unique<ProtocolKeyEvents>(
                std::move(client), ProtocolKeyEvents::Protocol::kwinFakeInput);
        } else if (client->offers("zwp_virtual_keyboard_manager_v1") &&
                   client->offers("wl_seat")) {
            m_road = Road::virtualKeyboard;
            m_protocol = std::make_unique<ProtocolKeyEvents>(
                std::move(client), ProtocolKeyEvents::Protocol::virtualKeyboard);
        }
    }
    if (m_protocol) {
        m_chosen = m_protocol.get();
        return;
    }
    m_remote = std::make_unique<RemoteDesktopKeyEvents>(bus);
    m_chosen = m_remote.get();
    // Without mutter the portal is asked now rather than at the first key: a session that it
    // grants is ready then, and one that it lacks is known and told at the first key.
    QDBusMessage owned = QDBusMessage::createMethodCall(
        u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s, u"org.freedesktop.DBus"_s,
        u"NameHasOwner"_s);
    owned << u"org.gnome.Mutter.RemoteDesktop"_s;
    auto *watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(owned, RemoteDesktopKeyEvents::callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<bool> reply = *watcher;
        if (reply.isValid() && !reply.value())
            m_remote->isPostingPermitted();
    });
}

WaylandKeyRoad::~WaylandKeyRoad() = default;
