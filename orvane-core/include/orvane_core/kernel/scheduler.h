#pragma once
// The scheduling pass: timers, waits, pulse clean-up, the pick by priority
// with round robin and the time-slice rotation, and the context switch.
#include <cstdint>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/machine.h"
#include "orvane_cpu/state.h"

namespace orvane_core::kernel {

// One pass at tick `now`. True when the thread in the CPU state changed
// (another one loaded, or the current one saved and none loaded).
bool switch_threads(Kernel& kernel, orvane_cpu::CpuState& cpu, std::uint64_t now);

// The run loop's scheduler step: clears `reschedule`, runs a pass at the
// machine's tick, cancels loop detection after a switch, and turns the
// current thread's finished wait into its supervisor call's result (r0, and
// r1 for WaitSynchronizationN).
void schedule(Machine& machine);

}  // namespace orvane_core::kernel
