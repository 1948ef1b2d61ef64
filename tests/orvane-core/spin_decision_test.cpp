// The spin skip decision over the fixture's polling loop: when it probes,
// skips, backs off or leaves the thread alone, and a whole run with and
// without it.
#include <gtest/gtest.h>

#include <functional>

#include "orvane_core/frame.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/recompiled/in_place.h"
#include "orvane_core/spin/probe.h"
#include "platform/text.h"
#include "recompiled_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace native_test;
namespace spin = orvane_core::spin;

constexpr std::uint32_t poll = base + 0x900;
constexpr std::uint32_t poll_after = base + 0x908;
constexpr std::uint32_t counter = run_test::globals + 4;
constexpr std::uint32_t done = run_test::globals + 8;
constexpr std::uint64_t period = 160;  // one pass of the plain polling loop
constexpr std::uint64_t now = 1000;

spin::ProbeSnapshot poll_snapshot(std::uint32_t count_at = 0, std::uint64_t until = ~0ull) {
    spin::ProbeSnapshot s;
    s.r[6] = run_test::globals;
    s.r[7] = count_at;
    s.r[8] = static_cast<std::uint32_t>(until);
    s.r[9] = static_cast<std::uint32_t>(until >> 32);
    s.r[10] = done;
    s.r[13] = run_test::stack_top - 0x100;
    s.r[14] = no_code;
    s.r[15] = poll_after;
    return s;
}

std::optional<spin::SpinSkip> decide(NativeMachine& m, const spin::ProbeSnapshot& snapshot,
                                     std::uint32_t at = poll_after, std::uint64_t n = 1) {
    return spin::decide_spin_skip(m.machine, snapshot, now, at, n, std::nullopt, std::nullopt, *m.runner);
}

spin::SpinRecord kept_record(const NativeMachine& m, std::uint64_t record_period,
                             std::vector<spin::SvcEntry> svcs = {{0, poll_after, 0x28}}) {
    spin::SpinRecord record;
    record.svcs = std::move(svcs);
    record.period = record_period;
    record.work = record_period - 150;
    record.thread = m.thread;
    return record;
}

TEST(DecideSpinSkip, TooFewPeriodsBeforeTheLimitRunNoProbe) {
    NativeMachine m;
    m.machine.device_deadline = now + 150 + 50'000;
    m.machine.spin_record = kept_record(m, 10'000);
    EXPECT_FALSE(decide(m, poll_snapshot()));
    EXPECT_EQ(m.machine.spin_check_tick, now + 150 + 50'000);
    EXPECT_EQ(m.machine.probe_workspace, nullptr);
    EXPECT_TRUE(m.machine.spin_record);
}

TEST(DecideSpinSkip, AHistoryShiftedByOneCallOnlyAsksForTheNextTickThroughTheHost) {
    NativeMachine m;
    const spin::SpinRecord record = kept_record(m, period, {{0, poll_after, 0x28}, {40, tick_after, 0x28}});
    m.machine.spin_record = record;
    rec::push_history(m.machine, tick_after);
    rec::push_history(m.machine, poll_after);
    EXPECT_FALSE(decide(m, poll_snapshot(), poll_after, 2));
    EXPECT_TRUE(m.machine.force_host_tick);
    EXPECT_EQ(m.machine.spin_record, record);
    EXPECT_EQ(m.machine.spin_check_tick, 0u);
    EXPECT_EQ(m.machine.probe_workspace, nullptr);
}

TEST(DecideSpinSkip, FailedProbesBackOffPerSite) {
    NativeMachine m;
    const spin::ProbeSnapshot counting = poll_snapshot(counter);
    struct Step {
        std::uint32_t at;
        std::uint64_t backoff;
    };
    for (const Step& step : {Step{poll_after, 8192}, Step{poll_after, 16'384}, Step{tick_after, 8192}}) {
        EXPECT_FALSE(decide(m, counting, step.at));
        EXPECT_EQ(m.machine.probe_backoff, step.backoff);
        EXPECT_EQ(m.machine.spin_check_tick, now + step.backoff);
        EXPECT_EQ(m.machine.probe_site, (core::ProbeSite{m.thread, step.at, 1}));
    }
}

TEST(DecideSpinSkip, ALoopThatChangesLaterIsBisectedAndTheChangeIsKept) {
    NativeMachine m;
    // Passes start every 160 ticks from 1000; those starting below 17,001
    // (passes 0 to 100) only poll. With the limit 201 passes away, k is 200.
    const std::uint64_t change = now + 100 * period + 1;
    m.machine.device_deadline = now + 151 + 201 * period;
    auto skip = decide(m, poll_snapshot(0, change));
    ASSERT_TRUE(skip);
    // Pass 200 fails; bisection from [2, 200] ends with [90, 101].
    EXPECT_EQ(skip->ticks, 89 * period);
    EXPECT_EQ(skip->work, 89 * (period - 150));
    EXPECT_EQ(skip->svcs, 89u);
    ASSERT_TRUE(m.machine.spin_record);
    EXPECT_EQ(m.machine.spin_record->proven_until, now + 101 * period);
    EXPECT_EQ(m.machine.spin_record->start, now + 89 * period);
    EXPECT_EQ(m.machine.spin_skipped_ticks, 89 * period);
}

TEST(DecideSpinSkip, APollingLoopWithNothingAheadIsSkippedToTheLimit) {
    NativeMachine m;
    auto skip = decide(m, poll_snapshot());
    ASSERT_TRUE(skip);
    const std::uint64_t k = (m.machine.device_deadline - (now + 151)) / period - 1;
    EXPECT_GE(k, 4u);
    EXPECT_EQ(*skip, (spin::SpinSkip{k * period, k * 10, k}));
    EXPECT_EQ(m.machine.spin_skipped_ticks, k * period);
    EXPECT_EQ(m.newest_copies(poll_after), 64u);
}

TEST(DecideSpinSkip, AThreadThatIsNotAloneIsNeverSkipped) {
    struct Case {
        const char* name;
        std::function<void(NativeMachine&)> setup;
    };
    const std::vector<Case> cases = {
        {"a second runnable thread", [](NativeMachine& m) { m.add_thread(blocks, "other"); }},
        {"a due timer",
         [](NativeMachine& m) {
             kernel::Timer timer;
             timer.deadline = now;
             m.machine.kernel.timers.push_back(kernel::insert_object(m.machine.kernel, timer));
         }},
        {"a pulse to clear", [](NativeMachine& m) { m.machine.kernel.pulsed.push_back(0); }},
        {"an interpreted loop being watched", [](NativeMachine& m) { mem::begin_write_log(m.machine.memory); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeMachine m;
        c.setup(m);
        EXPECT_FALSE(decide(m, poll_snapshot()));
        EXPECT_EQ(m.machine.probe_workspace, nullptr) << "no probe ran";
        EXPECT_EQ(m.machine.spin_skipped_ticks, 0u);
    }
}

// A thread that polls GetSystemTick until tick 3,000,000, stores its done
// flag and ends, run for two frames.
struct PollRun {
    bool done = false;
    std::uint64_t skipped = 0;
    std::uint64_t fcram = 0;
    std::vector<kernel::ThreadState> states;
};

PollRun run_poll_until(std::optional<std::string> spin_setting) {
    testkit::ScopedEnv env("ORVANE_SPIN", spin_setting);
    NativeMachine m;
    auto& r = m.machine.cpu.regs;
    r[6] = 0;
    r[8] = 3'000'000;
    r[9] = 0;
    r[10] = done;
    r[14] = kernel::thread_exit_address;
    r[15] = poll;
    for (int frame = 0; frame < 2; ++frame) core::run_frame(m.machine);
    PollRun run;
    run.done = mem::interp_read32(m.machine.memory, done) == 1;
    run.skipped = m.machine.spin_skipped_ticks;
    run.fcram = platform::fnv1a64(std::span<const std::uint8_t>(m.machine.memory.physical.fcram.data(), 4u << 20));
    for (const kernel::Thread& thread : m.machine.kernel.threads) run.states.push_back(thread.state);
    return run;
}

TEST(SpinDetection, AThreadPollingUntilATickEndsAlikeWithAndWithoutIt) {
    const PollRun off = run_poll_until("0");
    const PollRun on = run_poll_until(std::nullopt);
    EXPECT_TRUE(off.done);
    EXPECT_TRUE(on.done);
    EXPECT_EQ(off.skipped, 0u);
    EXPECT_GT(on.skipped, 0u);
    EXPECT_EQ(on.fcram, off.fcram);
    EXPECT_EQ(on.states, off.states);
}

}  // namespace
