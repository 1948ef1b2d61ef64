// The host microphone: what the device's handler queues, how `read`
// resamples and trims, the blow noise, starting and stopping the thread,
// and the device's failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio_fake_device.h"
#include "eventually.h"
#include "orvane/microphone/host_microphone.h"
#include "testkit/testkit.h"

namespace {

using namespace audio_test;
using orvane::microphone::HostMicrophone;

// Copies the ring while holding the lock, so a test compares a snapshot that the handler can't
// change under it.
std::vector<float> queued(HostMicrophone& mic) {
    std::lock_guard guard(mic.shared->lock);
    return {mic.shared->samples.begin(), mic.shared->samples.end()};
}

// The order of the members matters: the microphone is built from the device and the flag, and is
// destroyed before them, so its thread has ended by the time the fake device goes.
struct Listening {
    FakeAudioDevice device;
    std::shared_ptr<std::atomic<bool>> blowing = std::make_shared<std::atomic<bool>>(false);
    HostMicrophone mic{device.device(), blowing, true};

    // The stream is opened on the microphone's own thread, so the call returns before there is
    // anything to deliver to. Tests change the device's configuration before this, since it is
    // read when the stream opens.
    bool start() {
        mic.set_listening(true);
        return orvane_test::eventually([&] { return device.inputs_open.load() == 1; });
    }
};

TEST(HostMicrophone, TheHandlerMixesEachFrameToOneSample) {
    Listening l;
    l.device.input->config.channels = 2;
    ASSERT_TRUE(l.start());
    // Five values are two stereo frames and a half one. The leftover value is averaged over the
    // one channel it has, so it stays 0.25 instead of being halved or dropped.
    ASSERT_TRUE(l.device.deliver(std::vector<float>{0.2f, 0.4f, -0.5f, 0.5f, 0.25f}));
    EXPECT_EQ(queued(l.mic), (std::vector<float>{(0.2f + 0.4f) / 2.0f, 0.0f, 0.25f}));
}

TEST(HostMicrophone, IntegerDevicesAreScaledToOne) {
    struct Case {
        audio::SampleFormat format;
        std::vector<std::uint8_t> bytes;  // one sample
        float expected;
    };
    // The bytes are little-endian. 0xC000 is -16384 as signed, and -16384 / 32768 is -0.5; as
    // unsigned it is 49152, which is 16384 above the middle, so 0.5. 0x40000000 is half of 2^31.
    const Case cases[] = {
        {audio::SampleFormat::I16, {0x00, 0xC0}, -0.5f},
        {audio::SampleFormat::U16, {0x00, 0xC0}, 0.5f},
        {audio::SampleFormat::I32, {0, 0, 0, 0x40}, 0.5f},
    };
    for (const Case& c : cases) {
        Listening l;
        l.device.input->config.format = c.format;
        ASSERT_TRUE(l.start());
        ASSERT_TRUE(l.device.deliver(c.bytes));
        EXPECT_EQ(queued(l.mic), std::vector<float>{c.expected}) << audio::sample_format_name(c.format);
    }
}

TEST(HostMicrophone, TheRingKeepsAtMostOneSecond) {
    Listening l;
    l.device.input->config.sample_rate = 1000;
    ASSERT_TRUE(l.start());
    // Half a second more than the ring holds at 1,000 Hz: the oldest 500 samples go, which leaves
    // number 500 at the front.
    std::vector<float> samples(1500);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    ASSERT_TRUE(l.device.deliver(samples));
    auto ring = queued(l.mic);
    ASSERT_EQ(ring.size(), 1000u);
    EXPECT_EQ(ring.front(), 500.0f);
}

// A microphone with no thread and a ring filled by hand.
struct Scripted {
    FakeAudioDevice device;
    HostMicrophone mic{device.device(), nullptr, true};
    void queue(double rate, std::vector<float> samples) {
        // Sets the rate and the samples together under the lock, as `read` needs both. With no
        // thread running, nothing adds to the ring between two reads.
        std::lock_guard guard(mic.shared->lock);
        mic.shared->device_rate = rate;
        mic.shared->samples.assign(samples.begin(), samples.end());
    }
};

TEST(HostMicrophone, ReadsResampleLinearly) {
    Scripted s;
    std::vector<float> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 0.001f;
    s.queue(48000.0, ramp);
    // A hundred outputs pass over about 147 of the 1,000 samples queued, and 1,000 is far below a
    // quarter of a second, so neither running dry nor trimming interferes.
    std::vector<float> out(100);
    s.mic.read(32728.498046875, out);
    const double step = 48000.0 / 32728.498046875;  // 1.4666...
    EXPECT_NEAR(step, 1.46661, 1e-5);
    for (std::size_t k = 0; k < out.size(); ++k) {
        double phase = step * static_cast<double>(k);
        auto i = static_cast<std::size_t>(phase);
        // For k = 1 the phase is 1.46661: sample 1 plus 0.46661 of the way to sample 2, about
        // 0.0014666. The comparison is exact, so a change in how `read` rounds can fail it.
        float expected = ramp[i] + (ramp[i + 1] - ramp[i]) * static_cast<float>(phase - std::trunc(phase));
        ASSERT_EQ(out[k], expected) << k;
    }
    // What was passed over is dropped; the fraction is carried.
    double end = step * 100.0;
    // The end is at 146.66, so 146 samples are dropped, 854 stay and a phase of about 0.66 is
    // left. Losing that fraction would put a small jump between one read and the next.
    EXPECT_NEAR(s.mic.phase, end - std::trunc(end), 1e-9);
    EXPECT_EQ(queued(s.mic).size(), 1000u - static_cast<std::size_t>(end));
}

TEST(HostMicrophone, AQueueOverAQuarterSecondIsCutToTheNewestTwentieth) {
    Scripted s;
    std::vector<float> samples(20000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    s.queue(48000.0, samples);
    // A fraction left from before the cut. It has to be cleared with the cut, or the first output
    // would be 17600.75.
    s.mic.phase = 0.75;
    std::vector<float> out(1);
    s.mic.read(48000.0, out);
    EXPECT_EQ(out[0], 17600.0f);  // the newest 2,400, from the start
    EXPECT_EQ(queued(s.mic).size(), 2399u);
}

TEST(HostMicrophone, TooLittleQueuedOrNoRateReadsZeros) {
    struct Case {
        double device_rate;
        std::vector<float> samples;
        double rate;
    };
    // In order: one sample, which has no neighbour to interpolate towards; an empty ring; a device
    // whose rate is not known yet; and a request at no rate, where the step would be a division by
    // zero.
    const Case cases[] = {{48000.0, {0.5f}, 32728.0}, {48000.0, {}, 32728.0}, {0.0, {0.5f, 0.5f, 0.5f}, 32728.0},
                          {48000.0, {0.5f, 0.5f, 0.5f}, 0.0}};
    for (const Case& c : cases) {
        Scripted s;
        s.queue(c.device_rate, c.samples);
        s.mic.phase = 0.5;
        // Filled with ones, so that a `read` which returns early without writing its output is
        // caught.
        std::vector<float> out(8, 1.0f);
        s.mic.read(c.rate, out);
        EXPECT_EQ(out, std::vector<float>(8, 0.0f));
    }
}

TEST(HostMicrophone, BlowingWithoutAMicrophoneIsTheSameNoiseEachRun) {
    auto blowing = std::make_shared<std::atomic<bool>>(true);
    FakeAudioDevice device;
    HostMicrophone first(device.device(), blowing, false);
    HostMicrophone second(device.device(), blowing, false);
    std::vector<float> a(1);
    first.read(32728.0, a);
    // The generator's state after exactly one sample. Another seed, or a different number of steps
    // a sample, changes it.
    EXPECT_EQ(first.noise_state, 1015568748u);
    a.resize(4000);
    first.read(32728.0, a);
    // Read in the same two parts as the first microphone, so that both arrays hold noise samples 2
    // to 4,001.
    std::vector<float> b(1);
    second.read(32728.0, b);
    b.resize(4000);
    second.read(32728.0, b);
    EXPECT_EQ(a, b);
    float low = *std::min_element(a.begin(), a.end());
    float high = *std::max_element(a.begin(), a.end());
    EXPECT_GE(low, -0.8f);
    EXPECT_LE(high, 0.8f);
    // The bounds above would also pass for silence; these two ask that the noise comes near both
    // ends of its range.
    EXPECT_LT(low, -0.7f);
    EXPECT_GT(high, 0.7f);
    blowing->store(false);
    first.read(32728.0, a);
    EXPECT_EQ(a, std::vector<float>(4000, 0.0f));
}

TEST(HostMicrophone, SwitchingTheSettingOffStopsTheThreadAndEmptiesTheRing) {
    Listening l;
    ASSERT_TRUE(l.start());
    ASSERT_TRUE(l.device.deliver(std::vector<float>(100, 0.5f)));
    l.mic.allowed = false;
    // The setting is looked at when `set_listening` is called, so a call with true ends a running
    // capture once the setting is off.
    l.mic.set_listening(true);
    EXPECT_FALSE(l.mic.listening());
    // Checked without waiting: the thread has closed its stream by the time the call returns.
    EXPECT_EQ(l.device.inputs_open.load(), 0);
    EXPECT_TRUE(queued(l.mic).empty());
    l.mic.set_listening(true);
    EXPECT_FALSE(l.mic.listening()) << "not allowed";
}

TEST(HostMicrophone, AQuickOffAndOnNeverOpensTwoStreams) {
    Listening l;
    for (int i = 0; i < 5; ++i) {
        l.mic.set_listening(true);
        // Whether this arrives is not checked, since the thread may not have opened its stream
        // yet. Both outcomes must leave the ring empty after switching off.
        l.device.deliver(std::vector<float>(10, 0.5f));
        l.mic.set_listening(false);
        EXPECT_TRUE(queued(l.mic).empty()) << i;
        EXPECT_EQ(l.device.inputs_open.load(), 0) << i;
    }
    l.mic.set_listening(true);
    l.mic.set_listening(true);  // already listening: nothing
    ASSERT_TRUE(orvane_test::eventually([&] { return l.device.inputs_open.load() == 1; }));
    // The highest count seen at once, which catches a brief overlap that the present count would
    // miss.
    EXPECT_LE(l.device.most_inputs_open.load(), 1);
}

TEST(HostMicrophone, DeviceFailuresAreWarningsAndSilence) {
    struct Case {
        const char* name;
        void (*arrange)(FakeAudioDevice&);
        std::string warning;
    };
    // The arranging lambdas capture nothing, so they convert to plain function pointers. Each one
    // spoils a different stage: finding the device, its configuration, its format and starting the
    // stream.
    const Case cases[] = {
        {"no device", [](FakeAudioDevice& d) { d.input.reset(); }, "there is no microphone to listen with"},
        {"no configuration", [](FakeAudioDevice& d) { d.input_error = "busy"; }, "the microphone can't be opened, busy"},
        {"a format not taken", [](FakeAudioDevice& d) { d.input->config.format = audio::SampleFormat::U8; },
         "the microphone can't be opened, it gives u8 samples, which Orvane does not take"},
        {"a stream that does not start", [](FakeAudioDevice& d) { d.start_error = "gone"; },
         "the microphone can't be opened, gone"},
    };
    for (const Case& c : cases) {
        testkit::LogCapture log("info");
        Listening l;
        // Done before listening starts, because the device is asked on the thread and not when the
        // microphone is made.
        c.arrange(l.device);
        l.mic.set_listening(true);
        ASSERT_TRUE(orvane_test::eventually([&] { return !log.messages("orvane::microphone").empty(); })) << c.name;
        // The whole log is compared, so a failed start must not also say that the microphone went
        // on or off.
        EXPECT_EQ(log.messages("orvane::microphone"), std::vector<std::string>{c.warning}) << c.name;
        EXPECT_TRUE(l.mic.listening()) << "the flag stays until switched off: " << c.name;
        std::vector<float> out(4, 1.0f);
        l.mic.read(32728.0, out);
        EXPECT_EQ(out, std::vector<float>(4, 0.0f)) << c.name;
        EXPECT_EQ(l.device.inputs_open.load(), 0) << c.name;
    }
}

TEST(HostMicrophone, ADeviceThatStopsEndsTheCapture) {
    testkit::LogCapture log("info");
    Listening l;
    ASSERT_TRUE(l.start());
    // Nobody calls `set_listening(false)` here; the thread has to notice the stop by itself and
    // close the stream.
    l.device.input_stopped = true;
    ASSERT_TRUE(orvane_test::eventually([&] { return l.device.inputs_open.load() == 0; }));
    EXPECT_EQ(log.messages("orvane::microphone"),
              (std::vector<std::string>{"the microphone is on, Test microphone at 48000 Hz",
                                        "the microphone, the input device stopped", "the microphone is off"}));
}

TEST(HostMicrophone, AsTheMachinesSource) {
    FakeAudioDevice device;
    auto owned = std::make_unique<HostMicrophone>(device.device(), nullptr, true);
    auto source = orvane::microphone::microphone_source(std::move(owned));
    source.set_listening(true);
    ASSERT_TRUE(orvane_test::eventually([&] { return device.inputs_open.load() == 1; }));
    {
        // Takes the source over and destroys it at the closing brace. The moved-from `source`
        // outlives it and is destroyed at the end of the test.
        auto moved = std::move(source);
    }  // dropping stops listening first
    EXPECT_EQ(device.inputs_open.load(), 0);
}

}  // namespace
