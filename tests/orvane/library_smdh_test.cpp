/*
 * Checks the SMDH reader against images made by testkit::build_smdh: which bytes are accepted,
 * which language slot supplies the title and publisher, how UTF-16 units become UTF-8, and how the
 * tiled icon turns into RGBA rows. Most checks go through read_smdh; smdh_title and
 * icon_pixel_offset are also called directly. Raw title units are patched into an already built
 * image with put_units, so they bypass the builder's own text handling.
 */
#include <gtest/gtest.h>

#include "orvane/library/smdh.h"
#include "testkit/smdh_builder.h"

namespace {

using namespace orvane::library;
using testkit::Bytes;

// UTF-16LE units written straight into a title slot's short title.
void put_units(Bytes& smdh, std::size_t slot, std::size_t field, const std::vector<std::uint16_t>& units) {
    // Slots start at byte 8 and lie 0x200 bytes apart; field is a byte offset inside the slot.
    // Slot 1 with field 0 gives 0x208. The caller keeps the units inside smdh.
    const std::size_t at = 8 + slot * 0x200 + field;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Low byte first: 0xD83E is stored as 3E D8.
        smdh[at + i * 2] = static_cast<std::uint8_t>(units[i]);
        smdh[at + i * 2 + 1] = static_cast<std::uint8_t>(units[i] >> 8);
    }
}

TEST(LibrarySmdh, LengthAndMagicDecide) {
    Bytes smdh = testkit::build_smdh({});
    ASSERT_EQ(smdh.size(), smdh_min_size);
    EXPECT_TRUE(read_smdh(smdh));
    Bytes longer = smdh;
    // Bytes after the minimum size are accepted, whatever they hold.
    longer.resize(smdh.size() + 100, 0xEE);
    EXPECT_TRUE(read_smdh(longer));
    EXPECT_FALSE(read_smdh(std::span(smdh).first(smdh_min_size - 1)));
    // The size is still right here, so the changed magic alone causes the refusal.
    smdh[3] = 'X';
    EXPECT_FALSE(read_smdh(smdh));
    EXPECT_FALSE(read_smdh({}));
}

TEST(LibrarySmdh, TitleAndPublisherComeFromOneLanguage) {
    struct Case {
        std::string name;
        testkit::SmdhSpec spec;
        std::string title;
        std::string publisher;
    };
    // Fills just the listed slots; the others keep the SmdhSpec defaults, which the "none at all"
    // case expects to read as empty.
    const auto spec = [](std::initializer_list<std::tuple<std::size_t, std::string, std::string>> slots) {
        testkit::SmdhSpec s;
        for (const auto& [slot, title, publisher] : slots) {
            s.short_titles[slot] = title;
            s.publishers[slot] = publisher;
        }
        return s;
    };
    // The slot's number decides, not the listing order: slot 3 is listed before slot 2 and French
    // still wins. An empty title also rules out its slot's publisher, so "EN Co" is not paired
    // with "Japanese".
    const std::vector<Case> cases = {
        {"english first", spec({{0, "Japanese", "JP Co"}, {1, "English", "EN Co"}}), "English", "EN Co"},
        {"japanese when english is empty", spec({{0, "Japanese", "JP Co"}, {1, "", "EN Co"}}), "Japanese", "JP Co"},
        {"then the others in order", spec({{3, "German", "DE"}, {2, "French", "FR"}}), "French", "FR"},
        {"slot 15 is read", spec({{15, "Last", "P15"}}), "Last", "P15"},
        {"a blank title counts as empty", spec({{1, "   ", "EN"}, {4, "Italian", ""}}), "Italian", ""},
        {"none at all", spec({}), "", ""},
        {"line feed becomes a space, ends trimmed", spec({{1, " Fennix\nClash \n", "\tThe Co "}}), "Fennix Clash",
         "The Co"},
        {"characters outside the basic plane", spec({{1, "Fox \xF0\x9F\xA6\x8A", "\xE3\x81\x82"}}),
         "Fox \xF0\x9F\xA6\x8A", "\xE3\x81\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = read_smdh(testkit::build_smdh(c.spec));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->title, c.title);
        EXPECT_EQ(info->publisher, c.publisher);
    }
}

TEST(LibrarySmdh, TextUnitsAreReadAsStored) {
    Bytes smdh = testkit::build_smdh({});
    // 64 units with no zero after them: all 64 are the title.
    put_units(smdh, 1, 0, std::vector<std::uint16_t>(64, 'a'));
    EXPECT_EQ(read_smdh(smdh)->title, std::string(64, 'a'));
    // Lone surrogates, high and low, become U+FFFD; a pair is one character.
    put_units(smdh, 1, 0, {'x', 0xD800, 'y', 0xDC00, 0xD83E, 0xDD8A, 0xD800, 0});
    // 0xD83E 0xDD8A is 0x10000 + (0x3E << 10) + 0x18A = U+1F98A. The closing zero matters: without
    // it the title would run on into the 'a' units left from the step above.
    EXPECT_EQ(read_smdh(smdh)->title, "x\xEF\xBF\xBDy\xEF\xBF\xBD\xF0\x9F\xA6\x8A\xEF\xBF\xBD");
    EXPECT_EQ(smdh_title(smdh, 1)->title, read_smdh(smdh)->title);
    EXPECT_FALSE(smdh_title(smdh, 0));
    // Slot 15 is the last, so 16 is the first index out of range.
    EXPECT_FALSE(smdh_title(smdh, 16));
    // A slot outside shorter bytes is none, not a read past them.
    EXPECT_FALSE(smdh_title(std::span(smdh).first(0x300), 1));
}

TEST(LibrarySmdh, IconPixelsWidenAndFollowTheTiles) {
    EXPECT_EQ(icon_pixel_offset(0, 0), 0x24C0u);
    // (9, 10): tile 1 * 6 + 1; x = 001, y = 010 inside it: index 0b001001 = 9.
    EXPECT_EQ(icon_pixel_offset(9, 10), 0x24C0u + 7 * 128 + 9 * 2);
    // The last pixel: tile 5 * 6 + 5 = 35, index 63. It ends 48 * 48 * 2 = 4608 bytes after the
    // icon's start.
    EXPECT_EQ(icon_pixel_offset(47, 47), 0x24C0u + 35 * 128 + 63 * 2);

    struct Case {
        std::uint16_t pixel;
        std::array<std::uint8_t, 4> rgba;
    };
    const std::vector<Case> cases = {
        {0xFFFF, {255, 255, 255, 255}},
        {0x0000, {0, 0, 0, 255}},
        {16 << 11, {131, 0, 0, 255}},    // 16 * 255 / 31 = 131.6, the fraction dropped
        {32 << 5, {0, 129, 0, 255}},     // 32 * 255 / 63 = 129.5
        {1, {0, 0, 8, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pixel);
        testkit::SmdhSpec spec;
        // The fill differs from every tested pixel, so a misplaced one shows. Its red is 0x1234 >>
        // 11 = 2, widened to 2 * 255 / 31 = 16.
        spec.large_icon.assign(48 * 48, 0x1234);
        spec.large_icon[10 * 48 + 9] = c.pixel;
        const Bytes smdh = testkit::build_smdh(spec);
        // The builder's tiling and ours agree on where the pixel went.
        EXPECT_EQ(smdh[icon_pixel_offset(9, 10)], static_cast<std::uint8_t>(c.pixel));
        const auto info = read_smdh(smdh);
        ASSERT_TRUE(info);
        ASSERT_EQ(info->icon.size(), icon_bytes);
        // The decoded icon is in plain rows, four bytes a pixel: (9, 10) is pixel 489, byte 1956.
        const std::size_t at = (10 * 48 + 9) * 4;
        EXPECT_EQ((std::array{info->icon[at], info->icon[at + 1], info->icon[at + 2], info->icon[at + 3]}), c.rgba);
        // Its neighbours keep the fill colour.
        EXPECT_EQ(info->icon[at + 4], (0x1234 >> 11) * 255 / 31);
    }
}

}  // namespace
