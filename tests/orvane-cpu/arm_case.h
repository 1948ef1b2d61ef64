#pragma once
// A table row for one ARM instruction: the start state (labelled_state plus
// what the row gives), the word, and what must hold afterwards. Everything
// the row does not name must be as it was.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "cpu_fixtures.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "test_bus.h"

namespace orvane_cpu_test::arm_cases {

using orvane_cpu::StepExit;
using orvane_cpu::StepKind;

inline constexpr std::uint32_t A = code_address;
inline constexpr std::uint32_t reservation = 0x00200040;
// Status words.
inline constexpr std::uint32_t usr = 0x10, fiq = 0x11, irq = 0x12, svc = 0x13, sys = 0x1F;
inline constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28, Q = 1u << 27;
// The User/System bank of labelled_state.
inline constexpr std::uint32_t user_sp = 0x5B50000D, user_lr = 0x5B50000E;

struct Reg {
    unsigned index;
    std::uint32_t value;
};

struct ArmCase {
    const char* text;  // the instruction and what the case shows
    std::uint32_t word;
    std::uint32_t cpsr = svc;
    std::vector<Reg> given = {};  // on top of labelled_state; r15 is always A + 8
    std::uint32_t spsr = usr;
    std::vector<Reg> changed = {};  // registers afterwards; the rest keep their values
    std::optional<std::uint32_t> cpsr_after = {};  // none: unchanged
    bool pc_written = false;
    StepExit exit = {};
    std::optional<std::uint32_t> spsr_after = {};  // none: unchanged
    bool drops_reservation = false;  // every case starts with one
};

inline StepExit undefined_at_a(std::uint32_t word) { return {StepKind::UndefinedInstruction, A, word}; }

inline orvane_cpu::CpuState start_of(const ArmCase& c) {
    orvane_cpu::CpuState s = labelled_state(c.cpsr);
    for (const auto& r : c.given) s.regs[r.index] = r.value;
    s.spsr = psr_from_word(c.spsr);
    s.exclusive = reservation;
    return s;
}

inline void check(const ArmCase& c) {
    SCOPED_TRACE(c.text);
    orvane_cpu::CpuState state = start_of(c);
    orvane_cpu::CpuState expected = state;
    for (const auto& r : c.changed) expected.regs[r.index] = r.value;
    if (c.cpsr_after) expected.cpsr = psr_from_word(*c.cpsr_after);
    if (c.spsr_after) expected.spsr = psr_from_word(*c.spsr_after);
    expected.pc_written = c.pc_written;
    if (c.drops_reservation) expected.exclusive.reset();

    TestBus bus;
    StepExit exit = orvane_cpu::execute_arm(state, bus, c.word);
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(state.regs, expected.regs);
    EXPECT_EQ(orvane_cpu::psr_word(state.cpsr), orvane_cpu::psr_word(expected.cpsr));
    EXPECT_EQ(orvane_cpu::psr_word(state.spsr), orvane_cpu::psr_word(expected.spsr));
    EXPECT_EQ(state.pc_written, expected.pc_written);
    // A mode change moves registers through the banks, which the mode-switch
    // tests pin; every other row leaves everything else alone.
    if (state.cpsr.mode != start_of(c).cpsr.mode) {
        expected.banked_sp_lr = state.banked_sp_lr;
        expected.banked_spsr = state.banked_spsr;
        expected.fiq_r8_r12 = state.fiq_r8_r12;
        expected.user_r8_r12 = state.user_r8_r12;
    }
    EXPECT_EQ(state, expected);
    EXPECT_EQ(bus.unmapped_reads + bus.unmapped_writes, 0u);
}

}  // namespace orvane_cpu_test::arm_cases
