// The DSP's saved record and its voices: the bytes of a fresh record typed
// from the field lists, the states a load refuses, and voices that play on
// after a load exactly as they would have without it. Sound data is made
// here: a PCM16 ramp and ADPCM frames encoded from a fixed coefficient
// table, placed in FCRAM and driven through the game's DSP RAM writes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <tuple>

#include "dsp_fixture.h"
#include "orvane_core/services/dsp.h"
#include "orvane_core/state/dsp_record.h"
#include "orvane_core/state/dsp_voice_record.h"
#include "services_fixture.h"
#include "state_fixture.h"
#include "testkit/sound.h"

namespace {

using namespace dsp_test;
using state_test::Bytes;
using state_test::cat;
using state_test::decoded;
using state_test::encoded;
using state_test::hex;
namespace st = orvane_core::state;
using st::EncodingError;

// Both formats have 01 in their low two bits; bits 2 and 3 hold 1 for PCM16 and 2 for ADPCM.
constexpr std::uint16_t pcm16_mono = 0x0005;
constexpr std::uint16_t adpcm_mono = 0x0009;
constexpr std::uint32_t ramp_at = samples_at;
// The areas lie 0x10000 bytes apart, far more than the longest data put in them, so writing one
// cannot touch another.
constexpr std::uint32_t adpcm_at = samples_at + 0x10000;
constexpr std::uint32_t other_at = samples_at + 0x20000;

// Pair p is (2048 - 256 p, -128 p): a fixed table the encoder and the
// voice share.
constexpr std::array<std::int16_t, 16> coefficient_table = {2048, 0,    1792, -128, 1536, -256, 1280, -384,
                                                            1024, -512, 768,  -640, 512,  -768, 256,  -896};

// ADPCM frames of pair 1 and scale 6 that follow `wave` as closely as the
// nibbles allow, decoded the way the voice decodes them.
Bytes encode_adpcm(const std::vector<std::int16_t>& wave) {
    // Each group of 14 samples becomes 8 bytes: a header with the pair number in the high nibble
    // and the scale in the low one (0x16 here), then 14 nibbles. 700 samples give 50 frames, or
    // 400 bytes.
    Bytes out;
    std::int32_t y1 = 0;
    std::int32_t y2 = 0;
    const std::int64_t c1 = coefficient_table[2];
    const std::int64_t c2 = coefficient_table[3];
    constexpr std::uint32_t scale = 6;
    for (std::size_t first = 0; first < wave.size(); first += 14) {
        Bytes frame(8, 0);
        frame[0] = static_cast<std::uint8_t>((1 << 4) | scale);
        for (std::size_t n = 0; n < 14; ++n) {
            // Coefficients are in units of 1/2048, and adding 1024 before the shift rounds to
            // nearest. The nibble then covers what the prediction misses, in steps of 1 << 6 = 64.
            const std::int64_t predicted = (c1 * y1 + c2 * y2 + 1024) >> 11;
            // Past the end of the wave the target is 0, which fills up a last frame that is not
            // complete.
            const std::int64_t target = first + n < wave.size() ? wave[first + n] : 0;
            // The clamp limits how fast the result can follow. For the sine's second sample the
            // target is 1002 and the prediction 0; 1002 >> 6 is 15, cut to 7, so the decoded
            // sample is 7 * 64 = 448.
            const auto e = static_cast<std::int32_t>(std::clamp<std::int64_t>((target - predicted) >> scale, -8, 7));
            const std::int64_t sum = std::int64_t{e} * (1 << 11) * (1 << scale) + c1 * y1 + c2 * y2 + 1024;
            const auto sample = static_cast<std::int16_t>(std::clamp<std::int64_t>(sum >> 11, -32768, 32767));
            // The history takes the decoded sample, not the wanted one, because the voice has
            // nothing else to predict from. Using the wanted one would let the two drift apart.
            y2 = y1;
            y1 = sample;
            // Keeps the two's complement in four bits: -3 becomes 13.
            const auto nibble = static_cast<std::uint8_t>(e & 15);
            // Even samples go in the high nibble, so sample 0 is the top of byte 1 and sample 13
            // the bottom of byte 7.
            frame[1 + n / 2] |= n % 2 == 0 ? static_cast<std::uint8_t>(nibble << 4) : nibble;
        }
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// One cycle lasts 50 samples with a peak of 8000, well inside the 16-bit range.
std::vector<std::int16_t> sine(std::size_t count) {
    std::vector<std::int16_t> wave;
    for (std::size_t k = 0; k < count; ++k) {
        wave.push_back(static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * static_cast<double>(k) / 50)));
    }
    return wave;
}

// Sample k is k * step, so an output value tells which source sample was played. The largest used
// here, 999 * 7 = 6993, does not wrap.
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t step = 1) {
    std::vector<std::int16_t> samples;
    for (std::size_t k = 0; k < count; ++k) samples.push_back(static_cast<std::int16_t>(k * step));
    return samples;
}

Bytes dsp_bytes(const svc::DspState& dsp) {
    return encoded([&](st::Encoder& e) { st::write_dsp_state(e, dsp); });
}

// A load of the DSP record alone: read, checked against the machine's
// kernel, then put in place.
orvane_core::Result<void> load_dsp(core::Machine& machine, std::span<const std::uint8_t> bytes) {
    st::Decoder decoder(bytes);
    auto saved = st::read_dsp_state(decoder);
    if (!saved) return std::unexpected(st::read_failure(saved.error()));
    if (auto checked = st::check_dsp_state(*saved, machine.kernel); !checked) return checked;
    // Reached after the read and the check have both passed, so a refused record changes nothing.
    // The AAC state is passed too because a load has to drop the old decoder.
    st::restore_dsp_state(std::move(*saved), machine.dsp, machine.dsp_aac);
    return {};
}

// What the machine plays after `from`'s save and load: the same samples
// and DSP RAM, and the DSP record.
void copy_into(DspMachine& from, DspMachine& to, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> areas) {
    // The DSP record holds buffer addresses but not the samples behind them, so these areas must
    // be copied or the loaded voices would play other data. A failed ASSERT here returns from this
    // helper, not from the calling test.
    for (auto [address, size] : areas) {
        const std::uint8_t* bytes = mem::physical_pointer(from.machine.memory.physical, address, size);
        ASSERT_NE(bytes, nullptr);
        to.put(address, std::span(bytes, size));
    }
    // The game's voice settings live in DSP RAM outside the record. The next frame reads them, so
    // they must match before the two machines can be compared.
    const std::uint8_t* ram = mem::physical_pointer(from.machine.memory.physical, mem::dsp_ram_base, mem::dsp_ram_size);
    ASSERT_TRUE(mem::write_physical(to.machine.memory, mem::dsp_ram_base, std::span(ram, mem::dsp_ram_size)));
    auto loaded = load_dsp(to.machine, dsp_bytes(from.machine.dsp));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
}

Bytes fresh_voice_bytes() {
    // Integers are varints, one byte when zero, while floats and doubles keep their full width: 12
    // gains take 48 bytes but 16 coefficients take 16. The total is 425 bytes.
    return cat({{0x00, 0x00},                                      // enabled, sync count
                {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F},  // rate 1.0
                {0x01, 0x00, 0x00},                                // Pcm16, mono, Polyphase
                {0x00, 0x00},                                      // no filters
                Bytes(48, 0x00),                                   // gains
                {0x00, 0x00, 0x00},                                // no ramps
                Bytes(16, 0x00), {0x00, 0x00},                     // coefficients, history
                {0x00, 0x00, 0x00, 0x00},                          // queue, current, decoded, cache
                {0x00, 0x00}, Bytes(8, 0x00),                      // samples left, length, fraction
                {0x00, 0x00, 0x00, 0x00},                          // ids, changed, position
                {0xA0, 0x01}, Bytes(320, 0x00),                    // 160 output pairs
                {0x00}});
}

TEST(DspRecord, AFreshRecordIsItsFieldsInOrder) {
    // The voice list starts with its count, 0x18 = 24.
    Bytes voices{0x18};
    for (int v = 0; v < 24; ++v) voices = cat({voices, fresh_voice_bytes()});
    // 0x80 0x0F is the varint 15 * 128 = 1920, the number of bus values that follow at one byte
    // each. The 0x01 before it is the output mode.
    const Bytes mixer = cat({Bytes(12, 0x00), {0x00, 0x00}, {0x01}, {0x80, 0x0F}, Bytes(1920, 0x00)});
    // The whole record starts with two bools, an absent event, an empty event list and two zero
    // words, then eight empty pipes at one length byte each, then the voices and the mixer.
    state_test::expect_golden({
        {"a fresh voice", encoded([](st::Encoder& e) { st::write_dsp_voice(e, svc::Voice{}); }), fresh_voice_bytes()},
        {"a fresh DSP", dsp_bytes(svc::DspState{}),
         cat({{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, Bytes(8, 0x00), voices, mixer})},
    });
}

TEST(DspRecord, FloatsTravelAsTheirBits) {
    svc::Voice voice;
    // A quiet NaN with payload bits. NaN never compares equal to itself, so the test has to
    // compare bit patterns.
    const float payload = std::bit_cast<float>(0x7FC12345u);
    voice.gains[2][3] = payload;
    // The next double above 0.5; a detour through float would round it to 0.5 and lose the last
    // bit.
    voice.fraction = std::bit_cast<double>(0x3FE0000000000001ull);
    const Bytes bytes = encoded([&](st::Encoder& e) { st::write_dsp_voice(e, voice); });
    auto back = decoded(bytes, st::read_dsp_voice);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back->gains[2][3]), 0x7FC12345u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->fraction), 0x3FE0000000000001ull);
}

TEST(DspRecord, CountsOtherThanTheFixedOnesAreRefused) {
    const Bytes fresh = dsp_bytes(svc::DspState{});
    // The bus values end the record and their count is a two-byte varint, so this is the offset of
    // the count.
    const std::size_t buses_at = fresh.size() - 1920 - 2;
    auto with_buses = [&](std::size_t count) {
        Bytes out(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(buses_at));
        // The count agrees with the number of bytes after it, so a refusal is about the count
        // itself and not about input that ends early.
        out = cat({out, encoded([&](st::Encoder& e) { e.write_usize(count); }), Bytes(count, 0x00)});
        return out;
    };
    Bytes voice = fresh_voice_bytes();
    // One byte follows the 320 output bytes, and the two-byte pair count stands before them.
    const std::size_t output_at = voice.size() - 1 - 320 - 2;
    Bytes long_output(voice.begin(), voice.begin() + static_cast<std::ptrdiff_t>(output_at));
    // 0xA1 0x01 is 33 + 128 = 161, and 161 pairs of one-byte zeros make 322 bytes, so the list is
    // well formed apart from its length.
    long_output = cat({long_output, {0xA1, 0x01}, Bytes(322, 0x00), {0x00}});
    Bytes bad_mode = fresh;
    // The output mode is the byte just before the bus count, and 2 is one past the last mode.
    bad_mode[buses_at - 1] = 0x02;
    // The number at the end of each row picks the reader: 0 for a whole DSP record, 1 for a single
    // voice.
    for (const auto& [label, bytes, reader] :
         std::vector<std::tuple<std::string, Bytes, int>>{{"1919 bus values", with_buses(1919), 0},
                                                         {"1921 bus values", with_buses(1921), 0},
                                                         {"an output mode past Stereo", bad_mode, 0},
                                                         {"161 output pairs", long_output, 1}}) {
        // Stays empty if the read succeeds, which then fails the comparison below.
        std::optional<EncodingError> error;
        if (reader == 0) {
            if (auto read = decoded(bytes, st::read_dsp_state); !read) error = read.error();
        } else if (auto read = decoded(bytes, st::read_dsp_voice); !read) {
            error = read.error();
        }
        EXPECT_EQ(error, EncodingError::ReadRefused) << label;
    }
    // The same builder with the right count must read, which shows that the refusals above come
    // from the count and not from how the bytes are put together.
    EXPECT_TRUE(decoded(with_buses(1920), st::read_dsp_state).has_value());
}

// Each case spoils one thing in a decoded fresh record. An empty refusal marks a state that must
// be accepted.
TEST(DspRecord, VoicesThatDoNotFitAreRefusedAndTheMachineStays) {
    struct Case {
        std::string label;
        std::function<void(st::SavedDsp&)> spoil;
        std::string_view refusal;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"23 voices", [](st::SavedDsp& s) { s.voices.pop_back(); }, st::sound_state_refused},
        {"25 voices", [](st::SavedDsp& s) { s.voices.push_back({}); }, st::sound_state_refused},
        {"a fraction of NaN", [&](st::SavedDsp& s) { s.voices[3].fraction = nan; }, st::sound_state_refused},
        {"a fraction of infinity", [&](st::SavedDsp& s) { s.voices[3].fraction = infinity; }, st::sound_state_refused},
        {"a rate of 0", [](st::SavedDsp& s) { s.voices[0].rate = 0.0; }, st::sound_state_refused},
        {"a rate below 0", [](st::SavedDsp& s) { s.voices[0].rate = -1.0; }, st::sound_state_refused},
        {"a rate of NaN", [&](st::SavedDsp& s) { s.voices[23].rate = nan; }, st::sound_state_refused},
        {"a rate of infinity", [&](st::SavedDsp& s) { s.voices[23].rate = infinity; }, st::sound_state_refused},
        {"an event that is not there", [](st::SavedDsp& s) { s.state.semaphore_event = 40; }, st::sound_ids_refused},
        {"an interrupt event that is not there", [](st::SavedDsp& s) { s.state.interrupt_events = {41}; },
         st::sound_ids_refused},
        {"a fraction of 2.5", [](st::SavedDsp& s) { s.voices[1].fraction = 2.5; }, ""},
    };
    for (const Case& c : cases) {
        DspMachine m;
        // Makes the machine differ from the fresh record, so a load that wrote any of it before
        // failing would be seen against the copy taken next.
        m.machine.dsp.semaphore_mask = 7;
        const svc::DspState before = m.machine.dsp;
        auto saved = decoded(dsp_bytes(svc::DspState{}), st::read_dsp_state);
        ASSERT_TRUE(saved.has_value());
        c.spoil(*saved);
        auto checked = st::check_dsp_state(*saved, m.machine.kernel);
        // A fraction past 1 is finite and valid: a voice can be left with one when its buffer
        // ends. Such a case stops here, before the refused load below.
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.label;
            continue;
        }
        ASSERT_FALSE(checked.has_value()) << c.label;
        EXPECT_EQ(checked.error().message, c.refusal) << c.label;
        // The voice list as such a state writes it fails the load the same way.
        Bytes bytes = encoded([&](st::Encoder& e) {
            // Written by hand from the saved form, whose voice list can hold 23 or 25 entries. The
            // order must be that of write_dsp_state, or the load would fail for another reason
            // than the one under test.
            e.write_bool(false);
            e.write_bool(false);
            st::write_optional_u32(e, saved->state.semaphore_event);
            st::write_u32_list(e, saved->state.interrupt_events);
            e.write_u32(0);
            e.write_u32(0);
            // Eight empty pipes, each just a length of 0.
            for (int p = 0; p < 8; ++p) e.write_usize(0);
            st::write_dsp_voices(e, saved->voices);
            st::write_dsp_mixer(e, svc::MixerState{});
        });
        auto loaded = load_dsp(m.machine, bytes);
        ASSERT_FALSE(loaded.has_value()) << c.label;
        EXPECT_EQ(loaded.error().message, c.refusal) << c.label;
        EXPECT_EQ(m.machine.dsp, before) << c.label;
    }
}

// A PCM16 voice at rate 0.75 with linear interpolation and both filters,
// and an ADPCM voice, each a frame into its buffer.
struct Playing : ::testing::Test {
    DspMachine a;
    // 700 samples are exactly 50 ADPCM frames of 14, so the encoder adds no padding.
    std::vector<std::int16_t> wave = sine(700);

    void SetUp() override {
        a.put_s16(ramp_at, ramp(1000, 7));
        a.put(adpcm_at, encode_adpcm(wave));
        a.ram.master_volume(1.0f);
        a.ram.embedded(0, pcm16_mono, {ramp_at, 1000, 1});
        // At 0.75 a frame of 160 outputs uses about 120 source samples, so the 1000-sample buffer
        // is far from its end when the state is saved.
        a.ram.rate(0, 0.75f);
        a.ram.interpolation(0, 1);
        a.ram.simple_filter(0, 0x6000, 0x1000);
        a.ram.biquad_filter(0, 0x3000, 0x0800, 0x0400, 0x0200, -0x0100);
        // Bits 0 and 1 together turn on both filters, so their history is part of what gets saved.
        a.ram.filter_enables(0, 3);
        a.ram.gains(0, 0, {0.5f, 0.5f, 0.0f, 0.0f});
        a.ram.enable(0, true);
        a.ram.coefficients(1, coefficient_table);
        a.ram.embedded(1, adpcm_mono, {adpcm_at, static_cast<std::uint32_t>(wave.size()), 2});
        a.ram.gains(1, 0, {0.25f, 0.75f, 0.0f, 0.0f});
        a.ram.enable(1, true);
        // Settings in DSP RAM become voice state when a frame runs. Without this call the record
        // would hold fresh voices and the tests would prove little.
        a.frame();
        // A ramp of the gains waits for the next frame.
        a.ram.gains(1, 0, {1.0f, 1.0f, 0.0f, 0.0f});
    }
};

TEST_F(Playing, VoicesSavedMidBufferPlayTheSameFrameAfterALoad) {
    // These two checks make sure the save falls inside a buffer, with source samples left in voice
    // 0 and decoded ones waiting in voice 1.
    ASSERT_GT(a.voice(0).samples_left, 0u);
    ASSERT_FALSE(a.voice(1).decoded.empty());
    DspMachine b;
    // 2000 bytes are the 1000 PCM16 samples; 0x1000 is more than the 400 bytes of ADPCM.
    copy_into(a, b, {{ramp_at, 2000}, {adpcm_at, 0x1000}});
    // Compared before either machine plays on, so a field lost in the load is told apart from a
    // difference in playing.
    ASSERT_EQ(b.machine.dsp, a.machine.dsp);
    const svc::FrameSamples heard = a.frame();
    EXPECT_EQ(b.frame(), heard);
    EXPECT_EQ(b.voice(0).output, a.voice(0).output);
    EXPECT_EQ(b.voice(1).output, a.voice(1).output);
    EXPECT_EQ(b.machine.dsp.voices, a.machine.dsp.voices);
}

TEST_F(Playing, EveryRecordRoundTrips) {
    a.frame();
    a.machine.dsp.component_loaded = true;
    a.machine.dsp.semaphore = 2;
    a.machine.dsp.pipes[3] = {1, 2, 3};
    // Voice 2 is not playing; it carries a queued buffer with its flags and its optional ADPCM
    // history set, which the two playing voices may not have.
    a.voice(2).queue.push_back({other_at, 10, svc::SampleFormat::Pcm8, true, true, 4, std::pair<std::int16_t, std::int16_t>{-3, 5}, true, 7, true});
    a.voice(2).ramp_gains[1] = svc::Gains{0.1f, 0.2f, 0.3f, 0.4f};
    a.voice(2).interpolation = svc::Interpolation::None;
    // Without these the optional filter and cache fields could be absent, and the round trip would
    // miss their contents.
    ASSERT_TRUE(a.voice(0).simple_filter && a.voice(0).biquad_filter);
    ASSERT_TRUE(a.voice(1).adpcm_cache.has_value());
    const Bytes bytes = dsp_bytes(a.machine.dsp);
    DspMachine b;
    ASSERT_TRUE(load_dsp(b.machine, bytes).has_value());
    // Hex strings make a mismatch readable, and encoding the loaded state again shows that nothing
    // in the record was dropped or changed.
    EXPECT_EQ(hex(dsp_bytes(b.machine.dsp)), hex(bytes));
    for (const svc::Voice& voice : a.machine.dsp.voices) {
        state_test::expect_record_round_trip(voice, st::write_dsp_voice, st::read_dsp_voice);
    }
}

TEST_F(Playing, ALoadEmptiesTheQueueAndTheNextFrameFillsIt) {
    a.machine.dsp.running = true;
    a.machine.dsp.samples.frames.assign(480, 0x12345678);
    DspMachine b;
    // The target has a queue and an AAC index of its own, so the load must clear them and not
    // merely leave them out of the record.
    b.machine.dsp.samples.frames.assign(100, 1);
    b.machine.dsp_aac.index = 3;
    copy_into(a, b, {{ramp_at, 2000}, {adpcm_at, 0x1000}});
    EXPECT_TRUE(b.machine.dsp.samples.frames.empty());
    EXPECT_EQ(b.machine.dsp_aac.index, 0u);
    EXPECT_EQ(b.machine.dsp_aac.decoder, nullptr);
    svc::dsp_tick(b.machine);
    // One tick adds one frame of 160. Had the target's old 100 samples stayed the size would be
    // 260, and with the source's 480 it would be 640.
    EXPECT_EQ(b.machine.dsp.samples.frames.size(), 160u);
}

TEST(DspVoiceLoad, BuffersGoOnInTheirOrderAndTheirStatusIsReportedOnce) {
    DspMachine a;
    a.put_s16(ramp_at, ramp(200));
    a.put_s16(adpcm_at, std::vector<std::int16_t>(2, 11));
    a.put_s16(other_at, std::vector<std::int16_t>(2, 22));
    // Voice 0 loops a slot buffer it has played once; voice 1 has two
    // buffers of one id waiting; voice 2 ended a buffer with a fraction
    // past 1 and has the next one waiting.
    a.ram.slot(0, 0, {ramp_at, 200, 9, true});
    a.ram.announce(0, 1);
    a.ram.enable(0, true);
    a.frame();  // starts the buffer
    a.frame();  // plays its first 160 samples
    // A looping buffer goes back into the queue once started, marked as played. This flag has to
    // survive the save for the loop to go on.
    ASSERT_TRUE(a.voice(0).queue.at(0).has_played);
    svc::Voice& twins = a.voice(1);
    twins.enabled = true;
    // Set directly on the voice. The two buffers share id 5, so a load that sorted or merged the
    // queue by id would spoil the order checked below.
    twins.queue = {{adpcm_at, 2, svc::SampleFormat::Pcm16, false, false, 5},
                   {other_at, 2, svc::SampleFormat::Pcm16, false, false, 5}};
    svc::Voice& ended = a.voice(2);
    ended.enabled = true;
    ended.current = svc::QueuedBuffer{adpcm_at, 2, svc::SampleFormat::Pcm16, false, false, 1};
    ended.length = 2;
    // The buffer is used up but still current, and the position is 2.5 samples on. Only the next
    // frame may move to the queued buffer.
    ended.samples_left = 0;
    ended.fraction = 2.5;
    ended.buffer_id = 1;
    ended.queue = {{ramp_at, 200, svc::SampleFormat::Pcm16, false, false, 2}};
    svc::Voice& changed = a.voice(3);
    // Copied from the ended voice, so the fields that differ must be overwritten after this line:
    // a full buffer with id 3, nothing queued and no fraction.
    changed = ended;
    changed.current = svc::QueuedBuffer{ramp_at, 200, svc::SampleFormat::Pcm16, false, false, 3};
    changed.queue.clear();
    changed.length = changed.samples_left = 200;
    changed.fraction = 0.0;
    changed.buffer_id = 3;
    // A change that has not yet been reported to the game. The first frame after the load must
    // report it, and the second must not.
    changed.buffer_changed = true;

    DspMachine b;
    copy_into(a, b, {{ramp_at, 400}, {adpcm_at, 4}, {other_at, 4}});
    b.frame();
    // The looping buffer: its last 40 samples, then from sample 0 again.
    EXPECT_EQ(b.voice(0).output[39].left, 199);
    EXPECT_EQ(b.voice(0).output[40].left, 0);
    // Starting the same buffer over is not a new buffer, so the game sees no change of id.
    EXPECT_EQ(b.ram.status(0, 0).id_changed, 0);
    // A voice out of samples starts its next buffer in a frame of its own.
    EXPECT_EQ(b.voice(2).buffer_id, 2);
    // Starting a buffer resets the fraction; the 2.5 left over must not skip samples of the next
    // one.
    EXPECT_EQ(b.voice(2).fraction, 0.0);
    EXPECT_EQ(b.ram.status(3, 0).id_changed, 1);
    b.frame();
    // Two buffers of two samples each are joined within one frame without a gap, and silence
    // follows.
    EXPECT_EQ(b.left(1, 5), (std::vector<std::int16_t>{11, 11, 22, 22, 0}));
    EXPECT_EQ(b.left(2, 3), (std::vector<std::int16_t>{0, 1, 2}));
    EXPECT_EQ(b.ram.status(3, 0).id_changed, 0);
}

TEST(DspServiceLoad, AnAnnouncementWaitingInPipe2ReachesTheGameAfterALoad) {
    auto machine_with_dsp = [] {
        auto m = std::make_unique<services_test::ServiceMachine>();
        // Maps DSP RAM at a virtual address equal to its physical one, with read and write
        // permission.
        mem::map_range(m->machine.memory, mem::dsp_ram_base, mem::dsp_ram_base, mem::dsp_ram_size, 3,
                       mem::MemoryState::Static);
        // Describes static buffer 0 in thread-local storage, where the reply's bytes go: a size of
        // 0x100 from bit 14 up and descriptor type 2, with the target address in the next word.
        mem::interp_write32(m->memory(), services_test::tls + svc::static_buffer_offset, (0x100u << 14) | 2);
        mem::interp_write32(m->memory(), services_test::tls + svc::static_buffer_offset + 4,
                            services_test::data_start + 0x4000);
        return m;
    };
    auto read_pipe_2 = [](services_test::ServiceMachine& m) {
        // Command 0x0E with three plain words: pipe 2, 0, and 32 bytes to read. Word 2 of the
        // reply is the number of bytes read.
        m.set_words({0x000E00C0, 2, 0, 32});
        m.request("dsp::DSP");
        EXPECT_EQ(m.word(2), 32u);
        return m.bytes(services_test::data_start + 0x4000, 32);
    };
    auto a = machine_with_dsp();
    // The single byte that the next request writes to pipe 2. The DSP answers it with the 32 bytes
    // that then wait in the pipe.
    mem::write_bytes(a->memory(), services_test::data_start, Bytes{0});
    a->set_words({0x000D0082, 2, 1, 0, services_test::data_start});
    a->request("dsp::DSP");
    ASSERT_EQ(a->machine.dsp.pipes[2].size(), 32u);
    auto b = machine_with_dsp();
    ASSERT_TRUE(load_dsp(b->machine, dsp_bytes(a->machine.dsp)).has_value());
    // The running flag is part of the record, so the game need not start the DSP again after a
    // load.
    EXPECT_TRUE(b->machine.dsp.running);
    EXPECT_EQ(read_pipe_2(*b), read_pipe_2(*a));
}

// A machine whose linear heap reaches the AAC request's input and output.
struct AacMachine : services_test::ServiceMachine {
    static constexpr std::uint32_t input_at = 0x20100000;
    static constexpr std::uint32_t left_at = 0x20400000;
    AacMachine() {
        // Maps 8 MB from the input on. The outputs start 3 MB and 4 MB in, so one mapping covers
        // them with room to spare.
        mem::map_range(memory(), machine.kernel.linear_base + (input_at - mem::fcram_base), input_at, 0x800000, 3,
                       mem::MemoryState::Continuous);
    }
    // The response and the first left samples.
    std::pair<std::array<std::uint8_t, 32>, Bytes> decode(const Bytes& stream) {
        EXPECT_TRUE(mem::write_physical(memory(), input_at, stream));
        Bytes request(32, 0);
        // Stores a word in the request with its low byte first.
        auto put = [&](std::size_t at, std::uint32_t v) {
            for (std::size_t i = 0; i < 4; ++i) request[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        put(0, 0x00010001);
        // The request names physical addresses: the input and its length in bytes, then two output
        // areas 1 MB apart.
        put(8, input_at);
        put(12, static_cast<std::uint32_t>(stream.size()));
        put(16, left_at);
        put(20, left_at + 0x100000);
        auto response = svc::decode_aac_request(machine, request);
        const std::uint8_t* left = mem::physical_pointer(machine.memory.physical, left_at, 4096);
        return {response, Bytes(left, left + 4096)};
    }
};

TEST(DspAacLoad, TheFirstRequestAfterALoadDecodesAsAFreshMachineWould) {
    // The streams differ in sample rate, length and bit rate, so a decoder still set up for one
    // would not fit the other.
    const Bytes first = testkit::encode_aac_adts(48000, 2, 2, 1000, 128000);
    const Bytes next = testkit::encode_aac_adts(32000, 2, 2, 500, 96000);
    AacMachine a;
    a.decode(first);
    ASSERT_NE(a.machine.dsp_aac.decoder, nullptr);
    AacMachine b;
    // Gives b a decoder of its own before the load, so the null check below shows that the load
    // removed it.
    b.decode(next);
    ASSERT_TRUE(load_dsp(b.machine, dsp_bytes(a.machine.dsp)).has_value());
    EXPECT_EQ(b.machine.dsp_aac.decoder, nullptr);
    AacMachine fresh;
    // AAC overlaps each frame with the one before, so a decoder kept from an earlier request could
    // change the first samples. This machine has had no earlier request and sets the expected
    // result.
    const auto want = fresh.decode(next);
    const auto got = b.decode(next);
    EXPECT_EQ(got.first, want.first);
    EXPECT_EQ(got.second, want.second);
}

}  // namespace
