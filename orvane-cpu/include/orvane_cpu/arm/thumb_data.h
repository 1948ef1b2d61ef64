#pragma once
// Thumb register operations: the shifts by an immediate, the three-register
// and three-bit-immediate additions, the 8-bit immediate operations, the ALU
// operations, the high-register operations, extension, byte reversal and CPS.
// Register fields are three bits unless stated, and r15 reads A + 4.
#include <cstdint>

#include "orvane_cpu/arm/data_processing.h"
#include "orvane_cpu/arm/shifter.h"
#include "orvane_cpu/state.h"
#include "platform/guest_math.h"

namespace orvane_cpu::arm {

inline void set_nz(Psr& p, std::uint32_t value) {
    p.n = (value >> 31) != 0;
    p.z = value == 0;
}

inline void set_nzcv(Psr& p, AddResult r) {
    set_nz(p, r.value);
    p.c = r.carry;
    p.v = r.overflow;
}

// LSL|LSR|ASR Rd, Rm, #imm5 (bits 11-12 = 0, 1, 2). LSR #0 and ASR #0 mean
// 32; LSL #0 copies Rm and keeps C. V never changes.
inline void thumb_shift_immediate(CpuState& state, std::uint16_t half) {
    Shifted r = shift_by_immediate(state.regs[(half >> 3) & 7], (half >> 11) & 3, (half >> 6) & 0x1F, state.cpsr.c);
    state.regs[half & 7] = r.value;
    set_nz(state.cpsr, r.value);
    state.cpsr.c = r.carry;
}

// ADD|SUB Rd, Rn, Rm  /  ADD|SUB Rd, Rn, #imm3 (bits 11-12 = 3); bit 9 subtracts.
inline void thumb_add_subtract(CpuState& state, std::uint16_t half) {
    std::uint32_t field = (half >> 6) & 7;
    std::uint32_t operand = (half & (1u << 10)) != 0 ? field : state.regs[field];
    std::uint32_t rn = state.regs[(half >> 3) & 7];
    AddResult r = (half & (1u << 9)) != 0 ? add_with_carry(rn, ~operand, true) : add_with_carry(rn, operand, false);
    state.regs[half & 7] = r.value;
    set_nzcv(state.cpsr, r);
}

// MOV|CMP|ADD|SUB Rd, #imm8, Rd in bits 8-10 and the operation in bits 11-12.
// MOV sets N (always 0) and Z and keeps C and V; the others set all four.
inline void thumb_immediate_op(CpuState& state, std::uint16_t half) {
    std::uint32_t d = (half >> 8) & 7;
    std::uint32_t imm = half & 0xFF;
    switch ((half >> 11) & 3) {
    case 0:
        state.regs[d] = imm;
        set_nz(state.cpsr, imm);
        break;
    case 1: set_nzcv(state.cpsr, add_with_carry(state.regs[d], ~imm, true)); break;
    case 2: {
        AddResult r = add_with_carry(state.regs[d], imm, false);
        state.regs[d] = r.value;
        set_nzcv(state.cpsr, r);
        break;
    }
    default: {
        AddResult r = add_with_carry(state.regs[d], ~imm, true);
        state.regs[d] = r.value;
        set_nzcv(state.cpsr, r);
        break;
    }
    }
}

// <op> Rd, Rm with the operation in bits 6-9; Rd is also the first operand.
// The shifts take the low byte of Rm by the ARM register-shift rules. C and
// V change only where the operation computes them.
inline void thumb_alu(CpuState& state, std::uint16_t half) {
    const std::uint32_t d = half & 7;
    const std::uint32_t rd = state.regs[d];
    const std::uint32_t rm = state.regs[(half >> 3) & 7];
    Psr& p = state.cpsr;
    auto logical = [&](std::uint32_t value) {
        state.regs[d] = value;
        set_nz(p, value);
    };
    auto shift = [&](std::uint32_t type) {
        Shifted r = shift_by_register(rd, type, rm & 0xFF, p.c);
        logical(r.value);
        p.c = r.carry;
    };
    auto arith = [&](AddResult r, bool written) {
        if (written) state.regs[d] = r.value;
        set_nzcv(p, r);
    };
    switch ((half >> 6) & 0xF) {
    case 0x0: logical(rd & rm); break;                                // AND
    case 0x1: logical(rd ^ rm); break;                                // EOR
    case 0x2: shift(0); break;                                        // LSL
    case 0x3: shift(1); break;                                        // LSR
    case 0x4: shift(2); break;                                        // ASR
    case 0x5: arith(add_with_carry(rd, rm, p.c), true); break;         // ADC
    case 0x6: arith(add_with_carry(rd, ~rm, p.c), true); break;        // SBC
    case 0x7: shift(3); break;                                        // ROR
    case 0x8: set_nz(p, rd & rm); break;                              // TST
    case 0x9: arith(add_with_carry(0, ~rm, true), true); break;        // NEG: C = (Rm = 0), V = (Rm = 0x80000000)
    case 0xA: arith(add_with_carry(rd, ~rm, true), false); break;      // CMP
    case 0xB: arith(add_with_carry(rd, rm, false), false); break;      // CMN
    case 0xC: logical(rd | rm); break;                                // ORR
    case 0xD: logical(rm * rd); break;                                // MUL: low 32 bits, C and V kept
    case 0xE: logical(rd & ~rm); break;                               // BIC
    default: logical(~rm); break;                                     // MVN
    }
}

// ADD|CMP|MOV Rd, Rm with Rd = bit 7 joined to bits 0-2 and Rm = bits 3-6,
// and BX|BLX Rm (op 3). ADD and MOV into r15 keep the Thumb state and drop
// bit 0; BX and BLX interwork, BLX reading Rm before it sets r14 = A + 3.
inline void thumb_high_register(CpuState& state, std::uint16_t half) {
    const std::uint32_t d = ((half >> 4) & 8) | (half & 7);
    const std::uint32_t rm = state.regs[(half >> 3) & 0xF];
    switch ((half >> 8) & 3) {
    case 0: {
        std::uint32_t sum = state.regs[d] + rm;
        if (d == 15) {
            write_pc(state, sum);
        } else {
            state.regs[d] = sum;
        }
        break;
    }
    case 1: set_nzcv(state.cpsr, add_with_carry(state.regs[d], ~rm, true)); break;
    case 2:
        if (d == 15) {
            write_pc(state, rm);
        } else {
            state.regs[d] = rm;
        }
        break;
    default:
        if ((half & 0x80) != 0) state.regs[14] = state.regs[15] - 1;  // A + 2, with bit 0 set
        write_pc_interworking(state, rm);
        break;
    }
}

// SXTH|SXTB|UXTH|UXTB Rd, Rm by bits 6-7.
inline void thumb_extend(CpuState& state, std::uint16_t half) {
    std::uint32_t rm = state.regs[(half >> 3) & 7];
    std::uint32_t value = 0;
    switch ((half >> 6) & 3) {
    case 0: value = platform::sign_extend32(rm & 0xFFFF, 16); break;
    case 1: value = platform::sign_extend32(rm & 0xFF, 8); break;
    case 2: value = rm & 0xFFFF; break;
    default: value = rm & 0xFF; break;
    }
    state.regs[half & 7] = value;
}

// REV|REV16|REVSH Rd, Rm by bits 6-7 (0, 1, 3); 2 is undefined and returns
// false before anything changes.
inline bool thumb_reverse(CpuState& state, std::uint16_t half) {
    std::uint32_t rm = state.regs[(half >> 3) & 7];
    std::uint32_t value = 0;
    switch ((half >> 6) & 3) {
    case 0: value = (rm >> 24) | ((rm >> 8) & 0xFF00) | ((rm << 8) & 0xFF0000) | (rm << 24); break;
    case 1: value = ((rm >> 8) & 0x00FF00FF) | ((rm << 8) & 0xFF00FF00); break;
    case 2: return false;
    default: value = platform::sign_extend32(((rm >> 8) & 0xFF) | ((rm & 0xFF) << 8), 16); break;
    }
    state.regs[half & 7] = value;
    return true;
}

// CPSIE|CPSID <a|i|f> (0xB660-0xB677) acts as the ARM form does: outside User
// mode bit 4 set masks and clear unmasks each of a, i, f selected by bits 2,
// 1, 0; in User mode nothing. Nothing here delivers interrupts, so only the
// status word shows the difference. SETEND and the rest of this row change
// nothing: every access stays little-endian.
inline void thumb_cps_setend(CpuState& state, std::uint16_t half) {
    if (half < 0xB660 || half > 0xB677 || state.cpsr.mode == Mode::User) return;
    bool mask = (half & 0x10) != 0;
    if ((half & 4) != 0) state.cpsr.a = mask;
    if ((half & 2) != 0) state.cpsr.i = mask;
    if ((half & 1) != 0) state.cpsr.f = mask;
}

}  // namespace orvane_cpu::arm
