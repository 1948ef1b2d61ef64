// Playing the csnd channels: the channel clock, the three encodings, the
// loop modes, the sums into the sample queue and the device tick.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "orvane_core/kernel/svc_csnd.h"
#include "orvane_core/services/csnd.h"
#include "services_fixture.h"
#include "testkit/sound.h"

namespace services_test {
namespace {

// A physical address: the tests store samples here with write_physical, and no page table takes
// part.
constexpr std::uint32_t samples_at = 0x20300000;
constexpr double output_rate = 32728.498046875;

// Two separate bits. 0x8000 is cleared when the channel stops; with 0x4000 clear the channel takes
// no new samples but still sounds the one it has.
constexpr std::uint16_t on_running = 0xC000;
// The encoding sits in bits 12 and 13 and the loop mode in bits 10 and 11, so one of each can be
// combined with OR.
constexpr std::uint16_t pcm8 = 0 << 12;
constexpr std::uint16_t pcm16 = 1 << 12;
constexpr std::uint16_t ima = 2 << 12;
constexpr std::uint16_t loop_full = 1 << 10;
constexpr std::uint16_t one_shot = 2 << 10;
constexpr std::uint16_t loop_keep = 3 << 10;
constexpr std::uint16_t hold_bit = 0x80;

struct Mixer : ServiceMachine {
    // Used by mix() alone. The tests that call csnd_tick look at the machine's own queue,
    // machine.dsp.samples, instead.
    svc::SampleQueue queue;

    svc::CsndChannel& channel(std::size_t i) { return machine.csnd.channels[i]; }
    // A playing channel at full volume over `size` bytes at samples_at.
    svc::CsndChannel& play(std::size_t i, std::uint16_t control, std::uint32_t period, std::uint32_t size) {
        svc::CsndChannel& c = channel(i);
        c.control = static_cast<std::uint16_t>(on_running | control);
        // The timer holds the distance to 0x10000, so period 2048 is stored as 0xF800 and the
        // longest period, 0x10000, as 0.
        c.timer = static_cast<std::uint16_t>(0x10000 - period);
        // 0x8000 passes samples through unchanged, which lets the tests compare output with the
        // stored values directly.
        c.volume_left = c.volume_right = 0x8000;
        // Position, ADPCM state and accumulator are not set here, so a test that plays a channel
        // again carries them over.
        c.current_address = c.start_address = c.loop_address = samples_at;
        c.current_size = c.size = size;
        return c;
    }
    // An ASSERT ends only this function; the test that called it goes on after the failure.
    void put(std::vector<std::uint8_t> bytes) { ASSERT_TRUE(mem::write_physical(memory(), samples_at, bytes)); }
    void put_s16(const std::vector<std::int16_t>& samples) {
        std::vector<std::uint8_t> bytes;
        for (std::int16_t s : samples) {
            bytes.push_back(static_cast<std::uint8_t>(s));
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
        }
        put(bytes);
    }
    void mix() { svc::mix_csnd_channels(machine.csnd, machine.memory.physical, queue); }
    std::vector<std::int16_t> left(std::size_t count) {
        std::vector<std::int16_t> out;
        // Looks at the newest 160 frames. At least one mix must have run, or the subtraction wraps
        // below zero, and count must not pass 160.
        std::size_t first = queue.frames.size() - 160;
        for (std::size_t k = 0; k < count; ++k) out.push_back(svc::unpack_frame(queue.frames[first + k]).left);
        return out;
    }
};

TEST(CsndMixing, PeriodSetsSamplesPerFrame) {
    struct Case {
        std::uint32_t period;
        std::uint32_t positions;  // bytes consumed after one frame of PCM16
    };
    // A frame of output is 2048 timer ticks, so a period gives 160 * 2048 / period samples per
    // call: 160 for 2048 and 320 for 1024. Period 66 gives 4964, and period 10 gives the same, so
    // shorter periods are held at 66. The block is large enough that no loop resets the position.
    for (Case c : {Case{2048, 2 * 160}, Case{1024, 4 * 160}, Case{66, 2 * 4964}, Case{10, 2 * 4964}}) {
        Mixer m;
        m.play(8, pcm16 | loop_full, c.period, 0x100000);
        m.mix();
        EXPECT_EQ(m.channel(8).position, c.positions) << c.period;
    }
}

TEST(CsndMixing, TwoSamplesAFrameKeepThePrevious) {
    Mixer m;
    m.put_s16({100, 200, 300, 400});
    m.play(8, pcm16 | loop_full, 1024, 8);
    m.mix();
    // Frame 0 takes 100 and 200: 200 sounds, 100 is the previous one.
    EXPECT_EQ(m.left(2), (std::vector<std::int16_t>{200, 400}));
    // Stops the channel from taking samples, so the values set by hand below are the ones that
    // sound.
    m.channel(8).control = static_cast<std::uint16_t>(m.channel(8).control & ~0x4000);
    m.channel(8).previous_sample = 100;
    m.channel(8).sample = 300;
    m.channel(8).timer_accumulator = 512;
    m.channel(8).control |= 0x40;  // interpolation: 100 + 200 * 512 / 1024
    // Mixing adds to frames already queued, so the first result has to go before the second is
    // measured.
    m.queue.frames.clear();
    m.mix();
    EXPECT_EQ(m.left(1), (std::vector<std::int16_t>{200}));
}

TEST(CsndMixing, OneShotPlaysItsBlockThenStopsOrHolds) {
    for (bool hold : {false, true}) {
        Mixer m;
        m.put({0x10, 0x20, 0x30, 0x40});
        m.play(8, static_cast<std::uint16_t>(pcm8 | one_shot | (hold ? hold_bit : 0)), 2048, 4);
        m.mix();
        std::int16_t fourth = static_cast<std::int16_t>(0x40 * 256);
        // An 8-bit sample is scaled by 256, making 0x10 sound as 0x1000. After the fourth sample
        // the output drops to 0, or stays at 0x4000 with the hold bit.
        EXPECT_EQ(m.left(6), (std::vector<std::int16_t>{0x1000, 0x2000, 0x3000, fourth, static_cast<std::int16_t>(hold ? fourth : 0),
                                                        static_cast<std::int16_t>(hold ? fourth : 0)}))
            << hold;
        // The running bit goes in both cases; holding keeps the last sample sounding on a channel
        // that has stopped.
        EXPECT_EQ(m.channel(8).control & 0x8000, 0);
        EXPECT_EQ(m.channel(8).hold, hold);
    }
}

TEST(CsndMixing, ImaNibblesLowThenHigh) {
    Mixer m;
    m.put({0x21, 0x00, 0x00});
    // The longest period: samples at frames 0, 32, 64, 96 and 128.
    svc::CsndChannel& c = m.play(8, ima, 0x10000, 0x10);
    // Puts the accumulator one output frame short of a full period, so the first sample is taken
    // at frame 0 and not at frame 31.
    c.timer_accumulator = 0x10000 - 2048;
    m.mix();
    // Nibble 1 at index 0: 7 >> 3 + 7 >> 2 = 1; then nibble 2: + 7 >> 1 = 3.
    auto left = m.left(160);
    EXPECT_EQ(left[0], 1);
    EXPECT_EQ(left[31], 1);
    // The second nibble adds 3 to the 1 already there. The zero nibbles after it add 7 >> 3 = 0,
    // so 4 lasts to the end.
    EXPECT_EQ(left[32], 4);
    EXPECT_EQ(left[159], 4);
    // Five nibbles: two bytes passed, the third's high nibble is next.
    EXPECT_EQ(c.position, 2u);
    EXPECT_TRUE(c.adpcm_high_nibble);
}

TEST(CsndMixing, ImaPredictorClampsAtMinus32767) {
    Mixer m;
    m.put(std::vector<std::uint8_t>(64, 0xFF));  // nibble 15: down by the whole step each time
    svc::CsndChannel& c = m.play(8, ima | loop_full, 2048, 64);
    c.adpcm_predictor = -32000;
    // Index 88 is the largest step, 32767. Nibble 15 takes off 61436 in one go, far beyond the
    // limit, so the first sample already shows the clamp, and it is -32767 rather than -32768.
    c.adpcm_index = 88;
    m.mix();
    EXPECT_EQ(c.adpcm_predictor, -32767);
    EXPECT_EQ(m.left(1), (std::vector<std::int16_t>{-32767}));
}

TEST(CsndMixing, SumsSaturateInTheFrameAndOnTheQueue) {
    Mixer m;
    m.put_s16(std::vector<std::int16_t>(400, 30000));
    m.play(8, pcm16 | loop_full, 2048, 800);
    // Two channels at 30000 make 60000, which must saturate and not wrap to a negative sample.
    m.play(9, pcm16 | loop_full, 2048, 800);
    m.mix();
    EXPECT_EQ(m.left(2), (std::vector<std::int16_t>{32767, 32767}));
    // Onto a DSP frame of 10000.
    Mixer d;
    d.put_s16(std::vector<std::int16_t>(400, 30000));
    d.play(8, pcm16 | loop_full, 2048, 800);
    std::vector<svc::StereoSample> dsp(160, {10000, 10000});
    svc::append_frames(d.queue, dsp);
    d.mix();
    // The channel was added into the 160 frames already there, 10000 + 30000 saturating again, and
    // no new frames were appended.
    EXPECT_EQ(d.queue.frames.size(), 160u);
    EXPECT_EQ(d.left(1), (std::vector<std::int16_t>{32767}));
}

TEST(CsndMixing, LoopModes) {
    // Mode 3 keeps the current size; mode 1 takes the block size.
    for (std::uint16_t mode : {loop_full, loop_keep}) {
        Mixer m;
        m.put_s16(std::vector<std::int16_t>(100, 5));
        svc::CsndChannel& c = m.play(8, static_cast<std::uint16_t>(pcm16 | mode), 2048, 64);
        // The first pass is four samples long, so the loop comes early in the frame and the size
        // chosen there is what remains.
        c.current_size = 8;
        m.mix();
        EXPECT_EQ(c.current_size, mode == loop_full ? 64u : 8u);
    }
    // An empty loop block stops the channel and leaves hold as it was.
    Mixer e;
    e.put_s16({7, 7});
    // The block size is 0 but the current size is 4 bytes, so two samples play before the loop
    // finds nothing to load.
    svc::CsndChannel& c = e.play(8, pcm16 | loop_full | hold_bit, 2048, 0);
    c.current_size = 4;
    c.hold = true;
    c.adpcm_predictor = 3;
    e.mix();
    EXPECT_EQ(c.control & 0x8000, 0);
    EXPECT_TRUE(c.hold);
    // The predictor is the low half of adpcm_state, so a 3 here means that stopping did not reset
    // the ADPCM state.
    EXPECT_EQ(c.adpcm_state, 3u);
    EXPECT_EQ(e.left(4), (std::vector<std::int16_t>{7, 7, 7, 7}));  // hold keeps adding the last sample
}

TEST(CsndMixing, AdpcmLoopStateLoadsAtEachLoop) {
    Mixer m;
    m.put({0x00});
    // One byte is two nibbles, so the block loops after each second sample. With the accumulator
    // at 0 the samples fall on frames 31, 63, 95, 127 and 159.
    svc::CsndChannel& c = m.play(8, ima | loop_full, 0x10000, 1);  // five samples a frame
    c.loop_adpcm_state = 0x80000000u | (90u << 16) | 0x0100;  // index 90 loads as 88
    m.mix();
    // Samples 1 and 2 leave 0; each loop loads (256, 88): 256 + 32767 >> 3 =
    // 4351 at index 87, then + 29794 >> 3 = 8075, then the next loop again.
    auto left = m.left(160);
    EXPECT_EQ(left[95], 4351);
    EXPECT_EQ(left[127], 8075);
    EXPECT_EQ(left[159], 4351);
    EXPECT_EQ(c.adpcm_index, 87);
}

TEST(CsndMixing, BlockAtTheTopOfTheAddressSpaceReadsZeros) {
    Mixer m;
    for (std::uint16_t encoding : {pcm8, pcm16, ima}) {
        svc::CsndChannel& c = m.play(8, static_cast<std::uint16_t>(encoding | loop_full), 100, 0x7FFFFFF);
        // Only 16 bytes remain below the top, while period 100 takes 3276 samples a frame. Offsets
        // pass 2^32 and must read as zeros, not come round to low addresses.
        c.current_address = c.start_address = c.loop_address = 0xFFFFFFF0;
        m.mix();
        EXPECT_EQ(m.left(3), (std::vector<std::int16_t>{0, 0, 0})) << encoding;
    }
}

TEST(CsndTick, SilenceWhileTheDspIsStopped) {
    Mixer m;
    std::uint32_t session = svc::open_csnd_session(m.machine.csnd);
    // Bits 8 to 31, which include channel 8 used by these tests.
    m.machine.csnd.sessions[session].channel_mask = 0xFFFFFF00;
    svc::csnd_tick(m.machine);
    svc::csnd_tick(m.machine);
    // With the DSP stopped the tick supplies the frames itself, 160 of them per call even when no
    // channel plays.
    EXPECT_EQ(m.machine.dsp.samples.frames, std::vector<std::uint32_t>(320, 0));

    Mixer idle;
    idle.machine.dsp.running = true;
    svc::open_csnd_session(idle.machine.csnd);
    svc::csnd_tick(idle.machine);
    // With the DSP marked as running and nothing to play, the tick must not add frames of its own.
    EXPECT_TRUE(idle.machine.dsp.samples.frames.empty());
}

TEST(CsndTick, ProcessExitLeavesChannelsPlaying) {
    Mixer m;
    std::uint32_t session = svc::open_csnd_session(m.machine.csnd);
    m.machine.csnd.sessions[session].channel_mask = 0xFFFFFF00;
    m.play(8, pcm16 | loop_full, 2048, 64);
    core::kernel::release_csnd(m.machine);
    EXPECT_TRUE(m.machine.csnd.sessions.empty());
    EXPECT_EQ(m.channel(8).control & 0xC000, 0xC000);
    svc::csnd_tick(m.machine);
    // Sound goes on with no session left, so playing depends on the channel's control bits and not
    // on an open session.
    EXPECT_EQ(m.machine.dsp.samples.frames.size(), 160u);
}

// One period of a sine in 32 samples, peak 16384.
std::vector<std::int16_t> sine_period() {
    std::vector<std::int16_t> out;
    for (int k = 0; k < 32; ++k) out.push_back(static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * k / 32))));
    return out;
}

// The standard IMA ADPCM encoder: the nibble that best follows the sample.
struct ImaState {
    int predictor = 0;
    int index = 0;
    bool operator==(const ImaState&) const = default;
};

// Continues from the given state and leaves its end state there, so calls can be chained. It
// follows the predictor the decoder will have, not the true previous sample, so rounding errors do
// not pile up.
std::vector<std::uint8_t> ima_encode(const std::vector<std::int16_t>& samples, ImaState& state) {
    static constexpr int steps[89] = {
        7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
        31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
        130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
        544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
        2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
        9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
    static constexpr int adjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    int p = state.predictor;
    int i = state.index;
    std::vector<std::uint8_t> out((samples.size() + 1) / 2, 0);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        int step = steps[i];
        int diff = samples[k] - p;
        int nibble = 0;
        if (diff < 0) {
            nibble = 8;
            diff = -diff;
        }
        // Tries the step, its half and its quarter in turn, taking each off the remaining
        // difference. At step 7 a difference of 6 sets bits 2 and 1, nibble 3.
        if (diff >= step) { nibble |= 4; diff -= step; }
        if (diff >= step / 2) { nibble |= 2; diff -= step / 2; }
        if (diff >= step / 4) nibble |= 1;
        // Rebuilds the change as the decoder does, with the constant step >> 3 included. Nibble 3
        // at step 7 gives 0 + 3 + 1 = 4, so the missing 2 is left for the next sample.
        int d = step >> 3;
        if (nibble & 4) d += step;
        if (nibble & 2) d += step >> 1;
        if (nibble & 1) d += step >> 2;
        // Must use the decoder's limits, or the two predictors would part at the extremes.
        p = std::clamp((nibble & 8) ? p - d : p + d, -32767, 32767);
        i = std::clamp(i + adjust[nibble & 7], 0, 88);
        // The earlier sample goes into the low nibble, the order in which the channel reads them.
        out[k / 2] |= static_cast<std::uint8_t>(k % 2 == 0 ? nibble : nibble << 4);
    }
    state = {p, i};
    return out;
}

std::vector<std::int16_t> left_of(const std::vector<std::uint32_t>& frames) {
    std::vector<std::int16_t> out;
    for (std::uint32_t f : frames) out.push_back(svc::unpack_frame(f).left);
    return out;
}

TEST(CsndSound, LoopedSinePlaysAtTheChannelRate) {
    Mixer m;
    m.put_s16(sine_period());
    std::uint32_t session = svc::open_csnd_session(m.machine.csnd);
    m.machine.csnd.sessions[session].channel_mask = 0xFFFFFF00;
    // At one sample per output frame the 32-sample block repeats at 32728.5 / 32, about 1022.8 Hz.
    // The check allows half a percent, about 5 Hz.
    m.play(8, pcm16 | loop_full, 2048, 64);
    for (int f = 0; f < 60; ++f) svc::csnd_tick(m.machine);
    auto left = left_of(m.machine.dsp.samples.frames);
    ASSERT_EQ(left.size(), 9600u);
    EXPECT_NEAR(testkit::dominant_frequency(left, output_rate), output_rate / 32, output_rate / 32 * 0.005);
}

TEST(CsndSound, ImaAdpcmSinePlaysTheSameFrequency) {
    Mixer m;
    // Many periods, so the step index settles; the block loops over them all.
    std::vector<std::int16_t> sine;
    for (int r = 0; r < 64; ++r) for (std::int16_t s : sine_period()) sine.push_back(s);
    // Encoded from the state its own end leaves, so the loop joins smoothly.
    ImaState start;
    // The bytes are thrown away; only the state matters, with the end of one pass becoming the
    // start of the next.
    for (int pass = 0; pass < 4; ++pass) ima_encode(sine, start);
    // A copy, because encoding changes its argument and start is still needed to set up the
    // channel.
    ImaState end = start;
    m.put(ima_encode(sine, end));
    svc::CsndChannel& c = m.play(8, ima | loop_full, 2048, static_cast<std::uint32_t>(sine.size() / 2));
    // The decoder has to begin with the predictor and index the encoder began with, or the nibbles
    // would be scaled by the wrong steps.
    c.adpcm_predictor = static_cast<std::int16_t>(start.predictor);
    c.adpcm_index = static_cast<std::uint8_t>(start.index);
    for (int f = 0; f < 60; ++f) svc::csnd_tick(m.machine);
    auto left = left_of(m.machine.dsp.samples.frames);
    // Leaves out the first 1000 samples, so the start of playback does not affect the measured
    // frequency.
    std::span<const std::int16_t> settled(left.begin() + 1000, left.end());
    EXPECT_NEAR(testkit::dominant_frequency(settled, output_rate), output_rate / 32, output_rate / 32 * 0.005);
}

}  // namespace
}  // namespace services_test
