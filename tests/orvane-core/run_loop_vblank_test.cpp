// The end-of-frame work.
#include <gtest/gtest.h>

#include <cstring>

#include "orvane_core/config_pages.h"
#include "run_loop_fixture.h"

namespace {

using namespace run_test;

// The bytes are copied out because the offset is a plain byte position in the page, and reading
// through a cast pointer would break the aliasing rules.
std::uint64_t shared_u64(core::Machine& machine, std::size_t offset) {
    std::uint64_t value = 0;
    std::memcpy(&value, core::shared_page(machine.memory.physical).data() + offset, sizeof value);
    return value;
}

TEST(Vblank, HintsAreSavedEvery3600Frames) {
    HintsRecord hints;
    RunMachine m;
    m.machine.hints.replace(std::make_unique<RecordingHints>(hints));
    // Two frames short of the mark: the first blank makes 3599 and saves nothing, the second makes
    // 3600 and saves, and the third makes 3601 and must not save again.
    m.machine.frame_count = 3598;

    core::vblank(m.machine);
    EXPECT_EQ(hints.saves, 0u);
    core::vblank(m.machine);
    EXPECT_EQ(m.machine.frame_count, 3600u);
    EXPECT_EQ(hints.saves, 1u);
    core::vblank(m.machine);
    EXPECT_EQ(hints.saves, 1u);
}

TEST(Vblank, TheSharedPageClockFollowsTicks) {
    RunMachine m;  // the clock starts at 0 ms
    // Three and a half seconds in ticks, so the page must show 3500 milliseconds, with the raw
    // tick count beside it.
    m.machine.ticks = 3 * core::ticks_per_second + core::ticks_per_second / 2;
    core::vblank(m.machine);
    EXPECT_EQ(shared_u64(m.machine, 0x20), 3500u);
    EXPECT_EQ(shared_u64(m.machine, 0x28), m.machine.ticks);

    m.machine.ticks += core::ticks_per_second;
    core::vblank(m.machine);
    // The second update is read from 0x40, not from 0x20 where the first one went: successive
    // updates do not land in the same place.
    EXPECT_EQ(shared_u64(m.machine, 0x40), 4500u);
}

TEST(Vblank, TheTimerListIsRebuiltInObjectTableOrder) {
    RunMachine m;
    auto& k = m.machine.kernel;
    // An object that is not a timer, placed ahead of the timers, shows that the rebuild picks by
    // kind and does not take over the whole table.
    kernel::insert_object(k, kernel::Event{"Event", false, kernel::ResetType::OneShot});
    std::uint32_t first = kernel::insert_object(k, kernel::Timer{"Timer", std::nullopt, 0, false, kernel::ResetType::OneShot});
    std::uint32_t gone = kernel::insert_object(k, kernel::Timer{"Timer", std::nullopt, 0, false, kernel::ResetType::OneShot});
    std::uint32_t last = kernel::insert_object(k, kernel::Timer{"Timer", std::nullopt, 0, false, kernel::ResetType::OneShot});
    kernel::release_object(k, gone);
    // The list is wrong in three ways: its order is reversed, it names a released timer, and it
    // holds 77, an index this test never got from the table. The rebuilt list may depend only on
    // the objects that exist.
    k.timers = {last, gone, 77, first};

    core::vblank(m.machine);

    EXPECT_EQ(k.timers, (std::vector<std::uint32_t>{first, last}));
}

TEST(Vblank, GspInterruptsTopThenBottomAndTheDeferredQueueRunsOnce) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred);
        RunMachine m;
        m.log.gx_deferred = deferred;
        core::vblank(m.machine);
        EXPECT_EQ(m.log.interrupts, (std::vector<std::uint32_t>{2, 3}));
        // The queue runs only when work was deferred, and the flag is down afterwards, so the next
        // blank would not run it a second time.
        EXPECT_EQ(m.log.count("run_gx_queue"), deferred ? 1u : 0u);
        EXPECT_FALSE(m.log.gx_deferred);
    }
}

TEST(Vblank, CancelsLoopDetection) {
    RunMachine m;
    // Both halves of a running probe are set up by hand, the snapshot and its write log. They have
    // to go together, because a log without its snapshot would go on recording for nobody.
    m.machine.spin_snapshot = core::CpuSnapshot{};
    mem::begin_bounded_write_log(m.machine.memory);
    core::vblank(m.machine);
    EXPECT_FALSE(m.machine.spin_snapshot);
    EXPECT_FALSE(m.machine.memory.write_log);
}

// A top screen the fake rasterizer holds, and a frame interpolator whose
// counters the tests set.
struct InterpolatingMachine : RunMachine {
    // The machine owns both objects. These pointers are only for looking in, and hold as long as
    // the machine keeps the same rasterizer and interpolator.
    FakeRasterizer* rasterizer = nullptr;
    orvane_gpu::FrameInterpolator* interpolator = nullptr;

    explicit InterpolatingMachine(orvane_gpu::InterpolationCounters counters) {
        machine.gpu.framebuffers[0].left0 = 0x18000000;
        auto owned = std::make_unique<FakeRasterizer>();
        // The pointer has to be taken before the move on the next line, which leaves `owned`
        // empty.
        rasterizer = owned.get();
        machine.gpu.rasterizer = std::move(owned);
        machine.gpu.interpolator = orvane_gpu::create_frame_interpolator();
        interpolator = machine.gpu.interpolator.get();
        interpolator->counters = counters;
    }
};

TEST(Vblank, InBetweenPicturesFollowTheInterpolationCounts) {
    struct Case {
        orvane_gpu::InterpolationCounters counters;
        std::uint64_t frames_since_change;
        bool expected;
    };
    // The counters stand in the order draws, matched, interpolated, broken, broken again. Five
    // matches out of 10 draws are enough, five out of 11 are not. With five matches one break
    // passes, two do not. In the last row 4 × 0x40000001 is 0x100000004, which cut to 32 bits
    // would be 4, the same as for a single break.
    const Case cases[] = {
        {{10, 5, 1, 1, 0}, 2, true},
        {{10, 5, 0, 1, 0}, 2, false},  // nothing interpolated
        {{11, 5, 1, 1, 0}, 2, false},  // too few draws matched
        {{10, 5, 1, 2, 0}, 2, false},  // too many broken
        {{10, 5, 1, 1, 9}, 2, true},   // breaks while cooling down do not weigh
        {{10, 5, 1, 1, 0}, 3, false},  // not half rate
        {{10, 5, 1, 1, 0}, 1, false},
        // Four times a huge broken count must not wrap round to a small one.
        {{10, 5, 1, 0x40000001, 0}, 2, false},
    };
    for (const Case& c : cases) {
        const orvane_gpu::InterpolationCounters& k = c.counters;
        SCOPED_TRACE(testing::Message() << k.draws << " " << k.matched << " " << k.interpolated << " " << k.broken
                                        << " " << k.broken_again << " n " << c.frames_since_change);
        InterpolatingMachine m(c.counters);
        m.machine.interpolation_frames = 10;
        // The blank raises the frame number from 10 to 11 before comparing, so this start value
        // makes the gap exactly the case's number of frames.
        m.machine.last_change_frame = 11 - c.frames_since_change;

        core::vblank(m.machine);

        EXPECT_EQ(m.machine.interpolate_now, c.expected);
        EXPECT_EQ(m.machine.interpolated_frames, c.expected ? 1u : 0u);
        EXPECT_EQ(m.machine.last_change_frame, 11u);
        // The old counts are copied here before the interpolator's own are cleared, so they can
        // still be read after the blank.
        EXPECT_EQ(m.machine.last_interpolation_counts,
                  (std::array<std::uint32_t, 5>{k.draws, k.matched, k.interpolated, k.broken, k.broken_again}));
        EXPECT_EQ(m.interpolator->counters, orvane_gpu::InterpolationCounters{});  // a new frame counts afresh
        // The drawing mode follows the gap of two frames alone. Rows refused for their counts
        // still switch it on, while `interpolate_now` stays false.
        EXPECT_EQ(m.rasterizer->drawing_modes, std::vector<bool>{c.frames_since_change == 2});
        EXPECT_EQ(m.rasterizer->in_between_mode, c.frames_since_change == 2);
        EXPECT_EQ(m.machine.last_top_framebuffer.format, 0);
    }
}

TEST(Vblank, AnUnchangedTopScreenEndsTheInBetweenModeAfterTwoFrames) {
    InterpolatingMachine m({10, 5, 1, 1, 0});
    m.rasterizer->fixed_identity = true;
    // The blank makes this 2, which is two frames after the machine's starting value for the last
    // change.
    m.machine.interpolation_frames = 1;
    core::vblank(m.machine);  // the first picture is a change, two blanks after the last
    ASSERT_TRUE(m.rasterizer->in_between_mode);
    ASSERT_TRUE(m.machine.interpolate_now);
    const orvane_gpu::InterpolationCounters counting{3, 2, 1, 0, 0};
    // Counts that are not zero make an unwanted reset visible at the end of the test.
    m.interpolator->counters = counting;
    m.rasterizer->drawing_modes.clear();

    // The picture stays the same from here on. These two blanks bring the gap to 1 and then 2,
    // which is still within half rate, so the mode must not be touched.
    core::vblank(m.machine);
    core::vblank(m.machine);
    EXPECT_TRUE(m.rasterizer->drawing_modes.empty());
    EXPECT_TRUE(m.rasterizer->in_between_mode);
    // Raised by hand so that the next blank, at a gap of 3, is seen to lower it.
    m.machine.interpolate_now = true;
    core::vblank(m.machine);
    EXPECT_EQ(m.rasterizer->drawing_modes, std::vector<bool>{false});
    EXPECT_FALSE(m.rasterizer->in_between_mode);
    EXPECT_FALSE(m.machine.interpolate_now);
    EXPECT_EQ(m.interpolator->counters, counting);  // no new frame began
}

}  // namespace
