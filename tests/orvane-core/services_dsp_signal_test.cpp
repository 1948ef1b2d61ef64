// The DSP RAM layout and one voice's signal path: sample formats, ADPCM,
// stepping, filters, ramps and the bus sums.
#include <gtest/gtest.h>

#include <functional>

#include "dsp_fixture.h"

namespace dsp_test {
namespace {

using testkit::DspBufferSpec;

// The intermediate mix is 0x1400 bytes, two aux buses of 4 channels by 160 words, and ends where
// the voice configurations begin. The final samples are 160 stereo pairs, 0x280 bytes, and end at
// the address that 0x8680 converts to. A wrong size or base breaks one of these joins.
TEST(DspLayout, StructuresMeetWhereTheLayoutSays) {
    using svc::DspStructureId;
    EXPECT_EQ(svc::dsp_structure_address(DspStructureId::IntermediateMix), 0x1FF52924u);
    EXPECT_EQ(svc::dsp_structure_address(DspStructureId::IntermediateMix) +
                  svc::dsp_structure_size(DspStructureId::IntermediateMix),
              0x1FF53D24u);
    EXPECT_EQ(svc::dsp_structure_address(DspStructureId::VoiceConfigs), 0x1FF53D24u);
    EXPECT_EQ(svc::dsp_structure_address(DspStructureId::FinalSamples), 0x1FF50A80u);
    EXPECT_EQ(svc::dsp_structure_address(DspStructureId::FinalSamples) +
                  svc::dsp_structure_size(DspStructureId::FinalSamples),
              0x1FF50D00u);
    EXPECT_EQ(svc::dsp_to_guest(0x8680), 0x1FF50D00u);
    EXPECT_EQ(svc::dsp_structure_address(DspStructureId::FrameCounter), 0x1FF57FFEu);
    EXPECT_EQ(svc::dsp_structure_address(DspStructureId::MixerConfig), 0x1FF52860u);
    EXPECT_EQ(svc::dsp_structure_address(DspStructureId::AdpcmCoefficients), 0x1FF54F24u);
}

// Each half is little-endian by itself but the high half comes first, so an ordinary 32-bit read
// of these bytes would give 0x00020001.
TEST(DspLayout, DspU32IsHighHalfFirst) {
    DspMachine m;
    svc::write_dsp_u32(m.memory(), 0x1FF50000, 0x00010002);
    std::array<std::uint8_t, 4> bytes{};
    mem::read_bytes(m.memory(), 0x1FF50000, bytes);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{0x01, 0x00, 0x02, 0x00}));
    EXPECT_EQ(svc::read_dsp_u32(m.memory(), 0x1FF50000), 0x00010002u);
}

// The low two bits tell mono (1) from stereo (2), and the next two give the sample format: 0 for
// PCM8, 2 for ADPCM. Both 1 and 3 there read as PCM16, which is why 0x0006 and 0x000E give the
// same result.
TEST(DspLayout, FormatWords) {
    struct Case {
        std::uint16_t word;
        svc::DspFormat format;
    };
    const Case cases[] = {
        {0x0009, {svc::SampleFormat::Adpcm, false}},
        {0x0006, {svc::SampleFormat::Pcm16, true}},
        {0x000E, {svc::SampleFormat::Pcm16, true}},
        {0x0001, {svc::SampleFormat::Pcm8, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(svc::dsp_format_of(c.word), c.format) << c.word;
}

constexpr std::uint16_t pcm8_mono = 0x0001;
constexpr std::uint16_t pcm16_mono = 0x0005;
constexpr std::uint16_t pcm16_stereo = 0x0006;
constexpr std::uint16_t adpcm_mono = 0x0009;

// Taken from the size of the memory actually allocated, so the edge tests hold for whatever amount
// the machine has.
std::uint32_t fcram_end(DspMachine& m) {
    return mem::fcram_base + static_cast<std::uint32_t>(m.machine.memory.physical.fcram.size());
}

// Queues one embedded buffer on voice 0, enables it, runs the set-up frame
// and the first playing frame, and gives that frame's left samples.
std::vector<std::int16_t> play(DspMachine& m, std::uint16_t format, DspBufferSpec buffer,
                               const std::function<void(DspMachine&)>& setup = {}, std::size_t count = 8) {
    m.ram.embedded(0, format, buffer);
    m.ram.enable(0, true);
    // Runs after the buffer and the enable are written but before the first frame, so its settings
    // are already in force when the voice starts and may replace what was written above.
    if (setup) setup(m);
    m.voices_frame();
    m.voices_frame();
    return m.left(0, count);
}

// 0x80 is -128, and times 256 that is -32768; 0x7F gives 127 * 256 = 32512. The fourth value lies
// past the three samples and is silence.
TEST(DspSignal, Pcm8WidensBySigned256) {
    DspMachine m;
    m.put(samples_at, std::vector<std::uint8_t>{0x80, 0x7F, 0xFF});
    auto out = play(m, pcm8_mono, {samples_at, 3, 1}, {}, 4);
    EXPECT_EQ(out, (std::vector<std::int16_t>{-32768, 32512, -256, 0}));
}

// The buffer starts two bytes in, yet the first sample heard is 111 and not 222: the address is
// rounded down before reading.
TEST(DspSignal, Pcm16ReadsFromTheAddressWithLowBitsCleared) {
    DspMachine m;
    m.put_s16(samples_at, {111, 222, 333});
    auto out = play(m, pcm16_mono, {samples_at + 2, 3, 1}, {}, 3);
    EXPECT_EQ(out, (std::vector<std::int16_t>{111, 222, 333}));
}

TEST(DspSignal, StereoPcm16TakesRightFromTheSecondHalf) {
    DspMachine m;
    m.put_s16(samples_at, {100, -100, 200, -200});
    // The count is in stereo frames, so 2 covers the four values, stored as left and right in
    // turn.
    play(m, pcm16_stereo, {samples_at, 2, 1});
    EXPECT_EQ(m.voice(0).output[1], (svc::StereoSample{200, -200}));
}

struct AdpcmCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t count;
    std::vector<std::int16_t> decoded;
};

// No coefficients are set, so the history adds nothing and a sample is its nibble shifted by the
// scale: 1 << 11 = 2048. The high nibble comes first. Rounding adds half a unit before the shift,
// so nibble -8 at scale 0 is (-16384 + 1024) >> 11, which floors -7.5 to -8.
TEST(DspSignal, AdpcmFrames) {
    const AdpcmCase cases[] = {
        {"zero header and data", {0x00, 0, 0, 0, 0, 0, 0, 0}, 14, std::vector<std::int16_t>(14, 0)},
        {"scale 11, first nibble 1", {0x0B, 0x10, 0, 0, 0, 0, 0, 0}, 2, {2048, 0}},
        {"scale 0, nibble -8 rounds", {0x00, 0x80, 0, 0, 0, 0, 0, 0}, 1, {-8}},
    };
    for (const AdpcmCase& c : cases) {
        DspMachine m;
        m.put(samples_at, c.bytes);
        play(m, adpcm_mono, {samples_at, c.count, 1});
        EXPECT_EQ(m.voice(0).decoded, c.decoded) << c.name;
    }
}

TEST(DspSignal, AdpcmUsesThePairTheHeaderNamesAndItsHistory) {
    DspMachine m;
    // Pair 1 = (2048, 0): each sample repeats the previous one (2048 * y1 >> 11).
    std::array<std::int16_t, 16> coefficients{};
    coefficients[2] = 2048;
    // Header 0x90 has 9 in its high nibble; without the top bit that is 1, which selects
    // coefficients 2 and 3.
    m.put(samples_at, std::vector<std::uint8_t>{0x90, 0x00, 0, 0, 0, 0, 0, 0});  // bit 7 ignored
    play(m, adpcm_mono, {samples_at, 3, 1, false, std::pair<std::int16_t, std::int16_t>{500, 0}},
         [&](DspMachine& mm) { mm.ram.coefficients(0, coefficients); });
    EXPECT_EQ(m.voice(0).decoded, (std::vector<std::int16_t>{500, 500, 500}));
    // The history holds the last two decoded samples, so the next buffer can go on from them.
    EXPECT_EQ(m.voice(0).adpcm_history, (svc::AdpcmHistory{500, 500}));
}

// ADPCM is read in whole 8-byte frames of 14 samples, so sample 15 needs a second frame. Twelve
// bytes would hold its header and nibble, but the full 16 are required and the buffer is refused
// whole.
TEST(DspSignal, FifteenAdpcmSamplesReadSixteenBytes) {
    DspMachine m;
    std::uint32_t end = fcram_end(m);
    // Exactly 16 bytes before the end fits; one byte later does not.
    play(m, adpcm_mono, {end - 16, 15, 1});
    EXPECT_EQ(m.voice(0).decoded.size(), 15u);

    DspMachine late;
    testkit::LogCapture log("debug");
    play(late, adpcm_mono, {end - 12, 15, 1});
    EXPECT_TRUE(late.voice(0).decoded.empty());
    EXPECT_TRUE(log.contains(fmt::format("dsp: an ADPCM buffer at 0x{:08X} is not in memory", end - 12)));
}

TEST(DspSignal, AdpcmBufferStartedAgainIsNotDecodedAgain) {
    DspMachine m;
    std::array<std::int16_t, 16> coefficients{};
    coefficients[0] = 1024;
    m.put(samples_at, std::vector<std::uint8_t>{0x05, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE});
    m.ram.coefficients(0, coefficients);
    // Looping, with its own history: every start begins from the same state.
    play(m, adpcm_mono, {samples_at, 14, 1, true, std::pair<std::int16_t, std::int16_t>{100, -50}});
    // Without a cache entry from the first decode, the checks below would say nothing about reuse.
    ASSERT_TRUE(m.voice(0).adpcm_cache);
    std::vector<std::int16_t> first = m.voice(0).decoded;
    svc::AdpcmHistory after = m.voice(0).adpcm_history;
    // The decoded list is marked; a fresh decode would overwrite the mark.
    m.voice(0).decoded[0] = 12345;
    // Cleared so that the check below proves that a start from the cache also restores the history
    // the decode ended with.
    m.voice(0).adpcm_history = {0, 0};
    ASSERT_TRUE(svc::start_next_buffer(m.voice(0), m.memory().physical));
    EXPECT_EQ(m.voice(0).decoded[0], 12345);
    EXPECT_EQ(m.voice(0).adpcm_history, after);
    // Changed bytes decode again.
    m.put(samples_at + 1, std::vector<std::uint8_t>{0x77});
    m.voice(0).adpcm_history = {0, 0};
    // The cache is checked against the bytes in memory and not just the address. A game that
    // refills a looping buffer in place would otherwise keep hearing the old sound.
    ASSERT_TRUE(svc::start_next_buffer(m.voice(0), m.memory().physical));
    EXPECT_NE(m.voice(0).decoded[0], 12345);
    EXPECT_NE(m.voice(0).decoded, first);
}

struct StepCase {
    const char* name;
    float rate;
    std::uint8_t interpolation;
    std::vector<std::int16_t> samples;
    std::vector<std::int16_t> out;
};

// At half rate every second output falls between two samples. Linear gives (0 - 1001) / 2 =
// -500.5, cut toward zero to -500, while no interpolation repeats the earlier sample. The last
// sample has no neighbour and is held. The polyphase setting gives the same midpoint as linear:
// 500.
TEST(DspSignal, SteppingAndInterpolation) {
    const StepCase cases[] = {
        {"half rate, linear", 0.5f, 1, {0, -1001, 3}, {0, -500, -1001, -499, 3, 3}},
        {"half rate, none", 0.5f, 2, {0, -1001, 3}, {0, 0, -1001, -1001, 3, 3}},
        {"half rate, polyphase interpolates", 0.5f, 0, {0, 1001}, {0, 500, 1001, 1001}},
        {"double rate over five samples", 2.0f, 2, {10, 20, 30, 40, 50}, {10, 30, 50, 0}},
    };
    for (const StepCase& c : cases) {
        DspMachine m;
        m.put_s16(samples_at, c.samples);
        auto out = play(m, pcm16_mono, {samples_at, static_cast<std::uint32_t>(c.samples.size()), 1},
                        [&](DspMachine& mm) {
                            mm.ram.rate(0, c.rate);
                            mm.ram.interpolation(0, c.interpolation);
                        },
                        c.out.size());
        EXPECT_EQ(out, c.out) << c.name;
    }
}

// Output is taken at positions 0, 2 and 4, and the next step lands on 6, one past the five
// samples; that is the 1.0 left in the fraction.
TEST(DspSignal, DoubleRateBufferLastsThreeFramesEndingOnTheLastSample) {
    DspMachine m;
    m.put_s16(samples_at, {10, 20, 30, 40, 50});
    play(m, pcm16_mono, {samples_at, 5, 1}, [](DspMachine& mm) { mm.ram.rate(0, 2.0f); });
    EXPECT_EQ(m.voice(0).samples_left, 0u);
    EXPECT_EQ(m.voice(0).fraction, 1.0);  // the overshoot, dropped when the next buffer starts
}

TEST(DspSignal, RampFromZeroToOneOnAConstant) {
    DspMachine m;
    m.put_s16(samples_at, std::vector<std::int16_t>(400, 1000));
    // Played at gain zero first, so that the gain set next has a ramp to run from 0 to 1.
    play(m, pcm16_mono, {samples_at, 400, 1});
    m.ram.gains(0, 0, {1.0f, 0, 0, 0});
    m.voices_frame();
    EXPECT_EQ(m.bus(0, 0, 0), 0);
    // The gain at sample k is k / 159: 1000 / 159 is 6.29, cut to 6, and sample 159 reaches the
    // full 1000. Dividing by 160 would stop at 993.
    EXPECT_EQ(m.bus(0, 0, 1), 6);
    EXPECT_EQ(m.bus(0, 0, 159), 1000);
    EXPECT_EQ(m.bus(0, 1, 159), 0);
    // The ramp is taken once: the next frame is at the gain.
    m.voices_frame();
    EXPECT_EQ(m.bus(0, 0, 0), 1000);
}

// Left is 100 and right is -300, so the four gains give 100 * 1, -300 * 2, 100 * 0.5 and -300 *
// 0.25. The different signs show at once if a channel takes the wrong side.
TEST(DspSignal, GainsSendLeftToEvenAndRightToOddChannels) {
    DspMachine m;
    std::vector<std::int16_t> frames;
    for (int k = 0; k < 400; ++k) {
        frames.push_back(100);
        frames.push_back(-300);
    }
    m.put_s16(samples_at, frames);
    m.ram.gains(0, 2, {1.0f, 2.0f, 0.5f, 0.25f});
    play(m, pcm16_stereo, {samples_at, 400, 1});
    m.voices_frame();
    EXPECT_EQ(m.bus(2, 0, 10), 100);
    EXPECT_EQ(m.bus(2, 1, 10), -600);
    EXPECT_EQ(m.bus(2, 2, 10), 50);
    EXPECT_EQ(m.bus(2, 3, 10), -75);
}

TEST(DspSignal, DefaultFiltersPassSamplesUnchanged) {
    DspMachine m;
    std::vector<std::int16_t> samples{32767, -32768, 1234, -1, 0, 7};
    m.put_s16(samples_at, samples);
    // Switches both filters on without giving coefficients, so what is tested is the state they
    // start in. The full-scale samples would expose a gain that is off by a single step.
    auto out = play(m, pcm16_mono, {samples_at, 6, 1}, [](DspMachine& mm) { mm.ram.filter_enables(0, 3); }, 6);
    EXPECT_TRUE(m.voice(0).simple_filter && m.voice(0).biquad_filter);
    EXPECT_EQ(out, samples);
}

TEST(DspSignal, FiltersFeedBackTheirOutput) {
    DspMachine m;
    m.put_s16(samples_at, {1000, 0, 0});
    // y = (16384 x + 16384 y1) >> 15: 500, 250, 125.
    auto out = play(m, pcm16_mono, {samples_at, 3, 1}, [](DspMachine& mm) { mm.ram.simple_filter(0, 16384, 16384); }, 3);
    EXPECT_EQ(out, (std::vector<std::int16_t>{500, 250, 125}));
    // Biquad y = (b0 x + a1 y1) >> 14 with the feedback added.
    DspMachine b;
    b.put_s16(samples_at, {1000, 0, 0});
    // The two filters scale differently: 16384 is a half in the simple filter, which shifts by 15,
    // but exactly one here, where the shift is 14. The feedback of 8192 is a half, giving 1000,
    // 500, 250.
    out = play(b, pcm16_mono, {samples_at, 3, 1}, [](DspMachine& mm) { mm.ram.biquad_filter(0, 16384, 0, 0, 8192, 0); }, 3);
    EXPECT_EQ(out, (std::vector<std::int16_t>{1000, 500, 250}));
}

// PCM is checked sample by sample: the two inside memory play and the two outside are zero. An
// ADPCM buffer that crosses the same edge is dropped whole.
TEST(DspSignal, BufferPartlyPastFcramReadsZeroOutside) {
    DspMachine m;
    std::uint32_t end = fcram_end(m);
    m.put_s16(end - 4, {1111, 2222});
    auto out = play(m, pcm16_mono, {end - 4, 4, 1}, {}, 4);
    EXPECT_EQ(out, (std::vector<std::int16_t>{1111, 2222, 0, 0}));
}

}  // namespace
}  // namespace dsp_test
