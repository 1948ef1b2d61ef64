#pragma once
// The multiplies of class 0: MUL, MLA and the long multiplies.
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

// UMAAL{<cond>} RdLo, RdHi, Rm, Rs             (bits 20-23 = 0100)
// UMULL|UMLAL|SMULL|SMLAL{<cond>}{S} RdLo, RdHi, Rm, Rs  (bits 21-23 = 4 to 7)
// RdLo is bits 12-15 and RdHi bits 16-19; RdLo is written first, so when
// they are the same register the high word remains. With S, N is bit 63 and
// Z whether all 64 bits are 0; C and V stay. Returns false, with nothing
// changed, for op 3 and an UMAAL with S, which the processor lacks.
// Kept out of line: inlined, it crowds the hot paths of execute_arm.
[[gnu::noinline]] inline bool execute_long_multiply(CpuState& state, std::uint32_t word) {
    const std::uint32_t op = (word >> 21) & 7;
    const bool set_flags = (word & (1u << 20)) != 0;
    if (op == 3 || (op == 2 && set_flags)) return false;
    const std::uint32_t rm = state.regs[word & 0xF];
    const std::uint32_t rs = state.regs[(word >> 8) & 0xF];
    const std::uint32_t lo = (word >> 12) & 0xF;
    const std::uint32_t hi = (word >> 16) & 0xF;
    const std::uint64_t accumulator = (std::uint64_t{state.regs[hi]} << 32) | state.regs[lo];
    std::uint64_t result = 0;
    if (op == 2) {
        // (2^32 - 1)^2 + 2 (2^32 - 1) is 2^64 - 1: never carries out.
        result = std::uint64_t{rm} * rs + state.regs[lo] + state.regs[hi];
    } else if (op <= 5) {
        result = std::uint64_t{rm} * rs;
    } else {
        result = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(rm)} *
                                            std::int64_t{static_cast<std::int32_t>(rs)});
    }
    if (op == 5 || op == 7) result += accumulator;  // wraps modulo 2^64
    state.regs[lo] = static_cast<std::uint32_t>(result);
    state.regs[hi] = static_cast<std::uint32_t>(result >> 32);
    if (set_flags) {
        state.cpsr.n = (result >> 63) != 0;
        state.cpsr.z = result == 0;
    }
    return true;
}

}  // namespace orvane_cpu::arm
