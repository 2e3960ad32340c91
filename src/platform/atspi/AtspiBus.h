#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// An object on the accessibility bus: the bus name of its application and its path.
struct AtspiRef {
    QString service;
    QString path;
    bool isNull() const { return service.isEmpty() || path.isEmpty() || path == u"/org/a11y/atspi/null"; }
    friend bool operator==(const AtspiRef &, const AtspiRef &) = default;
};

// The accessibility bus (AT-SPI), spoken to with asynchronous QtDBus calls only: no call waits
// on an application, so a frozen or chatty application never stalls the event loop. Follows
// the focus from the applications' focus events and remembers the process id of every bus
// name it has asked about.
class AtspiBus final : public QObject {
    Q_OBJECT
public:
    explicit AtspiBus(QObject *parent = nullptr);
    ~AtspiBus() override;

    // Connects to the accessibility bus (its address from AT_SPI_BUS_ADDRESS or the session
    // bus's launcher) unless connected already, and registers for focus events. Cheap once
    // connected.
    bool ensureConnected();
    bool isConnected() const { return m_connected; }
    // org.a11y.Status.IsEnabled as last heard (asked at start, then followed by its change
    // notices); absent when the launcher cannot be reached.
    std::optional<bool> accessibilityEnabled();
    // Sets org.a11y.Status.IsEnabled. Returns the launcher's answer: false on failure.
    bool enableAccessibility();

    // One asynchronous call to an object of an application; done gets the reply or an error
    // message (time-outs included), exactly once, unless context is gone first.
    void call(const AtspiRef &object, const QString &interface, const QString &method,
              const QVariantList &arguments, int timeoutMs, QObject *context,
              std::function<void(const QDBusMessage &reply)> done);
    // The process id behind a bus name, from the cache or asked of the bus.
    void processIdOf(const QString &service, int timeoutMs, QObject *context,
                     std::function<void(std::optional<qint64> pid)> done);
    std::optional<qint64> cachedProcessId(const QString &service) const;

    // The element that announced last that it gained the focus and has not lost it since.
    const std::optional<AtspiRef> &lastFocused() const { return m_focused; }

    // Objects of the desktop's root (the applications).
    static AtspiRef desktop();

Q_SIGNALS:
    void focusChanged();

private Q_SLOTS:
    void onStateChanged(const QDBusMessage &message);
    void onStatusChanged(const QDBusMessage &message);
    void onNameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    std::optional<QString> busAddress();

    QDBusConnection m_bus;
    bool m_connected = false;
    bool m_statusWatched = false;
    std::optional<bool> m_enabled;
    std::optional<AtspiRef> m_focused;
    QHash<QString, qint64> m_pids;
};

// Decoding of AT-SPI replies.
namespace AtspiReply {
// GetState: a bit set of AT-SPI state numbers.
quint64 states(const QDBusMessage &reply);
inline bool has(quint64 states, int state) { return state < 64 && (states >> state) & 1; }
// GetChildren and friends: a list of (bus name, path).
QList<AtspiRef> refs(const QDBusMessage &reply);
bool ok(const QDBusMessage &reply);
} // namespace AtspiReply
