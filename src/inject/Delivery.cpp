#include "Delivery.h"

#include "Scheduler.h"

Delivery::Delivery(Scheduler &scheduler, DeliveryOutcome refusal, Completion done)
    : m_refusal(std::move(refusal))
    , m_done(std::move(done))
    , m_timer(scheduler.schedule(deadline, [this] { lapse(); })) {}

Delivery::~Delivery() = default;

void Delivery::commit(DeliveryOutcome unknown) {
    m_committed = true;
    m_unknown = std::move(unknown);
}

void Delivery::finish(DeliveryOutcome outcome) {
    if (m_over)
        return;
    Completion done = std::exchange(m_done, {});
    end();
    if (done)
        done(std::move(outcome));
}

void Delivery::lapse() {
    finish(m_committed ? m_unknown : m_refusal);
}

void Delivery::abandon() {
    m_done = nullptr;
    end();
}

void Delivery::end() {
    m_over = true;
    m_timer.reset();
    // The coroutine comes back from the step it waits on, sees that it is over and returns.
    if (std::function<void()> waiting = std::exchange(m_waiting, {}))
        waiting();
}
