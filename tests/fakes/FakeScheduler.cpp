/*
 * Runs timers on a clock that moves when a test calls advance. The scheduler owns an entry per
 * timer, and the FakeTimer given to the caller holds a weak reference to it, so either may go
 * first. Cancelling just clears the entry's flag; advance later drops such entries.
 */
#include "FakeScheduler.h"

#include <algorithm>

class FakeTimer final : public Timer {
public:
    explicit FakeTimer(std::weak_ptr<void> entry, bool *valid)
        : m_entry(std::move(entry))
        , m_valid(valid) {}
    ~FakeTimer() override { invalidate(); }
    void invalidate() override {
        // m_valid points into the entry, so it may be touched only while the entry exists.
        if (!m_entry.expired())
            *m_valid = false;
    }
    bool isValid() const override { return !m_entry.expired() && *m_valid; }

private:
    std::weak_ptr<void> m_entry;
    bool *m_valid;
};

std::unique_ptr<Timer> FakeScheduler::schedule(double seconds, std::function<void()> fire) {
    auto entry =
        std::make_shared<Entry>(Entry{m_now + seconds, seconds, m_sequence++, std::move(fire)});
    m_entries.append(entry);
    m_scheduled.append(seconds);
    return std::make_unique<FakeTimer>(std::weak_ptr<void>(entry), &entry->valid);
}

void FakeScheduler::advance(double seconds) {
    const double target = m_now + seconds;
    for (;;) {
        m_entries.removeIf([](const auto &e) { return !e->valid; });
        auto next =
            std::min_element(m_entries.begin(), m_entries.end(), [](const auto &a, const auto &b) {
                return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
            });
        // The tolerance absorbs rounding: ten advances of 0.1 add up to slightly less than 1.0,
        // yet must fire a timer due at 1.0.
        if (next == m_entries.end() || (*next)->due > target + 1e-9)
            break;
        std::shared_ptr<Entry> entry = *next;
        m_entries.erase(next);
        m_now = std::max(m_now, entry->due);
        // The entry is already out of the list, so the callback may schedule again. A one-second
        // timer that renews itself fires three times in advance(3).
        entry->valid = false;
        auto fire = std::move(entry->fire);
        if (fire)
            fire();
    }
    m_now = target;
}

QList<double> FakeScheduler::pendingDelays() const {
    QList<double> delays;
    for (const auto &e : m_entries)
        if (e->valid)
            delays.append(e->delay);
    return delays;
}

int FakeScheduler::pendingCount() const {
    return static_cast<int>(
        std::count_if(m_entries.begin(), m_entries.end(), [](const auto &e) { return e->valid; }));
}
