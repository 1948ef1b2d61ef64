#pragma once
// The texture caches of the hardware rasterizer: images for decoded
// textures, cube textures, texture-pack pictures and textures read from
// drawn surfaces. Every entry carries the serial of the batch that last used
// it; submitting a batch drops what has gone unused too long, and pack
// pictures also when they take too much of the texture memory budget.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "orvane_gpu/raster/texture_cache.h"
#include "orvane_gpu/raster/vulkan/objects.h"

namespace orvane_gpu::raster::vulkan {

class VulkanRasterizer;

// Ages are counted in batches: the current serial minus the last use.
inline constexpr std::uint64_t texture_age_limit = 600;    // textures, cubes, drawn textures
inline constexpr std::uint64_t loading_age_limit = 120;    // pictures being loaded
inline constexpr std::uint64_t picture_evict_age = 61;     // the youngest picture evicted for memory

struct TextureEntry {
    GpuImage image;
    SharedTexels texels;  // keeps the decoded buffer, and so its identity, alive
    std::uint64_t last_use = 0;
};

struct CubeTextureEntry {
    GpuImage image;
    std::array<SharedTexels, 6> faces;
    std::uint64_t last_use = 0;
};

// A texture pack's picture on the GPU.
struct PictureEntry {
    GpuImage image;
    std::uint64_t bytes = 0;  // counted in the rasterizer's memory_used
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t levels = 0;
    std::uint64_t last_use = 0;
};

// A pack picture asked for and not yet on the GPU.
struct LoadingPicture {
    SharedPicture picture;
    std::uint64_t serial = 0;
};

struct DrawnTextureKey {
    std::uint32_t address = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0;  // the texture format's number
    auto operator<=>(const DrawnTextureKey&) const = default;
};

// A texture converted from a drawn surface.
struct DrawnTextureEntry {
    std::size_t surface = 0;
    std::uint64_t version = 0;  // the surface image's version it was converted from
    SharedTexels texels;        // the rows past the surface's end, if any
    GpuImage image;
    std::uint64_t last_use = 0;
};

struct TextureCaches {
    // By the identity of the decoded texel buffer(s).
    std::unordered_map<const void*, TextureEntry> textures;
    std::map<std::array<std::uintptr_t, 6>, CubeTextureEntry> cubes;
    // By picture hash.
    std::unordered_map<std::uint64_t, PictureEntry> pictures;
    std::unordered_map<std::uint64_t, LoadingPicture> loading;
    // The real picture's and the in-between picture's.
    std::array<std::map<DrawnTextureKey, DrawnTextureEntry>, 2> drawn;
    // Pack pictures uploaded into the current batch.
    std::uint64_t batch_picture_ns = 0;
    std::uint64_t batch_picture_bytes = 0;
};

// What submitting a batch trims, with the serial already moved on: entries
// of the texture, cube and drawn caches older than texture_age_limit and
// pictures being loaded older than loading_age_limit go; then, when pack
// pictures fill more than 7/8 of the memory budget or of the texture limit,
// the least recently used of those at least picture_evict_age old go until
// both are at most 3/4.
void trim_textures_by_age(VulkanRasterizer& rasterizer);
void trim_pictures_by_memory(VulkanRasterizer& rasterizer);

}  // namespace orvane_gpu::raster::vulkan
