#pragma once
// Loop detection in the interpreter: a snapshot of the CPU state at one
// address, compared each time the thread comes back there. Equal state and
// no lasting memory change outside the stack's scratch area means the thread
// only polls, and the time until something can change is skipped.
#include <cstdint>

#include "orvane_core/machine.h"

namespace orvane_core::run {

// Writes within this many bytes below sp are the loop's own scratch.
inline constexpr std::uint32_t stack_allowance = 2048;
inline constexpr std::uint32_t max_visits = 4096;
inline constexpr std::uint64_t probe_delay_while_others_run = 4096;
inline constexpr std::uint64_t probe_delay_after_exit = 2048;
inline constexpr std::uint64_t min_backoff = 65'536;
inline constexpr std::uint64_t max_backoff = 2'097'152;

CpuSnapshot take_snapshot(const orvane_cpu::CpuState& cpu, std::uint32_t thread, std::uint32_t address);
// Every compared part of the CPU state equals the snapshot's.
bool same_state(const CpuSnapshot& snapshot, const orvane_cpu::CpuState& cpu);

enum class LoopVerdict : bool {
    GoOn = false,    // interpret the instruction
    Skipped = true,  // time was skipped: the pass ends
};

// Step one of an interpreted pass at `pc`, before the instruction runs.
LoopVerdict detect_loop(Machine& machine, std::uint64_t limit, std::uint32_t pc);

}  // namespace orvane_core::run
