// Loop detection over interpreted passes.
#include "run/loop_detection.h"

#include <algorithm>

#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/kernel/waits.h"

namespace orvane_core::run {

namespace {

// Finds a thread that only polls, across many calls of detect_loop that share the snapshot, write
// log, backoff and next probe tick in the machine. One call takes the snapshot and starts the log;
// later ones count visits and compare when pc returns to the snapshot's address. The search ends
// in a proven poll, which may skip time, or in give_up. copy_state serves both taking and
// comparing, so a field left out here is never compared.
void copy_state(CpuSnapshot& snapshot, const orvane_cpu::CpuState& cpu) {
    snapshot.regs = cpu.regs;
    snapshot.n = cpu.cpsr.n;
    snapshot.z = cpu.cpsr.z;
    snapshot.c = cpu.cpsr.c;
    snapshot.v = cpu.cpsr.v;
    snapshot.q = cpu.cpsr.q;
    snapshot.ge = cpu.cpsr.ge;
    snapshot.thumb = cpu.cpsr.t;
    snapshot.banked_sp_lr = cpu.banked_sp_lr;
    snapshot.banked_spsr = cpu.banked_spsr;
    snapshot.fiq_r8_r12 = cpu.fiq_r8_r12;
    snapshot.user_r8_r12 = cpu.user_r8_r12;
    snapshot.vfp = cpu.vfp;
    snapshot.fpscr = cpu.fpscr;
    snapshot.fpexc = cpu.fpexc;
    snapshot.exclusive = cpu.exclusive;
    snapshot.hint_flag = cpu.core_flag;
}

// The wait doubles with each failure in a row: a backoff of 0 is clamped up to 65536, then 131072,
// and so on up to 2097152. A proven poll resets it to 0.
void give_up(Machine& machine) {
    cancel_spin_snapshot(machine);
    machine.spin_backoff = std::clamp(kernel::saturating_mul(machine.spin_backoff, 2), min_backoff, max_backoff);
    machine.spin_next_probe = kernel::saturating_add(machine.ticks, machine.spin_backoff);
}

}  // namespace

CpuSnapshot take_snapshot(const orvane_cpu::CpuState& cpu, std::uint32_t thread, std::uint32_t address) {
    CpuSnapshot snapshot;
    copy_state(snapshot, cpu);
    snapshot.thread = thread;
    snapshot.address = address;
    return snapshot;
}

bool same_state(const CpuSnapshot& snapshot, const orvane_cpu::CpuState& cpu) {
    // Starting from a copy keeps thread, address and visit count equal, so only the CPU fields can
    // differ.
    CpuSnapshot now = snapshot;
    copy_state(now, cpu);
    return now == snapshot;
}

LoopVerdict detect_loop(Machine& machine, std::uint64_t limit, std::uint32_t pc) {
    kernel::Kernel& kernel = machine.kernel;
    if (!kernel.current || (machine.ticks < machine.spin_next_probe && !machine.spin_snapshot)) {
        return LoopVerdict::GoOn;
    }
    std::uint32_t thread = *kernel.current;

    if (!machine.spin_snapshot) {
        if (kernel::other_runnable(kernel)) {
            machine.spin_next_probe = kernel::saturating_add(machine.ticks, probe_delay_while_others_run);
            return LoopVerdict::GoOn;
        }
        machine.spin_snapshot = take_snapshot(machine.cpu, thread, pc);
        memory::begin_bounded_write_log(machine.memory);
        return LoopVerdict::GoOn;
    }

    CpuSnapshot& snapshot = *machine.spin_snapshot;
    snapshot.visits += 1;
    // Visits count calls, not loop rounds, and a retaken snapshot keeps its count, so both rounds
    // together must fit in max_visits.
    if (snapshot.visits > max_visits || snapshot.thread != thread) {
        give_up(machine);
        return LoopVerdict::GoOn;
    }
    if (pc != snapshot.address) return LoopVerdict::GoOn;

    if (!same_state(snapshot, machine.cpu)) {
        // The first mismatch may be the loop's first round settling (a
        // counter reset, a flag set once): compare against this round from
        // now on, once.
        if (!snapshot.retaken) {
            copy_state(snapshot, machine.cpu);
            snapshot.retaken = true;
            memory::begin_bounded_write_log(machine.memory);
        }
        return LoopVerdict::GoOn;
    }

    std::uint32_t sp = machine.cpu.regs[13];
    // Stops at 0 for a small sp, where the subtraction would wrap around.
    std::uint32_t low = sp >= stack_allowance ? sp - stack_allowance : 0;
    if (!memory::write_log_unchanged_outside(machine.memory, low, sp)) return LoopVerdict::GoOn;

    // The thread only polls.
    cancel_spin_snapshot(machine);
    machine.spin_backoff = 0;
    machine.spin_next_probe = machine.ticks;
    if (kernel::other_runnable(kernel)) return LoopVerdict::GoOn;
    // With ticks at 1000, deadlines at 5000 and 3000, a higher limit and a wake-up at 2200, the
    // target is 2200 and 1200 ticks are skipped.
    std::uint64_t target = std::min({machine.frame_deadline, machine.device_deadline, limit});
    if (auto wake = kernel::next_wake_tick(kernel)) target = std::min(target, *wake);
    kernel.reschedule = true;
    // A target already reached must not get further: the unsigned difference would wrap and time
    // would run backwards.
    if (target <= machine.ticks) return LoopVerdict::GoOn;
    machine.spin_skipped_ticks += target - machine.ticks;
    machine.ticks = target;
    return LoopVerdict::Skipped;
}

}  // namespace orvane_core::run
