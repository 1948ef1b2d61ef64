// Any word on any state: execute_arm must not misbehave (the sanitizers watch),
// an UndefinedInstruction or Breakpoint changes nothing, and the other
// outcomes keep the state's invariants.
#include <gtest/gtest.h>

#include "cpu_fixtures.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "reference/generator.h"
#include "test_bus.h"

namespace {

using namespace orvane_cpu;
using orvane_cpu_test::labelled_state;
using orvane_cpu_test::psr_from_word;
using orvane_cpu_test::Random;
using orvane_cpu_test::TestBus;

constexpr Mode modes[] = {Mode::User, Mode::Fiq, Mode::Irq, Mode::Supervisor, Mode::Abort, Mode::Undefined, Mode::System};

CpuState random_state(Random& random) {
    CpuState s = labelled_state(0x10);
    s.cpsr = psr_from_word((random.word() & ~0x3Fu) | static_cast<std::uint32_t>(modes[random.below(7)]));
    s.cpsr.t = false;  // the callers never hand an ARM word to a Thumb state
    s.spsr = psr_from_word((random.word() & ~0x1Fu) | static_cast<std::uint32_t>(modes[random.below(7)]));
    for (unsigned k = 0; k < 15; ++k) s.regs[k] = orvane_cpu_test::awkward_value(random);
    s.regs[15] = random.word() & ~3u;  // any address, wrap-around included
    if (random.chance(50)) s.exclusive = random.word();
    return s;
}

// Words from every corner: fully random, and random fields under each
// condition and class, so every branch of the decoder is visited.
std::uint32_t random_word(Random& random) {
    if (random.chance(50)) return random.word();
    std::uint32_t condition = random.chance(30) ? 0xF : (random.chance(70) ? 0xE : random.below(15));
    return (condition << 28) | (random.word() & 0x0FFFFFFF);
}

TEST(RandomWords, SweepStaysSoundAndUndefinedChangesNothing) {
    Random random(0xC0FFEE);
    TestBus bus;
    bus.map(0x00100000, 0x1000);
    std::size_t undefined = 0;
    for (int k = 0; k < 200000; ++k) {
        CpuState state = random_state(random);
        const CpuState before = state;
        const std::uint32_t word = random_word(random);
        StepExit exit = execute_arm(state, bus, word);
        switch (exit.kind) {
        case StepKind::UndefinedInstruction:
            ++undefined;
            ASSERT_EQ(state, before) << std::hex << word;
            ASSERT_EQ(exit, (StepExit{StepKind::UndefinedInstruction, before.regs[15] - 8, word}));
            break;
        case StepKind::Breakpoint:
            ASSERT_EQ(state, before) << std::hex << word;
            break;
        case StepKind::SupervisorCall:
            ASSERT_TRUE(state.pc_written);
            ASSERT_EQ(state.regs[15], before.regs[15] - 4);
            break;
        case StepKind::Continue:
            break;
        default:
            FAIL() << "the interpreter produced a machine-core exit for " << std::hex << word;
        }
        // Nothing the interpreter does moves these.
        ASSERT_EQ(state.core_flag, before.core_flag);
        ASSERT_EQ(state.instructions, before.instructions);
        ASSERT_EQ(state.vfp, before.vfp);
        // An r15 write always lands on an address of the current state.
        if (state.pc_written) {
            ASSERT_EQ(state.regs[15] & (state.cpsr.t ? 1u : 3u), 0u) << std::hex << word;
        }
        ASSERT_EQ(psr_word(state.cpsr) & 0x1F, static_cast<std::uint32_t>(state.cpsr.mode));
    }
    EXPECT_GT(undefined, 0u);
}

}  // namespace
