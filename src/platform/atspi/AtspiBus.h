#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QSet>
#include <QStringList>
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
    // The same without waiting on anyone: asks the launcher for the status and the address
    // asynchronously and connects once both are in, so that the focus is followed before the
    // first text. Follows the launcher from then on: a bus switched on, started or restarted
    // later is connected to as soon as it is there.
    void connectInBackground();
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
    // The toolkit of an application (its ToolkitName: "gtk", "GTK", "Qt", ...), from the cache
    // or asked of the application; absent when it does not answer.
    void toolkitOf(const QString &service, int timeoutMs, QObject *context,
                   std::function<void(std::optional<QString> toolkit)> done);
    // The application's own name (its root's Name), likewise.
    void applicationNameOf(const QString &service, int timeoutMs, QObject *context,
                           std::function<void(std::optional<QString> name)> done);
    std::optional<QString> cachedApplicationName(const QString &service) const;

    // The application whose window became active last and has not been deactivated since:
    // followed from the windows' "active" state changes. Absent when none is known.
    std::optional<QString> activeApplication() const;
    // One active window of the application with bus name service, when one is known.
    std::optional<AtspiRef> activeWindowOf(const QString &service) const;
    // Starts following the windows' activation (off by default: the X11 session asks its
    // window manager instead).
    void followActiveWindows();
    // Asks every application's top-level windows for their ACTIVE state, so that a window
    // active before we listened is known too; done when all have answered or timed out.
    void scanActiveWindows(int timeoutMs, QObject *context, std::function<void()> done);

    // The element that announced last that it gained the focus and has not lost it since.
    const std::optional<AtspiRef> &lastFocused() const { return m_focused; }
    // The focused element that a search found last in an application, with its window, until
    // that application announces a focus of its own, leaves, or the bus goes.
    struct Found {
        AtspiRef element;
        AtspiRef window;
    };
    void rememberFound(const Found &found);
    // The one in the application of process pid, if any.
    std::optional<Found> lastFoundIn(qint64 pid) const;

    // The top-level window that element is in: from the cache, else found by walking up its
    // parents (each step bounded by timeoutMs); absent when the walk fails.
    void windowOf(const AtspiRef &element, int timeoutMs, QObject *context,
                  std::function<void(std::optional<AtspiRef> window)> done);
    void rememberWindowOf(const AtspiRef &element, const AtspiRef &window);
    // The windows of the application with bus name service that are active now: activated and
    // not deactivated since, not even within the grace. Empty when none is known.
    QSet<QString> activeWindowsNow(const QString &service) const;
    bool isWindowActiveNow(const AtspiRef &window) const;

    // How long a window's deactivation must last to count, in milliseconds.
    static constexpr int deactivationGraceMs = 250;

    // Objects of the desktop's root (the applications).
    static AtspiRef desktop();

Q_SIGNALS:
    void focusChanged();
    void activeApplicationChanged();
    // Each activation change of a window as it comes, before any grace: a tool that borrows the
    // focus for a moment shows here as a deactivation and the activation after it.
    void windowActivation(const QString &service, bool active);

private Q_SLOTS:
    void onStateChanged(const QDBusMessage &message);
    void onActiveChanged(const QDBusMessage &message);
    void onStatusChanged(const QDBusMessage &message);
    void onNameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
    void onLauncherChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    std::optional<QString> busAddress();
    bool connectTo(const QString &address);
    // Forgets a bus that has gone away, and everything learnt on it: a restarted bus hands its
    // names out again.
    void dropConnection();
    void watchLauncher();
    void askAddressInBackground();

    QDBusConnection m_bus;
    bool m_connected = false;
    QString m_address;
    bool m_statusWatched = false;
    bool m_launcherWatched = false;
    // A background connection is under way.
    bool m_connecting = false;
    // Wanted: connect in the background whenever the bus is there.
    bool m_background = false;
    // The launcher was started again while we were connected.
    bool m_launcherRestarted = false;
    bool m_followActive = false;
    std::optional<bool> m_enabled;
    std::optional<AtspiRef> m_focused;
    QHash<QString, Found> m_found;
    void listenForActiveWindows();
    void setWindowActive(const AtspiRef &window, bool active);
    void dropActiveWindow(const AtspiRef &window);
    void propertyOf(const QString &service, const QString &interface, const QString &property,
                    QHash<QString, QString> &cache, int timeoutMs, QObject *context,
                    std::function<void(std::optional<QString>)> done);

    void walkUp(const AtspiRef &element, const AtspiRef &node, int steps, int timeoutMs,
                QObject *context, std::function<void(std::optional<AtspiRef>)> done);

    QHash<QString, qint64> m_pids;
    // The window of each element asked about, per bus name (element path -> window path).
    QHash<QString, QHash<QString, QString>> m_windows;
    QHash<QString, QString> m_toolkits;
    QHash<QString, QString> m_applicationNames;
    // The active windows of each application (bus name -> paths), and the order in which
    // applications were activated, latest last.
    QHash<QString, QSet<QString>> m_activeWindows;
    QStringList m_activationOrder;
    // Windows deactivated within the grace (bus name and path).
    QSet<QString> m_deactivating;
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
