// Texel decoding for every texture format, ETC1 included.
#include "orvane_gpu/texture.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "orvane_gpu/format.h"

namespace orvane_gpu {
namespace {

// Bits per texel, indexed by the format's numeric value in the order of `texture_format_name`,
// with one more entry at the end.
constexpr std::array<std::uint32_t, 15> texel_bits{32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8, 32};

// Multiplying by 17 repeats the four bits, so 0xA becomes 0xAA and 15 becomes 255.
constexpr std::uint32_t widen4(std::uint32_t v) { return v * 17; }
// The top bits are repeated at the bottom so that the full range is reached: 31 gives 248 | 7 =
// 255, where a plain shift would stop at 248.
constexpr std::uint32_t widen5(std::uint32_t v) { return (v << 3) | (v >> 2); }
constexpr std::uint32_t widen6(std::uint32_t v) { return (v << 2) | (v >> 4); }

// The ETC1 standard's intensity modifiers: a row per table codeword, a
// column per texel index (msb, lsb).
constexpr std::array<std::array<std::int32_t, 4>, 8> etc1_modifiers{{
    {2, 8, -2, -8},
    {5, 17, -5, -17},
    {9, 29, -9, -29},
    {13, 42, -13, -42},
    {18, 60, -18, -60},
    {24, 80, -24, -80},
    {33, 106, -33, -106},
    {47, 183, -47, -183},
}};

// Reads eight bytes with the first as the lowest, whatever the byte order of the host.
std::uint64_t read_u64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// `count` must stay below 64, since a shift by the full width is undefined.
std::uint32_t bits_of(std::uint64_t value, unsigned low, unsigned count) {
    return static_cast<std::uint32_t>((value >> low) & ((std::uint64_t{1} << count) - 1));
}

// Finds the 4x4 block that holds the texel and decodes that texel alone. A block that does not fit
// wholly in the data gives 0.
std::uint32_t decode_etc(std::span<const std::uint8_t> data, bool with_alpha, std::uint32_t width, std::uint32_t x,
                         std::uint32_t y) {
    std::uint64_t tiles_across = std::max<std::uint32_t>(width / 8, 1);
    // Each 8x8 tile holds four blocks, left to right and then top to bottom. For x 13, y 6 and
    // width 16 the tile is 1, so the block is 4 + 2 + 1 = 7, which starts at byte 56 without
    // alpha.
    std::uint64_t block = (std::uint64_t{y / 8} * tiles_across + x / 8) * 4 + 2 * ((y >> 2) & 1) + ((x >> 2) & 1);
    std::uint64_t block_size = with_alpha ? 16 : 8;
    std::uint64_t start = block * block_size;
    if (start + block_size > data.size()) return 0;
    const std::uint8_t* bytes = data.data() + start;
    // With alpha, a block is 16 bytes, the alpha word first and the colour word after it.
    std::uint64_t alpha_word = with_alpha ? read_u64(bytes) : 0;
    std::uint64_t colour = read_u64(with_alpha ? bytes + 8 : bytes);

    unsigned i = x % 4;
    unsigned j = y % 4;
    // Texels are numbered down the columns, so column 1, row 2 is texel 6.
    unsigned p = 4 * i + j;
    bool flip = bits_of(colour, 32, 1) != 0;
    // The block has two halves with their own base colour and modifier row. They lie one above the
    // other when `flip` is set and side by side otherwise.
    bool second = flip ? j >= 2 : i >= 2;
    std::array<std::uint32_t, 3> base{};
    if (bits_of(colour, 33, 1) == 0) {
        // In this mode each half has its own 4-bit base per channel, the first half in the upper
        // four bits of each byte.
        unsigned shift = second ? 0 : 4;
        base = {widen4(bits_of(colour, 56 + shift, 4)), widen4(bits_of(colour, 48 + shift, 4)),
                widen4(bits_of(colour, 40 + shift, 4))};
    } else {
        for (unsigned c = 0; c < 3; ++c) {
            unsigned top = 59 - 8 * c;  // 59, 51, 43
            auto value = static_cast<std::int32_t>(bits_of(colour, top, 5));
            if (second) {
                // The second half stores a signed 3-bit difference from the first half's base: a
                // raw 6 means -2. The clamp keeps the sum within five bits, as `widen5` expects,
                // so 1 - 2 becomes 0.
                auto delta = static_cast<std::int32_t>(bits_of(colour, top - 3, 3));
                if (delta >= 4) delta -= 8;
                value = std::clamp(value + delta, 0, 31);
            }
            base[c] = widen5(static_cast<std::uint32_t>(value));
        }
    }
    std::uint32_t codeword = bits_of(colour, second ? 34 : 37, 3);
    // The two index bits of a texel lie 16 bits apart. A high bit of 1 and a low bit of 0 select
    // column 2, which is -2 in the first row.
    std::uint32_t column = 2 * bits_of(colour, 16 + p, 1) + bits_of(colour, p, 1);
    std::int32_t modifier = etc1_modifiers[codeword][column];
    std::array<std::uint32_t, 3> rgb{};
    for (unsigned c = 0; c < 3; ++c) {
        // Added as signed numbers, so that a base of 5 with a modifier of -8 clamps to 0 and does
        // not wrap around.
        rgb[c] = static_cast<std::uint32_t>(std::clamp(static_cast<std::int32_t>(base[c]) + modifier, 0, 255));
    }
    std::uint32_t alpha = with_alpha ? widen4(bits_of(alpha_word, 4 * p, 4)) : 255;
    return rgba_word(rgb[0], rgb[1], rgb[2], alpha);
}

}  // namespace

std::string texture_format_name(TextureFormat format) {
    // The order must follow the numeric values of the enum, as the value is the index. Values past
    // the end are printed as a number.
    constexpr std::array<const char*, 14> names{"Rgba8", "Rgb8", "Rgba5551", "Rgb565", "Rgba4", "La8", "Hilo8",
                                                "L8",    "A8",   "La4",      "L4",     "A4",    "Etc1", "Etc1A4"};
    auto value = static_cast<std::uint32_t>(format);
    if (value < names.size()) return names[value];
    return fmt::format("Unknown({})", value);
}

std::uint32_t bits_per_texel(TextureFormat format) {
    return texel_bits[static_cast<std::uint32_t>(format_kind(format))];
}

// A tile is 8x8 texels, so L4 takes 32 bytes and Rgb8 takes 192.
std::uint32_t bytes_per_tile(TextureFormat format) { return bits_per_texel(format) * 64 / 8; }

// Returns 0 for a texel that lies outside the data. The ETC formats branch off first because they
// are addressed by block, not by texel.
std::uint32_t decode_texel(std::span<const std::uint8_t> data, TextureFormat format, std::uint32_t width,
                           std::uint32_t x, std::uint32_t y) {
    TextureFormat kind = format_kind(format);
    if (kind == TextureFormat::Etc1 || kind == TextureFormat::Etc1A4) {
        return decode_etc(data, kind == TextureFormat::Etc1A4, width, x, y);
    }
    std::uint64_t index = tiled_index(x, y, width);
    if (kind == TextureFormat::L4 || kind == TextureFormat::A4) {
        std::uint64_t at = index / 2;
        if (at >= data.size()) return 0;
        // Two texels share a byte, the even x in the low four bits and the odd x in the high four.
        std::uint32_t v = widen4((x & 1) != 0 ? data[at] >> 4 : data[at] & 0xF);
        return kind == TextureFormat::L4 ? rgba_word(v, v, v, 255) : rgba_word(0, 0, 0, v);
    }
    std::uint64_t size = texel_bits[static_cast<std::uint32_t>(kind)] / 8;
    std::uint64_t at = index * size;
    // Checks the whole texel, which is what allows the cases below to read up to `p[size - 1]`.
    if (at + size > data.size()) return 0;
    const std::uint8_t* p = data.data() + at;
    // One-byte formats skip this, since for the last texel `p[1]` would lie past the data.
    std::uint32_t word = size >= 2 ? std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) : 0;
    switch (kind) {
    case TextureFormat::Rgba8:
    // The bytes are stored with alpha first and red last, so they are passed on in reverse.
    case TextureFormat::Unknown: return rgba_word(p[3], p[2], p[1], p[0]);
    case TextureFormat::Rgb8: return rgba_word(p[2], p[1], p[0], 255);
    case TextureFormat::Rgba5551:
        // The lowest bit is the whole alpha: 0xF801 decodes to opaque full red, and 0xF800 to the
        // same red with alpha 0.
        return rgba_word(widen5(word >> 11), widen5((word >> 6) & 0x1F), widen5((word >> 1) & 0x1F),
                         (word & 1) != 0 ? 255 : 0);
    case TextureFormat::Rgb565: return rgba_word(widen5(word >> 11), widen6((word >> 5) & 0x3F), widen5(word & 0x1F), 255);
    case TextureFormat::Rgba4:
        return rgba_word(widen4(word >> 12), widen4((word >> 8) & 0xF), widen4((word >> 4) & 0xF), widen4(word & 0xF));
    case TextureFormat::La8: return rgba_word(p[1], p[1], p[1], p[0]);
    case TextureFormat::Hilo8: return rgba_word(0, p[1], p[0], 255);
    case TextureFormat::L8: return rgba_word(p[0], p[0], p[0], 255);
    case TextureFormat::A8: return rgba_word(0, 0, 0, p[0]);
    case TextureFormat::La4: {
        std::uint32_t l = widen4(p[0] >> 4);
        return rgba_word(l, l, l, widen4(p[0] & 0xF));
    }
    default: return 0;
    }
}

}  // namespace orvane_gpu
