// MRC and MCR: the CP15 tables, the flag form into r15, the other
// coprocessors, and the bounded list of line invalidations.
#include <gtest/gtest.h>

#include <optional>

#include "cpu_fixtures.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "orvane_cpu/cp15.h"
#include "test_bus.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_cpu;
using orvane_cpu_test::labelled_state;
using orvane_cpu_test::TestBus;

// Runs single MRC and MCR words through execute_arm and compares the resulting CpuState and the
// captured log lines with what is predicted. The table test starts each row from cp15_state,
// applies the row's expected changes to a copy and requires the two states to be equal. The other
// two tests run a word many times on one state, to reach the limit of the recorded line
// invalidations and to see how a repeated warning is counted.
constexpr std::uint32_t A = orvane_cpu_test::code_address;

// The thread-ID registers and the control register name themselves.
CpuState cp15_state(std::uint32_t cpsr_word) {
    CpuState s = labelled_state(cpsr_word);
    // The last digit of each thread-ID value is the final operand of the instruction that reaches
    // it (c13, c0, 2 to 4), so a read of the wrong register shows in r0.
    s.cp15.tpidrurw = 0x7D000002;
    s.cp15.tpidruro = 0x7D000003;
    s.cp15.tpidrprw = 0x7D000004;
    s.cp15.control = 0x00C50078;
    // Deliberately not a multiple of 32: a line invalidation must round it down to 0x00123440,
    // while a plain register write must keep all of 0x00123457.
    s.regs[0] = 0x00123457;
    return s;
}

// A row names only what differs from the start state. With the defaults it runs in Supervisor and
// expects no register, status or Cp15 change and no log line.
struct Row {
    const char* text;
    std::uint32_t word;
    std::uint32_t cpsr = 0x13;
    std::optional<std::uint32_t> r0 = {};        // afterwards; none: unchanged
    std::optional<std::uint32_t> cpsr_after = {};
    // Runs on the expected copy, not on the state under test. A plain function pointer suffices
    // because the lambdas capture nothing.
    void (*effect)(Cp15&) = nullptr;            // what the row changes in Cp15
    const char* logged = nullptr;               // the one debug or warn line, if any
};

// In the words, bit 20 selects a read, bits 19-16 and 3-0 give the two c numbers, bits 15-12 Rt
// and bits 7-5 the final operand: 0xEE1D0F70 is a read of c13, c0, 3 into r0. With Rt = 15 a read
// goes to the flags instead: tpidrurw is 0x7D000002, its top nibble 0111 sets Z, C and V, so 0x13
// becomes 0x70000013.
const Row rows[] = {
    {"mrc p15, 0, r0, c13, c0, 3 returns tpidruro", 0xEE1D0F70, 0x10, 0x7D000003},
    {"mcr p15, 0, r0, c13, c0, 3 in User changes it", 0xEE0D0F70, 0x10, {}, {},
     [](Cp15& c) { c.tpidruro = 0x00123457; }},
    {"mrc p15, 0, r0, c13, c0, 4 in User reads tpidrprw", 0xEE1D0F90, 0x10, 0x7D000004},
    {"mcr p15, 0, r0, c13, c0, 2", 0xEE0D0F50, 0x13, {}, {}, [](Cp15& c) { c.tpidrurw = 0x00123457; }},
    {"mcr p15, 0, r0, c13, c0, 4", 0xEE0D0F90, 0x13, {}, {}, [](Cp15& c) { c.tpidrprw = 0x00123457; }},
    {"mcr p15, 0, pc, c13, c0, 2 stores A + 8", 0xEE0DFF50, 0x13, {}, {}, [](Cp15& c) { c.tpidrurw = A + 8; }},
    {"mrc p15, 0, r0, c0, c0, 0 gives the main ID", 0xEE100F10, 0x13, 0x410FB024},
    {"mrc p15, 0, r0, c0, c0, 1 gives the cache type", 0xEE100F30, 0x13, 0x0F0D2112},
    {"mrc p15, 0, r0, c0, c0, 2 gives 0 and logs the read", 0xEE100F50, 0x13, 0, {}, nullptr,
     "CP15 read of unimplemented c0,c0,0,2"},
    {"mcr and mrc of the control register", 0xEE010F10, 0x13, {}, {}, [](Cp15& c) { c.control = 0x00123457; }},
    {"mrc p15, 0, r0, c1, c0, 0", 0xEE110F10, 0x13, 0x00C50078},
    {"mcr p15, 0, r0, c7, c5, 1 appends the line", 0xEE070F35, 0x13, {}, {},
     [](Cp15& c) { c.invalidations.push_back({0x00123440, 32}); }},
    {"mcr p15, 0, r0, c7, c13, 1 appends the line", 0xEE070F3D, 0x13, {}, {},
     [](Cp15& c) { c.invalidations.push_back({0x00123440, 32}); }},
    {"mcr p15, 0, r0, c7, c5, 0 invalidates the whole cache", 0xEE070F15, 0x13, {}, {},
     [](Cp15& c) { c.icache_invalidated = true; }},
    {"mcr p15, 0, r0, c7, c5, 4 flushes the prefetch buffer", 0xEE070F95, 0x13, {}, {},
     [](Cp15& c) { c.icache_invalidated = true; }},
    {"mcr p15, 0, r0, c7, c7, 0 invalidates both caches", 0xEE070F17, 0x13, {}, {},
     [](Cp15& c) { c.icache_invalidated = true; }},
    {"mcr p15, 0, r0, c7, c10, 4 is a barrier: nothing, silently", 0xEE070F9A},
    {"mrc p15, 0, pc, c13, c0, 2 copies bits 31-28 to N Z C V", 0xEE1DFF50, 0x13, {}, 0x70000013},
    {"mcr p15, 1, r0, c13, c0, 2 changes no register", 0xEE2D0F50, 0x13, {}, {}, nullptr,
     "CP15 write of unimplemented c13,c0,1,2 = 0x00123457"},
    {"mcr to c13, c1 is no thread-ID register", 0xEE0D0F51, 0x13, {}, {}, nullptr,
     "CP15 write of unimplemented c13,c1,0,2 = 0x00123457"},
    {"mcr to p14 warns and continues", 0xEE000E10, 0x13, {}, {}, nullptr,
     "access to unimplemented coprocessor p14 at 0x00100000"},
    {"mrc from p14 keeps Rt", 0xEE100E10, 0x13, {}, {}, nullptr,
     "access to unimplemented coprocessor p14 at 0x00100000"},
    {"mcr2 acts as mcr", 0xFE0D0F70, 0x10, {}, {}, [](Cp15& c) { c.tpidruro = 0x00123457; }},
};

TEST(Cp15, Table) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Each row has its own capture and state. The two p14 rows expect the same warning for the
        // same address, so what one row logged must not silence the next.
        testkit::LogCapture capture("debug");
        CpuState state = cp15_state(row.cpsr);
        // One entry is already present, so a row that appends must keep it in front of the new
        // one, and a row that invalidates the whole cache must leave it in the list.
        state.cp15.invalidations = {{0x1000, 32}};
        CpuState expected = state;
        if (row.r0) expected.regs[0] = *row.r0;
        if (row.cpsr_after) expected.cpsr = orvane_cpu_test::psr_from_word(*row.cpsr_after);
        if (row.effect) row.effect(expected.cp15);
        TestBus bus;
        // Unimplemented registers and coprocessors are no exits: the step continues for them too.
        EXPECT_EQ(execute_arm(state, bus, row.word), step_continue);
        EXPECT_EQ(state, expected);
        std::vector<std::string> lines = capture.messages("orvane_cpu");
        if (row.logged) {
            EXPECT_EQ(lines, std::vector<std::string>{row.logged});
        } else {
            // The message operand is evaluated only when the expectation fails, and then there is
            // at least one line, so front() is never called on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}

TEST(Cp15, LineInvalidationsStopAtTheCapAndThenCoverEveryLine) {
    CpuState state = cp15_state(0x13);
    TestBus bus;
    for (std::uint32_t k = 0; k < 100000; ++k) {
        // A different line each time, so the list grows by distinct entries and not by repeats of
        // one.
        state.regs[0] = k * 32;
        execute_arm(state, bus, 0xEE070F35);
    }
    // An assertion, so that back() below is not reached with a list of the wrong size.
    ASSERT_EQ(state.cp15.invalidations.size(), cp15::max_invalidations);
    // The last entry is the one for k = 4095: the first 4096 lines are kept, and later ones
    // neither replace nor push out an older entry.
    EXPECT_EQ(state.cp15.invalidations.back(), (CodeRange{4095 * 32, 32}));
    // The lines past the cap are not in the list, so this flag has to stand for them.
    EXPECT_TRUE(state.cp15.icache_invalidated);
}

// Corrupted code looping over a coprocessor-0 load wrote 2.3 million lines
// in 28 s: the warning is logged once per address, the rest counted.
TEST(Cp15, UnimplementedCoprocessorInALoopWarnsOncePerAddress) {
    testkit::LogCapture capture("debug");
    TestBus bus;
    CpuState state = cp15_state(0x13);
    for (int i = 0; i < 1000; ++i) {
        // r15 is the instruction's address plus 8, so this is the word at 0x00100000, the address
        // the warning names.
        state.regs[15] = 0x00100008;
        execute_arm(state, bus, 0xEE000E10);  // mcr p14
    }
    state.regs[15] = 0x0010000C;
    execute_arm(state, bus, 0xEE000E10);
    EXPECT_EQ(capture.messages("orvane_cpu"),
              (std::vector<std::string>{"access to unimplemented coprocessor p14 at 0x00100000",
                                        "access to unimplemented coprocessor p14 at 0x00100004"}));
    auto repeats = platform::log::repeats();
    ASSERT_EQ(repeats.size(), 1u);
    // The count equals the runs at the first address, the logged one included. The single run at
    // 0x00100004 is logged but yields no entry of its own.
    EXPECT_EQ(repeats[0].count, 1000u);
}

}  // namespace
