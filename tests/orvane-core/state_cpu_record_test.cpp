// The saved processor: its bytes typed from the field list, bad bytes
// refused with the machine left as it was, and a state saved in Fiq mode
// loaded into another machine.
#include <gtest/gtest.h>

#include <functional>

#include "loop_title_fixture.h"
#include "orvane_core/state/cpu_record.h"
#include "state_machine_fixture.h"

namespace {

using namespace state_test;
using orvane_cpu::CpuState;
using orvane_cpu::Mode;
using orvane_cpu::Psr;
using st::EncodingError;

// The tick counter belongs to the machine and not to CpuState, so it comes in separately. It is
// the last field of the record.
Bytes cpu_record(const CpuState& cpu, std::uint64_t ticks = 0) {
    return encoded([&](st::Encoder& e) { st::write_cpu_state(e, cpu, ticks); });
}

Bytes psr_record(const Psr& psr) {
    return encoded([&](st::Encoder& e) { st::write_psr(e, psr); });
}

TEST(CpuRecord, BytesFollowTheFieldList) {
    // A cleared processor is 178 zero bytes: sixteen registers (0-15), the
    // two status records (16-39), six r13/r14 pairs (40-51), six banked
    // status records (52-123), the two r8-r12 banks (124-133), the VFP
    // registers (134-167), CP15 (168-173, the invalidations' count last),
    // the exclusive monitor (174), pc_written (175), the run loop's flag
    // (176) and the tick counter (177).
    CpuState cleared;
    CpuState reserved;
    // The tag 01 says a reservation is held, then the address follows as the varint 80 80 E0 FF
    // 01. A clear monitor is the single byte 00.
    reserved.exclusive = 0x1FF80000;
    CpuState flagged;
    // Any value but 0 is written as 01, so this 5 reads back as 1 and would not survive a full
    // round trip.
    flagged.core_flag = 5;
    CpuState queued;
    // After the count 01 the address 0x00100020 is A0 80 40 and the length 32 is 20, so the record
    // grows from 178 to 182 bytes.
    queued.cp15.invalidations = {{0x00100020, 32}};
    queued.cp15.icache_invalidated = true;
    Psr all_ge;
    // As a varint 255 would take two bytes, FF 01. The expected single FF shows that this field is
    // a plain byte.
    all_ge.ge = 0xFF;
    Psr fiq_thumb;
    fiq_thumb.mode = Mode::Fiq;
    fiq_thumb.t = true;
    fiq_thumb.n = true;

    // In the tick case F0 C0 91 02 is 112 + 64 * 128 + 17 * 16384 + 2 * 2097152 = 4481136.
    std::vector<Golden> cases = {
        {"a cleared processor", cpu_record(cleared), Bytes(178, 0x00)},
        {"the exclusive monitor at 0x1FF80000", cpu_record(reserved),
         cat({Bytes(174, 0x00), {0x01, 0x80, 0x80, 0xE0, 0xFF, 0x01}, Bytes(3, 0x00)})},
        {"the run loop's flag, any value but 0, as 01", cpu_record(flagged),
         cat({Bytes(176, 0x00), {0x01, 0x00}})},
        {"one frame of ticks", cpu_record(cleared, 4'481'136), cat({Bytes(177, 0x00), {0xF0, 0xC0, 0x91, 0x02}})},
        {"a whole-cache flush and one queued range", cpu_record(queued),
         cat({Bytes(172, 0x00), {0x01, 0x01, 0xA0, 0x80, 0x40, 0x20}, Bytes(4, 0x00)})},
        {"GE with all eight bits", psr_record(all_ge), cat({Bytes(5, 0x00), {0xFF}, Bytes(6, 0x00)})},
        {"N, Thumb and Fiq mode", psr_record(fiq_thumb),
         {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01}},
    };
    Psr system;
    // System is written as 6, the highest mode byte used here. The next test expects 7 to be
    // refused.
    system.mode = Mode::System;
    cases.push_back({"System mode is the seventh", psr_record(system), cat({Bytes(11, 0x00), {0x06}})});
    expect_golden(cases);

    expect_record_round_trip(all_ge, st::write_psr, st::read_psr, "GE 0xFF");
    auto flag = decoded(cpu_record(flagged), st::read_cpu_state);
    ASSERT_TRUE(flag.has_value());
    EXPECT_EQ(flag->cpu.core_flag, 1u);
    EXPECT_EQ(decoded(cpu_record(reserved), st::read_cpu_state)->cpu.exclusive, 0x1FF80000u);
    EXPECT_EQ(decoded(cpu_record(cleared), st::read_cpu_state)->cpu.exclusive, std::nullopt);
}

TEST(CpuRecord, BadBytesLeaveTheMachineAsItWas) {
    LoopMachine source;
    LoopMachine target;
    source.schedule();
    source.machine().cpu.regs[3] = 0x12345678;
    const Bytes good = save(source.machine());
    // The current status record follows the sixteen registers.
    const std::size_t cpsr = encoded([&](st::Encoder& e) {
                                 for (std::uint32_t reg : source.machine().cpu.regs) e.write_u32(reg);
                             }).size();
    // This works as an offset into the whole save because the processor's record stands at its
    // start.
    const std::size_t cpu_end = cpu_record(source.machine().cpu, source.machine().ticks).size();
    // The monitor (clear after a switch, one byte) comes before pc_written,
    // the run loop's flag and the tick counter.
    ASSERT_FALSE(source.machine().cpu.exclusive.has_value());
    // Counts back from the end: the tick counter, two bytes for the flag and pc_written, then the
    // monitor's own byte. For a cleared processor that is 178 - 2 - 1 - 1 = 174, as in the field
    // list.
    const std::size_t exclusive =
        cpu_end - 2 - encoded([&](st::Encoder& e) { e.write_u64(source.machine().ticks); }).size() - 1;

    struct Case {
        std::string label;
        std::function<void(Bytes&)> spoil;
        EncodingError error;
    };
    // A status record has 12 bytes with N first and the mode last, hence cpsr and cpsr + 11. The
    // cut takes the last byte of the tick counter away.
    const std::vector<Case> cases = {
        {"a mode byte of 7", [&](Bytes& b) { b[cpsr + 11] = 7; }, EncodingError::ReadRefused},
        {"an N byte of 2", [&](Bytes& b) { b[cpsr] = 2; }, EncodingError::InvalidBool},
        {"the exclusive monitor's tag 2", [&](Bytes& b) { b[exclusive] = 2; }, EncodingError::InvalidOptionTag},
        {"the record cut inside the tick counter", [&](Bytes& b) { b.resize(cpu_end - 1); }, EncodingError::InputEnded},
    };
    // Taken once before the loop, so every refused load is held against the same untouched
    // machine.
    const CoreParts before = core_parts(target.machine());
    for (const Case& c : cases) {
        Bytes bytes = good;
        c.spoil(bytes);
        auto loaded = load(target.machine(), bytes);
        EXPECT_FALSE(loaded.has_value()) << c.label;
        // A load that succeeded has no error to read, so the remaining checks are skipped after
        // the failure is noted.
        if (loaded) continue;
        EXPECT_EQ(loaded.error().message, st::read_failure(c.error).message) << c.label;
        EXPECT_TRUE(core_parts(target.machine()) == before) << c.label;
    }
    EXPECT_EQ(st::read_failure(EncodingError::ReadRefused).message,
              "the state could not be read, A value could not be deserialized");
}

TEST(CpuRecord, AStateSavedInFiqModeGivesTheOtherModesRegistersBack) {
    LoopMachine source;
    LoopMachine target;
    source.schedule();
    CpuState& cpu = source.machine().cpu;
    for (std::uint32_t r = 8; r <= 12; ++r) cpu.regs[r] = 0x0800 + r;
    cpu.regs[13] = 0x0FFFFF00;
    // Banks the r8 to r12 and r13 set above. The writes that follow go to Fiq's own registers,
    // which gives the two sets different values to tell apart.
    orvane_cpu::switch_mode(cpu, Mode::Fiq);
    for (std::uint32_t r = 8; r <= 14; ++r) cpu.regs[r] = 0xF100 + r;
    cpu.exclusive = 0x08000010;
    cpu.instructions = 1000;
    source.machine().ticks = 1'234'567;
    // A count different from the source's 1000, to show which of the two is left after the load.
    target.machine().cpu.instructions = 77;

    expect_round_trip(source.machine(), target.machine());
    CpuState& loaded = target.machine().cpu;
    EXPECT_EQ(loaded.cpsr.mode, Mode::Fiq);
    EXPECT_EQ(loaded.exclusive, 0x08000010u);
    EXPECT_EQ(target.machine().ticks, 1'234'567u);
    // The count of instructions run is the target's own.
    EXPECT_EQ(loaded.instructions, 77u);

    // Leaving Fiq brings the banked registers back and stores Fiq's own, so both sets can be
    // checked after one switch. With a lost or swapped bank, the 0x08xx and 0xF1xx values would be
    // mixed up.
    orvane_cpu::switch_mode(loaded, Mode::User);
    for (std::uint32_t r = 8; r <= 12; ++r) EXPECT_EQ(loaded.regs[r], 0x0800 + r) << "r" << r;
    EXPECT_EQ(loaded.regs[13], 0x0FFFFF00u);
    for (std::uint32_t r = 0; r < 5; ++r) EXPECT_EQ(loaded.fiq_r8_r12[r], 0xF108 + r) << "fiq r" << r + 8;
}

}  // namespace
