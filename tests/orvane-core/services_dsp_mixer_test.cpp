// The mixer's sums, the aux buses through the intermediate mix, and guest
// input the engine must survive.
#include <gtest/gtest.h>

#include <limits>

#include "dsp_fixture.h"
#include "testkit/counting_allocator.h"

namespace dsp_test {
namespace {

constexpr std::uint16_t pcm16_mono = 0x0005;
constexpr std::uint16_t adpcm_mono = 0x0009;

// The three volumes are the master, then the returns of aux 0 and aux 1; they scale buses 0, 1 and
// 2 in that order. A channel that no value names stays at zero.
struct MixCase {
    const char* name;
    std::uint16_t mode;  // the output-mode word
    std::array<float, 3> volumes;
    // (bus, channel, value) set on every frame
    std::vector<std::tuple<std::size_t, std::size_t, std::int32_t>> values;
    svc::StereoSample out;
};

// In stereo, channels 0 and 2 add up on the left, so 20000 + 20000 clamps to 32767. Mono gives
// both sides half the sum of the four channels: 4 * 1000 becomes 2000. The running sum is clamped
// after each bus: the huge value becomes 32767 and 32767 - 100 is 32667, where a single clamp at
// the end would give 32767.
TEST(DspMixer, Sums) {
    const MixCase cases[] = {
        {"initial volumes are silent", 1, {0, 0, 0}, {{0, 0, 20000}, {1, 1, 5}}, {0, 0}},
        {"stereo saturates left", 1, {1, 0, 0}, {{0, 0, 20000}, {0, 2, 20000}}, {32767, 0}},
        {"mono halves four channels", 0, {1, 0, 0}, {{0, 0, 1000}, {0, 1, 1000}, {0, 2, 1000}, {0, 3, 1000}}, {2000, 2000}},
        {"negative saturates", 1, {1, 0, 0}, {{0, 1, -40000}}, {0, -32768}},
        {"bus sums saturate", 1, {1, 1, 0}, {{0, 0, 30000}, {1, 0, 10000}}, {32767, 0}},
        {"volumes scale", 1, {0.5f, 0, 2.0f}, {{0, 0, 1000}, {2, 1, 1000}}, {500, 2000}},
        {"huge bus value saturates per bus", 1, {1, 1, 0}, {{0, 0, std::numeric_limits<std::int32_t>::max()}, {1, 0, -100}}, {32667, 0}},
    };
    for (const MixCase& c : cases) {
        // The mixer keeps its volumes and output mode from one call to the next, so each case
        // needs a machine of its own.
        DspMachine m;
        m.ram.master_volume(c.volumes[0]);
        m.ram.aux_return(0, c.volumes[1]);
        m.ram.aux_return(1, c.volumes[2]);
        m.ram.output_mode(c.mode);
        svc::BusBuffers buses{};
        for (auto [b, ch, value] : c.values) {
            for (std::size_t k = 0; k < svc::dsp_frame_samples; ++k) buses[svc::bus_index(b, ch, k)] = value;
        }
        // Region 1 is the one read here, so the results land in region 0, the region whose
        // addresses dsp_structure_address gives.
        svc::FrameSamples out = svc::mix_dsp_output(m.memory(), m.machine.dsp.mixer, {}, 1, buses);
        EXPECT_EQ(out[0], c.out) << c.name;
        // Samples 0 and 159 are the two ends of the frame, so a loop that starts late or stops
        // early is caught.
        EXPECT_EQ(out[159], c.out) << c.name;
        // The write region's final samples hold the same frames.
        std::uint32_t final_samples = svc::dsp_structure_address(svc::DspStructureId::FinalSamples);
        EXPECT_EQ(static_cast<std::int16_t>(mem::interp_read16(m.memory(), final_samples)), c.out.left) << c.name;
        EXPECT_EQ(static_cast<std::int16_t>(mem::interp_read16(m.memory(), final_samples + 2)), c.out.right) << c.name;
    }
}

// With an aux bus enabled, its voices no longer go straight to the output. They are written to the
// intermediate mix in the write region, and the output takes whatever the read region's mix holds
// instead, which gives the game a chance to process the samples in between.
TEST(DspMixer, EnabledAuxPlaysTheIntermediateMixAndSendsTheVoices) {
    DspMachine m;
    m.ram.master_volume(1.0f);
    m.ram.aux_return(0, 1.0f);
    m.ram.aux_enable(0, 1);
    svc::BusBuffers buses{};
    for (std::size_t k = 0; k < svc::dsp_frame_samples; ++k) {
        buses[svc::bus_index(0, 0, k)] = 100;
        buses[svc::bus_index(1, 0, k)] = 7000;
        buses[svc::bus_index(1, 3, k)] = -9;
    }
    svc::FrameSamples out = svc::mix_dsp_output(m.memory(), m.machine.dsp.mixer, {}, 1, buses);
    EXPECT_EQ(out[5], (svc::StereoSample{100, 0}));  // the read region's mix is zeros
    std::uint32_t mix = svc::dsp_structure_address(svc::DspStructureId::IntermediateMix);
    EXPECT_EQ(mem::interp_read32(m.memory(), mix + 4 * 5), 7000u);
    // One channel is 160 words of 4 bytes, or 640 bytes, so this is the last sample of channel 3.
    // Memory is read as unsigned, hence the cast of -9.
    EXPECT_EQ(mem::interp_read32(m.memory(), mix + 3 * 640 + 4 * 159), static_cast<std::uint32_t>(-9));
    // What the game writes back into the read region is heard.
    std::uint32_t read_mix = svc::in_region(mix, 1);
    mem::interp_write32(m.memory(), read_mix + 4 * 5, 250);
    out = svc::mix_dsp_output(m.memory(), m.machine.dsp.mixer, {}, 1, buses);
    // Bus 0 still gives 100 and the returned 250 is added at volume 1. The 7000 in the caller's
    // buffer is again sent out, not heard.
    EXPECT_EQ(out[5], (svc::StereoSample{350, 0}));
    // The mixer's own copy of the bus holds the returned samples, not the 7000 the voices
    // produced.
    EXPECT_EQ(m.machine.dsp.mixer.buses[svc::bus_index(1, 0, 5)], 250);
}

// Five mixes give three log lines: one for each change of mode, none for the repeated mode, and
// one for the last call, where a volume and an aux switch change together.
TEST(DspMixer, OutputModeWordAndTheDebugLineOncePerChange) {
    DspMachine m;
    testkit::LogCapture log("debug");
    svc::BusBuffers buses{};
    m.ram.output_mode(0);
    svc::mix_dsp_output(m.memory(), m.machine.dsp.mixer, {}, 1, buses);
    EXPECT_EQ(m.machine.dsp.mixer.output, svc::ChannelMode::Mono);
    m.ram.output_mode(2);
    svc::mix_dsp_output(m.memory(), m.machine.dsp.mixer, {}, 1, buses);
    EXPECT_EQ(m.machine.dsp.mixer.output, svc::ChannelMode::Stereo);
    // The same value again changes nothing and logs nothing.
    m.ram.output_mode(2);
    svc::mix_dsp_output(m.memory(), m.machine.dsp.mixer, {}, 1, buses);
    svc::mix_dsp_output(m.memory(), m.machine.dsp.mixer, {}, 1, buses);
    m.ram.master_volume(0.5f);
    m.ram.aux_enable(1, 1);
    svc::mix_dsp_output(m.memory(), m.machine.dsp.mixer, {}, 1, buses);
    EXPECT_EQ(log.messages(svc::dsp_mixer_log_target),
              (std::vector<std::string>{"dsp: mixer volumes [0, 0, 0], aux buses [false, false], Mono output",
                                        "dsp: mixer volumes [0, 0, 0], aux buses [false, false], Stereo output",
                                        "dsp: mixer volumes [0.5, 0, 0], aux buses [false, true], Stereo output"}));
    EXPECT_EQ(mem::interp_read32(m.memory(), svc::in_region(m.ram.mixer(), 0) + svc::mixer_config::dirty), 0u);
}

// Voice 23 is the last of the 24, so the default rate is seen to reach the end of the array. At
// volume zero a title hears nothing until it sets the master volume.
TEST(DspMixer, NewMachineStartsStereoAtVolumeZero) {
    DspMachine m;
    EXPECT_EQ(m.machine.dsp.mixer.output, svc::ChannelMode::Stereo);
    EXPECT_EQ(m.machine.dsp.mixer.master_volume, 0.0f);
    EXPECT_EQ(m.machine.dsp.voices.size(), 24u);
    EXPECT_EQ(m.machine.dsp.voices[23].rate, 1.0);
}

TEST(DspMixer, VoiceThroughTheWholeFrame) {
    DspMachine m;
    m.put_s16(samples_at, std::vector<std::int16_t>(400, 1200));
    m.ram.embedded(0, pcm16_mono, {samples_at, 400, 1});
    m.ram.gains(0, 0, {0.5f, 0.25f, 0, 0});
    m.ram.enable(0, true);
    m.ram.master_volume(1.0f);
    // The first frame only sets the voice up; the second plays it. With a constant 1200, gains of
    // 0.5 and 0.25 give 600 and 300.
    m.frame();
    svc::FrameSamples out = m.frame();
    EXPECT_EQ(out[10], (svc::StereoSample{600, 300}));
}

// Guest input the engine must take without undefined behaviour.

TEST(DspBadInput, ExtremeAdpcmCoefficientsAndHistory) {
    // Headers 0x0F and 0x1F alternate between coefficient pairs 0 and 1 at scale 15, and the data
    // nibbles are the extremes 7 and -8. For the first sample the history products add up to
    // -32768 * 32767 - 32767 * 32767 = -2147385345, already close to the lowest 32-bit value
    // before a nibble is added. Only the count is checked: 1000 frames of 14 samples.
    DspMachine m;
    std::array<std::int16_t, 16> coefficients{};
    for (std::size_t i = 0; i < 16; ++i) coefficients[i] = i % 2 == 0 ? 32767 : -32767;
    coefficients[2] = -32767;
    coefficients[3] = 32767;
    std::vector<std::uint8_t> frames;
    for (int f = 0; f < 1000; ++f) {
        frames.push_back(static_cast<std::uint8_t>(f % 2 == 0 ? 0x0F : 0x1F));
        for (int b = 0; b < 7; ++b) frames.push_back(f % 3 == 0 ? 0x77 : 0x88);
    }
    m.put(samples_at, frames);
    m.ram.coefficients(0, coefficients);
    m.ram.embedded(0, adpcm_mono, {samples_at, 14000, 1, false, std::pair<std::int16_t, std::int16_t>{-32768, 32767}});
    m.ram.enable(0, true);
    m.voices_frame();
    EXPECT_EQ(m.voice(0).decoded.size(), 14000u);
}

TEST(DspBadInput, ExtremeFilterCoefficientsOnFullScale) {
    DspMachine m;
    std::vector<std::int16_t> samples;
    for (int k = 0; k < 400; ++k) samples.push_back(k % 2 == 0 ? 32767 : -32768);
    m.put_s16(samples_at, samples);
    m.ram.embedded(0, pcm16_mono, {samples_at, 400, 1});
    // -32768 * -32768 is 2^30, so two such products added together no longer fit a signed 32-bit
    // sum, and the biquad adds five. The results must clamp to 16 bits, as the two samples checked
    // below show.
    m.ram.simple_filter(0, -32768, -32768);
    m.ram.biquad_filter(0, -32768, -32768, -32768, -32768, -32768);
    m.ram.enable(0, true);
    m.voices_frame();
    m.voices_frame();
    EXPECT_EQ(m.voice(0).output[0].left, 32767);
    EXPECT_EQ(m.voice(0).output[1].left, -32768);
    // One more frame runs on the saturated filter history that the last one left behind.
    m.voices_frame();
}

TEST(DspBadInput, HugeGainsSaturateEachContributionThenTheBusWraps) {
    DspMachine m;
    std::vector<std::int16_t> samples;
    for (int k = 0; k < 400; ++k) samples.push_back(k % 2 == 0 ? 32767 : -32768);
    m.put_s16(samples_at, samples);
    for (std::uint32_t v : {0u, 1u}) {
        m.ram.embedded(v, pcm16_mono, {samples_at, 400, 1});
        // 32767 * 3.4e38 is beyond the float range, so a plain conversion to an integer would be
        // undefined; each contribution must be clamped to 32 bits first.
        m.ram.gains(v, 0, {3.4e38f, -3.4e38f, 0, 0});
        m.ram.enable(v, true);
    }
    m.ram.master_volume(3.4e38f);
    m.frame();
    svc::FrameSamples out = m.frame();
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
    // Two contributions of the 32-bit maximum wrap to -2, and two of the minimum wrap to 0. The
    // expected values are worked out in unsigned arithmetic because signed overflow is undefined.
    EXPECT_EQ(m.bus(0, 0, 0), static_cast<std::int32_t>(2u * static_cast<std::uint32_t>(max)));  // -2
    EXPECT_EQ(m.bus(0, 0, 1), static_cast<std::int32_t>(2u * static_cast<std::uint32_t>(min)));  // 0
    EXPECT_EQ(m.bus(0, 1, 0), 0);
    // The wrapped -2 times the huge master volume clamps to -32768, while the wrapped 0 stays 0 at
    // any finite volume.
    EXPECT_EQ(out[0].left, -32768);
    EXPECT_EQ(out[1].left, 0);
    // A ramp across the whole float range on the next frame.
    for (std::uint32_t v : {0u, 1u}) m.ram.gains(v, 0, {-3.4e38f, 3.4e38f, 0, 0});
    // Going from 3.4e38 to -3.4e38 is a difference of 6.8e38, which a float cannot hold. No value
    // is checked; the frame only has to run.
    m.frame();
}

TEST(DspBadInput, HugeAdpcmCountIsSilentWithoutAHugeAllocation) {
    DspMachine m;
    testkit::LogCapture log("debug");
    m.ram.embedded(0, adpcm_mono, {samples_at, 0xFFFFFFFF, 1});
    m.ram.gains(0, 0, {1, 1, 1, 1});
    m.ram.enable(0, true);
    // Marked after the set-up, so that the allocations of the machine and the log capture are not
    // counted.
    testkit::mark_allocations();
    m.voices_frame();
    m.voices_frame();
    // At 8 bytes for 14 samples the count asks for about 2.4 GB of input. The range has to be
    // refused before a list of that size is reserved, so no single allocation may exceed 1 MiB.
    EXPECT_LE(testkit::allocations_since_mark().largest, std::size_t{1} << 20);
    EXPECT_TRUE(log.contains(fmt::format("dsp: an ADPCM buffer at 0x{:08X} is not in memory", samples_at)));
    EXPECT_TRUE(m.voice(0).decoded.empty());
    EXPECT_EQ(m.bus(0, 0, 0), 0);
}

TEST(DspBadInput, UnmappedConfigurationPageReadsZeroAndTheRestStillMixes) {
    DspMachine m;
    // Region 1's voice configurations span three pages; the middle one goes.
    mem::unmap_range(m.memory(), 0x1FF74000, mem::page_size);
    m.put_s16(samples_at, std::vector<std::int16_t>(400, 800));
    m.ram.embedded(0, pcm16_mono, {samples_at, 400, 1});
    m.ram.gains(0, 0, {1, 0, 0, 0});
    m.ram.enable(0, true);
    m.ram.embedded(10, pcm16_mono, {samples_at, 400, 2});  // dropped: its page is gone
    m.ram.enable(10, true);
    m.voices_frame();
    m.voices_frame();
    // Voice 0 lies before the removed page, so it plays at gain 1 as usual. Voice 10's
    // configuration reads as zeros, which leaves it disabled with nothing queued.
    EXPECT_EQ(m.bus(0, 0, 0), 800);
    EXPECT_FALSE(m.voice(10).enabled);
    EXPECT_TRUE(m.voice(10).queue.empty());
}

}  // namespace
}  // namespace dsp_test
