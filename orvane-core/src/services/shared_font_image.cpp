// The shared font's image: a CFNU font with its FINF, TGLP, CWDH and CMAP
// blocks and 4-bit sheets built for a guest address, and the rewrite of its
// addresses when the game maps the block somewhere else.
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

#include "orvane_core/memory/memory.h"
#include "orvane_core/services/shared_font.h"
#include "platform/log.h"

namespace orvane_core::services::shared_font {

namespace {

// Builds the shared font as one byte image for a given guest address, and patches the addresses
// inside a font already in guest memory after it is mapped elsewhere. build_font_image first
// groups the glyph codes into CMAPs, because their sizes fix the total size, then allocates the
// buffer once and fills it in at fixed offsets through Writer. A glyph's place in the set is its
// index throughout: in the sheets, the width records and the CMAPs. relocate_shared_font relies on
// the layout that build_font_image writes, where stored addresses point 8 bytes into a block, past
// its name and size.
constexpr std::uint32_t header_size = 0x80;
// The 0x14-byte font header at 0x80, FINF at 0x94 and TGLP at 0xB4 fill the space below this
// offset. The constant offsets in build_font_image depend on it.
constexpr std::uint32_t sheet_offset = 0x100;
// 256 x 256 pixels at 4 bits each: 65536 / 2 = 0x8000 bytes.
constexpr std::uint32_t sheet_size = 0x8000;
constexpr std::uint32_t sheet_side = 256;
constexpr std::uint32_t glyphs_per_sheet = 100;
constexpr std::uint32_t sheet_columns = 10;
// Ten cells take 250 of the sheet's 256 pixels, so a 10 x 10 grid fits on a sheet. sheet_columns
// and glyphs_per_sheet must change together with this.
constexpr std::uint32_t cell_pitch = 25;  // a cell and a one-pixel gap
// The fixed part of a CMAP. The first index (direct) or the pair count (scan) follows it.
constexpr std::uint32_t cmap_header = 20;
constexpr std::uint32_t direct_run = 16;  // a run of this many codes or more gets a direct CMAP
// The block count comes from guest memory, so the walk in relocate_shared_font needs a bound of
// its own.
constexpr std::uint32_t block_walk_limit = 16;
// Ends a chain whose next addresses form a loop.
constexpr std::uint32_t chain_limit = 256;

// Packs the first character into the low byte, so a little-endian write puts the letters in memory
// in reading order: "FINF" becomes 0x464E4946. The cast to an unsigned byte stops sign extension
// into the higher bytes.
constexpr std::uint32_t magic(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) | std::uint32_t(std::uint8_t(text[1])) << 8 |
           std::uint32_t(std::uint8_t(text[2])) << 16 | std::uint32_t(std::uint8_t(text[3])) << 24;
}

// One CMAP block before it is written. A direct one maps code c to first_index + (c - first), a
// scan one lists its pairs.
struct Cmap {
    std::uint16_t method = 0;  // 0 direct, 2 scan
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::uint16_t first_index = 0;                                // direct
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;  // scan: code, glyph index
    // Both forms are 20 header bytes, a 16-bit field and two bytes of padding, which keeps the
    // next block on a multiple of 4. Three scan pairs give 24 + 12 = 36 bytes. It must agree with
    // what build_font_image writes, as the buffer is sized from it.
    std::uint32_t size() const { return method == 0 ? 24 : 24 + 4 * static_cast<std::uint32_t>(pairs.size()); }
};

// Runs of consecutive codes: long ones become direct CMAPs, the rest go
// into one scan CMAP after them (a lone empty scan CMAP for no glyphs).
std::vector<Cmap> cmap_groups(const GlyphSet& set) {
    // The glyphs must be sorted by ascending code, or runs break up and the scan's first and last
    // no longer bound its codes. With codes 0x20 to 0x7E, then 0xA1 and 0xA3, the result is a
    // direct run with first index 0 and a scan holding (0xA1, 95) and (0xA3, 96).
    std::vector<Cmap> direct;
    Cmap scan;
    scan.method = 2;
    const std::vector<Glyph>& glyphs = set.glyphs;
    for (std::size_t start = 0; start < glyphs.size();) {
        std::size_t end = start + 1;
        while (end < glyphs.size() && glyphs[end].code == glyphs[end - 1].code + 1) ++end;
        if (end - start >= direct_run) {
            Cmap run;
            run.first = glyphs[start].code;
            run.last = glyphs[end - 1].code;
            run.first_index = static_cast<std::uint16_t>(start);
            direct.push_back(run);
        } else {
            for (std::size_t i = start; i < end; ++i) scan.pairs.emplace_back(glyphs[i].code, static_cast<std::uint16_t>(i));
        }
        start = end;
    }
    // An empty glyph set still yields one block, so the CMAP address that FINF stores has
    // something to point at.
    if (!scan.pairs.empty() || glyphs.empty()) {
        if (!scan.pairs.empty()) {
            scan.first = scan.pairs.front().first;
            scan.last = scan.pairs.back().first;
        }
        direct.push_back(scan);
    }
    return direct;
}

// Little-endian writes into a buffer it does not own. Nothing checks the offset, so the buffer
// must have its final size before the first write.
struct Writer {
    std::vector<std::uint8_t>& bytes;
    void u8(std::uint32_t at, std::uint32_t value) { bytes[at] = static_cast<std::uint8_t>(value); }
    void u16(std::uint32_t at, std::uint32_t value) {
        u8(at, value);
        u8(at + 1, value >> 8);
    }
    void u32(std::uint32_t at, std::uint32_t value) {
        u16(at, value);
        u16(at + 2, value >> 16);
    }
    void text(std::uint32_t at, const char (&four)[5]) { u32(at, magic(four)); }
};

// The byte and nibble of a sheet pixel in the GPU's tiled order.
std::uint32_t tiled_pixel(std::uint32_t x, std::uint32_t y) {
    // Tiles are 8 x 8 pixels, stored row by row with 32 to a sheet row. Inside a tile the bits of
    // x and y interleave, x lowest. Pixel (9, 2) lies in tile 1 at inner 1 + 8 = 9, so the result
    // is 64 + 9 = 73: byte 36, high nibble.
    std::uint32_t tile = (y / 8) * (sheet_side / 8) + x / 8;
    std::uint32_t inner = (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2 | (x & 4) << 2 | (y & 4) << 3;
    return tile * 64 + inner;
}

// Draws each glyph into the cell its index selects. The grid must match the cell size and column
// count stored in TGLP. Glyph 123 goes to sheet 1, slot 23, which is column 3 and row 2, so its
// top left pixel is (76, 51).
void draw_sheets(Writer& out, const GlyphSet& set) {
    for (std::size_t i = 0; i < set.glyphs.size(); ++i) {
        const auto n = static_cast<std::uint32_t>(i);
        const std::uint32_t sheet = n / glyphs_per_sheet;
        const std::uint32_t slot = n % glyphs_per_sheet;
        const std::uint32_t x0 = (slot % sheet_columns) * cell_pitch + 1;
        const std::uint32_t y0 = (slot / sheet_columns) * cell_pitch + 1;
        const Glyph& glyph = set.glyphs[i];
        for (std::uint32_t y = 0; y < cell_size; ++y) {
            for (std::uint32_t x = 0; x < cell_size; ++x) {
                std::uint8_t value = glyph.pixels[y * cell_size + x] & 0xF;
                // The buffer starts zeroed, so blank pixels need no write.
                if (value == 0) continue;
                std::uint32_t pixel = tiled_pixel(x0 + x, y0 + y);
                std::uint8_t& byte = out.bytes[sheet_offset + sheet * sheet_size + pixel / 2];
                // Two pixels share a byte, the even one in the low nibble, so the other nibble has
                // to be kept.
                byte = (pixel & 1) == 0 ? static_cast<std::uint8_t>((byte & 0xF0) | value)
                                        : static_cast<std::uint8_t>((byte & 0x0F) | value << 4);
            }
        }
    }
}

// Little-endian reads through guest virtual addresses.
struct Reader {
    memory::Memory& memory;
    std::uint32_t u32(std::uint32_t address) {
        std::array<std::uint8_t, 4> b{};
        memory::read_bytes(memory, address, b);
        return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
    }
    std::uint32_t u16(std::uint32_t address) {
        std::array<std::uint8_t, 2> b{};
        memory::read_bytes(memory, address, b);
        return b[0] | b[1] << 8;
    }
};

}  // namespace

std::vector<std::uint8_t> build_font_image(const GlyphSet& set, std::uint32_t base) {
    const auto count = static_cast<std::uint32_t>(set.glyphs.size());
    // An empty set still gets one sheet; 101 glyphs need two.
    const std::uint32_t sheets = std::max<std::uint32_t>(1, (count + glyphs_per_sheet - 1) / glyphs_per_sheet);
    // 16 header bytes and 3 per glyph, rounded up to a multiple of 4 so the CMAPs start aligned:
    // 95 glyphs need 301 bytes and take 304.
    const std::uint32_t cwdh_size = (16 + 3 * count + 3) & ~3u;
    const std::uint32_t cwdh = sheet_offset + sheets * sheet_size;
    const std::vector<Cmap> cmaps = cmap_groups(set);
    std::uint32_t size = cwdh + cwdh_size;
    for (const Cmap& cmap : cmaps) size += cmap.size();
    // An oversized image is logged and still built in full.
    if (size > image_size_limit) {
        platform::log::warn(log_target, "the shared font's stand-in takes 0x{:X} bytes, more than a title may map",
                            size);
    }

    std::vector<std::uint8_t> bytes(size, 0);
    Writer out{bytes};
    // Starts at the cell size, so the stored maximum is not below it even when the glyphs are all
    // narrower.
    std::uint8_t max_width = cell_size;
    // The index of '?', stored in FINF. Without that glyph it stays 0, the first one.
    std::uint32_t alternate = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        max_width = std::max(max_width, set.glyphs[i].char_width);
        if (set.glyphs[i].code == '?') alternate = i;
    }
    const std::uint32_t first_cmap = cwdh + cwdh_size;

    out.u32(0x00, 2);
    out.u32(0x04, 1);
    out.u32(0x08, size - header_size);
    out.text(0x80, "CFNU");
    out.u16(0x84, 0xFEFF);
    out.u16(0x86, 0x14);
    out.u32(0x88, 0x03000000);
    out.u32(0x8C, size - header_size);
    out.u32(0x90, static_cast<std::uint32_t>(cmaps.size()) + 3);
    // FINF
    out.text(0x94, "FINF");
    out.u32(0x98, 0x20);
    out.u8(0x9C, 1);
    out.u8(0x9D, 25);
    out.u16(0x9E, alternate);
    out.u8(0xA0, 0);
    out.u8(0xA1, cell_size);
    out.u8(0xA2, set.default_char_width);
    out.u8(0xA3, 1);
    // These three addresses point past the 8 bytes of name and size: TGLP starts at 0xB4, so its
    // address is base + 0xBC. relocate_shared_font derives the move from this first one.
    out.u32(0xA4, base + 0xBC);
    out.u32(0xA8, base + cwdh + 8);
    out.u32(0xAC, base + first_cmap + 8);
    out.u8(0xB0, cell_size);
    out.u8(0xB1, cell_size);
    out.u8(0xB2, set.ascent);
    // TGLP
    out.text(0xB4, "TGLP");
    // 76 is the distance from 0xB4 to the sheets at 0x100, so this size leads a block walk
    // straight to CWDH.
    out.u32(0xB8, sheets * sheet_size + 76);
    out.u8(0xBC, cell_size);
    out.u8(0xBD, cell_size);
    out.u8(0xBE, set.ascent);
    out.u8(0xBF, max_width);
    out.u32(0xC0, sheet_size);
    out.u16(0xC4, sheets);
    out.u16(0xC6, 11);
    out.u16(0xC8, sheet_columns);
    out.u16(0xCA, 10);
    out.u16(0xCC, sheet_side);
    out.u16(0xCE, sheet_side);
    out.u32(0xD0, base + sheet_offset);
    draw_sheets(out, set);
    // CWDH
    out.text(cwdh, "CWDH");
    out.u32(cwdh + 4, cwdh_size);
    out.u16(cwdh + 8, 0);
    // The last index is inclusive; the test keeps count - 1 from wrapping when there are no
    // glyphs.
    out.u16(cwdh + 10, count == 0 ? 0 : count - 1);
    out.u32(cwdh + 12, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const Glyph& glyph = set.glyphs[i];
        out.u8(cwdh + 16 + 3 * i, static_cast<std::uint8_t>(glyph.left));
        out.u8(cwdh + 17 + 3 * i, glyph.glyph_width);
        out.u8(cwdh + 18 + 3 * i, glyph.char_width);
    }
    // CMAPs
    std::uint32_t at = first_cmap;
    for (std::size_t i = 0; i < cmaps.size(); ++i) {
        const Cmap& cmap = cmaps[i];
        const std::uint32_t next = at + cmap.size();
        out.text(at, "CMAP");
        out.u32(at + 4, cmap.size());
        out.u16(at + 8, cmap.first);
        out.u16(at + 10, cmap.last);
        out.u16(at + 12, cmap.method);
        // The chain address also points 8 bytes into the next block, and 0 marks the last one.
        out.u32(at + 16, i + 1 < cmaps.size() ? base + next + 8 : 0);
        if (cmap.method == 0) {
            out.u16(at + cmap_header, cmap.first_index);
        } else {
            out.u16(at + cmap_header, static_cast<std::uint32_t>(cmap.pairs.size()));
            for (std::size_t p = 0; p < cmap.pairs.size(); ++p) {
                out.u16(at + cmap_header + 2 + 4 * static_cast<std::uint32_t>(p), cmap.pairs[p].first);
                out.u16(at + cmap_header + 4 + 4 * static_cast<std::uint32_t>(p), cmap.pairs[p].second);
            }
        }
        at = next;
    }
    return bytes;
}

std::vector<std::uint8_t> shared_font_image(std::uint32_t base) {
    const std::optional<GlyphSet>& generated = generated_glyphs();
    return generated ? build_font_image(*generated, base) : build_font_image(fallback_glyphs(), base);
}

// Finds how far the font has moved and adds that distance to every address reached from FINF and
// TGLP. `mapped` is where the game sees the block and `physical` must be the same block's start in
// physical memory, because reads use the first and writes the second.
void relocate_shared_font(memory::Memory& memory, std::uint32_t mapped, std::uint32_t physical) {
    Reader read{memory};
    const std::uint32_t font = mapped + header_size;
    const std::uint32_t kind = read.u32(font);
    if (kind != magic("CFNT") && kind != magic("CFNU")) return;
    const std::uint32_t header = read.u16(font + 6);
    const std::uint32_t blocks = read.u32(font + 0x10);
    if (blocks == 0) return;
    std::optional<std::uint32_t> finf;
    std::optional<std::uint32_t> tglp;
    std::uint32_t block = font + header;
    // Stops once both blocks are found. A size of 0 would hold the walk in place, so it ends there
    // too.
    for (std::uint32_t i = 0; i < std::min(blocks, block_walk_limit) && !(finf && tglp); ++i) {
        const std::uint32_t name = read.u32(block);
        const std::uint32_t size = read.u32(block + 4);
        if (name == magic("FINF") && !finf) finf = block;
        if (name == magic("TGLP") && !tglp) tglp = block;
        if (size == 0) break;
        block += size;
    }
    if (!finf || !tglp) return;
    // The difference between where TGLP's data is and where FINF says it is. If the image was
    // built for 0x18000000 and is mapped at 0x18010000, that is 0x180100BC - 0x180000BC = 0x10000.
    // A move downwards works through unsigned wrap-around. Once patched, another call with the
    // same mapping finds 0 and changes nothing.
    const std::uint32_t delta = (*tglp + 8) - read.u32(*finf + 0x10);
    if (delta == 0) return;

    // Writes go to the block's pages at the offset the read came from; a
    // field outside the game's mapping of the block is not written, so a
    // bad font cannot reach other memory through its chains.
    const std::uint32_t span = memory::find_mapping(memory, mapped).transform([mapped](const memory::Mapping& m) {
        return m.start + m.size - mapped;
    }).value_or(0);
    auto add_delta = [&](std::uint32_t field) -> std::optional<std::uint32_t> {
        const std::uint32_t offset = field - mapped;
        // A field below `mapped` wraps to a large offset and is refused. Testing offset > span
        // first keeps the subtraction from wrapping, and a span of 0, when no mapping is found,
        // refuses every field.
        if (offset > span || span - offset < 4) return std::nullopt;
        const std::uint32_t value = read.u32(field) + delta;
        memory::write_physical_u32(memory, physical + offset, value);
        return value;
    };
    add_delta(*finf + 0x10);
    const std::optional<std::uint32_t> cwdh = add_delta(*finf + 0x14);
    const std::optional<std::uint32_t> cmap = add_delta(*finf + 0x18);
    // The address of the sheets, stored at 0xD0 in a built image.
    add_delta(*tglp + 0x1C);
    // Each chain starts at the updated address; a field holding 0 ends it.
    auto follow = [&](std::uint32_t start, std::uint32_t next_field) {
        std::uint32_t p = start;
        for (std::uint32_t step = 0; step < chain_limit; ++step) {
            const std::uint32_t field = p + next_field;
            if (read.u32(field) == 0) return;
            std::optional<std::uint32_t> next = add_delta(field);
            if (!next) return;
            p = *next;
        }
    };
    // Next addresses sit at 12 in a CWDH and 16 in a CMAP. The chain addresses already point 8
    // bytes in, which leaves 4 and 8.
    if (cwdh) follow(*cwdh, 4);
    if (cmap) follow(*cmap, 8);
    platform::log::debug(log_target, "relocated the shared font for its mapping at 0x{:08X}", mapped);
}

// The first candidate that opens wins, with the current directory ahead of the data folder and
// sysdata ahead of the plain name in both.
std::optional<std::filesystem::path> find_shared_font_file(const MachineConfig& config) {
    std::vector<std::filesystem::path> candidates{"sysdata/shared_font.bin", "shared_font.bin"};
    if (config.data_folder) {
        candidates.push_back(*config.data_folder / "sysdata" / "shared_font.bin");
        candidates.push_back(*config.data_folder / "shared_font.bin");
    }
    for (const std::filesystem::path& path : candidates) {
        std::error_code error;
        // The error_code form reports a path that can't be examined as false instead of throwing,
        // so the search goes on.
        if (!std::filesystem::is_regular_file(path, error)) continue;
        if (std::ifstream(path, std::ios::binary).good()) return path;
    }
    return std::nullopt;
}

}  // namespace orvane_core::services::shared_font
