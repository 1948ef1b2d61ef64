/*
 * Frees cached textures in two ways, by age and by memory. Age is the distance between the
 * rasterizer's serial and an entry's last use, and it rules the texture, cube, drawn and loading
 * caches. Pictures go by memory and count instead, the least recently used first.
 */
#include "orvane_gpu/raster/vulkan/textures.h"

#include <algorithm>
#include <vector>

#include "orvane_gpu/raster/vulkan/rasterizer.h"

namespace orvane_gpu::raster::vulkan {

namespace {

// A last use at or ahead of the serial gives age 0, where the plain subtraction would wrap and
// make the entry look very old.
std::uint64_t age(std::uint64_t serial, std::uint64_t last_use) { return serial > last_use ? serial - last_use : 0; }

// Erasing an entry destroys its view, image and memory.
template <class Map, class Stamp>
void erase_older(Map& map, std::uint64_t serial, std::uint64_t limit, Stamp stamp) {
    std::erase_if(map, [&](const auto& entry) { return age(serial, stamp(entry.second)) > limit; });
}

}  // namespace

void trim_textures_by_age(VulkanRasterizer& r) {
    TextureCaches& caches = r.textures;
    const auto last_use = [](const auto& entry) { return entry.last_use; };
    erase_older(caches.textures, r.serial, texture_age_limit, last_use);
    erase_older(caches.cubes, r.serial, texture_age_limit, last_use);
    for (auto& drawn : caches.drawn) erase_older(drawn, r.serial, texture_age_limit, last_use);
    caches.batch_picture_ns = 0;
    caches.batch_picture_bytes = 0;
    // Dropping the loading entry's reference lets the pack release its
    // decoded copy.
    erase_older(caches.loading, r.serial, loading_age_limit, [](const LoadingPicture& entry) { return entry.serial; });
}

// Starts above seven eighths of either limit and stops once both are at three quarters or less, so
// one pass makes room for a while. With a budget of 800 it starts above 700 and stops at 600.
void trim_pictures_by_memory(VulkanRasterizer& r) {
    auto& pictures = r.textures.pictures;
    const auto over = [&](std::uint64_t memory_eighths, std::uint64_t count_eighths) {
        return r.memory_used > memory_eighths * (r.memory_budget / 8) ||
               pictures.size() > count_eighths * (r.texture_limit / 8);
    };
    if (!over(7, 7)) return;
    // The least recently used first, among those not used for a while.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> candidates;  // (last use, hash)
    // Pictures used recently are no candidates, so the pass may end with the limits still
    // exceeded.
    for (const auto& [hash, entry] : pictures)
        if (age(r.serial, entry.last_use) >= picture_evict_age) candidates.emplace_back(entry.last_use, hash);
    std::sort(candidates.begin(), candidates.end());
    const auto within = [&] {
        return r.memory_used <= 3 * (r.memory_budget / 4) && pictures.size() <= 3 * (std::uint64_t{r.texture_limit} / 4);
    };
    for (const auto& [last_use, hash] : candidates) {
        if (within()) break;
        const auto found = pictures.find(hash);
        // The minimum keeps the unsigned total from wrapping below zero.
        r.memory_used -= std::min(r.memory_used, found->second.bytes);
        pictures.erase(found);
    }
}

}  // namespace orvane_gpu::raster::vulkan
