// A game running slower or faster than the console, against a device that
// pulls 1024-frame buffers at 48 kHz, on the device's own clock.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_fake_device.h"
#include "testkit/sound.h"

namespace {

using namespace audio_test;

// Two of these figures leave out the first second, when the ring is still filling, while
// `most_queued` covers the whole run.
struct PaceResult {
    std::vector<std::int16_t> left;  // after the first second
    std::uint64_t late_underruns = 0;
    // Measured in frames straight after a push, when the ring is at its fullest.
    std::size_t most_queued = 0;
};

// Pushes a 1 kHz tone one emulated frame (547 frames) every `period` seconds
// of device time for `seconds`.
PaceResult play_at(double period, double seconds) {
    FakeAudioDevice device;
    auto output = audio::start_audio_output(device.device(), audio::console_sample_rate);
    EXPECT_TRUE(output);
    PaceResult result;
    if (!output) return result;
    constexpr double rate = audio::console_sample_rate;
    // Counts on across pushes, so the sine has no phase jump where one emulated frame meets the
    // next.
    std::size_t tone_at = 0;
    double next_push = 0.0;
    const std::size_t buffers = static_cast<std::size_t>(seconds * 48000.0 / 1024.0);
    for (std::size_t b = 0; b < buffers; ++b) {
        double now = static_cast<double>(b) * 1024.0 / 48000.0;
        // A buffer lasts about 21.3 ms. At a period of 1/90 s (11.1 ms) one or two pushes fall due
        // before a pull; at 1/36 s (27.8 ms) some pulls get none.
        while (next_push <= now) {
            std::vector<std::uint32_t> frames;
            for (int i = 0; i < 547; ++i, ++tone_at) {
                double t = static_cast<double>(tone_at) / rate;
                auto v = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * 1000.0 * t)));
                frames.push_back(packed(v, v));
            }
            push_audio(*output, frames);
            std::lock_guard guard(output->ring->lock);
            result.most_queued = std::max(result.most_queued, output->ring->frames.size());
            next_push += period;
        }
        auto samples = device.pull<float>(1024);
        // Taking the count also resets it, so start-up underruns do not leak into
        // `late_underruns`.
        if (now < 1.0) {
            (void)take_underruns(*output);
            continue;
        }
        for (std::size_t i = 0; i < samples.size(); i += 2) {
            result.left.push_back(static_cast<std::int16_t>(samples[i] * 32767.0f));
        }
        result.late_underruns += take_underruns(*output);
    }
    return result;
}

TEST(AudioPace, ASlowGameIsStretchedNotPitched) {
    // 36 pushes of 547 frames give 19692 a second, about 60% of the console's rate. Slowing
    // playback to match would drop the tone to about 600 Hz. The 10 Hz tolerance still leaves room
    // for the ring's 0.5% speed nudge.
    auto result = play_at(1.0 / 36.0, 6.0);
    EXPECT_EQ(result.late_underruns, 0u);
    ASSERT_FALSE(result.left.empty());
    EXPECT_NEAR(testkit::dominant_frequency(result.left, 48000.0), 1000.0, 10.0);
}

TEST(AudioPace, AFastGameKeepsTheRingBoundedAndTheTone) {
    auto result = play_at(1.0 / 90.0, 6.0);
    EXPECT_LE(result.most_queued, 16384u);
    EXPECT_EQ(result.late_underruns, 0u);
    EXPECT_NEAR(testkit::dominant_frequency(result.left, 48000.0), 1000.0, 10.0);
}

}  // namespace
