// The texture-pack side of the texture cache.
#include "orvane_gpu/raster/texture_pack.h"

namespace orvane_gpu {

SharedPicture dump_texture(const TexturePack*, std::span<const std::uint8_t>, std::span<const std::uint32_t>,
                           const TextureKey&, std::vector<std::uint8_t>&) {
    return nullptr;
}

}  // namespace orvane_gpu
