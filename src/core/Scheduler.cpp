/*
 * Runs one-shot timers on QTimer: each schedule call hands the caller a QtTimer that owns both the
 * running timer and its callback.
 */
#include "Scheduler.h"

#include <QTimer>

#include <cmath>

namespace {

class QtTimer final : public Timer {
public:
    QtTimer(double seconds, std::function<void()> fire)
        : m_fire(std::move(fire)) {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
            // Copy first: the callback may destroy this timer.
            auto fire = std::move(m_fire);
            // A moved-from std::function is unspecified, so empty it explicitly.
            m_fire = nullptr;
            if (fire)
                fire();
        });
        // Whole milliseconds, at least 0: 0.25 gives 250, while -2 gives 0 and fires on the next
        // event loop pass.
        m_timer.start(static_cast<int>(std::lround(std::max(0.0, seconds) * 1000.0)));
    }
    void invalidate() override {
        m_timer.stop();
        m_fire = nullptr;
    }
    bool isValid() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
    std::function<void()> m_fire;
};

} // namespace

std::unique_ptr<Timer> QtScheduler::schedule(double seconds, std::function<void()> fire) {
    return std::make_unique<QtTimer>(seconds, std::move(fire));
}
