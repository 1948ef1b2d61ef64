// One ARM instruction at a time: start state, word, and what must hold after.
#include <gtest/gtest.h>

#include "arm_case.h"
#include "cpu_fixtures.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "test_bus.h"

namespace {

using namespace orvane_cpu;
using namespace orvane_cpu_test::arm_cases;
using orvane_cpu_test::labelled_state;
using orvane_cpu_test::psr_from_word;
using orvane_cpu_test::TestBus;

// Executes one ARM word per case and compares the whole resulting state with a prediction. The
// table covers the instruction groups one by one, each row going through check, which builds the
// start state, applies the row's changes to a copy and compares. Two further tests step outside
// the row format: one fills state that a row can't name and shows that two exits leave it alone,
// the other runs one instruction under every condition code with passing and failing flags.
const ArmCase table[] = {
    // Data processing writing r15.
    {"movs pc, lr: exception return to User in Thumb state, lr read before the switch", 0xE1B0F00E, svc,
     {{14, 0x00200007}}, C | V | 0x20 | usr, {{13, user_sp}, {14, user_lr}, {15, 0x00200006}},
     C | V | 0x20 | usr, true},
    {"subs pc, lr, #4: exception return from Irq to Supervisor", 0xE25EF004, irq, {{14, 0x00300008}},
     Z | svc, {{13, 0x5B20000D}, {14, 0x5B20000E}, {15, 0x00300004}}, Z | svc, true, {},
     0x00030010},  // the supervisor's saved status comes out of its slot
    {"add pc, pc, #0 continues at A + 8", 0xE28FF000, svc, {}, usr, {{15, A + 8}}, {}, true},
    {"add pc, r0, #2 drops the low bits in ARM state", 0xE280F002, svc, {{0, 0x1000}}, usr, {{15, 0x1000}}, {},
     true},
    {"mov pc, r1 does not interwork", 0xE1A0F001, svc, {{1, 0x00200003}}, usr, {{15, 0x00200000}}, {}, true},
    {"tst pc, #0 with r15 as destination sets only the flags", 0xE31FF000, svc, {}, usr, {}, Z | svc},
    {"teq pc, #0 reads A + 8 and keeps C with an unrotated immediate", 0xE33FF000, C | svc, {}, usr, {},
     C | svc},

    // r15 as an operand.
    {"mov r0, pc reads A + 8", 0xE1A0000F, svc, {}, usr, {{0, A + 8}}},
    {"mov r0, pc, lsl r1 with r1 = 0 reads A + 12", 0xE1A0011F, svc, {{1, 0}}, usr, {{0, A + 12}}},
    {"add r0, pc, r1 reads A + 8", 0xE08F0001, svc, {{1, 4}}, usr, {{0, A + 12}}},

    // Register-specified shifts.
    {"lsls by 32 of 1 gives 0 with C = 1", 0xE1B00211, svc, {{1, 1}, {2, 32}}, usr, {{0, 0}}, Z | C | svc},
    {"lsls by 33 of 1 gives 0 with C = 0", 0xE1B00211, C | svc, {{1, 1}, {2, 33}}, usr, {{0, 0}}, Z | svc},
    {"lsls by 31 of 1", 0xE1B00211, C | svc, {{1, 1}, {2, 31}}, usr, {{0, 0x80000000}}, N | svc},
    {"lsls uses the low byte of Rs only: 0x120 is 32", 0xE1B00211, svc, {{1, 1}, {2, 0x120}}, usr, {{0, 0}},
     Z | C | svc},
    {"lsls by 0x100 (low byte 0) keeps Rm and C", 0xE1B00211, C | svc, {{1, 5}, {2, 0x100}}, usr, {{0, 5}},
     C | svc},
    {"lsrs by 33 gives 0 with C = 0", 0xE1B00231, C | svc, {{1, 0xFFFFFFFF}, {2, 33}}, usr, {{0, 0}}, Z | svc},
    {"lsrs by 32 gives 0 with C = bit 31", 0xE1B00231, svc, {{1, 0x80000000}, {2, 32}}, usr, {{0, 0}},
     Z | C | svc},
    {"asrs by 40 of a positive value gives 0 with C = 0", 0xE1B00251, C | svc, {{1, 0x7FFFFFFF}, {2, 40}}, usr,
     {{0, 0}}, Z | svc},
    {"asrs by 32 of a negative value gives all ones with C = 1", 0xE1B00251, svc, {{1, 0x80000000}, {2, 32}},
     usr, {{0, 0xFFFFFFFF}}, N | C | svc},
    {"rors by 32 of 0x80000000 keeps it with C = 1", 0xE1B00271, svc, {{1, 0x80000000}, {2, 32}}, usr,
     {{0, 0x80000000}}, N | C | svc},
    {"rors by 36 rotates by 4", 0xE1B00271, svc, {{1, 0x000000F1}, {2, 36}}, usr, {{0, 0x1000000F}}, svc},

    // Immediate shifts and immediates.
    {"movs r0, r1 (lsl #0) keeps C", 0xE1B00001, C | svc, {{1, 0}}, usr, {{0, 0}}, Z | C | svc},
    {"lsrs r0, r1, #30", 0xE1B00F21, svc, {{1, 0xE0000000}}, usr, {{0, 3}}, C | svc},
    {"asrs r0, r1, #32 (encoded as 0)", 0xE1B00041, svc, {{1, 0x80000000}}, usr, {{0, 0xFFFFFFFF}},
     N | C | svc},
    {"asrs r0, r1, #1", 0xE1B000C1, svc, {{1, 0x80000001}}, usr, {{0, 0xC0000000}}, N | C | svc},
    {"rrxs r0, r1 shifts C in and bit 0 out", 0xE1B00061, C | svc, {{1, 3}}, usr, {{0, 0x80000001}},
     N | C | svc},
    {"movs r0, #0x80000000: a rotated immediate sets C from bit 31", 0xE3B00102, svc, {}, usr,
     {{0, 0x80000000}}, N | C | svc},
    {"movs r0, #1: an unrotated immediate keeps C", 0xE3B00001, C | svc, {}, usr, {{0, 1}}, C | svc},
    {"ands r0, r1, r2, lsl #1 keeps V", 0xE0110082, V | svc, {{1, 0xF0}, {2, 0x80000018}}, usr, {{0, 0x30}},
     C | V | svc},

    // Arithmetic flags.
    {"adds: signed overflow", 0xE0910002, svc, {{1, 0x7FFFFFFF}, {2, 1}}, usr, {{0, 0x80000000}}, N | V | svc},
    {"adds: carry out", 0xE0910002, svc, {{1, 0xFFFFFFFF}, {2, 1}}, usr, {{0, 0}}, Z | C | svc},
    {"subs: borrow clears C", 0xE0510002, C | svc, {{1, 0}, {2, 1}}, usr, {{0, 0xFFFFFFFF}}, N | svc},
    {"subs: equal operands set Z and C", 0xE0510002, svc, {{1, 5}, {2, 5}}, usr, {{0, 0}}, Z | C | svc},
    {"subs: signed overflow", 0xE0510002, svc, {{1, 0x80000000}, {2, 1}}, usr, {{0, 0x7FFFFFFF}}, C | V | svc},
    {"adcs: carry in makes the 33-bit sum overflow", 0xE0B10002, C | svc, {{1, 0xFFFFFFFF}, {2, 0}}, usr,
     {{0, 0}}, Z | C | svc},
    {"sbcs with C = 0 subtracts one more", 0xE0D10002, svc, {{1, 5}, {2, 5}}, usr, {{0, 0xFFFFFFFF}}, N | svc},
    {"sbcs with C = 1 is a plain subtraction", 0xE0D10002, C | svc, {{1, 5}, {2, 5}}, usr, {{0, 0}},
     Z | C | svc},
    {"rscs: op2 - Rn - not C", 0xE0F10002, svc, {{1, 0}, {2, 0}}, usr, {{0, 0xFFFFFFFF}}, N | svc},
    {"cmn r0, r1 writes nothing", 0xE1700001, svc, {{0, 0xFFFFFFFF}, {1, 1}}, usr, {}, Z | C | svc},

    // Multiplies, CLZ, status reads.
    {"mul pc, r1, r2 writes r15 without marking it", 0xE00F0291, svc, {{1, 3}, {2, 5}}, usr, {{15, 15}}},
    {"muls: wraps modulo 2^32, keeps C and V", 0xE0100291, C | V | svc, {{1, 0x10000}, {2, 0x10000}}, usr,
     {{0, 0}}, Z | C | V | svc},
    {"mla r1, r2, r3, r0", 0xE0210392, svc, {{0, 1}, {2, 0xFFFFFFFF}, {3, 2}}, usr, {{1, 0xFFFFFFFF}}},
    {"clz of 0 is 32", 0xE16F0F11, svc, {{1, 0}}, usr, {{0, 32}}},
    {"clz of 0x00010000 is 15", 0xE16F0F11, svc, {{1, 0x00010000}}, usr, {{0, 15}}},
    {"mrs r0, cpsr", 0xE10F0000, 0xF80F03D3, {}, usr, {{0, 0xF80F03D3}}},
    {"mrs r0, spsr", 0xE14F0000, svc, {}, 0x600000D0, {{0, 0x600000D0}}},

    // Status writes.
    {"msr cpsr_fc, r0 in User changes the flags only", 0xE129F000, usr, {{0, 0xF80000D3}}, usr, {}, 0xF8000010},
    {"msr cpsr_c, #0x1f in Supervisor enters System with the user bank", 0xE321F01F, 0xD3, {}, usr,
     {{13, user_sp}, {14, user_lr}}, sys},
    {"msr cpsr_c, #0x15 in Supervisor enters User", 0xE321F015, svc, {}, usr, {{13, user_sp}, {14, user_lr}},
     usr},
    {"msr cpsr_fc, r0 with mode bits 0x11 enters Fiq", 0xE129F000, svc, {{0, 0x20000011}}, usr,
     {{8, 0xF1000008}, {9, 0xF1000009}, {10, 0xF100000A}, {11, 0xF100000B}, {12, 0xF100000C},
      {13, 0x5B00000D}, {14, 0x5B00000E}},
     C | fiq, false, {}, 0x00010010},
    {"msr cpsr_s, r0 in User leaves GE", 0xE124F000, usr, {{0, 0x000F0000}}, usr},
    {"msr cpsr_s, r0 in Supervisor sets GE", 0xE124F000, svc, {{0, 0x000F0000}}, usr, {}, 0x000F0013},
    {"msr cpsr_x, r0 in Supervisor sets E and A", 0xE122F000, svc, {{0, 0x00000300}}, usr, {}, 0x00000313},
    {"msr cpsr_fsxc never changes T", 0xE12FF000, svc, {{0, 0x00000033}}, usr, {}, svc},
    {"msr spsr_fsxc, r0 in User writes every field but T", 0xE16FF000, usr, {{0, 0xF80F03F3}}, usr, {}, {},
     false, {}, 0xF80F03D3},
    {"nop (msr with no fields)", 0xE320F000},
    {"wfi (msr with no fields)", 0xE320F003},

    // CPS, SETEND and the rest of the unconditional space.
    {"cpsid if in User changes nothing", 0xF10C00C0, usr},
    {"cps #0x13 in User changes nothing", 0xF1020013, usr},
    {"cpsid if in Supervisor masks I and F", 0xF10C00C0, svc, {}, usr, {}, 0xD3},
    {"cpsie aif in Supervisor unmasks all three", 0xF10801C0, 0x1D3, {}, usr, {}, svc},
    {"cps #0x1f in Supervisor enters System", 0xF102001F, svc, {}, usr, {{13, user_sp}, {14, user_lr}}, sys},
    {"setend be changes nothing", 0xF1010200},
    {"clrex drops the reservation", 0xF57FF01F, svc, {}, usr, {}, {}, false, {}, {}, true},
    {"dsb changes nothing", 0xF57FF04F},
    {"pld [r1] changes nothing", 0xF5D1F000},

    // Branches.
    {"bx r0 into Thumb", 0xE12FFF10, svc, {{0, 0x00200001}}, usr, {{15, 0x00200000}}, 0x20 | svc, true},
    {"bx r0 to a halfword-aligned ARM address", 0xE12FFF10, svc, {{0, 0x00200002}}, usr, {{15, 0x00200000}}, {},
     true},
    {"blx lr calls the old lr", 0xE12FFF3E, svc, {{14, 0x00300000}}, usr, {{14, A + 4}, {15, 0x00300000}}, {},
     true},
    {"b forward", 0xEA000002, svc, {}, usr, {{15, A + 16}}, {}, true},
    {"bl to itself links A + 4", 0xEBFFFFFE, svc, {}, usr, {{14, A + 4}, {15, A}}, {}, true},
    {"blx to a Thumb target", 0xFA000000, svc, {}, usr, {{14, A + 4}, {15, A + 8}}, 0x20 | svc, true},
    {"blx with the halfword bit", 0xFB000000, svc, {}, usr, {{14, A + 4}, {15, A + 10}}, 0x20 | svc, true},

    // Exits.
    {"svc 0x32", 0xEF000032, svc, {}, usr, {{15, A + 4}}, {}, true, {StepKind::SupervisorCall, 0x32, 0}},
    {"svc with all 24 bits", 0xEFABCDEF, svc, {}, usr, {{15, A + 4}}, {}, true,
     {StepKind::SupervisorCall, 0xABCDEF, 0}},
    {"bkpt #0", 0xE1200070, svc, {}, usr, {}, {}, false, {StepKind::Breakpoint, A, 0}},
    {"bkpt #0x1234", 0xE1212374, svc, {}, usr, {}, {}, false, {StepKind::Breakpoint, A, 0x1234}},
    {"movw r0, #0 is not an ARM11 instruction", 0xE3000000, svc, {}, usr, {}, {}, false,
     undefined_at_a(0xE3000000)},
    {"multiply with bits 21-23 = 3 is undefined", 0xE0600090, svc, {}, usr, {}, {}, false,
     undefined_at_a(0xE0600090)},
    {"miscellaneous op 2 is undefined", 0xE1200020, svc, {}, usr, {}, {}, false, undefined_at_a(0xE1200020)},
    {"unconditional class 1 is undefined", 0xF2000000, svc, {}, usr, {}, {}, false, undefined_at_a(0xF2000000)},
    {"unconditional class 4 (rfe, srs) is undefined", 0xF8900A00, svc, {}, usr, {}, {}, false,
     undefined_at_a(0xF8900A00)},

    // Conditions.
    {"moveq with Z clear does nothing", 0x03A00001},
    {"moveq with Z set", 0x03A00001, Z | svc, {}, usr, {{0, 1}}},
    {"a breakpoint under a failed condition does nothing", 0x01200070},
    {"an undefined word under a failed condition does nothing", 0x03000000},
};

TEST(ExecuteArm, Table) {
    // Each call builds its own state and bus, so the rows do not depend on their order.
    for (const auto& c : table) check(c);
}

// The exits that change nothing leave the whole state equal to its copy.
TEST(ExecuteArm, BreakpointAndUndefinedLeaveTheWholeStateAlone) {
    // A breakpoint and an undefined word, both with the condition that always passes, so neither
    // can leave the state alone merely by being skipped.
    const std::uint32_t words[] = {0xE1200070, 0xE3000000};
    for (std::uint32_t word : words) {
        CpuState state = labelled_state(0xF80F01D3);
        // Differs from the current status, so a copy in either direction between the two would
        // break the comparison.
        state.spsr = psr_from_word(0x600000D0);
        // From here on the fields are ones ArmCase has no column for, apart from the reservation.
        // They get values of their own so that a reset or a stray write is visible.
        state.vfp[3] = 0x3F800000;
        state.cp15.tpidruro = 0x1FF82000;
        state.cp15.invalidations.push_back({0x00100000, 32});
        state.exclusive = reservation;
        state.core_flag = 1;
        // The step must not count itself: the value has to be 77 afterwards as well.
        state.instructions = 77;
        // Taken after the last assignment above; anything set later would count as a change made
        // by the instruction.
        const CpuState before = state;
        TestBus bus;
        StepExit exit = execute_arm(state, bus, word);
        EXPECT_EQ(state, before) << std::hex << word;
        // Equal states alone would also hold for an instruction that did nothing, so the exit kind
        // shows that it was really recognised.
        EXPECT_NE(exit.kind, StepKind::Continue);
    }
    CpuState state = labelled_state(svc);
    TestBus bus;
    // The last field depends on the kind: for a breakpoint it is the immediate, here 0, and for an
    // undefined instruction the word itself.
    EXPECT_EQ(execute_arm(state, bus, 0xE1200070), (StepExit{StepKind::Breakpoint, A, 0}));
    // Runs on the same state as the breakpoint. Since that changed nothing, r15 is still A + 8 and
    // the address is A again.
    EXPECT_EQ(execute_arm(state, bus, 0xE3000000), (StepExit{StepKind::UndefinedInstruction, A, 0xE3000000}));
}

TEST(ExecuteArm, EveryConditionPassesAndFails) {
    // A condition code with one set of flags that satisfies it and one that does not; the mode is
    // added when the state is built.
    struct Case {
        std::uint32_t condition;
        std::uint32_t passing;
        std::uint32_t failing;
    };
    // The compound conditions use flags that isolate one part of the test. For 0x8, C alone passes
    // and C with Z fails, so only Z decides. For 0xA, N and V together pass and N alone fails,
    // because the two must be equal. For 0xC, N and V are equal in both words and the added Z
    // makes it fail. Code 0xE has no failing flags, so it runs separately below, and 0xF is not a
    // condition but the unconditional space.
    const Case cases[] = {
        {0x0, Z, 0},         {0x1, 0, Z},     {0x2, C, 0},         {0x3, 0, C},
        {0x4, N, 0},         {0x5, 0, N},     {0x6, V, 0},         {0x7, 0, V},
        {0x8, C, C | Z},     {0x9, Z | C, C}, {0xA, N | V, N},     {0xB, V, N | V},
        {0xC, N | V, Z | N | V}, {0xD, Z, N | V},
    };
    for (const auto& c : cases) {
        // The base word has zero in its top four bits, so the shifted code can be ORed in: 0xD
        // gives 0xD3A00001.
        const std::uint32_t word = (c.condition << 28) | 0x03A00001;  // mov<cond> r0, #1
        for (bool pass : {true, false}) {
            // The inner parentheses matter: | binds tighter than ?:, so without them svc would
            // join the failing flags only and the passing case would have no mode bits.
            CpuState state = labelled_state((pass ? c.passing : c.failing) | svc);
            TestBus bus;
            // A failed condition is an ordinary step, not an exit, so both passes expect the same
            // result.
            EXPECT_EQ(execute_arm(state, bus, word), step_continue);
            // labelled_state leaves 0 in r0, so 1 means the move ran and 0 means it was skipped.
            EXPECT_EQ(state.regs[0], pass ? 1u : 0u) << "condition " << c.condition << " pass " << pass;
        }
    }
    // Runs with all condition flags clear, where the always condition must still pass.
    CpuState always = labelled_state(svc);
    TestBus bus;
    execute_arm(always, bus, 0xE3A00001);
    EXPECT_EQ(always.regs[0], 1u);
}

}  // namespace
