// Queries for native code's supervisor-call fast paths. None of them
// allocates or resolves a pseudo-handle (which would make an object).
#include "orvane_core/kernel/native_queries.h"

#include <algorithm>

#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/kernel/waits.h"

namespace orvane_core::kernel {

namespace {

// One tick past the slice: a loan ends when the slice rule could act.
constexpr std::uint64_t loan_span = time_slice + 1;

// An empty result covers both pseudo-handles and unknown handles; the callers then leave the work
// to the full supervisor call.
std::optional<std::uint32_t> handle_object(const Kernel& kernel, std::uint32_t handle) {
    if (is_pseudo_handle(handle)) return std::nullopt;
    auto it = kernel.handles.map.find(handle);
    if (it == kernel.handles.map.end()) return std::nullopt;
    return it->second;
}

// Scans every thread, and a wait list counts only while its thread is in the WaitingObjects state.
bool has_waiter(const Kernel& kernel, std::uint32_t id) {
    return std::ranges::any_of(kernel.threads, [id](const Thread& thread) {
        return thread.state == ThreadState::WaitingObjects &&
               std::ranges::find(thread.wait_list, id) != thread.wait_list.end();
    });
}

bool within_slice(const Kernel& kernel, std::uint64_t t) {
    const Thread* thread = current_thread(kernel);
    // The last tick of the slice still counts as inside. The first one outside is slice_start +
    // time_slice + 1, which is where loan_span ends a loan.
    return thread != nullptr && ticks_since(t, thread->slice_start) <= time_slice;
}

}  // namespace

// True when the current thread is plainly running: no wait or outcome pending on it, no fresh
// slice to begin, and no pulsed object still to be dealt with. The fast paths need this because
// they skip the kernel's usual handling of such state.
bool current_steady(const Kernel& kernel) {
    const Thread* thread = current_thread(kernel);
    return thread != nullptr && thread->state == ThreadState::Running && !thread->fresh_slice && !thread->outcome &&
           !thread->wait_kind && kernel.pulsed.empty();
}

bool may_run_on(const Kernel& kernel, std::uint64_t t) {
    return current_steady(kernel) && within_slice(kernel, t) && !timer_due(kernel, t) && !other_runnable(kernel);
}

// Tells whether letting go of the mutex could matter to another thread: one waits for it, or a
// runnable one has a better priority. Lower numbers win and equal ones do not count, so against a
// current priority of 48, 47 contends and 48 does not.
bool contended(const Kernel& kernel, std::uint32_t mutex) {
    if (has_waiter(kernel, mutex)) return true;
    const Thread* current = current_thread(kernel);
    if (current == nullptr) return false;
    for (std::size_t i = 0; i < kernel.threads.size(); ++i) {
        const Thread& thread = kernel.threads[i];
        if (kernel.current != i && runnable(thread.state) && thread.priority < current->priority) return true;
    }
    return false;
}

// Answers a wait that can finish without blocking. Nothing is acquired here: the kernel is const,
// and the result only names the objects and the index. An empty result means the wait has to take
// the ordinary path, not that it failed.
std::optional<ImmediateWait> try_wait_now(const Kernel& kernel, std::span<const std::uint32_t> handles,
                                          bool wait_all, std::uint64_t t) {
    if (!kernel.current || current_thread(kernel) == nullptr) return std::nullopt;
    // The size check must come before the loop, which fills a fixed array. A due timer ends the
    // query because handling it could change which objects are signalled.
    if (handles.size() > max_wait_handles || timer_due(kernel, t)) return std::nullopt;
    ImmediateWait wait;
    for (std::uint32_t handle : handles) {
        std::optional<std::uint32_t> id = handle_object(kernel, handle);
        // One handle that cannot be resolved ends the whole query, even if an earlier one is
        // already signalled.
        if (!id) return std::nullopt;
        wait.objects[wait.count++] = *id;
    }
    std::span<const std::uint32_t> objects(wait.objects.data(), wait.count);
    std::uint32_t thread = *kernel.current;
    if (wait_all) {
        // With no handles this holds trivially, so waiting for all of nothing succeeds at once,
        // while waiting for any of nothing finds no object and returns empty.
        bool all = std::ranges::all_of(objects, [&](std::uint32_t id) { return object_signalled(kernel, id, thread); });
        if (!all) return std::nullopt;
        wait.index = 0;
        return wait;
    }
    // The lowest position wins: if the second and third objects are both signalled, the index is
    // 1.
    for (std::uint32_t position = 0; position < wait.count; ++position) {
        if (object_signalled(kernel, objects[position], thread)) {
            wait.index = position;
            return wait;
        }
    }
    return std::nullopt;
}

ReleaseVerdict release_verdict(const Kernel& kernel, std::uint32_t handle, std::uint64_t t) {
    std::optional<std::uint32_t> id = handle_object(kernel, handle);
    if (!id) return ReleaseVerdict{std::nullopt, ReleaseKind::ThroughCall};
    const auto* mutex = object_as<Mutex>(kernel, *id);
    if (mutex == nullptr) return ReleaseVerdict{id, ReleaseKind::ThroughCall};
    // A count of 2 or more leaves the mutex held after one release, so no other thread can gain
    // from it and the slice and timer checks are not needed.
    if (mutex->count > 1) return ReleaseVerdict{id, ReleaseKind::StaysHeld};
    if (!current_steady(kernel) || !within_slice(kernel, t) || timer_due(kernel, t)) {
        return ReleaseVerdict{id, ReleaseKind::ThroughCall};
    }
    // Even without contention on the mutex, this point is reached only inside the slice and with
    // no timer due, so the kernel has no switch to make.
    return ReleaseVerdict{id, contended(kernel, *id) ? ReleaseKind::ThroughCall : ReleaseKind::Released};
}

// Free here means without an owner or already held by the current thread, which may lock it again.
// A mutex with waiters is refused, so the fast path does not overtake them.
std::optional<std::uint32_t> mutex_free_for_current(const Kernel& kernel, std::uint32_t handle) {
    std::optional<std::uint32_t> id = handle_object(kernel, handle);
    if (!id || !kernel.current) return std::nullopt;
    const auto* mutex = object_as<Mutex>(kernel, *id);
    if (mutex == nullptr) return std::nullopt;
    if (mutex->owner && mutex->owner != kernel.current) return std::nullopt;
    if (has_waiter(kernel, *id)) return std::nullopt;
    return id;
}

// Offers the mutex to native code for a span of ticks in which no slice end or timer needs the
// kernel. The count goes along so that nested locking continues from the right depth.
std::optional<MutexLoan> lend_mutex(const Kernel& kernel, std::uint32_t handle, std::uint64_t t) {
    std::optional<std::uint32_t> id = handle_object(kernel, handle);
    if (!id || kernel.idle || !current_steady(kernel)) return std::nullopt;
    const auto* mutex = object_as<Mutex>(kernel, *id);
    if (mutex == nullptr || (mutex->owner && mutex->owner != kernel.current)) return std::nullopt;
    // The saturating sum keeps a slice that starts near the top of the range from wrapping to a
    // tiny end.
    std::uint64_t until = saturating_add(current_thread(kernel)->slice_start, loan_span);
    for (std::uint32_t timer_id : kernel.timers) {
        const auto* timer = object_as<Timer>(kernel, timer_id);
        // The earliest deadline shortens the loan. With a slice start of 1000 and a slice of 500
        // ticks, the end is 1501, and a timer due at 1200 brings it down to 1200.
        if (timer != nullptr && timer->deadline) until = std::min(until, *timer->deadline);
    }
    // The end is exclusive: at t equal to until there is nothing left to lend.
    if (contended(kernel, *id) || t >= until) return std::nullopt;
    return MutexLoan{*id, mutex->count, until};
}

}  // namespace orvane_core::kernel
