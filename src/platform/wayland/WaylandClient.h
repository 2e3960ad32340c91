#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;
class QTimer;
struct wl_callback;
struct wl_display;
struct wl_interface;
struct wl_registry;

// A Wayland connection of our own to the session's compositor, served on the event loop: the
// globals that the compositor offers this client, binding them, and round trips that tell when
// the compositor has handled every request sent before. Never waits on the compositor.
class WaylandClient final : public QObject {
    Q_OBJECT
public:
    struct Global {
        quint32 name;
        QByteArray interface;
        quint32 version;
    };

    // Connects to WAYLAND_DISPLAY and asks for the globals; nullptr when there is no
    // compositor. The globals are known once a first roundTrip() has come back.
    static std::unique_ptr<WaylandClient> open();
    ~WaylandClient() override;

    wl_display *display() const { return m_display; }
    const QList<Global> &globals() const { return m_globals; }
    bool offers(const char *interface) const;
    // Binds the first global of interface at the lower of its version and maxVersion; nullptr
    // when it is not offered.
    void *bind(const wl_interface *interface, quint32 maxVersion);
    quint32 boundVersion(const char *interface, quint32 maxVersion) const;

    // Sends everything queued, then hears (on the event loop, never at once) whether the
    // compositor handled it all within timeoutMs: true after its answer to wl_display.sync,
    // false on a time-out or a broken connection.
    void roundTrip(std::function<void(bool handled)> done, int timeoutMs);
    // Sends what is queued without waiting. False once the connection is broken.
    bool flush();
    // The compositor closed the connection or ended it for a protocol error.
    bool isBroken() const { return m_broken; }

Q_SIGNALS:
    void broken();

private:
    explicit WaylandClient(wl_display *display);
    void readEvents();
    void checkBroken();
    void settle(wl_callback *callback, bool handled);
    static void onGlobal(void *data, wl_registry *registry, quint32 name, const char *interface,
                         quint32 version);
    static void onGlobalRemove(void *data, wl_registry *registry, quint32 name);
    static void onDone(void *data, wl_callback *callback, quint32 serial);

    struct Pending {
        std::function<void(bool)> done;
        QTimer *timer;
    };

    wl_display *m_display;
    wl_registry *m_registry = nullptr;
    QList<Global> m_globals;
    QSocketNotifier *m_reader = nullptr;
    QSocketNotifier *m_writer = nullptr;
    std::map<wl_callback *, Pending> m_pending;
    bool m_broken = false;
};
