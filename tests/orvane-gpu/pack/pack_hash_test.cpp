// Texture hashes in both modes and finding a texture's picture by either.
#include <gtest/gtest.h>

#include <numeric>

#include "orvane_gpu/pack/texture_hash.h"
#include "platform/cityhash.h"

namespace {

using namespace orvane_gpu;
using namespace orvane_gpu::pack;

// CityHash64 of no input, which either mode must give for a texture without bytes.
constexpr std::uint64_t empty_hash = 0x9AE16A3B2F90404F;

// The values wrap after 255, so byte i holds i mod 256.
std::vector<std::uint8_t> counting(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

TEST(PackHash, ZeroBytesAndAnEmptyTextureHashAlike) {
    // The buffer starts with old content, to show that it is emptied and not hashed along.
    std::vector<std::uint8_t> scratch{1, 2, 3};
    EXPECT_EQ(texture_hash(HashMode::Raw, {}, TextureFormat::Rgba8, 0, 0, scratch), empty_hash);
    EXPECT_EQ(texture_hash(HashMode::Decoded, {}, TextureFormat::Rgba8, 0, 0, scratch), empty_hash);
    EXPECT_TRUE(scratch.empty());
}

TEST(PackHash, L8UntilesBottomUpAndWidens) {
    // L8 has one byte a pixel, so each value is its own stored index. A tile is stored in Morton
    // order, with the bits of y at the odd places: y = 7 gives 2 + 8 + 32 = 42.
    std::vector<std::uint8_t> raw = counting(64), scratch;
    auto hash = texture_hash(HashMode::Decoded, raw, TextureFormat::L8, 8, 8, scratch);
    ASSERT_EQ(scratch.size(), 256u);
    // Output row 0 is the tile's last stored row: (x 0, y 7) is stored pixel 42.
    EXPECT_EQ(std::vector<std::uint8_t>(scratch.begin(), scratch.begin() + 4), (std::vector<std::uint8_t>{42, 42, 42, 255}));
    // The last output row is stored row 0: (x 1, y 0) is stored pixel 1.
    EXPECT_EQ(scratch[7 * 32 + 4], 1);
    // The scratch buffer is left holding exactly the bytes that were hashed, which is why these
    // tests can inspect the conversion there.
    EXPECT_EQ(hash, platform::cityhash64(scratch));
}

TEST(PackHash, TheSecondTileFillsTheRightHalf) {
    // 16 x 8 Rgb565: tile 0 all 0x11, tile 1 all 0x22; bytes are kept as stored.
    std::vector<std::uint8_t> raw(256, 0x11), scratch;
    // A tile is 64 pixels of two bytes, so the second one starts at byte 128.
    std::fill(raw.begin() + 128, raw.end(), 0x22);
    ASSERT_TRUE(texture_hash(HashMode::Decoded, raw, TextureFormat::Rgb565, 16, 8, scratch));
    ASSERT_EQ(scratch.size(), 256u);
    // An output row is 16 pixels of two bytes: bytes 0 to 15 belong to the left tile and 16 to 31
    // to the right one.
    for (std::size_t row = 0; row < 8; ++row) {
        EXPECT_EQ(scratch[row * 32 + 15], 0x11) << row;
        EXPECT_EQ(scratch[row * 32 + 16], 0x22) << row;
    }
}

TEST(PackHash, WideningOfEveryFormat) {
    struct Case {
        TextureFormat format;
        std::vector<std::uint8_t> first_pixel;  // the stored bytes of pixel 0 (of a pair for 4-bit)
        std::vector<std::uint8_t> expected;      // output bytes of that pixel
    };
    // The two-part formats store alpha first: La8 bytes 40 90 are alpha 0x40 and luminance 0x90,
    // and La4 0x3C has alpha C in its low nibble. Nibbles widen by repeating, so 5 becomes 0x55.
    // Hilo8 swaps its bytes and gets blue 0 and alpha 255. The colour formats below 32 bits keep
    // their stored bytes.
    const std::vector<Case> cases{
        {TextureFormat::Rgba8, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {TextureFormat::Rgb8, {1, 2, 3}, {1, 2, 3}},
        {TextureFormat::Rgba5551, {1, 2}, {1, 2}},
        {TextureFormat::Rgba4, {7, 8}, {7, 8}},
        {TextureFormat::La8, {0x40, 0x90}, {0x90, 0x90, 0x90, 0x40}},
        {TextureFormat::Hilo8, {0x40, 0x90}, {0x90, 0x40, 0, 255}},
        {TextureFormat::A8, {0x5A}, {0, 0, 0, 0x5A}},
        {TextureFormat::La4, {0x3C}, {0x33, 0x33, 0x33, 0xCC}},
        {TextureFormat::L4, {0xA5}, {0x55, 0x55, 0x55, 255}},
        {TextureFormat::A4, {0xA5}, {0, 0, 0, 0x55}},
    };
    for (const Case& c : cases) {
        const std::uint32_t bits = bits_per_texel(c.format);
        // A tile has 64 pixels, so this gives 32 bytes at 4 bits and 256 at 32 bits: enough for
        // exactly one tile.
        std::vector<std::uint8_t> raw(64 * bits / 8), scratch;
        std::copy(c.first_pixel.begin(), c.first_pixel.end(), raw.begin());
        ASSERT_TRUE(texture_hash(HashMode::Decoded, raw, c.format, 8, 8, scratch)) << texture_format_name(c.format);
        // Stored pixel 0 is (0, 0): the last output row's first pixel.
        std::size_t pixel_bytes = scratch.size() / 64;
        // Pixel 56 starts output row 7. The pixel size is taken from the output because it differs
        // between formats: 2 bytes for Rgba4, 3 for Rgb8, 4 for the widened ones.
        std::vector<std::uint8_t> got(scratch.begin() + 56 * pixel_bytes,
                                      scratch.begin() + 56 * pixel_bytes + c.expected.size());
        EXPECT_EQ(got, c.expected) << texture_format_name(c.format);
    }
}

TEST(PackHash, OddNibbleIsTheOddPixel) {
    std::vector<std::uint8_t> raw(32), scratch;
    raw[0] = 0xA5;  // pixel 0 the low nibble (5), pixel 1 the high one (A)
    ASSERT_TRUE(texture_hash(HashMode::Decoded, raw, TextureFormat::L4, 8, 8, scratch));
    EXPECT_EQ(scratch[56 * 4 + 4], 0xAA);  // stored pixel 1 is (1, 0)
}

TEST(PackHash, WhichTexturesHaveWhichHash) {
    struct Case {
        const char* what;
        TextureFormat format;
        std::uint32_t width, height;
        std::size_t bytes;
        bool raw, decoded;
        std::size_t decoded_bytes;
    };
    // The raw hash needs only a known format and takes whatever bytes it gets, even 255 of 256.
    // The decoded one also needs whole tiles and enough bytes. Etc1 at 64x32 has half a byte a
    // pixel, 1024 in all, and widens to 64 * 32 * 4 = 8192.
    const std::vector<Case> cases{
        {"sides not multiples of 8", TextureFormat::Rgba8, 12, 8, 12 * 8 * 4, true, false, 0},
        {"too few bytes", TextureFormat::Rgba8, 8, 8, 255, true, false, 0},
        {"Etc1 widens to RGBA", TextureFormat::Etc1, 64, 32, 1024, true, true, 8192},
        {"Etc1A4 likewise", TextureFormat::Etc1A4, 16, 8, 128, true, true, 512},
        {"an unknown format", TextureFormat::Unknown, 8, 8, 256, false, false, 0},
        {"an unknown value", texture_format(20), 8, 8, 256, false, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> raw = counting(c.bytes), scratch;
        EXPECT_EQ(texture_hash(HashMode::Raw, raw, c.format, c.width, c.height, scratch).has_value(), c.raw) << c.what;
        auto decoded = texture_hash(HashMode::Decoded, raw, c.format, c.width, c.height, scratch);
        EXPECT_EQ(decoded.has_value(), c.decoded) << c.what;
        // The size means something only when there is a hash; a refused texture is not checked for
        // what it leaves in the buffer.
        if (decoded) {
            EXPECT_EQ(scratch.size(), c.decoded_bytes) << c.what;
        }
    }
}

TEST(PackHash, EtcPixelsComeFromTheDecoder) {
    // One 8x8 tile of Etc1: four blocks; the decoder's texel (x, y) lands in
    // output row 7 - y.
    std::vector<std::uint8_t> raw = counting(32), scratch;
    ASSERT_TRUE(texture_hash(HashMode::Decoded, raw, TextureFormat::Etc1, 8, 8, scratch));
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            std::uint32_t word = decode_texel(raw, TextureFormat::Etc1, 8, x, y);
            const std::uint8_t* p = &scratch[((7 - y) * 8 + x) * 4];
            // Red is the lowest byte of the decoder's word. The top byte is cast before the shift,
            // since a value of 0x80 or more would not fit a signed int after moving up 24 bits.
            EXPECT_EQ(p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24), word) << x << "," << y;
        }
    }
}

TEST(PackHash, RawSizeRoundsAnOddNibbleUp) {
    // Nine texels of 4 bits are 36 bits, or four and a half bytes, which rounds up to 5.
    EXPECT_EQ(raw_texture_size(TextureFormat::L4, 3, 3), 5u);
    EXPECT_EQ(raw_texture_size(TextureFormat::L4, 8, 8), 32u);
    EXPECT_EQ(raw_texture_size(TextureFormat::Rgb8, 8, 8), 192u);
    // An unknown format is sized at four bytes a texel.
    EXPECT_EQ(raw_texture_size(TextureFormat::Unknown, 2, 2), 16u);
}

TEST(PackLookup, EitherHashFindsThePicture) {
    std::vector<std::uint8_t> raw = counting(256), scratch;
    const std::uint64_t raw_hash = *texture_hash(HashMode::Raw, raw, TextureFormat::Rgba8, 8, 8, scratch);
    const std::uint64_t decoded_hash = *texture_hash(HashMode::Decoded, raw, TextureFormat::Rgba8, 8, 8, scratch);
    // Each mode is tried with each hash, so a pack finds its picture even when it is filed under
    // the hash of the other mode. The new pack every time holds one entry, so the other hash
    // cannot help.
    for (HashMode mode : {HashMode::Raw, HashMode::Decoded}) {
        for (std::uint64_t hash : {raw_hash, decoded_hash}) {
            pack::TexturePack pack;
            pack.mode = mode;
            auto slot = std::make_shared<PictureSlot>();
            pack.slots.emplace(hash, slot);
            EXPECT_EQ(pack_lookup(pack, raw, TextureFormat::Rgba8, 8, 8, scratch), slot);
        }
    }
    pack::TexturePack other;
    other.slots.emplace(raw_hash + 1, std::make_shared<PictureSlot>());
    EXPECT_EQ(pack_lookup(other, raw, TextureFormat::Rgba8, 8, 8, scratch), nullptr);
}

TEST(PackLookup, SidesNotOfTilesAreFoundByTheirBytesOnly) {
    // A width of 12 is not a multiple of 8, so there is no decoded hash and the lookup must fall
    // back to the raw one even in this mode. The buffer is exactly one level long, so hashing all
    // of it gives the same key.
    std::vector<std::uint8_t> raw = counting(12 * 8 * 4), scratch;
    pack::TexturePack pack;  // a Decoded pack
    auto slot = std::make_shared<PictureSlot>();
    pack.slots.emplace(platform::cityhash64(raw), slot);
    EXPECT_EQ(pack_lookup(pack, raw, TextureFormat::Rgba8, 12, 8, scratch), slot);
}

}  // namespace
