#pragma once
// ARM data processing: AND EOR SUB RSB ADD ADC SBC RSC TST TEQ CMP CMN ORR
// MOV BIC MVN with an immediate, an immediate-shifted or a register-shifted
// second operand.
#include <cstdint>

#include "orvane_cpu/arm/shifter.h"
#include "orvane_cpu/state.h"

namespace orvane_cpu::arm {

struct AddResult {
    std::uint32_t value;
    bool carry;
    bool overflow;
};

// a + b + carry_in with the carry out of the 33-bit sum and the signed overflow.
// Subtraction is a + NOT b + 1 (carry = no borrow), so one helper serves all.
inline AddResult add_with_carry(std::uint32_t a, std::uint32_t b, bool carry_in) {
    std::uint64_t sum = std::uint64_t{a} + b + (carry_in ? 1u : 0u);
    auto value = static_cast<std::uint32_t>(sum);
    bool overflow = (((a ^ value) & (b ^ value)) >> 31) != 0;
    return {value, (sum >> 32) != 0, overflow};
}

// <op>{<cond>}{S} Rd, Rn, <shifter operand>
// The instruction's class has been checked by the dispatcher; every encoding
// that reaches here executes.
// Forced inline: the hottest path of the interpreter, and a call costs it
// about a tenth of its speed.
[[gnu::always_inline]] inline void execute_data_processing(CpuState& state, std::uint32_t word) {
    std::uint32_t n = (word >> 16) & 0xF;
    std::uint32_t rn = state.regs[n];
    Shifted op2;
    if ((word & (1u << 25)) != 0) {
        op2 = immediate_operand(word, state.cpsr.c);
    } else {
        op2 = register_operand(state, word);
        // With a register-specified shift r15 reads one word further.
        if ((word & 0x10) != 0 && n == 15) rn += 4;
    }
    std::uint32_t opcode = (word >> 21) & 0xF;
    bool set_flags = (word & (1u << 20)) != 0;
    std::uint32_t d = (word >> 12) & 0xF;

    std::uint32_t result = 0;
    bool carry = op2.carry;
    bool overflow = state.cpsr.v;  // logical operations keep V
    bool c_in = state.cpsr.c;
    auto arith = [&](AddResult r) {
        result = r.value;
        carry = r.carry;
        overflow = r.overflow;
    };
    switch (opcode) {
    case 0x0: result = rn & op2.value; break;                    // AND
    case 0x1: result = rn ^ op2.value; break;                    // EOR
    case 0x2: arith(add_with_carry(rn, ~op2.value, true)); break;  // SUB
    case 0x3: arith(add_with_carry(op2.value, ~rn, true)); break;  // RSB
    case 0x4: arith(add_with_carry(rn, op2.value, false)); break;  // ADD
    case 0x5: arith(add_with_carry(rn, op2.value, c_in)); break;   // ADC
    case 0x6: arith(add_with_carry(rn, ~op2.value, c_in)); break;  // SBC
    case 0x7: arith(add_with_carry(op2.value, ~rn, c_in)); break;  // RSC
    case 0x8: result = rn & op2.value; break;                    // TST
    case 0x9: result = rn ^ op2.value; break;                    // TEQ
    case 0xA: arith(add_with_carry(rn, ~op2.value, true)); break;  // CMP
    case 0xB: arith(add_with_carry(rn, op2.value, false)); break;  // CMN
    case 0xC: result = rn | op2.value; break;                    // ORR
    case 0xD: result = op2.value; break;                         // MOV
    case 0xE: result = rn & ~op2.value; break;                   // BIC
    default: result = ~op2.value; break;                         // MVN
    }

    bool test_only = opcode >= 0x8 && opcode <= 0xB;
    if (d == 15 && !test_only) {
        if (!set_flags) {
            // No interworking: in ARM state the low two bits are dropped.
            write_pc(state, result);
            return;
        }
        // <op>S pc, ...: an exception return. The flags are not computed; the
        // saved status comes back whole, mode, t and ge included.
        Psr saved = state.spsr;
        switch_mode(state, saved.mode);
        state.cpsr = saved;
        write_pc(state, result);
        return;
    }
    if (!test_only) state.regs[d] = result;
    if (set_flags) {
        state.cpsr.n = (result >> 31) != 0;
        state.cpsr.z = result == 0;
        state.cpsr.c = carry;
        state.cpsr.v = overflow;
    }
}

}  // namespace orvane_cpu::arm
