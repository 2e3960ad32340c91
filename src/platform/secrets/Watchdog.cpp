/*
 * A timer thread cancels the GCancellable unless the destructor sets m_done first; the join comes
 * before the unref because that thread uses the object.
 */
#include "Watchdog.h"

Watchdog::Watchdog(std::chrono::milliseconds bound)
    : m_cancellable(g_cancellable_new()) {
    m_thread = std::thread([this, bound] {
        std::unique_lock lock(m_mutex);
        if (!m_wake.wait_for(lock, bound, [this] { return m_done; }))
            g_cancellable_cancel(m_cancellable);
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_wake.notify_one();
    m_thread.join();
    g_object_unref(m_cancellable);
}
