#pragma once
// execute_arm: one 32-bit ARM instruction on a CpuState.
//
// The caller fetches the word at A, sets r15 = A + 8 and clears pc_written;
// afterwards it leaves r15 alone when pc_written is set and otherwise moves it
// to A + 4. Decoding is a chain of tests on bit fields, with no tables, no
// allocation and no logging on the common paths. An encoding executed nowhere
// returns UndefinedInstruction before anything is changed.
//
// Loads and stores go to loadstore.h; the saturating, halfword-multiply and
// media instructions to misc.h (out of line, as they are rare); the
// coprocessor space to vfp.h (CDP, LDC and STC) and cp15.h (MRC and MCR).
#include <cstdint>

#include "orvane_cpu/arm/condition.h"
#include "orvane_cpu/arm/data_processing.h"
#include "orvane_cpu/arm/loadstore.h"
#include "orvane_cpu/arm/misc.h"
#include "orvane_cpu/arm/multiply.h"
#include "orvane_cpu/cp15.h"
#include "orvane_cpu/memory_bus.h"
#include "orvane_cpu/state.h"
#include "orvane_cpu/vfp.h"

namespace orvane_cpu {

namespace arm {

// Class 7 without SVC: MRC and MCR (bit 4 set), CDP (clear); also their
// unconditional forms, for which bit 24 set is undefined.
[[gnu::noinline]] inline StepExit execute_coprocessor(CpuState& state, std::uint32_t word) {
    if ((word & (1u << 24)) != 0) return undefined_instruction(state, word);
    if ((word & 0x10) != 0) {
        cp15::execute_mrc_mcr(state, word);
        return step_continue;
    }
    if (!vfp::execute_data_processing(state, word)) return undefined_instruction(state, word);
    return step_continue;
}

// Condition 15. The order of the tests matters: CLREX sits inside class 2.
template <MemoryBus Bus>
StepExit execute_unconditional(CpuState& state, Bus& bus, std::uint32_t word) {
    if ((word & 0xFE000000) == 0xFA000000) {
        execute_blx_immediate(state, word);
        return step_continue;
    }
    if ((word & 0xFFF000F0) == 0xF5700010) {  // CLREX
        state.exclusive.reset();
        return step_continue;
    }
    switch ((word >> 25) & 7) {
    case 0:
        if (((word >> 20) & 0xFF) == 0x10) execute_cps(state, word);
        return step_continue;  // the rest of this space has no effect
    case 2:
    case 3:
        return step_continue;  // PLD, DSB, DMB, ISB and the rest of their space
    case 6:  // LDC2, STC2: as LDC and STC
        vfp::execute_coprocessor_transfer(state, bus, word);
        return step_continue;
    case 7:
        return execute_coprocessor(state, word);
    default:  // classes 1, 4 and 5
        return undefined_instruction(state, word);
    }
}

// Class 0 with bits 23-24 = 10 and bit 20 clear, by bits 4-7.
inline StepExit execute_miscellaneous(CpuState& state, std::uint32_t word) {
    switch ((word >> 4) & 0xF) {
    case 0x0:
        if ((word & (1u << 21)) != 0) {
            execute_msr(state, word);
        } else {
            execute_mrs(state, word);
        }
        return step_continue;
    case 0x1:
        if ((word & (3u << 21)) == (3u << 21)) {
            execute_clz(state, word);
        } else {
            execute_branch_exchange(state, word, false);
        }
        return step_continue;
    case 0x3: execute_branch_exchange(state, word, true); return step_continue;
    case 0x7: return execute_bkpt(state, word);
    case 0x5: execute_saturating_add(state, word); return step_continue;
    case 0x8:
    case 0xA:
    case 0xC:
    case 0xE: execute_halfword_multiply(state, word); return step_continue;
    default:  // 2, 4 and 6; 9, 11, 13 and 15 are multiplies and extra transfers, decoded earlier
        return undefined_instruction(state, word);
    }
}

}  // namespace arm

// Forced inline into its callers' loops: as a call, with the transfer
// handlers behind it, the interpreter loses about two fifths of its speed.
template <MemoryBus Bus>
[[gnu::always_inline]] inline StepExit execute_arm(CpuState& state, Bus& bus, std::uint32_t word) {
    std::uint32_t condition = word >> 28;
    // Most code runs unconditionally; test the condition only when it is not AL.
    if (condition != 0xE) {
        if (condition == 0xF) return arm::execute_unconditional(state, bus, word);
        if (!arm::condition_passed(state.cpsr, condition)) return step_continue;
    }

    switch ((word >> 25) & 7) {
    case 0:
        if ((word & 0x90) == 0x90) {
            if ((word & 0x60) != 0) {
                // LDRH, STRH, LDRSB, LDRSH, LDRD, STRD
                if (!arm::execute_extra_transfer(state, bus, word)) return undefined_instruction(state, word);
                return step_continue;
            }
            if ((word & (1u << 24)) != 0) {
                if ((word & (1u << 23)) == 0) {
                    arm::execute_swap(state, bus, word);  // SWP, SWPB
                    return step_continue;
                }
                // LDREX, STREX and their byte, halfword and doubleword forms
                if (!arm::execute_exclusive(state, bus, word)) return undefined_instruction(state, word);
                return step_continue;
            }
            std::uint32_t op = (word >> 21) & 7;
            if (op <= 1) {
                arm::execute_multiply(state, word);
                return step_continue;
            }
            // UMAAL, UMULL, UMLAL, SMULL, SMLAL
            if (!arm::execute_long_multiply(state, word)) return undefined_instruction(state, word);
            return step_continue;
        }
        if ((word & 0x01900000) == 0x01000000) return arm::execute_miscellaneous(state, word);
        arm::execute_data_processing(state, word);
        return step_continue;
    case 1:
        if ((word & 0x01900000) == 0x01000000) {
            // MSR immediate; with an empty field mask these are the hints NOP,
            // YIELD, WFE, WFI and SEV, which then change nothing. Bit 21 clear
            // are the 16-bit immediate moves, which this processor lacks.
            if ((word & (1u << 21)) == 0) return undefined_instruction(state, word);
            arm::execute_msr(state, word);
            return step_continue;
        }
        arm::execute_data_processing(state, word);
        return step_continue;
    case 2:  // LDR, STR, LDRB, STRB with an immediate offset
        arm::execute_single_transfer(state, bus, word);
        return step_continue;
    case 3:
        // Bit 4 set: the media instructions. Clear: LDR, STR, LDRB, STRB
        // with a register offset.
        if ((word & 0x10) != 0) {
            if (!arm::execute_media(state, word)) return undefined_instruction(state, word);
            return step_continue;
        }
        arm::execute_single_transfer(state, bus, word);
        return step_continue;
    case 4:  // LDM, STM
        arm::execute_block_transfer(state, bus, word);
        return step_continue;
    case 5: arm::execute_branch(state, word); return step_continue;
    case 6:  // LDC, STC and the two-register transfers
        vfp::execute_coprocessor_transfer(state, bus, word);
        return step_continue;
    default:
        if ((word & (1u << 24)) != 0) return arm::execute_svc(state, word);
        return arm::execute_coprocessor(state, word);
    }
}

}  // namespace orvane_cpu
