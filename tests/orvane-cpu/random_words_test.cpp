// Any word or halfword on any state: the executors must not misbehave (the
// sanitizers watch), an UndefinedInstruction or Breakpoint changes nothing,
// registers or memory, and the other outcomes keep the state's invariants.
#include <gtest/gtest.h>

#include "cpu_fixtures.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "orvane_cpu/arm/execute_thumb.h"
#include "orvane_cpu/cp15.h"
#include "reference/generator.h"
#include "test_bus.h"

namespace {

using namespace orvane_cpu;
using orvane_cpu_test::labelled_state;
using orvane_cpu_test::psr_from_word;
using orvane_cpu_test::Random;
using orvane_cpu_test::TestBus;

constexpr Mode modes[] = {Mode::User, Mode::Fiq, Mode::Irq, Mode::Supervisor, Mode::Abort, Mode::Undefined, Mode::System};

// VFP register bits: signed zeros, ones, denormals, the largest normals,
// infinities, quiet and signalling NaNs, values beyond every integer range,
// as singles and as the high words of doubles, or any bits at all.
std::uint32_t awkward_float_bits(Random& random) {
    static constexpr std::uint32_t edges[] = {
        0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x00000001, 0x807FFFFF, 0x7F7FFFFF, 0xFF7FFFFF,
        0x7F800000, 0xFF800000, 0x7FC00000, 0x7F800001, 0x4F000000, 0xCF000001, 0x4F800000, 0x3F000000,
        0x3FF00000, 0x7FF00000, 0xFFF80000, 0x000FFFFF, 0x41E00000, 0xC1E00000, 0x41F00000, 0x7FEFFFFF,
    };
    if (random.chance(60)) return edges[random.below(std::size(edges))];
    return random.word();
}

CpuState random_state(Random& random) {
    CpuState s = labelled_state(0x10);
    s.cpsr = psr_from_word((random.word() & ~0x3Fu) | static_cast<std::uint32_t>(modes[random.below(7)]));
    s.cpsr.t = false;  // the callers never hand an ARM word to a Thumb state
    s.spsr = psr_from_word((random.word() & ~0x1Fu) | static_cast<std::uint32_t>(modes[random.below(7)]));
    for (unsigned k = 0; k < 15; ++k) s.regs[k] = orvane_cpu_test::awkward_value(random);
    s.regs[15] = random.word() & ~3u;  // any address, wrap-around included
    if (random.chance(50)) s.exclusive = random.word();
    for (auto& word : s.vfp) word = awkward_float_bits(random);
    s.fpscr = random.word();  // any LEN, STRIDE, RMode and FZ, and the bits without effect
    s.fpexc = random.word();
    s.cp15.tpidruro = random.word();
    return s;
}

// Words from every corner: fully random, and random fields under each
// condition and class, so every branch of the decoder is visited.
std::uint32_t random_word(Random& random) {
    if (random.chance(50)) return random.word();
    std::uint32_t condition = random.chance(30) ? 0xF : (random.chance(70) ? 0xE : random.below(15));
    return (condition << 28) | (random.word() & 0x0FFFFFFF);
}

// What must hold after any one instruction; `thumb` names the executor.
void check_outcome(const CpuState& before, const CpuState& state, const TestBus& bus, std::uint64_t writes_before,
                   StepExit exit, std::uint32_t instruction, bool thumb, std::size_t& undefined) {
    const std::uint32_t address = before.regs[15] - (thumb ? 4 : 8);
    switch (exit.kind) {
    case StepKind::UndefinedInstruction:
        ++undefined;
        ASSERT_EQ(state, before) << std::hex << instruction;
        ASSERT_EQ(bus.writes, writes_before) << std::hex << instruction;
        ASSERT_EQ(exit, (StepExit{StepKind::UndefinedInstruction, address, instruction}));
        break;
    case StepKind::Breakpoint:
        ASSERT_EQ(state, before) << std::hex << instruction;
        ASSERT_EQ(bus.writes, writes_before) << std::hex << instruction;
        ASSERT_EQ(exit.first, address);
        break;
    case StepKind::SupervisorCall:
        ASSERT_TRUE(state.pc_written);
        ASSERT_EQ(state.regs[15], address + (thumb ? 2 : 4));
        break;
    case StepKind::Continue:
        break;
    default:
        FAIL() << "the interpreter produced a machine-core exit for " << std::hex << instruction;
    }
    // Nothing the interpreter does moves these.
    ASSERT_EQ(state.core_flag, before.core_flag);
    ASSERT_EQ(state.instructions, before.instructions);
    // An r15 write always lands on an address of the current state.
    if (state.pc_written) {
        ASSERT_EQ(state.regs[15] & (state.cpsr.t ? 1u : 3u), 0u) << std::hex << instruction;
    }
    ASSERT_EQ(psr_word(state.cpsr) & 0x1F, static_cast<std::uint32_t>(state.cpsr.mode));
}

// Two small windows: the code page and a data page, so accesses land on
// mapped bytes, on window ends and outside every window.
TestBus sweep_bus() {
    TestBus bus;
    bus.map(0x00100000, 0x1000);
    bus.map(0xFFFFF000, 0x1000);
    return bus;
}

TEST(RandomWords, SweepStaysSoundAndUndefinedChangesNothing) {
    Random random(0xC0FFEE);
    TestBus bus = sweep_bus();
    std::size_t undefined = 0;
    for (int k = 0; k < 200000; ++k) {
        CpuState state = random_state(random);
        const CpuState before = state;
        const std::uint64_t writes = bus.writes;
        const std::uint32_t word = random_word(random);
        StepExit exit = execute_arm(state, bus, word);
        ASSERT_NO_FATAL_FAILURE(check_outcome(before, state, bus, writes, exit, word, false, undefined));
    }
    EXPECT_GT(undefined, 0u);
}

// An address at an edge: the ends of the bus windows, the top and bottom of
// the address space, and the signed boundary, give or take a few bytes.
std::uint32_t edge_address(Random& random) {
    static constexpr std::uint32_t edges[] = {0x00100000, 0x00101000, 0xFFFFF000, 0x00000000,
                                              0x80000000, 0x000FFFF0, 0xFFFFFFF8};
    return edges[random.below(std::size(edges))] + random.below(17) - 8;
}

// Loads and stores of every kind with random fields: single transfers,
// halfword and doubleword forms, swaps, exclusives and block transfers.
std::uint32_t random_transfer(Random& random) {
    std::uint32_t condition = random.chance(80) ? 0xE : random.below(16);
    std::uint32_t fields = random.word();
    switch (random.below(5)) {
    case 0: return (condition << 28) | 0x04000000 | (fields & 0x01FFFFFF);                  // class 2
    case 1: return (condition << 28) | 0x06000000 | (fields & 0x01FFFFEF);                  // class 3, bit 4 clear
    case 2: return (condition << 28) | 0x00000090 | (fields & 0x01FFFF6F);                  // class 0 with bits 7, 4
    case 3: return (condition << 28) | 0x01800F90 | (fields & 0x007FF00F);                  // exclusives
    default: return (condition << 28) | 0x08000000 | (fields & 0x01FFFFFF);                 // class 4
    }
}

TEST(RandomWords, TransfersWithBasesAtTheEdgesOfMemoryStaySound) {
    Random random(0xB0A7);
    TestBus bus = sweep_bus();
    std::size_t undefined = 0;
    for (int k = 0; k < 100000; ++k) {
        CpuState state = random_state(random);
        for (unsigned r = 0; r < 15; ++r) {
            if (random.chance(60)) state.regs[r] = edge_address(random);
        }
        if (random.chance(30)) state.exclusive = state.regs[random.below(15)];
        const CpuState before = state;
        const std::uint64_t writes = bus.writes;
        const std::uint32_t word = random_transfer(random);
        StepExit exit = execute_arm(state, bus, word);
        ASSERT_NO_FATAL_FAILURE(check_outcome(before, state, bus, writes, exit, word, false, undefined));
    }
    EXPECT_GT(undefined, 0u);
    EXPECT_GT(bus.unmapped_reads + bus.unmapped_writes, 0u);
}

// Words of the media space (class 3 with bit 4 set) and of the coprocessor
// classes 6 and 7, conditional and unconditional, with SVC kept out. Loads
// and stores go through edge addresses.
std::uint32_t random_media_or_coprocessor(Random& random) {
    std::uint32_t condition = random.chance(25) ? 0xF : (random.chance(70) ? 0xE : random.below(15));
    std::uint32_t fields = random.word();
    // Coprocessors 10 and 11 most of the time, so the VFP decoder is covered.
    if (random.chance(70)) fields = (fields & ~0xE00u) | (random.chance(50) ? 0xA00u : 0xB00u);
    switch (random.below(4)) {
    case 0: return (condition << 28) | 0x06000010 | (fields & 0x01FFFFEF);  // media
    case 1: return (condition << 28) | 0x0C000000 | (fields & 0x01FFFFFF);  // class 6
    case 2: return (condition << 28) | 0x0E000000 | (fields & 0x00FFFFFF);  // class 7, bit 24 clear
    default: return (condition << 28) | 0x0E000010 | (fields & 0x00FFFFEF) | (random.chance(10) ? 0x00200000u : 0);
    }
}

TEST(RandomWords, MediaAndCoprocessorWordsStaySound) {
    Random random(0x3EDA);
    TestBus bus = sweep_bus();
    std::size_t undefined = 0;
    for (int k = 0; k < 200000; ++k) {
        CpuState state = random_state(random);
        for (unsigned r = 0; r < 15; ++r) {
            if (random.chance(40)) state.regs[r] = edge_address(random);
        }
        const CpuState before = state;
        const std::uint64_t writes = bus.writes;
        const std::uint32_t word = random_media_or_coprocessor(random);
        StepExit exit = execute_arm(state, bus, word);
        ASSERT_NO_FATAL_FAILURE(check_outcome(before, state, bus, writes, exit, word, false, undefined));
        ASSERT_LE(state.cp15.invalidations.size(), orvane_cpu::cp15::max_invalidations);
    }
    EXPECT_GT(undefined, 0u);
}

TEST(RandomWords, ThumbHalfwordsStaySoundAndUndefinedChangesNothing) {
    Random random(0x7B);
    TestBus bus = sweep_bus();
    std::size_t undefined = 0;
    for (int k = 0; k < 200000; ++k) {
        CpuState state = random_state(random);
        state.cpsr.t = true;
        state.regs[15] = (random.chance(50) ? edge_address(random) : random.word()) & ~1u;
        for (unsigned r = 0; r < 15; ++r) {
            if (random.chance(30)) state.regs[r] = edge_address(random);
        }
        const CpuState before = state;
        const std::uint64_t writes = bus.writes;
        const auto half = static_cast<std::uint16_t>(random.word());
        StepExit exit = execute_thumb(state, bus, half);
        ASSERT_NO_FATAL_FAILURE(check_outcome(before, state, bus, writes, exit, half, true, undefined));
    }
    EXPECT_GT(undefined, 0u);
}

}  // namespace
