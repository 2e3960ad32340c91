/*
 * Keeps the connection to the accessibility bus, decodes AT-SPI replies and holds what has been
 * learned of the applications there. The bus address comes from the environment or from the
 * launcher on the session bus, by a blocking path (ensureConnected) or an asynchronous one
 * (connectInBackground); both end in connectTo, which subscribes to the signals and registers for
 * the events. The slots turn signals into shared state, namely the focused element, the active
 * windows and tables per bus name, and lookups read those tables before they ask an application.
 * The tables lose a name's entries when the name leaves the bus, and are emptied when the
 * connection is dropped.
 */
#include "AtspiBus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <QTimer>

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

const QString launcherService = u"org.a11y.Bus"_s;
const QString launcherPath = u"/org/a11y/bus"_s;
const QString statusInterface = u"org.a11y.Status"_s;
const QString propertiesInterface = u"org.freedesktop.DBus.Properties"_s;
const QString registryService = u"org.a11y.atspi.Registry"_s;
// In the form libatspi registers them: Qt's bridge knows no other and sends nothing for one it
// cannot read.
const QString focusEvent = u"Object:StateChanged:Focused"_s;
const QString activeEvent = u"Object:StateChanged:Active"_s;
const QString activateEvent = u"Window:Activate"_s;
const QString deactivateEvent = u"Window:Deactivate"_s;
// The same path in each application: propertyOf reads the application's own properties there, and
// walkUp knows a top-level window by having this path as its parent.
const QString rootPath = u"/org/a11y/atspi/accessible/root"_s;
// The launcher is a desktop service, not another application; still bounded.
constexpr int launcherTimeoutMs = 1000;

// An object reference as D-Bus carries it, a structure of signature (so). It stays inside this
// file; callers get an AtspiRef with the path as a plain string.
struct WireRef {
    QString service;
    QDBusObjectPath path;
};

// The fields must be read in wire order, service before path, and the structure closed again, or
// the next element of an array would be read from the wrong place.
const QDBusArgument &operator>>(const QDBusArgument &argument, WireRef &ref) {
    argument.beginStructure();
    argument >> ref.service >> ref.path;
    argument.endStructure();
    return argument;
}

// Registering the type needs both directions. Qt works out a type's D-Bus signature by running
// this operator, so the order of the fields here has to match the one above.
QDBusArgument &operator<<(QDBusArgument &argument, const WireRef &ref) {
    argument.beginStructure();
    argument << ref.service << ref.path;
    argument.endStructure();
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(WireRef)

bool AtspiReply::ok(const QDBusMessage &reply) {
    // A call that timed out comes back as an error message too, so this one test covers silence as
    // well as a refusal.
    return reply.type() == QDBusMessage::ReplyMessage;
}

// The state set arrives as 32-bit words, low word first, so that state n ends up as bit n of the
// result: state 35 is bit 3 of the second word, and 3 + 32 = 35. A failed or empty reply gives 0,
// which looks like an element without states; a caller that must tell the two apart asks ok() as
// well.
quint64 AtspiReply::states(const QDBusMessage &reply) {
    if (!ok(reply) || reply.arguments().isEmpty())
        return 0;
    const QList<uint> words = qdbus_cast<QList<uint>>(reply.arguments().first());
    quint64 bits = 0;
    if (words.size() > 0)
        bits |= words[0];
    // Widened before the shift: shifting a 32-bit value by 32 is undefined.
    if (words.size() > 1)
        bits |= quint64(words[1]) << 32;
    return bits;
}

// An empty list stands for a failed call, an unexpected reply and an element without children
// alike.
QList<AtspiRef> AtspiReply::refs(const QDBusMessage &reply) {
    QList<AtspiRef> result;
    if (!ok(reply) || reply.arguments().isEmpty())
        return result;
    const QVariant first = reply.arguments().first();
    // Qt leaves an array of structures undecoded as a QDBusArgument, while basic types arrive
    // converted; anything else here is no list of references.
    if (!first.canConvert<QDBusArgument>())
        return result;
    const QDBusArgument argument = first.value<QDBusArgument>();
    // Tested before the cast, because reading an argument of another shape as WireRef would not
    // give usable references.
    if (argument.currentSignature() != u"a(so)"_s)
        return result;
    const QList<WireRef> wire = qdbus_cast<QList<WireRef>>(argument);
    result.reserve(wire.size());
    for (const WireRef &ref : wire)
        result.append(AtspiRef{ref.service, ref.path.path()});
    return result;
}

// A QDBusConnection needs a name, so m_bus starts under one that is not opened here; it reports
// itself unconnected until connectTo replaces it.
AtspiBus::AtspiBus(QObject *parent)
    : QObject(parent)
    , m_bus(u"quillcast-unconnected"_s) {
    qDBusRegisterMetaType<WireRef>();
    qDBusRegisterMetaType<QList<WireRef>>();
}

// Qt keeps named connections in a table of the whole process, so letting go of m_bus alone would
// leave this one open.
AtspiBus::~AtspiBus() {
    if (m_connected)
        QDBusConnection::disconnectFromBus(m_bus.name());
}

// The registry's root, whose children are the applications on the bus; scans start from it.
AtspiRef AtspiBus::desktop() {
    return AtspiRef{registryService, u"/org/a11y/atspi/accessible/root"_s};
}

// Blocks for up to launcherTimeoutMs, unless the environment names the address. No session bus, a
// failed call and an empty address all give nullopt.
std::optional<QString> AtspiBus::busAddress() {
    const QString fromEnvironment = qEnvironmentVariable("AT_SPI_BUS_ADDRESS");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return std::nullopt;
    QDBusMessage get = QDBusMessage::createMethodCall(launcherService, launcherPath,
                                                      launcherService, u"GetAddress"_s);
    // Asking must not have the session bus start the launcher just to answer.
    get.setAutoStartService(false);
    const QDBusMessage reply = session.call(get, QDBus::Block, launcherTimeoutMs);
    if (!AtspiReply::ok(reply) || reply.arguments().isEmpty())
        return std::nullopt;
    const QString address = reply.arguments().first().toString();
    if (address.isEmpty())
        return std::nullopt;
    return address;
}

// Cheap while the connection lives, blocking otherwise. m_connected alone is not enough: it stays
// set when the bus daemon goes away, hence the question to the connection itself.
bool AtspiBus::ensureConnected() {
    if (m_connected && m_bus.isConnected())
        return true;
    const std::optional<QString> address = busAddress();
    if (!address)
        return false;
    return connectTo(*address);
}

// Calling it again with the address of a live connection changes nothing. Another address, or a
// dead connection, discards the old connection with all that was learned on it, even if the new
// one then fails.
bool AtspiBus::connectTo(const QString &address) {
    if (m_connected && m_bus.isConnected() && address == m_address)
        return true;
    // Has to come before connectToBus: Qt finds connections by name, and would hand back the old
    // one, whatever the address, while it is still registered under the same name.
    if (m_connected)
        dropConnection();
    const QString name = u"quillcast-a11y"_s;
    // Connecting waits on the bus daemon alone (no application), which answers at once.
    QDBusConnection bus = QDBusConnection::connectToBus(address, name);
    if (!bus.isConnected()) {
        // A failed connection keeps its name as well; left there, it would be handed back at the
        // next attempt.
        QDBusConnection::disconnectFromBus(name);
        return false;
    }
    m_bus = bus;
    m_address = address;
    m_connected = true;

    // Only the focus events: the bus filters the rest, so a chatty bridge costs us nothing.
    m_bus.connect(QString(), QString(), u"org.a11y.atspi.Event.Object"_s, u"StateChanged"_s,
                  {u"focused"_s}, QString(), this, SLOT(onStateChanged(QDBusMessage)));
    // Applications that leave take their bus names (and cached process ids) with them.
    // (Asked for with a match rule of our own: the connection interface's signal brings
    // nothing on a bus opened by address.)
    m_bus.connect(u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s,
                  u"org.freedesktop.DBus"_s, u"NameOwnerChanged"_s, this,
                  SLOT(onNameOwnerChanged(QString, QString, QString)));
    // Bridges send events only while somebody listens for them.
    QDBusMessage registration = QDBusMessage::createMethodCall(
        registryService, u"/org/a11y/atspi/registry"_s, u"org.a11y.atspi.Registry"_s,
        u"RegisterEvent"_s);
    registration << focusEvent << QStringList() << QString();
    // The answer is not waited for, so that connecting does not block on the registry.
    m_bus.asyncCall(registration, launcherTimeoutMs);
    if (m_followActive)
        listenForActiveWindows();
    return true;
}

// Bus names such as :1.42 have a meaning on one bus only; on the next one the same name may be
// another application, so nothing keyed by them may survive. The signals come after the clearing,
// so that listeners see the emptied state.
void AtspiBus::dropConnection() {
    QDBusConnection::disconnectFromBus(m_bus.name());
    m_bus = QDBusConnection(u"quillcast-unconnected"_s);
    m_address.clear();
    m_connected = false;
    m_focused.reset();
    m_found.clear();
    m_windows.clear();
    m_pids.clear();
    m_toolkits.clear();
    m_applicationNames.clear();
    const bool hadActive = !m_activationOrder.isEmpty();
    m_activeWindows.clear();
    m_activationOrder.clear();
    // Grace timers that are still running find their key gone and do nothing.
    m_deactivating.clear();
    if (hadActive)
        Q_EMIT activeApplicationChanged();
    Q_EMIT focusChanged();
}

// Asks whether accessibility is on, then for the address, then connects, without waiting for the
// launcher. m_background stays set, so that onStatusChanged and onLauncherChanged can take it up
// later: accessibility switched on after the start leads to a connection without a further call.
void AtspiBus::connectInBackground() {
    m_background = true;
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return;
    watchLauncher();
    // One request at a time. A live connection is enough, unless the launcher has been replaced
    // since.
    if (m_connecting || (m_connected && m_bus.isConnected() && !m_launcherRestarted))
        return;
    // The answer is known: when it is off, there is nothing to do until onStatusChanged reports it
    // on.
    if (m_enabled) {
        if (*m_enabled)
            askAddressInBackground();
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(launcherService, launcherPath,
                                                      propertiesInterface, u"Get"_s);
    get << statusInterface << u"IsEnabled"_s;
    get.setAutoStartService(false);
    m_connecting = true;
    auto *watcher = new QDBusPendingCallWatcher(session.asyncCall(get, launcherTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        // Cleared before askAddressInBackground below, which returns at once while it is set.
        m_connecting = false;
        const QDBusMessage reply = watcher->reply();
        if (!AtspiReply::ok(reply) || reply.arguments().isEmpty())
            return;
        // Properties.Get wraps the value in a variant of its own, hence the two steps to reach the
        // bool.
        const bool enabled = reply.arguments().first().value<QDBusVariant>().variant().toBool();
        if (m_statusWatched)
            m_enabled = enabled;
        if (enabled)
            askAddressInBackground();
    });
}

void AtspiBus::askAddressInBackground() {
    // A new launcher may have a new bus while the old one still seems to be there.
    if (m_connecting || (m_connected && m_bus.isConnected() && !m_launcherRestarted))
        return;
    // Cleared before asking, so that one restart causes one new request. If the address turns out
    // to be the old one and the connection still lives, connectTo keeps it.
    m_launcherRestarted = false;
    const QString fromEnvironment = qEnvironmentVariable("AT_SPI_BUS_ADDRESS");
    if (!fromEnvironment.isEmpty()) {
        connectTo(fromEnvironment);
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(launcherService, launcherPath,
                                                      launcherService, u"GetAddress"_s);
    get.setAutoStartService(false);
    m_connecting = true;
    auto *watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(get, launcherTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_connecting = false;
        const QDBusMessage reply = watcher->reply();
        if (!AtspiReply::ok(reply) || reply.arguments().isEmpty())
            return;
        const QString address = reply.arguments().first().toString();
        if (!address.isEmpty())
            connectTo(address);
    });
}

// Both the blocking and the background path come through here; once the launcher's name is
// watched, further calls return at once and the slots are not connected twice.
void AtspiBus::watchLauncher() {
    if (m_launcherWatched)
        return;
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!m_statusWatched) {
        m_statusWatched = session.connect(launcherService, launcherPath, propertiesInterface,
                                          u"PropertiesChanged"_s, this,
                                          SLOT(onStatusChanged(QDBusMessage)));
    }
    // The name is given as an argument match, so that the session bus does not wake us for the
    // owner changes of other names.
    m_launcherWatched = session.connect(
        u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s, u"org.freedesktop.DBus"_s,
        u"NameOwnerChanged"_s, {launcherService}, QString(), this,
        SLOT(onLauncherChanged(QString, QString, QString)));
}

// Runs when the launcher leaves as well as when it arrives. Both make the cached status void; only
// an arrival, with a new owner, gives something to ask.
void AtspiBus::onLauncherChanged(const QString &name, const QString &, const QString &newOwner) {
    if (name != launcherService)
        return;
    // A launcher of its own: its status and its bus are new.
    m_enabled.reset();
    if (newOwner.isEmpty())
        return;
    // The mark overrules a connection that still looks alive; without a connection there is
    // nothing to overrule.
    m_launcherRestarted = m_connected;
    if (m_background)
        connectInBackground();
}

void AtspiBus::followActiveWindows() {
    if (m_followActive)
        return;
    m_followActive = true;
    // Not connected yet: connectTo listens once it gets there, and again after each reconnection,
    // since subscriptions end with their connection.
    if (m_connected)
        listenForActiveWindows();
}

// Two things are needed: a match rule, so that the bus passes the signals on, and a registration
// per event name, so that the bridges send them. The Window events are registered but have no slot
// here; activation is read from the StateChanged signal.
void AtspiBus::listenForActiveWindows() {
    m_bus.connect(QString(), QString(), u"org.a11y.atspi.Event.Object"_s, u"StateChanged"_s,
                  {u"active"_s}, QString(), this, SLOT(onActiveChanged(QDBusMessage)));
    // Qt's bridge tells a window's activation only to listeners of the window events.
    for (const QString &event : {activeEvent, activateEvent, deactivateEvent}) {
        QDBusMessage registration = QDBusMessage::createMethodCall(
            registryService, u"/org/a11y/atspi/registry"_s, u"org.a11y.atspi.Registry"_s,
            u"RegisterEvent"_s);
        registration << event << QStringList() << QString();
        m_bus.asyncCall(registration, launcherTimeoutMs);
    }
}

// nullopt means that nobody answered, which is different from false. Without a cached value it
// blocks for up to launcherTimeoutMs.
std::optional<bool> AtspiBus::accessibilityEnabled() {
    if (m_enabled)
        return m_enabled;
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return std::nullopt;
    // Watching starts before the question, so that a change just after the answer is not missed.
    watchLauncher();
    QDBusMessage get = QDBusMessage::createMethodCall(launcherService, launcherPath,
                                                      propertiesInterface, u"Get"_s);
    get << statusInterface << u"IsEnabled"_s;
    get.setAutoStartService(false);
    const QDBusMessage reply = session.call(get, QDBus::Block, launcherTimeoutMs);
    if (!AtspiReply::ok(reply) || reply.arguments().isEmpty())
        return std::nullopt;
    // Cached only while its change notices are followed.
    const bool enabled = reply.arguments().first().value<QDBusVariant>().variant().toBool();
    if (m_statusWatched)
        m_enabled = enabled;
    return enabled;
}

// Tells whether the launcher accepted the change, not whether accessibility is on now;
// requestTrust asks again for that.
bool AtspiBus::enableAccessibility() {
    QDBusMessage set = QDBusMessage::createMethodCall(launcherService, launcherPath,
                                                      propertiesInterface, u"Set"_s);
    // Set expects its value inside a variant; a bare bool would give the call another signature.
    set << statusInterface << u"IsEnabled"_s << QVariant::fromValue(QDBusVariant(true));
    set.setAutoStartService(false);
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(set, QDBus::Block, launcherTimeoutMs);
    // Forgotten after a failure too, so that the next question goes to the launcher instead of an
    // earlier answer.
    m_enabled.reset();
    return AtspiReply::ok(reply);
}

// The arguments are the interface, a map of new values and a list of names that changed without a
// value. A notice for this interface without IsEnabled in the map drops the cached value, and it
// is read again when needed.
void AtspiBus::onStatusChanged(const QDBusMessage &message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2 || arguments[0].toString() != statusInterface)
        return;
    const QVariantMap changed = qdbus_cast<QVariantMap>(arguments[1]);
    if (changed.contains(u"IsEnabled"_s))
        m_enabled = changed.value(u"IsEnabled"_s).toBool();
    else
        m_enabled.reset();
    if (m_background && m_enabled == std::optional<bool>(true))
        askAddressInBackground();
}

// The asynchronous calls to applications and to the bus daemon's name service go through here. The
// context owns the watcher and receives its signal: when the context is deleted, the call is
// forgotten and done does not run. Errors and time-outs reach done as a reply that AtspiReply::ok
// refuses.
void AtspiBus::call(const AtspiRef &object, const QString &interface, const QString &method,
                    const QVariantList &arguments, int timeoutMs, QObject *context,
                    std::function<void(const QDBusMessage &)> done) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(object.service, object.path, interface, method);
    message.setArguments(arguments);
    message.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, timeoutMs), context);
    connect(watcher, &QDBusPendingCallWatcher::finished, context,
            [watcher, done = std::move(done)] {
                // Not deleted on the spot: the watcher is the sender of this very signal, and its
                // reply is still read below.
                watcher->deleteLater();
                done(watcher->reply());
            });
}

std::optional<qint64> AtspiBus::cachedProcessId(const QString &service) const {
    const auto found = m_pids.constFind(service);
    if (found == m_pids.cend())
        return std::nullopt;
    return *found;
}

// With a cached id, done runs before this returns, otherwise later from the event loop. Callers
// must have their counters and state ready first, as a search does by setting its number of
// applications before the loop.
void AtspiBus::processIdOf(const QString &service, int timeoutMs, QObject *context,
                           std::function<void(std::optional<qint64>)> done) {
    if (const std::optional<qint64> pid = cachedProcessId(service))
        return done(pid);
    // The context may be another object than the bus and outlive it, so the table is touched only
    // while the bus exists.
    QPointer<AtspiBus> self(this);
    call(AtspiRef{u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s},
         u"org.freedesktop.DBus"_s, u"GetConnectionUnixProcessID"_s, {service}, timeoutMs,
         context, [self, service, done = std::move(done)](const QDBusMessage &reply) {
             if (!AtspiReply::ok(reply) || reply.arguments().isEmpty())
                 return done(std::nullopt);
             const qint64 pid = reply.arguments().first().toUInt();
             // A well-known name, one without the leading colon, can pass to another process, so
             // its id is not kept.
             if (self && service.startsWith(u':'))
                 self->m_pids.insert(service, pid);
             done(pid);
         });
}

// Sender and path of the signal name the element; the second argument is nonzero when it gained
// the focus. A loss counts only for the element held in m_focused, because the two events may come
// in either order: after "B gained, A lost" the focus is still B. focusChanged follows each focus
// event, even when m_focused stays as it was.
void AtspiBus::onStateChanged(const QDBusMessage &message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2 || arguments[0].toString() != u"focused"_s)
        return;
    const AtspiRef source{message.service(), message.path()};
    if (arguments[1].toInt() != 0) {
        m_focused = source;
        // The application tells its focus itself: what a search found there is past.
        m_found.remove(source.service);
        // Learn the process and the window early, so that a delivery finds them cached.
        if (!cachedProcessId(source.service))
            processIdOf(source.service, launcherTimeoutMs, this, [](std::optional<qint64>) {});
        windowOf(source, launcherTimeoutMs, this, [](std::optional<AtspiRef>) {});
    } else if (m_focused == source) {
        m_focused.reset();
    }
    Q_EMIT focusChanged();
}

void AtspiBus::onActiveChanged(const QDBusMessage &message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2 || arguments[0].toString() != u"active"_s)
        return;
    setWindowActive(AtspiRef{message.service(), message.path()}, arguments[1].toInt() != 0);
}

// m_activeWindows holds the active windows by application, m_activationOrder the applications with
// the latest last. With the order :1.5, :1.9, an activation in :1.5 gives :1.9, :1.5, and :1.5 is
// then the active application. An activation counts at once; a deactivation is only noted here and
// carried out by the timer.
void AtspiBus::setWindowActive(const AtspiRef &window, bool active) {
    const std::optional<QString> before = activeApplication();
    if (active) {
        // Takes back a deactivation that is still in its grace: the timer will not find the key. A
        // line break can occur neither in a bus name nor in an object path, so it keeps the two
        // parts of the key apart.
        m_deactivating.remove(window.service + u'\n' + window.path);
        m_activeWindows[window.service].insert(window.path);
        // Removed before it is appended, so that an application stands in the order once.
        m_activationOrder.removeAll(window.service);
        m_activationOrder.append(window.service);
        // Learn the process and the name early, so that a delivery finds them cached.
        processIdOf(window.service, launcherTimeoutMs, this, [](std::optional<qint64>) {});
        applicationNameOf(window.service, launcherTimeoutMs, this, [](std::optional<QString>) {});
    } else {
        // wl-copy and wl-paste take the focus for a moment with a surface of their own, and
        // give it back: a deactivation counts once it has lasted a little.
        const QString key = window.service + u'\n' + window.path;
        // A repeated deactivation neither starts a second timer nor prolongs the grace.
        if (!m_deactivating.contains(key)) {
            m_deactivating.insert(key);
            QTimer::singleShot(deactivationGraceMs, this, [this, window, key] {
                if (m_deactivating.remove(key))
                    dropActiveWindow(window);
            });
        }
        // Sent at once, although activeApplication goes on naming this application until the grace
        // is over.
        Q_EMIT windowActivation(window.service, false);
        return;
    }
    // Told once the window counts as active again, so that a listener finds it in front.
    Q_EMIT windowActivation(window.service, true);
    // Another window of the application already in front changes nothing for these listeners.
    if (activeApplication() != before)
        Q_EMIT activeApplicationChanged();
}

// An application stands in m_activationOrder exactly while it has a window in m_activeWindows, so
// both are removed together with its last window. The one activated before it then comes to the
// front: with :1.9, :1.5, the last window of :1.5 going leaves :1.9.
void AtspiBus::dropActiveWindow(const AtspiRef &window) {
    const std::optional<QString> before = activeApplication();
    {
        const auto found = m_activeWindows.find(window.service);
        if (found != m_activeWindows.end()) {
            found->remove(window.path);
            if (found->isEmpty()) {
                m_activeWindows.erase(found);
                m_activationOrder.removeAll(window.service);
            }
        }
    }
    if (activeApplication() != before)
        Q_EMIT activeApplicationChanged();
}

// An application whose window is in its deactivation grace still counts, here and in
// activeWindowOf; isWindowActiveNow and activeWindowsNow are stricter.
std::optional<QString> AtspiBus::activeApplication() const {
    if (m_activationOrder.isEmpty())
        return std::nullopt;
    return m_activationOrder.last();
}

std::optional<AtspiRef> AtspiBus::activeWindowOf(const QString &service) const {
    const auto found = m_activeWindows.constFind(service);
    if (found == m_activeWindows.cend() || found->isEmpty())
        return std::nullopt;
    // Of several (rare: a dialog and its parent), the same one every time.
    return AtspiRef{service, *std::min_element(found->cbegin(), found->cend())};
}

// Finds windows that became active before anybody listened, by asking each application for its
// windows and each window for its states. It adds active windows and removes none. pending counts
// the open calls, starting with the one to the desktop: two applications with one and two windows
// make 1 + 2 + 3 = 6, and the sixth settle runs done.
void AtspiBus::scanActiveWindows(int timeoutMs, QObject *context, std::function<void()> done) {
    if (!m_connected)
        return done();
    struct Scan {
        int pending = 1;
        std::function<void()> done;
    };
    auto scan = std::make_shared<Scan>();
    scan->done = std::move(done);
    const auto settle = [scan] {
        // Taken out before it runs, so that it cannot run twice and its captures are released
        // afterwards.
        if (--scan->pending == 0 && scan->done)
            std::exchange(scan->done, {})();
    };
    QPointer<AtspiBus> self(this);
    call(desktop(), u"org.a11y.atspi.Accessible"_s, u"GetChildren"_s, {}, timeoutMs, context,
         [self, scan, settle, timeoutMs, context](const QDBusMessage &reply) {
             for (const AtspiRef &application : AtspiReply::refs(reply)) {
                 if (!self || application.isNull())
                     continue;
                 // Counted before the call is sent and before this handler settles, so that the
                 // count cannot reach zero with work still to come.
                 ++scan->pending;
                 self->call(application, u"org.a11y.atspi.Accessible"_s, u"GetChildren"_s, {},
                            timeoutMs, context,
                            [self, scan, settle, timeoutMs, context](const QDBusMessage &windows) {
                                for (const AtspiRef &window : AtspiReply::refs(windows)) {
                                    if (!self || window.isNull())
                                        continue;
                                    ++scan->pending;
                                    self->call(window, u"org.a11y.atspi.Accessible"_s,
                                               u"GetState"_s, {}, timeoutMs, context,
                                               [self, window, settle](const QDBusMessage &state) {
                                                   // A failed reply has no states, so that window is
                                                   // passed over.
                                                   if (self && AtspiReply::has(
                                                                   AtspiReply::states(state),
                                                                   ATSPI_STATE_ACTIVE))
                                                       self->setWindowActive(window, true);
                                                   settle();
                                               });
                                }
                                settle();
                            });
             }
             // Settles the desktop's own call; when that failed or listed no application, the
             // count goes from 1 to 0 and done runs here.
             settle();
         });
}

// Shared by toolkitOf and applicationNameOf. The cache has to be a member of this bus, since the
// reply writes to it later. An empty string is cached like any other value; failures are not, and
// are asked again.
void AtspiBus::propertyOf(const QString &service, const QString &interface,
                          const QString &property, QHash<QString, QString> &cache, int timeoutMs,
                          QObject *context, std::function<void(std::optional<QString>)> done) {
    const auto found = cache.constFind(service);
    if (found != cache.cend())
        return done(*found);
    QPointer<AtspiBus> self(this);
    // Captured as a pointer, because capturing the reference by value would copy the table. It is
    // valid as long as the bus is, which self tells.
    QHash<QString, QString> *table = &cache;
    call(AtspiRef{service, rootPath}, propertiesInterface, u"Get"_s, {interface, property},
         timeoutMs, context, [self, table, service, done = std::move(done)](const QDBusMessage &reply) {
             if (!AtspiReply::ok(reply) || reply.arguments().isEmpty())
                 return done(std::nullopt);
             const QString value =
                 reply.arguments().first().value<QDBusVariant>().variant().toString();
             // Cached only for unique names, which die with their application.
             if (self && service.startsWith(u':'))
                 table->insert(service, value);
             done(value);
         });
}

void AtspiBus::toolkitOf(const QString &service, int timeoutMs, QObject *context,
                         std::function<void(std::optional<QString>)> done) {
    propertyOf(service, u"org.a11y.atspi.Application"_s, u"ToolkitName"_s, m_toolkits, timeoutMs,
               context, std::move(done));
}

void AtspiBus::applicationNameOf(const QString &service, int timeoutMs, QObject *context,
                                 std::function<void(std::optional<QString>)> done) {
    propertyOf(service, u"org.a11y.atspi.Accessible"_s, u"Name"_s, m_applicationNames, timeoutMs,
               context, std::move(done));
}

// Does not ask: nullopt means that no name is cached, while an application that gave an empty name
// yields an empty string.
std::optional<QString> AtspiBus::cachedApplicationName(const QString &service) const {
    const auto found = m_applicationNames.constFind(service);
    if (found == m_applicationNames.cend())
        return std::nullopt;
    return *found;
}

// An empty new owner means that the name has left the bus; arrivals need nothing. A grace timer
// still running for this application later finds no window to drop.
void AtspiBus::onNameOwnerChanged(const QString &name, const QString &, const QString &newOwner) {
    if (!newOwner.isEmpty())
        return;
    m_pids.remove(name);
    m_toolkits.remove(name);
    m_applicationNames.remove(name);
    if (m_activeWindows.remove(name) > 0) {
        m_activationOrder.removeAll(name);
        Q_EMIT activeApplicationChanged();
    }
    if (m_focused && m_focused->service == name)
        m_focused.reset();
    m_found.remove(name);
    m_windows.remove(name);
}

// One element per application; a later find replaces the earlier one.
void AtspiBus::rememberFound(const Found &found) {
    m_found.insert(found.element.service, found);
}

// An application whose process id is not cached cannot match. The search asks for the id of each
// application before visiting it, which is what fills the cache.
std::optional<AtspiBus::Found> AtspiBus::lastFoundIn(qint64 pid) const {
    for (auto it = m_found.cbegin(); it != m_found.cend(); ++it)
        if (cachedProcessId(it.key()) == pid)
            return *it;
    return std::nullopt;
}

namespace {
// Elements whose window is kept per application; past it the table starts afresh.
constexpr qsizetype windowsKept = 512;
// Deeper than any toolkit nests a field in its window.
constexpr int walkStepLimit = 64;
} // namespace

// Only the window's path is stored, under the element's application, so a pair from two
// applications could not be restored and is refused.
void AtspiBus::rememberWindowOf(const AtspiRef &element, const AtspiRef &window) {
    if (element.service != window.service || !element.service.startsWith(u':'))
        return;
    QHash<QString, QString> &windows = m_windows[element.service];
    if (windows.size() >= windowsKept)
        windows.clear();
    windows.insert(element.path, window.path);
}

// Like processIdOf, it may run done before it returns, when the window is cached.
void AtspiBus::windowOf(const AtspiRef &element, int timeoutMs, QObject *context,
                        std::function<void(std::optional<AtspiRef>)> done) {
    const auto application = m_windows.constFind(element.service);
    if (application != m_windows.cend()) {
        const auto found = application->constFind(element.path);
        if (found != application->cend())
            return done(AtspiRef{element.service, *found});
    }
    // The element is passed twice: as the key to remember the window under, and as the node where
    // the walk starts.
    walkUp(element, element, 0, timeoutMs, context, std::move(done));
}

// Asks for one parent per call until the parent is the application's root; the node reached by
// then is the window. For a text in a panel in a window, the steps 0, 1 and 2 ask text, panel and
// window, and the third reply names the root, so the window is the answer. timeoutMs bounds each
// call, not the whole walk.
void AtspiBus::walkUp(const AtspiRef &element, const AtspiRef &node, int steps, int timeoutMs,
                      QObject *context, std::function<void(std::optional<AtspiRef>)> done) {
    QPointer<AtspiBus> self(this);
    QPointer<QObject> guard(context);
    call(node, propertiesInterface, u"Get"_s, {u"org.a11y.atspi.Accessible"_s, u"Parent"_s},
         timeoutMs, context,
         [self, guard, element, node, steps, timeoutMs,
          done = std::move(done)](const QDBusMessage &reply) mutable {
             if (!self || !AtspiReply::ok(reply) || reply.arguments().isEmpty())
                 return done(std::nullopt);
             const QVariant value =
                 qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
             if (!value.canConvert<QDBusArgument>())
                 return done(std::nullopt);
             WireRef wire;
             value.value<QDBusArgument>() >> wire;
             const AtspiRef parent{wire.service, wire.path.path()};
             // The walk stays inside one application; a parent on another service, as the
             // registry's desktop is, ends it without a window.
             if (parent.isNull() || parent.service != element.service)
                 return done(std::nullopt);
             // The application's root is the parent of its top-level windows.
             if (parent.path == rootPath) {
                 self->rememberWindowOf(element, node);
                 return done(node);
             }
             // The limit also ends a walk through parents that refer to each other in a circle.
             if (steps + 1 >= walkStepLimit || !guard)
                 return done(std::nullopt);
             // done is handed on to the next step, which is why the handler is mutable.
             self->walkUp(element, parent, steps + 1, timeoutMs, guard, std::move(done));
         });
}

// Leaves out windows in their deactivation grace, because a focus there is already past even
// though the application still counts as active. It erases from a copy; m_activeWindows stays as
// it is.
QSet<QString> AtspiBus::activeWindowsNow(const QString &service) const {
    QSet<QString> windows = m_activeWindows.value(service);
    for (auto it = windows.begin(); it != windows.end();) {
        if (m_deactivating.contains(service + u'\n' + *it))
            it = windows.erase(it);
        else
            ++it;
    }
    return windows;
}

// value() gives an empty set for an unknown application, so asking adds no entry to the table.
bool AtspiBus::isWindowActiveNow(const AtspiRef &window) const {
    return m_activeWindows.value(window.service).contains(window.path) &&
           !m_deactivating.contains(window.service + u'\n' + window.path);
}
