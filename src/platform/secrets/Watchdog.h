#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// A GCancellable that cancels itself when the bound has passed, so that a blocking GLib call
// on it returns instead of hanging (D-Bus activation of a missing service waits 25 s, a
// stopped service forever). g_cancellable_cancel is thread-safe; the timer is a thread of its
// own because the synchronous calls run private main contexts that no source of ours reaches.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds bound);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    GCancellable *cancellable() const { return m_cancellable; }
    // Whether the bound passed and the call was cancelled.
    bool fired() const { return g_cancellable_is_cancelled(m_cancellable); }

private:
    GCancellable *m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};
