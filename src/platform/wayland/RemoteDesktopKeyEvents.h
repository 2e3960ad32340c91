#pragma once

#include "KeyEvents.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

// Synthetic key presses in a Wayland session, through the compositor's remote-desktop interface:
// mutter's own org.gnome.Mutter.RemoteDesktop where it runs (no dialog for a client of the
// session), the RemoteDesktop portal elsewhere (the portal asks the user; from portal version 2
// a restore token spares the question next time). One session is opened at the first use and
// kept; when the compositor drops it, the next press opens another. Nothing waits on the bus:
// the events of the presses go out as asynchronous calls, one after the other.
//
// A press is posted as soon as isPostingPermitted() could be asked. While a session is being
// opened, presses wait for it (at most queueLimitMs); a press whose first event the compositor
// refuses because the session is gone is posted once more on a new session, since none of it
// reached the field. A press tells its poster that it went out only once the compositor has
// taken its first key down, and that it did not when it was dropped (the session did not open,
// or the wait ran out). mutter's virtual keyboard has modifiers of its own and releases only
// what it pressed itself; KWin's joins the user's (setReleasingHeldModifiers).
//
// Keys go as key codes where the seat's keymap says which key gives them (setKeycodeLookup):
// a compositor turns a keysym into a key of the current layout only, and drops it where that
// layout lacks it (V on a Russian or Greek layout). A key that no layout of the keymap has
// cannot be pressed at all (no press is made); without a keymap, keys go as keysyms.
class RemoteDesktopKeyEvents final : public QObject, public KeyEvents {
    Q_OBJECT
public:
    // automatic: mutter's interface when it answers, else the portal.
    enum class Route { automatic, portal };
    enum class Status {
        closed,          // no session (yet, or dropped): the next use opens one
        opening,         // being created and started
        awaitingConsent, // the portal shows its dialog
        open,
        refused,     // the user did not allow it; requestPermission() asks again
        unavailable, // no interface, or it failed; tried again after retryAfterMs
    };

    explicit RemoteDesktopKeyEvents(QDBusConnection bus = QDBusConnection::sessionBus(),
                                    Route route = Route::automatic, QObject *parent = nullptr);
    ~RemoteDesktopKeyEvents() override;

    // True while presses can go out or are expected to shortly (a session is open, or is being
    // opened without asking the user). Opens the session when there is none.
    bool isPostingPermitted() override;
    std::unique_ptr<PreparedKeyPress> prepareKeyPress(quint32 keysym,
                                                      KeyModifiers modifiers) override;

    Status status() const { return m_status; }
    // The session has no remote-desktop interface at all (not mutter's, not the portal's).
    bool lacksInterface() const {
        return m_status == Status::unavailable && m_failure == Failure::noInterface;
    }
    // What keeps presses from being posted, for the status; empty when nothing does.
    QString refusalReason() const override;
    // Asks again now: after a refusal or failure, or in place of a dialog still waiting.
    void requestPermission() override;

    // Which key code (Linux input code) gives a keysym on the user's layouts: 0 when none
    // does, nothing while the keymap is not known.
    using KeycodeLookup = std::function<std::optional<quint32>(quint32 keysym)>;
    void setKeycodeLookup(KeycodeLookup lookup) { m_keycodeFor = std::move(lookup); }
    // Where the session's virtual keyboard joins the user's (KWin), the modifiers that the user
    // may hold are released before each press (by their codes, so only with a keymap).
    void setReleasingHeldModifiers(bool on) { m_releaseHeld = on; }

    // The portal's token for reopening without a dialog (portal version 2 and later).
    QString restoreToken() const { return m_restoreToken; }
    void setRestoreToken(const QString &token) { m_restoreToken = token; }

    // The object path of the open session (for tests); empty without one.
    QString sessionPath() const { return m_session; }
    bool viaPortal() const { return m_api == Api::portal; }

    static constexpr int callTimeoutMs = 5000;
    static constexpr int queueLimitMs = 3000;
    static constexpr int retryAfterMs = 5000;
    static constexpr int maxQueued = 64;

Q_SIGNALS:
    void statusChanged();
    void restoreTokenChanged();

private Q_SLOTS:
    void onSessionClosed(const QDBusMessage &message);
    void onPortalResponse(const QDBusMessage &message);

private:
    friend class RemoteDesktopKeyPress;
    enum class Api { unknown, mutter, portal };
    enum class Failure { none, refused, noInterface, failed };
    struct Event {
        quint32 keysym;
        quint32 code; // 0: sent as the keysym
        bool down;
    };
    struct Press {
        QList<Event> events;
        PreparedKeyPress::PostedHandler done;
        int resends = 0;
    };
    struct InFlight {
        Press press;
        int repliesLeft;
        int firstPress; // the index of the first key down: before it, only releases
        bool firstAccepted = false;
    };
    struct Outgoing {
        quint64 press;
        int index;
        Event event;
    };

    void post(const QList<Event> &events, PreparedKeyPress::PostedHandler done);
    void dropQueue();
    void settle(Press &press, bool posted);
    void open();
    void openMutter();
    void openPortal();
    void portalStep(const QString &method, const QVariantList &arguments, const QString &token,
                    bool interactive);
    void portalAnswered(const QString &step, uint response, const QVariantMap &results);
    void sessionOpened(const QString &path);
    void fail(Failure failure);
    void ownerLost();
    void sessionGone();
    void send(Press press);
    void pump();
    void flush();
    void setStatus(Status status);
    void watchClosed(const QString &path, bool on);
    void listenForResponse(const QString &path, bool on);
    QString newToken();
    QDBusMessage eventMessage(const Event &event) const;
    void callAsync(const QDBusMessage &message, std::function<void(const QDBusMessage &)> done);

    QDBusConnection m_bus;
    Route m_route;
    Api m_api = Api::unknown;
    Status m_status = Status::closed;
    Failure m_failure = Failure::none;
    qint64 m_failedAt = 0;
    QString m_session;
    // The unique bus name that answered for the interface: the only sender of its signals.
    QString m_peer;
    quint64 m_generation = 0;
    quint64 m_nextPress = 0;
    std::deque<Press> m_queue;
    std::map<quint64, InFlight> m_inFlight;
    std::deque<Outgoing> m_outbox;
    bool m_sending = false;
    QTimer m_queueLimit;
    QTimer m_portalTimeout;
    QDBusServiceWatcher *m_ownerWatcher = nullptr;
    QString m_watchedService;
    // The portal's request that is answered next, and its step.
    QString m_requestPath;
    QString m_requestStep;
    uint m_portalVersion = 1;
    QString m_restoreToken;
    KeycodeLookup m_keycodeFor;
    bool m_releaseHeld = false;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};
