// The native attempt of a pass, through a scripted runner.
#include <gtest/gtest.h>

#include "orvane_core/kernel/svc.h"
#include "run_loop_fixture.h"

namespace {

using namespace run_test;
using core::NativeExitKind;

// A RunMachine whose main thread starts at the one address the fake runner has code for, so the
// first pass offers it to the runner. The runs given to the constructor script what the runner
// reports, while `record` and `hints` keep what the run loop passed to the runner and to the
// hints.
struct NativeMachine : RunMachine {
    RunnerRecord record;
    HintsRecord hints;

    explicit NativeMachine(std::initializer_list<ScriptedRun> runs) {
        machine.runner = std::make_unique<FakeRunner>(record, std::vector<std::uint32_t>{code_start},
                                                      std::deque<ScriptedRun>(runs));
        machine.hints.replace(std::make_unique<RecordingHints>(hints));
        add_thread();
    }
    // The machine sits in the base and outlives `hints`, which is destroyed before it. The
    // recorder that writes there has to leave the machine first.
    ~NativeMachine() { machine.hints.replace(nullptr); }
};

// A Stopped run ends the pass only if it used ticks. Without progress, or when Idle, the same pass
// goes on to interpret one instruction, so that the thread still advances: after 300 idle ticks
// the clock reads 301.
TEST(NativeAttempt, WhatARunEndsWithDecidesWhetherThePassInterprets) {
    struct Case {
        const char* name;
        ScriptedRun run;
        bool interprets;
        bool fallback;
        std::uint64_t ticks;
    };
    const Case cases[] = {
        {"stopped without progress", {.ticks = 0, .kind = NativeExitKind::Stopped}, true, true, 1},
        {"idle", {.ticks = 0, .kind = NativeExitKind::Idle}, true, true, 1},
        {"stopped after work", {.ticks = 300, .kind = NativeExitKind::Stopped}, false, false, 300},
        {"idle after work", {.ticks = 300, .kind = NativeExitKind::Idle}, true, true, 301},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeMachine m({c.run});

        m.pass();

        ASSERT_EQ(m.record.calls.size(), 1u);
        EXPECT_EQ(m.interpreter.executed.size(), c.interprets ? 1u : 0u);
        EXPECT_EQ(m.machine.ticks, c.ticks);
        // Only the run's own ticks count as native. In the last case that is 300 of the 301.
        EXPECT_EQ(m.machine.native_ticks, c.run.ticks);
        EXPECT_EQ(m.machine.interpreted_count, c.interprets ? 1u : 0u);
        EXPECT_EQ(m.hints.fallbacks, std::vector<bool>{c.fallback});
        EXPECT_TRUE(m.record.calls[0].hooks_installed);
        // The runner is moved out of the machine while it runs and put back afterwards; the watch
        // hooks are there only during the run.
        EXPECT_FALSE(m.record.calls[0].runner_in_machine);
        EXPECT_FALSE(m.machine.memory.watch_hooks);
        EXPECT_TRUE(m.machine.runner);
    }
}

// The machine's runner slot is free during a run, so the script can fill it. Moving the original
// back then destroys the newcomer, which its destructor reports through `dropped`.
TEST(NativeAttempt, ARunnerInstalledDuringTheRunIsDroppedForTheOneMovedOut) {
    struct Flagged final : core::NativeRunner {
        explicit Flagged(bool& dropped) : dropped(dropped) {}
        ~Flagged() override { dropped = true; }
        bool code_at(std::uint32_t) override { return false; }
        core::NativeExit run_native(core::Machine&, std::uint64_t, std::optional<std::uint64_t>,
                                    std::optional<std::uint64_t>, std::uint64_t) override {
            return {};
        }
        std::uint64_t interpreted() const override { return 0; }
        bool& dropped;
    };
    // Declared before the machine, so that the flag outlives a Flagged runner that is destroyed
    // only with it.
    bool dropped = false;
    ScriptedRun run{.ticks = 50,
                    .during = [&dropped](core::Machine& machine) {
                        machine.runner = std::make_unique<Flagged>(dropped);
                    }};
    NativeMachine m({std::move(run)});
    core::NativeRunner* original = m.machine.runner.get();

    m.pass();

    EXPECT_TRUE(dropped);
    EXPECT_EQ(m.machine.runner.get(), original);
}

// Calls take their address from r15, which is already past the instruction: 0x00100024 - 4 is the
// logged 0x00100020. The undefined instruction and the breakpoint bring their address in `a`, and
// the pass leaves r15 at a + 4. Only the calls write a result to r0.
TEST(NativeAttempt, StepExitsOfARunAreServedLikeInterpretedOnes) {
    struct Case {
        const char* name;
        ScriptedRun run;
        std::uint32_t r0;
        std::uint32_t r15;
        const char* logged;
    };
    const std::uint32_t svc_next = code_start + 0x24;  // r15 after the call
    const Case cases[] = {
        {"call for the run loop", {.ticks = 9, .kind = NativeExitKind::ServeCall, .a = 0xFE, .r15 = svc_next},
         kernel::result_not_implemented, svc_next, "unimplemented svc 0xFE at 0x00100020"},
        {"call of an interpreted instruction",
         {.ticks = 9, .kind = NativeExitKind::SupervisorCall, .a = 0xFE, .r15 = svc_next},
         kernel::result_not_implemented, svc_next, "unimplemented svc 0xFE at 0x00100020"},
        {"undefined instruction",
         {.ticks = 9, .kind = NativeExitKind::UndefinedInstruction, .a = code_start + 0x30, .b = 0xE7F000F0},
         0, code_start + 0x34, "undefined instruction 0xE7F000F0 at 0x00100030"},
        {"breakpoint", {.ticks = 9, .kind = NativeExitKind::Breakpoint, .a = code_start + 0x30, .b = 7}, 0,
         code_start + 0x34, "bkpt #7 at 0x00100030"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log per case: the same call site warns only once per log.
        testkit::LogCapture log;
        NativeMachine m({c.run});
        // A snapshot is planted so that its removal can be seen: serving such an exit discards it
        // and puts the next spin probe 2048 ticks after the current tick.
        m.machine.spin_snapshot = core::CpuSnapshot{};

        m.pass();

        EXPECT_TRUE(m.interpreter.executed.empty());
        EXPECT_EQ(m.machine.cpu.regs[0], c.r0);
        EXPECT_EQ(m.machine.cpu.regs[15], c.r15);
        EXPECT_EQ(m.hints.fallbacks, std::vector<bool>{false});
        EXPECT_FALSE(m.machine.spin_snapshot);
        EXPECT_EQ(m.machine.spin_next_probe, m.machine.ticks + 2048);
        EXPECT_TRUE(log.contains(c.logged));
    }
}

TEST(NativeAttempt, AWakeUpAlreadyDueSkipsTheRunAndAsksForAReschedule) {
    // The second scripted run should stay unused. It is there so that a wrongly started run would
    // have something to report.
    NativeMachine m({{.ticks = 10}, {.ticks = 10}});
    std::uint32_t sleeper = m.add_sleeper(1'000'000);
    m.pass();
    ASSERT_EQ(m.record.calls.size(), 1u);
    // Clears what the first pass left behind, so that the flag and the hints checked below come
    // from the second pass.
    m.machine.kernel.reschedule = false;
    // Makes the wake-up due at the current tick, before the second pass begins. That pass then
    // neither runs native code nor interprets, and leaves the choice of thread to the scheduler.
    m.machine.kernel.threads[sleeper].wake_tick = m.machine.ticks;
    m.machine.spin_snapshot = core::CpuSnapshot{};
    m.hints.fallbacks.clear();

    m.pass();

    EXPECT_EQ(m.record.calls.size(), 1u);
    EXPECT_TRUE(m.interpreter.executed.empty());
    EXPECT_TRUE(m.machine.kernel.reschedule);
    EXPECT_FALSE(m.machine.spin_snapshot);
    EXPECT_EQ(m.hints.fallbacks, std::vector<bool>{false});
}

// The device tick bounds a run even while the DSP is stopped, unlike an idle skip. The slice
// counts only when another thread is ready; a sleeping one does not bring it in.
TEST(NativeAttempt, TheBudgetEndsAtTheNearestDeadline) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> wake;
        bool other_thread;
        std::uint64_t deadline;
    };
    const Case cases[] = {
        {"alone", std::nullopt, false, core::device_ticks},
        {"a wake-up first", 5'000, false, 5'000},
        {"a wake-up after the device tick", 2'000'000, false, core::device_ticks},
        {"another thread ready", std::nullopt, true, core::slice_ticks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeMachine m({{.ticks = 0, .kind = NativeExitKind::Stopped}});
        if (c.wake) m.add_sleeper(*c.wake);
        if (c.other_thread) m.add_thread(code_start + 0x800, "other");

        m.pass();

        ASSERT_EQ(m.record.calls.size(), 1u);
        const RunnerRecord::Call& call = m.record.calls[0];
        EXPECT_EQ(call.deadline, c.deadline);
        EXPECT_EQ(call.budget, c.deadline);  // from tick 0
        EXPECT_EQ(call.stop_at, core::frame_ticks);
        // The wake-up is passed on even when it lies beyond the deadline, as with 2'000'000, and
        // is empty when no thread sleeps.
        EXPECT_EQ(call.event_at, c.wake);
    }
}

TEST(NativeAttempt, ABudgetIsNeverZero) {
    NativeMachine m({{.ticks = 0, .kind = NativeExitKind::Stopped}});
    // A deadline equal to the current tick leaves 0 ticks. The budget is raised to 1, while the
    // deadline is handed over unchanged as 0.
    core::run_loop(m.machine, 0);
    ASSERT_EQ(m.record.calls.size(), 1u);
    EXPECT_EQ(m.record.calls[0].budget, 1u);
    EXPECT_EQ(m.record.calls[0].deadline, 0u);
}

TEST(NativeAttempt, AWakeUpReachedByTheRunAsksForAReschedule) {
    // The run uses exactly its budget, which the sleeper limits to 5'000, so it ends on the
    // wake-up tick. The same pass notices this and asks for the reschedule.
    NativeMachine m({{.past_budget = 0}});
    m.add_sleeper(5'000);
    m.pass();
    EXPECT_EQ(m.machine.ticks, 5'000u);
    EXPECT_TRUE(m.machine.kernel.reschedule);
}

TEST(NativeAttempt, TheNextFrameDeadlineCountsFromTheTickAnOvershootReached) {
    // Each run goes 1'000 ticks past its budget, and the last one crosses the frame's end. The
    // overshoot is not taken off the next frame, which gets its full length.
    NativeMachine m({{.past_budget = 1'000}, {.past_budget = 1'000}, {.past_budget = 1'000},
                     {.past_budget = 1'000}});
    core::run_frame(m.machine);
    EXPECT_GT(m.machine.ticks, core::frame_ticks);
    EXPECT_EQ(m.machine.frame_deadline, m.machine.ticks + core::frame_ticks);
    // Equal counts show that the whole frame came from native runs, with no interpreted
    // instruction or idle skip in between.
    EXPECT_EQ(m.machine.native_ticks, m.machine.ticks);
}

// A note holds the address without its Thumb bit, then 1 for Thumb or 0 for ARM. An entry of
// code_start + 3 is thus noted as code_start + 2 and 1, because the runner's key at code_start
// does not cover it.
TEST(NativeAttempt, InterpretedAddressesWithoutNativeCodeAreNoted) {
    struct Case {
        const char* name;
        std::uint32_t entry;
        std::vector<std::uint32_t> keys;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> notes;
    };
    const Case cases[] = {
        {"arm without code", code_start, {}, {{code_start, 0}}},
        {"thumb without code", code_start + 2 + 1, {code_start}, {{code_start + 2, 1}}},
        // Code exists but stopped at once: interpreted, not noted.
        {"code that made no progress", code_start, {code_start}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunMachine m;
        RunnerRecord record;
        HintsRecord hints;
        m.machine.runner = std::make_unique<FakeRunner>(record, c.keys, std::deque<ScriptedRun>{});
        m.machine.hints.replace(std::make_unique<RecordingHints>(hints));
        m.add_thread(c.entry);
        m.pass();
        EXPECT_EQ(m.interpreter.executed.size(), 1u);
        EXPECT_EQ(hints.notes, c.notes);
        // `hints` is declared after the machine and destroyed before it, so its recorder is taken
        // out while both still exist.
        m.machine.hints.replace(nullptr);
    }
}

}  // namespace
