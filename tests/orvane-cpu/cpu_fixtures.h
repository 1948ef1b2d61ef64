#pragma once
// Start states for the interpreter tests.
#include <cstdint>

#include "orvane_cpu/state.h"

namespace orvane_cpu_test {

inline constexpr std::uint32_t code_address = 0x00100000;

// The Psr that packs to `word` (the mode through mode_from_bits).
inline orvane_cpu::Psr psr_from_word(std::uint32_t word) {
    orvane_cpu::Psr p;
    p.n = (word >> 31) & 1;
    p.z = (word >> 30) & 1;
    p.c = (word >> 29) & 1;
    p.v = (word >> 28) & 1;
    p.q = (word >> 27) & 1;
    p.ge = static_cast<std::uint8_t>((word >> 16) & 0xF);
    p.e = (word >> 9) & 1;
    p.a = (word >> 8) & 1;
    p.i = (word >> 7) & 1;
    p.f = (word >> 6) & 1;
    p.t = (word >> 5) & 1;
    p.mode = orvane_cpu::mode_from_bits(word);
    return p;
}

// Every register and bank slot holds a value that names it, so a value that
// lands in the wrong place shows: rK = 0x1010 × K, bank k's sp and lr
// 0x5Bk0000D and 0x5Bk0000E, its saved status GE = k + 1, FIQ's r8-r12
// 0xF1000008 to 0xF100000C.
inline orvane_cpu::CpuState labelled_state(std::uint32_t cpsr_word, std::uint32_t address = code_address) {
    orvane_cpu::CpuState s;
    for (std::uint32_t k = 0; k < 15; ++k) s.regs[k] = 0x1000 * k + 0x10 * k;
    s.regs[15] = address + 8;
    s.cpsr = psr_from_word(cpsr_word);
    for (std::uint32_t k = 0; k < orvane_cpu::bank_count; ++k) {
        s.banked_sp_lr[k] = {0x5B00000D + (k << 20), 0x5B00000E + (k << 20)};
        s.banked_spsr[k] = psr_from_word(0x10 | ((k + 1) << 16));  // GE names the slot
    }
    for (std::uint32_t k = 0; k < 5; ++k) s.fiq_r8_r12[k] = 0xF1000008 + k;
    return s;
}

}  // namespace orvane_cpu_test
