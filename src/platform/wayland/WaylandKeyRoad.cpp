#include "WaylandKeyRoad.h"

#include "ProtocolKeyEvents.h"
#include "RemoteDesktopKeyEvents.h"
#include "SeatKeyboard.h"
#include "WaylandClient.h"

#include "L10n.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

using namespace Qt::StringLiterals;

// A press asked for while the road is being chosen: prepared and posted on the road once it is
// known.
class ChoiceKeyPress final : public PreparedKeyPress {
public:
    ChoiceKeyPress(WaylandKeyRoad &owner, quint32 keysym, KeyModifiers modifiers)
        : m_owner(owner)
        , m_alive(owner.m_alive)
        , m_keysym(keysym)
        , m_modifiers(modifiers) {}

    using PreparedKeyPress::post;
    void post(PostedHandler done) override {
        if (!m_alive.expired())
            m_owner.postWhenChosen(m_keysym, m_modifiers, std::move(done));
    }

private:
    WaylandKeyRoad &m_owner;
    std::weak_ptr<char> m_alive;
    quint32 m_keysym;
    KeyModifiers m_modifiers;
};

WaylandKeyRoad::WaylandKeyRoad(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_client(WaylandClient::open()) {
    if (!m_client) {
        useRemoteDesktop();
        return;
    }
    m_client->roundTrip(
        [this, alive = std::weak_ptr<char>(m_alive)](bool answered) {
            if (!alive.expired())
                globalsKnown(answered);
        },
        choiceTimeoutMs);
}

// The remote road (and its lookup) goes first, then the keyboard, then its connection.
WaylandKeyRoad::~WaylandKeyRoad() = default;

void WaylandKeyRoad::globalsKnown(bool answered) {
    // A compositor lists these globals only for clients that may use them.
    if (answered && m_client->offers("org_kde_kwin_fake_input")) {
        m_road = Road::kwinFakeInput;
        m_protocol = std::make_unique<ProtocolKeyEvents>(
            std::move(m_client), ProtocolKeyEvents::Protocol::kwinFakeInput);
    } else if (answered && m_client->offers("zwp_virtual_keyboard_manager_v1") &&
               m_client->offers("wl_seat")) {
        m_road = Road::virtualKeyboard;
        m_protocol = std::make_unique<ProtocolKeyEvents>(
            std::move(m_client), ProtocolKeyEvents::Protocol::virtualKeyboard);
    } else if (answered && m_client->offers("wl_seat")) {
        // The bus's road, with the seat's keymap: the seat names its keyboard after one round
        // trip, the keyboard sends its keymap before the next one comes back.
        m_seatKeyboard = std::make_unique<SeatKeyboard>(*m_client);
        return awaitKeymap(2);
    } else {
        m_client.reset();
        useRemoteDesktop();
    }
    announceChoice();
}

void WaylandKeyRoad::awaitKeymap(int roundTrips) {
    if (roundTrips == 0 || m_seatKeyboard->hasKeymap() || m_client->isBroken()) {
        useRemoteDesktop();
        m_remote->setKeycodeLookup(
            [keyboard = m_seatKeyboard.get()](quint32 keysym) -> std::optional<quint32> {
                if (!keyboard->hasKeymap())
                    return std::nullopt;
                return keyboard->codeFor(keysym);
            });
        // KWin (which lists its own output devices) takes the portal's keys on a keyboard that
        // joins the user's.
        m_remote->setReleasingHeldModifiers(m_client->offers("kde_output_device_v2") ||
                                            m_client->offers("org_kde_kwin_dpms_manager"));
        return announceChoice();
    }
    m_client->roundTrip(
        [this, roundTrips, alive = std::weak_ptr<char>(m_alive)](bool) {
            if (!alive.expired())
                awaitKeymap(roundTrips - 1);
        },
        keymapTimeoutMs);
}

void WaylandKeyRoad::announceChoice() {
    QList<Waiting> waiting;
    waiting.swap(m_waiting);
    for (Waiting &press : waiting)
        postWhenChosen(press.keysym, press.modifiers, std::move(press.done));
    Q_EMIT chosen();
    Q_EMIT availabilityChanged();
}

QString WaylandKeyRoad::missingRoadNotice() const {
    if (!m_remote || !m_remote->lacksInterface())
        return {};
    return L10n::text(
        u"此桌面未提供发送按键的途径：能直接输入的文字框仍可收到文字，按键和粘贴则无法使用；请安装 xdg-desktop-portal 及桌面的门户后端"_s);
}

void WaylandKeyRoad::useRemoteDesktop() {
    m_road = Road::remoteDesktop;
    m_remote = std::make_unique<RemoteDesktopKeyEvents>(m_bus);
    connect(m_remote.get(), &RemoteDesktopKeyEvents::statusChanged, this,
            &WaylandKeyRoad::availabilityChanged);
    // Without mutter the portal is asked now rather than at the first key: a session that it
    // grants is ready then, and one that it lacks is known and told at the first key.
    QDBusMessage owned = QDBusMessage::createMethodCall(
        u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s, u"org.freedesktop.DBus"_s,
        u"NameHasOwner"_s);
    owned << u"org.gnome.Mutter.RemoteDesktop"_s;
    auto *watcher = new QDBusPendingCallWatcher(
        m_bus.asyncCall(owned, RemoteDesktopKeyEvents::callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<bool> reply = *watcher;
        if (reply.isValid() && !reply.value())
            m_remote->isPostingPermitted();
    });
}

KeyEvents *WaylandKeyRoad::chosenRoad() const {
    if (m_protocol)
        return m_protocol.get();
    return m_remote.get();
}

bool WaylandKeyRoad::isPostingPermitted() {
    KeyEvents *road = chosenRoad();
    return road ? road->isPostingPermitted() : true;
}

QString WaylandKeyRoad::refusalReason() const {
    KeyEvents *road = chosenRoad();
    return road ? road->refusalReason() : QString();
}

void WaylandKeyRoad::requestPermission() {
    if (KeyEvents *road = chosenRoad())
        road->requestPermission();
}

std::unique_ptr<PreparedKeyPress> WaylandKeyRoad::prepareKeyPress(quint32 keysym,
                                                                  KeyModifiers modifiers) {
    if (KeyEvents *road = chosenRoad())
        return road->prepareKeyPress(keysym, modifiers);
    if (keysym == 0)
        return nullptr;
    return std::make_unique<ChoiceKeyPress>(*this, keysym, modifiers);
}

void WaylandKeyRoad::postWhenChosen(quint32 keysym, KeyModifiers modifiers, PostedHandler done) {
    KeyEvents *road = chosenRoad();
    if (!road) {
        m_waiting.append(Waiting{keysym, modifiers, std::move(done)});
        return;
    }
    const std::unique_ptr<PreparedKeyPress> press = road->prepareKeyPress(keysym, modifiers);
    // The road's press says when it is out, not when it was handed over.
    if (press && road->isPostingPermitted())
        return press->post(done ? std::move(done) : PostedHandler([](bool) {}));
    if (done)
        done(false);
}
