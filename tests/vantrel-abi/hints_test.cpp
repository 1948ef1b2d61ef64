/*
 * Checks how hints, hexadecimal code addresses listed for a title, are parsed, written out and
 * found on disk. The rules for a single line come first; the tests of whole texts, files and
 * built-in sections then rely on them, since a rejected line is dropped while the order and
 * repeats of the rest stay. Folder lookup depends on environment variables, so the file test sets
 * them through scoped objects.
 */
#include <gtest/gtest.h>

#include <random>

#include "testkit/testkit.h"
#include "vantrel/abi/hints.h"
#include "vantrel/abi/native_library.h"

namespace {

namespace abi = vantrel::abi;
using Values = std::vector<std::uint32_t>;

constexpr std::uint64_t title = 0x0004000000F1A200;

TEST(VantrelAbiHints, LineRules) {
    struct Case {
        std::string line;
        std::optional<std::uint32_t> value;
    };
    // The order of prefixes matters: "0x+12" reads as 0x12, but "+0x12" as nothing. A repeated
    // "0x" is accepted and an upper-case "0X" is not. Nine digits are refused, not cut to 32 bits.
    const std::vector<Case> cases = {
        {"0x1234", 0x1234}, {"+1234", 0x1234}, {" 1234 ", 0x1234}, {"0x0x00abCD", 0xABCD}, {"\t0xFFFFFFFF", 0xFFFFFFFF},
        {"0x+12", 0x12},    {"-1234", {}},     {"0x", {}},         {"123456789", {}},      {"xyz", {}},
        {"", {}},           {"# 1234", {}},    {"0X12", {}},       {"+0x12", {}},          {"12 34", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(abi::read_hint_line(c.line), c.value) << c.line;
    EXPECT_EQ(abi::read_hint_lines("5\r\n# c\r\n\n3\n5"), (Values{5, 3, 5}));
}

TEST(VantrelAbiHints, FileTextIsSortedUpperCaseHex) {
    EXPECT_EQ(abi::hints_file_text({0x100004, 0x100001, 0xABCDEF}),
              "# where Orvane interpreted this title's code, odd for Thumb, which vantrel build recompiles\n"
              "00100001\n00100004\n00ABCDEF\n");
    // The comment line at the top of the written text starts with "#", so reading it back yields
    // the addresses alone.
    EXPECT_EQ(abi::read_hint_lines(abi::hints_file_text({0x100004, 0x100001})), (Values{0x100001, 0x100004}));
    EXPECT_EQ(abi::hints_path("/lib/0004000000F1A200.so"), "/lib/0004000000F1A200.hints");
}

TEST(VantrelAbiHints, ReadHintsFileKeepsOrderAndDuplicates) {
    testkit::TempDir dir;
    testkit::ScopedEnv appdata("APPDATA", dir.path().string());
    const auto folder = abi::library_folder();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(abi::read_hints_file(title).empty());
    dir.write("vantrel/0004000000F1A200.hints", "0x1234\n+1234\n 1234 \n-1234\n0x\n123456789\nxyz\n10\n");
    // The first three lines all spell 0x1234 and the last is hexadecimal, 16 in decimal. The four
    // rejected lines between them do not end the read.
    EXPECT_EQ(abi::read_hints_file(title), (Values{0x1234, 0x1234, 0x1234, 0x10}));
    // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. The whole file is then
    // dropped, its good first line too.
    dir.write("vantrel/0004000000F1A200.hints", "10\n\xC3\x28\n");
    EXPECT_TRUE(abi::read_hints_file(title).empty());

    testkit::ScopedEnv no_appdata("APPDATA", std::nullopt), no_xdg("XDG_DATA_HOME", std::nullopt),
        no_home("HOME", std::nullopt);
    EXPECT_TRUE(abi::read_hints_file(title).empty());
}

TEST(VantrelAbiHints, BuiltinSectionsMatchTitleAndHash) {
    const std::string text =
        "# format\n"
        "100\n"                                   // before any header
        "= 0004000000F1A200 00000000DEADBEEF\n"
        "200\n0x201\n"
        "= 0004000000F1A200 1111111111111111\n"  // another build of the title
        "300\n"
        "=0004000000F1A200\n"                    // a word missing
        "400\n"
        "= 0004000000F1A200 +DEADBEEF extra words\n"
        "500\nnot an address\n"
        "= zz DEADBEEF\n"
        "600\n";
    // Both sections for this hash are joined, although the second writes it with a "+" and has
    // extra words. A header that does not parse still ends the section before it, so 400 and 600
    // belong to none.
    EXPECT_EQ(abi::builtin_hints(title, 0xDEADBEEF, text), (Values{0x200, 0x201, 0x500}));
    EXPECT_EQ(abi::builtin_hints(title, 0x1111111111111111, text), (Values{0x300}));
    EXPECT_TRUE(abi::builtin_hints(title + 1, 0xDEADBEEF, text).empty());
    // The shipped text holds comments only.
    EXPECT_TRUE(abi::builtin_hints(title, 0xDEADBEEF).empty());
    abi::for_each_line(abi::builtin_hints_text, [](std::string_view line) { EXPECT_TRUE(line.starts_with('#')); });
}

TEST(VantrelAbiHints, RandomBytesReadAsValuesOrNothing) {
    // The fixed seed gives the same texts on every run, so a failing round can be repeated.
    std::mt19937 random(1217);
    const std::string alphabet = "0123456789abcdefABx+-#= \t\r\n\xFF\xC3";
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const std::size_t length = random() % 200;
        for (std::size_t i = 0; i < length; ++i) {
            text += random() % 8 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
        }
        const auto values = abi::read_hint_lines(text);
        // A value takes at least one byte of text.
        EXPECT_LE(values.size(), text.size());
        abi::builtin_hints(random() % 2, random() % 2, text);
    }
}

}  // namespace
