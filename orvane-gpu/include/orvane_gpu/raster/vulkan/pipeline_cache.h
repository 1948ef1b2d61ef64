#pragma once
// The driver's pipeline cache kept on disk, one file per game: where it
// lives, reading it back (a file above 64 MiB, or one whose header names
// another device, starts the cache empty), and saving it through a file of
// this process's own that is renamed over the old one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "orvane_gpu/backend/vulkan/vk.h"

namespace orvane_gpu::raster::vulkan {

inline constexpr std::uint64_t pipeline_cache_limit = 67108864;  // bytes

// "orvane/pipelines/{title id:016X}.bin" in the local application-data
// folder; none without that folder. The old cache shared by every game,
// "orvane/pipelines.bin", is removed on the way.
std::optional<std::filesystem::path> pipeline_cache_path(std::uint64_t title_id);
// The file's bytes; none when it cannot be read, and none (the file
// deleted) when it is larger than the limit.
std::optional<std::vector<std::byte>> read_pipeline_cache(const std::filesystem::path& path);
// Whether the bytes begin with a cache header of version one for this
// device: header length 32, vendor and device ids and the cache UUID.
bool pipeline_cache_fits(std::span<const std::byte> bytes, const VkPhysicalDeviceProperties& device);
// The cache's data written to `path` through "{title id}.{pid}.partial";
// failures are logged and leave the old file (or none).
void save_pipeline_cache(const VolkDeviceTable& functions, VkDevice device, VkPipelineCache cache,
                         const std::filesystem::path& path);

}  // namespace orvane_gpu::raster::vulkan
