/*
 * Runs a Wayland connection from Qt's event loop. open() connects and queues the registry request;
 * the read notifier then dispatches incoming events, which fill m_globals and settle round trips,
 * while the write notifier is on only when a flush could not send everything. Each round trip
 * waits in m_pending under its callback until the answer, the timer or a broken connection removes
 * it, and its handler is always queued, never called directly. Once m_broken is set it stays set,
 * and both notifiers are off.
 */
#include "WaylandClient.h"

#include <QSocketNotifier>
#include <QTimer>

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>


WaylandClient::WaylandClient(wl_display *display)
    : m_display(display) {}

// Handlers still waiting are dropped without a call. The callbacks and the registry belong to the
// display, and the notifiers watch its descriptor, so all of them go before the disconnect.
WaylandClient::~WaylandClient() {
    for (auto &[callback, pending] : m_pending) {
        wl_callback_destroy(callback);
        delete pending.timer;
    }
    m_pending.clear();
    delete m_reader;
    delete m_writer;
    if (m_registry)
        wl_registry_destroy(m_registry);
    wl_display_disconnect(m_display);
}

std::unique_ptr<WaylandClient> WaylandClient::open() {
    // With neither variable set the library would try its default socket name, and could reach a
    // compositor that this process was not started for.
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_SOCKET"))
        return nullptr;
    wl_display *display = wl_display_connect(nullptr);
    if (!display)
        return nullptr;
    std::unique_ptr<WaylandClient> client(new WaylandClient(display));
    // The library keeps the pointer to the listener rather than a copy, so it has to outlive this
    // call.
    static const wl_registry_listener listener{&WaylandClient::onGlobal,
                                               &WaylandClient::onGlobalRemove};
    client->m_registry = wl_display_get_registry(display);
    wl_registry_add_listener(client->m_registry, &listener, client.get());
    const int fd = wl_display_get_fd(display);
    client->m_reader = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(client->m_reader, &QSocketNotifier::activated, client.get(),
                     [c = client.get()] { c->readEvents(); });
    client->m_writer = new QSocketNotifier(fd, QSocketNotifier::Write);
    // A socket is writable nearly all the time, so this notifier would fire constantly if it
    // stayed on with nothing left to send.
    client->m_writer->setEnabled(false);
    QObject::connect(client->m_writer, &QSocketNotifier::activated, client.get(),
                     [c = client.get()] { c->flush(); });
    client->flush();
    return client;
}

void WaylandClient::onGlobal(void *data, wl_registry *, quint32 name, const char *interface,
                             quint32 version) {
    static_cast<WaylandClient *>(data)->m_globals.append(
        Global{name, QByteArray(interface), version});
}

void WaylandClient::onGlobalRemove(void *data, wl_registry *, quint32 name) {
    auto *self = static_cast<WaylandClient *>(data);
    self->m_globals.removeIf([name](const Global &global) { return global.name == name; });
}

bool WaylandClient::offers(const char *interface) const {
    return std::any_of(m_globals.cbegin(), m_globals.cend(),
                       [interface](const Global &global) { return global.interface == interface; });
}

// The version that bind() would ask for: a global offered at 7 with a maxVersion of 5 gives 5, one
// offered at 3 gives 3. 0 means that it is not offered.
quint32 WaylandClient::boundVersion(const char *interface, quint32 maxVersion) const {
    for (const Global &global : m_globals)
        if (global.interface == interface)
            return std::min(global.version, maxVersion);
    return 0;
}

void *WaylandClient::bind(const wl_interface *interface, quint32 maxVersion) {
    for (const Global &global : std::as_const(m_globals))
        if (global.interface == interface->name)
            return wl_registry_bind(m_registry, global.name, interface,
                                    std::min(global.version, maxVersion));
    return nullptr;
}

bool WaylandClient::flush() {
    if (m_broken)
        return false;
    if (wl_display_flush(m_display) < 0) {
        if (errno != EAGAIN) {
            // Only an error that the library has recorded on the display counts as broken; a
            // failed flush without one still returns true.
            checkBroken();
            return !m_broken;
        }
        // The socket is full: the rest goes once it drains.
        if (m_writer)
            m_writer->setEnabled(true);
        return true;
    }
    if (m_writer)
        m_writer->setEnabled(false);
    return true;
}

void WaylandClient::roundTrip(std::function<void(bool)> done, int timeoutMs) {
    if (m_broken) {
        QMetaObject::invokeMethod(this, [done = std::move(done)] { done(false); },
                                  Qt::QueuedConnection);
        return;
    }
    static const wl_callback_listener listener{&WaylandClient::onDone};
    wl_callback *callback = wl_display_sync(m_display);
    wl_callback_add_listener(callback, &listener, this);
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    // The bound as given: a coarse timer may end it early.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, this, [this, callback] { settle(callback, false); });
    timer->start(timeoutMs);
    m_pending.emplace(callback, Pending{std::move(done), timer});
    // Comes after the entry is in m_pending: if this flush finds the connection broken,
    // checkBroken() answers the new round trip with the others.
    flush();
}

void WaylandClient::onDone(void *data, wl_callback *callback, quint32) {
    static_cast<WaylandClient *>(data)->settle(callback, true);
}

// Answered on the event loop: the caller may send again from its handler.
void WaylandClient::settle(wl_callback *callback, bool handled) {
    const auto it = m_pending.find(callback);
    // The answer and the timer both lead here, and the first one takes the entry, so done is
    // queued once. The timer may be the sender of the current signal, hence deleteLater() below.
    if (it == m_pending.end())
        return;
    Pending pending = std::move(it->second);
    m_pending.erase(it);
    // A late answer to a destroyed callback is dropped by the library.
    wl_callback_destroy(callback);
    pending.timer->deleteLater();
    QMetaObject::invokeMethod(
        this, [done = std::move(pending.done), handled] { done(handled); }, Qt::QueuedConnection);
}

void WaylandClient::readEvents() {
    if (m_broken)
        return;
    // The library allows a read only when its queue is empty, and returns non-zero until then, so
    // events already queued are dispatched first. A successful prepare has to be followed by a
    // read or a cancel; nothing may return between this loop and wl_display_read_events().
    while (wl_display_prepare_read(m_display) != 0) {
        if (wl_display_dispatch_pending(m_display) < 0)
            return checkBroken();
    }
    if (wl_display_read_events(m_display) < 0)
        return checkBroken();
    if (wl_display_dispatch_pending(m_display) < 0)
        return checkBroken();
    checkBroken();
}

void WaylandClient::checkBroken() {
    if (m_broken || wl_display_get_error(m_display) == 0)
        return;
    // Set before any handler or signal runs, so that a call back into flush() or roundTrip() sees
    // the broken state and broken() is emitted once.
    m_broken = true;
    if (m_reader)
        m_reader->setEnabled(false);
    if (m_writer)
        m_writer->setEnabled(false);
    std::map<wl_callback *, Pending> pending;
    pending.swap(m_pending);
    for (auto &[callback, waiting] : pending) {
        wl_callback_destroy(callback);
        waiting.timer->deleteLater();
        QMetaObject::invokeMethod(
            this, [done = std::move(waiting.done)] { done(false); }, Qt::QueuedConnection);
    }
    Q_EMIT broken();
}
