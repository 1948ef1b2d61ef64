#pragma once
// The shifter operand of data processing and MSR: a value and the carry out.
#include <cstdint>

#include "orvane_cpu/state.h"
#include "platform/guest_math.h"

namespace orvane_cpu::arm {

struct Shifted {
    std::uint32_t value;
    bool carry;
};

// #imm8, ROR #(2 × bits 8-11). The carry is bit 31 of the result when the
// rotation is not 0, else the current C.
inline Shifted immediate_operand(std::uint32_t word, bool carry_in) {
    std::uint32_t rotation = ((word >> 8) & 0xF) * 2;
    std::uint32_t value = platform::ror32(word & 0xFF, rotation);
    return {value, rotation == 0 ? carry_in : (value >> 31) != 0};
}

// Rm, <type> #n with n in bits 7-11 and the type in bits 5-6. An amount of 0
// means LSL #0 (Rm as it is), LSR #32, ASR #32 or RRX. Forced inline: most
// register operands and register offsets come through here, and as a call
// the shift cost the interpreter about a tenth of its speed.
[[gnu::always_inline]] inline Shifted shift_by_immediate(std::uint32_t rm, std::uint32_t type, std::uint32_t amount,
                                                         bool carry_in) {
    switch (type) {
    case 0:  // LSL
        if (amount == 0) return {rm, carry_in};
        return {rm << amount, ((rm >> (32 - amount)) & 1) != 0};
    case 1:  // LSR
        if (amount == 0) return {0, (rm >> 31) != 0};
        return {rm >> amount, ((rm >> (amount - 1)) & 1) != 0};
    case 2:  // ASR
        if (amount == 0) return {platform::asr32(rm, 32), (rm >> 31) != 0};
        return {platform::asr32(rm, amount), ((rm >> (amount - 1)) & 1) != 0};
    default:  // ROR, or RRX for an amount of 0
        if (amount == 0) return {(static_cast<std::uint32_t>(carry_in) << 31) | (rm >> 1), (rm & 1) != 0};
        return {platform::ror32(rm, amount), ((rm >> (amount - 1)) & 1) != 0};
    }
}

// Rm, <type> Rs: the amount is the low byte of Rs, and may be 32 or more.
inline Shifted shift_by_register(std::uint32_t rm, std::uint32_t type, std::uint32_t amount, bool carry_in) {
    if (amount == 0) return {rm, carry_in};
    switch (type) {
    case 0:  // LSL
        if (amount < 32) return {rm << amount, ((rm >> (32 - amount)) & 1) != 0};
        return {0, amount == 32 && (rm & 1) != 0};
    case 1:  // LSR
        if (amount < 32) return {rm >> amount, ((rm >> (amount - 1)) & 1) != 0};
        return {0, amount == 32 && (rm >> 31) != 0};
    case 2:  // ASR
        if (amount < 32) return {platform::asr32(rm, amount), ((rm >> (amount - 1)) & 1) != 0};
        return {platform::asr32(rm, 32), (rm >> 31) != 0};
    default: {  // ROR: by the amount modulo 32; a multiple of 32 keeps Rm with C = bit 31
        std::uint32_t rotation = amount & 31;
        if (rotation == 0) return {rm, (rm >> 31) != 0};
        return {platform::ror32(rm, rotation), ((rm >> (rotation - 1)) & 1) != 0};
    }
    }
}

// The shifter operand of a data-processing instruction whose bit 25 is clear.
// With a register amount (bit 4) Rm and Rs read address + 12 when they are
// r15, one word beyond the usual + 8. Forced inline, as the shift is.
[[gnu::always_inline]] inline Shifted register_operand(const CpuState& state, std::uint32_t word) {
    std::uint32_t m = word & 0xF;
    std::uint32_t type = (word >> 5) & 3;
    if ((word & 0x10) == 0) return shift_by_immediate(state.regs[m], type, (word >> 7) & 0x1F, state.cpsr.c);
    std::uint32_t s = (word >> 8) & 0xF;
    std::uint32_t rm = state.regs[m] + (m == 15 ? 4u : 0u);
    std::uint32_t rs = state.regs[s] + (s == 15 ? 4u : 0u);
    return shift_by_register(rm, type, rs & 0xFF, state.cpsr.c);
}

}  // namespace orvane_cpu::arm
