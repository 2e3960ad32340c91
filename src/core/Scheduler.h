#pragma once

#include <QObject>

#include <functional>
#include <memory>

// One pending one-shot timer. Destroying it invalidates it, so a timer held by its owner can
// never fire after the owner is gone.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

// The timer port: one-shot timers on the main loop. Tests use a fake with virtual time.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Runs fire once, seconds from now, on the main loop, unless the timer is invalidated or
    // destroyed first.
    virtual std::unique_ptr<Timer> schedule(double seconds, std::function<void()> fire) = 0;
};

// The real timers: QTimer on the Qt event loop.
class QtScheduler final : public Scheduler {
public:
    std::unique_ptr<Timer> schedule(double seconds, std::function<void()> fire) override;
};
