// The real SDL device on its headless drivers: the disk driver writes what
// it plays to a file in real time; the dummy driver plays nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio_fake_device.h"
#include "orvane/app.h"
#include "orvane/run.h"
#include "platform/file.h"
#include "testkit/sound.h"
#include "testkit/testkit.h"

namespace {

using namespace audio_test;

// The demo title's tone: a sine of 32 samples a period (1022.77 Hz at the
// console's rate) with peaks near 8192, as its voice plays it.
std::vector<std::uint32_t> demo_frame(std::size_t& at) {
    std::vector<std::uint32_t> frames;
    for (int i = 0; i < 547; ++i, ++at) {
        auto v = static_cast<std::int16_t>(std::lround(8192.0 * std::sin(2.0 * M_PI * static_cast<double>(at % 32) / 32.0)));
        frames.push_back(packed(v, v));
    }
    return frames;
}

struct Recording {
    std::vector<std::int16_t> samples;
    std::chrono::duration<double> longest_gap{0};  // between two polls
};

// Plays the tone for 1.5 s on the disk driver with `channels` channels and
// returns the file's samples.
Recording record_once(std::uint16_t channels) {
    testkit::TempDir dir;
    auto file = dir / "out.raw";
    testkit::ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    testkit::ScopedEnv path("SDL_DISKAUDIOFILE", file.string());
    testkit::ScopedEnv rate("SDL_AUDIO_FREQUENCY", "48000");
    testkit::ScopedEnv count("SDL_AUDIO_CHANNELS", std::to_string(channels));
    Recording recording;
    {
        auto output = audio::start_audio_output(audio::sdl_audio_device(), audio::console_sample_rate);
        EXPECT_TRUE(output) << output.error().message;
        if (!output) return {};
        std::size_t at = 0;
        auto previous = std::chrono::steady_clock::now();
        auto until = previous + std::chrono::milliseconds(1500);
        for (auto now = previous; now < until; now = std::chrono::steady_clock::now()) {
            recording.longest_gap = std::max(recording.longest_gap, std::chrono::duration<double>(now - previous));
            previous = now;
            std::size_t queued = 0;
            {
                std::lock_guard guard(output->ring->lock);
                queued = output->ring->frames.size();
            }
            if (queued < 4096) push_audio(*output, demo_frame(at));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    auto bytes = platform::read_file(file);
    EXPECT_TRUE(bytes);
    if (!bytes) return {};
    recording.samples.resize(bytes->size() / 2);
    std::memcpy(recording.samples.data(), bytes->data(), recording.samples.size() * 2);
    return recording;
}

// The disk driver plays in real time, so a machine too loaded to poll within
// 100 ms (the ring holds 125 ms) runs the ring dry whatever the output does:
// such a recording is made again, twice at most.
std::vector<std::int16_t> record_on_disk(std::uint16_t channels) {
    Recording recording;
    for (int attempt = 0; attempt < 3; ++attempt) {
        recording = record_once(channels);
        if (recording.longest_gap < std::chrono::milliseconds(100)) break;
    }
    return recording.samples;
}

// Checks one channel from its first non-silent frame: the tone and how much
// of the file silent runs take.
void expect_tone(const std::vector<std::int16_t>& samples, std::size_t channels, std::size_t channel) {
    std::vector<std::int16_t> one;
    for (std::size_t i = channel; i < samples.size(); i += channels) one.push_back(samples[i]);
    auto first = std::find_if(one.begin(), one.end(), [](std::int16_t s) { return s != 0; });
    ASSERT_NE(first, one.end()) << "the file is silent";
    std::vector<std::int16_t> sound(first, one.end());
    ASSERT_GT(sound.size(), 24000u);
    // The frequency of each tenth of a second, and their median: a dry spell
    // on a loaded machine (a fade, then silence) spoils only the windows it
    // falls in.
    std::vector<double> frequencies;
    for (std::size_t at = 0; at + 4800 <= sound.size(); at += 4800) {
        frequencies.push_back(testkit::dominant_frequency(std::span(sound).subspan(at, 4800), 48000.0));
    }
    std::nth_element(frequencies.begin(), frequencies.begin() + frequencies.size() / 2, frequencies.end());
    EXPECT_NEAR(frequencies[frequencies.size() / 2], 1022.77, 1022.77 * 0.005);
    std::size_t silent = 0;
    std::size_t run = 0;
    for (std::int16_t s : sound) {
        run = s == 0 ? run + 1 : 0;
        if (run == 16) silent += 16;
        if (run > 16) ++silent;
    }
    EXPECT_LT(static_cast<double>(silent), 0.1 * static_cast<double>(one.size()));
}

TEST(SdlAudio, TheDiskDriverRecordsTheToneInStereo) {
    auto samples = record_on_disk(2);
    expect_tone(samples, 2, 0);
    expect_tone(samples, 2, 1);
}

TEST(SdlAudio, TheDiskDriverRecordsTheToneInMono) {
    auto samples = record_on_disk(1);
    expect_tone(samples, 1, 0);
}

TEST(SdlAudio, TheDummyDriverStartsAndPlaysSilently) {
    testkit::ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    auto output = audio::start_audio_output(audio::sdl_audio_device(), audio::console_sample_rate);
    ASSERT_TRUE(output) << output.error().message;
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) push_audio(*output, demo_frame(at));
    EXPECT_EQ(take_underruns(*output), 0u);
}

class ReachedLoop final : public orvane::EventLoop {
public:
    orvane::Result<void> run(orvane::App& app) override {
        return app.audio ? orvane::Result<void>(std::unexpected(orvane::Error{"sound started"})) : orvane::Result<void>{};
    }
};
orvane::Result<std::unique_ptr<orvane::EventLoop>> reached_loop() { return std::make_unique<ReachedLoop>(); }

TEST(SdlAudio, AnUnknownDriverMeansNoSoundAndTheProgramGoesOn) {
    testkit::TempDir dir;
    testkit::ScopedEnv settings("FENNIX_CLASH_SETTINGS_PATH", (dir / "settings.toml").string());
    testkit::ScopedEnv app("APPDATA", (dir / "app").string());
    testkit::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    testkit::LogCapture log("info");
    std::vector<std::string> args{"--data", (dir / "D").string()};
    EXPECT_EQ(orvane::run(args, reached_loop), 0);
    auto messages = log.messages("orvane");
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("no sound, "); }));
}

}  // namespace
