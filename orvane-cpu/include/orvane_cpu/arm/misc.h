#pragma once
// ARM branches, status-register access, CLZ, CPS, SVC and BKPT, and the
// saturating, halfword-multiply and media instructions (src/arm/misc.cpp).
#include <bit>
#include <cstdint>

#include "orvane_cpu/arm/shifter.h"
#include "orvane_cpu/state.h"
#include "platform/guest_math.h"

namespace orvane_cpu::arm {

// B{L}{<cond>} <target>: r15 + (signed imm24 << 2); BL leaves the address of
// the next instruction in r14.
inline void execute_branch(CpuState& state, std::uint32_t word) {
    std::uint32_t offset = platform::sign_extend32(word & 0xFFFFFF, 24) << 2;
    if ((word & (1u << 24)) != 0) state.regs[14] = state.regs[15] - 4;
    write_pc(state, state.regs[15] + offset);
}

// BLX <target> (unconditional space): always a call into Thumb state; bit 24
// adds the halfword.
inline void execute_blx_immediate(CpuState& state, std::uint32_t word) {
    std::uint32_t offset = platform::sign_extend32(word & 0xFFFFFF, 24) << 2;
    std::uint32_t target = state.regs[15] + offset + (((word >> 24) & 1) << 1);
    state.regs[14] = state.regs[15] - 4;
    state.cpsr.t = true;
    write_pc(state, target);
}

// BX{<cond>} Rm / BLX{<cond>} Rm: interworking, Rm read before r14 changes
// (so BLX lr calls the old lr).
inline void execute_branch_exchange(CpuState& state, std::uint32_t word, bool link) {
    std::uint32_t target = state.regs[word & 0xF];
    if (link) state.regs[14] = state.regs[15] - 4;
    write_pc_interworking(state, target);
}

// CLZ{<cond>} Rd, Rm. Rd = r15 is written without marking a PC write.
inline void execute_clz(CpuState& state, std::uint32_t word) {
    state.regs[(word >> 12) & 0xF] = static_cast<std::uint32_t>(std::countl_zero(state.regs[word & 0xF]));
}

// MRS{<cond>} Rd, CPSR|SPSR. Rd = r15 is written without marking a PC write.
inline void execute_mrs(CpuState& state, std::uint32_t word) {
    const Psr& source = (word & (1u << 22)) != 0 ? state.spsr : state.cpsr;
    state.regs[(word >> 12) & 0xF] = psr_word(source);
}

// MSR{<cond>} CPSR_<fields>|SPSR_<fields>, Rm|#imm. Fields: f (bit 19) the
// flags in every mode; s (18) GE, x (17) E and A, c (16) I, F and the mode,
// those three only outside User mode for the cpsr. t never changes. The
// spsr takes every field in any mode.
inline void execute_msr(CpuState& state, std::uint32_t word) {
    std::uint32_t value = (word & (1u << 25)) != 0 ? immediate_operand(word, state.cpsr.c).value
                                                   : state.regs[word & 0xF];
    bool to_spsr = (word & (1u << 22)) != 0;
    bool privileged = to_spsr || state.cpsr.mode != Mode::User;
    Psr& target = to_spsr ? state.spsr : state.cpsr;
    if ((word & (1u << 19)) != 0) {
        target.n = (value >> 31) & 1;
        target.z = (value >> 30) & 1;
        target.c = (value >> 29) & 1;
        target.v = (value >> 28) & 1;
        target.q = (value >> 27) & 1;
    }
    if (!privileged) return;
    if ((word & (1u << 18)) != 0) target.ge = static_cast<std::uint8_t>((value >> 16) & 0xF);
    if ((word & (1u << 17)) != 0) {
        target.e = (value >> 9) & 1;
        target.a = (value >> 8) & 1;
    }
    if ((word & (1u << 16)) != 0) {
        target.i = (value >> 7) & 1;
        target.f = (value >> 6) & 1;
        Mode mode = mode_from_bits(value);
        if (to_spsr) {
            target.mode = mode;
        } else {
            switch_mode(state, mode);  // nothing when the mode is the same
        }
    }
}

// CPS<effect> <iflags>{, #<mode>} / CPS #<mode> (unconditional space, bits
// 20-27 = 0x10); SETEND lands here too and changes nothing. No effect in
// User mode.
inline void execute_cps(CpuState& state, std::uint32_t word) {
    if (state.cpsr.mode == Mode::User) return;
    if ((word & (1u << 19)) != 0) {
        bool mask = (word & (1u << 18)) != 0;
        if ((word & (1u << 8)) != 0) state.cpsr.a = mask;
        if ((word & (1u << 7)) != 0) state.cpsr.i = mask;
        if ((word & (1u << 6)) != 0) state.cpsr.f = mask;
    }
    if ((word & (1u << 17)) != 0) switch_mode(state, mode_from_bits(word));
}

// SVC{<cond>} #imm24: r15 moves past the instruction and the machine core
// serves the call.
inline StepExit execute_svc(CpuState& state, std::uint32_t word) {
    write_pc(state, state.regs[15] - 4);
    return {StepKind::SupervisorCall, word & 0xFFFFFF, 0};
}

// BKPT #imm16: reported with nothing changed.
inline StepExit execute_bkpt(const CpuState& state, std::uint32_t word) {
    std::uint32_t immediate = ((word >> 4) & 0xFFF0) | (word & 0xF);
    return {StepKind::Breakpoint, instruction_address(state), immediate};
}

// QADD|QSUB|QDADD|QDSUB{<cond>} Rd, Rm, Rn (miscellaneous space, bits 4-7 =
// 5): clamped to the signed word range; Q is set when the doubling or the
// final step clamps, and never cleared here.
void execute_saturating_add(CpuState& state, std::uint32_t word);

// SMLA<x><y>, SMLAW<y>, SMULW<y>, SMLAL<x><y>, SMUL<x><y> (miscellaneous
// space, bit 7 set and bit 4 clear), by bits 21-22.
void execute_halfword_multiply(CpuState& state, std::uint32_t word);

// The media space (class 3 with bit 4 set): parallel additions and
// subtractions, packing, extension, saturation, reversal, SEL, the dual and
// most-significant-word multiplies and USAD8. Returns false, with nothing
// changed, for the encodings it leaves undefined.
bool execute_media(CpuState& state, std::uint32_t word);

}  // namespace orvane_cpu::arm
