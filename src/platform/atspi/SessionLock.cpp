/*
 * Keeps two flags current, one from logind and one from the screensavers, each fed by a change
 * signal and by one initial question. The constructor starts both sides: the logind side first has
 * to learn the session's object path, after which watchSession() subscribes and reads the hint.
 * Replies and signals simply overwrite the flags, and isLocked() combines them without any call.
 */
#include "SessionLock.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDBusArgument>

using namespace Qt::StringLiterals;

namespace {

const QString login1 = u"org.freedesktop.login1"_s;
const QString properties = u"org.freedesktop.DBus.Properties"_s;
constexpr int callTimeoutMs = 2000;

// Sends the message and passes the first argument of a successful reply to done. On an error, a
// timeout or an empty reply done is not called, so the flags keep their values. The watcher
// belongs to context and the connection ends with it, so done may capture context's this.
template <typename Done>
void callAsync(QDBusConnection bus, QDBusMessage message, QObject *context, Done done) {
    // Never start a service for this: a missing one means no lock to follow.
    message.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, callTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, done = std::move(done)] {
                         // Deferred, because the watcher is still emitting the signal that runs
                         // this lambda.
                         watcher->deleteLater();
                         const QDBusMessage reply = watcher->reply();
                         if (reply.type() == QDBusMessage::ReplyMessage &&
                             !reply.arguments().isEmpty())
                             done(reply.arguments().first());
                     });
}

} // namespace

SessionLock::SessionLock(QObject *parent)
    : QObject(parent) {
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected()) {
        const QString id = qEnvironmentVariable("XDG_SESSION_ID");
        QDBusMessage find = id.isEmpty()
                                ? QDBusMessage::createMethodCall(login1, u"/org/freedesktop/login1"_s,
                                                                 u"org.freedesktop.login1.Manager"_s,
                                                                 u"GetSessionByPID"_s)
                                : QDBusMessage::createMethodCall(login1, u"/org/freedesktop/login1"_s,
                                                                 u"org.freedesktop.login1.Manager"_s,
                                                                 u"GetSession"_s);
        // The argument's type must match the chosen method: GetSessionByPID takes an unsigned
        // 32-bit number, hence the cast, and GetSession takes a string.
        if (id.isEmpty())
            find << uint(QCoreApplication::applicationPid());
        else
            find << id;
        callAsync(system, find, this, [this](const QVariant &path) {
            watchSession(path.value<QDBusObjectPath>().path());
        });
    }

    // Independent of the system bus: without logind the screensavers are still followed.
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return;
    const QList<std::pair<QString, QString>> screenSavers{
        {u"org.freedesktop.ScreenSaver"_s, u"/org/freedesktop/ScreenSaver"_s},
        {u"org.gnome.ScreenSaver"_s, u"/org/gnome/ScreenSaver"_s},
    };
    for (const auto &[service, path] : screenSavers) {
        // Subscribed before asking, so a change between the two is not missed. The service name
        // also serves as the interface name. Both services report to the same slot, so the flag
        // holds whatever was said last.
        session.connect(service, path, service, u"ActiveChanged"_s, this,
                        SLOT(onScreenSaverActive(bool)));
        callAsync(session, QDBusMessage::createMethodCall(service, path, service, u"GetActive"_s),
                  this, [this](const QVariant &active) { onScreenSaverActive(active.toBool()); });
    }
}

void SessionLock::watchSession(const QString &path) {
    // A reply that holds no object path converts to an empty one and ends here.
    if (path.isEmpty())
        return;
    QDBusConnection system = QDBusConnection::systemBus();
    system.connect(login1, path, properties, u"PropertiesChanged"_s, this,
                   SLOT(onSessionProperties(QDBusMessage)));
    QDBusMessage get = QDBusMessage::createMethodCall(login1, path, properties, u"Get"_s);
    get << u"org.freedesktop.login1.Session"_s << u"LockedHint"_s;
    // Properties.Get wraps its value in a D-Bus variant, which has to be unwrapped before
    // toBool().
    callAsync(system, get, this, [this](const QVariant &value) {
        m_lockedHint = value.value<QDBusVariant>().variant().toBool();
    });
}

void SessionLock::onSessionProperties(const QDBusMessage &message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2)
        return;
    // PropertiesChanged carries the interface name, the map of changed values and the list of
    // invalidated names; the map is the second argument. A notice without LockedHint leaves the
    // flag as it was.
    const QVariantMap changed = qdbus_cast<QVariantMap>(arguments[1]);
    const auto found = changed.constFind(u"LockedHint"_s);
    if (found != changed.cend())
        m_lockedHint = found->toBool();
}

void SessionLock::onScreenSaverActive(bool active) {
    m_screenSaverActive = active;
}
