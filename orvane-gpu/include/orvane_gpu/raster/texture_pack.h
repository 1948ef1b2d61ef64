#pragma once
// Where decoded textures meet the texture packs: dumping and replacement.
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_gpu/raster/texture_cache.h"

namespace orvane_gpu {

// Looks at level 0 only. Records the texture when dumping is configured and
// answers the pack's replacement picture; never fails. Packs do not answer
// yet and nothing is dumped, so this is always none.
SharedPicture dump_texture(const TexturePack* pack, std::span<const std::uint8_t> raw,
                           std::span<const std::uint32_t> texels, const TextureKey& key,
                           std::vector<std::uint8_t>& scratch);

}  // namespace orvane_gpu
