/*
 * Types key presses over D-Bus through one remote-desktop session, kept as a state machine that
 * asynchronous replies and signals drive. A prepared press holds an ordered event list; post()
 * sends it when the session is open and queues it while one is being opened. open() tries mutter
 * or the portal, and either way ends in sessionOpened(), which flushes the queue, or in fail(),
 * which empties it. Sent events leave m_outbox one by one while m_inFlight counts their replies.
 * m_generation marks the opening attempt a callback belongs to, so a late reply cannot disturb a
 * newer attempt.
 */
#include "RemoteDesktopKeyEvents.h"

#include "L10n.h"
#include "WaylandKeymap.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDateTime>

using namespace Qt::StringLiterals;

namespace {

const QString mutterService = u"org.gnome.Mutter.RemoteDesktop"_s;
const QString mutterPath = u"/org/gnome/Mutter/RemoteDesktop"_s;
const QString mutterInterface = u"org.gnome.Mutter.RemoteDesktop"_s;
const QString mutterSession = u"org.gnome.Mutter.RemoteDesktop.Session"_s;

const QString portalService = u"org.freedesktop.portal.Desktop"_s;
const QString portalPath = u"/org/freedesktop/portal/desktop"_s;
const QString portalInterface = u"org.freedesktop.portal.RemoteDesktop"_s;
const QString portalRequest = u"org.freedesktop.portal.Request"_s;
const QString portalSession = u"org.freedesktop.portal.Session"_s;

constexpr quint32 controlL = 0xffe3, shiftL = 0xffe1;
// A bit of the portal's device mask: requested in SelectDevices and tested again in the answer to
// Start.
constexpr uint keyboardDevice = 1;
constexpr uint persistUntilRevoked = 2;

// Errors that say the interface is not there (rather than that it failed).
bool isAbsent(const QDBusMessage &reply) {
    // These errors make openMutter() go on to the portal, and make a failed portal call count as
    // Failure::noInterface, which gives the user the advice to install a portal. Any other error
    // is a plain failure that may pass on a retry.
    static const QStringList absent{
        u"org.freedesktop.DBus.Error.ServiceUnknown"_s,
        u"org.freedesktop.DBus.Error.NameHasNoOwner"_s,
        u"org.freedesktop.DBus.Error.UnknownMethod"_s,
        u"org.freedesktop.DBus.Error.UnknownObject"_s,
        u"org.freedesktop.DBus.Error.UnknownInterface"_s,
        u"org.freedesktop.DBus.Error.UnknownProperty"_s,
        u"org.freedesktop.DBus.Error.InvalidArgs"_s,
        u"org.freedesktop.DBus.Error.AccessDenied"_s,
    };
    return absent.contains(reply.errorName());
}

// Kept apart from other errors because a call without an answer may still have been carried out,
// so pump() must not post its press a second time.
bool isTimeout(const QDBusMessage &reply) {
    return reply.errorName() == u"org.freedesktop.DBus.Error.NoReply"_s ||
           reply.errorName() == u"org.freedesktop.DBus.Error.Timeout"_s;
}

// Handles arrive either as D-Bus object paths or as plain strings (the portal's session_handle is
// a string), so both are read. The callers test the result for being empty.
QString pathOf(const QVariant &value) {
    if (value.canConvert<QDBusObjectPath>() &&
        value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

} // namespace

// A press whose events are fixed when it is prepared. It may outlive the RemoteDesktopKeyEvents
// that made it, so it holds a weak pointer to the owner's m_alive and touches m_owner only while
// that has not expired; after that, posting does nothing and done is not called.
class RemoteDesktopKeyPress final : public PreparedKeyPress {
public:
    RemoteDesktopKeyPress(RemoteDesktopKeyEvents &owner,
                          QList<RemoteDesktopKeyEvents::Event> events)
        : m_owner(owner)
        , m_alive(owner.m_alive)
        , m_events(std::move(events)) {}

    using PreparedKeyPress::post;
    void post(PostedHandler done) override {
        if (!m_alive.expired())
            m_owner.post(m_events, std::move(done));
    }

private:
    RemoteDesktopKeyEvents &m_owner;
    std::weak_ptr<char> m_alive;
    QList<RemoteDesktopKeyEvents::Event> m_events;
};

RemoteDesktopKeyEvents::RemoteDesktopKeyEvents(QDBusConnection bus, Route route, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_route(route) {
    m_queueLimit.setSingleShot(true);
    m_queueLimit.setInterval(queueLimitMs);
    // A press is worth typing shortly after it was asked for, not whenever a session comes.
    connect(&m_queueLimit, &QTimer::timeout, this, [this] { dropQueue(); });
    m_portalTimeout.setSingleShot(true);
    // The attempt is abandoned while a reply may still be under way, so the generation moves on
    // first; otherwise that reply would carry on with a session that fail() has just ended.
    connect(&m_portalTimeout, &QTimer::timeout, this, [this] {
        ++m_generation;
        fail(Failure::failed);
    });
}

RemoteDesktopKeyEvents::~RemoteDesktopKeyEvents() {
    if (!m_bus.isConnected())
        return;
    // An open dialog goes with the request it answers.
    if (!m_requestPath.isEmpty())
        m_bus.send(QDBusMessage::createMethodCall(portalService, m_requestPath, portalRequest,
                                                  u"Close"_s));
    if (m_session.isEmpty())
        return;
    // The compositor also ends the session when this connection goes; say so at once anyway.
    if (m_api == Api::mutter)
        m_bus.send(
            QDBusMessage::createMethodCall(mutterService, m_session, mutterSession, u"Stop"_s));
    else
        m_bus.send(
            QDBusMessage::createMethodCall(portalService, m_session, portalSession, u"Close"_s));
}

// Asking has a side effect: in the closed state, or when a failure is at least retryAfterMs old,
// it starts opening a session.
bool RemoteDesktopKeyEvents::isPostingPermitted() {
    switch (m_status) {
    case Status::open:
    case Status::opening:
        return true;
    case Status::awaitingConsent:
    case Status::refused:
        return false;
    case Status::unavailable:
        // The retry starts here but this call still answers false; a later call finds the status
        // opening and answers true, unless the portal has shown its dialog by then.
        if (QDateTime::currentMSecsSinceEpoch() - m_failedAt >= retryAfterMs)
            open();
        return false;
    case Status::closed:
        break;
    }
    // The portal asks the user unless it has a token from an earlier answer.
    const bool asksUser =
        (m_route == Route::portal || m_api == Api::portal) && m_restoreToken.isEmpty();
    // asksUser is worked out before open() because it rests on what is left from before: m_api
    // keeps the value of the last interface that answered. On the automatic route the portal's
    // question is therefore foreseen only once the portal has answered before.
    open();
    return !asksUser && m_status == Status::opening;
}

// Builds the whole event list in advance. Control+V without releases becomes Control down, V down,
// V up, Control up; with Shift, Shift goes down after Control and comes up before it. Returns null
// for keysym 0 and when the lookup reports that a needed key, modifiers included, does not exist.
std::unique_ptr<PreparedKeyPress> RemoteDesktopKeyEvents::prepareKeyPress(quint32 keysym,
                                                                          KeyModifiers modifiers) {
    if (keysym == 0)
        return nullptr;
    QList<quint32> held;
    if (modifiers != KeyModifiers::none)
        held << controlL;
    if (modifiers == KeyModifiers::controlShift)
        held << shiftL;
    std::map<quint32, quint32> codes;
    const QList<quint32> keysyms = QList<quint32>(held) << keysym;
    for (quint32 sym : keysyms) {
        // The lookup has three outcomes: a code, 0 for a key that the keymap lacks, and nothing
        // when the keymap is not known. Comparing the optional with 0 matches only the second; the
        // third becomes code 0 in the event, which eventMessage() sends as a keysym.
        const std::optional<quint32> code = m_keycodeFor ? m_keycodeFor(sym) : std::nullopt;
        // The compositor would drop the keysym too: nothing is claimed for it.
        if (code == 0u)
            return nullptr;
        codes[sym] = code.value_or(0);
    }
    QList<Event> events;
    if (m_releaseHeld && m_keycodeFor) {
        QList<quint32> released;
        for (quint32 modifier : WaylandKeymap::releasedModifiers) {
            const quint32 code = m_keycodeFor(modifier).value_or(0);
            // Several modifier keysyms may sit on one key, so each code is released once. A
            // modifier without a code is skipped, since releases go by code only.
            if (code != 0 && !released.contains(code)) {
                released << code;
                events << Event{modifier, code, false};
            }
        }
    }
    for (quint32 modifier : held)
        events << Event{modifier, codes[modifier], true};
    events << Event{keysym, codes[keysym], true} << Event{keysym, codes[keysym], false};
    // Released in reverse order, so that the modifier pressed last comes up first.
    for (auto it = held.crbegin(); it != held.crend(); ++it)
        events << Event{*it, codes[*it], false};
    return std::make_unique<RemoteDesktopKeyPress>(*this, std::move(events));
}

QString RemoteDesktopKeyEvents::refusalReason() const {
    switch (m_status) {
    case Status::awaitingConsent:
        return L10n::text(u"请在系统对话框中允许远程交互，接收器才能发送按键"_s);
    case Status::refused:
        // Refused and unavailable get different texts because only a refusal needs the user to
        // authorise again; isPostingPermitted() retries a failure by itself.
        return L10n::text(
            u"未获准远程交互，无法发送按键；请重新授权，并在系统对话框中允许远程交互"_s);
    case Status::unavailable:
        if (m_failure == Failure::noInterface)
            return L10n::text(
                u"此桌面未提供远程交互接口，无法发送按键；请安装 xdg-desktop-portal 及桌面的门户后端"_s);
        return L10n::text(u"无法与桌面合成器建立按键会话，请稍后重试"_s);
    case Status::closed:
    case Status::opening:
    case Status::open:
        break;
    }
    return {};
}

void RemoteDesktopKeyEvents::requestPermission() {
    // A dialog that the user cannot find (behind a window, or never shown) is replaced.
    if (m_status == Status::awaitingConsent) {
        // Moving the generation on cuts off replies to the old dialog's request. fail() then
        // closes that request and leaves the status unavailable, so the test below opens a new
        // attempt at once, without waiting for retryAfterMs.
        ++m_generation;
        fail(Failure::failed);
    }
    if (m_status == Status::refused || m_status == Status::unavailable ||
        m_status == Status::closed)
        open();
}

void RemoteDesktopKeyEvents::post(const QList<Event> &events,
                                  PreparedKeyPress::PostedHandler done) {
    Press press{events, std::move(done)};
    switch (m_status) {
    case Status::open:
        send(std::move(press));
        return;
    case Status::closed:
    case Status::opening:
        // At most maxQueued presses wait; one more is answered as not posted rather than pushing
        // out an older one.
        if (m_queue.size() >= maxQueued)
            return settle(press, false);
        m_queue.push_back(std::move(press));
        // The timer is not restarted for later presses, so the limit runs from the first one
        // waiting. With 3000 ms, a press queued 2900 ms after the first has about 100 ms left, and
        // all are dropped together.
        if (!m_queueLimit.isActive())
            m_queueLimit.start();
        // Has an effect only when the status is closed; during an opening it returns at once and
        // the press waits for the attempt already running.
        open();
        return;
    case Status::awaitingConsent:
    case Status::refused:
    case Status::unavailable:
        return settle(press, false); // the caller was told that nothing can be posted
    }
}

// Told on the event loop: the poster may post again at once, and this object is in the middle
// of its own bookkeeping.
void RemoteDesktopKeyEvents::settle(Press &press, bool posted) {
    if (!press.done)
        return;
    // Taking done out of the press means that it is told once at most. With this object as the
    // context, a notice still pending when the object is destroyed is discarded.
    QMetaObject::invokeMethod(
        this, [done = std::exchange(press.done, {}), posted] { done(posted); },
        Qt::QueuedConnection);
}

// Gives up the waiting presses but not the session: when the queue limit runs out, an opening in
// progress goes on and serves later presses.
void RemoteDesktopKeyEvents::dropQueue() {
    std::deque<Press> dropped;
    dropped.swap(m_queue);
    for (Press &press : dropped)
        settle(press, false);
}

// Begins a new attempt from closed, refused or unavailable and does nothing in the other states,
// so callers need not check first. The new generation makes callbacks of earlier attempts return
// without effect.
void RemoteDesktopKeyEvents::open() {
    if (m_status == Status::opening || m_status == Status::awaitingConsent ||
        m_status == Status::open)
        return;
    ++m_generation;
    m_failure = Failure::none;
    setStatus(Status::opening);
    if (m_route == Route::portal)
        openPortal();
    else
        openMutter();
}

void RemoteDesktopKeyEvents::openMutter() {
    const quint64 attempt = m_generation;
    QDBusMessage create = QDBusMessage::createMethodCall(mutterService, mutterPath, mutterInterface,
                                                         u"CreateSession"_s);
    // The bus must not launch a service just to answer this probe: where mutter is not running,
    // the call should fail as absent and lead to the portal.
    create.setAutoStartService(false);
    callAsync(create, [this, attempt](const QDBusMessage &reply) {
        if (attempt != m_generation)
            return;
        if (reply.type() != QDBusMessage::ReplyMessage)
            return isAbsent(reply) ? openPortal() : fail(Failure::failed);
        const QString path =
            reply.arguments().isEmpty() ? QString() : pathOf(reply.arguments().first());
        if (path.isEmpty())
            return fail(Failure::failed);
        // m_api has to be set before watchClosed(), which picks the signal's interface by it, and
        // m_session before Start, so that fail() can stop the session if starting it goes wrong.
        m_api = Api::mutter;
        m_peer = reply.service();
        m_session = path;
        watchClosed(path, true);
        callAsync(QDBusMessage::createMethodCall(mutterService, path, mutterSession, u"Start"_s),
                  [this, attempt, path](const QDBusMessage &started) {
                      if (attempt != m_generation)
                          return;
                      if (started.type() != QDBusMessage::ReplyMessage)
                          return fail(Failure::failed);
                      sessionOpened(path);
                  });
    });
}

// Reading the version property serves two ends: it shows whether the portal has this interface at
// all, and whether SelectDevices may carry the persistence options. The steps CreateSession,
// SelectDevices and Start then follow one another through portalStep() and portalAnswered().
void RemoteDesktopKeyEvents::openPortal() {
    const quint64 attempt = m_generation;
    QDBusMessage get = QDBusMessage::createMethodCall(
        portalService, portalPath, u"org.freedesktop.DBus.Properties"_s, u"Get"_s);
    get << portalInterface << u"version"_s;
    callAsync(get, [this, attempt](const QDBusMessage &reply) {
        if (attempt != m_generation)
            return;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return fail(isAbsent(reply) ? Failure::noInterface : Failure::failed);
        m_api = Api::portal;
        m_peer = reply.service();
        m_portalVersion = reply.arguments().first().value<QDBusVariant>().variant().toUInt();
        const QString token = newToken();
        // The token given to portalStep() must be the one in handle_token, because the request's
        // path is predicted from it. The session gets a second token of its own.
        portalStep(
            u"CreateSession"_s,
            {QVariantMap{{u"handle_token"_s, token}, {u"session_handle_token"_s, newToken()}}},
            token, false);
    });
}

void RemoteDesktopKeyEvents::portalStep(const QString &method, const QVariantList &arguments,
                                        const QString &token, bool interactive) {
    // The answer comes as a signal of a request object whose path is known beforehand: listen
    // before asking, so that a quick answer is not missed.
    QString sender = m_bus.baseService().mid(1);
    // The portal builds the path from the caller's unique name without its colon and with
    // underscores for dots. For the name :1.42 and the token quillcast900_3, the path ends in
    // request/1_42/quillcast900_3.
    sender.replace(u'.', u'_');
    const QString predicted = u"/org/freedesktop/portal/desktop/request/%1/%2"_s.arg(sender, token);
    m_requestPath = predicted;
    m_requestStep = method;
    listenForResponse(predicted, true);
    // Bounds the wait for the Response signal, which callTimeoutMs does not cover: that limits
    // only the method's own reply. The interactive step has no such bound, since the user may take
    // any time over the dialog.
    if (!interactive)
        m_portalTimeout.start(2 * callTimeoutMs);

    const quint64 attempt = m_generation;
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, method);
    call.setArguments(arguments);
    callAsync(call, [this, attempt, predicted, interactive](const QDBusMessage &reply) {
        if (attempt != m_generation)
            return;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            listenForResponse(predicted, false);
            // Cleared before fail(), which would otherwise send Close to a request that the portal
            // did not accept.
            m_requestPath.clear();
            return fail(isAbsent(reply) ? Failure::noInterface : Failure::failed);
        }
        const QString handle =
            reply.arguments().isEmpty() ? QString() : pathOf(reply.arguments().first());
        // The last condition matters when the signal overtook this reply: m_requestPath is then
        // empty or already names the next step's request, and must not be overwritten.
        if (!handle.isEmpty() && handle != predicted && m_requestPath == predicted) {
            // An older portal that names its requests itself.
            listenForResponse(predicted, false);
            m_requestPath = handle;
            listenForResponse(handle, true);
        }
        // If the answer to Start came before this reply, the session is already open or failed,
        // and the status must not go back to waiting.
        if (interactive && m_status == Status::opening && !m_requestPath.isEmpty())
            setStatus(Status::awaitingConsent);
    });
}

void RemoteDesktopKeyEvents::onPortalResponse(const QDBusMessage &message) {
    // The match was made without a sender, so the path and the unique name that answered the
    // version query are both checked here.
    if (m_requestPath.isEmpty() || message.path() != m_requestPath || message.service() != m_peer)
        return;
    listenForResponse(m_requestPath, false);
    // Cleared before the answer is handled, because portalAnswered() may start the next step,
    // which sets the path and the timer anew.
    m_requestPath.clear();
    m_portalTimeout.stop();
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2)
        return fail(Failure::failed);
    const uint response = arguments.at(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(arguments.at(1));
    portalAnswered(m_requestStep, response, results);
}

// Moves the portal's sequence on by one step. Only Start can count as a refusal by the user; an
// answer of 1 to an earlier step is a failure that may be retried.
void RemoteDesktopKeyEvents::portalAnswered(const QString &step, uint response,
                                            const QVariantMap &results) {
    // 0: done; 1: the user said no; 2: ended otherwise.
    if (step == u"Start"_s && response == 1)
        return fail(Failure::refused);
    if (response != 0)
        return fail(Failure::failed);

    if (step == u"CreateSession"_s) {
        m_session = pathOf(results.value(u"session_handle"_s));
        if (m_session.isEmpty())
            return fail(Failure::failed);
        watchClosed(m_session, true);
        QVariantMap options{{u"types"_s, keyboardDevice}};
        if (m_portalVersion >= 2) {
            options.insert(u"persist_mode"_s, persistUntilRevoked);
            if (!m_restoreToken.isEmpty())
                options.insert(u"restore_token"_s, m_restoreToken);
        }
        const QString token = newToken();
        options.insert(u"handle_token"_s, token);
        portalStep(u"SelectDevices"_s, {QVariant::fromValue(QDBusObjectPath(m_session)), options},
                   token, false);
    } else if (step == u"SelectDevices"_s) {
        const QString token = newToken();
        portalStep(u"Start"_s,
                   {QVariant::fromValue(QDBusObjectPath(m_session)), QString(),
                    QVariantMap{{u"handle_token"_s, token}}},
                   token, true);
    } else if (step == u"Start"_s) {
        // The user may allow the session but untick the keyboard.
        if (!(results.value(u"devices"_s).toUInt() & keyboardDevice))
            return fail(Failure::refused);
        const QString token = results.value(u"restore_token"_s).toString();
        // An answer without a token leaves the old one in place, and the signal is emitted only
        // when the token really changes.
        if (!token.isEmpty() && token != m_restoreToken) {
            m_restoreToken = token;
            Q_EMIT restoreTokenChanged();
        }
        sessionOpened(m_session);
    }
}

void RemoteDesktopKeyEvents::sessionOpened(const QString &path) {
    m_session = path;
    const QString service = m_api == Api::mutter ? mutterService : portalService;
    // The watcher stays after a session ends and is replaced only when the service changes. It can
    // therefore report while the next session is still being opened, which ownerLost() allows for.
    if (m_watchedService != service) {
        delete m_ownerWatcher;
        m_ownerWatcher =
            new QDBusServiceWatcher(service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(m_ownerWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this] { ownerLost(); });
        m_watchedService = service;
    }
    // The status comes before flush(), since pump() treats a refused event as a lost session only
    // while the status is open.
    setStatus(Status::open);
    flush();
}

// Ends an attempt from any stage: it answers the waiting presses with false and closes whatever
// request or session exists. It does not change m_generation, so a caller that gives up with a
// reply still pending must do that first.
void RemoteDesktopKeyEvents::fail(Failure failure) {
    dropQueue();
    m_queueLimit.stop();
    m_portalTimeout.stop();
    if (!m_requestPath.isEmpty()) {
        listenForResponse(m_requestPath, false);
        m_bus.send(QDBusMessage::createMethodCall(portalService, m_requestPath, portalRequest,
                                                  u"Close"_s));
        m_requestPath.clear();
    }
    if (!m_session.isEmpty()) {
        watchClosed(m_session, false);
        if (m_api == Api::mutter)
            m_bus.send(
                QDBusMessage::createMethodCall(mutterService, m_session, mutterSession, u"Stop"_s));
        else
            m_bus.send(QDBusMessage::createMethodCall(portalService, m_session, portalSession,
                                                      u"Close"_s));
        m_session.clear();
    }
    // Both fields are set before setStatus(), so that a slot on statusChanged that asks for
    // refusalReason() gets the text for this failure.
    m_failure = failure;
    m_failedAt = QDateTime::currentMSecsSinceEpoch();
    setStatus(failure == Failure::refused ? Status::refused : Status::unavailable);
}

// An open session is lost but its presses can be carried over; an attempt under way fails instead.
// In the other states there is nothing to end.
void RemoteDesktopKeyEvents::ownerLost() {
    if (m_status == Status::open) {
        sessionGone();
    } else if (m_status == Status::opening || m_status == Status::awaitingConsent) {
        ++m_generation;
        fail(Failure::failed);
    }
}

void RemoteDesktopKeyEvents::onSessionClosed(const QDBusMessage &message) {
    if (message.service() != m_peer)
        return;
    if (message.path() == m_session && m_status == Status::open)
        sessionGone();
    else if (message.path() == m_session)
        ownerLost();
}

// Sorts the unfinished presses when an open session ends. Say presses 5, 6 and 7 are in flight and
// only 5 had its first key down accepted: 5 is reported as posted, while 6 and 7 go to the front
// of the queue in that order. A press that was already resent once is reported as not posted.
void RemoteDesktopKeyEvents::sessionGone() {
    watchClosed(m_session, false);
    m_session.clear();
    ++m_generation;
    // Presses whose first key down was not taken typed nothing: they go first on the next
    // session.
    // The others stop here; a session that ends releases what its keyboard held.
    std::deque<Press> again;
    std::map<quint64, InFlight> ended;
    // Emptying the map makes replies still due from the old session find no press, so they cannot
    // alter the count of one that is resent. m_sending is left alone: the outstanding reply clears
    // it and pumps again.
    ended.swap(m_inFlight);
    for (auto &[id, flight] : ended) {
        if (!flight.firstAccepted && flight.press.resends < 1) {
            ++flight.press.resends;
            again.push_back(std::move(flight.press));
        } else {
            settle(flight.press, flight.firstAccepted);
        }
    }
    // eventMessage() addresses events by the current m_session, so any left here would go to the
    // next session as fragments of old presses.
    m_outbox.clear();
    m_queue.insert(m_queue.begin(), std::make_move_iterator(again.begin()),
                   std::make_move_iterator(again.end()));
    // Needed before open(), which returns at once while the status is still open.
    setStatus(Status::closed);
    if (!m_queue.empty()) {
        if (!m_queueLimit.isActive())
            m_queueLimit.start();
        open();
    }
}

// Splits a press into single events under one id. With two held modifiers released before
// Control+V there are six events and firstPress is 2, so accepting the two releases does not yet
// count as typing anything.
void RemoteDesktopKeyEvents::send(Press press) {
    const quint64 id = m_nextPress++;
    const int count = int(press.events.size());
    int firstPress = -1;
    for (int i = 0; i < count; ++i) {
        if (firstPress < 0 && press.events.at(i).down)
            firstPress = i;
        m_outbox.push_back(Outgoing{id, i, press.events.at(i)});
    }
    // The entry must exist before pump() runs its reply handler, which finds the press by its id.
    // Ids grow with each send, so the map keeps the presses in sending order.
    m_inFlight.emplace(id, InFlight{std::move(press), count, std::max(firstPress, 0)});
    pump();
}

// One event on the bus at a time: the portal handles its calls on several threads, so events
// sent together may reach the compositor in another order (a key released before it is
// pressed stays down).
void RemoteDesktopKeyEvents::pump() {
    if (m_sending || m_outbox.empty())
        return;
    const Outgoing next = m_outbox.front();
    m_outbox.pop_front();
    m_sending = true;
    const quint64 generation = m_generation;
    callAsync(eventMessage(next.event), [this, next, generation](const QDBusMessage &reply) {
        m_sending = false;
        const auto it = m_inFlight.find(next.press);
        if (it != m_inFlight.end()) {
            const bool error = reply.type() != QDBusMessage::ReplyMessage;
            // This one reply decides what the poster is told; later events that time out do not
            // change it.
            if (!error && next.index == it->second.firstPress)
                it->second.firstAccepted = true;
            // A compositor that does not answer in time may still type the key: no resend.
            if (error && !isTimeout(reply) && generation == m_generation &&
                m_status == Status::open) {
                sessionGone();
            } else if (--it->second.repliesLeft <= 0) {
                // Moved out before the erase, which destroys the entry that the iterator refers
                // to.
                Press done = std::move(it->second.press);
                const bool posted = it->second.firstAccepted;
                m_inFlight.erase(it);
                settle(done, posted);
            }
        }
        // Runs after an error too, since it is what keeps the outbox moving; after sessionGone()
        // the outbox is empty and nothing is sent.
        pump();
    });
}

void RemoteDesktopKeyEvents::flush() {
    m_queueLimit.stop();
    std::deque<Press> queued;
    queued.swap(m_queue);
    for (Press &press : queued)
        send(std::move(press));
}

// The signal is emitted from within the caller, so directly connected slots run before it
// continues and may call back into this object.
void RemoteDesktopKeyEvents::setStatus(Status status) {
    if (m_status == status)
        return;
    m_status = status;
    Q_EMIT statusChanged();
}

// Signals are matched by path and checked for their sender here: a match on a well-known name
// makes QtDBus ask the bus for its owner while the event loop waits.
void RemoteDesktopKeyEvents::watchClosed(const QString &path, bool on) {
    const QString interface = m_api == Api::mutter ? mutterSession : portalSession;
    if (on)
        m_bus.connect(QString(), path, interface, u"Closed"_s, this,
                      SLOT(onSessionClosed(QDBusMessage)));
    else
        m_bus.disconnect(QString(), path, interface, u"Closed"_s, this,
                         SLOT(onSessionClosed(QDBusMessage)));
}

void RemoteDesktopKeyEvents::listenForResponse(const QString &path, bool on) {
    if (on)
        m_bus.connect(QString(), path, portalRequest, u"Response"_s, this,
                      SLOT(onPortalResponse(QDBusMessage)));
    else
        m_bus.disconnect(QString(), path, portalRequest, u"Response"_s, this,
                         SLOT(onPortalResponse(QDBusMessage)));
}

QString RemoteDesktopKeyEvents::newToken() {
    // Counted for the whole process: the portal's request paths are per connection.
    static int counter = 0;
    return u"quillcast%1_%2"_s.arg(QCoreApplication::applicationPid()).arg(++counter);
}

QDBusMessage RemoteDesktopKeyEvents::eventMessage(const Event &event) const {
    // Code 0 stands for no known code, and the keysym is sent instead.
    const bool byCode = event.code != 0;
    if (m_api == Api::mutter) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            mutterService, m_session, mutterSession,
            byCode ? u"NotifyKeyboardKeycode"_s : u"NotifyKeyboardKeysym"_s);
        message << uint(byCode ? event.code : event.keysym) << event.down;
        return message;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(
        portalService, portalPath, portalInterface,
        byCode ? u"NotifyKeyboardKeycode"_s : u"NotifyKeyboardKeysym"_s);
    // The two interfaces want different argument types: mutter an unsigned key and a boolean, the
    // portal the session, options, a signed key and a state of 1 or 0. QtDBus derives the
    // signature from the C++ types, so the casts are part of the call.
    message << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap()
            << int(byCode ? event.code : event.keysym) << uint(event.down ? 1 : 0);
    return message;
}

void RemoteDesktopKeyEvents::callAsync(const QDBusMessage &message,
                                       std::function<void(const QDBusMessage &)> done) {
    // The watcher is a child of this object and the handler is bound to it, so done is not called
    // once the object has been destroyed, and the callbacks may capture this.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        done(watcher->reply());
    });
}
