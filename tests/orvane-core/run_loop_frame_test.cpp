// Frames: idle skips, device ticks, deadlines and the end of the title.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_loop_fixture.h"

namespace {

using namespace run_test;
using core::FrameOutcome;

// Logged at the end of a completed frame, in this order, with two GSP interrupts. The test
// compares the whole log, so an extra, missing or moved call fails it.
const std::vector<std::string> vblank_calls = {"frame_end", "apply_framebuffer_info", "take_gx_queue_deferred",
                                               "raise_gsp_interrupt", "raise_gsp_interrupt"};

TEST(RunFrame, AFrameWhoseThreadsAllWaitPastItEndsAfterOneIdleSkip) {
    RunMachine m;
    // The wake-up lies past the frame's end, so it cannot cut the idle skip short.
    m.add_sleeper(10'000'000);
    m.machine.input.buttons = 0x9;

    EXPECT_EQ(core::run_frame(m.machine), FrameOutcome::Completed);

    EXPECT_EQ(m.machine.ticks, core::frame_ticks);
    // The next deadline is one frame after the tick the frame ended at, here exactly frame_ticks.
    EXPECT_EQ(m.machine.frame_deadline, 2 * core::frame_ticks);
    EXPECT_EQ(m.machine.frame_count, 1u);
    // The one pass skipped straight to the deadline: no device tick came
    // between the frame's start and its vblank.
    std::vector<std::string> expected = {"update_hid", "run_cheats"};
    expected.insert(expected.end(), vblank_calls.begin(), vblank_calls.end());
    EXPECT_EQ(m.log.calls, expected);
    ASSERT_TRUE(m.log.hid_input);
    EXPECT_EQ(m.log.hid_input->buttons, 0x9u);
    EXPECT_TRUE(m.interpreter.executed.empty());
}

TEST(RunFrame, DeviceTicksComeInTheirOrderAndTheDspOnlyWhileItRuns) {
    const std::vector<std::string> always = {"csnd_tick",      "update_ir_rst",     "update_circle_pad_pro",
                                             "update_cameras", "update_microphone", "uds_room_pump",
                                             "dlp_host_pump"};
    for (bool dsp : {true, false}) {
        SCOPED_TRACE(dsp ? "dsp running" : "dsp stopped");
        RunMachine m;
        m.log.dsp_running = dsp;
        // This wake-up is too far off to bound the skip, which leaves the DSP's ticks and the
        // frame as the limits.
        m.add_sleeper(10'000'000);

        m.pass();
        // Running, the DSP's ticks bound the idle skip; stopped, only the
        // frame does.
        EXPECT_EQ(m.machine.ticks, dsp ? core::device_ticks : core::frame_ticks);
        // The first pass only moves the clock. Even at the frame's end it logs no vblank, since
        // that belongs to run_frame and not to run_loop.
        EXPECT_TRUE(m.log.calls.empty());

        // Both cases now stand at or past the device deadline, so this pass serves the device
        // ticks it finds due.
        m.pass();
        std::vector<std::string> expected;
        if (dsp) expected = {"dsp_tick", "signal_dsp_interrupt"};
        expected.insert(expected.end(), always.begin(), always.end());
        EXPECT_EQ(m.log.calls, expected);
    }
}

TEST(RunFrame, DeviceTicksMissedWhileTheDspIsStoppedRunOnce) {
    RunMachine m;
    m.add_sleeper(100'000'000);
    core::run_frame(m.machine);
    // Drops the first frame's calls, so that the count below covers the second frame alone.
    m.log.clear();

    core::run_frame(m.machine);

    // Three device periods passed during the first frame's skip; the second
    // frame's first pass serves them once and moves the deadline from now.
    EXPECT_EQ(m.log.count("csnd_tick"), 1u);
    EXPECT_EQ(m.machine.device_deadline, core::frame_ticks + core::device_ticks);
    EXPECT_EQ(m.machine.ticks, 2 * core::frame_ticks);
}

TEST(RunFrame, AWakeUpInsideTheFrameEndsTheSkipThere) {
    RunMachine m;
    m.add_sleeper(1'000);

    // The skip goes from 0 to 1'000 and asks for a reschedule, but runs nothing yet: the woken
    // thread is picked by the next pass, whose single instruction costs one tick, giving 1'001.
    m.pass();
    EXPECT_EQ(m.machine.ticks, 1'000u);
    EXPECT_TRUE(m.machine.kernel.reschedule);

    m.pass();
    ASSERT_EQ(m.interpreter.executed.size(), 1u);
    EXPECT_EQ(m.interpreter.executed[0].address, code_start);
    EXPECT_EQ(m.machine.ticks, 1'001u);
}

TEST(RunFrame, AnEndingInsideAPassEndsThatPassAndEveryLaterCall) {
    struct Case {
        std::uint32_t svc;
        FrameOutcome outcome;
    };
    for (Case c : {Case{0x03, FrameOutcome::Exited}, Case{0x3C, FrameOutcome::Faulted}}) {
        SCOPED_TRACE(c.svc);
        testkit::LogCapture capture;
        RunMachine m;
        m.add_thread();
        m.step(code_start, {.exit = {StepKind::SupervisorCall, c.svc, 0}});

        EXPECT_EQ(core::run_frame(m.machine), c.outcome);
        // The frame ended early: no vblank, and the deadline stays.
        EXPECT_EQ(m.machine.frame_count, 0u);
        EXPECT_EQ(m.machine.frame_deadline, core::frame_ticks);

        // With the log emptied, a later call that still updated HID or ticked a device would show
        // below. The one executed instruction is the svc of the first call.
        m.log.clear();
        EXPECT_EQ(core::run_frame(m.machine), c.outcome);
        EXPECT_EQ(m.pass(), c.outcome);
        EXPECT_TRUE(m.log.calls.empty());
        EXPECT_EQ(m.interpreter.executed.size(), 1u);
    }
}

TEST(RunFrame, ASliceDeadlinePassedAsksForAReschedule) {
    RunMachine m;
    m.add_thread();
    m.pass();
    // The first pass schedules the thread. Clearing the flag afterwards means that only the slice
    // deadline can set it again, once the next one-tick instruction takes the clock from
    // slice_ticks - 1 to slice_ticks.
    m.machine.kernel.reschedule = false;
    m.machine.ticks = core::slice_ticks - 1;

    m.pass();

    EXPECT_EQ(m.machine.ticks, core::slice_ticks);
    EXPECT_EQ(m.machine.slice_deadline, 2 * core::slice_ticks);
    EXPECT_TRUE(m.machine.kernel.reschedule);
}

TEST(RunFrame, OutcomesPrintTheirNames) {
    EXPECT_EQ(core::frame_outcome_name(FrameOutcome::Completed), "Completed");
    EXPECT_EQ(core::frame_outcome_name(FrameOutcome::Exited), "Exited");
    EXPECT_EQ(core::frame_outcome_name(FrameOutcome::Faulted), "Faulted");
}

}  // namespace
