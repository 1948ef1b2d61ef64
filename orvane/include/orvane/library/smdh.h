#pragma once
// A title's SMDH icon file (the ExeFS section "icon", or what a Download
// Play host sends): its title and publisher as text and its large icon as
// RGBA pixels.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::library {

// Shorter than this, bytes are no SMDH.
inline constexpr std::size_t smdh_min_size = 0x36C0;
inline constexpr std::size_t smdh_language_slots = 16;
inline constexpr std::uint32_t icon_side = 48;
inline constexpr std::size_t icon_bytes = icon_side * icon_side * 4;

struct SmdhInfo {
    std::string title;
    std::string publisher;
    // 48 x 48 RGBA pixels, rows top to bottom (`icon_bytes` long).
    std::vector<std::uint8_t> icon;
    bool operator==(const SmdhInfo&) const = default;
};

struct SmdhTitle {
    std::string title;
    std::string publisher;
    bool operator==(const SmdhTitle&) const = default;
};

// The title and publisher of the first language with a short title (English,
// then Japanese, then the others in slot order) and the large icon; none for
// bytes that are too short or lack the magic "SMDH".
std::optional<SmdhInfo> read_smdh(std::span<const std::uint8_t> bytes);

// The title and publisher of one language slot (0 to 15); none when its short
// title is empty or the slot lies outside the bytes.
std::optional<SmdhTitle> smdh_title(std::span<const std::uint8_t> bytes, std::size_t slot);

// Where pixel (x, y) of the large icon lies in the SMDH: six 8 x 8 tiles a
// row, the pixels of a tile in Z-order, two bytes each.
std::size_t icon_pixel_offset(std::uint32_t x, std::uint32_t y);

}  // namespace orvane::library
