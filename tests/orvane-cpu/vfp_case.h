/*
 * Builds a start state and memory from a table row, runs one ARM instruction on them, and compares
 * the result with a copy of the start that carries only the row's expected changes. Because the
 * expectation begins as that copy, a stray write to a register, status field or mapped byte fails
 * the row without being listed.
 */
#pragma once
// A table row for one VFP instruction: labelled_state plus the row's core
// registers, VFP registers and FPSCR, over the patterned memory of the step
// rows; afterwards everything the row does not name must be as it was.
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <vector>

#include "step_case.h"

namespace orvane_cpu_test::vfp_cases {

using namespace step_cases;

// One VFP word: s<index> = bits.
struct S {
    unsigned index;
    std::uint32_t bits;
};

inline S f32(unsigned index, float value) { return {index, std::bit_cast<std::uint32_t>(value)}; }
// The two words of d<n> = value.
inline S d_low(unsigned n, double value) { return {2 * n, static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(value))}; }
// The odd-numbered register holds the high word: 1.0 in d1 puts 0x3FF00000 in s3 and 0 in s2.
inline S d_high(unsigned n, double value) {
    return {2 * n + 1, static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(value) >> 32)};
}

inline constexpr std::uint32_t fz = 1u << 24;
// LEN holds the element count less one, so len(1) makes a vector of two.
inline constexpr std::uint32_t len(std::uint32_t n) { return n << 16; }
inline constexpr std::uint32_t stride2 = 3u << 20;
inline constexpr std::uint32_t rmode(std::uint32_t n) { return n << 22; }

// Rows use designated initialisers, which must follow declaration order, so moving a field here
// breaks the tables that name it. An empty optional means the register keeps its start value.
struct VfpCase {
    const char* text;
    std::uint32_t word;
    std::vector<S> vfp = {};          // on top of s<k> = 0x5F000000 + k
    std::uint32_t fpscr = 0;
    std::vector<Reg> given = {};
    std::vector<S> vfp_after = {};
    std::optional<std::uint32_t> fpscr_after = {};
    std::vector<Reg> changed = {};
    std::optional<std::uint32_t> cpsr_after = {};
    std::vector<Put> memory = {};
    std::vector<Put> stored = {};
    // A row that writes r15 sets this and also lists r15 in `changed`.
    bool pc_written = false;
    StepExit exit = {};
    std::uint32_t cpsr = svc;
};

inline orvane_cpu::CpuState start_of(const VfpCase& c) {
    orvane_cpu::CpuState s = labelled_state(c.cpsr);
    for (std::uint32_t k = 0; k < 32; ++k) s.vfp[k] = 0x5F000000 + k;  // large, distinct, finite
    // The row's values must come after the fill, or the fill would overwrite them.
    for (const auto& v : c.vfp) s.vfp[v.index] = v.bits;
    for (const auto& r : c.given) s.regs[r.index] = r.value;
    s.fpscr = c.fpscr;
    s.fpexc = 0x40000000;
    return s;
}

inline void check(const VfpCase& c) {
    SCOPED_TRACE(c.text);
    orvane_cpu::CpuState state = start_of(c);
    orvane_cpu::CpuState expected = state;
    for (const auto& v : c.vfp_after) expected.vfp[v.index] = v.bits;
    if (c.fpscr_after) expected.fpscr = *c.fpscr_after;
    for (const auto& r : c.changed) expected.regs[r.index] = r.value;
    if (c.cpsr_after) expected.cpsr = psr_from_word(*c.cpsr_after);
    expected.pc_written = c.pc_written;

    TestBus bus = patterned_bus(A);
    // The row's input words go in before the copy, so that both buses hold them and only `stored`
    // sets the two apart.
    for (const auto& p : c.memory) put(bus, p);
    TestBus expected_bus = bus;
    for (const auto& p : c.stored) put(expected_bus, p);

    StepExit exit = orvane_cpu::execute_arm(state, bus, c.word);
    EXPECT_EQ(exit, c.exit);
    for (unsigned k = 0; k < 32; ++k) {
        EXPECT_EQ(state.vfp[k], expected.vfp[k]) << "s" << k << " is " << std::bit_cast<float>(state.vfp[k]);
    }
    EXPECT_EQ(state.fpscr, expected.fpscr);
    EXPECT_EQ(state.regs, expected.regs);
    EXPECT_EQ(orvane_cpu::psr_word(state.cpsr), orvane_cpu::psr_word(expected.cpsr));
    // The compares above give readable failures; this one also covers fields they leave out, such
    // as fpexc and the banks.
    EXPECT_EQ(state, expected);
    for (std::size_t w = 0; w < bus.windows().size(); ++w) {
        EXPECT_EQ(bus.windows()[w].bytes, expected_bus.windows()[w].bytes) << "window " << w;
    }
    EXPECT_EQ(bus.unmapped_reads + bus.unmapped_writes, 0u);
}

}  // namespace orvane_cpu_test::vfp_cases
