#pragma once
// The 32-bit multiplies MUL and MLA.
#include <cstdint>

#include "orvane_cpu/state.h"

namespace orvane_cpu::arm {

// MUL{<cond>}{S} Rd, Rm, Rs        (bits 21-23 = 0)
// MLA{<cond>}{S} Rd, Rm, Rs, Rn    (bits 21-23 = 1)
// Rd is bits 16-19 and Rn bits 12-15. With S, N and Z follow the result and C,
// V stay. Rd = r15 is written like any register without marking a PC write,
// so the caller's advance replaces it.
inline void execute_multiply(CpuState& state, std::uint32_t word) {
    std::uint32_t rm = state.regs[word & 0xF];
    std::uint32_t rs = state.regs[(word >> 8) & 0xF];
    std::uint32_t result = rm * rs;  // unsigned: wraps modulo 2^32
    if ((word & (1u << 21)) != 0) result += state.regs[(word >> 12) & 0xF];
    state.regs[(word >> 16) & 0xF] = result;
    if ((word & (1u << 20)) != 0) {
        state.cpsr.n = (result >> 31) != 0;
        state.cpsr.z = result == 0;
    }
}

}  // namespace orvane_cpu::arm
