#pragma once
// The decoded textures the Gpu keeps: every level of a texture as RGBA
// texels, shared read-only with the rasterizers, validated without reading
// guest memory where it can, decoded again tile by tile when only some of
// its bytes changed; cube textures as an atlas of their six faces. Light on
// purpose: the Gpu record holds the cache, so every user of gpu.h sees this.
#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvane_gpu/texture.h"

namespace orvane_gpu {

class GpuMemory;

// A texture pack as the presentation side loads it; the GPU only holds it.
class TexturePack {
public:
    virtual ~TexturePack() = default;
};

namespace pack {
struct PictureSlot;
}

// A texture pack's replacement for one texture: the slot its picture is
// read into when the rasterizer first asks for it.
using SharedPicture = std::shared_ptr<pack::PictureSlot>;
// Decoded texels are never changed once published: a changed texture gets
// a new array, and whoever holds the old one keeps reading it.
using SharedTexels = std::shared_ptr<const std::vector<std::uint32_t>>;

// A buffer a draw wrote, with the draw stamp of its last write.
struct DrawnTarget {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint64_t stamp = 0;
    bool operator==(const DrawnTarget&) const = default;
};

struct TextureKey {
    TextureFormat format = TextureFormat::Rgba8;
    std::uint32_t address = 0;  // guest virtual, level 0
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t levels = 1;
    auto operator<=>(const TextureKey&) const = default;
};

// Level 0 first, then level 1 and on; level n holds (width >> n) x
// (height >> n) texels row by row, the first row in memory first.
struct TextureEntry {
    std::optional<std::uint64_t> page_snapshot;  // none: the range is not tracked
    std::vector<std::uint8_t> raw;               // the bytes as last decoded
    SharedTexels texels;
    std::uint64_t texel_count = 0;
    std::uint64_t content_hash = 0;
    std::uint64_t list_serial = 0;  // command list of the last validation
    std::uint64_t stamp = 0;        // draw stamp of the last validation
    SharedPicture picture;
};

struct CubeKey {
    TextureFormat format = TextureFormat::Rgba8;
    std::array<std::uint32_t, 6> faces{};  // guest virtual, faces 0-5
    std::uint32_t face_size = 0;
    std::uint32_t levels = 1;
    auto operator<=>(const CubeKey&) const = default;
};

// A decoded texture as a unit takes it.
struct DecodedTexture {
    SharedTexels texels;
    std::uint64_t texel_count = 0;
    SharedPicture picture;
};

struct CubeFace {
    SharedTexels texels;
    std::uint64_t count = 0;
};

struct CubeEntry {
    std::array<SharedTexels, 6> faces;  // the arrays it was built from, compared by identity
    SharedTexels atlas;
    std::uint64_t count = 0;
};

// A full decode that would take `texture_texels` above this empties the
// whole cache first.
inline constexpr std::uint64_t texture_texel_limit = 0x4000000;
// A larger atlas is built but not kept; `cubes` holds at most this many.
inline constexpr std::uint64_t atlas_texel_limit = 0x1000000;

struct TextureCache {
    std::map<TextureKey, TextureEntry> textures;
    std::map<CubeKey, CubeEntry> cubes;
    std::uint64_t cube_texels = 0;
    std::uint64_t texture_texels = 0;
    std::vector<std::uint8_t> dump_buffer;  // lent to the texture pack for dumping
    std::shared_ptr<TexturePack> pack;
    std::vector<DrawnTarget> drawn_targets;
    std::uint64_t draw_stamp = 0;
    std::uint64_t command_lists = 0;    // lists started, counted apart from the statistics
    std::uint64_t texels_decoded = 0;   // by full and tile-wise decodes together
};

// Empties both maps and both totals.
void clear_textures(TextureCache& cache);

// The bytes of a texture: its levels one after another, each rounded up to
// a whole byte.
std::uint64_t texture_byte_size(TextureFormat format, std::uint32_t width, std::uint32_t height,
                                std::uint32_t levels);

// The cached texture when it is known good without reading guest memory:
// validated in this command list and not drawn over since.
std::optional<DecodedTexture> quick_texture_lookup(const TextureCache& cache, const TextureKey& key,
                                                   std::uint64_t size);
// The decoded texture of `size` bytes, from the cache or freshly decoded.
DecodedTexture fetch_texture(TextureCache& cache, GpuMemory& memory, std::uint32_t linear_base,
                             const TextureKey& key, std::uint64_t size);
// Decodes the bytes (or just their changed tiles) into the cache.
DecodedTexture decode_texture(TextureCache& cache, const TextureKey& key, std::span<const std::uint8_t> raw);
// Rows 0 to s-1 of each level hold faces 3, 4 and 5 side by side, rows s to
// 2s-1 faces 0, 1 and 2. Kept while the same six face arrays come back.
CubeFace build_cube_atlas(TextureCache& cache, TextureFormat format, const std::array<std::uint32_t, 6>& addresses,
                          std::uint32_t face_size, std::uint32_t levels, const std::array<CubeFace, 6>& faces);

}  // namespace orvane_gpu
