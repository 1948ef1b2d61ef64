// Probing native polling loops: which loops give a record, that a probe
// leaves the machine exactly as it was, the skip itself and the decision
// around it.
#include <gtest/gtest.h>

#include "orvane_core/frame.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/spin/probe.h"
#include "platform/text.h"
#include "recompiled_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace native_test;
namespace spin = orvane_core::spin;

// The fixture's polling loop (0x900): one pass from the return of its
// GetSystemTick to the next.
constexpr std::uint32_t poll_after = base + 0x908;
constexpr std::uint32_t flag = run_test::globals;
constexpr std::uint32_t counter = run_test::globals + 4;
constexpr std::uint32_t done = run_test::globals + 8;
constexpr std::uint32_t mutexes = run_test::globals + 0x10;
// A pass of the plain loop: its 8- and 2-instruction blocks and the 150 of
// the GetSystemTick that closes it.
constexpr std::uint64_t flag_period = 160;

enum Mode : std::uint32_t { moves_sp = 1, settles = 2, sleeps = 4, two_mutexes = 8 };

spin::ProbeSnapshot poll_snapshot(std::uint32_t mode = 0, std::uint32_t count_at = 0) {
    spin::ProbeSnapshot s;
    s.r[5] = 3;
    s.r[6] = flag;
    s.r[7] = count_at;
    s.r[8] = 0xFFFFFFFF;
    s.r[9] = 0xFFFFFFFF;
    s.r[10] = done;
    s.r[11] = mode;
    s.r[12] = mutexes;
    s.r[13] = run_test::stack_top - 0x100;
    s.r[14] = no_code;
    s.r[15] = poll_after;
    s.vfp[3] = 0x3F800000;
    s.fpscr = 0x03000000;
    return s;
}

// Everything a probe could change, taken whole.
struct Picture {
    std::uint64_t fcram = 0;
    std::uint64_t vram = 0;
    std::uint64_t dsp_ram = 0;
    std::uint64_t axi_wram = 0;
    orvane_cpu::CpuState cpu;
    std::vector<kernel::Thread> threads;
    bool operator==(const Picture&) const = default;
};

std::uint64_t hash_of(platform::ZeroedReservation& block, std::size_t length) {
    return platform::fnv1a64(std::span<const std::uint8_t>(block.data(), std::min(length, block.size())));
}

Picture picture_of(core::Machine& m) {
    auto& physical = m.memory.physical;
    // The fixture's mappings all lie in the first 4 MiB of FCRAM.
    return {hash_of(physical.fcram, 4u << 20), hash_of(physical.vram, mem::vram_size),
            hash_of(physical.dsp_ram, mem::dsp_ram_size), hash_of(physical.axi_wram, mem::axi_wram_size),
            m.cpu, m.kernel.threads};
}

struct ProbeCase {
    const char* name;
    spin::ProbeSnapshot snapshot;
    std::uint64_t n;
    bool record;
};

TEST(ProbeSpin, OnlyLoopsThatDoTheSameEveryPassGiveARecordAndNoneLeavesATrace) {
    spin::ProbeSnapshot runaway = poll_snapshot();
    runaway.r[15] = blocks;  // code that never comes back to a call
    const std::vector<ProbeCase> cases = {
        {"a flag that never changes", poll_snapshot(), 1, true},
        {"registers that settle after one pass", poll_snapshot(settles), 1, true},
        {"a counter", poll_snapshot(0, counter), 1, false},
        {"a counter across a 64-byte line", poll_snapshot(0, run_test::globals + 0x3E), 1, false},
        {"a store to a page without a host page", poll_snapshot(0, base + 0xF00), 1, false},
        {"another sp each pass", poll_snapshot(moves_sp), 1, false},
        {"SleepThread in the pass", poll_snapshot(sleeps), 2, false},
        {"two mutexes", poll_snapshot(two_mutexes), 5, false},
        {"no call within the probe's budget", runaway, 1, false},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        NativeMachine m;
        const std::uint32_t a = kernel::insert_object(m.machine.kernel, kernel::Mutex{});
        const std::uint32_t b = kernel::insert_object(m.machine.kernel, kernel::Mutex{});
        mem::interp_write32(m.machine.memory, mutexes, m.handle_of(a));
        mem::interp_write32(m.machine.memory, mutexes + 4, m.handle_of(b));
        mem::interp_write32(m.machine.memory, run_test::globals + 0x3C, 0x11223344);
        const Picture before = picture_of(m.machine);

        auto record = spin::probe_spin(m.machine, *m.runner, m.thread, c.snapshot, 5000, c.n);
        EXPECT_EQ(record.has_value(), c.record);
        EXPECT_EQ(picture_of(m.machine), before);
        EXPECT_FALSE(m.machine.memory.write_log);
        if (record) {
            EXPECT_TRUE(spin::still_spinning_at(m.machine, *m.runner, *record, c.snapshot, 9000));
            EXPECT_EQ(picture_of(m.machine), before) << "after a re-test";
            EXPECT_FALSE(m.machine.memory.write_log);
        }
    }
}

TEST(ProbeSpin, ARecordDescribesOnePassOfTheLoop) {
    NativeMachine m;
    const spin::ProbeSnapshot snapshot = poll_snapshot(settles);
    auto record = spin::probe_spin(m.machine, *m.runner, m.thread, snapshot, 5000, 1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->period, flag_period);
    EXPECT_EQ(record->svcs, (std::vector<spin::SvcEntry>{{0, poll_after, 0x28}}));
    EXPECT_EQ(record->work, flag_period - 150);
    EXPECT_EQ(record->start, 5000 + flag_period);
    EXPECT_EQ(record->thread, m.thread);
    EXPECT_EQ(record->registers, snapshot.r);
    EXPECT_TRUE(record->pages.empty());
    EXPECT_FALSE(record->thumb);
    // r5 became 7 after the first pass and the tick in r0 moves on;
    // everything else stayed.
    EXPECT_EQ(record->same_registers, 0xFFFF & ~((1u << 0) | (1u << 5)));
    EXPECT_TRUE(spin::still_spinning_at(m.machine, *m.runner, *record, snapshot, 90'000));
}

TEST(ProbeSpin, AStoreAcrossALineIsJournaledByteByByteAndUndone) {
    NativeMachine m;
    mem::interp_write32(m.machine.memory, run_test::globals + 0x3C, 0x11223344);
    mem::interp_write32(m.machine.memory, run_test::globals + 0x40, 0x55667788);
    std::uint64_t mutex = 0;
    mem::begin_write_log(m.machine.memory);
    auto probe = spin::probe_once(m.machine, *m.runner, poll_snapshot(0, run_test::globals + 0x3E), 5000, 1, mutex);
    ASSERT_TRUE(probe);
    EXPECT_EQ(mem::interp_read32(m.machine.memory, run_test::globals + 0x3E), 0x77881123u) << "the store landed";
    ASSERT_NE(m.machine.probe_workspace, nullptr);
    EXPECT_EQ(m.machine.probe_workspace->undo.size(), 4u) << "one entry per byte";
    ASSERT_EQ(probe->pages.size(), 1u);
    EXPECT_EQ(probe->pages[0].page, run_test::globals >> 12);
    EXPECT_EQ(probe->pages[0].bits[0], 0xC000000000000000ull);
    EXPECT_EQ(probe->pages[0].bits[1], 0x3ull);
    mem::end_write_log(m.machine.memory);
}

TEST(ProbeWorkspace, IsMadeOnceAndEmptyBetweenProbes) {
    NativeMachine m;
    EXPECT_EQ(m.machine.probe_workspace, nullptr);
    ASSERT_FALSE(spin::probe_spin(m.machine, *m.runner, m.thread, poll_snapshot(0, counter), 5000, 1));
    ASSERT_NE(m.machine.probe_workspace, nullptr);
    const spin::ProbeWorkspace* first = m.machine.probe_workspace.get();
    EXPECT_EQ(first->pages_used, 0u);
    EXPECT_TRUE(first->undo.empty());
    ASSERT_TRUE(spin::probe_spin(m.machine, *m.runner, m.thread, poll_snapshot(), 5000, 1));
    EXPECT_EQ(m.machine.probe_workspace.get(), first);
    EXPECT_EQ(first->pages_used, 0u);
    EXPECT_TRUE(first->undo.empty());
}

spin::SpinRecord two_call_record(std::uint64_t period) {
    spin::SpinRecord record;
    record.svcs = {{0, 0x100, 0x28}, {40, 0x200, 0x14}};
    record.period = period;
    record.work = period - 150;
    return record;
}

TEST(SkipSpin, NoPassesChangeNothing) {
    NativeMachine m;
    const auto history = m.machine.pc_history;
    m.machine.slice_deadline = 700;
    EXPECT_EQ(spin::skip_spin(m.machine, two_call_record(1000), 0, 0), spin::SpinSkip{});
    EXPECT_EQ(m.machine.pc_history, history);
    EXPECT_EQ(m.machine.slice_deadline, 700u);
    EXPECT_EQ(m.machine.spin_skipped_ticks, 0u);
}

TEST(SkipSpin, PassesGoIntoTheHistoryAndTheSliceEndsAtTheFirstCallPastIt) {
    NativeMachine m;
    m.machine.pc_history_position = 10;
    m.machine.slice_deadline = 10'500;
    const spin::SpinSkip skip = spin::skip_spin(m.machine, two_call_record(1000), 0, 20);
    EXPECT_EQ(skip, (spin::SpinSkip{20'000, 20 * 850, 40}));
    // Pass 10's calls end at 10,150 and 10,040, before the slice's end;
    // pass 11's GetSystemTick ends at 11,150.
    EXPECT_EQ(m.machine.slice_deadline, 11'150u + 560'142u);
    EXPECT_EQ(m.machine.spin_skipped_ticks, 20'000u);
    EXPECT_EQ(m.machine.spin_skips, 20u);
    EXPECT_EQ(m.machine.pc_history_position, (10u + 40u) % 64u);
    const auto history = core::history_in_order(m.machine);
    ASSERT_GE(history.size(), 40u);
    for (std::size_t i = history.size() - 40; i < history.size(); i += 2) {
        EXPECT_EQ(history[i], 0x100u);
        EXPECT_EQ(history[i + 1], 0x200u);
    }
}

}  // namespace
