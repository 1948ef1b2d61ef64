#pragma once
// Texture bytes for the tests: RGBA texels written into any format but the
// ETC ones, and ETC1 blocks composed from the standard's bit fields.
#include <array>
#include <cstdint>
#include <vector>

#include "orvane_gpu/format.h"
#include "orvane_gpu/texture.h"

namespace texture_test {

using orvane_gpu::TextureFormat;

constexpr std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return orvane_gpu::rgba_word(r, g, b, a);
}

// Writes the texel's top bits in the format at its tiled place; a place
// past the bytes (rows of a level narrower than its tiles) is skipped.
inline void encode_texel(std::vector<std::uint8_t>& out, TextureFormat format, std::uint32_t width, std::uint32_t x,
                         std::uint32_t y, std::uint32_t color) {
    std::uint32_t r = color & 0xFF, g = (color >> 8) & 0xFF, b = (color >> 16) & 0xFF, a = color >> 24;
    std::uint64_t index = orvane_gpu::tiled_index(x, y, width);
    std::uint32_t bits = orvane_gpu::bits_per_texel(format);
    if ((index + 1) * bits > out.size() * 8) return;
    if (bits == 4) {
        std::uint8_t nibble = static_cast<std::uint8_t>((format == TextureFormat::L4 ? r : a) >> 4);
        std::uint8_t& byte = out[index / 2];
        byte = (x & 1) ? static_cast<std::uint8_t>((byte & 0x0F) | (nibble << 4)) : static_cast<std::uint8_t>((byte & 0xF0) | nibble);
        return;
    }
    std::uint8_t* p = &out[index * (bits / 8)];
    auto word = [&](std::uint32_t w) {
        p[0] = static_cast<std::uint8_t>(w);
        p[1] = static_cast<std::uint8_t>(w >> 8);
    };
    switch (format) {
    case TextureFormat::Rgba8: p[0] = a, p[1] = b, p[2] = g, p[3] = r; break;
    case TextureFormat::Rgb8: p[0] = b, p[1] = g, p[2] = r; break;
    case TextureFormat::Rgba5551: word(((r >> 3) << 11) | ((g >> 3) << 6) | ((b >> 3) << 1) | (a >> 7)); break;
    case TextureFormat::Rgb565: word(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)); break;
    case TextureFormat::Rgba4: word(((r >> 4) << 12) | ((g >> 4) << 8) | ((b >> 4) << 4) | (a >> 4)); break;
    case TextureFormat::La8: p[0] = a, p[1] = r; break;
    case TextureFormat::Hilo8: p[0] = b, p[1] = g; break;
    case TextureFormat::L8: p[0] = r; break;
    case TextureFormat::A8: p[0] = a; break;
    case TextureFormat::La4: p[0] = static_cast<std::uint8_t>((r & 0xF0) | (a >> 4)); break;
    default: break;
    }
}

// One level, texels row by row from the first row in memory.
inline std::vector<std::uint8_t> encode_level(TextureFormat format, std::uint32_t width, std::uint32_t height,
                                              const std::vector<std::uint32_t>& texels) {
    std::vector<std::uint8_t> out(orvane_gpu::level_bytes(width, height, orvane_gpu::bits_per_texel(format)));
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) encode_texel(out, format, width, x, y, texels[y * width + x]);
    }
    return out;
}

// An ETC1 colour block from its fields; indices[p] is the 2-bit index (msb,
// lsb) of the texel at p = 4i + j.
struct EtcFields {
    bool differential = false;
    bool flip = false;
    std::array<std::int32_t, 3> first{};    // 4 bits each, or the 5-bit base
    std::array<std::int32_t, 3> second{};   // 4 bits each, or the 3-bit delta
    std::uint32_t codeword1 = 0;
    std::uint32_t codeword2 = 0;
    std::array<std::uint32_t, 16> indices{};
};

inline std::uint64_t etc_block(const EtcFields& f) {
    std::uint64_t v = 0;
    for (unsigned c = 0; c < 3; ++c) {
        unsigned top = 56 - 8 * c;  // 56, 48, 40: the lowest bit of the channel byte
        if (f.differential) {
            v |= std::uint64_t(static_cast<std::uint32_t>(f.first[c]) & 0x1F) << (top + 3);
            v |= std::uint64_t(static_cast<std::uint32_t>(f.second[c]) & 7) << top;
        } else {
            v |= std::uint64_t(static_cast<std::uint32_t>(f.first[c]) & 0xF) << (top + 4);
            v |= std::uint64_t(static_cast<std::uint32_t>(f.second[c]) & 0xF) << top;
        }
    }
    v |= std::uint64_t{f.codeword1 & 7} << 37;
    v |= std::uint64_t{f.codeword2 & 7} << 34;
    v |= std::uint64_t{f.differential} << 33;
    v |= std::uint64_t{f.flip} << 32;
    for (unsigned p = 0; p < 16; ++p) {
        v |= std::uint64_t{(f.indices[p] >> 1) & 1} << (16 + p);
        v |= std::uint64_t{f.indices[p] & 1} << p;
    }
    return v;
}

inline void put_u64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
    for (unsigned i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace texture_test
