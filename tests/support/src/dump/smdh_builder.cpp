/*
 * Builds an SMDH, the title and icon file of a 3DS program, in a zeroed buffer of fixed size. Icon
 * pixels come in row by row and are stored in the tiled order that smdh_pixel_index computes.
 */
#include "testkit/smdh_builder.h"

#include <algorithm>

#include "platform/text.h"

namespace testkit {
namespace {

constexpr std::size_t titles_offset = 8;
constexpr std::size_t title_entry_size = 0x200;

// Cuts the encoded text at max_bytes; text that fills the field has no terminating zero.
void put_utf16(Bytes& out, std::size_t offset, const std::string& text, std::size_t max_bytes) {
    Bytes encoded = platform::utf16le_encode(text);
    encoded.resize(std::min(encoded.size(), max_bytes));
    put_bytes(out, offset, encoded);
}

}  // namespace

// Tiles of 8x8 pixels run row by row; inside one, the bits of x and y interleave, x lowest. At x
// 9, y 2, width 48: tile 1, inner index 1 + 8, result 73.
std::size_t smdh_pixel_index(unsigned x, unsigned y, unsigned width) {
    unsigned tile = (y / 8) * (width / 8) + x / 8;
    unsigned morton = 0;
    for (unsigned bit = 0; bit < 3; ++bit) {
        morton |= ((x >> bit) & 1) << (2 * bit);
        morton |= ((y >> bit) & 1) << (2 * bit + 1);
    }
    return tile * 64 + morton;
}

Bytes build_smdh(const SmdhSpec& spec) {
    Bytes out(smdh_bytes, 0);
    put_text(out, 0, "SMDH", 4);
    for (std::size_t i = 0; i < 16; ++i) {
        std::size_t entry = titles_offset + i * title_entry_size;
        put_utf16(out, entry, spec.short_titles[i], 0x80);
        put_utf16(out, entry + 0x80, spec.long_titles[i], 0x100);
        put_utf16(out, entry + 0x180, spec.publishers[i], 0x80);
    }
    // With too few pixels both icons stay zero.
    if (spec.large_icon.size() >= 48 * 48) {
        for (unsigned y = 0; y < 48; ++y) {
            for (unsigned x = 0; x < 48; ++x) {
                std::uint16_t pixel = spec.large_icon[y * 48 + x];
                put_u16le(out, smdh_large_icon_offset + 2 * smdh_pixel_index(x, y, 48), pixel);
                // The small icon: every other pixel of the large one.
                if (x % 2 == 0 && y % 2 == 0)
                    put_u16le(out, smdh_small_icon_offset + 2 * smdh_pixel_index(x / 2, y / 2, 24), pixel);
            }
        }
    }
    return out;
}

}  // namespace testkit
