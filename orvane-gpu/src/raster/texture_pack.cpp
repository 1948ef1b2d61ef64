// The texture-pack side of the texture cache.
#include "orvane_gpu/raster/texture_pack.h"

#include "orvane_gpu/pack/texture_hash.h"

namespace orvane_gpu {

// Dumping depends only on the process dump state, so it happens even when no pack is loaded.
SharedPicture dump_texture(const TexturePack* pack, std::span<const std::uint8_t> raw,
                           std::span<const std::uint32_t> texels, const TextureKey& key,
                           std::vector<std::uint8_t>& scratch) {
    if (pack::DumpState* dump = pack::process_dump_state()) {
        pack::dump_new_texture(*dump, raw, texels, key.format, key.width, key.height, scratch);
    }
    // The cast gives null for a null pack as well as for another type.
    const auto* loaded = dynamic_cast<const pack::TexturePack*>(pack);
    if (!loaded) return nullptr;
    const std::uint64_t size = pack::raw_texture_size(format_kind(key.format), key.width, key.height);
    // The size comes from the base width and height, so bytes of smaller levels stay out of the
    // lookup.
    if (raw.size() < size) return nullptr;
    return pack::pack_lookup(*loaded, raw.first(size), key.format, key.width, key.height, scratch);
}

}  // namespace orvane_gpu
