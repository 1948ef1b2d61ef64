#pragma once
// The PICA's colour-buffer pixel formats and the conversion of a stored
// pixel to an RGBA colour word (R in bits 0-7, G 8-15, B 16-23, A 24-31).
// Shared by everything that reads colour buffers, so a pixel converts the
// same way everywhere. Also the tiled layout of 8x8-pixel tiles.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orvane_gpu/memory.h"

namespace orvane_gpu {

enum class ColorFormat : std::uint8_t {
    Rgba8 = 0,   // bytes A, B, G, R
    Rgb8 = 1,    // bytes B, G, R
    Rgb565 = 2,  // little-endian word: R 15-11, G 10-5, B 4-0
    Rgb5A1 = 3,  // R 15-11, G 10-6, B 5-1, A 0
    Rgba4 = 4,   // R 15-12, G 11-8, B 7-4, A 3-0
};

inline constexpr std::array<std::uint32_t, 5> color_bytes_per_pixel{4, 3, 2, 2, 2};

constexpr std::uint32_t bytes_per_pixel(ColorFormat format) {
    return color_bytes_per_pixel[static_cast<std::uint8_t>(format)];
}

constexpr std::string_view color_format_name(ColorFormat format) {
    constexpr std::array<std::string_view, 5> names{"Rgba8", "Rgb8", "Rgb565", "Rgb5A1", "Rgba4"};
    return names[static_cast<std::uint8_t>(format)];
}

constexpr std::uint32_t rgba_word(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return r | (g << 8) | (b << 16) | (a << 24);
}

// Reads only the format's first bytes-per-pixel bytes; the caller passes at
// least that many.
constexpr std::uint32_t decode_color(ColorFormat format, std::span<const std::uint8_t> pixel) {
    auto widen5 = [](std::uint32_t v) { return (v << 3) | (v >> 2); };
    auto widen6 = [](std::uint32_t v) { return (v << 2) | (v >> 4); };
    switch (format) {
    case ColorFormat::Rgba8: return rgba_word(pixel[3], pixel[2], pixel[1], pixel[0]);
    case ColorFormat::Rgb8: return rgba_word(pixel[2], pixel[1], pixel[0], 255);
    default: break;
    }
    std::uint32_t w = std::uint32_t{pixel[0]} | (std::uint32_t{pixel[1]} << 8);
    switch (format) {
    case ColorFormat::Rgb565: return rgba_word(widen5(w >> 11), widen6((w >> 5) & 0x3F), widen5(w & 0x1F), 255);
    case ColorFormat::Rgb5A1:
        return rgba_word(widen5(w >> 11), widen5((w >> 6) & 0x1F), widen5((w >> 1) & 0x1F), (w & 1) != 0 ? 255 : 0);
    default:
        return rgba_word(((w >> 12) & 0xF) * 17, ((w >> 8) & 0xF) * 17, ((w >> 4) & 0xF) * 17, (w & 0xF) * 17);
    }
}

// Writes exactly bytes-per-pixel bytes; the top bits of each channel are
// kept, without rounding.
constexpr void encode_color(ColorFormat format, std::uint32_t color, std::span<std::uint8_t> pixel) {
    std::uint32_t r = color & 0xFF, g = (color >> 8) & 0xFF, b = (color >> 16) & 0xFF, a = color >> 24;
    std::uint32_t w = 0;
    switch (format) {
    case ColorFormat::Rgba8:
        pixel[0] = static_cast<std::uint8_t>(a);
        pixel[1] = static_cast<std::uint8_t>(b);
        pixel[2] = static_cast<std::uint8_t>(g);
        pixel[3] = static_cast<std::uint8_t>(r);
        return;
    case ColorFormat::Rgb8:
        pixel[0] = static_cast<std::uint8_t>(b);
        pixel[1] = static_cast<std::uint8_t>(g);
        pixel[2] = static_cast<std::uint8_t>(r);
        return;
    case ColorFormat::Rgb565: w = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3); break;
    case ColorFormat::Rgb5A1: w = ((r >> 3) << 11) | ((g >> 3) << 6) | ((b >> 3) << 1) | (a >> 7); break;
    case ColorFormat::Rgba4: w = ((r >> 4) << 12) | ((g >> 4) << 8) | ((b >> 4) << 4) | (a >> 4); break;
    }
    pixel[0] = static_cast<std::uint8_t>(w);
    pixel[1] = static_cast<std::uint8_t>(w >> 8);
}

// The pixel's place 0-63 within its 8x8 tile: the low three bits of x and
// y interleaved, x first.
constexpr std::uint32_t morton_place(std::uint32_t x, std::uint32_t y) {
    std::uint32_t m = 0;
    for (std::uint32_t bit = 0; bit < 3; ++bit) {
        m |= ((x >> bit) & 1) << (2 * bit);
        m |= ((y >> bit) & 1) << (2 * bit + 1);
    }
    return m;
}

// The pixel index of column x, row y (rows in memory order) in a tiled
// buffer `width` pixels wide; 64 bits, so no guest size overflows it.
constexpr std::uint64_t tiled_index(std::uint32_t x, std::uint32_t y, std::uint32_t width) {
    std::uint64_t tile = std::uint64_t{y / 8} * (width / 8) + x / 8;
    return tile * 64 + morton_place(x, y);
}

// A host copy of part of a tiled buffer: [address + offset, address +
// offset + bytes.size()).
struct TileRows {
    std::vector<std::uint8_t> bytes;
    std::uint32_t address = 0;  // guest virtual, the buffer's first byte
    std::uint32_t bytes_per_pixel = 0;
    std::uint32_t offset = 0;
};

// The rows of tiles that hold rows [first, end) of the buffer; unmapped
// pages read as zero.
TileRows read_tile_rows(GpuMemory& memory, std::uint32_t address, std::uint32_t bytes_per_pixel, std::uint32_t width,
                        std::uint32_t height, std::uint32_t first, std::uint32_t end);

}  // namespace orvane_gpu
