// Colour formats, the tiled layout and reading rows of tiles.
#include <gtest/gtest.h>

#include <random>

#include "gpu_fixture.h"
#include "orvane_gpu/format.h"

namespace {

using namespace orvane_gpu;
using gpu_test::GpuFixture;

// Checks pixel decoding and encoding, the tiled pixel order and the reading of tile rows against
// literal expected values. Rgba spells a colour out as four numbers and word packs it into the
// form that decode_color returns and encode_color takes. The table tests pin single values in each
// direction, and the round-trip test then joins the two directions. Of the layout tests, one is
// pure arithmetic and the other reads guest memory that a GpuFixture has mapped and filled first.
struct Rgba {
    std::uint32_t r, g, b, a;
};
std::uint32_t word(Rgba c) { return rgba_word(c.r, c.g, c.b, c.a); }

TEST(ColorFormats, DecodeTable) {
    struct Case {
        ColorFormat format;
        std::vector<std::uint8_t> bytes;
        Rgba expected;
    };
    // Bytes are stored low byte first, and short channels widen by repeating their top bits.
    // {0x26, 0xCB} is the word 0xCB26 with the fields 25, 25 and 6, which become 200 + 6 = 206,
    // 100 + 1 = 101 and 48 + 1 = 49. Formats without alpha decode it as 255.
    const std::vector<Case> cases = {
        {ColorFormat::Rgb565, {0x00, 0xF8}, {255, 0, 0, 255}},
        {ColorFormat::Rgb565, {0xE0, 0x07}, {0, 255, 0, 255}},
        {ColorFormat::Rgb565, {0x1F, 0x00}, {0, 0, 255, 255}},
        {ColorFormat::Rgb5A1, {0x01, 0x00}, {0, 0, 0, 255}},
        {ColorFormat::Rgb5A1, {0x00, 0xF8}, {255, 0, 0, 0}},
        {ColorFormat::Rgba4, {0x34, 0x12}, {0x11, 0x22, 0x33, 0x44}},
        {ColorFormat::Rgb565, {0x26, 0xCB}, {206, 101, 49, 255}},
        {ColorFormat::Rgba8, {1, 2, 3, 4}, {4, 3, 2, 1}},
        {ColorFormat::Rgb8, {1, 2, 3}, {3, 2, 1, 255}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_color(c.format, c.bytes), word(c.expected)) << color_format_name(c.format);
    }
}

TEST(ColorFormats, EncodeKeepsTheTopBitsWithoutRounding) {
    struct Case {
        ColorFormat format;
        Rgba color;
        std::vector<std::uint8_t> expected;
    };
    const std::vector<Case> cases = {
        {ColorFormat::Rgba4, {0x1F, 0x2F, 0x3F, 0x4F}, {0x34, 0x12}},
        {ColorFormat::Rgb565, {200, 100, 50, 7}, {0x26, 0xCB}},
        {ColorFormat::Rgb5A1, {0, 0, 0, 127}, {0x00, 0x00}},
        {ColorFormat::Rgb5A1, {0, 0, 0, 128}, {0x01, 0x00}},
        {ColorFormat::Rgba8, {4, 3, 2, 1}, {1, 2, 3, 4}},
        {ColorFormat::Rgb8, {3, 2, 1, 9}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        // Five bytes are one more than the widest pixel, so a write past the end would change a
        // filler byte.
        std::vector<std::uint8_t> out(5, 0xEE);
        encode_color(c.format, word(c.color), out);
        std::vector<std::uint8_t> expected = c.expected;
        expected.resize(5, 0xEE);  // nothing past the pixel is written
        EXPECT_EQ(out, expected) << color_format_name(c.format);
    }
}

TEST(ColorFormats, EveryStoredPixelSurvivesDecodingAndEncoding) {
    for (ColorFormat format : {ColorFormat::Rgb565, ColorFormat::Rgb5A1, ColorFormat::Rgba4}) {
        // Encoding drops just the low bits that decoding filled in, so each of the 65536 words has
        // to come back unchanged.
        for (std::uint32_t w = 0; w < 0x10000; ++w) {
            std::array<std::uint8_t, 2> stored{static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8)};
            std::array<std::uint8_t, 2> again{};
            encode_color(format, decode_color(format, stored), again);
            ASSERT_EQ(again, stored) << color_format_name(format) << " " << w;
        }
    }
    std::mt19937 random(77);
    for (int i = 0; i < 10000; ++i) {
        std::uint32_t bits = random();
        std::array<std::uint8_t, 4> stored{};
        std::memcpy(stored.data(), &bits, 4);
        for (ColorFormat format : {ColorFormat::Rgba8, ColorFormat::Rgb8}) {
            std::array<std::uint8_t, 4> again{};
            encode_color(format, decode_color(format, stored), again);
            // Rgb8 uses three of the four random bytes, so the comparison stops at the pixel's own
            // size.
            std::uint32_t n = bytes_per_pixel(format);
            ASSERT_TRUE(std::equal(again.begin(), again.begin() + n, stored.begin())) << bits;
        }
    }
}

TEST(TiledLayout, PixelIndicesFollowTheMortonOrderWithinTiles) {
    // Inside a tile the bits of x take the even places and those of y the odd ones: x = 5 gives 16
    // + 1, y = 3 gives 8 + 2, together 27. Whole tiles of 64 pixels follow each other along a row.
    EXPECT_EQ(tiled_index(5, 3, 16), 27u);
    EXPECT_EQ(tiled_index(8, 0, 16), 64u);
    EXPECT_EQ(tiled_index(0, 8, 16), 128u);
    EXPECT_EQ(tiled_index(7, 7, 16), 63u);
    EXPECT_EQ(tiled_index(1, 0, 8), 1u);
    EXPECT_EQ(tiled_index(0, 1, 8), 2u);
    // 64 bits: the largest guest buffer does not wrap.
    EXPECT_EQ(tiled_index(0, 0xFFF8, 0xFFF8), std::uint64_t{0x1FFF} * 0x1FFF * 64);
}

TEST(TiledLayout, ReadTileRowsCopiesTheRowsOfTilesTouched) {
    GpuFixture f;
    f.map_linear(0, 0x10000);
    std::vector<std::uint8_t> bytes(0x2000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    f.put(GpuFixture::fcram(0), bytes);
    const std::uint32_t address = f.machine.kernel.linear_base;
    struct Case {
        std::uint32_t width, height, first, end;
        std::uint32_t offset, length;
    };
    // Any touched line brings in its whole row of tiles: 16 pixels by 8 lines by 4 bytes is 512.
    // An empty range keeps its offset but has no bytes, and an end of 24 stops at the height of
    // 16. At width 12 the second row starts one whole tile in, at 256, and both reads end at byte
    // 512.
    const Case cases[] = {
        {16, 16, 3, 5, 0, 512}, {16, 16, 8, 8, 512, 0},     {16, 16, 0, 24, 0, 1024},
        {12, 16, 0, 8, 0, 512}, {12, 16, 8, 16, 256, 256}, {16, 16, 9, 16, 512, 512},
    };
    for (const Case& c : cases) {
        TileRows rows = read_tile_rows(f.memory, address, 4, c.width, c.height, c.first, c.end);
        EXPECT_EQ(rows.offset, c.offset) << c.width << " " << c.first << " " << c.end;
        ASSERT_EQ(rows.bytes.size(), c.length) << c.width << " " << c.first << " " << c.end;
        EXPECT_TRUE(std::equal(rows.bytes.begin(), rows.bytes.end(), bytes.begin() + c.offset));
        EXPECT_EQ(rows.address, address);
        EXPECT_EQ(rows.bytes_per_pixel, 4u);
    }
    // Unmapped pages read as zero.
    TileRows unmapped = read_tile_rows(f.memory, address + 0x20000, 4, 16, 16, 0, 16);
    EXPECT_EQ(unmapped.bytes, std::vector<std::uint8_t>(1024, 0));
}

}  // namespace
