// Save-state sections are LZ4 blocks: our compressor's blocks, framed, are
// read back by the lz4 tool, the tool's blocks are read back by our
// decoder, and damaged blocks name what is wrong with them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/state/lz4.h"
#include "testkit/testkit.h"

namespace {

namespace st = orvane_core::state;
using Bytes = std::vector<std::uint8_t>;

// No input is longer than this, so each one fits a single block of a -B7 frame. The frame test
// also uses it as the most one block may decode to.
constexpr std::size_t block_maximum = 4 * 1024 * 1024;  // lz4 -B7

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian, like the words of an LZ4 frame: 04 00 00 80 reads as 0x80000004. The top byte is
// widened to unsigned before its shift, because 0x80 or more shifted by 24 would not fit a signed
// int. The caller checks that four bytes are left.
std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}

// The inverse of u32_at, lowest byte first: 300 is appended as 2C 01 00 00.
void put_u32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct Input {
    std::string name;
    Bytes bytes;
};

// Both directions of the tool test run over this list. The generators have fixed seeds, so a
// failure named by its label comes back on the next run. Tests look at the start of the names
// ("zeros", "random") to pick what they expect, so a renamed entry changes what is checked.
std::vector<Input> inputs() {
    std::vector<Input> out;
    for (std::size_t size : {std::size_t{1}, std::size_t{4096}, block_maximum}) {
        out.push_back({fmt::format("zeros {}", size), Bytes(size, 0)});
    }
    for (std::size_t size : {std::size_t{17}, std::size_t{70'000}, block_maximum}) {
        Bytes bytes(size);
        // A ten-letter pattern whose letters all move up by 0, 1 or 2, changing every 9973 bytes.
        // Since 9973 is no multiple of ten, the change falls inside a pattern: byte 9972 is 'C'
        // and byte 9973 is 'D' + 1, 'E'. Long matches therefore have to stop and start again. The
        // 17-byte input is too short to reach a change.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>("ABCDEFGhij"[i % 10] + (i / 9973) % 3);
        out.push_back({fmt::format("repetitive {}", size), std::move(bytes)});
    }
    for (std::size_t size : {std::size_t{300}, std::size_t{1'000'000}, block_maximum}) {
        const std::string words = "the console wakes, the thread waits on its event, and the frame ends ";
        Bytes bytes;
        std::mt19937 pick(7);
        while (bytes.size() < size) {
            // The start is always below the length of the sentence, so each round appends at least
            // its last byte and the loop ends. The tails vary in length, which gives matches at
            // many distances; the resize after the loop cuts off what went over.
            const std::size_t from = pick() % words.size();
            bytes.insert(bytes.end(), words.begin() + from, words.end());
        }
        bytes.resize(size);
        out.push_back({fmt::format("text {}", size), std::move(bytes)});
    }
    // Random bytes do not shrink, and a block of nothing but literals is longer than its input:
    // about one more byte for every 255, here some 15,700 for 4,000,000. That still stays below
    // block_maximum, which the tool test asserts, while a random input of the full 4 MiB would
    // not.
    for (std::size_t size : {std::size_t{5}, std::size_t{100'000}, std::size_t{4'000'000}}) {
        Bytes bytes(size);
        std::mt19937 random(static_cast<std::uint32_t>(size));
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        out.push_back({fmt::format("random {}", size), std::move(bytes)});
    }
    return out;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The frame header the tool writes for 4 MiB independent blocks without a
// content checksum: magic, flags, block size byte and header checksum. The
// tool picks a smaller block size for a small file, so it is given a large
// one.
Bytes frame_header(const testkit::TempDir& dir) {
    write_file(dir / "header-in", Bytes(block_maximum + 1, 'x'));
    // EXPECT and not ASSERT, since a gtest ASSERT returns without a value and this function has to
    // give one.
    EXPECT_EQ(run(fmt::format("lz4 -q -f -B7 --no-frame-crc '{}' '{}'", (dir / "header-in").string(),
                              (dir / "header-out").string())),
              0);
    Bytes frame = read_file(dir / "header-out");
    EXPECT_GE(frame.size(), 7u);
    // Four bytes of magic and one each for flags, block size and header checksum. The blocks of
    // 'x' after them are dropped.
    return Bytes(frame.begin(), frame.begin() + 7);
}

TEST(Lz4Blocks, OurBlocksAreReadBackByTheLz4Tool) {
    testkit::TempDir dir;
    // One header serves every input, because it holds only the format and nothing about the
    // content or its length.
    const Bytes header = frame_header(dir);
    for (const Input& input : inputs()) {
        Bytes block;
        ASSERT_TRUE(st::compress_lz4_block(input.bytes, block)) << input.name;
        ASSERT_LE(block.size(), block_maximum) << input.name;
        Bytes frame = header;
        // The word before a block is its length, with the top bit set only for a raw block. The
        // limit asserted above keeps that bit clear, so the tool takes the block as compressed.
        put_u32(frame, static_cast<std::uint32_t>(block.size()));
        frame.insert(frame.end(), block.begin(), block.end());
        // A zero length ends the frame. No checksum follows it, as the header announces none.
        put_u32(frame, 0);
        write_file(dir / "ours.lz4", frame);
        ASSERT_EQ(run(fmt::format("lz4 -q -d -f '{}' '{}'", (dir / "ours.lz4").string(), (dir / "back").string())),
                  0)
            << input.name;
        EXPECT_TRUE(read_file(dir / "back") == input.bytes) << input.name;

        // Exactly as large as the input, so the decoder has to manage without any spare room at
        // the end.
        Bytes decoded(input.bytes.size());
        auto size = st::decode_lz4_block(block, decoded);
        ASSERT_TRUE(size.has_value()) << input.name << ": " << size.error();
        EXPECT_EQ(*size, input.bytes.size()) << input.name;
        EXPECT_TRUE(decoded == input.bytes) << input.name;

        // Into zeros, leaving repeated zeros unwritten: what the ranges
        // name, laid over zeros, is the input.
        Bytes zeroed(input.bytes.size(), 0);
        st::WrittenRanges written;
        auto zeroed_size = st::decode_lz4_block(block, zeroed, &written);
        ASSERT_TRUE(zeroed_size.has_value()) << input.name;
        EXPECT_TRUE(zeroed == input.bytes) << input.name;
        // Only the listed ranges are copied here. If the decoder wrote a nonzero byte and did not
        // list it, that byte stays 0 in this copy and the comparison fails.
        Bytes laid(input.bytes.size(), 0);
        for (const auto& [start, end] : written) {
            ASSERT_LE(start, end);
            std::copy(zeroed.begin() + static_cast<std::ptrdiff_t>(start),
                      zeroed.begin() + static_cast<std::ptrdiff_t>(end), laid.begin() + static_cast<std::ptrdiff_t>(start));
        }
        EXPECT_TRUE(laid == input.bytes) << input.name;
        // Zeros write only the first literal and the last ones.
        if (input.name.starts_with("zeros")) EXPECT_LE(written.size(), 2u) << input.name;
    }
}

TEST(Lz4Blocks, TheToolsBlocksDecodeWithOurDecoder) {
    testkit::TempDir dir;
    for (const Input& input : inputs()) {
        write_file(dir / "in", input.bytes);
        ASSERT_EQ(run(fmt::format("lz4 -q -f -B7 --no-frame-crc '{}' '{}'", (dir / "in").string(),
                                  (dir / "in.lz4").string())),
                  0)
            << input.name;
        const Bytes frame = read_file(dir / "in.lz4");
        // Seven bytes of header and at least one block word of four.
        ASSERT_GE(frame.size(), 11u);
        // With this flag set, an eight-byte content size would sit in the header and the first
        // block word would not be at 7.
        ASSERT_EQ(frame[4] & 0x08, 0) << "no content size in the header";
        std::size_t at = 7;
        std::size_t offset = 0;
        int compressed = 0;
        for (;;) {
            ASSERT_LE(at + 4, frame.size()) << input.name;
            const std::uint32_t word = u32_at(frame, at);
            at += 4;
            if (word == 0) break;
            const std::size_t length = word & 0x7FFFFFFF;
            ASSERT_LE(at + length, frame.size()) << input.name;
            // What this block must decode to. The inputs are at most one block long, so the first
            // piece is the whole input: 70,000 for "repetitive 70000", after which the offset
            // equals the input's size and the next word has to be the end mark.
            const std::size_t piece = std::min(block_maximum, input.bytes.size() - offset);
            if ((word & 0x80000000) == 0) {
                Bytes decoded(piece);
                auto size = st::decode_lz4_block({frame.data() + at, length}, decoded);
                ASSERT_TRUE(size.has_value()) << input.name << ": " << size.error();
                EXPECT_EQ(*size, piece) << input.name;
                EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), input.bytes.begin() + offset)) << input.name;
                compressed += 1;
            }
            at += length;
            offset += piece;
        }
        EXPECT_EQ(offset, input.bytes.size()) << input.name;
        // The tool stores what it cannot shrink raw.
        if (!input.name.starts_with("random") && input.bytes.size() >= 4096) EXPECT_GT(compressed, 0) << input.name;
    }
}

TEST(Lz4Blocks, DamagedBlocksNameTheirDamage) {
    struct Case {
        std::string label;
        Bytes block;
        std::size_t out;
        std::string message;
    };
    // A token's high half counts literals and its low half is the match length less 4; a half of
    // 15 goes on in extra bytes. So 0x1F with the extra byte 0x00 is one literal and a match of 15
    // + 4 + 0 = 19, the 20 bytes its message expects. 0xF0, 0xFF asks for 15 + 255 literals and
    // one more length byte; 600 bytes of output leave the missing byte as the only fault.
    const std::vector<Case> cases = {
        {"five literals into three bytes", {0x50, 'h', 'e', 'l', 'l', 'o'}, 3,
         "provided output is too small for the decompressed data, actual 3, expected 5"},
        {"a match past the end", {0x1F, 'a', 0x01, 0x00, 0x00}, 10,
         "provided output is too small for the decompressed data, actual 10, expected 20"},
        {"five literals, two there", {0x50, 'h', 'i'}, 16, "literal is out of bounds of the input"},
        {"half an offset", {0x10, 'a', 0x01}, 16, "expected another byte, found none"},
        {"a length extension cut off", {0xF0, 0xFF}, 600, "expected another byte, found none"},
        {"an empty block", {}, 16, "expected another byte, found none"},
        {"offset 0", {0x10, 'a', 0x00, 0x00}, 16, "0 is not a valid match offset"},
        {"an offset before the start", {0x10, 'a', 0x02, 0x00}, 16,
         "the offset to copy is not contained in the decompressed buffer"},
    };
    for (const Case& c : cases) {
        Bytes out(c.out, 0xEE);
        auto decoded = st::decode_lz4_block(c.block, out);
        ASSERT_FALSE(decoded.has_value()) << c.label;
        EXPECT_EQ(decoded.error(), c.message) << c.label;
    }
}

// The input ends directly after the match's offset, with no closing literals, and the decoder
// takes that as the end. The output has room for 32 bytes, so the returned size is what tells how
// much of it is filled.
TEST(Lz4Blocks, ABlockMayEndRightAfterAMatchAndMayDecodeShort) {
    Bytes out(32, 0xEE);
    // "ab", then a match of 7 at offset 2: the overlap repeats the pair.
    auto decoded = st::decode_lz4_block(Bytes{0x23, 'a', 'b', 0x02, 0x00}, out);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, 9u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 9), "ababababa");
    EXPECT_EQ(out[9], 0xEE) << "nothing past the output";
}

TEST(Lz4Blocks, TheBoundHoldsForTheLongestRuns) {
    // A literal, then a match made as long as the input allows.
    Bytes block{0x1F, 'z', 0x01, 0x00};
    // Each 0xFF adds 255 to the match length and calls for another byte; the 0x00 pushed after
    // them ends the length.
    block.insert(block.end(), 40, 0xFF);
    block.push_back(0x00);
    // One literal, then 15 from the token, the minimum of 4 and 40 * 255 = 10,200: 10,220 bytes
    // out of a block of 45. The bound has to be no smaller, or a buffer sized by it could not hold
    // a valid block.
    const std::size_t expected = 1 + 15 + 4 + 40 * 255;
    EXPECT_LE(expected, st::lz4_decoded_bound(block.size()));
    Bytes out(expected);
    auto decoded = st::decode_lz4_block(block, out);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, expected);
    EXPECT_EQ(std::count(out.begin(), out.end(), 'z'), static_cast<std::ptrdiff_t>(expected));
}

}  // namespace
