// Voice timelines: the dirty bits, the buffer queue, starting, looping,
// stopping and the status the game reads back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp_fixture.h"

namespace dsp_test {
namespace {

using testkit::DspBufferSpec;
using testkit::DspVoiceStatus;

// Drives DSP voices through their shared memory and checks what the engine makes of it. A test
// writes buffers, rates, gains or flags through m.ram, runs voices_frame once per frame of 160
// samples, then reads the voice, its output or the status. A buffer handed over with the voice
// enabled becomes current in that same frame, but its samples come out from the next one, so the
// tests of the sound run at least two frames.
constexpr std::uint16_t pcm16_mono = 0x0005;

// Buffer i of `count` samples, each sample being `value`.
std::uint32_t put_constant(DspMachine& m, std::uint32_t i, std::uint32_t count, std::int16_t value) {
    // Buffers start 0x10000 bytes apart, room for 32,768 two-byte samples, so a longer count would
    // run into buffer i + 1.
    std::uint32_t address = samples_at + 0x10000 * i;
    m.put_s16(address, std::vector<std::int16_t>(count, value));
    return address;
}

std::uint32_t put_ramp(DspMachine& m, std::uint32_t count) {
    std::vector<std::int16_t> samples;
    // Sample k holds k, so an output value tells which position it was read from. The cast limits
    // this to counts up to 32,768.
    for (std::uint32_t k = 0; k < count; ++k) samples.push_back(static_cast<std::int16_t>(k));
    m.put_s16(samples_at, samples);
    return samples_at;
}

// The status the engine wrote: region 0 while region 1 is read.
DspVoiceStatus status(DspMachine& m, std::uint32_t v = 0) { return m.ram.status(v, 0); }

// The slots hold ids 7, 3 and 5, and each buffer repeats its own id as its samples. The output 3,
// 3, 5, 5, 7, 7 therefore shows the order is by id and not by slot, and the 0 after it that the
// voice runs dry.
TEST(DspVoices, LowestIdPlaysFirst) {
    DspMachine m;
    const std::uint16_t ids[] = {7, 3, 5};
    for (std::uint32_t i = 0; i < 3; ++i) {
        m.ram.slot(0, i, {put_constant(m, i, 2, static_cast<std::int16_t>(ids[i])), 2, ids[i]});
    }
    m.ram.format(0, pcm16_mono, svc::voice_dirty::sample_format);
    // Bit i of the mask announces slot i, so 0b111 hands over slots 0 to 2 together. The slots
    // must be filled before the frame that reads the mask.
    m.ram.announce(0, 0b111);
    m.ram.enable(0, true);
    m.voices_frame();
    m.voices_frame();
    EXPECT_EQ(m.left(0, 7), (std::vector<std::int16_t>{3, 3, 5, 5, 7, 7, 0}));
}

TEST(DspVoices, LoopingSlotBufferRestartsFromZeroAndReportsOnlyItsFirstStart) {
    DspMachine m;
    m.put_s16(samples_at, {1, 2, 3, 4});
    m.ram.slot(0, 0, {samples_at, 4, 9, true});
    m.ram.announce(0, 1);
    m.ram.enable(0, true);
    m.voices_frame();
    EXPECT_EQ(status(m).id_changed, 1);
    EXPECT_EQ(status(m).current_id, 9);
    m.voices_frame();
    // Nine samples of a four-sample buffer are two whole passes and the first sample of a third,
    // with no gap at either seam.
    EXPECT_EQ(m.left(0, 9), (std::vector<std::int16_t>{1, 2, 3, 4, 1, 2, 3, 4, 1}));
    EXPECT_EQ(status(m).id_changed, 0);
    // The looping buffer stays the one queue entry: repeating neither drops it nor adds a copy.
    EXPECT_EQ(m.voice(0).queue.size(), 1u);
}

// With 200 ramp samples and start position 100, the first pass plays 100 to 199 in outputs 0 to
// 99. The loop then goes back to sample 0, not to 100, so output 159 is sample 59.
TEST(DspVoices, LoopingEmbeddedBufferStartsAtItsPositionOnlyTheFirstTime) {
    DspMachine m;
    put_ramp(m, 200);
    m.ram.embedded(0, pcm16_mono, {samples_at, 200, 1, true});
    m.ram.start_position(0, 100);
    m.ram.enable(0, true);
    m.voices_frame();
    EXPECT_EQ(status(m).position, 100u);
    m.voices_frame();
    EXPECT_EQ(m.voice(0).output[0].left, 100);
    EXPECT_EQ(m.voice(0).output[99].left, 199);
    EXPECT_EQ(m.voice(0).output[100].left, 0);
    EXPECT_EQ(m.voice(0).output[159].left, 59);
}

// The same buffer is handed over both ways. The current id is reported in either case, but the
// change flag at the start is raised only for a slot buffer.
TEST(DspVoices, OnlySlotBuffersReportTheIdChange) {
    struct Case {
        bool slot;
        std::uint8_t id_changed;
    };
    for (Case c : {Case{false, 0}, Case{true, 1}}) {
        DspMachine m;
        DspBufferSpec buffer{put_constant(m, 0, 10, 1), 10, 4};
        if (c.slot) {
            m.ram.slot(0, 0, buffer);
            m.ram.announce(0, 1);
        } else {
            m.ram.embedded(0, pcm16_mono, buffer);
        }
        m.ram.enable(0, true);
        m.voices_frame();
        EXPECT_EQ(status(m).id_changed, c.id_changed) << c.slot;
        EXPECT_EQ(status(m).current_id, 4) << c.slot;
    }
}

// Slot 0 has no samples and is passed over, while slot 2 is queued even though the voice is not
// enabled. The mask and dirty word are cleared for the skipped slot too, so it is not looked at
// again.
TEST(DspVoices, EmptySlotIsSkippedAndTheMaskCleared) {
    DspMachine m;
    m.ram.slot(0, 0, {samples_at, 0, 1});
    m.ram.slot(0, 2, {samples_at, 5, 2});
    m.ram.announce(0, 0b101);
    m.voices_frame();
    ASSERT_EQ(m.voice(0).queue.size(), 1u);
    EXPECT_EQ(m.voice(0).queue[0].buffer_id, 2);
    EXPECT_EQ(m.ram.mask(0), 0);
    EXPECT_EQ(m.ram.dirty_word(0), 0u);
}

// The reset has to take effect before the embedded buffer is queued. It drops buffer 1 and puts
// the rate back to 1, and buffer 3 remains; in the opposite order the queue would end up empty.
TEST(DspVoices, ResetAndEmbeddedBufferTogetherQueueWithTheFormatWord) {
    DspMachine m;
    m.ram.rate(0, 2.0f);
    m.ram.slot(0, 0, {samples_at, 5, 1});
    m.ram.announce(0, 1);
    m.voices_frame();
    ASSERT_EQ(m.voice(0).rate, 2.0);
    m.ram.embedded(0, 0x000A, {samples_at, 28, 3});
    m.ram.dirty(0, svc::voice_dirty::reset);
    m.voices_frame();
    const svc::Voice& v = m.voice(0);
    EXPECT_EQ(v.rate, 1.0);
    ASSERT_EQ(v.queue.size(), 1u);
    EXPECT_EQ(v.queue[0].buffer_id, 3);
    EXPECT_EQ(v.queue[0].format, svc::SampleFormat::Adpcm);
    EXPECT_TRUE(v.queue[0].stereo);
}

// Frame 1 makes buffer 6 current in silence, and frame 2 plays its 80 samples and then zeros while
// the status still says enabled. Only frame 3 reports the stop, with id 6 moved to the last field
// and the change flag set for that one frame.
TEST(DspVoices, ShortBufferPlaysThenTheVoiceStops) {
    DspMachine m;
    m.ram.embedded(0, pcm16_mono, {put_constant(m, 0, 80, 500), 80, 6});
    m.ram.sync_count(0, 42);
    m.ram.enable(0, true);
    m.voices_frame();
    EXPECT_EQ(m.left(0, 1), (std::vector<std::int16_t>{0}));
    EXPECT_EQ(status(m), (DspVoiceStatus{1, 0, 42, 0, 6, 0}));
    m.voices_frame();
    EXPECT_EQ(m.voice(0).output[79].left, 500);
    EXPECT_EQ(m.voice(0).output[80].left, 0);
    EXPECT_EQ(status(m).enabled, 1);
    m.voices_frame();
    EXPECT_EQ(status(m), (DspVoiceStatus{0, 1, 42, 0, 0, 6}));
    m.voices_frame();
    EXPECT_EQ(status(m).id_changed, 0);
}

// The first buffer fills frame 2 exactly, so no sample of the second fits there. The voice notes
// this in ended_on_frame and starts buffer 2 at output 0 of frame 3, without a gap.
TEST(DspVoices, BufferEndingOnTheFrameEndStartsTheNextAtTheNextFrame) {
    DspMachine m;
    m.ram.slot(0, 0, {put_constant(m, 0, 160, 100), 160, 1});
    m.ram.slot(0, 1, {put_constant(m, 1, 160, 200), 160, 2});
    m.ram.announce(0, 0b11);
    m.ram.enable(0, true);
    m.voices_frame();
    m.voices_frame();
    EXPECT_EQ(m.voice(0).output[159].left, 100);
    EXPECT_TRUE(m.voice(0).ended_on_frame);
    m.voices_frame();
    EXPECT_EQ(m.voice(0).output[0].left, 200);
    EXPECT_EQ(status(m).current_id, 2);
}

// A ramp from the old gain of 0 would make the first sample after enabling smaller than 1000. The
// full value at sample 0 shows that the gain set while the voice was off is already its starting
// point.
TEST(DspVoices, GainChangeWhileDisabledHasNoRampLater) {
    DspMachine m;
    m.ram.embedded(0, pcm16_mono, {put_constant(m, 0, 1000, 1000), 1000, 1});
    m.ram.enable(0, true);
    m.voices_frame();
    m.voices_frame();
    m.ram.enable(0, false);
    m.ram.gains(0, 1, {1.0f, 1.0f, 0, 0});
    m.voices_frame();
    EXPECT_EQ(m.bus(1, 0, 0), 0);
    m.ram.enable(0, true);
    m.voices_frame();
    EXPECT_EQ(m.bus(1, 0, 0), 1000);
    EXPECT_EQ(m.bus(1, 1, 0), 1000);
}

// Frame 2 has played 160 of the 400 samples when the count drops to 100. The length settles at the
// 160 played, so what is left is 0 and not a negative number, and the voice stops.
TEST(DspVoices, ShrinkingTheCountBelowWhatPlayedLeavesNothing) {
    DspMachine m;
    m.ram.embedded(0, pcm16_mono, {put_constant(m, 0, 400, 1), 400, 1});
    m.ram.enable(0, true);
    m.voices_frame();
    m.voices_frame();
    m.ram.embedded_count(0, 100);
    m.voices_frame();
    EXPECT_EQ(m.voice(0).length, 160u);
    EXPECT_EQ(m.voice(0).samples_left, 0u);
    EXPECT_FALSE(m.voice(0).enabled);
}

// Memory holds 400 samples but the buffer first claims 100. Raised to 300 before any is heard, it
// fills the whole frame and leaves 300 - 160 = 140.
TEST(DspVoices, GrowingTheCountExtendsThePlayingBuffer) {
    DspMachine m;
    m.ram.embedded(0, pcm16_mono, {put_constant(m, 0, 400, 3), 100, 1});
    m.ram.enable(0, true);
    m.voices_frame();
    m.ram.embedded_count(0, 300);
    m.voices_frame();
    EXPECT_EQ(m.voice(0).output[159].left, 3);
    EXPECT_EQ(m.voice(0).current->length, 300u);
    EXPECT_EQ(m.voice(0).samples_left, 140u);
}

// NaN and both infinities turn into gain 0 one by one, so the valid 0.5 beside them survives. A
// rate that is negative, zero or not finite becomes 1.
TEST(DspVoices, BadGainsAndRatesBecomeZeroAndOne) {
    DspMachine m;
    float nan = std::numeric_limits<float>::quiet_NaN();
    float inf = std::numeric_limits<float>::infinity();
    m.ram.gains(0, 0, {nan, inf, -inf, 0.5f});
    m.ram.rate(0, -1.0f);
    m.voices_frame();
    EXPECT_EQ(m.voice(0).gains[0], (svc::Gains{0, 0, 0, 0.5f}));
    EXPECT_EQ(m.voice(0).rate, 1.0);
    for (float bad : {nan, inf, 0.0f}) {
        m.ram.rate(0, bad);
        m.voices_frame();
        EXPECT_EQ(m.voice(0).rate, 1.0);
    }
}

TEST(DspVoices, DebugLineNamesTheQueue) {
    DspMachine m;
    testkit::LogCapture log("debug");
    m.ram.slot(0, 0, {0x20001000, 28, 5});
    m.ram.announce(0, 1);
    m.ram.enable(0, true);
    m.voices_frame();
    auto lines = log.messages(svc::dsp_voices_log_target);
    ASSERT_EQ(lines.size(), 1u);
    // The text says playing 0 with 0 left because it describes the voice before the queued buffer
    // is started later in the same frame.
    EXPECT_EQ(lines[0],
              "dsp: voice 0 on with 1 queued (ids [5@0x20001000×28]), rate 1, playing 0 with 0 left, Pcm16 mono "
              "Polyphase, gains [[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]");
    // Nothing changed: no line.
    m.voices_frame();
    EXPECT_EQ(log.messages(svc::dsp_voices_log_target).size(), 1u);
}

TEST(DspVoices, StatusGoesToTheRegionNotRead) {
    DspMachine m;
    // Region 0's counter newer: region 0 is read and region 1 written.
    m.ram.frame_counter(0, 5);
    m.ram.frame_counter(1, 4);
    m.ram.set_region(0);
    m.ram.sync_count(3, 77);
    m.voices_frame();
    // Voice 3 was never enabled, yet its sync count is reported, so the status is written for idle
    // voices as well.
    EXPECT_EQ(m.ram.status(3, 1).sync_count, 77);
    EXPECT_EQ(m.ram.status(3, 0).sync_count, 0);
}

}  // namespace
}  // namespace dsp_test
