/*
 * Turns an SMDH block held in memory into a title, a publisher and an RGBA icon. read_smdh checks
 * the size and the magic first, then asks smdh_title for one slot after another and converts the
 * icon pixel by pixel from the positions icon_pixel_offset gives. smdh_title checks the bounds of
 * its own slot, while the icon reads lean on the size check at the top of read_smdh. No state is
 * kept between calls.
 */
#include "orvane/library/smdh.h"

#include <array>

#include "platform/text.h"

namespace orvane::library {
namespace {

constexpr std::size_t titles_offset = 8;
constexpr std::size_t title_entry_size = 0x200;
constexpr std::size_t publisher_offset = 0x180;
constexpr std::size_t text_units = 64;
constexpr std::size_t large_icon_offset = 0x24C0;
constexpr std::size_t tile_bytes = 128;

// Little endian. The caller makes sure that at + 1 lies inside the span, nothing is checked here.
std::uint16_t unit_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// One 64-unit text field: up to its first zero unit, lone surrogates as
// U+FFFD, line feeds as spaces, white space trimmed off both ends.
std::string field_text(std::span<const std::uint8_t> field) {
    std::array<std::uint16_t, text_units> units{};
    std::size_t count = 0;
    while (count < text_units) {
        const std::uint16_t unit = unit_at(field, count * 2);
        if (unit == 0) break;
        units[count++] = unit;
    }
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t unit = units[i];
        char32_t point = unit;
        // A pair joins into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A
        // high surrogate in the last unit has no partner and falls through to U+FFFD.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            point = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            point = 0xFFFD;
        } else if (unit == '\n') {
            point = ' ';
        }
        platform::append_utf8(text, point);
    }
    return std::string(platform::trim_white_space(text));
}

// Rounds down: 16 of 31 gives 4080 / 31 = 131. A value above `most` would wrap in the cast.
std::uint8_t widen(unsigned value, unsigned most) { return static_cast<std::uint8_t>(value * 255 / most); }

}  // namespace

// Tiles of 8 x 8 pixels run row by row, and inside a tile the bits of x and y interleave, x in the
// even places. For x = 11, y = 1 the tile is 1 and the index 7, so the pixel lies 128 + 14 bytes
// past the start of the icon.
std::size_t icon_pixel_offset(std::uint32_t x, std::uint32_t y) {
    const std::size_t tile = (y / 8) * (icon_side / 8) + x / 8;
    std::size_t index = 0;
    for (unsigned bit = 0; bit < 3; ++bit) {
        index |= ((x >> bit) & 1u) << (2 * bit);
        index |= ((y >> bit) & 1u) << (2 * bit + 1);
    }
    return large_icon_offset + tile * tile_bytes + index * 2;
}

std::optional<SmdhTitle> smdh_title(std::span<const std::uint8_t> bytes, std::size_t slot) {
    if (slot >= smdh_language_slots) return std::nullopt;
    const std::size_t entry = titles_offset + slot * title_entry_size;
    if (bytes.size() < entry + title_entry_size) return std::nullopt;
    std::string title = field_text(bytes.subspan(entry, text_units * 2));
    // Only an empty title rules a slot out, the publisher may be empty.
    if (title.empty()) return std::nullopt;
    return SmdhTitle{std::move(title), field_text(bytes.subspan(entry + publisher_offset, text_units * 2))};
}

std::optional<SmdhInfo> read_smdh(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < smdh_min_size) return std::nullopt;
    if (bytes[0] != 'S' || bytes[1] != 'M' || bytes[2] != 'D' || bytes[3] != 'H') return std::nullopt;

    SmdhInfo info;
    // Slot 1 goes first, then 0, then the rest in rising order. When no slot has a title both
    // texts stay empty and the icon is still returned.
    std::array<std::size_t, smdh_language_slots> order{1, 0};
    for (std::size_t slot = 2; slot < smdh_language_slots; ++slot) order[slot] = slot;
    for (std::size_t slot : order) {
        if (auto found = smdh_title(bytes, slot)) {
            info.title = std::move(found->title);
            info.publisher = std::move(found->publisher);
            break;
        }
    }

    info.icon.resize(icon_bytes);
    for (std::uint32_t y = 0; y < icon_side; ++y) {
        for (std::uint32_t x = 0; x < icon_side; ++x) {
            const unsigned pixel = unit_at(bytes, icon_pixel_offset(x, y));
            std::uint8_t* out = info.icon.data() + (static_cast<std::size_t>(y) * icon_side + x) * 4;
            out[0] = widen(pixel >> 11, 31);
            out[1] = widen((pixel >> 5) & 0x3F, 63);
            out[2] = widen(pixel & 0x1F, 31);
            out[3] = 255;
        }
    }
    return info;
}

}  // namespace orvane::library
