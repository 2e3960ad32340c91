#pragma once

#include "Scheduler.h"

#include <QList>

#include <memory>

// Timers on virtual time: nothing fires until advance() moves the clock past it.
class FakeScheduler final : public Scheduler {
public:
    std::unique_ptr<Timer> schedule(double seconds, std::function<void()> fire) override;

    // Moves the clock forward, firing every due timer in order of its due time.
    void advance(double seconds);
    double now() const { return m_now; }
    // Delays of the timers that are still pending, in order of scheduling.
    QList<double> pendingDelays() const;
    int pendingCount() const;
    // Every delay ever scheduled, in order.
    const QList<double> &scheduledDelays() const { return m_scheduled; }

private:
    struct Entry {
        double due;
        double delay;
        quint64 sequence;
        std::function<void()> fire;
        bool valid = true;
    };
    friend class FakeTimer;
    double m_now = 0;
    quint64 m_sequence = 0;
    QList<std::shared_ptr<Entry>> m_entries;
    QList<double> m_scheduled;
};
