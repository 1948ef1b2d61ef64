// Loop detection in the interpreter, and pass sampling.
#include <gtest/gtest.h>

#include "orvane_core/kernel/scheduler.h"
#include "run_loop_fixture.h"

namespace {

using namespace run_test;

constexpr std::uint32_t loop = code_start + 0x40;

// One thread alone in a three-instruction loop at `loop`; the first two
// steps are the case's, the third branches back.
struct Looping : RunMachine {
    // One round of the loop is three passes, one per scripted step, so a caller that counts passes
    // can tell where in the loop the thread stands. The last argument only reaches the machine's
    // configuration, which lets the same loop run with detection on or off.
    Looping(ScriptedStep first, ScriptedStep second, bool spin_detection = true)
        : RunMachine(quiet_config(spin_detection)) {
        add_thread(loop);
        step(loop, std::move(first));
        step(loop + 4, std::move(second));
        step(loop + 8, {.branch = loop});
    }
};

void run_passes(RunMachine& m, int passes) {
    for (int i = 0; i < passes; ++i) m.pass();
}

TEST(LoopDetection, PollingLoopsAreSkippedAndLoopsThatChangeMemoryAreNot) {
    const std::uint32_t scratch = stack_top - 16;
    struct Case {
        const char* name;
        ScriptedStep first;
        ScriptedStep second;
        bool skipped;
    };
    // The rows fix the rule from both sides. Memory is judged by its value when the loop comes
    // round again, so a global set to 1 and back to 0 still counts as unchanged. Words near the
    // stack top may differ: 2048 bytes below is still tolerated, 2052 is one word too far. A
    // changing register is never tolerated.
    const Case cases[] = {
        {"counts just below sp", {.increments = {scratch}}, {}, true},
        {"counts in the last word the allowance covers", {.increments = {stack_top - 2048}}, {}, true},
        {"sets a global and sets it back", {.writes = {{globals, 1}}}, {.writes = {{globals, 0}}}, true},
        {"counts in a global", {.increments = {globals}}, {}, false},
        {"counts in the word just past the allowance", {.increments = {stack_top - 2052}}, {}, false},
        {"counts in a register", {.add = {{4, 1}}}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Looping m(c.first, c.second);

        run_passes(m, 3000);

        if (c.skipped) {
            EXPECT_GT(m.machine.spin_skipped_ticks, 0u);
            // Skipped to the next device tick, the earliest deadline.
            EXPECT_GE(m.machine.ticks, core::device_ticks);
            // A loop that was recognised must not lengthen the wait before the next probe; only
            // giving up does that.
            EXPECT_EQ(m.machine.spin_backoff, 0u);
        } else {
            EXPECT_EQ(m.machine.spin_skipped_ticks, 0u);
            // With nothing skipped, each pass costs exactly one tick, so 3000 passes leave the
            // clock at 3000.
            EXPECT_EQ(m.machine.ticks, 3000u);
        }
        // Skipping moves the clock but must not put the thread to sleep, since the guest never
        // asked to wait.
        EXPECT_EQ(m.machine.kernel.threads[0].state, kernel::ThreadState::Running);
    }
}

TEST(LoopDetection, AFirstRoundThatSettlesARegisterIsRetakenOnce) {
    Looping m({.set = {{3, 5}}}, {});
    kernel::schedule(m.machine);
    // Setting the next probe to the current tick makes detection due on the very next pass, so the
    // passes below can be counted exactly.
    m.machine.spin_next_probe = m.machine.ticks;  // the first pass takes the snapshot, with r3 = 0

    run_passes(m, 4);  // snapshot, round with r3 set, back at the loop: retaken
    ASSERT_TRUE(m.machine.spin_snapshot);
    EXPECT_TRUE(m.machine.spin_snapshot->retaken);
    EXPECT_EQ(m.machine.spin_snapshot->regs[3], 5u);
    EXPECT_EQ(m.machine.spin_skipped_ticks, 0u);

    // Pass 4 already ran the first step of the new round. Passes 5 and 6 run the other two, and
    // pass 7 finds the thread at the loop head with r3 still 5, which matches the retaken
    // snapshot.
    run_passes(m, 3);
    EXPECT_GT(m.machine.spin_skipped_ticks, 0u);
}

TEST(LoopDetection, GivingUpBacksOffFurtherEachTime) {
    Looping m({.increments = {globals}}, {});
    std::vector<std::uint64_t> backoffs;
    std::vector<std::uint64_t> next_probe_after;
    std::uint64_t last = 0;
    // The tick limit ends the test with a failed comparison, not a hang, if detection never gives
    // up twice.
    while (backoffs.size() < 2 && m.machine.ticks < 200'000) {
        m.pass();
        if (m.machine.spin_backoff != last) {
            last = m.machine.spin_backoff;
            backoffs.push_back(last);
            // The pass that gave up still ran its instruction, one tick.
            next_probe_after.push_back(m.machine.spin_next_probe - (m.machine.ticks - 1));
            EXPECT_FALSE(m.machine.spin_snapshot);
            EXPECT_FALSE(m.machine.memory.write_log);
        }
    }
    // The wait doubles from one failure to the next, and the distance to the next probe is exactly
    // that wait.
    EXPECT_EQ(backoffs, (std::vector<std::uint64_t>{65'536, 131'072}));
    EXPECT_EQ(next_probe_after, backoffs);
    EXPECT_EQ(m.machine.spin_skipped_ticks, 0u);
}

TEST(LoopDetection, BackOffStopsAtItsCeiling) {
    Looping m({.increments = {globals}}, {});
    // The ceiling is 65,536 doubled five times. Starting there, one more doubling would show as
    // 4,194,304.
    m.machine.spin_backoff = 2'097'152;
    m.pass();
    m.machine.spin_next_probe = m.machine.ticks;
    run_passes(m, 4100);
    EXPECT_EQ(m.machine.spin_backoff, 2'097'152u);
}

TEST(LoopDetection, NoSnapshotIsTakenWhileAnotherThreadCanRun) {
    RunMachine m;
    m.add_thread(code_start);
    m.add_thread(code_start + 0x1000);
    run_passes(m, 2100);
    EXPECT_FALSE(m.machine.spin_snapshot);
    // With a second runnable thread the probe is put off, not dropped: the next one lies in the
    // future, at most 4096 ticks away.
    EXPECT_GT(m.machine.spin_next_probe, m.machine.ticks);
    EXPECT_LE(m.machine.spin_next_probe, m.machine.ticks + 4096);
}

TEST(LoopDetection, AStepThatIsNotPlainCancelsTheSnapshotAndDelaysTheNextOne) {
    Looping m({.exit = {StepKind::Handled, 0, 0}}, {});
    // This pass gets the handled step out of the way, so the snapshot is taken behind it and
    // survives until the loop comes round to that step again.
    m.pass();
    m.machine.spin_next_probe = m.machine.ticks;
    m.pass();  // snapshot at the second step
    m.pass();  // the branch
    ASSERT_TRUE(m.machine.spin_snapshot);
    m.pass();  // the handled step
    EXPECT_FALSE(m.machine.spin_snapshot);
    EXPECT_FALSE(m.machine.memory.write_log);
    EXPECT_EQ(m.machine.spin_next_probe, m.machine.ticks + 2048);
}

TEST(LoopDetection, OffMeansNoSnapshotEver) {
    // Both steps are empty, so this loop changes nothing and would be skipped at once if the
    // switch were ignored.
    Looping m({}, {}, false);
    run_passes(m, 3000);
    EXPECT_FALSE(m.machine.spin_snapshot);
    EXPECT_EQ(m.machine.spin_skipped_ticks, 0u);
    EXPECT_EQ(m.machine.ticks, 3000u);
}

TEST(PassSampling, EverySixtyFirstPassIsCountedWhenAProfileIsOn) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        RunMachine m(quiet_config(false));
        m.add_thread();
        if (on) m.machine.profile.emplace();

        // 183 is three times 61, so the samples fall on the 61st, 122nd and 183rd pass. Counted
        // from zero these are instructions 60, 121 and 182 of straight-line code, four bytes each,
        // which gives the addresses expected below. The sample counter itself counts passes, not
        // entries in the profile.
        run_passes(m, 183);

        if (!on) {
            EXPECT_FALSE(m.machine.profile);
            EXPECT_EQ(m.machine.profile_samples, 0u);
            continue;
        }
        EXPECT_EQ(m.machine.profile_samples, 183u);
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> expected = {
            {{0, code_start + 4 * 60}, 1}, {{0, code_start + 4 * 121}, 1}, {{0, code_start + 4 * 182}, 1}};
        EXPECT_EQ(*m.machine.profile, expected);
    }
}

}  // namespace
