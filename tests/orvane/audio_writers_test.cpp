// What each device format gets for one frame, and the start-up refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "audio_fake_device.h"
#include "testkit/testkit.h"

namespace {

using namespace audio_test;
using audio::SampleFormat;
using audio::StereoFrame;

// One device frame of `frame` in `format` with `channels` samples, as the
// raw sample values widened to double.
std::vector<double> written(SampleFormat format, std::uint16_t channels, StereoFrame frame, std::size_t samples) {
    // A new ring is starved, and 1024 frames are what it takes to start playing. As they are all
    // equal, interpolating at half steps gives back `frame` itself.
    audio::OutputRing ring;
    ring.step = 0.5;
    ring.frames.assign(1024, frame);
    // The filler is not silence in any of the formats, so a sample the writer skips shows up as a
    // wrong value.
    std::vector<std::uint8_t> bytes(samples * audio::sample_bytes(format), 0xCD);
    audio::buffer_writer(format)(ring, channels, bytes);
    // A double holds every float and 32-bit integer exactly, so one expected type serves all the
    // formats and can be compared for equality.
    std::vector<double> out;
    for (std::size_t i = 0; i < samples; ++i) {
        const std::uint8_t* p = bytes.data() + i * audio::sample_bytes(format);
        switch (format) {
            case SampleFormat::F32: out.push_back(*reinterpret_cast<const float*>(p)); break;
            case SampleFormat::I16: out.push_back(*reinterpret_cast<const std::int16_t*>(p)); break;
            case SampleFormat::U16: out.push_back(*reinterpret_cast<const std::uint16_t*>(p)); break;
            case SampleFormat::I32: out.push_back(*reinterpret_cast<const std::int32_t*>(p)); break;
            default: ADD_FAILURE();
        }
    }
    return out;
}

TEST(OutputWriters, EachFormatAndChannelCount) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        SampleFormat format;
        std::uint16_t channels;
        StereoFrame frame;
        // Counts single samples, not frames, so a buffer may end partway through a frame.
        std::size_t samples;
        std::vector<double> expected;
    };
    // Mono takes the mean, (0.5 + 0.25) / 2 = 0.375, which is 12288 in i16 (x 32768) and 45056 in
    // u16 after adding 32768. Channels past the second get silence, which in u16 is 32768 and not
    // 0. In the short chunk, 8 samples are one frame of six and then the left and right of the
    // next. 0.99999 x 32768 = 32767.67 loses its fraction, while 1.0 x 32768 does not fit and
    // saturates.
    const Case cases[] = {
        {"mono f32 is the mean", SampleFormat::F32, 1, {0.5f, 0.25f}, 2, {0.375, 0.375}},
        {"mono i16", SampleFormat::I16, 1, {0.5f, 0.25f}, 1, {12288}},
        {"mono u16 flips the top bit", SampleFormat::U16, 1, {0.5f, 0.25f}, 1, {12288 + 32768}},
        {"mono i32", SampleFormat::I32, 1, {0.5f, 0.25f}, 1, {0.375 * 2147483648.0}},
        {"f32 stereo is not clamped", SampleFormat::F32, 2, {1.5f, -2.0f}, 2, {1.5, -2.0}},
        {"i16 full scale", SampleFormat::I16, 2, {1.0f, -1.0f}, 2, {32767, -32768}},
        {"i16 truncates toward zero", SampleFormat::I16, 2, {0.99999f, -0.99999f}, 2, {32767, -32767}},
        {"six-channel u16", SampleFormat::U16, 6, {0.5f, -0.5f}, 6, {49152, 16384, 32768, 32768, 32768, 32768}},
        {"six-channel f32", SampleFormat::F32, 6, {0.5f, -0.5f}, 6, {0.5, -0.5, 0, 0, 0, 0}},
        {"a short last chunk", SampleFormat::I16, 6, {0.5f, -0.5f}, 8, {16384, -16384, 0, 0, 0, 0, 16384, -16384}},
        {"i32 saturates", SampleFormat::I32, 2, {1.0f, -1.5f}, 2, {INT32_MAX, INT32_MIN}},
        {"i32 half scale", SampleFormat::I32, 4, {0.5f, -0.5f}, 4, {1073741824, -1073741824, 0, 0}},
        {"i32 of NaN is 0", SampleFormat::I32, 2, {nan, nan}, 2, {0, 0}},
        {"i16 of NaN is 0", SampleFormat::I16, 2, {nan, 0.0f}, 2, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written(c.format, c.channels, c.frame, c.samples), c.expected) << c.name;
    }
}

// A format without a writer gives a null pointer, which a caller has to check for before calling
// it; `written` calls straight through and so takes served formats only.
TEST(OutputWriters, OnlyTheFourFormatsAreServed) {
    for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16, SampleFormat::I32}) {
        EXPECT_NE(audio::buffer_writer(f), nullptr);
    }
    for (SampleFormat f : {SampleFormat::I8, SampleFormat::U8, SampleFormat::I16Swapped, SampleFormat::F32Swapped}) {
        EXPECT_EQ(audio::buffer_writer(f), nullptr);
    }
}

TEST(AudioStart, RefusalsCarryTheirCause) {
    struct Case {
        std::string name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*arrange)(FakeAudioDevice&);
        std::string message;
        // With `closes`, this tells how far the start got: a bad configuration is refused before
        // opening, a failed open leaves nothing to close, and a failed start must close the stream
        // it had opened.
        int opens;
        int closes;
    };
    const Case cases[] = {
        {"u8", [](FakeAudioDevice& d) { d.config.format = SampleFormat::U8; },
         "the output takes u8 samples, which Orvane does not make", 0, 0},
        {"swapped", [](FakeAudioDevice& d) { d.config.format = SampleFormat::I16Swapped; },
         "the output takes i16 (byte-swapped) samples, which Orvane does not make", 0, 0},
        {"rate 0", [](FakeAudioDevice& d) { d.config.sample_rate = 0; }, "the output device reports no sample rate",
         0, 0},
        {"no device", [](FakeAudioDevice& d) { d.config_error = "there is no sound output device"; },
         "there is no sound output device", 0, 0},
        {"open fails", [](FakeAudioDevice& d) { d.open_error = "busy"; }, "busy", 1, 0},
        {"start fails", [](FakeAudioDevice& d) { d.start_error = "boom"; }, "boom", 1, 1},
    };
    for (const Case& c : cases) {
        // New for each case, so its counters start from zero.
        FakeAudioDevice device;
        c.arrange(device);
        auto output = audio::start_audio_output(device.device(), audio::console_sample_rate);
        ASSERT_FALSE(output) << c.name;
        EXPECT_EQ(output.error().message, c.message) << c.name;
        EXPECT_EQ(device.opens, c.opens) << c.name;
        EXPECT_EQ(device.closes, c.closes) << c.name;
    }
}

TEST(AudioStart, TheStreamOpensWithTheDefaultConfigurationAndClosesWhenDropped) {
    FakeAudioDevice device;
    device.config = {44100, 6, SampleFormat::U16};
    {
        auto output = audio::start_audio_output(device.device(), audio::console_sample_rate);
        ASSERT_TRUE(output);
        EXPECT_EQ(device.opened_with, device.config);
        EXPECT_EQ(output->volume, 1.0f);
        // Ring frames read per device frame, about 0.74 here, before the speed nudge.
        EXPECT_DOUBLE_EQ(output->ring->step, audio::console_sample_rate / 44100.0);
        // Moving must hand over the stream without closing it. Both objects die at the end of this
        // block, and the single close counted after it shows that the emptied one does not close
        // again.
        audio::AudioOutput moved = std::move(*output);
        EXPECT_EQ(device.closes, 0);
    }
    EXPECT_EQ(device.closes, 1);
}

TEST(AudioVolume, HalfScaleSinePeaksFollowTheVolume) {
    for (float volume : {1.0f, 0.5f, 0.0f}) {
        FakeAudioDevice device;
        auto output = audio::start_audio_output(device.device(), audio::console_sample_rate);
        ASSERT_TRUE(output);
        output->volume = volume;
        {
            // Enough queued that the stretcher passes the sound through.
            std::lock_guard guard(output->ring->lock);
            output->ring->frames.assign(2048, {});
        }
        std::vector<std::uint32_t> sine;
        // 32 samples a period put a sample right on each peak, i = 8 giving 16384, or 0.5. Every
        // push restarts the sine, which breaks its phase but leaves the peaks as high.
        for (int i = 0; i < 547; ++i) {
            auto v = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(i * 2.0 * M_PI / 32.0)));
            sine.push_back(packed(v, v));
        }
        // 8 x 547 frames and the 2048 of silence make 6424, more than the roughly 5500 that 8000
        // device frames use, so the ring does not run dry.
        for (int push = 0; push < 8; ++push) push_audio(*output, sine);
        auto samples = device.pull<float>(8000);
        // Skips 3500 stereo device frames: the silence lasts about 3000, and the stretcher's first
        // grain then fades in.
        auto [low, high] = std::minmax_element(samples.begin() + 2 * 3500, samples.end());
        EXPECT_NEAR(*high, 0.5f * volume, 0.003f) << volume;
        EXPECT_NEAR(*low, -0.5f * volume, 0.003f) << volume;
        // The tolerance above would let faint sound through, but volume 0 has to be exact silence.
        if (volume == 0.0f) {
            EXPECT_EQ(*high, 0.0f);
            EXPECT_EQ(*low, 0.0f);
        }
    }
}

// Mute wins over the volume, and the rest is limited to 0 to 1. NaN needs its own care, as
// `std::clamp` would hand it back; here it means silence.
TEST(AudioVolume, TheSettingsVolume) {
    EXPECT_EQ(audio::settings_volume(0.5f, false), 0.5f);
    EXPECT_EQ(audio::settings_volume(0.5f, true), 0.0f);
    EXPECT_EQ(audio::settings_volume(3.0f, false), 1.0f);
    EXPECT_EQ(audio::settings_volume(-1.0f, false), 0.0f);
    EXPECT_EQ(audio::settings_volume(std::numeric_limits<float>::quiet_NaN(), false), 0.0f);
}

}  // namespace

namespace {

TEST(AudioStart, AStoppedDeviceIsLoggedOnceAndNothingElseChanges) {
    testkit::LogCapture log("info");
    FakeAudioDevice device;
    auto output = audio::start_audio_output(device.device(), audio::console_sample_rate);
    ASSERT_TRUE(output);
    std::vector<std::uint32_t> frames(547, packed(100, 100));
    push_audio(*output, frames);
    // Two pushes follow the stop but one message is expected, so the report must not repeat with
    // every push. The whole list is compared, so an extra message fails too.
    device.stopped = true;
    push_audio(*output, frames);
    push_audio(*output, frames);
    EXPECT_EQ(log.messages("orvane::audio"), std::vector<std::string>{"sound output, the output device stopped"});
    std::lock_guard guard(output->ring->lock);
    // The first push alone is below the 640 frames a first grain waits for, so what is queued here
    // came from pushes made after the stop.
    EXPECT_GT(output->ring->frames.size(), 0u);  // the pushes went on
}

}  // namespace
