// The time stretcher: grains, the settled pass-through, the stretch's
// smoothing, its length over many pushes, and the grain search's ties.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_fake_device.h"

namespace {

using namespace audio_test;
using audio::StereoFrame;

std::vector<StereoFrame> ramp(std::size_t from, std::size_t count) {
    std::vector<StereoFrame> frames;
    for (std::size_t i = from; i < from + count; ++i) {
        float v = static_cast<float>(i % 4096) * 0x1p-12f;
        frames.push_back({v, -v});
    }
    return frames;
}

TEST(TimeStretcher, TheFirstGrainWaitsFor640Frames) {
    audio::TimeStretcher s;
    EXPECT_TRUE(stretch_frames(s, 4096, ramp(0, 600)).empty());
    EXPECT_FALSE(s.started);
    EXPECT_FALSE(stretch_frames(s, 4096, ramp(600, 600)).empty());
    EXPECT_TRUE(s.started);
}

TEST(TimeStretcher, ASettledStretchPassesSoundThroughUnchangedButDelayed) {
    audio::TimeStretcher s;
    std::vector<StereoFrame> out;
    std::size_t pushed = 0;
    for (int push = 0; push < 12; ++push) {
        auto grains = stretch_frames(s, 2048, ramp(pushed, 547));
        pushed += 547;
        EXPECT_EQ(s.stretch, 1.0);
        out.insert(out.end(), grains.begin(), grains.end());
    }
    ASSERT_GT(out.size(), 4096u);
    EXPECT_GE(pushed - out.size(), 256u);  // held back for the next grain
    auto expected = ramp(0, out.size());
    // The first grain fades in; from the second on, the window's halves sum
    // to one, so every 16-bit sample comes back (the float sum may differ
    // from it in the last bit).
    for (std::size_t i = 256; i < out.size(); ++i) {
        ASSERT_EQ(std::lround(out[i].left * 32768.0f), std::lround(expected[i].left * 32768.0f)) << i;
        ASSERT_EQ(std::lround(out[i].right * 32768.0f), std::lround(expected[i].right * 32768.0f)) << i;
        ASSERT_NEAR(out[i].left, expected[i].left, 1e-6f) << i;
    }
}

TEST(TimeStretcher, AnEmptyRingMovesTheStretchAFifthOfTheWayToTwo) {
    audio::TimeStretcher s;
    (void)stretch_frames(s, 0, ramp(0, 547));
    EXPECT_DOUBLE_EQ(s.stretch, 1.2);
    (void)stretch_frames(s, 0, ramp(547, 547));
    EXPECT_DOUBLE_EQ(s.stretch, 1.36);
    // Half the way there (1024 queued) aims at 1.5.
    (void)stretch_frames(s, 1024, ramp(1094, 547));
    EXPECT_DOUBLE_EQ(s.stretch, 1.36 + (1.5 - 1.36) * 0.2);
    // Enough queued: back to 1 once within 0.001 of it.
    for (int i = 0; i < 40; ++i) (void)stretch_frames(s, 4096, ramp(0, 547));
    EXPECT_EQ(s.stretch, 1.0);
}

TEST(TimeStretcher, AStarvedOutputGetsTwiceTheSound) {
    audio::TimeStretcher s;
    std::size_t in = 0;
    std::size_t out = 0;
    for (int push = 1; push <= 200; ++push) {
        auto grains = stretch_frames(s, 0, ramp(0, 547));
        if (push >= 31) {
            in += 547;
            out += grains.size();
        }
        ASSERT_LT(s.input.size(), 4096u) << "the input is trimmed";
    }
    EXPECT_NEAR(static_cast<double>(out), 2.0 * static_cast<double>(in), 256.0);
}

TEST(TimeStretcher, TheWindowIsThePeriodicHann) {
    audio::TimeStretcher s;
    EXPECT_EQ(s.window[0], 0.0f);
    EXPECT_EQ(s.window[256], 1.0f);
    EXPECT_FLOAT_EQ(s.window[128], 0.5f);
    EXPECT_FLOAT_EQ(s.window[384], 0.5f);
}

TEST(BestGrainStart, TiesGoToTheNearerThenTheLaterCandidate) {
    // Frames alternate 1, 0 from index 0, so every odd start sees the same
    // 256 frames (0, 1, 0, 1 ...), which is the template: odd starts score
    // highest and equally.
    std::vector<StereoFrame> input(1024);
    for (std::size_t i = 0; i < input.size(); i += 2) input[i] = {0.5f, 0.5f};
    std::span<const StereoFrame> templ = std::span(input).subspan(1, 256);
    std::vector<StereoFrame> silence(1024);
    struct Case {
        std::span<const StereoFrame> input;
        std::size_t first, last, natural, best;
    };
    const Case cases[] = {
        {input, 95, 105, 100, 101},  // 99 and 101 both 1 away: the later
        {input, 95, 101, 104, 101},  // the nearer
        {input, 96, 100, 200, 99},   // the only odd ones, nearest to 200
        {input, 90, 110, 97, 97},    // natural itself
        {silence, 90, 110, 100, 100},
        {silence, 90, 110, 0, 90},
        {silence, 90, 110, 500, 110},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(best_grain_start(c.input, c.first, c.last, templ, c.natural), c.best)
            << c.first << ".." << c.last << " natural " << c.natural;
    }
}

TEST(BestGrainStart, TheBestMatchWinsOverTheNearest) {
    // A 64-frame sine: the template taken at 40 is found again at 40 + 64.
    std::vector<StereoFrame> input(1024);
    for (std::size_t i = 0; i < input.size(); ++i) {
        float v = std::sin(static_cast<float>(i) * 6.2831855f / 64.0f);
        input[i] = {v, v};
    }
    std::span<const StereoFrame> templ = std::span(input).subspan(40, 256);
    EXPECT_EQ(best_grain_start(input, 80, 120, templ, 80), 104u);
}

}  // namespace
