#pragma once
// The PICA's texture formats and the decoding of one texel of a texture
// level into an RGBA word (R in bits 0-7, G 8-15, B 16-23, A 24-31). Levels
// lie in 8x8 tiles in Morton order; the two ETC formats keep 4x4 compressed
// blocks inside the tiles.
#include <cstdint>
#include <span>
#include <string>

namespace orvane_gpu {

// A texture unit's format register value. Values 0-13 are the formats
// below; every value of 14 or more is an unknown format that keeps its own
// value (so two unknown values stay apart) and decodes as `Rgba8`.
enum class TextureFormat : std::uint32_t {
    Rgba8 = 0,
    Rgb8 = 1,
    Rgba5551 = 2,
    Rgb565 = 3,
    Rgba4 = 4,
    La8 = 5,
    Hilo8 = 6,
    L8 = 7,
    A8 = 8,
    La4 = 9,
    L4 = 10,
    A4 = 11,
    Etc1 = 12,
    Etc1A4 = 13,
    Unknown = 14,
};

constexpr TextureFormat texture_format(std::uint32_t value) { return static_cast<TextureFormat>(value); }

// The format with every unknown value folded into `Unknown`.
constexpr TextureFormat format_kind(TextureFormat format) {
    return static_cast<std::uint32_t>(format) < 14 ? format : TextureFormat::Unknown;
}

// "Rgba8" ... "Etc1A4", and "Unknown(v)" with the register value.
std::string texture_format_name(TextureFormat format);

std::uint32_t bits_per_texel(TextureFormat format);
std::uint32_t bytes_per_tile(TextureFormat format);

// The bytes of one w x h level, rounded up to a whole byte.
constexpr std::uint64_t level_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t bits) {
    return (std::uint64_t{width} * height * bits + 7) / 8;
}

// The texel at (x, y) of a level `width` texels wide whose bytes start at
// `data`; a texel whose bytes reach past the data decodes to 0.
std::uint32_t decode_texel(std::span<const std::uint8_t> data, TextureFormat format, std::uint32_t width,
                           std::uint32_t x, std::uint32_t y);

}  // namespace orvane_gpu
