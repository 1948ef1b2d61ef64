// Texture hashes in both modes, and finding a texture's picture in a pack.
#include "orvane_gpu/format.h"
#include "orvane_gpu/pack/texture_hash.h"
#include "platform/cityhash.h"

namespace orvane_gpu::pack {
namespace {

// Bytes a pixel takes in the untiled buffer; 0 for an unknown format.
std::uint32_t decoded_pixel_bytes(TextureFormat format) {
    // The default covers the formats that untile_for_hash and widen_pixel write through put, which
    // stores four bytes each time. A smaller size for one of them would let put run into the next
    // pixel and past the end of the buffer.
    switch (format) {
    case TextureFormat::Rgba8: return 4;
    case TextureFormat::Rgb8: return 3;
    case TextureFormat::Rgba5551:
    case TextureFormat::Rgb565:
    case TextureFormat::Rgba4: return 2;
    case TextureFormat::Unknown: return 0;
    default: return 4;
    }
}

void put(std::uint8_t* to, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    to[0] = r;
    to[1] = g;
    to[2] = b;
    to[3] = a;
}

// Writes the stored pixel `index` (in storage order) of the raw bytes to `to`.
void widen_pixel(std::span<const std::uint8_t> raw, TextureFormat format, std::uint64_t index, std::uint8_t* to) {
    const std::uint32_t bits = bits_per_texel(format);
    if (bits == 4) {
        std::uint8_t byte = raw[index / 2];
        // Two texels share a byte, the even index in the low half. Times 17 spreads 0 to 15 over 0
        // to 255: byte 0x3A gives 10 * 17 = 170 for an even index and 3 * 17 = 51 for an odd one.
        auto v = static_cast<std::uint8_t>(((index & 1) != 0 ? byte >> 4 : byte & 0xF) * 17);
        if (format == TextureFormat::L4) put(to, v, v, v, 255);
        else put(to, 0, 0, 0, v);
        return;
    }
    const std::uint8_t* p = raw.data() + index * (bits / 8);
    switch (format) {
    // Alpha is stored before luminance, so the second byte fills the three colours and the first
    // becomes alpha.
    case TextureFormat::La8: put(to, p[1], p[1], p[1], p[0]); break;
    case TextureFormat::Hilo8: put(to, p[1], p[0], 0, 255); break;
    case TextureFormat::L8: put(to, p[0], p[0], p[0], 255); break;
    case TextureFormat::A8: put(to, 0, 0, 0, p[0]); break;
    case TextureFormat::La4: {
        auto l = static_cast<std::uint8_t>((p[0] >> 4) * 17);
        put(to, l, l, l, static_cast<std::uint8_t>((p[0] & 0xF) * 17));
        break;
    }
    // Here bits / 8 has to agree with decoded_pixel_bytes, as the caller spaces its pixels by that
    // count.
    default: std::copy_n(p, bits / 8, to); break;  // the stored bytes unchanged
    }
}

// The untiled buffer, the first stored tile row landing in the last rows.
void untile_for_hash(std::span<const std::uint8_t> raw, TextureFormat format, std::uint32_t width,
                     std::uint32_t height, std::vector<std::uint8_t>& scratch) {
    const std::uint32_t out_bytes = decoded_pixel_bytes(format);
    const bool etc = format == TextureFormat::Etc1 || format == TextureFormat::Etc1A4;
    for (std::uint32_t y = 0; y < height; ++y) {
        // With a height of 8, y 0 fills row 7 and y 7 fills row 0.
        std::uint8_t* row = scratch.data() + std::uint64_t{height - 1 - y} * width * out_bytes;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* to = row + std::uint64_t{x} * out_bytes;
            if (etc) {
                std::uint32_t word = decode_texel(raw, format, width, x, y);
                put(to, word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF, word >> 24);
            } else {
                widen_pixel(raw, format, tiled_index(x, y, width), to);
            }
        }
    }
}

}  // namespace

std::uint64_t raw_texture_size(TextureFormat format, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t bits = std::uint64_t{width} * height * bits_per_texel(format);
    // An odd count of four-bit texels ends in half a byte, which takes a whole one: 3x3 texels are
    // 36 bits, so 4 + 1 = 5 bytes.
    return bits / 8 + (bits % 8 == 4 ? 1 : 0);
}

std::optional<std::uint64_t> texture_hash(HashMode mode, std::span<const std::uint8_t> raw, TextureFormat format,
                                          std::uint32_t width, std::uint32_t height,
                                          std::vector<std::uint8_t>& scratch) {
    format = format_kind(format);
    if (format == TextureFormat::Unknown) return std::nullopt;
    // The bytes are hashed as they come, so neither the sides nor the length are checked and
    // scratch stays untouched.
    if (mode == HashMode::Raw) return platform::cityhash64(raw);
    if (width % 8 != 0 || height % 8 != 0) return std::nullopt;
    // widen_pixel indexes raw without a bounds check, so a short buffer has to be turned away
    // before untiling.
    if (raw.size() < std::uint64_t{width} * height * bits_per_texel(format) / 8) return std::nullopt;
    // Passing the same scratch to later calls lets them reuse its storage.
    scratch.assign(std::uint64_t{width} * height * decoded_pixel_bytes(format), 0);
    untile_for_hash(raw, format, width, height, scratch);
    return platform::cityhash64(scratch);
}

std::shared_ptr<PictureSlot> pack_lookup(const TexturePack& pack, std::span<const std::uint8_t> raw,
                                         TextureFormat format, std::uint32_t width, std::uint32_t height,
                                         std::vector<std::uint8_t>& scratch) {
    if (pack.slots.empty()) return nullptr;
    // The pack's own mode goes first, so its match wins when the hashes of both modes are in the
    // pack.
    for (HashMode mode : {pack.mode, pack.mode == HashMode::Raw ? HashMode::Decoded : HashMode::Raw}) {
        auto hash = texture_hash(mode, raw, format, width, height, scratch);
        // A texture that cannot be hashed in one mode may still be found in the other.
        if (!hash) continue;
        if (auto found = pack.slots.find(*hash); found != pack.slots.end()) return found->second;
    }
    return nullptr;
}

}  // namespace orvane_gpu::pack
