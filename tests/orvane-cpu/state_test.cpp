/*
 * Checks how the CPU state packs its status word, swaps register banks on a mode change, writes
 * r15 and prints itself. Expected words are literals, so a packing mistake can't cancel out
 * between writer and reader. The bank tests start from labelled_state, keep a copy from before the
 * switch, and follow the labels into and out of the banks.
 */
#include <gtest/gtest.h>

#include "cpu_fixtures.h"
#include "orvane_cpu/state.h"

namespace {

using namespace orvane_cpu;
using orvane_cpu_test::labelled_state;
using orvane_cpu_test::psr_from_word;

// The low five bits choose the mode: 0xFFFFFFF3 has 0x13 there and gives Supervisor. A pattern
// without a mode, such as 0x15, falls back to User instead of failing.
TEST(ModeFromBits, ValidModesAndEverythingElseIsUser) {
    struct Case {
        std::uint32_t bits;
        Mode mode;
    };
    const Case cases[] = {
        {0x10, Mode::User},       {0x11, Mode::Fiq},   {0x12, Mode::Irq},       {0x13, Mode::Supervisor},
        {0x17, Mode::Abort},      {0x1B, Mode::Undefined}, {0x1F, Mode::System}, {0x1A, Mode::User},
        {0x00, Mode::User},       {0x15, Mode::User},  {0xFFFFFFF3, Mode::Supervisor},  // high bits ignored
    };
    for (const auto& c : cases) EXPECT_EQ(mode_from_bits(c.bits), c.mode) << std::hex << c.bits;
}

TEST(PsrWord, PacksEveryFieldInItsBit) {
    Psr p;
    p.n = p.c = p.t = true;
    p.ge = 0xA;
    p.mode = Mode::Supervisor;
    // N and C make 0xA0000000, GE goes to bits 19-16 as 0x000A0000, T adds 0x20 and Supervisor
    // 0x13.
    EXPECT_EQ(psr_word(p), 0xA00A0033u);

    struct Case {
        // A pointer to member lets one loop set each flag alone.
        bool Psr::*field;
        std::uint32_t bit;
    };
    const Case flags[] = {{&Psr::n, 31}, {&Psr::z, 30}, {&Psr::c, 29}, {&Psr::v, 28}, {&Psr::q, 27},
                          {&Psr::e, 9},  {&Psr::a, 8},  {&Psr::i, 7},  {&Psr::f, 6},  {&Psr::t, 5}};
    for (const auto& c : flags) {
        Psr one;
        one.*c.field = true;
        // A default Psr is in User mode, hence the 0x10 beside the flag under test.
        EXPECT_EQ(psr_word(one), (1u << c.bit) | 0x10) << c.bit;
    }
    Psr wide;
    wide.ge = 0xFF;  // only the low four bits belong to the word
    EXPECT_EQ(psr_word(wide), 0x000F0010u);
}

TEST(SwitchMode, ToTheCurrentModeChangesNothing) {
    CpuState s = labelled_state(0x13);
    s.spsr = psr_from_word(0xF00000D0);
    CpuState before = s;
    switch_mode(s, Mode::Supervisor);
    EXPECT_EQ(s, before);
}

TEST(SwitchMode, SupervisorToFiqAndBackRestoresBothBanks) {
    CpuState s = labelled_state(0x13);
    s.spsr = psr_from_word(0x80000010);
    CpuState before = s;

    switch_mode(s, Mode::Fiq);
    EXPECT_EQ(s.cpsr.mode, Mode::Fiq);
    // FIQ banks r8-r12 as well as r13 and r14. Its r13, r14 and saved status sit in slot 0 of the
    // banked arrays.
    for (unsigned k = 0; k < 5; ++k) EXPECT_EQ(s.regs[8 + k], 0xF1000008 + k) << k;
    EXPECT_EQ(s.regs[13], before.banked_sp_lr[0].sp);
    EXPECT_EQ(s.regs[14], before.banked_sp_lr[0].lr);
    EXPECT_EQ(s.spsr, before.banked_spsr[0]);
    // r7 lies just below the banked range, so it must survive the switch.
    EXPECT_EQ(s.regs[7], before.regs[7]);

    // FIQ's registers change, then the supervisor's come back unchanged.
    for (unsigned k = 8; k <= 14; ++k) s.regs[k] = 0xF1F10000 + k;
    s.spsr = psr_from_word(0x40000013);
    switch_mode(s, Mode::Supervisor);
    // Comparing the whole array shows that r8-r12 return too, not just the supervisor's r13 and
    // r14.
    EXPECT_EQ(s.regs, before.regs);
    EXPECT_EQ(s.spsr, before.spsr);
    EXPECT_EQ(s.cpsr, before.cpsr);

    // ... and FIQ's stay in their bank for the next entry.
    switch_mode(s, Mode::Fiq);
    for (unsigned k = 8; k <= 14; ++k) EXPECT_EQ(s.regs[k], 0xF1F10000 + k) << k;
    EXPECT_EQ(s.spsr, psr_from_word(0x40000013));
}

TEST(SwitchMode, UserAndSystemShareOneBank) {
    CpuState s = labelled_state(0x10);
    s.regs[13] = 0x0FFFFF00;
    s.regs[14] = 0x00101234;
    s.spsr = psr_from_word(0x20000013);
    switch_mode(s, Mode::System);
    EXPECT_EQ(s.regs[13], 0x0FFFFF00u);
    EXPECT_EQ(s.regs[14], 0x00101234u);
    EXPECT_EQ(s.spsr, psr_from_word(0x20000013));  // left as the last mode had it
    // A change made in System must show in User; two separate banks holding equal values would
    // pass the checks above but fail here.
    s.regs[13] = 0x0FFFFE00;
    switch_mode(s, Mode::User);
    EXPECT_EQ(s.regs[13], 0x0FFFFE00u);
    EXPECT_EQ(s.cpsr.mode, Mode::User);
}

TEST(SwitchMode, ChangesNoOtherStatusField) {
    CpuState s = labelled_state(0xF80F03F3);  // every flag, mask, T and E set, Supervisor
    switch_mode(s, Mode::Irq);
    // Only the mode may differ: 0x13 becomes 0x12, so the last digit goes from 3 to 2.
    EXPECT_EQ(psr_word(s.cpsr), 0xF80F03F2u);
    // The supervisor's status went to its slot and the IRQ one came out.
    EXPECT_EQ(s.banked_spsr[1], s.spsr);
    // Slot 2 is the supervisor's, and its r13 must have been saved there.
    EXPECT_EQ(s.banked_sp_lr[2].sp, labelled_state(0x13).regs[13]);
}

TEST(PcWrite, DropsTheLowBitsOfTheCurrentState) {
    CpuState s;
    write_pc(s, 0x00200003);
    // ARM state clears bits 1 and 0, Thumb state only bit 0, so the same target ends in 0 here and
    // in 2 below.
    EXPECT_EQ(s.regs[15], 0x00200000u);
    EXPECT_TRUE(s.pc_written);
    s.cpsr.t = true;
    write_pc(s, 0x00200003);
    EXPECT_EQ(s.regs[15], 0x00200002u);

    CpuState w;
    write_pc_interworking(w, 0x00300001);
    EXPECT_TRUE(w.cpsr.t);
    EXPECT_EQ(w.regs[15], 0x00300000u);
    // Bit 0 is clear, so this leaves Thumb. Alignment must follow the new state: ARM drops bit 1
    // of 0x00300006, which Thumb would have kept.
    write_pc_interworking(w, 0x00300006);
    EXPECT_FALSE(w.cpsr.t);
    EXPECT_EQ(w.regs[15], 0x00300004u);
}

TEST(InstructionAddress, ArmAndThumbOffsets) {
    CpuState s;
    s.regs[15] = 0x00100008;
    // r15 runs ahead of the executing instruction by 8 bytes in ARM state and by 4 in Thumb state.
    EXPECT_EQ(instruction_address(s), 0x00100000u);
    s.cpsr.t = true;
    s.regs[15] = 0x00100004;  // a Thumb breakpoint at 0x00100000 reports that address
    EXPECT_EQ(instruction_address(s), 0x00100000u);
    EXPECT_EQ(undefined_instruction(s, 0xBE00), (StepExit{StepKind::UndefinedInstruction, 0x00100000, 0xBE00}));
}

TEST(TextForm, ZeroedSupervisorStateIsSixLines) {
    CpuState s;
    s.cpsr.mode = Mode::Supervisor;
    s.cpsr.z = s.cpsr.c = true;
    s.regs[15] = 0x00100008;
    // The heading shows the instruction's address, while r15 is printed as stored, 8 higher. Clear
    // flags become dashes.
    EXPECT_EQ(format_cpu_state(s),
              "CPU state (pc=0x00100000):\n"
              "  r0 =0x00000000  r1 =0x00000000  r2 =0x00000000  r3 =0x00000000\n"
              "  r4 =0x00000000  r5 =0x00000000  r6 =0x00000000  r7 =0x00000000\n"
              "  r8 =0x00000000  r9 =0x00000000  r10=0x00000000  r11=0x00000000\n"
              "  r12=0x00000000  r13=0x00000000  r14=0x00000000  r15=0x00100008\n"
              "  cpsr=0x60000013 [-ZC--] mode=Supervisor ARM");
}

TEST(TextForm, ThumbFlagsAndUpperCaseDigits) {
    CpuState s;
    s.cpsr = psr_from_word(0x980000BF);  // N V Q, I, Thumb, System
    s.regs[15] = 0x0010ABC4;
    s.regs[10] = 0xDEADBEEF;
    std::string text = format_cpu_state(s);
    EXPECT_TRUE(text.starts_with("CPU state (pc=0x0010ABC0):\n")) << text;
    EXPECT_NE(text.find("  r10=0xDEADBEEF  "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n  cpsr=0x980000BF [N--VQ] mode=System Thumb")) << text;
}

}  // namespace
