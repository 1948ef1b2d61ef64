// The output ring as the device reads it: starving, fading, refilling, the
// speed nudge and the cut.
#include <gtest/gtest.h>

#include "audio_fake_device.h"
#include "testkit/testkit.h"

namespace {

using namespace audio_test;
using audio::StereoFrame;

// A started output on the fake device, with the ring filled by hand.
struct Playing {
    // A constructor cannot use ASSERT, which returns a value-less failure from a function, so a
    // failed start is reported and `output` stays empty.
    Playing() {
        auto started = audio::start_audio_output(device.device(), audio::console_sample_rate);
        EXPECT_TRUE(started) << started.error().message;
        if (started) output.emplace(std::move(*started));
    }
    // Puts `count` frames of `frame` into the ring, as pushes would.
    void queue(std::size_t count, StereoFrame frame) {
        std::lock_guard guard(output->ring->lock);
        output->ring->frames.insert(output->ring->frames.end(), count, frame);
    }
    std::size_t queued() {
        std::lock_guard guard(output->ring->lock);
        return output->ring->frames.size();
    }
    StereoFrame play_one() {
        auto s = device.pull<float>(1);
        return {s[0], s[1]};
    }

    // Declared before `output` so that it is destroyed after it: dropping the output closes the
    // stream on this device.
    FakeAudioDevice device;
    std::optional<audio::AudioOutput> output;
};

class RingTest : public testing::Test, protected Playing {};

TEST_F(RingTest, AfterStartTheDeviceGetsZerosUntil1024FramesAreQueued) {
    EXPECT_EQ(device.starts, 1);
    // One frame short of the threshold. The 64 silent frames take nothing from the ring, so the
    // single frame queued next makes exactly 1024 and playing starts at full level, without a
    // fade.
    queue(1023, {0.5f, 0.25f});
    for (float s : device.pull<float>(64)) EXPECT_EQ(s, 0.0f);
    queue(1, {0.5f, 0.25f});
    EXPECT_EQ(play_one(), (StereoFrame{0.5f, 0.25f}));
}

TEST(OutputRing, ClearAndHoldFadeTheLastFrameUntil4096AreQueued) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "hold" : "clear");
        Playing run;
        run.queue(1024, {0.5f, -0.25f});
        ASSERT_EQ(run.play_one(), (StereoFrame{0.5f, -0.25f}));
        if (hold) {
            hold_audio(*run.output);
        } else {
            clear_audio(*run.output);
        }
        StereoFrame expected{0.5f, -0.25f};
        // One short of 4096 whether the old frames were kept or dropped. Fading reads none of
        // them, so the count stays at 4095 through the three pulls, which go 0.5, 0.4975, 0.49501
        // on the left.
        run.queue(4095 - run.queued(), {0.125f, 0.125f});
        for (int i = 0; i < 3; ++i) {
            expected.left *= 0.995f;
            expected.right *= 0.995f;
            EXPECT_EQ(run.play_one(), expected) << i;
        }
        run.queue(1, {0.125f, 0.125f});
        StereoFrame played = run.play_one();
        EXPECT_NE(played, expected);
        // After a hold the old frames come first, so the right side is still -0.25. After a clear
        // just the new 0.125 frames are there.
        EXPECT_EQ(played.right, hold ? -0.25f : 0.125f);
    }
}

TEST_F(RingTest, ADrySpellCountsOneUnderrunAndFadesFromTheLastFrame) {
    // At roughly 0.68 ring frames per device frame, 1024 last about 1500 device frames, which
    // leaves some 500 of fade in the 2000 pulled. The level is then near 0.04, still above zero.
    queue(1024, {0.5f, 0.5f});
    auto played = device.pull<float>(2000);  // runs dry well inside the buffer
    auto s = device.pull<float>(4);
    EXPECT_GT(s[0], 0.0f);
    EXPECT_LT(s[0], 0.5f);
    EXPECT_FLOAT_EQ(s[2], s[0] * 0.995f);
    (void)played;
    // The same dry spell goes on here, so it must not add a second underrun.
    device.pull<float>(5000);
    EXPECT_EQ(take_underruns(*output), 1u);
    EXPECT_EQ(take_underruns(*output), 0u);
    // Refilled to 1024, it plays, then a second dry spell counts again.
    queue(1024, {0.25f, 0.25f});
    // The old fade is far below 0.1 by now, so a larger sample must come from the new 0.25 frames.
    // After a dry spell 1024 queued are enough, where a clear or hold waits for 4096.
    EXPECT_GT(device.pull<float>(1)[0], 0.1f);  // plays again at once
    device.pull<float>(3000);
    EXPECT_EQ(take_underruns(*output), 1u);
}

TEST(OutputRing, TheReadStepFollowsTheQueuedCount) {
    struct Case {
        std::size_t queued;
        double factor;
    };
    const Case cases[] = {
        {4096, 1.0},
        {8192, 1.005},
        {20000, 1.005},
        {2, 1.0 - 0.005 * (4094.0 / 4096.0)},
        {6144, 1.0 + 0.005 * 0.5},
    };
    for (const Case& c : cases) {
        audio::OutputRing ring;
        // A step this small keeps the position below 1 after one read, so no frame is dropped and
        // the position shows the whole nudged step. For 6144 queued, (6144 - 4096) / 4096 = 0.5 of
        // the 0.5% limit gives a factor of 1.0025.
        ring.step = 0.25;
        ring.starved = false;
        ring.frames.assign(c.queued, {});
        (void)next_output_frame(ring);
        EXPECT_DOUBLE_EQ(ring.position, 0.25 * c.factor) << c.queued;
        EXPECT_EQ(ring.frames.size(), c.queued);
    }
}

TEST(OutputRing, TheResamplerInterpolatesAndKeepsOneFrame) {
    audio::OutputRing ring;
    ring.step = 0.75;
    ring.starved = false;
    ring.frames = {{0.0f, 1.0f}, {1.0f, 0.0f}, {2.0f, -1.0f}};
    ring.position = 0.5;
    EXPECT_EQ(next_output_frame(ring), (StereoFrame{0.5f, 0.5f}));
    ASSERT_EQ(ring.frames.size(), 2u);  // position passed 1: the oldest went
    // Far past both remaining frames, yet one must stay as the start of the next interpolation.
    ring.position = 5.0;
    (void)next_output_frame(ring);
    EXPECT_EQ(ring.frames.size(), 1u);
}

TEST_F(RingTest, ARingAbove16384IsCutToItsNewest4096AtTheNextPush) {
    // Exactly at the limit, so the grains of one push take it over. The last frame being 0.5
    // (16384 / 32768) shows that the cut drops from the old end.
    queue(16384, {0.0f, 0.0f});
    std::vector<std::uint32_t> frames(1200, packed(16384, 16384));
    push_audio(*output, frames);  // three grains
    std::lock_guard guard(output->ring->lock);
    ASSERT_EQ(output->ring->frames.size(), 4096u);
    EXPECT_EQ(output->ring->frames.back(), (StereoFrame{0.5f, 0.5f}));
}

}  // namespace
