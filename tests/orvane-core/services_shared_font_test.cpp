// The shared font: the image layout over small glyph sets, relocation, the
// character list, glyphs drawn from IPA Gothic, fonts that give none, and
// APT's GetSharedFont.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane_core/kernel/svc.h"
#include "orvane_core/services/apt.h"
#include "orvane_core/services/shared_font.h"
#include "platform/env.h"
#include "platform/file.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
namespace font = orvane_core::services::shared_font;
namespace k = orvane_core::kernel;
using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

// The copy works at any alignment and takes the host's byte order, so the image's little-endian
// fields read correctly on a little-endian host. The offset is not checked: four bytes must exist
// there.
std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}
std::uint16_t u16_at(const Bytes& bytes, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}
std::string text_at(const Bytes& bytes, std::size_t at) { return std::string(bytes.begin() + at, bytes.begin() + at + 4); }

// Glyphs with the given codes, blank unless changed afterwards.
font::GlyphSet set_of(std::vector<std::uint16_t> codes) {
    font::GlyphSet set;
    set.ascent = 20;
    set.default_char_width = 22;
    for (std::uint16_t code : codes) {
        font::Glyph glyph;
        glyph.code = code;
        // Below the 24-pixel cell, so the largest width recorded in an image stays at its minimum
        // of 24 unless a test sets a wider one.
        glyph.char_width = 20;
        set.glyphs.push_back(glyph);
    }
    return set;
}
std::vector<std::uint16_t> codes_from(std::uint16_t first, std::size_t count) {
    std::vector<std::uint16_t> codes(count);
    for (std::size_t i = 0; i < count; ++i) codes[i] = static_cast<std::uint16_t>(first + i);
    return codes;
}

// One CMAP header as read from an image. The next field is kept as stored: it points 8 bytes past
// the start of the following block, and 0 ends the chain.
struct CmapBlock {
    std::uint32_t at = 0;  // image offset
    std::uint16_t first = 0, last = 0, method = 0;
    std::uint32_t next = 0;
};
// The CMAP blocks in image order, found from FINF's pointer (base 0).
std::vector<CmapBlock> cmaps_of(const Bytes& image) {
    std::vector<CmapBlock> out;
    std::uint32_t data = u32_at(image, 0xAC);
    // The bound ends the walk even if a broken image links a block back to itself.
    for (int guard = 0; data != 0 && guard < 100; ++guard) {
        CmapBlock block;
        // Pointers in the image skip a block's 4-byte name and 4-byte size, so the block itself
        // starts 8 bytes earlier.
        block.at = data - 8;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so can't be
        // used in a function that returns one.
        EXPECT_EQ(text_at(image, block.at), "CMAP");
        block.first = u16_at(image, block.at + 8);
        block.last = u16_at(image, block.at + 10);
        block.method = u16_at(image, block.at + 12);
        block.next = u32_at(image, block.at + 16);
        out.push_back(block);
        data = block.next;
    }
    return out;
}

TEST(SharedFontImage, TheFallbackImage) {
    constexpr std::uint32_t base = 0x14100000;
    Bytes image = font::build_font_image(font::fallback_glyphs(), base);
    // The total adds up from the parts: one sheet of 0x8000 bytes ends at 0x8100, the CWDH takes
    // 304 and the CMAP 24, which makes 33352. The size field checked below is 33224, less by the
    // 0x80 bytes in front of CFNU.
    ASSERT_EQ(image.size(), 33352u);
    EXPECT_EQ(u32_at(image, 0x00), 2u);
    EXPECT_EQ(u32_at(image, 0x04), 1u);
    EXPECT_EQ(u32_at(image, 0x08), 33224u);
    EXPECT_EQ(text_at(image, 0x80), "CFNU");
    // Four blocks are counted: FINF, TGLP, CWDH and the single CMAP.
    EXPECT_EQ(u32_at(image, 0x90), 4u);
    EXPECT_EQ(u16_at(image, 0x9E), 31u) << "the index of '?'";
    // Pointers carry the base address and lead 8 bytes into their block: the TGLP starts at 0xB4,
    // so its pointer is base + 0xBC.
    EXPECT_EQ(u32_at(image, 0xA4), base + 0xBC);
    EXPECT_EQ(u32_at(image, 0xA8), base + 0x8108);
    EXPECT_EQ(u32_at(image, 0xD0), base + 0x100);
    EXPECT_EQ(text_at(image, 0x8100), "CWDH");
    // The CWDH has 16 bytes of header and three for each of the 95 glyphs, 301 in all, rounded up
    // to 304.
    const std::uint32_t cmap = 0x8100 + 304;
    EXPECT_EQ(u32_at(image, 0xAC), base + cmap + 8);
    EXPECT_EQ(text_at(image, cmap), "CMAP");
    EXPECT_EQ(u16_at(image, cmap + 8), 0x20);
    EXPECT_EQ(u16_at(image, cmap + 10), 0x7E);
    EXPECT_EQ(u16_at(image, cmap + 12), 0) << "direct";
    EXPECT_EQ(u32_at(image, cmap + 16), 0u) << "the only CMAP";
    EXPECT_EQ(u16_at(image, cmap + 20), 0) << "from glyph index 0";
}

TEST(SharedFontImage, FallbackBitmapsAreThreeByThreeBlocks) {
    font::GlyphSet set = font::fallback_glyphs();
    ASSERT_EQ(set.glyphs.size(), 95u);
    EXPECT_EQ(set.ascent, 21);
    EXPECT_EQ(set.default_char_width, 21);
    // The set is in code order without gaps from the space on, so a code less 0x20 is its index.
    const font::Glyph& a = set.glyphs['A' - 0x20];
    EXPECT_EQ(a.code, 'A');
    EXPECT_EQ(a.glyph_width, 24);
    EXPECT_EQ(a.char_width, 21);
    const std::uint8_t rows[8] = {0x30, 0x78, 0xCC, 0xCC, 0xFC, 0xCC, 0xCC, 0x00};
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            // Each source bit, highest bit leftmost, fills a block of 3 by 3 pixels. At x = 6, y =
            // 0 the row is 0x30 and the mask 0x80 >> 2 = 0x20, so 15 is expected; at x = 0 the
            // mask 0x80 misses and 0 is.
            std::uint8_t expected = (rows[y / 3] & (0x80 >> (x / 3))) != 0 ? 15 : 0;
            ASSERT_EQ(a.pixels[y * 24 + x], expected) << x << "," << y;
        }
    }
}

TEST(SharedFontImage, CmapsFromRunsOfCodes) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> codes;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> cmaps;  // method, first code
    };
    // Twenty codes in a row, long enough for a direct CMAP, and then two codes with a gap between
    // them that have to share a scan CMAP.
    std::vector<std::uint16_t> mixed = codes_from(0x41, 20);
    mixed.push_back(0x100);
    mixed.push_back(0x102);
    const Case cases[] = {
        {"15 in a row: one scan", codes_from(0x41, 15), {{2, 0x41}}},
        {"16 in a row: one direct", codes_from(0x41, 16), {{0, 0x41}}},
        {"a long run and strays: direct first, then scan", mixed, {{0, 0x41}, {2, 0x100}}},
        {"no glyphs: one empty scan", {}, {{2, 0}}},
    };
    for (const Case& c : cases) {
        Bytes image = font::build_font_image(set_of(c.codes), 0);
        std::vector<CmapBlock> cmaps = cmaps_of(image);
        ASSERT_EQ(cmaps.size(), c.cmaps.size()) << c.what;
        // The three other blocks, FINF, TGLP and CWDH, are counted along with the CMAPs.
        EXPECT_EQ(u32_at(image, 0x90), c.cmaps.size() + 3) << c.what;
        for (std::size_t i = 0; i < cmaps.size(); ++i) {
            EXPECT_EQ(cmaps[i].method, c.cmaps[i].first) << c.what;
            EXPECT_EQ(cmaps[i].first, c.cmaps[i].second) << c.what;
        }
        EXPECT_EQ(u16_at(image, 0xC4), 1u) << c.what << ": one sheet";
    }
    Bytes scan = font::build_font_image(set_of(codes_from(0x41, 15)), 0);
    const CmapBlock block = cmaps_of(scan)[0];
    // The entries start at offset 22, after a 16-bit count, and take 4 bytes each: 22 + 60 = 82,
    // rounded up to 84.
    EXPECT_EQ(u32_at(scan, block.at + 4), 24u + 4 * 15);
    EXPECT_EQ(u16_at(scan, block.at + 20), 15u);
    EXPECT_EQ(block.last, 0x4F);
    // An entry is a code followed by its glyph index. The last of the fifteen, entry 14, therefore
    // holds 0x41 + 14 = 0x4F at offset 22 + 56, with the index two bytes further on.
    EXPECT_EQ(u16_at(scan, block.at + 22 + 4 * 14), 0x4F);
    EXPECT_EQ(u16_at(scan, block.at + 24 + 4 * 14), 14u);
    Bytes mixed_image = font::build_font_image(set_of(mixed), 0);
    const CmapBlock strays = cmaps_of(mixed_image)[1];
    EXPECT_EQ(u16_at(mixed_image, strays.at + 24), 20u) << "glyph indexes count the direct run";
}

TEST(SharedFontImage, SheetsAndTiledPixels) {
    // A sheet holds 100 glyphs, ten across and ten down, so 100 glyphs still fit in one sheet and
    // 101 need a second.
    font::GlyphSet hundred = set_of(codes_from(0x100, 100));
    EXPECT_EQ(u16_at(font::build_font_image(hundred, 0), 0xC4), 1u);
    font::GlyphSet more = set_of(codes_from(0x100, 101));
    more.glyphs[100].pixels[0] = 15;
    // Glyph 11's first pixel is number 99 * 64 + 12 = 6348 of the sheet. At two pixels a byte that
    // is byte 0xC66, and the sheets start at 0x100, hence 0xD66 below. The even pixel goes into
    // the low half and the odd one into the high half, so 15 and 7 make 0x7F.
    more.glyphs[11].pixels[0] = 15;
    more.glyphs[11].pixels[1] = 7;
    Bytes image = font::build_font_image(more, 0);
    EXPECT_EQ(u16_at(image, 0xC4), 2u);
    // The TGLP size spans both sheets and the 76 bytes from the block's start at 0xB4 to the first
    // sheet at 0x100.
    EXPECT_EQ(u32_at(image, 0xB8), 2u * 0x8000 + 76);
    EXPECT_EQ(u32_at(image, 0xA8), 0x100u + 2 * 0x8000 + 8);
    // Glyph 11: column 1, row 1, so its top-left pixel is sheet (26, 26):
    // tile 99, index 12 inside it; the pixel to its right is index 13.
    EXPECT_EQ(image[0xD66], 0x7F);
    // Glyph 100 starts sheet 1 at (1, 1): tile 0, index 3.
    EXPECT_EQ(image[0x100 + 0x8000 + 1], 0xF0);
    // This counts bytes, not pixels: the two lit pixels of glyph 11 share one, so three pixels
    // give 2.
    std::size_t lit = 0;
    for (std::size_t i = 0x100; i < 0x100 + 2 * 0x8000; ++i) lit += image[i] != 0;
    EXPECT_EQ(lit, 2u) << "pixels of value 0 are not written";
}

TEST(SharedFontImage, CwdhHoldsEachGlyphsWidths) {
    font::GlyphSet set = set_of({0x41, 0x42});
    set.glyphs[0].left = -2;
    set.glyphs[0].glyph_width = 17;
    set.glyphs[0].char_width = 30;
    Bytes image = font::build_font_image(set, 0);
    // One sheet from 0x100 on, so the next block starts at 0x8100.
    const std::uint32_t cwdh = 0x8100;
    EXPECT_EQ(text_at(image, cwdh), "CWDH");
    EXPECT_EQ(u32_at(image, cwdh + 4), 24u) << "16 + 6 rounded up to 4";
    // This field is the last glyph index, not a count, so two glyphs give 1. An empty set gives 0,
    // as the last check shows.
    EXPECT_EQ(u16_at(image, cwdh + 10), 1u);
    // Three bytes a glyph: left as a signed byte, where -2 is 0xFE, then the glyph width and the
    // character width. The second glyph shows the values set_of leaves.
    EXPECT_EQ(Bytes(image.begin() + cwdh + 16, image.begin() + cwdh + 22), (Bytes{0xFE, 17, 30, 0, 0, 20}));
    EXPECT_EQ(image[0xBF], 30) << "the largest char width, at least 24";
    EXPECT_EQ(image[0xA2], 22);
    EXPECT_EQ(u16_at(font::build_font_image(set_of({}), 0), cwdh + 10), 0u);
}

TEST(SharedFontImage, TooLargeASetIsWarnedAboutAndBuilt) {
    testkit::LogCapture log("info");
    // At 100 glyphs a sheet this takes 103 sheets, 3375104 bytes before any other block. The codes
    // run up to 0x293B and still fit in 16 bits.
    font::GlyphSet set = set_of(codes_from(0x100, 10300));
    Bytes image = font::build_font_image(set, 0);
    // Going over the limit costs only a warning: the image is still built in full, and the warning
    // names its real size.
    EXPECT_GT(image.size(), font::image_size_limit);
    auto warns = messages_at(log, platform::log::Level::Warn, font::log_target);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0], fmt::format("the shared font's stand-in takes 0x{:X} bytes, more than a title may map",
                                    image.size()));
}

// A block of the image's pages mapped at `at`, its physical pages given.
struct RelocationMachine : ServiceMachine {
    static constexpr std::uint32_t physical = 0x20400000;
    void place(const Bytes& image, std::uint32_t at) {
        // Mappings cover whole pages, so the size is rounded up: 33352 bytes, 0x8248, become
        // 0x9000.
        std::uint32_t size = (static_cast<std::uint32_t>(image.size()) + 0xFFF) & ~0xFFFu;
        mem::map_range(memory(), at, physical, size, 1, mem::MemoryState::Shared);
        mem::write_physical(memory(), physical, image);
    }
    Bytes read(std::uint32_t at, std::size_t size) {
        Bytes out(size);
        // Read from the physical pages, where the relocation writes, and not through the mapping.
        mem::read_physical(memory().physical, physical, out);
        return out;
    }
};

TEST(SharedFontRelocation, AnImageForBaseZeroBecomesTheImageForItsMapping) {
    constexpr std::uint32_t v = 0x11000000;
    // The run of twenty gets a direct CMAP and the two lone codes a scan CMAP, so the chain has a
    // link between blocks that must be relocated as well as the pointers in FINF.
    font::GlyphSet set = set_of(codes_from(0x41, 20));
    set.glyphs.push_back(set_of({0x100}).glyphs[0]);
    set.glyphs.push_back(set_of({0x200}).glyphs[0]);
    Bytes zero = font::build_font_image(set, 0);
    Bytes expected = font::build_font_image(set, v);
    // If the two images were equal, a relocation that did nothing would pass.
    ASSERT_NE(zero, expected);
    RelocationMachine rm;
    rm.place(zero, v);
    testkit::LogCapture log("debug");
    font::relocate_shared_font(rm.memory(), v, RelocationMachine::physical);
    EXPECT_EQ(rm.read(v, zero.size()), expected);
    EXPECT_TRUE(log.contains("relocated the shared font for its mapping at 0x11000000"));
    log.clear();
    // The pointers already fit the mapping now. Adding the address a second time would ruin them,
    // so the second call must neither change a byte nor log a relocation.
    font::relocate_shared_font(rm.memory(), v, RelocationMachine::physical);
    EXPECT_EQ(rm.read(v, zero.size()), expected) << "again changes nothing";
    EXPECT_FALSE(log.contains("relocated"));

    RelocationMachine placed;
    placed.place(expected, v);
    font::relocate_shared_font(placed.memory(), v, RelocationMachine::physical);
    EXPECT_EQ(placed.read(v, expected.size()), expected) << "already built for its mapping";
}

TEST(SharedFontRelocation, WhatIsNotAFontOrHasNoBlocksIsLeftAlone) {
    constexpr std::uint32_t v = 0x11000000;
    Bytes image = font::build_font_image(font::fallback_glyphs(), 0);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
    };
    // Each case breaks one thing the relocation looks for. The first value is "CFNT" as a
    // little-endian word plus one, which reads "DFNT"; the second zeroes the block count; the
    // third overwrites the name of the TGLP block.
    for (const Case c : {Case{"no CFNT or CFNU", 0x80, 0x544E4643 + 1}, Case{"no blocks", 0x90, 0},
                         Case{"no TGLP among them", 0xB4, 0x41414141}}) {
        Bytes changed = image;
        std::memcpy(changed.data() + c.at, &c.value, 4);
        RelocationMachine rm;
        rm.place(changed, v);
        font::relocate_shared_font(rm.memory(), v, RelocationMachine::physical);
        EXPECT_EQ(rm.read(v, changed.size()), changed) << c.what;
    }
    Bytes cfnt = image;
    std::memcpy(cfnt.data() + 0x80, "CFNT", 4);
    RelocationMachine rm;
    rm.place(cfnt, v);
    font::relocate_shared_font(rm.memory(), v, RelocationMachine::physical);
    // The image was built for base 0, where this pointer is 0xBC, so the mapping's address must
    // have been added once.
    EXPECT_EQ(u32_at(rm.read(v, cfnt.size()), 0xA4), v + 0xBC) << "a CFNT font is relocated too";
}

TEST(SharedFontRelocation, ACmapChainThatPointsAtItselfStops) {
    // The block is read through its mapping, but the writes go to other
    // pages, so the chain reads the same link every time.
    constexpr std::uint32_t v = 0x11000000;
    Bytes image = font::build_font_image(font::fallback_glyphs(), 0);
    const std::uint32_t cmap = u32_at(image, 0xAC) - 8;
    const std::uint32_t self = v + cmap + 8;
    // The block's own data offset. Relocated by v it becomes the block's own address, so following
    // the link leads back to the same block.
    const std::uint32_t link = self - v;  // + delta (v) gives itself
    std::memcpy(image.data() + cmap + 16, &link, 4);
    RelocationMachine rm;
    rm.place(image, v);
    testkit::LogCapture log("debug");
    // Passing physical pages other than the mapped ones keeps the stored link unrelocated for the
    // next read. Without a stop in the relocation this call would not return.
    font::relocate_shared_font(rm.memory(), v, 0x20600000);
    EXPECT_TRUE(log.contains("relocated the shared font")) << "it came back";
    Bytes written(4);
    mem::read_physical(rm.memory().physical, 0x20600000 + cmap + 16, written);
    // The link was still relocated and written to the other pages before the walk stopped.
    EXPECT_EQ(u32_at(written, 0), self);
}

TEST(SharedFontCharacters, TheListOf7419) {
    std::span<const std::uint16_t> list = font::character_list();
    ASSERT_EQ(list.size(), 7419u);
    EXPECT_EQ(list.front(), 0x0020);
    EXPECT_EQ(list.back(), 0xFFE6);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end()) << "no duplicates";
    // A binary search is right only on a sorted list, which the checks above have established.
    auto has = [&list](std::uint16_t code) { return std::binary_search(list.begin(), list.end(), code); };
    for (std::uint16_t code : {0x301C, 0x2016, 0x2212, 0x00A2, 0x00A3, 0x00AC, 0x3349, 0xFF5E}) {
        EXPECT_TRUE(has(code)) << std::hex << code;
    }
    // U+2225 is absent while its lookalike U+2016 is present, so the two must not be swapped when
    // the list is edited.
    for (std::uint16_t code : {0x2225, 0x9ED1}) EXPECT_FALSE(has(code)) << std::hex << code;
}

TEST(SharedFontGlyphs, PlacementCutsAtTheCellsEdges) {
    font::Raster raster;
    raster.width = 30;
    raster.height = 10;
    raster.coverage.assign(300, 255);
    // Row 3, column 5 lands in cell row 0, since the placement moves the raster up by 3. 128 of
    // 255 scaled to 15 is 7.5 and a little, which rounds to 8.
    raster.coverage[3 * 30 + 5] = 128;  // rounds to 8
    font::Glyph glyph;
    // The horizontal offset is only recorded as left and does not shift the pixels, so raster
    // column 5 stays in cell column 5. The width is cut from 30 to 24, and rows 3 to 9 of the
    // raster become rows 0 to 6 of the cell.
    font::place_raster(glyph, raster, -2, -3);
    EXPECT_EQ(glyph.glyph_width, 24);
    EXPECT_EQ(glyph.left, -2);
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            std::uint8_t expected = y < 7 ? 15 : 0;
            if (y == 0 && x == 5) expected = 8;
            ASSERT_EQ(glyph.pixels[y * 24 + x], expected) << x << "," << y;
        }
    }
    // Two values meeting in one cell pixel keep the larger.
    font::Raster faint{1, 1, {17}};
    // The glyph is not cleared between calls: 17 scales to 1 and meets the 15 already in row 2,
    // which stays. The width is replaced and not merged, so it drops to 1.
    font::place_raster(glyph, faint, 0, 2);
    EXPECT_EQ(glyph.pixels[2 * 24], 15);
    EXPECT_EQ(glyph.glyph_width, 1);
    // Left is a signed byte, so -200 is held at its lowest value, -128.
    font::place_raster(glyph, font::Raster{1, 1, {0}}, -200, 0);
    EXPECT_EQ(glyph.left, -128);
}

// Test fonts, found through fontconfig by family name.
std::filesystem::path font_file(const char* family, const char* package) {
    std::optional<std::filesystem::path> path = platform::font_file_of_family(family);
    // A missing font is reported as a failure, and the caller goes on with an empty path. Tests
    // that expect a font to give no set therefore can't pass unnoticed just because it isn't
    // installed.
    if (!path) ADD_FAILURE() << "the font " << family << " is missing: install the package " << package;
    return path.value_or("");
}

Bytes font_bytes(const char* family, const char* package) {
    return platform::read_file(font_file(family, package)).value_or(Bytes{});
}

// The font is read and drawn once for the whole suite, since drawing thousands of glyphs for every
// test would be slow. The tests share the result and must not change it.
class IpaGothic : public testing::Test {
protected:
    static void SetUpTestSuite() {
        bytes_ = new Bytes(font_bytes("IPAGothic", "fonts-ipafont-gothic"));
        // Built from the bytes read on the line above, so the order counts. The optional is kept
        // as it is, so that a font giving no set fails in the tests and not here.
        set_ = new std::optional<font::GlyphSet>(font::build_glyph_set(*bytes_));
    }
    static void TearDownTestSuite() {
        delete set_;
        delete bytes_;
    }
    // A linear search that gives null for a code the set lacks. It reads the optional unchecked,
    // so a test must assert that the set has a value before calling it.
    static const font::Glyph* glyph(char32_t code) {
        for (const font::Glyph& g : (*set_)->glyphs) {
            if (g.code == code) return &g;
        }
        return nullptr;
    }
    static Bytes* bytes_;
    static std::optional<font::GlyphSet>* set_;
};
Bytes* IpaGothic::bytes_ = nullptr;
std::optional<font::GlyphSet>* IpaGothic::set_ = nullptr;

TEST_F(IpaGothic, DrawsTheJapaneseSet) {
    ASSERT_TRUE(set_->has_value());
    const font::GlyphSet& set = **set_;
    EXPECT_EQ(set.ascent, 20);
    EXPECT_EQ(set.default_char_width, 22) << "its kana are one em wide";
    ASSERT_NE(glyph(0x3042), nullptr);
    EXPECT_GT(set.glyphs.size(), 7000u);
    EXPECT_TRUE(std::is_sorted(set.glyphs.begin(), set.glyphs.end(),
                               [](const font::Glyph& a, const font::Glyph& b) { return a.code < b.code; }));
    // ASSERT stops at the first bad glyph, where EXPECT could print a line for each of several
    // million pixels.
    for (const font::Glyph& g : set.glyphs) {
        ASSERT_LE(g.glyph_width, 24) << std::hex << g.code;
        for (std::uint8_t p : g.pixels) ASSERT_LE(p, 15);
    }
    const font::Glyph* a = glyph(0x3042);
    EXPECT_GT(std::count_if(a->pixels.begin(), a->pixels.end(), [](std::uint8_t p) { return p != 0; }), 50);
}

TEST_F(IpaGothic, ASpaceHasNoPixelsAndItsAdvance) {
    ASSERT_TRUE(set_->has_value());
    const font::Glyph* space = glyph(0x20);
    ASSERT_NE(space, nullptr);
    // The array has 24 * 24 = 576 pixels, all 0. The space is still a glyph of the set, because
    // its advance has to be recorded.
    EXPECT_EQ(space->pixels, (std::array<std::uint8_t, 576>{}));
    EXPECT_EQ(space->left, 0);
    EXPECT_EQ(space->glyph_width, 0);
    EXPECT_GT(space->char_width, 0);
    // The face is opened anew from the same bytes, so the comparison below sets a glyph drawn
    // alone against the one drawn as part of the whole set.
    std::optional<font::FontFace> face = font::FontFace::open(*bytes_);
    ASSERT_TRUE(face);
    EXPECT_EQ(font::draw_glyph(*face, 0x20), *space) << "drawing one glyph gives what the set holds";
    EXPECT_FALSE(font::draw_glyph(*face, 0xE000)) << "a character the font lacks";
}

TEST(SharedFontGlyphs, FontsThatGiveNoSet) {
    EXPECT_FALSE(font::build_glyph_set(font_bytes("DejaVu Sans", "fonts-dejavu-core"))) << "no U+3042";
    const Bytes not_a_font(4096, 0x5A);
    EXPECT_FALSE(font::build_glyph_set(not_a_font));
    EXPECT_FALSE(font::build_glyph_set({}));
}

TEST(SharedFontHostFont, TheWindowsFolderAndItsNames) {
    testkit::TempDir dir;
    std::filesystem::create_directories(dir / "Fonts");
    {
        // The inner scope ends this setting and its log before WINDIR is set again below. With the
        // folder empty the search finds nothing, and it logs nothing even at trace level.
        testkit::ScopedEnv windir("WINDIR", dir.path().string());
        testkit::LogCapture log("trace");
        EXPECT_FALSE(font::find_host_font());
        EXPECT_TRUE(log.records().empty());
    }
    // The font is copied under another font's file name, so finding it shows that the search goes
    // by name and not by what the file holds.
    std::filesystem::copy_file(font_file("IPAGothic", "fonts-ipafont-gothic"), dir / "Fonts" / "meiryo.ttc");
    dir.write("Fonts/msgothic.ttc", "not read: meiryo comes first");
    testkit::ScopedEnv windir("WINDIR", dir.path().string());
    std::optional<font::HostFont> found = font::find_host_font();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, dir / "Fonts" / "meiryo.ttc");
    EXPECT_EQ(found->bytes, font_bytes("IPAGothic", "fonts-ipafont-gothic"));
}

// Run only as its own process (see CMakeLists.txt): the set is built once
// per process, from the font WINDIR names at the first call.
TEST(SharedFontProcess, GeneratedGlyphsAreBuiltOnce) {
    testkit::TempDir dir;
    std::filesystem::create_directories(dir / "Fonts");
    std::filesystem::copy_file(font_file("IPAGothic", "fonts-ipafont-gothic"), dir / "Fonts" / "meiryo.ttc");
    // WINDIR must be set before the first call below, because the set built there stays for the
    // life of the process.
    testkit::ScopedEnv windir("WINDIR", dir.path().string());
    testkit::LogCapture log("info");
    const std::optional<font::GlyphSet>& first = font::generated_glyphs();
    const std::optional<font::GlyphSet>& second = font::generated_glyphs();
    ASSERT_TRUE(first);
    // The same address means that the second call hands out the stored set. The single log line
    // checked below says the same.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first, font::build_glyph_set(font_bytes("IPAGothic", "fonts-ipafont-gothic")));
    auto lines = messages_at(log, platform::log::Level::Info, font::log_target);
    EXPECT_EQ(lines, (std::vector<std::string>{fmt::format("the shared font's stand-in draws {} characters from {}",
                                                           first->glyphs.size(), (dir / "Fonts" / "meiryo.ttc").string())}));
    // The image now comes from the drawn set.
    EXPECT_EQ(font::shared_font_image(0x14000000), font::build_font_image(*first, 0x14000000));
}


struct FontMachine : ServiceMachine {
    using ServiceMachine::ServiceMachine;
    // Returns the five reply words: header, result, address, a descriptor that is 0, and the
    // handle of the block. On failure only the first two are written and the rest keep the marker.
    Words get_font() {
        fill(16, untouched);
        set_words({0x00440000});
        request("APT:U");
        return words(5);
    }
    Bytes physical_bytes(std::uint32_t address, std::size_t size) {
        Bytes out(size);
        mem::read_physical(memory().physical, address, out);
        return out;
    }
    // The handle must belong to a shared memory block of this machine: at() throws for an unknown
    // one, and the object's pointer is followed unchecked.
    const k::SharedMemory& block(std::uint32_t handle) {
        return *k::object_as<k::SharedMemory>(machine.kernel, machine.kernel.handles.map.at(handle));
    }
};

core::MachineConfig with_data_folder(const std::filesystem::path& folder) {
    core::MachineConfig config = core::default_machine_config();
    config.data_folder = folder;
    return config;
}

TEST(GetSharedFont, TheStandInIsMappedOnceAtItsLinearAddress) {
    testkit::TempDir dir;
    // An empty data folder, so no dump is there to be served and the generated image has to be
    // used.
    FontMachine fm(with_data_folder(dir.path()));
    testkit::LogCapture log("info");
    // Taken before the first request, so that the block's share of the region can be measured
    // afterwards.
    const std::uint32_t used = mem::fcram_region_used(fm.memory().physical, mem::region_base);
    Words first = fm.get_font();
    // The address and handle are read from later words of this reply, so the test must stop here
    // if the request failed.
    ASSERT_EQ(first[0], 0x00440082u);
    EXPECT_EQ(first[1], 0u);
    EXPECT_EQ(first[3], 0u);
    const std::uint32_t address = first[2];
    const k::SharedMemory& block = fm.block(first[4]);
    EXPECT_EQ(block.name, "SharedFont");
    EXPECT_EQ(fm.machine.kernel.handles.names.at(first[4]), "SharedFont");
    // The address has the same offset from the linear base as the block's physical address has
    // from the start of FCRAM.
    EXPECT_EQ(address, block.physical - mem::fcram_base + fm.machine.kernel.linear_base);
    // The pointers in the image depend on where it is mapped, so the expected image can be built
    // only once the address is known.
    const Bytes expected = font::shared_font_image(address);
    EXPECT_EQ(block.size, (expected.size() + 0xFFF) & ~std::size_t{0xFFF});
    EXPECT_EQ(mem::fcram_region_used(fm.memory().physical, mem::region_base), used + block.size);
    EXPECT_EQ(fm.physical_bytes(block.physical, expected.size()), expected);
    EXPECT_EQ(fm.bytes(address, 4), (Bytes{2, 0, 0, 0})) << "mapped at the address";
    auto mapping = mem::find_mapping(fm.memory(), address);
    ASSERT_TRUE(mapping);
    // Permission 1 is read only: the title can read the font but not write it.
    EXPECT_EQ(mapping->permissions, 1u);
    EXPECT_EQ(mapping->state, mem::MemoryState::Shared);
    EXPECT_TRUE(log.contains("no shared font file found; using the generated stand-in"));
    EXPECT_TRUE(log.contains(fmt::format("mapped the shared font at 0x{:08X} ({} KiB)", address, expected.size() / 1024)));

    // The whole reply is compared, so the second request must give the same handle as well as the
    // same address.
    EXPECT_EQ(fm.get_font(), first) << "the second request maps nothing new";
    EXPECT_EQ(mem::fcram_region_used(fm.memory().physical, mem::region_base), used + block.size);
}

TEST(GetSharedFont, MappedAgainTheBlockHoldsTheImageForTheNewAddress) {
    FontMachine fm;
    Words reply = fm.get_font();
    const std::uint32_t handle = reply[4];
    // The registers for mapping a memory block: the handle, the address, then read permission for
    // the caller and none named for others.
    fm.machine.cpu.regs[0] = handle;
    fm.machine.cpu.regs[1] = 0x11000000;
    fm.machine.cpu.regs[2] = 1;
    fm.machine.cpu.regs[3] = 0;
    k::dispatch_svc(fm.machine, 0x1F);
    ASSERT_EQ(fm.machine.cpu.regs[0], 0u);
    // The block was first built for its linear address. After this mapping its pointers must be
    // based on 0x11000000, so the mapping call has to relocate the image.
    const Bytes expected = font::shared_font_image(0x11000000);
    EXPECT_EQ(fm.bytes(0x11000000, static_cast<std::uint32_t>(expected.size())), expected);
    EXPECT_EQ(fm.bytes(0x11000080, 4), (Bytes{'C', 'F', 'N', 'U'}));
}

TEST(GetSharedFont, ADumpInTheDataFolder) {
    testkit::TempDir dir;
    // Just long enough to hold the name at 0x80; the filler value shows that the other bytes come
    // through unchanged.
    Bytes dump(0x90, 0x33);
    std::memcpy(dump.data() + 0x80, "CFNT", 4);
    dir.write("shared_font.bin", std::string(dump.begin(), dump.end()));
    FontMachine fm(with_data_folder(dir.path()));
    Words reply = fm.get_font();
    Bytes served = dump;
    // The first word becomes 2, in little-endian bytes, the same value a generated image starts
    // with.
    served[0] = 2;
    served[1] = served[2] = served[3] = 0;
    EXPECT_EQ(fm.bytes(reply[2], 0x90), served) << "copied unchanged but for its first word";
    EXPECT_EQ(fm.block(reply[4]).size, 0x1000u);

    testkit::TempDir other;
    // This one lies in the sysdata folder, which is searched too. It is long enough to have bytes
    // at 0x80, but they are not the name looked for, so the file is passed over.
    other.write("sysdata/shared_font.bin", std::string(0x100, 'x'));
    FontMachine rejected(with_data_folder(other.path()));
    testkit::LogCapture log("info");
    Words stand_in = rejected.get_font();
    EXPECT_TRUE(log.contains("the shared font dump does not contain a CFNT structure, ignoring it"));
    EXPECT_EQ(rejected.bytes(stand_in[2] + 0x80, 4), (Bytes{'C', 'F', 'N', 'U'})) << "the stand-in instead";
}

TEST(GetSharedFont, AFullBaseRegionMapsNothing) {
    FontMachine fm;
    // Takes single pages until none is left, so that even a block of one page could not be placed.
    while (mem::fcram_alloc_bottom(fm.memory().physical, mem::region_base, mem::page_size)) {
    }
    const std::size_t mappings = fm.memory().mappings.size();
    // The short header announces one result word, and the three words behind it still hold the
    // marker, so no address or handle is handed out on failure.
    EXPECT_EQ(fm.get_font(), (Words{0x00440040, 0xFFFFFFFF, untouched, untouched, untouched}));
    EXPECT_EQ(fm.memory().mappings.size(), mappings);
    EXPECT_FALSE(fm.machine.apt.shared_font) << "the next request tries again";
}

}  // namespace
