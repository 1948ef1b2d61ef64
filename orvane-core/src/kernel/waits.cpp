// Waits, timers and pulse objects.
#include "orvane_core/kernel/waits.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"

namespace orvane_core::kernel {

namespace {

// Stands for an object that was already gone when the wait began. It lies
// past any table, so it counts as signalled and releasing it does nothing;
// keeping the dead id instead would, once the slot is reused, release a
// reference the wait never took.
constexpr std::uint32_t no_object = std::numeric_limits<std::uint32_t>::max();

bool waited_on(const Kernel& kernel, std::uint32_t id) {
    for (const Thread& thread : kernel.threads) {
        if (thread.state != ThreadState::WaitingObjects) continue;
        if (std::ranges::find(thread.wait_list, id) != thread.wait_list.end()) return true;
    }
    return false;
}

void add_reference(Kernel& kernel, std::uint32_t id) {
    auto& slots = kernel.objects.slots;
    if (id < slots.size() && slots[id]) slots[id]->refs += 1;
}

void release_list(Kernel& kernel, const std::vector<std::uint32_t>& list) {
    for (std::uint32_t id : list) release_object(kernel, id);
}

}  // namespace

bool object_signalled(const Kernel& kernel, std::uint32_t id, std::uint32_t thread) {
    const KernelObject* object = object_at(kernel, id);
    if (object == nullptr) return true;
    if (const auto* t = std::get_if<ThreadObject>(object)) {
        // A thread that does not exist has certainly ended.
        return t->thread >= kernel.threads.size() || kernel.threads[t->thread].state == ThreadState::Exited;
    }
    if (const auto* event = std::get_if<Event>(object)) return event->signalled;
    if (const auto* mutex = std::get_if<Mutex>(object)) return !mutex->owner || *mutex->owner == thread;
    if (const auto* semaphore = std::get_if<Semaphore>(object)) return semaphore->count > 0;
    if (const auto* timer = std::get_if<Timer>(object)) return timer->signalled;
    return true;
}

void consume_wait_object(Kernel& kernel, std::uint32_t id, std::uint32_t thread) {
    KernelObject* object = object_at(kernel, id);
    if (object == nullptr) return;
    if (auto* event = std::get_if<Event>(object)) {
        if (event->reset == ResetType::OneShot) event->signalled = false;
    } else if (auto* mutex = std::get_if<Mutex>(object)) {
        mutex->owner = thread;
        mutex->count += 1;
    } else if (auto* semaphore = std::get_if<Semaphore>(object)) {
        // Through unsigned arithmetic: the count is the guest's and may sit
        // at the bottom of the range.
        semaphore->count = static_cast<std::int32_t>(static_cast<std::uint32_t>(semaphore->count) - 1u);
    } else if (auto* timer = std::get_if<Timer>(object)) {
        if (timer->reset == ResetType::OneShot) timer->signalled = false;
    }
}

void begin_wait(Kernel& kernel, std::vector<std::uint32_t> list, bool wait_all,
                std::optional<std::uint64_t> timeout, std::uint64_t now) {
    Thread* thread = current_thread(kernel);
    if (thread == nullptr) return;
    for (std::uint32_t& id : list) {
        if (object_at(kernel, id) != nullptr) {
            add_reference(kernel, id);
        } else {
            id = no_object;
        }
    }
    // A list still held (a second wait begun before the first one was
    // resolved) gives its references back, or its objects would never die.
    std::vector<std::uint32_t> old = std::exchange(thread->wait_list, std::move(list));
    thread->wait_all = wait_all;
    thread->wake_tick = timeout ? std::optional{saturating_add(now, *timeout)} : std::nullopt;
    thread->outcome.reset();
    thread->state = ThreadState::WaitingObjects;
    kernel.reschedule = true;
    release_list(kernel, old);
}

void end_wait(Kernel& kernel, std::uint32_t index) {
    if (index >= kernel.threads.size()) return;
    Thread& thread = kernel.threads[index];
    std::vector<std::uint32_t> list = std::exchange(thread.wait_list, {});
    thread.wait_all = false;
    thread.wake_tick.reset();
    thread.arbiter_address.reset();
    release_list(kernel, list);
}

bool fire_timers_for_pass(Kernel& kernel, std::uint64_t now) {
    bool fired = false;
    for (std::uint32_t id : kernel.timers) {
        auto* timer = object_as<Timer>(kernel, id);
        if (timer == nullptr || !timer->deadline || *timer->deadline > now) continue;
        std::uint64_t deadline = *timer->deadline;
        timer->signalled = true;
        if (timer->interval == 0) {
            timer->deadline.reset();
        } else {
            // The first multiple of the interval after now: periods missed
            // while the timer was late fire once.
            std::uint64_t periods = (now - deadline) / timer->interval + 1;
            timer->deadline = saturating_add(deadline, saturating_mul(timer->interval, periods));
        }
        if (timer->reset == ResetType::Pulse) kernel.pulsed.push_back(id);
        fired = true;
    }
    return fired;
}

void fire_due_timers(Kernel& kernel, std::uint64_t now) {
    if (!fire_timers_for_pass(kernel, now)) return;
    kernel.reschedule = true;
    // A pulse timer nobody waits on is cleared at once.
    std::erase_if(kernel.pulsed, [&kernel](std::uint32_t id) {
        if (waited_on(kernel, id)) return false;
        if (auto* timer = object_as<Timer>(kernel, id)) timer->signalled = false;
        return true;
    });
}

void signal_event(Kernel& kernel, std::uint32_t id) {
    auto* event = object_as<Event>(kernel, id);
    if (event == nullptr) return;
    if (event->reset == ResetType::Pulse) {
        if (!waited_on(kernel, id)) return;
        kernel.pulsed.push_back(id);
    }
    event->signalled = true;
    kernel.reschedule = true;
}

bool timer_due(const Kernel& kernel, std::uint64_t tick) {
    for (std::uint32_t id : kernel.timers) {
        const auto* timer = object_as<Timer>(kernel, id);
        if (timer != nullptr && timer->deadline && *timer->deadline <= tick) return true;
    }
    return false;
}

std::optional<std::uint64_t> next_wake_tick(const Kernel& kernel) {
    std::optional<std::uint64_t> earliest;
    auto consider = [&earliest](std::uint64_t tick) {
        if (!earliest || tick < *earliest) earliest = tick;
    };
    bool any_blocked = false;
    for (const Thread& thread : kernel.threads) {
        if (!blocked(thread.state)) continue;
        any_blocked = true;
        if (thread.wake_tick) consider(*thread.wake_tick);
    }
    if (!any_blocked) return std::nullopt;
    // Only timers someone waits on can wake anybody.
    for (std::uint32_t id : kernel.timers) {
        const auto* timer = object_as<Timer>(kernel, id);
        if (timer == nullptr || !timer->deadline) continue;
        bool awaited = std::ranges::any_of(kernel.threads, [id](const Thread& thread) {
            return blocked(thread.state) && std::ranges::find(thread.wait_list, id) != thread.wait_list.end();
        });
        if (awaited) consider(*timer->deadline);
    }
    return earliest;
}

}  // namespace orvane_core::kernel
