#pragma once
// Where decoded textures meet the texture packs: dumping and replacement.
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_gpu/raster/texture_cache.h"

namespace orvane_gpu {

// Looks at level 0 only. Lists and saves the texture when the environment
// asks for dumping, and answers the pack's slot for it (found by either
// hash); never fails. `raw` holds at least the level's bytes, `texels` its
// decoded texels.
SharedPicture dump_texture(const TexturePack* pack, std::span<const std::uint8_t> raw,
                           std::span<const std::uint32_t> texels, const TextureKey& key,
                           std::vector<std::uint8_t>& scratch);

}  // namespace orvane_gpu
