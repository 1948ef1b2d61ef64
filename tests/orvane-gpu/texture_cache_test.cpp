// The texture cache over a real machine's memory, read through a counting
// view: validation without reads, page checks, tile-wise re-decoding, the
// budgets and cube atlases.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "gpu_fixture.h"
#include "orvane_gpu/raster/texture_cache.h"
#include "texture/texture_encoder.h"

namespace {

using namespace texture_test;
using orvane_gpu::CubeFace;
using orvane_gpu::DecodedTexture;
using orvane_gpu::SharedTexels;
using orvane_gpu::TextureCache;
using orvane_gpu::TextureKey;

// Counts every look at guest bytes: page reads and the host blocks.
class CountingMemory final : public gpu_test::WatchedMemory {
public:
    using WatchedMemory::WatchedMemory;
    // Tests compare this before and after a step, not with an exact count, so how many looks one
    // fetch takes is free to change.
    int reads = 0;

private:
    void on_read() override { reads += 1; }
};

constexpr std::uint32_t texture_offset = 0x300000;

// Textures are written to memory, fetched through counting and kept in the machine's own
// gpu.texture_cache. Writes through memory leave counting.reads alone, so a test can tell a
// fetch's reads from its own set-up.
struct CacheFixture : gpu_test::GpuFixture {
    CountingMemory counting{memory};
    TextureCache& cache = gpu.texture_cache;
    std::uint32_t address = memory.linear_base() + texture_offset;

    CacheFixture() { map_linear(texture_offset, 0x10000); }
    TextureKey key(std::uint32_t width, std::uint32_t height, std::uint32_t levels = 1,
                   TextureFormat format = TextureFormat::Rgba8) const {
        return {format, address, width, height, levels};
    }
    DecodedTexture fetch(const TextureKey& k) {
        return orvane_gpu::fetch_texture(cache, counting, counting.linear_base(), k,
                                         orvane_gpu::texture_byte_size(k.format, k.width, k.height, k.levels));
    }
    // Puts the cache in the state of a new command list: an entry proved in an earlier list has to
    // be proved again. The drawn targets go together with the stamp they were given, which
    // restarts at 0.
    void next_list() {
        cache.command_lists += 1;
        cache.drawn_targets.clear();
        cache.draw_stamp = 0;
    }
    // A texture whose texel i is rgba(i, i >> 8, 7, 255), row by row.
    void put_texture(std::uint32_t width, std::uint32_t height, std::uint32_t physical) {
        std::vector<std::uint32_t> texels(width * height);
        for (std::uint32_t i = 0; i < texels.size(); ++i) texels[i] = rgba(i & 0xFF, (i >> 8) & 0xFF, 7, 255);
        put(physical, encode_level(TextureFormat::Rgba8, width, height, texels));
    }
};

TEST(TextureCache, ASecondFetchInOneListReadsNoMemory) {
    CacheFixture f;
    f.put_texture(16, 16, f.fcram(texture_offset));
    DecodedTexture first = f.fetch(f.key(16, 16));
    int reads = f.counting.reads;
    EXPECT_GT(reads, 0);
    DecodedTexture second = f.fetch(f.key(16, 16));
    EXPECT_EQ(f.counting.reads, reads);
    EXPECT_EQ(second.texels, first.texels);
    EXPECT_EQ((*first.texels)[17], rgba(17, 0, 7, 255));
}

TEST(TextureCache, ADrawOverTheTextureMakesTheNextFetchReadAgain) {
    CacheFixture f;
    f.put_texture(16, 16, f.fcram(texture_offset));
    DecodedTexture first = f.fetch(f.key(16, 16));
    // A draw writes a buffer that ends inside the texture.
    f.cache.draw_stamp += 1;
    // The range starts 0x100 bytes before the texture and is 0x104 long, so it covers the first 4
    // bytes, texel (0, 0). The stamp is raised first so that the draw counts as later than the
    // first fetch.
    f.cache.drawn_targets.push_back({f.address - 0x100, 0x104, f.cache.draw_stamp});
    std::vector<std::uint8_t> bytes{0x11, 0x22, 0x33, 0x44};
    f.counting.write_bytes(f.address, bytes);
    // Taken after the write, so only the fetch can raise it. RGBA8 lies in memory as a, b, g, r:
    // 0x11 becomes the alpha and 0x44 the red.
    int reads = f.counting.reads;
    DecodedTexture second = f.fetch(f.key(16, 16));
    EXPECT_GT(f.counting.reads, reads);
    EXPECT_NE(second.texels, first.texels);
    EXPECT_EQ((*second.texels)[0], rgba(0x44, 0x33, 0x22, 0x11));
    // A draw that ends right before the texture does not touch it.
    f.cache.draw_stamp += 1;
    // 0x100 bytes from address - 0x100 end at address, and the end is exclusive. The earlier
    // target is still in the list, but the second fetch came after its stamp, so it forces no read
    // either.
    f.cache.drawn_targets.push_back({f.address - 0x100, 0x100, f.cache.draw_stamp});
    reads = f.counting.reads;
    EXPECT_EQ(f.fetch(f.key(16, 16)).texels, second.texels);
    EXPECT_EQ(f.counting.reads, reads);
}

TEST(TextureCache, ThePageCheckSeesCpuWritesBetweenLists) {
    CacheFixture f;
    f.put_texture(16, 16, f.fcram(texture_offset));
    DecodedTexture first = f.fetch(f.key(16, 16));
    // Nothing written: the next list proves the entry by its pages alone.
    f.next_list();
    int reads = f.counting.reads;
    EXPECT_EQ(f.fetch(f.key(16, 16)).texels, first.texels);
    EXPECT_EQ(f.counting.reads, reads);
    // The CPU writes the same bytes again: the page check fails, the bytes
    // are read, and equal bytes keep the very same array.
    f.next_list();
    std::vector<std::uint8_t> same(f.host(f.fcram(texture_offset)), f.host(f.fcram(texture_offset)) + 16);
    // Goes through the guest memory, where the page check notices it, but not through counting, so
    // reads still holds for the comparison below.
    f.memory.write_bytes(f.address, same);
    std::uint64_t decoded = f.cache.texels_decoded;
    EXPECT_EQ(f.fetch(f.key(16, 16)).texels, first.texels);
    EXPECT_GT(f.counting.reads, reads);
    EXPECT_EQ(f.cache.texels_decoded, decoded);
}

TEST(TextureCache, AChangedTileAloneIsDecodedAgain) {
    CacheFixture f;
    f.put_texture(64, 64, f.fcram(texture_offset));
    DecodedTexture old = f.fetch(f.key(64, 64));
    const std::vector<std::uint32_t> before = *old.texels;
    EXPECT_EQ(f.cache.texels_decoded, 4096u);
    // Tile 10 is the third tile of the second row of tiles: x 16-23, y 8-15.
    f.next_list();
    std::vector<std::uint8_t> bytes{0xFF, 0x01, 0x02, 0x03};
    // A tile of 8 x 8 RGBA8 texels has 256 bytes, so this is byte 2580. Eight tiles make a row,
    // and 10 = 8 + 2. Place 5 is 101 in binary: its even bits give x = 3, its odd bit y = 0.
    f.memory.write_bytes(f.address + 10 * 256 + 5 * 4, bytes);
    DecodedTexture fresh = f.fetch(f.key(64, 64));
    EXPECT_EQ(f.cache.texels_decoded, 4096u + 64);
    EXPECT_EQ(*old.texels, before) << "the array held by an older draw changed";
    ASSERT_NE(fresh.texels, old.texels);
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            std::uint32_t i = y * 64 + x;
            // Place 5 of the tile is x 3, y 0 within it: texel (19, 8).
            std::uint32_t want = (x == 19 && y == 8) ? rgba(0x03, 0x02, 0x01, 0xFF) : before[i];
            ASSERT_EQ((*fresh.texels)[i], want) << x << ", " << y;
        }
    }
    EXPECT_EQ(f.cache.texture_texels, 4096u);
}

TEST(TextureCache, ATextureTwelveWideIsDecodedInFull) {
    CacheFixture f;
    f.put_texture(12, 8, f.fcram(texture_offset));
    f.fetch(f.key(12, 8));
    f.next_list();
    std::vector<std::uint8_t> bytes{0x00};
    f.memory.write_bytes(f.address, bytes);
    f.fetch(f.key(12, 8));
    // 12 is no multiple of the tile width 8, so one changed byte costs all 12 * 8 = 96 texels
    // again.
    EXPECT_EQ(f.cache.texels_decoded, 2u * 96);
}

TEST(TextureCache, AnAddressOutsideVramAndTheHeapIsNeverTracked) {
    CacheFixture f;
    // FCRAM mapped at an address of its own, away from the linear heap.
    const std::uint32_t elsewhere = 0x08000000;
    orvane_core::memory::map_range(f.machine.memory, elsewhere, f.fcram(0x400000), 0x1000, 3,
                                   orvane_core::memory::MemoryState::Continuous);
    f.put_texture(8, 8, f.fcram(0x400000));
    TextureKey key{TextureFormat::Rgba8, elsewhere, 8, 8, 1};
    DecodedTexture first = f.fetch(key);
    // Without a page snapshot the entry can't be proved by its pages, so each new list reads the
    // bytes and compares them; equal bytes keep the array and decode nothing.
    EXPECT_FALSE(f.cache.textures.at(key).page_snapshot);
    EXPECT_EQ((*first.texels)[9], rgba(9, 0, 7, 255));
    for (int list = 0; list < 2; ++list) {
        f.next_list();
        int reads = f.counting.reads;
        EXPECT_EQ(f.fetch(key).texels, first.texels);
        EXPECT_GT(f.counting.reads, reads) << "list " << list;
        EXPECT_EQ(f.cache.texels_decoded, 64u);
    }
    f.next_list();
    // Written straight into host memory, past the guest's write path, so it takes the comparison
    // of bytes to notice it.
    f.host(f.fcram(0x400000))[0] = 0x80;  // texel (0, 0)'s alpha
    DecodedTexture changed = f.fetch(key);
    EXPECT_NE(changed.texels, first.texels);
    EXPECT_EQ((*changed.texels)[0], rgba(0, 0, 7, 0x80));
}

TEST(TextureCache, TheTexelBudgetEmptiesBothMaps) {
    CacheFixture f;
    f.put_texture(8, 8, f.fcram(texture_offset));
    std::vector<std::uint8_t> raw(256, 0);
    orvane_gpu::decode_texture(f.cache, {TextureFormat::Rgba8, 0x1234, 8, 8, 1}, raw);
    f.cache.cubes[{}] = {};
    f.cache.cube_texels = 500;
    // 64 more texels than the budget holds once this one is added.
    f.cache.texture_texels = orvane_gpu::texture_texel_limit - 63;
    // The fetch adds 64 to limit - 63, which is limit + 1. Both maps are emptied before the new
    // entry goes in, so it alone remains and the counts start over from zero.
    f.fetch(f.key(8, 8));
    EXPECT_EQ(f.cache.textures.size(), 1u);
    EXPECT_TRUE(f.cache.textures.contains(f.key(8, 8)));
    EXPECT_TRUE(f.cache.cubes.empty());
    EXPECT_EQ(f.cache.texture_texels, 64u);
    EXPECT_EQ(f.cache.cube_texels, 0u);
}

// A face holds all its levels in one array, filled with the face's number in red: s = 4 with 2
// levels gives 16 + 4 = 20 texels. Every call makes new arrays, which the atlas test uses to get
// equal contents under other pointers.
std::array<CubeFace, 6> one_colour_faces(std::uint32_t s, std::uint32_t levels) {
    std::array<CubeFace, 6> faces;
    std::uint64_t count = 0;
    for (std::uint32_t i = 0; i < levels; ++i) count += std::uint64_t{s >> i} * (s >> i);
    for (std::uint32_t k = 0; k < 6; ++k) {
        faces[k] = {std::make_shared<const std::vector<std::uint32_t>>(count, rgba(k, 0, 0, 255)), count};
    }
    return faces;
}

TEST(TextureCache, CubeAtlasesLayFacesThreeFourFiveOverZeroOneTwo) {
    CacheFixture f;
    const std::array<std::uint32_t, 6> addresses{0x100, 0x200, 0x300, 0x400, 0x500, 0x600};
    std::array<CubeFace, 6> faces = one_colour_faces(4, 2);
    CubeFace atlas = orvane_gpu::build_cube_atlas(f.cache, TextureFormat::Rgba8, addresses, 4, 2, faces);
    ASSERT_EQ(atlas.count, 6u * (16 + 4));
    auto face_at = [&](std::uint64_t start, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
        return (*atlas.texels)[start + std::uint64_t{y} * width + x] & 0xFF;
    };
    for (std::uint32_t level = 0; level < 2; ++level) {
        std::uint32_t s = 4 >> level;
        std::uint64_t start = level == 0 ? 0 : 6 * 16;
        for (std::uint32_t y = 0; y < 2 * s; ++y) {
            for (std::uint32_t x = 0; x < 3 * s; ++x) {
                // Level 0 is 12 x 8 texels; level 1 is 6 x 4 and starts at 96. The first s rows
                // hold faces 3 to 5: at (5, 1) in level 0, 3 + 5 / 4 = 4.
                std::uint32_t want = (y < s ? 3 : 0) + x / s;
                EXPECT_EQ(face_at(start, 3 * s, x, y), want) << "level " << level << " at " << x << ", " << y;
            }
        }
    }
    EXPECT_EQ(f.cache.cube_texels, atlas.count);
    // The same face arrays give back the kept atlas; equal contents in new
    // arrays build it again.
    EXPECT_EQ(orvane_gpu::build_cube_atlas(f.cache, TextureFormat::Rgba8, addresses, 4, 2, faces).texels, atlas.texels);
    CubeFace rebuilt = orvane_gpu::build_cube_atlas(f.cache, TextureFormat::Rgba8, addresses, 4, 2, one_colour_faces(4, 2));
    EXPECT_NE(rebuilt.texels, atlas.texels);
    EXPECT_EQ(*rebuilt.texels, *atlas.texels);
    // The rebuilt atlas takes the place of the kept one under the same key, so its texels are
    // counted once.
    EXPECT_EQ(f.cache.cube_texels, atlas.count);
}

TEST(TextureCache, AnAtlasAboveItsLimitIsBuiltEachTimeAndNeverKept) {
    CacheFixture f;
    // 6 x 1673^2 = 16,793,574 texels, above 16,777,216.
    std::array<CubeFace, 6> faces = one_colour_faces(1673, 1);
    const std::array<std::uint32_t, 6> addresses{1, 2, 3, 4, 5, 6};
    CubeFace first = orvane_gpu::build_cube_atlas(f.cache, TextureFormat::Rgba8, addresses, 1673, 1, faces);
    EXPECT_EQ(first.count, 16793574u);
    EXPECT_TRUE(f.cache.cubes.empty());
    CubeFace second = orvane_gpu::build_cube_atlas(f.cache, TextureFormat::Rgba8, addresses, 1673, 1, faces);
    EXPECT_NE(second.texels, first.texels);
    EXPECT_EQ(f.cache.cube_texels, 0u);
}

TEST(TextureCache, AddingPastTheCubeLimitEmptiesTheCubes) {
    CacheFixture f;
    f.cache.cubes[{TextureFormat::Rgba8, {9, 9, 9, 9, 9, 9}, 4, 1}] = {};
    f.cache.cube_texels = orvane_gpu::atlas_texel_limit - 10;
    // Adds 6 * 16 = 96 texels to limit - 10, so the older cube has to go and the new atlas is the
    // only one left.
    CubeFace atlas = orvane_gpu::build_cube_atlas(f.cache, TextureFormat::Rgba8, {1, 2, 3, 4, 5, 6}, 4, 1,
                                                  one_colour_faces(4, 1));
    EXPECT_EQ(f.cache.cubes.size(), 1u);
    EXPECT_EQ(f.cache.cube_texels, atlas.count);
}

TEST(TextureCache, ATexturePackChangeEmptiesTheCache) {
    CacheFixture f;
    // No texture is put first: what the memory holds does not matter, only that there is an entry
    // to remove.
    f.fetch(f.key(8, 8));
    // The answer for a null pack is false, yet the cache is emptied all the same.
    EXPECT_FALSE(orvane_gpu::set_texture_pack(f.gpu, nullptr));
    EXPECT_TRUE(f.cache.textures.empty());
    EXPECT_EQ(f.cache.texture_texels, 0u);
}

}  // namespace
