#pragma once
// MRC and MCR (and MRC2, MCR2): the coprocessor dispatch, and the system
// control coprocessor 15 with the few registers user code on the console
// touches. Coprocessors 10 and 11 go to the VFP; any other is logged at warn
// and skipped. No access is refused for the processor mode, and none ends in
// UndefinedInstruction.
#include <cstddef>
#include <cstdint>

#include "orvane_cpu/state.h"

namespace orvane_cpu::cp15 {

inline constexpr std::uint32_t main_id = 0x410FB024;
inline constexpr std::uint32_t cache_type = 0x0F0D2112;

// The most line invalidations Cp15 keeps. A line operation past them sets
// icache_invalidated, which covers every line, so a guest loop of
// invalidations cannot grow host memory without end.
inline constexpr std::size_t max_invalidations = 4096;

// Class 7 with bit 4 set and bit 24 clear, conditional or not. MRC into r15
// puts the value's bits 31-28 into N Z C V; MCR of r15 reads A + 8.
void execute_mrc_mcr(CpuState& state, std::uint32_t word);

}  // namespace orvane_cpu::cp15
