// AAC decode requests over streams the tests encode: the ADTS walk, the
// response words, the output buffers, and bad streams.
#include <gtest/gtest.h>

#include <random>

#include "orvane_core/services/dsp_aac.h"
#include "services_fixture.h"
#include "testkit/sound.h"

namespace services_test {
namespace {

constexpr std::uint32_t input_at = 0x20100000;  // physical; the linear heap maps it
// The regions are spaced for the largest test. The input has 3 MiB before the left buffer, and
// each output has 2 MiB, exactly 1048576 samples of two bytes, which is the decoder's sample cap.
// The right buffer ends at 0x20800000, inside the mapped heap.
constexpr std::uint32_t left_at = 0x20400000;
constexpr std::uint32_t right_at = 0x20600000;
constexpr std::uint32_t heap_size = 0x800000;

// The words of the 32-byte response that the tests compare, taken from bytes 0, 4, 8, 12, 16 and
// 28. Bytes 20 to 27 are not looked at.
struct Response {
    std::uint32_t first = 0;
    std::uint32_t result = 0;
    std::uint32_t rate_code = 0;
    std::uint32_t channels = 0;
    std::uint32_t size = 0;
    std::uint32_t samples = 0;
    bool operator==(const Response&) const = default;
};

std::uint32_t le32(const std::array<std::uint8_t, 32>& b, std::size_t at) {
    // The top byte is widened first because a byte shifted as a plain int by 24 could reach the
    // sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// A machine whose linear heap covers the input and both output buffers, so that a request can be
// made with physical addresses and its result read back through virtual ones.
struct AacMachine : ServiceMachine {
    AacMachine() {
        mem::map_range(memory(), machine.kernel.linear_base + (input_at - mem::fcram_base), input_at, heap_size, 3,
                       mem::MemoryState::Continuous);
    }
    // The same offset the constructor maps with: physical 0x20100000 is virtual 0x14100000.
    std::uint32_t virt(std::uint32_t physical) { return physical - mem::fcram_base + machine.kernel.linear_base; }

    std::array<std::uint8_t, 32> raw(std::vector<std::uint8_t> request) {
        return svc::decode_aac_request(machine, request);
    }
    // Writes the stream at the data address and sends a full request for it. The size and the
    // address can be given separately, so a test can claim bytes that were never written or point
    // outside FCRAM.
    Response decode(std::span<const std::uint8_t> stream, std::optional<std::uint32_t> size = std::nullopt,
                    std::uint32_t data = input_at) {
        if (!stream.empty()) {
            EXPECT_TRUE(mem::write_physical(memory(), data, stream));
        }
        std::uint32_t n = size.value_or(static_cast<std::uint32_t>(stream.size()));
        std::vector<std::uint8_t> request(32, 0);
        auto put = [&](std::size_t at, std::uint32_t v) {
            for (std::size_t i = 0; i < 4; ++i) request[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        put(0, 0x00010001);  // codec 1, command 1
        put(8, data);
        put(12, n);
        put(16, left_at);
        put(20, right_at);
        auto r = raw(request);
        return {le32(r, 0), le32(r, 4), le32(r, 8), le32(r, 12), le32(r, 16), le32(r, 28)};
    }
    std::vector<std::int16_t> samples(std::uint32_t physical, std::uint32_t count) {
        // The local variable hides the member function of the same name, so the call needs this.
        std::vector<std::uint8_t> bytes = this->bytes(virt(physical), count * 2);
        std::vector<std::int16_t> out(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
        return out;
    }
    // Fills the first 2048 samples of both buffers with 0x5555, so that a test can tell silence
    // that was written from memory that was not touched.
    void mark_outputs() {
        std::vector<std::uint8_t> mark(4096, 0x55);
        mem::write_physical(memory(), left_at, mark);
        mem::write_physical(memory(), right_at, mark);
    }
};

std::vector<std::string> warnings(const testkit::LogCapture& log) {
    return messages_at(log, platform::log::Level::Warn, svc::dsp_aac_log_target);
}

// Checks the test encoder itself. The other tests rely on its headers being seven bytes long,
// without a checksum, and on the rate index standing in the third byte.
TEST(DspAac, EncoderStreamsHaveTheHeaderTheDecoderReads) {
    auto stream = testkit::encode_aac_adts(32000, 2, 2, 1000, 96000);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream[0], 0xFF);
    EXPECT_EQ(stream[1] & 0xF1, 0xF1);  // sync and protection absent
    EXPECT_EQ((stream[2] >> 2) & 0xF, 5);  // 32000 Hz
    EXPECT_EQ(testkit::adts_frame_offsets(stream).size(), 2u);
}

TEST(DspAac, StereoFramesCountFromTheFirst) {
    AacMachine m;
    auto stream = testkit::encode_aac_adts(32000, 2, 2, 1000, 96000);
    // Two frames of 1024 samples each give 2048, so the first frame counts although the codec is
    // still starting up. The count is per channel, and rate code 2 stands for 32000 Hz.
    EXPECT_EQ(m.decode(stream), (Response{0x00010001, 0, 2, 2, static_cast<std::uint32_t>(stream.size()), 2048}));
}

TEST(DspAac, BothBuffersHoldTheTone) {
    AacMachine m;
    auto stream = testkit::encode_aac_adts(32000, 2, 4, 1000, 128000);
    Response r = m.decode(stream);
    ASSERT_EQ(r.samples, 4096u);
    for (std::uint32_t buffer : {left_at, right_at}) {
        auto s = m.samples(buffer, 4096);
        std::span<const std::int16_t> settled(s.begin() + 1024, s.end());  // past the codec's delay
        EXPECT_NEAR(testkit::dominant_frequency(settled, 32000), 1000.0, 10.0);
        // Compares with a frequency that was not encoded, so noise or a distorted wave that
        // happens to peak near 1000 Hz does not pass.
        EXPECT_GT(testkit::goertzel_power(settled, 32000, 1000), 100.0 * testkit::goertzel_power(settled, 32000, 3000));
    }
}

TEST(DspAac, MonoFillsOnlyTheLeftBuffer) {
    AacMachine m;
    m.mark_outputs();
    auto stream = testkit::encode_aac_adts(32000, 1, 3, 500, 64000);
    Response r = m.decode(stream);
    EXPECT_EQ(r.channels, 1u);
    EXPECT_EQ(r.samples, 3072u);
    // The mark is still there, so a mono stream leaves the right buffer alone and does not copy
    // the left one into it.
    EXPECT_EQ(m.samples(right_at, 4), (std::vector<std::int16_t>(4, 0x5555)));
    auto left = m.samples(left_at, 3072);
    EXPECT_NEAR(testkit::dominant_frequency(std::span<const std::int16_t>(left).subspan(1024), 32000), 500.0, 5.0);
}

TEST(DspAac, NoAdtsFrameAnswersTheEmptyResponseAndSilence) {
    AacMachine m;
    testkit::LogCapture log("warn");
    m.mark_outputs();
    std::vector<std::uint8_t> junk(64, 0x00);
    // A stream without a frame is not an error to the guest. The result is 0, and the response
    // claims two channels and 1024 samples, which are written as zeros.
    EXPECT_EQ(m.decode(junk), (Response{0x00010001, 0, 0, 2, 64, 1024}));
    EXPECT_EQ(warnings(log), (std::vector<std::string>{"dsp: no ADTS frame at 0 of 64 bytes"}));
    EXPECT_EQ(m.samples(left_at, 1024), std::vector<std::int16_t>(1024, 0));
    EXPECT_EQ(m.samples(right_at, 1024), std::vector<std::int16_t>(1024, 0));
    // 2048 bytes are 1024 samples, so this is the first sample past the silence and must keep its
    // mark.
    EXPECT_EQ(m.samples(left_at + 2048, 1), (std::vector<std::int16_t>{0x5555}));
}

TEST(DspAac, ANewRateMakesANewDecoder) {
    AacMachine m;
    auto first = testkit::encode_aac_adts(48000, 2, 2, 1000, 128000);
    auto second = testkit::encode_aac_adts(44100, 2, 2, 1000, 128000);
    EXPECT_EQ(m.decode(first).rate_code, 0u);
    // The index is the one from the ADTS header, 3 for 48000 Hz and 4 for 44100 Hz, while the
    // response's rate code for them is 0 and 1. When a stream brings another index, the decoder
    // made for the old one cannot be used.
    EXPECT_EQ(m.machine.dsp_aac.index, 3u);
    Response r = m.decode(second);
    EXPECT_EQ(r.rate_code, 1u);
    EXPECT_EQ(r.samples, 2048u);
    EXPECT_EQ(m.machine.dsp_aac.index, 4u);
}

TEST(DspAac, DataOutsideFcram) {
    AacMachine m;
    testkit::LogCapture log("warn");
    // The size of 100 is echoed although no byte could be read.
    EXPECT_EQ(m.decode({}, 100, 0x10000000), (Response{0x00010001, 0, 0, 2, 100, 1024}));
    EXPECT_EQ(warnings(log), (std::vector<std::string>{"dsp: AAC data at 0x10000000, outside FCRAM"}));
}

// Each frame padded with zeros to 2048 bytes: 512 of them fill 1 MiB.
std::vector<std::uint8_t> padded_frames(const std::vector<std::uint8_t>& stream, std::size_t count) {
    auto offsets = testkit::adts_frame_offsets(stream);
    // Takes the second frame, so the encoded stream must hold at least three for its end to be
    // known. The frame must also be no longer than 2048 bytes, or the resize would cut it.
    std::vector<std::uint8_t> frame(stream.begin() + static_cast<std::ptrdiff_t>(offsets[1]),
                                    stream.begin() + static_cast<std::ptrdiff_t>(offsets[2]));
    frame.resize(2048, 0);
    // The 13-bit frame length is spread over three bytes and must match the padding, or the walk
    // would look for the next frame inside the zeros. For 2048 the two top bits are 1, the middle
    // byte is 0 and the three low bits are 0. The other bits of the shared bytes are kept.
    frame[3] = static_cast<std::uint8_t>((frame[3] & 0xFC) | ((2048 >> 11) & 3));
    frame[4] = static_cast<std::uint8_t>((2048 >> 3) & 0xFF);
    frame[5] = static_cast<std::uint8_t>((frame[5] & 0x1F) | ((2048 & 7) << 5));
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

TEST(DspAac, OnlyTheFirstMebibyteIsDecoded) {
    AacMachine m;
    auto stream = padded_frames(testkit::encode_aac_adts(32000, 2, 3, 1000, 96000), 3 * 512);
    ASSERT_EQ(stream.size(), 3u << 20);
    Response r = m.decode(stream);
    EXPECT_EQ(r.size, 3u << 20);
    // 512 frames give 524288 samples, half the sample cap, so it is the input limit that stops the
    // decoding here. The response still reports the full 3 MiB as the size.
    EXPECT_EQ(r.samples, 512u * 1024);
}

TEST(DspAac, ShortRequestIsZeroPadded) {
    AacMachine m;
    // Codec 1, command 1 and nothing else: data address 0, outside FCRAM.
    auto r = m.raw({1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(le32(r, 12), 2u);
    EXPECT_EQ(le32(r, 28), 1024u);
    EXPECT_EQ(le32(r, 16), 0u);
}

TEST(DspAac, OtherCodecsAndCommands) {
    AacMachine m;
    testkit::LogCapture log("warn");
    // An unknown codec gets its request back with the result word at byte 4 replaced by 1, which
    // is why the nines are gone and the 7 at byte 8 remains.
    auto r = m.raw({2, 0, 1, 0, 9, 9, 9, 9, 7});
    EXPECT_EQ(le32(r, 0), 0x00010002u);
    EXPECT_EQ(le32(r, 4), 1u);
    EXPECT_EQ(r[8], 7);
    EXPECT_EQ(warnings(log), (std::vector<std::string>{"dsp: the binary pipe got codec 2, not AAC decoding"}));
    m.decode(testkit::encode_aac_adts(32000, 2, 1, 1000, 96000));
    ASSERT_TRUE(m.machine.dsp_aac.decoder);
    // Command 5 answers 0 and keeps the decoder. Command 0 answers 0 as well but frees it.
    r = m.raw({1, 0, 5, 0, 9, 9, 9, 9});
    EXPECT_EQ(le32(r, 4), 0u);
    EXPECT_TRUE(m.machine.dsp_aac.decoder);
    r = m.raw({1, 0, 0, 0, 9, 9, 9, 9});
    EXPECT_EQ(le32(r, 4), 0u);
    EXPECT_FALSE(m.machine.dsp_aac.decoder);
}

TEST(DspAac, PluginBlockAddressesConvertThroughItsMapping) {
    AacMachine m;
    mem::map_range(m.memory(), 0x06000000, 0x23000000, 0xA9000, 3, mem::MemoryState::Private);
    EXPECT_EQ(svc::aac_virtual_address(m.machine, 0x23000010), 0x06000010u);
    // The first address past the 0xA9000 bytes of the block. The mapping's end is exclusive, so
    // this one falls back to the linear rule and becomes 0x170A9000.
    EXPECT_EQ(svc::aac_virtual_address(m.machine, 0x230A9000), 0x230A9000u - 0x20000000 + 0x14000000);
    EXPECT_EQ(svc::aac_virtual_address(m.machine, 0x20000010), 0x14000010u);
}

// Streams the decoder must survive.

TEST(DspAacBadInput, LengthFieldPastTheInputIsCut) {
    AacMachine m;
    auto stream = testkit::encode_aac_adts(32000, 1, 1, 1000, 64000);
    stream.resize(40);
    // Sets all 13 bits of the length field, so the frame claims 8191 bytes while 40 are there. The
    // walk must stop at the input's end.
    stream[3] |= 3;
    stream[4] = 0xFF;
    stream[5] |= 0xE0;
    Response r = m.decode(stream);
    EXPECT_EQ(r.size, 40u);
}

TEST(DspAacBadInput, RandomPayloadFailsAndTheNextFrameStillDecodes) {
    AacMachine m;
    testkit::LogCapture log("warn");
    auto stream = testkit::encode_aac_adts(32000, 2, 4, 1000, 96000);
    auto offsets = testkit::adts_frame_offsets(stream);
    std::mt19937 random(7);
    // The seven header bytes are kept so that the walk still finds the frames behind this one. The
    // seed is fixed, which makes each run use the same payload.
    for (std::size_t i = offsets[1] + 7; i < offsets[2]; ++i) stream[i] = static_cast<std::uint8_t>(random());
    Response r = m.decode(stream);
    auto lines = warnings(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("dsp: an AAC frame did not decode, ")) << lines[0];
    // Three of the four frames give samples. The broken one adds none, not even silence.
    EXPECT_EQ(r.samples, 3072u);
    EXPECT_EQ(r.channels, 2u);
}

TEST(DspAacBadInput, AMebibyteOfTinyFramesLogsTwoLines) {
    AacMachine m;
    testkit::LogCapture log("warn");
    std::vector<std::uint8_t> stream;
    // 32 kHz stereo, 8 bytes: the header and a block that ends at once, with
    // no channel in it, which the decoder refuses before any decoding work
    // (a block of channel elements fails only after decoding dozens of them,
    // a minute for the mebibyte).
    const std::array<std::uint8_t, 8> tiny{0xFF, 0xF1, 0x54, 0x80, 0x01, 0x1F, 0xFC, 0xE0};
    while (stream.size() < (1u << 20)) stream.insert(stream.end(), tiny.begin(), tiny.end());
    // 1 MiB holds 131072 of these frames. The first failure is logged on its own and the other
    // 131071 in one line, so bad input cannot flood the log. With nothing decoded, the count is
    // the 1024 of the empty response.
    Response r = m.decode(stream);
    EXPECT_EQ(r.samples, 1024u);
    EXPECT_EQ(warnings(log).size(), 2u);
    ASSERT_EQ(warnings(log).size(), 2u);
    EXPECT_TRUE(warnings(log)[0].starts_with("dsp: an AAC frame did not decode, "));
    EXPECT_EQ(warnings(log)[1], "dsp: 131071 more AAC frames did not decode");
}

TEST(DspAacBadInput, CopiesOfASmallFrameStopAtTheSampleCap) {
    AacMachine m;
    testkit::LogCapture log("warn");
    auto encoded = testkit::encode_aac_adts(32000, 1, 3, 1000, 8000);
    auto offsets = testkit::adts_frame_offsets(encoded);
    ASSERT_GE(offsets.size(), 3u);
    std::vector<std::uint8_t> frame(encoded.begin() + static_cast<std::ptrdiff_t>(offsets[1]),
                                    encoded.begin() + static_cast<std::ptrdiff_t>(offsets[2]));
    // The cap of 1048576 samples is reached after 1024 frames. Below 64 bytes a frame, that takes
    // less than 64 KiB of input, so the sample cap applies long before the input limit.
    ASSERT_LT(frame.size(), 64u);
    std::vector<std::uint8_t> stream;
    while (stream.size() + frame.size() <= (1u << 20)) stream.insert(stream.end(), frame.begin(), frame.end());
    Response r = m.decode(stream);
    EXPECT_EQ(r.samples, svc::aac_sample_limit);
    EXPECT_EQ(warnings(log),
              (std::vector<std::string>{"dsp: the AAC request decodes past 1048576 samples, the rest is dropped"}));
}

TEST(DspAacBadInput, IndexAbove12EndsTheWalkSilently) {
    AacMachine m;
    testkit::LogCapture log("warn");
    auto stream = testkit::encode_aac_adts(32000, 2, 2, 1000, 96000);
    auto offsets = testkit::adts_frame_offsets(stream);
    // Sets the four bits of the second frame's rate index to 15. The first frame's 1024 samples
    // stand, and unlike a frame that fails to decode, this one leaves no warning.
    stream[offsets[1] + 2] = static_cast<std::uint8_t>(stream[offsets[1] + 2] | (15 << 2));
    Response r = m.decode(stream);
    EXPECT_EQ(r.samples, 1024u);
    EXPECT_TRUE(warnings(log).empty());
}

}  // namespace
}  // namespace services_test
