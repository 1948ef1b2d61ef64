// The host microphone on SDL's disk driver, which captures from a raw file
// in real time; and a machine sampling mic:u from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "orvane/audio/device.h"
#include "orvane/microphone/host_microphone.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/machine.h"
#include "orvane_core/memory/physical.h"
#include "orvane_core/services/mic.h"
#include "testkit/sound.h"
#include "testkit/testkit.h"

namespace {

namespace audio = orvane::audio;
namespace core = orvane_core;
using orvane::microphone::HostMicrophone;

// The device's handler fills the ring from another thread, so even its size is read under the
// lock.
std::size_t queued(HostMicrophone& mic) {
    std::lock_guard guard(mic.shared->lock);
    return mic.shared->samples.size();
}

// Polls every 2 ms, because the disk driver delivers in real time: 4,800 samples at 48 kHz take
// about 100 ms. The ten seconds bound a capture that never starts, which then shows as false
// rather than a hang.
bool wait_for_queued(HostMicrophone& mic, std::size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queued(mic) < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The disk driver reading 2 s of a 1 kHz sine at half scale, s16 mono at
// 48 kHz, from a file of the test's own.
std::filesystem::path write_tone(const testkit::TempDir& dir) {
    std::string bytes;
    for (int i = 0; i < 96000; ++i) {
        // 16384 is half of 32768, and one period is 48 samples. Sample 12 is the first peak: 16384
        // is 0x4000, pushed low byte first as 00 40.
        auto v = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0)));
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    return dir.write("in.raw", bytes);
}

class DiskCapture : public testing::Test {
protected:
    // Declared first because the file and the environment values below are built from it, and so
    // destroyed last.
    testkit::TempDir dir;
    std::filesystem::path file = write_tone(dir);
    testkit::ScopedEnv driver{"SDL_AUDIODRIVER", "disk"};
    testkit::ScopedEnv in{"SDL_DISKAUDIOFILEIN", file.string()};
    testkit::ScopedEnv out{"SDL_DISKAUDIOFILE", (dir / "out.raw").string()};
    testkit::ScopedEnv rate{"SDL_AUDIO_FREQUENCY", "48000"};
    testkit::ScopedEnv channels{"SDL_AUDIO_CHANNELS", "1"};
    testkit::LogCapture log{"info"};
};

// Scaling by 32767 keeps 1.0 inside the 16-bit range; 0.5 becomes 16384 after rounding.
std::vector<std::int16_t> as_s16(const std::vector<float>& samples) {
    std::vector<std::int16_t> out;
    for (float x : samples) out.push_back(static_cast<std::int16_t>(std::lround(x * 32767.0f)));
    return out;
}

TEST_F(DiskCapture, TheMicrophoneHearsTheFilesTone) {
    HostMicrophone mic(audio::sdl_audio_device(), nullptr, true);
    mic.set_listening(true);
    // The read below passes over about 3000 * 48000 / 32728.498 = 4,400 device samples, so 4,800
    // are enough for it not to run dry.
    ASSERT_TRUE(wait_for_queued(mic, 4800)) << testing::PrintToString(log.messages());
    auto lines = log.messages("orvane::microphone");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("the microphone is on, ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" at 48000 Hz")) << lines[0];
    std::vector<float> heard(3000);
    mic.read(32728.498, heard);
    // The frequency is measured at the rate asked for, not the device's. Samples copied without
    // resampling would measure about 682 Hz here.
    EXPECT_NEAR(testkit::dominant_frequency(as_s16(heard), 32728.498), 1000.0, 10.0);
    EXPECT_NEAR(*std::max_element(heard.begin(), heard.end()), 0.5f, 0.01f);
    mic.set_listening(false);
    // Nothing waits for this line, so switching off has to finish the capture and its logging
    // before it returns.
    EXPECT_EQ(log.messages("orvane::microphone").back(), "the microphone is off");
}

TEST_F(DiskCapture, AMachineSamplesTheToneIntoItsArea) {
    core::Machine machine = core::new_machine(core::default_machine_config());
    constexpr std::uint32_t physical = 0x20100000;
    constexpr std::uint32_t size = 0x9000;  // a 32 KiB area, then the end word
    std::uint32_t block =
        core::kernel::insert_object(machine.kernel, core::kernel::SharedMemory{"mic", std::nullopt, 0, size, physical});
    machine.kernel.objects.slots[block]->refs = 1;
    machine.mic.shared_memory = block;
    machine.mic.shared_memory_size = size;
    core::services::MicSampling sampling;
    sampling.encoding = 3;
    sampling.size = 0x8000;
    sampling.looping = true;
    sampling.next_sample_tick = machine.ticks + 8192;
    machine.mic.sampling = sampling;

    auto host = std::make_unique<HostMicrophone>(audio::sdl_audio_device(), nullptr, true);
    // Ownership moves into the source on the next line; this pointer stays usable until the source
    // is reset at the end.
    HostMicrophone* mic = host.get();
    machine.microphone = orvane::microphone::microphone_source(std::move(host));
    machine.microphone->set_listening(true);
    ASSERT_TRUE(wait_for_queued(*mic, 4800));
    for (int tick = 0; tick < 30; ++tick) {
        // A step takes 160 samples at about 32728 Hz, some 235 of the device's, so 480 cover it.
        // Waiting also holds the machine's steps back to the speed of the capture.
        ASSERT_TRUE(wait_for_queued(*mic, 480)) << tick;
        machine.ticks += core::device_ticks;
        core::services::update_microphone(machine);
    }
    // Thirty steps of 160 two-byte samples make 9,600 bytes, well short of the 32 KiB area, so the
    // looping never overwrites what is read here.
    std::vector<std::uint8_t> bytes(30 * 160 * 2);
    ASSERT_TRUE(core::memory::read_physical(machine.memory.physical, physical, bytes));
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    EXPECT_NEAR(testkit::dominant_frequency(samples, 32728.498046875), 1000.0, 10.0);
    EXPECT_GT(*std::max_element(samples.begin(), samples.end()), 15000);
    machine.microphone.reset();
}

}  // namespace
