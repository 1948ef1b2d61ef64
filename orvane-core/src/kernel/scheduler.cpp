// The scheduling pass and the scheduler step of the run loop.
#include "orvane_core/kernel/scheduler.h"

#include <algorithm>
#include <utility>

#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/kernel/waits.h"

namespace orvane_core::kernel {

namespace {

// How far past a switch loop detection waits before it looks again.
constexpr std::uint64_t probe_delay_after_switch = 2048;

void wake(Kernel& kernel, std::uint32_t index, std::optional<WaitOutcome> outcome) {
    end_wait(kernel, index);
    Thread& thread = kernel.threads[index];
    if (outcome) thread.outcome = outcome;
    thread.state = ThreadState::Ready;
}

// Step 2 for one blocked thread. Earlier threads consume first, so a mutex
// or semaphore count taken here is gone for the threads after it.
void resolve_wait(Kernel& kernel, std::uint32_t index, std::uint64_t now) {
    Thread& thread = kernel.threads[index];
    bool timed_out = thread.wake_tick && *thread.wake_tick <= now;
    switch (thread.state) {
        case ThreadState::WaitingAddress:
            // Only a Signal ends it otherwise.
            if (timed_out) wake(kernel, index, WaitOutcome{WaitOutcome::Kind::TimedOut, 0});
            return;
        case ThreadState::WaitingObjects: {
            const std::vector<std::uint32_t>& list = thread.wait_list;
            if (thread.wait_all) {
                bool all = std::ranges::all_of(list, [&](std::uint32_t id) {
                    return object_signalled(kernel, id, index);
                });
                if (all) {
                    for (std::uint32_t id : list) consume_wait_object(kernel, id, index);
                    wake(kernel, index, WaitOutcome{WaitOutcome::Kind::Satisfied, 0});
                    return;
                }
            } else {
                for (std::size_t position = 0; position < list.size(); ++position) {
                    if (!object_signalled(kernel, list[position], index)) continue;
                    consume_wait_object(kernel, list[position], index);
                    wake(kernel, index, WaitOutcome{WaitOutcome::Kind::Satisfied, position});
                    return;
                }
            }
            if (timed_out) wake(kernel, index, WaitOutcome{WaitOutcome::Kind::TimedOut, 0});
            return;
        }
        case ThreadState::Sleeping:
            // A sleep has no result to write.
            if (timed_out) wake(kernel, index, std::nullopt);
            return;
        default:
            return;
    }
}

void clear_pulsed(Kernel& kernel) {
    std::vector<std::uint32_t> pulsed = std::exchange(kernel.pulsed, {});
    for (std::uint32_t id : pulsed) {
        KernelObject* object = object_at(kernel, id);
        if (object == nullptr) continue;
        if (auto* event = std::get_if<Event>(object)) event->signalled = false;
        if (auto* timer = std::get_if<Timer>(object)) timer->signalled = false;
    }
}

// Step 4: the thread to run next, or none with `idle` set.
std::optional<std::uint32_t> pick_thread(Kernel& kernel, std::optional<std::uint32_t> current, std::uint64_t now) {
    std::vector<Thread>& threads = kernel.threads;
    auto count = static_cast<std::uint32_t>(threads.size());
    std::optional<std::uint32_t> pick;
    std::uint32_t start = 0;

    if (current) {
        Thread& c = threads[*current];
        if (!runnable(c.state)) c.fresh_slice = true;
        bool outranked = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (i != *current && runnable(threads[i].state) && threads[i].priority < c.priority) outranked = true;
        }
        if (c.state == ThreadState::Running && !outranked) pick = *current;
        start = *current + 1;
    }

    if (!pick) {
        std::optional<std::uint32_t> best;
        for (const Thread& thread : threads) {
            if (runnable(thread.state) && (!best || thread.priority < *best)) best = thread.priority;
        }
        if (!best) {
            kernel.idle = true;
            return std::nullopt;
        }
        // Round robin among the most important: the search starts after the
        // current thread, which comes last.
        for (std::uint32_t k = 0; k < count; ++k) {
            std::uint32_t i = (start + k) % count;
            if (runnable(threads[i].state) && threads[i].priority == *best) {
                pick = i;
                break;
            }
        }
    }
    kernel.idle = false;

    Thread& p = threads[*pick];
    if (p.fresh_slice) {
        p.fresh_slice = false;
        p.slice_start = now;
        return pick;
    }
    if (ticks_since(now, p.slice_start) > time_slice) {
        bool rotated_before = kernel.rotate;
        kernel.rotate = !kernel.rotate;
        if (!rotated_before) {
            // Give the processor to the least important ready thread that is
            // not more important than the one whose slice ran out; among
            // equals the highest index.
            std::optional<std::uint32_t> other;
            for (std::uint32_t i = 0; i < count; ++i) {
                if (i == *pick || !runnable(threads[i].state) || threads[i].priority < p.priority) continue;
                if (!other || threads[i].priority >= threads[*other].priority) other = i;
            }
            if (other) pick = other;
        }
        Thread& q = threads[*pick];
        if (q.fresh_slice) {
            q.fresh_slice = false;
            q.slice_start = now;
        }
    }
    return pick;
}

void save_registers(Thread& thread, const orvane_cpu::CpuState& cpu) {
    thread.regs = cpu.regs;
    thread.flags = cpu.cpsr;
    thread.vfp = cpu.vfp;
    thread.fpscr = cpu.fpscr;
    thread.fpexc = cpu.fpexc;
    thread.thread_register = cpu.cp15.tpidruro;
}

void load_registers(const Thread& thread, orvane_cpu::CpuState& cpu) {
    cpu.regs = thread.regs;
    cpu.cpsr = thread.flags;
    cpu.vfp = thread.vfp;
    cpu.fpscr = thread.fpscr;
    cpu.fpexc = thread.fpexc;
    cpu.cp15.tpidruro = thread.thread_register;
    // A reservation never survives a switch: the incoming thread's
    // store-exclusive must fail.
    cpu.exclusive.reset();
}

}  // namespace

bool switch_threads(Kernel& kernel, orvane_cpu::CpuState& cpu, std::uint64_t now) {
    // A current index past the table can only come from a state that
    // disagrees with itself; there is no record to save it into.
    if (kernel.current && *kernel.current >= kernel.threads.size()) kernel.current.reset();

    // 1. Timers. The pass is what `reschedule` asks for, so it is not set
    // again, and step 3 clears the pulse objects.
    fire_timers_for_pass(kernel, now);

    // 2. Waits, in index order.
    for (std::uint32_t i = 0; i < kernel.threads.size(); ++i) {
        if (blocked(kernel.threads[i].state)) resolve_wait(kernel, i, now);
    }

    // 3. Pulse objects are cleared once the waits have seen them.
    clear_pulsed(kernel);

    // 4. Pick.
    std::optional<std::uint32_t> current = kernel.current;
    std::optional<std::uint32_t> pick = pick_thread(kernel, current, now);

    // 5. Switch.
    if (!current && !pick) return false;
    if (current && pick == current) {
        kernel.threads[*current].state = ThreadState::Running;
        return false;
    }
    if (current) {
        Thread& outgoing = kernel.threads[*current];
        save_registers(outgoing, cpu);
        if (outgoing.state == ThreadState::Running) outgoing.state = ThreadState::Ready;
    }
    if (!pick) {
        kernel.current.reset();
        return true;
    }
    Thread& incoming = kernel.threads[*pick];
    incoming.state = ThreadState::Running;
    load_registers(incoming, cpu);
    kernel.current = pick;
    return true;
}

void schedule(Machine& machine) {
    Kernel& kernel = machine.kernel;
    kernel.reschedule = false;
    bool switched = switch_threads(kernel, machine.cpu, machine.ticks);
    if (switched) {
        cancel_spin_snapshot(machine);
        machine.spin_next_probe =
            std::max(machine.spin_next_probe, saturating_add(machine.ticks, probe_delay_after_switch));
    }
    Thread* thread = current_thread(kernel);
    if (thread == nullptr) return;
    std::optional<WaitOutcome> outcome = std::exchange(thread->outcome, std::nullopt);
    std::optional<WaitKind> kind = std::exchange(thread->wait_kind, std::nullopt);
    // A wait begun by a service has no caller to answer.
    if (!outcome || !kind) return;
    bool satisfied = outcome->kind == WaitOutcome::Kind::Satisfied;
    machine.cpu.regs[0] = satisfied ? 0 : timeout_result;
    if (satisfied && *kind == WaitKind::WaitSynchronizationN) {
        machine.cpu.regs[1] = static_cast<std::uint32_t>(outcome->index);
    }
}

}  // namespace orvane_core::kernel
