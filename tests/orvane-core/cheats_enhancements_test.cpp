// The built-in enhancements: title sections, builds and credit notes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvane_core/cheats/enhancements.h"
#include "platform/text.h"

namespace {

namespace ch = orvane_core::cheats;

// A small sample text goes through read_enhancements, which picks the entries for one title and
// build, and enhancements_for_title turns such entries into cheats with notes and on flags. A
// section starts with "= " and a title ID; each head below it gives name, build, author and note
// between bars, and owns the code lines that follow. The last test walks the built-in text by hand
// and feeds the sections it finds back to the same reader.
constexpr std::uint64_t title = 0x0004000000ABC000;

// Two IDs probe the number parser. The 13 digits after the plus sign have the same value as title,
// so Plus belongs to it. The other ID has 17 digits, and cutting it to 64 bits would also give
// title, so Long must stay out.
constexpr std::string_view text =
    "# comment\r\n"
    "= 0004000000ABC000 Test Title\r\n"
    "Everywhere | any | amy | \r\n"
    "20001000 00000001\r\n"
    "\r\n"
    "20001001 00000001\r\n"
    "Old cart | rev1 | bo | Only the first print.\r\n"
    "20002000 00000001\r\n"
    "Patched | update 1.0 | cy | Needs the update. | ignored\r\n"
    "20003000 00000001\r\n"
    "Everywhere too | any\r\n"
    "= +4000000ABC000\r\n"
    "Plus | any | dee | \r\n"
    "= 10004000000ABC000 Too long\r\n"
    "Long | any | ed | \r\n"
    "= 0004000000DEF000 Other\r\n"
    "Elsewhere | any | fay | \r\n"
    "20004000 00000001\r\n";

std::vector<std::string> names(const std::vector<ch::EnhancementEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

TEST(Enhancements, HeadsMatchTheirBuildAndTitle) {
    const auto update = ch::read_enhancements(title, "update 1.0", text);
    EXPECT_EQ(names(update), (std::vector<std::string>{"Everywhere", "Patched", "Everywhere too", "Plus"}));
    // The blank line between the two codes does not end the entry.
    EXPECT_EQ(update[0].lines, (std::vector<std::string>{"20001000 00000001", "20001001 00000001"}));
    EXPECT_EQ(update[1].lines, std::vector<std::string>{"20003000 00000001"}) << "rev1's lines are dropped";
    EXPECT_EQ(update[1].note, "Needs the update.");
    EXPECT_EQ(names(ch::read_enhancements(title, "rev1", text)),
              (std::vector<std::string>{"Everywhere", "Old cart", "Everywhere too", "Plus"}));
    // The ID is one above title: even entries for any build need an exact title match.
    EXPECT_TRUE(ch::read_enhancements(0x0004000000ABC001, "rev0", text).empty());
}

TEST(Enhancements, CheatsCarryTheCreditAndTheSettingsChoice) {
    const std::vector<std::string> on{"patched", "Everywhere"};
    const auto cheats = ch::enhancements_for_title(title, "update 1.0", on, text);
    ASSERT_EQ(cheats.size(), 4u);
    const std::string credit = fmt::format("Code by amy, from the 60 FPS thread on {}.", ch::forum_name);
    EXPECT_EQ(cheats[0].notes, std::vector<std::string>{credit});
    EXPECT_TRUE(cheats[0].on);
    EXPECT_TRUE(cheats[0].enhancement);
    // The entry's own note comes first and the credit follows; an entry with a blank note has the
    // credit alone.
    EXPECT_EQ(cheats[1].notes.size(), 2u);
    EXPECT_EQ(cheats[1].notes[0], "Needs the update.");
    EXPECT_FALSE(cheats[1].on) << "names are compared exactly";
    EXPECT_EQ(cheats[2].notes[0], fmt::format("Code by , from the 60 FPS thread on {}.", ch::forum_name));
}

TEST(Enhancements, EverySectionOfTheBuiltInTextParses) {
    const std::string_view builtin = ch::builtin_enhancements();
    std::size_t sections = 0;
    // The pattern includes the line break before the section, and the step of 4 passes its four
    // characters.
    for (std::size_t at = 0; (at = builtin.find("\r\n= ", at)) != std::string_view::npos; at += 4) {
        ++sections;
        const std::string_view rest = builtin.substr(at + 4);
        const auto id = platform::parse_hex_u64(rest.substr(0, rest.find(' ')));
        ASSERT_TRUE(id);
        EXPECT_NE(*id, 0x0004000000F1A200u);
        EXPECT_NE(*id, 0x0004000000F1A300u);
        EXPECT_NE(*id, 0x0004000000F1A400u);
        const std::string_view head = rest.substr(rest.find("\r\n") + 2);
        const std::string_view build_field = head.substr(head.find('|') + 1);
        std::string build(platform::trim_white_space(build_field.substr(0, build_field.find('|'))));
        // The reader takes a concrete build, and an entry for any build matches rev0 too.
        if (build == "any") build = "rev0";
        const auto entries = ch::read_enhancements(*id, build);
        ASSERT_EQ(entries.size(), 1u) << *id;
        EXPECT_FALSE(entries[0].lines.empty());
        EXPECT_TRUE(ch::parse_code_line(entries[0].lines[0]));
    }
    // The count also fails the test if the search finds nothing and the loop body never runs.
    EXPECT_EQ(sections, 15u);
}

}  // namespace
