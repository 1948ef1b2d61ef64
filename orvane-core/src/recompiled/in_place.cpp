// Supervisor calls answered inside native code, and the bookkeeping of the
// answers generated code made by itself.
#include "orvane_core/recompiled/in_place.h"

#include <algorithm>
#include <span>

#include "orvane_core/kernel/native_queries.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/recompiled/runner.h"
#include "platform/log.h"

namespace orvane_core::recompiled {

namespace {

// Length of the ring in machine.pc_history. The positions used here are reduced modulo this number
// before they index it.
constexpr std::size_t history_size = 64;

// The ticks after an answer: the common effects of every answer.
void answer_at(Machine& machine, std::uint64_t ticks, std::uint32_t return_address) {
    // The clock moves first, because the slice test below must see the tick after the answer.
    machine.ticks = ticks;
    note_answered(machine, ticks);
    // may_answer_in_place lets a tick at or past the slice deadline through when may_run_on
    // agrees, so the running thread simply gets a new slice counted from the new tick.
    if (machine.ticks >= machine.slice_deadline) {
        machine.slice_deadline = kernel::saturating_add(machine.ticks, slice_ticks);
        machine.kernel.idle = false;
    }
    push_history(machine, return_address);
}

// Ticks left until `end`, but at least 1. With end 100, a clock at 97 gives 3, while 100 or 105
// gives 1; the plain unsigned subtraction would wrap to a huge budget at 105.
std::uint64_t budget_to(const Machine& machine, std::uint64_t end) {
    return end > machine.ticks ? end - machine.ticks : 1;
}

// Writes `count` history entries, the last min(count, 64) of which are
// given by `entry(e)` for e in [count - k, count), and moves the position on.
template <class Entry>
void advance_history(Machine& machine, std::uint64_t count, Entry&& entry) {
    // Example: position 60 and count 100 give k = 64, so e runs from 36 to 99 and fills slots 32
    // to 63, then 0 to 31. The position becomes (60 + 36) % 64 = 32, the slot of the oldest entry
    // kept. Entries that would be overwritten in the same call are never asked for.
    const std::uint64_t position = machine.pc_history_position % history_size;
    const std::uint64_t k = std::min<std::uint64_t>(count, history_size);
    for (std::uint64_t e = count - k; e < count; ++e) {
        machine.pc_history[(position + e) % history_size] = entry(e);
    }
    machine.pc_history_position = (position + count % history_size) % history_size;
}

}  // namespace

// An answer breaks off a spin snapshot in progress and holds back the next probe. The max means
// that a probe already set for later is not brought forward.
void note_answered(Machine& machine, std::uint64_t tick) {
    cancel_spin_snapshot(machine);
    if (InterpretedHints* hints = machine.hints.get()) hints->set_fallback(false);
    machine.spin_next_probe =
        std::max(machine.spin_next_probe, kernel::saturating_add(tick, probe_delay_after_answer));
}

void push_history(Machine& machine, std::uint32_t address) {
    advance_history(machine, 1, [address](std::uint64_t) { return address; });
}

// Decides whether a call that would leave the clock at `t` can be answered without leaving native
// code. The result is the code at the return address; nullptr sends the caller back with nullopt.
// Callers ask before they change the machine, so a refusal leaves nothing to undo.
vantrel::abi::Code may_answer_in_place(Machine& machine, std::uint64_t t, std::uint32_t return_address,
                                       std::optional<std::uint64_t> stop, std::optional<std::uint64_t> event,
                                       LibraryRunner& runner) {
    const kernel::Kernel& kernel = machine.kernel;
    if (machine.exited || machine.faulted || kernel.reschedule || kernel::current_thread(kernel) == nullptr ||
        machine.profile) {
        return nullptr;
    }
    // Reaching the limit counts as passing it: with a stop at 500, t = 499 may go on and t = 500
    // may not. The event and the frame and device deadlines below follow the same rule.
    if (stop && t >= *stop) return nullptr;
    // Traced runs see every call go through the dispatcher's trace line.
    if (platform::log::enabled(platform::log::Level::Trace, orvane_core::log_target)) return nullptr;
    if (event && t >= *event) return nullptr;
    if (t >= machine.slice_deadline && !kernel::may_run_on(kernel, t)) return nullptr;
    if (t >= machine.frame_deadline || t >= machine.device_deadline) return nullptr;
    // The shift by 12 turns the address into a page index. An unmapped return page is refused
    // before the lookup.
    if (machine.memory.full_read_pages[return_address >> 12] == nullptr) return nullptr;
    return runner.lookup(return_address);
}

std::optional<InPlaceAnswer> answer_get_system_tick(Machine& machine, std::uint64_t now, std::uint32_t return_address,
                                                    std::optional<std::uint64_t> stop,
                                                    std::optional<std::uint64_t> event, std::uint64_t end,
                                                    LibraryRunner& runner) {
    // The cost of the call is added before the check, so the deadlines are compared with the tick
    // the machine will really have afterwards. The new tick is left in machine.ticks and is not
    // part of the answer.
    const std::uint64_t t = kernel::saturating_add(now, tick_cost);
    if (may_answer_in_place(machine, t, return_address, stop, event, runner) == nullptr) return std::nullopt;
    answer_at(machine, t, return_address);
    return InPlaceAnswer{budget_to(machine, end), 0};
}

std::optional<InPlaceAnswer> answer_release_mutex(Machine& machine, std::uint64_t now, std::uint32_t return_address,
                                                  std::uint32_t handle, std::optional<std::uint64_t> stop,
                                                  std::optional<std::uint64_t> event, std::uint64_t end,
                                                  LibraryRunner& runner) {
    // A release charges no ticks, so `now` is both the tick checked and the tick set. The refusals
    // come before answer_at, and nullopt therefore means that neither the clock nor the mutex has
    // been touched.
    if (may_answer_in_place(machine, now, return_address, stop, event, runner) == nullptr) return std::nullopt;
    kernel::Kernel& kernel = machine.kernel;
    const kernel::ReleaseVerdict verdict = kernel::release_verdict(kernel, handle, now);
    if (verdict.kind == kernel::ReleaseKind::ThroughCall || !verdict.object) return std::nullopt;
    auto* mutex = kernel::object_as<kernel::Mutex>(kernel, *verdict.object);
    // Releasing someone else's mutex is an error only the call itself gives.
    if (mutex == nullptr || mutex->owner != kernel.current) return std::nullopt;
    answer_at(machine, now, return_address);
    // A mutex held three times goes to 2 and keeps its owner unless the verdict is Released. The
    // test stops the count at 0.
    mutex->count = mutex->count > 0 ? mutex->count - 1 : 0;
    if (verdict.kind == kernel::ReleaseKind::Released) {
        // Only the full release clears the owner and the idle mark, since a mutex that is still
        // held lets no other thread in.
        mutex->owner.reset();
        mutex->count = 0;
        kernel.idle = false;
    }
    return InPlaceAnswer{budget_to(machine, end), 0};
}

std::optional<InPlaceAnswer> answer_wait_synchronization_n(Machine& machine, std::uint64_t now,
                                                           std::uint32_t return_address,
                                                           const std::array<std::uint32_t, 5>& registers,
                                                           std::optional<std::uint64_t> stop,
                                                           std::optional<std::uint64_t> event, std::uint64_t end,
                                                           LibraryRunner& runner) {
    // Register 1 is the guest address of the handle array, 2 the number of handles and 3 the
    // choice between all and any. Registers 0 and 4 are not read.
    const std::uint32_t array = registers[1];
    const std::uint32_t count = registers[2];
    const bool wait_all = registers[3] != 0;
    // This bound must come before the copy below, as `handles` has room for max_wait_handles
    // entries.
    if (count == 0 || count > kernel::max_wait_handles) return std::nullopt;
    if (may_answer_in_place(machine, now, return_address, stop, event, runner) == nullptr) return std::nullopt;

    std::array<std::uint32_t, kernel::max_wait_handles> handles{};
    for (std::uint32_t i = 0; i < count; ++i) {
        // A handle that native_word can't read, because its page is unmapped or it crosses a page
        // end, gives up the whole answer.
        const auto handle = native_word(machine.memory, array + 4 * i);
        if (!handle) return std::nullopt;
        handles[i] = *handle;
    }
    kernel::Kernel& kernel = machine.kernel;
    // The wait is tried first and its objects are consumed further down, after the last point that
    // can refuse. A refusal in between would otherwise lose what had been consumed.
    const auto wait = kernel::try_wait_now(kernel, std::span(handles.data(), count), wait_all, now);
    if (!wait || !kernel.current) return std::nullopt;

    answer_at(machine, now, return_address);
    const std::uint32_t thread = *kernel.current;
    // A wait for all consumes each object; a wait for any takes just the one that ended it. With
    // three handles and index 1, objects[1] is consumed and 1 is returned.
    if (wait_all) {
        for (std::uint32_t i = 0; i < wait->count; ++i) kernel::consume_wait_object(kernel, wait->objects[i], thread);
    } else {
        kernel::consume_wait_object(kernel, wait->objects[wait->index], thread);
    }
    return InPlaceAnswer{budget_to(machine, end), static_cast<std::uint32_t>(wait->index)};
}

// Books `count` tick reads that generated code answered at `site`, the last of them at `tick`. The
// clock ends one tick_cost later, as in answer_get_system_tick. The slice deadline stays as it is,
// because evaluate_ticking already counts it in the limit given to generated code.
void account_tick_answers(Machine& machine, std::uint32_t site, std::uint64_t count, std::uint64_t tick) {
    note_answered(machine, tick);
    machine.ticks = kernel::saturating_add(tick, tick_cost);
    advance_history(machine, count, [site](std::uint64_t) { return site; });
}

// The same for answers from mixed sites, with the final clock worked out by account_time.
void account_trail(Machine& machine, const std::uint32_t* trail, std::uint64_t count, std::uint64_t tick,
                   std::uint64_t new_ticks) {
    note_answered(machine, tick);
    machine.ticks = new_ticks;
    // `e` is the running number of an answer and the trail is a ring, so the remainder finds its
    // slot. The trail must be at least as long as the history, or old slots would be read twice.
    advance_history(machine, count, [trail](std::uint64_t e) { return trail[e % vantrel::abi::RECOMP_TRAIL]; });
}

}  // namespace orvane_core::recompiled
