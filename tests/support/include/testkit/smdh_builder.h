#pragma once
// SMDH icon files: sixteen title entries (short title, long title and
// publisher in UTF-16LE), then the settings, the small 24x24 and the large
// 48x48 icon in RGB565, stored in 8x8 tiles with the pixels of a tile in
// Z-order. 0x36C0 bytes.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "testkit/dump_bytes.h"

namespace testkit {

inline constexpr std::size_t smdh_bytes = 0x36C0;
inline constexpr std::size_t smdh_large_icon_offset = 0x24C0;
inline constexpr std::size_t smdh_small_icon_offset = 0x2040;

// Language slots in the console's order.
enum SmdhLanguage : unsigned {
    smdh_japanese = 0,
    smdh_english = 1,
    smdh_french = 2,
    smdh_german = 3,
};

struct SmdhSpec {
    // Texts longer than their slot (64, 128 and 64 UTF-16 units) are cut,
    // and a text that fills its slot has no terminating zero.
    std::array<std::string, 16> short_titles;
    std::array<std::string, 16> long_titles;
    std::array<std::string, 16> publishers;
    // 48 x 48 RGB565 pixels, rows top to bottom; empty leaves the icon black.
    std::vector<std::uint16_t> large_icon;
};

Bytes build_smdh(const SmdhSpec& spec);

// Where pixel (x, y) of a tiled icon `width` pixels wide sits, in pixels.
std::size_t smdh_pixel_index(unsigned x, unsigned y, unsigned width);

}  // namespace testkit
