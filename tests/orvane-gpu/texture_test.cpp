// Texel decoding: a row per format, the tiled layout, ETC1 blocks built from
// the standard's fields, and texels reaching past the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "texture/texture_encoder.h"

namespace {

using namespace texture_test;
using orvane_gpu::decode_texel;
using orvane_gpu::format_kind;

struct TexelRow {
    TextureFormat format;
    std::vector<std::uint8_t> bytes;  // the stored texel, in address order
    std::uint32_t want;
};

TEST(TextureTexels, EveryFormatDecodesItsStoredBytes) {
    const TexelRow rows[] = {
        {TextureFormat::Rgba8, {0x44, 0x33, 0x22, 0x11}, rgba(0x11, 0x22, 0x33, 0x44)},
        {TextureFormat::Rgb8, {0x33, 0x22, 0x11}, rgba(0x11, 0x22, 0x33, 255)},
        {TextureFormat::Rgba5551, {0x01, 0xF8}, rgba(255, 0, 0, 255)},
        {TextureFormat::Rgba5551, {0x00, 0xF8}, rgba(255, 0, 0, 0)},
        // 0x07C0: green 31 in bits 10-6; 0x003E: blue 31 in bits 5-1.
        {TextureFormat::Rgba5551, {0xC0, 0x07}, rgba(0, 255, 0, 0)},
        {TextureFormat::Rgba5551, {0x3E, 0x00}, rgba(0, 0, 255, 0)},
        // 0x8410: red 16 -> 132, green 32 -> 130, blue 16 -> 132.
        {TextureFormat::Rgb565, {0x10, 0x84}, rgba(132, 130, 132, 255)},
        {TextureFormat::Rgba4, {0x34, 0x12}, rgba(0x11, 0x22, 0x33, 0x44)},
        {TextureFormat::La8, {0x80, 0x40}, rgba(0x40, 0x40, 0x40, 0x80)},
        {TextureFormat::Hilo8, {0x12, 0x34}, rgba(0, 0x34, 0x12, 255)},
        {TextureFormat::L8, {0x5A}, rgba(0x5A, 0x5A, 0x5A, 255)},
        {TextureFormat::A8, {0x5A}, rgba(0, 0, 0, 0x5A)},
        {TextureFormat::La4, {0x3C}, rgba(0x33, 0x33, 0x33, 0xCC)},
        {orvane_gpu::texture_format(14), {0x44, 0x33, 0x22, 0x11}, rgba(0x11, 0x22, 0x33, 0x44)},
        {orvane_gpu::texture_format(15), {0x44, 0x33, 0x22, 0x11}, rgba(0x11, 0x22, 0x33, 0x44)},
        {orvane_gpu::texture_format(0xFFFFFFFF), {0x44, 0x33, 0x22, 0x11}, rgba(0x11, 0x22, 0x33, 0x44)},
    };
    for (const TexelRow& row : rows) {
        // Texel (3, 5) of a 16-wide level sits at place 0b100111 = 39 of
        // tile 0 (tiles are 8 wide, so (11, 5) would be in tile 1).
        std::vector<std::uint8_t> data(16 * 8 * row.bytes.size(), 0);
        std::copy(row.bytes.begin(), row.bytes.end(), data.begin() + 39 * row.bytes.size());
        EXPECT_EQ(decode_texel(data, row.format, 16, 3, 5), row.want) << orvane_gpu::texture_format_name(row.format);
    }
}

TEST(TextureTexels, UnknownValuesKeepTheirValue) {
    for (std::uint32_t value : {14u, 15u, 0xFFFFFFFFu}) {
        EXPECT_EQ(format_kind(orvane_gpu::texture_format(value)), TextureFormat::Unknown);
        EXPECT_EQ(orvane_gpu::bits_per_texel(orvane_gpu::texture_format(value)), 32u);
    }
    EXPECT_NE(orvane_gpu::texture_format(14), orvane_gpu::texture_format(15));
    EXPECT_EQ(orvane_gpu::texture_format_name(orvane_gpu::texture_format(15)), "Unknown(15)");
    EXPECT_EQ(format_kind(TextureFormat::Etc1A4), TextureFormat::Etc1A4);
}

TEST(TextureTexels, TilesFollowEachOtherAlongARow) {
    // 16 x 16 Rgba8 with every texel its own colour: encoded and decoded
    // back, each lands where it was written.
    std::vector<std::uint32_t> texels(256);
    for (std::uint32_t i = 0; i < 256; ++i) texels[i] = rgba(i, 255 - i, i / 3, 255);
    std::vector<std::uint8_t> data = encode_level(TextureFormat::Rgba8, 16, 16, texels);
    // Texel (9, 2) is in tile 1; within it x = 1, y = 2 interleave to
    // place 0b001001 = 9, so its red byte is byte 3 of texel 64 + 9.
    EXPECT_EQ(data[(64 + 9) * 4 + 3], 2 * 16 + 9);
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
            ASSERT_EQ(decode_texel(data, TextureFormat::Rgba8, 16, x, y), texels[y * 16 + x]) << x << ", " << y;
        }
    }
}

TEST(TextureTexels, FourBitFormatsTakeTheNibbleByTheParityOfX) {
    // Place 0 holds x = 0, place 1 holds x = 1: byte 0 = 0xB7.
    std::vector<std::uint8_t> data(32, 0);
    data[0] = 0xB7;
    EXPECT_EQ(decode_texel(data, TextureFormat::L4, 8, 0, 0), rgba(0x77, 0x77, 0x77, 255));
    EXPECT_EQ(decode_texel(data, TextureFormat::L4, 8, 1, 0), rgba(0xBB, 0xBB, 0xBB, 255));
    EXPECT_EQ(decode_texel(data, TextureFormat::A4, 8, 0, 0), rgba(0, 0, 0, 0x77));
    EXPECT_EQ(decode_texel(data, TextureFormat::A4, 8, 1, 0), rgba(0, 0, 0, 0xBB));
}

TEST(TextureTexels, ATexelPastTheDataIsZeroInEveryFormat) {
    for (std::uint32_t value = 0; value <= 14; ++value) {
        TextureFormat format = orvane_gpu::texture_format(value);
        // (7, 7) is the last texel of an 8x8 level in memory, in every
        // layout; one byte short leaves it partly outside.
        std::vector<std::uint8_t> data(orvane_gpu::level_bytes(8, 8, orvane_gpu::bits_per_texel(format)) - 1, 0xFF);
        EXPECT_EQ(decode_texel(data, format, 8, 7, 7), 0u) << value;
        EXPECT_NE(decode_texel(data, format, 8, 0, 0), 0u) << value;
        EXPECT_EQ(decode_texel({}, format, 8, 0, 0), 0u) << value;
    }
}

TEST(TextureTexels, SizesPerFormat) {
    const std::array<std::uint32_t, 15> tiles{256, 192, 128, 128, 128, 128, 128, 64, 64, 64, 32, 32, 32, 64, 256};
    for (std::uint32_t value = 0; value < 15; ++value) {
        EXPECT_EQ(orvane_gpu::bytes_per_tile(orvane_gpu::texture_format(value)), tiles[value]) << value;
    }
    EXPECT_EQ(orvane_gpu::level_bytes(3, 3, 4), 5u);  // 4.5 bytes round up
}

// ETC1: a block's texel at p = 4i + j.
std::uint32_t etc_texel(const EtcFields& fields, std::uint32_t x, std::uint32_t y) {
    std::vector<std::uint8_t> data(32, 0);
    put_u64(data, 0, etc_block(fields));
    return decode_texel(data, TextureFormat::Etc1, 8, x, y);
}

TEST(TextureEtc1, IndividualBlocksWithBothFlipsAndEveryModifierColumn) {
    EtcFields f;
    f.first = {8, 4, 2};    // colour 1 = (136, 68, 34)
    f.second = {15, 0, 7};  // colour 2 = (255, 0, 119)
    f.codeword1 = 3;        // 13, 42, -13, -42
    f.codeword2 = 7;        // 47, 183, -47, -183
    // Texels (0, 0) to (0, 3) (p 0 to 3) take the four columns.
    for (std::uint32_t j = 0; j < 4; ++j) f.indices[j] = j;
    f.indices[12] = 3;  // texel (3, 0)
    const std::array<std::int32_t, 4> columns{13, 42, -13, -42};
    for (std::uint32_t j = 0; j < 4; ++j) {
        auto c = [&](int v) { return static_cast<std::uint32_t>(std::clamp(v + columns[j], 0, 255)); };
        EXPECT_EQ(etc_texel(f, 0, j), rgba(c(136), c(68), c(34), 255)) << "column " << j;
    }
    // Flip 0: i >= 2 is the second sub-block; -183 clamps green and blue.
    EXPECT_EQ(etc_texel(f, 3, 0), rgba(72, 0, 0, 255));
    // Flip 1: (3, 0) has j = 0, the first sub-block; (0, 3) the second.
    f.flip = true;
    EXPECT_EQ(etc_texel(f, 3, 0), rgba(136 - 42, 68 - 42, 0, 255));
    EXPECT_EQ(etc_texel(f, 0, 3), rgba(72, 0, 0, 255));
}

TEST(TextureEtc1, DifferentialSumsClampAtZeroAndThirtyOne) {
    EtcFields f;
    f.differential = true;
    f.first = {16, 0, 31};   // base = (132, 0, 255)
    f.second = {-4, -1, 3};  // colour 2 = (12, 0 not -1, 31 not 34) = (99, 0, 255)
    f.codeword1 = 0;
    f.codeword2 = 0;  // column 0: +2
    EXPECT_EQ(etc_texel(f, 0, 0), rgba(134, 2, 255, 255));
    EXPECT_EQ(etc_texel(f, 2, 0), rgba(101, 2, 255, 255));
}

TEST(TextureEtc1, BlocksComeInTileOrderAndAlphaIsItsOwnWord) {
    // An 8x8 Etc1A4 level: four 16-byte blocks, each an alpha word and a
    // colour block of one colour (individual, all indices 0: +2 with
    // codeword 0).
    std::vector<std::uint8_t> data(64, 0);
    for (std::uint32_t block = 0; block < 4; ++block) {
        EtcFields f;
        f.first = {static_cast<std::int32_t>(block), static_cast<std::int32_t>(block), static_cast<std::int32_t>(block)};
        f.second = f.first;
        put_u64(data, block * 16 + 8, etc_block(f));
    }
    // Block 0's alpha word: p = 4 * 1 + 2 = 6 (texel (1, 2)) holds 0xA.
    put_u64(data, 0, 0xAull << 24);
    auto grey = [](std::uint32_t block, std::uint32_t a) { return rgba(block * 17 + 2, block * 17 + 2, block * 17 + 2, a); };
    EXPECT_EQ(decode_texel(data, TextureFormat::Etc1A4, 8, 1, 2), grey(0, 170));
    EXPECT_EQ(decode_texel(data, TextureFormat::Etc1A4, 8, 0, 0), grey(0, 0));
    EXPECT_EQ(decode_texel(data, TextureFormat::Etc1A4, 8, 5, 1), grey(1, 0));
    EXPECT_EQ(decode_texel(data, TextureFormat::Etc1A4, 8, 1, 5), grey(2, 0));
    EXPECT_EQ(decode_texel(data, TextureFormat::Etc1A4, 8, 6, 6), grey(3, 0));
}

TEST(TextureEtc1, NarrowTexturesCountOneTilePerRowForEtcOnly) {
    // 4 x 16: texel (0, 8) is in the second row of tiles. ETC counts one
    // tile per row, so it is block 4; Rgba8 counts none and reads tile 0.
    std::vector<std::uint8_t> etc(2 * 32, 0);
    EtcFields f;
    f.first = {9, 9, 9};
    f.second = f.first;
    put_u64(etc, 4 * 8, etc_block(f));
    EXPECT_EQ(decode_texel(etc, TextureFormat::Etc1, 4, 0, 8), rgba(155, 155, 155, 255));
    EXPECT_EQ(decode_texel(etc, TextureFormat::Etc1, 4, 0, 0), rgba(2, 2, 2, 255));

    std::vector<std::uint8_t> flat(4 * 16 * 4, 0);
    flat[0] = 0xFF;  // texel (0, 0): alpha 255
    EXPECT_EQ(decode_texel(flat, TextureFormat::Rgba8, 4, 0, 8), rgba(0, 0, 0, 255));
}

}  // namespace
