// Finding, validating and decoding textures, and cube atlases.
#include "orvane_gpu/raster/texture_cache.h"

#include <algorithm>
#include <cstring>

#include "orvane_gpu/memory.h"
#include "orvane_gpu/raster/texture_pack.h"
#include "platform/cityhash.h"

namespace orvane_gpu {
namespace {

// The sum is taken in 64 bits and then capped, so a range near the top of the address space does
// not wrap: 0xFFFFFF00 plus 0x200 gives 0xFFFFFFFF, not 0x100.
std::uint64_t saturated_end(std::uint32_t address, std::uint64_t size) {
    return std::min<std::uint64_t>(std::uint64_t{address} + size, 0xFFFFFFFF);
}

// The physical form of a guest range for page tracking, or none when it
// lies neither in VRAM nor in the linear heap.
std::optional<std::uint32_t> tracked_physical(std::uint32_t address, std::uint32_t linear_base) {
    if (address >= vram_virtual && address < vram_virtual + vram_bytes) return address - (vram_virtual - vram_physical);
    // The linear heap window is 256 MB, so the offset fits in 28 bits. The OR stands in for an
    // addition, which holds for every offset only while fcram_physical has those low 28 bits
    // clear.
    if (address >= linear_base && address - linear_base <= 0x0FFFFFFF) return (address - linear_base) | fcram_physical;
    return std::nullopt;
}

// The host bytes of [physical, physical + size) when they lie wholly in one
// of the two blocks.
std::optional<std::span<const std::uint8_t>> host_bytes(GpuMemory& memory, std::uint32_t physical, std::uint64_t size) {
    // Start and size are checked in 64 bits, so a huge size cannot wrap past the block's end and
    // pass.
    auto inside = [&](std::span<std::uint8_t> block, std::uint32_t start) -> std::optional<std::span<const std::uint8_t>> {
        if (physical < start) return std::nullopt;
        std::uint64_t offset = physical - start;
        if (offset + size > block.size()) return std::nullopt;
        return std::span<const std::uint8_t>(block.data() + offset, static_cast<std::size_t>(size));
    };
    // The start address alone picks the block. A range that runs past the end of its block gives
    // none and is not split, which sends fetch_texture to its copying path.
    if (physical >= fcram_physical) return inside(memory.fcram(), fcram_physical);
    if (physical >= vram_physical) return inside(memory.vram(), vram_physical);
    return std::nullopt;
}

// Reads the mapped stretches of the range; unmapped pages stay zero and are
// skipped quietly, as a texture on them is the guest's business alone.
void read_mapped(GpuMemory& memory, std::uint32_t address, std::span<std::uint8_t> out) {
    constexpr std::uint64_t page = 0x1000;
    // A 64-bit cursor lets the loop stop at the end of the 32-bit space instead of wrapping to
    // address zero.
    std::uint64_t at = address;
    const std::uint64_t end = at + out.size();
    while (at < end && at <= 0xFFFFFFFF) {
        auto here = static_cast<std::uint32_t>(at);
        std::optional<GuestMapping> mapping = memory.find_mapping(here);
        // A mapping is read in one go up to its end, while an unmapped address moves on to the
        // next page boundary: 0x1234 goes to 0x2000.
        std::uint64_t stop = mapping ? std::uint64_t{mapping->start} + mapping->size : (at & ~(page - 1)) + page;
        stop = std::min(stop, end);
        if (mapping) memory.read_bytes(here, out.subspan(at - address, stop - at));
        at = stop;
    }
}

// Marks the entry as confirmed for the current command list and draw stamp, which is what lets
// quick_texture_lookup accept it without looking at memory.
DecodedTexture revalidated(TextureCache& cache, TextureEntry& entry) {
    entry.list_serial = cache.command_lists;
    entry.stamp = cache.draw_stamp;
    return {entry.texels, entry.texel_count, entry.picture};
}

// Counts the texels of the levels before this one, in the packing order of the full decode. For a
// 64x64 texture, level 2 starts at 4096 + 1024 = 5120.
std::uint64_t level_offset(const TextureKey& key, std::uint32_t level) {
    std::uint64_t offset = 0;
    for (std::uint32_t k = 0; k < level; ++k) offset += std::uint64_t{key.width >> k} * (key.height >> k);
    return offset;
}

SharedPicture look_up_picture(TextureCache& cache, std::span<const std::uint8_t> raw,
                              const std::vector<std::uint32_t>& texels, const TextureKey& key) {
    return dump_texture(cache.pack.get(), raw, texels, key, cache.dump_buffer);
}

// Decodes again only the 8x8 tiles whose bytes differ from the entry's.
DecodedTexture redecode_tiles(TextureCache& cache, TextureEntry& entry, const TextureKey& key,
                              std::span<const std::uint8_t> raw, std::uint64_t hash) {
    // The work is done on a copy, so holders of the old buffer see no change. The new pointer is
    // also how build_cube_atlas notices that a face has changed.
    auto texels = std::make_shared<std::vector<std::uint32_t>>(*entry.texels);
    const std::uint32_t bits = bits_per_texel(key.format);
    const std::uint64_t tile_bytes = bytes_per_tile(key.format);
    std::uint64_t start = 0;
    for (std::uint32_t i = 0; i < key.levels; ++i) {
        std::uint32_t w = key.width >> i;
        std::uint32_t h = key.height >> i;
        std::uint64_t size = level_bytes(w, h, bits);
        std::uint64_t end = std::min<std::uint64_t>(start + size, raw.size());
        std::span<const std::uint8_t> level = raw.subspan(start, end - start);
        std::uint64_t first_texel = level_offset(key, i);
        std::uint32_t tiles_across = w / 8;
        // Tiles lie row by row in the raw bytes. With w = 32 there are 4 across, so k = 6 is row
        // 1, column 2, covering x 16 to 23 and y 8 to 15.
        for (std::uint64_t k = 0; start + k * tile_bytes < end; ++k) {
            std::uint64_t from = start + k * tile_bytes;
            std::uint64_t length = std::min(tile_bytes, end - from);
            // Reads entry.raw at the same offset, so both buffers must have the same size;
            // decode_texture checks this before calling.
            if (std::memcmp(raw.data() + from, entry.raw.data() + from, length) == 0) continue;
            auto row = static_cast<std::uint32_t>(k / tiles_across);
            auto column = static_cast<std::uint32_t>(k % tiles_across);
            for (std::uint32_t y = 8 * row; y < 8 * row + 8; ++y) {
                for (std::uint32_t x = 8 * column; x < 8 * column + 8; ++x) {
                    (*texels)[first_texel + std::uint64_t{y} * w + x] = decode_texel(level, key.format, w, x, y);
                }
            }
            cache.texels_decoded += 64;
        }
        start += size;
    }
    // Comes after the last comparison, since it overwrites the old bytes that the loop compares
    // against.
    std::copy(raw.begin(), raw.end(), entry.raw.begin());
    // Must precede the move below, which leaves texels null.
    entry.picture = look_up_picture(cache, raw, *texels, key);
    entry.texels = std::move(texels);
    entry.content_hash = hash;
    return revalidated(cache, entry);
}

// Every level a whole number of 8x8 tiles, so changed bytes map to tiles.
bool tiled_levels(const TextureKey& key) {
    for (std::uint32_t i = 0; i < key.levels; ++i) {
        // Zero passes the remainder tests, so width is checked for it separately; otherwise
        // redecode_tiles would divide by zero tiles across. A 64x64 texture passes with 4 levels
        // (down to 8x8) and fails with 5.
        if ((key.width >> i) % 8 != 0 || (key.height >> i) % 8 != 0 || (key.width >> i) == 0) return false;
    }
    return true;
}

}  // namespace

// The texel totals must be reset together with the maps, as the limit checks rely on them. Buffers
// already handed out live on through their shared pointers.
void clear_textures(TextureCache& cache) {
    cache.textures.clear();
    cache.cubes.clear();
    cache.texture_texels = 0;
    cache.cube_texels = 0;
}

std::uint64_t texture_byte_size(TextureFormat format, std::uint32_t width, std::uint32_t height,
                                std::uint32_t levels) {
    std::uint64_t size = 0;
    // The cap at 32 keeps the shifts defined for 32-bit sizes.
    for (std::uint32_t i = 0; i < levels && i < 32; ++i) {
        size += level_bytes(width >> i, height >> i, bits_per_texel(format));
    }
    return size;
}

// Answers from the cache alone, without hashing or touching guest memory. None means only that
// fetch_texture must check further, not that the entry is stale.
std::optional<DecodedTexture> quick_texture_lookup(const TextureCache& cache, const TextureKey& key,
                                                   std::uint64_t size) {
    auto it = cache.textures.find(key);
    if (it == cache.textures.end()) return std::nullopt;
    const TextureEntry& entry = it->second;
    std::uint64_t key_end = saturated_end(key.address, size);
    for (const DrawnTarget& target : cache.drawn_targets) {
        // Targets stamped no later than the entry's last confirmation cannot have changed it
        // since.
        if (target.stamp <= entry.stamp) continue;
        // Both ranges exclude their end, so a target that starts exactly where the texture ends
        // does not count as overlapping.
        if (target.address < key_end && key.address < saturated_end(target.address, target.size)) return std::nullopt;
    }
    if (entry.list_serial != cache.command_lists) return std::nullopt;
    return DecodedTexture{entry.texels, entry.texel_count, entry.picture};
}

// Tries the cheapest proof first: the quick lookup, then unchanged page generations, and last the
// bytes themselves, which decode_texture hashes.
DecodedTexture fetch_texture(TextureCache& cache, GpuMemory& memory, std::uint32_t linear_base,
                             const TextureKey& key, std::uint64_t size) {
    if (auto quick = quick_texture_lookup(cache, key, size)) return *quick;
    std::optional<std::uint32_t> physical = tracked_physical(key.address, linear_base);
    // The page generations take 32-bit lengths; a longer range is never
    // tracked (no unit can make one).
    bool trackable = physical && size <= 0xFFFFFFFF;
    auto it = cache.textures.find(key);
    if (it != cache.textures.end() && it->second.page_snapshot && trackable &&
        memory.physical_range_unchanged(*physical, static_cast<std::uint32_t>(size), *it->second.page_snapshot)) {
        return revalidated(cache, it->second);
    }
    std::optional<std::span<const std::uint8_t>> direct;
    // Bytes in one host block are read in place; anything else is gathered into a zero-filled
    // copy.
    if (physical) direct = host_bytes(memory, *physical, size);
    std::vector<std::uint8_t> copy;
    if (!direct) {
        copy.assign(static_cast<std::size_t>(size), 0);
        read_mapped(memory, key.address, copy);
    }
    DecodedTexture decoded = decode_texture(cache, key, direct ? *direct : std::span<const std::uint8_t>(copy));
    // Each path through decode_texture leaves an entry under this key, even when it clears the
    // cache on the way, so at() finds one.
    TextureEntry& entry = cache.textures.at(key);
    if (direct && trackable) {
        entry.page_snapshot = memory.track_physical_range(*physical, static_cast<std::uint32_t>(size));
    } else {
        // Without a snapshot, a lookup that the quick path refuses has to read and hash the bytes
        // again.
        entry.page_snapshot.reset();
    }
    return decoded;
}

// An equal hash keeps the old texels, a changed texture of whole tiles and equal size is patched,
// and the rest is decoded in full.
DecodedTexture decode_texture(TextureCache& cache, const TextureKey& key, std::span<const std::uint8_t> raw) {
    std::uint64_t hash = platform::cityhash64(raw);
    if (auto it = cache.textures.find(key); it != cache.textures.end()) {
        TextureEntry& entry = it->second;
        if (entry.content_hash == hash) return revalidated(cache, entry);
        if (tiled_levels(key) && raw.size() == entry.raw.size()) {
            return redecode_tiles(cache, entry, key, raw, hash);
        }
    }
    // Full decode.
    std::uint64_t count = 0;
    for (std::uint32_t i = 0; i < key.levels; ++i) count += std::uint64_t{key.width >> i} * (key.height >> i);
    auto texels = std::make_shared<std::vector<std::uint32_t>>(static_cast<std::size_t>(count));
    const std::uint32_t bits = bits_per_texel(key.format);
    std::uint64_t start = 0;
    std::uint32_t* out = texels->data();
    for (std::uint32_t i = 0; i < key.levels; ++i) {
        std::uint32_t w = key.width >> i;
        std::uint32_t h = key.height >> i;
        // A level that starts beyond the bytes gets an empty span, because subspan past the end is
        // undefined.
        std::span<const std::uint8_t> level = start < raw.size() ? raw.subspan(start) : std::span<const std::uint8_t>{};
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) *out++ = decode_texel(level, key.format, w, x, y);
        }
        start += level_bytes(w, h, bits);
    }
    cache.texels_decoded += count;
    // Clearing comes before the insertion, so a texture larger than the limit on its own is still
    // stored. It also invalidates earlier iterators, hence the fresh find below.
    if (count + cache.texture_texels > texture_texel_limit) clear_textures(cache);
    SharedPicture picture = look_up_picture(cache, raw, *texels, key);
    TextureEntry entry{std::nullopt, std::vector<std::uint8_t>(raw.begin(), raw.end()), texels, count, hash,
                       cache.command_lists, cache.draw_stamp, picture};
    if (auto it = cache.textures.find(key); it != cache.textures.end()) {
        // A replaced entry's texels leave the total before the new count is added; the min keeps
        // the unsigned total from wrapping.
        cache.texture_texels -= std::min(cache.texture_texels, it->second.texel_count);
    }
    cache.textures.insert_or_assign(key, std::move(entry));
    cache.texture_texels += count;
    return {texels, count, picture};
}

// Packs each level as a grid of three faces by two, with the levels one after another in a single
// buffer.
CubeFace build_cube_atlas(TextureCache& cache, TextureFormat format, const std::array<std::uint32_t, 6>& addresses,
                          std::uint32_t face_size, std::uint32_t levels, const std::array<CubeFace, 6>& faces) {
    CubeKey key{format, addresses, face_size, levels};
    if (auto it = cache.cubes.find(key); it != cache.cubes.end()) {
        bool same = true;
        // Compares buffer pointers, not texels, so a face decoded into a new buffer forces a
        // rebuild even if its content is equal.
        for (std::size_t f = 0; f < 6; ++f) same = same && it->second.faces[f] == faces[f].texels;
        if (same) return {it->second.atlas, it->second.count};
    }
    std::uint64_t count = 0;
    for (std::uint32_t i = 0; i < levels; ++i) count += 6 * std::uint64_t{face_size >> i} * (face_size >> i);
    auto atlas = std::make_shared<std::vector<std::uint32_t>>(static_cast<std::size_t>(count));
    std::uint64_t face_start = 0;  // level start within a face
    std::uint64_t atlas_start = 0;
    // Faces 3, 4 and 5 fill the top row and 0, 1 and 2 the bottom. With s = 64, slot 4 puts face 1
    // at column 64, row 64.
    constexpr std::array<std::size_t, 6> order{3, 4, 5, 0, 1, 2};
    for (std::uint32_t i = 0; i < levels; ++i) {
        std::uint32_t s = face_size >> i;
        std::uint64_t width = 3 * std::uint64_t{s};
        for (std::size_t slot = 0; slot < 6; ++slot) {
            const CubeFace& face = faces[order[slot]];
            std::uint64_t column = (slot % 3) * s;
            std::uint64_t first_row = (slot / 3) * s;
            for (std::uint32_t r = 0; r < s; ++r) {
                std::uint32_t* row = atlas->data() + atlas_start + (first_row + r) * width + column;
                std::uint64_t from = face_start + std::uint64_t{r} * s;
                for (std::uint32_t x = 0; x < s; ++x) {
                    // A missing face, or one with too few texels, is filled with zero.
                    row[x] = face.texels && from + x < face.texels->size() ? (*face.texels)[from + x] : 0;
                }
            }
        }
        face_start += std::uint64_t{s} * s;
        atlas_start += 6 * std::uint64_t{s} * s;
    }
    // An atlas over the limit by itself is returned but not cached, so it is built anew on each
    // call.
    if (count > atlas_texel_limit) return {atlas, count};
    if (auto it = cache.cubes.find(key); it != cache.cubes.end()) {
        cache.cube_texels -= std::min(cache.cube_texels, it->second.count);
        // The old entry has to go first, as emplace would leave an existing key untouched.
        cache.cubes.erase(it);
    }
    if (count + cache.cube_texels > atlas_texel_limit) {
        cache.cubes.clear();
        cache.cube_texels = 0;
    }
    cache.cube_texels += count;
    CubeEntry entry{{}, atlas, count};
    // Holding the face buffers keeps them alive, so a later buffer cannot reuse an address and
    // match by mistake.
    for (std::size_t f = 0; f < 6; ++f) entry.faces[f] = faces[f].texels;
    cache.cubes.emplace(key, std::move(entry));
    return {atlas, count};
}

}  // namespace orvane_gpu
