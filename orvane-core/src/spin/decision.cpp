// Whether a thread polling GetSystemTick natively only spins, and how many
// passes of its loop to skip at once.
#include <algorithm>

#include "orvane_core/kernel/native_queries.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/recompiled/in_place.h"
#include "orvane_core/recompiled/runner.h"
#include "orvane_core/spin/probe.h"

namespace orvane_core::spin {

namespace {

constexpr std::uint64_t slice_limit = 17'924'545;  // a thread's slice, one tick past
constexpr std::uint64_t first_backoff = 8192;
constexpr std::uint64_t max_backoff = 2'097'152;
constexpr std::uint64_t min_passes = 4;
constexpr std::uint64_t min_periods = 6;
constexpr std::uint64_t bisect_tolerance = 16;

std::uint64_t ticks_until(std::uint64_t limit, std::uint64_t t) { return limit > t ? limit - t : 0; }

// The last n pass-history entries, oldest first, against the record's
// calls turned by `rotation`.
bool matches_at(const Machine& machine, const SpinRecord& record, std::uint64_t n, std::uint64_t rotation) {
    const std::size_t size = machine.pc_history.size();
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint32_t entry = machine.pc_history[(machine.pc_history_position + size - n + j) % size];
        if (entry != record.svcs[(rotation + j) % n].address) return false;
    }
    return true;
}

std::optional<std::uint64_t> first_rotation(const Machine& machine, const SpinRecord& record, std::uint64_t n) {
    for (std::uint64_t r = 0; r < n; ++r) {
        if (matches_at(machine, record, n, r)) return r;
    }
    return std::nullopt;
}

// The current thread could be left running alone until `t`.
bool runs_alone(const Machine& machine, std::uint64_t t) {
    const kernel::Kernel& kernel = machine.kernel;
    const kernel::Thread* thread = kernel::current_thread(kernel);
    return thread != nullptr && thread->state == kernel::ThreadState::Running && !thread->fresh_slice &&
           kernel::ticks_since(t, thread->slice_start) <= kernel::time_slice && !thread->outcome &&
           !thread->wait_kind && kernel.pulsed.empty() && !kernel::timer_due(kernel, t) &&
           !kernel::other_runnable(kernel);
}

std::uint64_t limit_of(const Machine& machine, std::optional<std::uint64_t> stop, std::optional<std::uint64_t> event) {
    const kernel::Kernel& kernel = machine.kernel;
    std::uint64_t limit = kernel::saturating_add(kernel::current_thread(kernel)->slice_start, slice_limit);
    for (std::uint32_t id : kernel.timers) {
        const auto* timer = kernel::object_as<kernel::Timer>(kernel, id);
        if (timer != nullptr && timer->deadline) limit = std::min(limit, *timer->deadline);
    }
    limit = std::min({limit, machine.frame_deadline, machine.device_deadline});
    if (stop) limit = std::min(limit, *stop);
    if (event) limit = std::min(limit, *event);
    return limit;
}

std::optional<SpinSkip> no_skip(Machine& machine, SpinRecord record, std::uint64_t now, std::uint64_t limit) {
    if (record.proven_until) limit = std::min(limit, std::max(now + record.period, *record.proven_until));
    machine.spin_record = std::move(record);
    machine.spin_check_tick = limit;
    return std::nullopt;
}

}  // namespace

std::optional<SpinSkip> decide_spin_skip(Machine& machine, const ProbeSnapshot& snapshot, std::uint64_t now,
                                         std::uint32_t at, std::uint64_t n, std::optional<std::uint64_t> stop,
                                         std::optional<std::uint64_t> event, recompiled::LibraryRunner& runner) {
    // 1.
    kernel::Kernel& kernel = machine.kernel;
    if (machine.memory.write_log || kernel::current_thread(kernel) == nullptr || n == 0) return std::nullopt;
    const std::uint32_t thread = *kernel.current;
    const std::uint64_t t = kernel::saturating_add(now, recompiled::tick_cost);

    // 2.
    if (recompiled::may_answer_in_place(machine, t, at, stop, event, runner) == nullptr) return std::nullopt;
    if (!runs_alone(machine, t)) return std::nullopt;

    // 3.
    std::uint64_t limit = limit_of(machine, stop, event);

    // 4. The record kept from before, when this is still its loop.
    std::optional<SpinRecord> record;
    if (machine.spin_record) {
        const SpinRecord& kept = *machine.spin_record;
        if (kept.period == 0 || ticks_until(limit, t) / kept.period < min_periods) {
            machine.spin_check_tick = limit;
            return std::nullopt;
        }
        const bool same_shape = kept.thread == thread && kept.svcs.size() == n;
        const auto rotation = same_shape ? first_rotation(machine, kept, n) : std::nullopt;
        if (rotation && *rotation > 0) {
            machine.force_host_tick = true;
            return std::nullopt;
        }
        SpinRecord taken = std::move(*machine.spin_record);
        machine.spin_record.reset();
        bool usable = taken.thumb == (snapshot.thumb != 0) && same_shape && rotation == std::uint64_t{0};
        for (std::size_t i = 0; i < snapshot.r.size() && usable; ++i) {
            if ((taken.same_registers >> i & 1) != 0 && snapshot.r[i] != taken.registers[i]) usable = false;
        }
        if (usable) record = std::move(taken);
    }

    // 5. A new probe.
    const ProbeSite site{thread, at, n};
    if (!record) {
        record = probe_spin(machine, runner, thread, snapshot, now, n);
        if (!record) {
            machine.probe_backoff =
                machine.probe_site == site ? std::min(2 * machine.probe_backoff, max_backoff) : first_backoff;
            machine.probe_site = site;
            machine.spin_check_tick = kernel::saturating_add(now, machine.probe_backoff);
            return std::nullopt;
        }
    }
    SpinRecord& r = *record;
    const std::uint64_t p = r.period;

    // 6. How many passes.
    std::uint64_t k = ticks_until(limit, now + 151) / p;
    k = k > 0 ? k - 1 : 0;
    if (k < min_passes) return no_skip(machine, std::move(r), now, limit);
    bool search = false;
    std::uint64_t s = 0;
    if (r.proven_until && *r.proven_until <= now) {
        r.start = 0;
        r.proven_until.reset();
        search = true;
    } else {
        s = r.start;
        search = !r.proven_until;
    }
    const std::uint64_t lo_known = s >= now ? (s - now) / p + 1 : 0;
    if (!(s >= now && lo_known > k)) {
        if (search && still_spinning_at(machine, runner, r, snapshot, now + k * p)) {
            r.start = now + k * p;
        } else if (search) {
            std::uint64_t lo = lo_known;
            std::uint64_t hi = k;
            while (hi > lo + bisect_tolerance) {
                const std::uint64_t mid = lo + (hi - lo) / 2;
                if (still_spinning_at(machine, runner, r, snapshot, now + mid * p)) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            if (lo > 0) r.start = std::max(now + (lo - 1) * p, s);
            r.proven_until = now + hi * p;
            k = lo > 0 ? lo - 1 : 0;
        } else {
            k = lo_known > 0 ? lo_known - 1 : 0;
        }
        if (k < min_passes) return no_skip(machine, std::move(r), now, limit);
    }

    // 7. The skip.
    if (recompiled::may_answer_in_place(machine, kernel::saturating_add(t, k * p), at, stop, event, runner) ==
        nullptr) {
        return no_skip(machine, std::move(r), now, limit);
    }
    const SpinSkip skip = skip_spin(machine, r, now, k);
    machine.spin_record = std::move(r);
    if (machine.probe_site == site) {
        machine.probe_site.reset();
        machine.probe_backoff = 0;
    }
    return skip;
}

}  // namespace orvane_core::spin
