#pragma once
// execute_thumb: one 16-bit Thumb instruction (the ARMv6 set, no 32-bit
// Thumb-2 forms) on a CpuState.
//
// The caller fetches the halfword at A, sets r15 = A + 4 and clears
// pc_written; afterwards it leaves r15 alone when pc_written is set and
// otherwise moves it to A + 2. The PC-write rule drops bit 0 in Thumb state.
// BL and BLX run as their two halves, linked through r14, exactly like two
// instructions in a row. Decoding is a switch on bits 13-15 with nested tests;
// an undefined halfword returns UndefinedInstruction before anything changes.
#include <bit>
#include <cstdint>

#include "orvane_cpu/arm/condition.h"
#include "orvane_cpu/arm/thumb_data.h"
#include "orvane_cpu/memory_bus.h"
#include "orvane_cpu/state.h"
#include "platform/guest_math.h"

namespace orvane_cpu {

namespace arm {

// The transfers with an address in hand, by the register-offset row's
// numbering: 0 STR, 1 STRH, 2 STRB, 3 LDRSB, 4 LDR, 5 LDRH, 6 LDRB, 7 LDRSH.
template <MemoryBus Bus>
void thumb_transfer(CpuState& state, Bus& bus, std::uint32_t kind, std::uint32_t d, std::uint32_t address) {
    std::uint32_t& rd = state.regs[d];
    switch (kind) {
    case 0: bus.write32(address, rd); break;
    case 1: bus.write16(address, static_cast<std::uint16_t>(rd)); break;
    case 2: bus.write8(address, static_cast<std::uint8_t>(rd)); break;
    case 3: rd = platform::sign_extend32(bus.read8(address), 8); break;
    case 4: rd = bus.read32(address); break;
    case 5: rd = bus.read16(address); break;
    case 6: rd = bus.read8(address); break;
    default: rd = platform::sign_extend32(bus.read16(address), 16); break;
    }
}

// PUSH {<registers>{, lr}}: r13 - 4n upwards, r0-r7 in order then r14.
template <MemoryBus Bus>
void thumb_push(CpuState& state, Bus& bus, std::uint16_t half) {
    const std::uint32_t list = (half & 0xFF) | ((half & 0x100) != 0 ? 1u << 14 : 0u);
    const std::uint32_t start = state.regs[13] - 4 * static_cast<std::uint32_t>(std::popcount(list));
    std::uint32_t address = start;
    for (std::uint32_t k = 0; k < 15; ++k) {
        if ((list & (1u << k)) == 0) continue;
        bus.write32(address, state.regs[k]);
        address += 4;
    }
    state.regs[13] = start;
}

// POP {<registers>{, pc}}: upwards from r13; a popped r15 interworks.
template <MemoryBus Bus>
void thumb_pop(CpuState& state, Bus& bus, std::uint16_t half) {
    std::uint32_t address = state.regs[13];
    for (std::uint32_t k = 0; k < 8; ++k) {
        if ((half & (1u << k)) == 0) continue;
        state.regs[k] = bus.read32(address);
        address += 4;
    }
    if ((half & 0x100) == 0) {
        state.regs[13] = address;
        return;
    }
    std::uint32_t target = bus.read32(address);
    state.regs[13] = address + 4;
    write_pc_interworking(state, target);
}

// LDMIA|STMIA Rn!, <registers>, Rn in bits 8-10. An empty list moves nothing
// and adds 64. STMIA always writes back, a listed Rn storing its value from
// before; LDMIA writes back only when Rn is not loaded.
template <MemoryBus Bus>
void thumb_block_transfer(CpuState& state, Bus& bus, std::uint16_t half) {
    const std::uint32_t n = (half >> 8) & 7;
    const std::uint32_t list = half & 0xFF;
    const std::uint32_t base = state.regs[n];
    if (list == 0) {
        state.regs[n] = base + 64;
        return;
    }
    const std::uint32_t new_base = base + 4 * static_cast<std::uint32_t>(std::popcount(list));
    std::uint32_t address = base;
    const bool load = (half & 0x800) != 0;
    for (std::uint32_t k = 0; k < 8; ++k) {
        if ((list & (1u << k)) == 0) continue;
        if (load) {
            state.regs[k] = bus.read32(address);
        } else {
            bus.write32(address, state.regs[k]);
        }
        address += 4;
    }
    if (!load || (list & (1u << n)) == 0) state.regs[n] = new_base;
}

// 0xB000-0xBFFF, by bits 8-11.
template <MemoryBus Bus>
StepExit thumb_miscellaneous(CpuState& state, Bus& bus, std::uint16_t half) {
    switch ((half >> 8) & 0xF) {
    case 0x0: {  // ADD|SUB sp, sp, #imm7 × 4
        std::uint32_t offset = (half & 0x7F) * 4;
        state.regs[13] = (half & 0x80) != 0 ? state.regs[13] - offset : state.regs[13] + offset;
        return step_continue;
    }
    case 0x2: thumb_extend(state, half); return step_continue;
    case 0x4:
    case 0x5: thumb_push(state, bus, half); return step_continue;
    case 0xC:
    case 0xD: thumb_pop(state, bus, half); return step_continue;
    case 0x6: thumb_cps_setend(state, half); return step_continue;
    case 0xA:
        if (!thumb_reverse(state, half)) return undefined_instruction(state, half);
        return step_continue;
    case 0xE:  // BKPT #imm8: reported with nothing changed
        return {StepKind::Breakpoint, instruction_address(state), half & 0xFFu};
    case 0xF:  // NOP, YIELD, WFE, WFI, SEV and the rest of the hint space
        return step_continue;
    default:  // 1, 3, 7, 8, 9, 11: compare-and-branch and others of later architectures
        return undefined_instruction(state, half);
    }
}

// 0xD000-0xDFFF: B<cond> by bits 8-11, 14 undefined, 15 SWI.
inline StepExit thumb_conditional_branch(CpuState& state, std::uint16_t half) {
    const std::uint32_t condition = (half >> 8) & 0xF;
    if (condition == 0xE) return undefined_instruction(state, half);
    if (condition == 0xF) {
        write_pc(state, state.regs[15] - 2);  // past the SWI, A + 2
        return {StepKind::SupervisorCall, half & 0xFFu, 0};
    }
    if (condition_passed(state.cpsr, condition)) {
        write_pc(state, state.regs[15] + (platform::sign_extend32(half & 0xFF, 8) << 1));
    }
    return step_continue;
}

// 0xE000-0xFFFF: B, and the halves of BL and BLX. The prefix leaves the high
// part of the offset in r14; a suffix adds the low part, links the address
// after itself with bit 0 set, and jumps (BLX to ARM state at a word).
inline void thumb_branch(CpuState& state, std::uint16_t half) {
    const std::uint32_t imm11 = half & 0x7FF;
    switch ((half >> 11) & 3) {
    case 0: write_pc(state, state.regs[15] + (platform::sign_extend32(imm11, 11) << 1)); break;
    case 2: state.regs[14] = state.regs[15] + (platform::sign_extend32(imm11, 11) << 12); break;
    default: {
        std::uint32_t target = state.regs[14] + (imm11 << 1);
        state.regs[14] = state.regs[15] - 1;  // A + 2, with bit 0 set
        if ((half & 0x1800) == 0x0800) state.cpsr.t = false;  // BLX: the rule then drops bits 0-1
        write_pc(state, target);
        break;
    }
    }
}

}  // namespace arm

// Forced inline into its callers' loops, as execute_arm is.
template <MemoryBus Bus>
[[gnu::always_inline]] inline StepExit execute_thumb(CpuState& state, Bus& bus, std::uint16_t half) {
    switch (half >> 13) {
    case 0:
        if (((half >> 11) & 3) == 3) {
            arm::thumb_add_subtract(state, half);
        } else {
            arm::thumb_shift_immediate(state, half);
        }
        return step_continue;
    case 1: arm::thumb_immediate_op(state, half); return step_continue;
    case 2:
        if ((half & 0x1000) != 0) {  // <op> Rd, [Rn, Rm]
            std::uint32_t address = state.regs[(half >> 3) & 7] + state.regs[(half >> 6) & 7];
            arm::thumb_transfer(state, bus, (half >> 9) & 7, half & 7, address);
        } else if ((half & 0x800) != 0) {  // LDR Rd, [pc, #imm8 × 4]
            std::uint32_t address = (state.regs[15] & ~3u) + (half & 0xFFu) * 4;
            state.regs[(half >> 8) & 7] = bus.read32(address);
        } else if ((half & 0x400) != 0) {
            arm::thumb_high_register(state, half);
        } else {
            arm::thumb_alu(state, half);
        }
        return step_continue;
    case 3: {  // LDR|STR Rd, [Rn, #imm5 × 4]  /  LDRB|STRB Rd, [Rn, #imm5]
        const bool byte = (half & 0x1000) != 0;
        std::uint32_t offset = ((half >> 6) & 0x1F) * (byte ? 1u : 4u);
        std::uint32_t kind = ((half & 0x800) != 0 ? 4 : 0) | (byte ? 2 : 0);
        arm::thumb_transfer(state, bus, kind, half & 7, state.regs[(half >> 3) & 7] + offset);
        return step_continue;
    }
    case 4:
        if ((half & 0x1000) == 0) {  // LDRH|STRH Rd, [Rn, #imm5 × 2]
            std::uint32_t offset = ((half >> 6) & 0x1F) * 2;
            arm::thumb_transfer(state, bus, (half & 0x800) != 0 ? 5 : 1, half & 7, state.regs[(half >> 3) & 7] + offset);
        } else {  // LDR|STR Rd, [sp, #imm8 × 4]
            std::uint32_t address = state.regs[13] + (half & 0xFFu) * 4;
            arm::thumb_transfer(state, bus, (half & 0x800) != 0 ? 4 : 0, (half >> 8) & 7, address);
        }
        return step_continue;
    case 5:
        if ((half & 0x1000) == 0) {  // ADD Rd, sp|pc, #imm8 × 4 (ADR reads the word-aligned A + 4)
            std::uint32_t base = (half & 0x800) != 0 ? state.regs[13] : state.regs[15] & ~3u;
            state.regs[(half >> 8) & 7] = base + (half & 0xFFu) * 4;
            return step_continue;
        }
        return arm::thumb_miscellaneous(state, bus, half);
    case 6:
        if ((half & 0x1000) == 0) {
            arm::thumb_block_transfer(state, bus, half);
            return step_continue;
        }
        return arm::thumb_conditional_branch(state, half);
    default: arm::thumb_branch(state, half); return step_continue;
    }
}

}  // namespace orvane_cpu
