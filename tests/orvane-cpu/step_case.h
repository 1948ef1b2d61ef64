#pragma once
// A table row for one ARM or Thumb instruction that may touch memory: the
// start state (labelled_state plus what the row gives), the memory it finds,
// the instruction, and what must hold afterwards. Registers, memory and the
// monitor that the row does not name must be as they were.
//
// Memory is two windows of the test bus filled with a byte pattern: the data
// window at 0x1000-0x1FFF and 256 bytes either side of the code address, for
// literal loads. A row's words go on top of the pattern.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "arm_case.h"
#include "cpu_fixtures.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "orvane_cpu/arm/execute_thumb.h"
#include "test_bus.h"

namespace orvane_cpu_test::step_cases {

using namespace arm_cases;

inline constexpr std::uint32_t T = 0x20;  // the Thumb bit of a status word
inline constexpr std::uint32_t data_base = 0x1000;
inline constexpr std::uint32_t data_size = 0x1000;
inline constexpr std::uint32_t code_window = 0x100;  // each side of the code address

// `size` bytes (1, 2 or 4) of `value` at `address`, little-endian.
struct Put {
    std::uint32_t address;
    std::uint32_t value;
    unsigned size = 4;
};

struct StepCase {
    const char* text;          // the instruction and what the row shows
    std::uint32_t instruction; // an ARM word, or a Thumb halfword when cpsr has T
    std::uint32_t cpsr = svc;
    std::vector<Reg> given = {};     // on top of labelled_state; r15 is A + 8 or A + 4
    std::vector<Put> memory = {};    // on top of the pattern
    std::vector<Reg> changed = {};   // registers afterwards; the rest keep their values
    std::optional<std::uint32_t> cpsr_after = {};  // none: unchanged
    bool pc_written = false;
    std::vector<Put> stored = {};    // memory afterwards; the rest keeps its bytes
    StepExit exit = {};
    std::optional<std::uint32_t> reserved = reservation;  // the monitor at the start
    std::optional<std::uint32_t> reserves = {};           // a new reservation afterwards
    bool drops_reservation = false;
    std::uint32_t address = A;  // of the instruction
    std::uint32_t spsr = usr;
    std::uint64_t unmapped = 0;  // accesses that reach outside the windows
};

inline std::uint8_t pattern_byte(std::uint32_t address) {
    return static_cast<std::uint8_t>(((address ^ (address >> 8)) * 7 + 0x35) & 0xFF);
}

inline void put(TestBus& bus, const Put& p) {
    for (unsigned k = 0; k < p.size; ++k) bus.write8(p.address + k, static_cast<std::uint8_t>(p.value >> (8 * k)));
}

inline TestBus patterned_bus(std::uint32_t code_address) {
    TestBus bus;
    for (std::uint32_t base : {data_base, code_address - code_window}) {
        auto& bytes = bus.map(base, base == data_base ? data_size : 2 * code_window);
        for (std::uint32_t k = 0; k < bytes.size(); ++k) bytes[k] = pattern_byte(base + k);
    }
    return bus;
}

inline orvane_cpu::StepExit step(orvane_cpu::CpuState& state, TestBus& bus, std::uint32_t instruction) {
    if (state.cpsr.t) return orvane_cpu::execute_thumb(state, bus, static_cast<std::uint16_t>(instruction));
    return orvane_cpu::execute_arm(state, bus, instruction);
}

inline orvane_cpu::CpuState start_of(const StepCase& c) {
    orvane_cpu::CpuState s = labelled_state(c.cpsr, c.address);
    s.regs[15] = c.address + ((c.cpsr & T) != 0 ? 4 : 8);
    for (const auto& r : c.given) s.regs[r.index] = r.value;
    s.spsr = psr_from_word(c.spsr);
    s.exclusive = c.reserved;
    return s;
}

inline void check(const StepCase& c) {
    SCOPED_TRACE(c.text);
    orvane_cpu::CpuState state = start_of(c);
    orvane_cpu::CpuState expected = state;
    for (const auto& r : c.changed) expected.regs[r.index] = r.value;
    if (c.cpsr_after) expected.cpsr = psr_from_word(*c.cpsr_after);
    expected.pc_written = c.pc_written;
    if (c.reserves) expected.exclusive = c.reserves;
    if (c.drops_reservation) expected.exclusive.reset();

    TestBus bus = patterned_bus(c.address);
    for (const auto& p : c.memory) put(bus, p);
    TestBus expected_bus = bus;
    for (const auto& p : c.stored) put(expected_bus, p);
    bus.writes = 0;

    StepExit exit = step(state, bus, c.instruction);
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(state.regs, expected.regs);
    EXPECT_EQ(orvane_cpu::psr_word(state.cpsr), orvane_cpu::psr_word(expected.cpsr));
    EXPECT_EQ(state.pc_written, expected.pc_written);
    EXPECT_EQ(state.exclusive, expected.exclusive);
    // A mode change moves registers through the banks, which the mode tests
    // pin; every other row leaves everything else alone.
    if (state.cpsr.mode != start_of(c).cpsr.mode) {
        expected.spsr = state.spsr;
        expected.banked_sp_lr = state.banked_sp_lr;
        expected.banked_spsr = state.banked_spsr;
        expected.fiq_r8_r12 = state.fiq_r8_r12;
        expected.user_r8_r12 = state.user_r8_r12;
    }
    EXPECT_EQ(state, expected);
    for (std::size_t w = 0; w < bus.windows().size(); ++w) {
        const auto& ours = bus.windows()[w];
        const auto& wanted = expected_bus.windows()[w];
        for (std::size_t k = 0; k < ours.bytes.size(); ++k) {
            if (ours.bytes[k] != wanted.bytes[k]) {
                ADD_FAILURE() << fmt::format("byte 0x{:08X} is 0x{:02X}, expected 0x{:02X}", ours.base + k,
                                             ours.bytes[k], wanted.bytes[k]);
            }
        }
    }
    EXPECT_EQ(bus.unmapped_reads + bus.unmapped_writes, c.unmapped);
    if (exit.kind != StepKind::Continue && exit.kind != StepKind::SupervisorCall) {
        EXPECT_EQ(bus.writes, 0u);
    }
}

}  // namespace orvane_cpu_test::step_cases
