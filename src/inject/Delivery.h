#pragma once

#include "DeliveryOutcome.h"

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

class Scheduler;
class Timer;

// One delivery of a text or a key into another application, from its start to its answer,
// bounded as a whole: whatever the applications asked on the way do or fail to do, the answer
// comes within `deadline` seconds, and from one place (finish).
//
// Running out of time before anything was sent to the target is a refusal; once the insertion
// or the key press has gone out (commit), the outcome is unknown, and the answer says so as a
// success: the phone must not send it again, and nobody may type it twice.
//
// The steps are written as one coroutine that awaits each answer of a port with ask(); an
// answer that has not come by the deadline comes back empty, and the coroutine then returns
// at once without touching anything.
class Delivery {
public:
    static constexpr double deadline = 5.0;
    using Completion = std::function<void(DeliveryOutcome outcome)>;

    // refusal is the answer when time runs out before commit.
    Delivery(Scheduler &scheduler, DeliveryOutcome refusal, Completion done);
    ~Delivery();
    Delivery(const Delivery &) = delete;
    Delivery &operator=(const Delivery &) = delete;

    // From here on the target may hold what was sent; unknown is the answer when time runs
    // out now.
    void commit(DeliveryOutcome unknown);
    bool committed() const { return m_committed; }
    // The answer has been given (or the delivery abandoned): every later step comes back empty.
    bool isOver() const { return m_over; }

    // Gives the answer; only the first call of finish, lapse or abandon counts.
    void finish(DeliveryOutcome outcome);
    // The deadline: the answer for how far the delivery got.
    void lapse();
    // Ends the delivery without an answer (its owner goes away).
    void abandon();

    template <typename T>
    class Step;
    // Awaits one answer of a port that answers through a callback: start is called with the
    // callback. Empty when the delivery is over first. A port that answers at once does not
    // suspend the coroutine; one that answers after the end is not heard.
    //
    // start captures by reference only (the coroutine's frame outlives the step): GCC 12
    // destroys a lambda written inside a co_await expression twice, which is harmless only
    // for a lambda that owns nothing.
    template <typename T, typename Start>
    Step<T> ask(Start start) {
        static_assert(std::is_trivially_destructible_v<Start>,
                      "a step's lambda must capture by reference (see above)");
        return Step<T>(*this, std::function<void(std::function<void(T)>)>(std::move(start)));
    }

private:
    void end();

    bool m_committed = false;
    bool m_over = false;
    DeliveryOutcome m_refusal;
    DeliveryOutcome m_unknown;
    Completion m_done;
    std::unique_ptr<Timer> m_timer;
    // Resumes the step that the coroutine waits on, with nothing.
    std::function<void()> m_waiting;
};

template <typename T>
class Delivery::Step {
public:
    using Start = std::function<void(std::function<void(T)>)>;

    Step(Delivery &delivery, Start start)
        : m_delivery(delivery)
        , m_start(std::move(start)) {}

    bool await_ready() const noexcept { return m_delivery.m_over; }

    bool await_suspend(std::coroutine_handle<> handle) {
        m_slot = std::make_shared<Slot>();
        const std::weak_ptr<Slot> slot = m_slot;
        m_start([slot](T value) {
            const std::shared_ptr<Slot> held = slot.lock();
            if (!held || held->settled)
                return;
            held->settled = true;
            held->value = std::move(value);
            if (held->handle)
                std::exchange(held->handle, {}).resume();
        });
        if (m_slot->settled || m_delivery.m_over)
            return false;
        m_slot->handle = handle;
        m_delivery.m_waiting = [slot] {
            const std::shared_ptr<Slot> held = slot.lock();
            if (!held || held->settled)
                return;
            held->settled = true;
            if (held->handle)
                std::exchange(held->handle, {}).resume();
        };
        return true;
    }

    std::optional<T> await_resume() {
        m_delivery.m_waiting = nullptr;
        if (!m_slot || m_delivery.m_over)
            return std::nullopt;
        return std::move(m_slot->value);
    }

private:
    struct Slot {
        bool settled = false;
        std::optional<T> value;
        std::coroutine_handle<> handle;
    };
    Delivery &m_delivery;
    Start m_start;
    std::shared_ptr<Slot> m_slot;
};
