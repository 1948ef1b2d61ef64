/*
 * Checks how the division natives are found in a code image and written out as C overrides. Masked
 * byte patterns give candidate addresses, and a uidivmod candidate survives only if its branches
 * land in an idivmod that matched too. The fixture's images and table supply the idivmod bytes
 * that the shipped table lacks. The last test takes a list of matches through the writer and back
 * through the override parser.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "natives_fixture.h"
#include "testkit/dump_bytes.h"
#include "vantrel/natives.h"
#include "vantrel/overrides.h"

namespace {

using vantrel::NativeMatch;

using vantrel_test::base;

using vantrel_test::idivmod_words;
using vantrel_test::test_table;
using vantrel_test::uidivmod_words;

using vantrel_test::image_with;

TEST(VantrelNatives, PatternMasksTheBranchOffsets) {
    auto [pattern, mask] = vantrel::native_pattern(0);
    ASSERT_EQ(pattern.size(), 48u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(testkit::get_u32le(pattern, 4 * i), uidivmod_words[i]) << i;
    std::vector<std::uint8_t> expected(48, 0xFF);
    // Only the low three bytes of a branch word, its 24-bit offset, are masked out. The high byte
    // with condition and opcode is still compared, so a different kind of branch does not match.
    for (std::uint32_t o : vantrel::uidivmod_branch_offsets) expected[o] = expected[o + 1] = expected[o + 2] = 0;
    EXPECT_EQ(mask, expected);
    // Routines without bytes, and indexes past the table, have no pattern.
    for (std::size_t routine : {1, 2, 3, 4}) EXPECT_TRUE(vantrel::native_pattern(routine).first.empty()) << routine;
    EXPECT_EQ(vantrel::native_pattern(1, test_table).first.size(), 556u);
}

TEST(VantrelNatives, MatchTable) {
    const std::uint32_t idiv = base + 0x200;
    const std::uint32_t end = idiv + vantrel::idivmod_pattern_length;
    // Six targets 0x10 apart, the last at idiv + 0x50, all well within idivmod's 556 bytes.
    auto inside = [&](std::size_t i) { return idiv + 0x10 * static_cast<std::uint32_t>(i); };
    struct Case {
        std::string name;
        vantrel::CodeImage image;
        std::vector<NativeMatch> expected;
    };
    // The offset 2 image moves both routines and the targets together, so only the lost word
    // alignment can rule them out. A branch to end itself drops uidivmod while end - 4 keeps it,
    // so the range is half-open. Code of 0x200 + 552 bytes cuts idivmod's last word, and uidivmod
    // goes with it.
    const std::vector<Case> cases = {
        {"both, by address", image_with(0, 0x1000, inside), {{base + 0x40, 0}, {idiv, 1}}},
        {"offset 2", image_with(2, 0x1000, [&](std::size_t i) { return inside(i) + 2; }), {}},
        {"a branch at the range's end", image_with(0, 0x1000, [&](std::size_t i) { return i == 3 ? end : inside(i); }),
         {{idiv, 1}}},
        {"a branch just inside the end",
         image_with(0, 0x1000, [&](std::size_t i) { return i == 3 ? end - 4 : inside(i); }),
         {{base + 0x40, 0}, {idiv, 1}}},
        {"idivmod past the code's end", image_with(0, 0x200 + 552, inside), {}},
        {"code shorter than the key", image_with(0, 4, inside), {}},
        {"no code", image_with(0, 0, inside), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vantrel::match_natives(c.image, test_table), c.expected) << c.name;
    }
    // The shipped table has no idivmod bytes, so its uidivmod matches go too.
    EXPECT_TRUE(vantrel::match_natives(image_with(0, 0x1000, inside)).empty());
}

TEST(VantrelNatives, WrittenOverridesReadBack) {
    const std::vector<NativeMatch> matches = {{0x00100040, 0}, {0x00100200, 1}};
    const std::string expected =
        "/* the C library's divisions, run on the host, see natives. */\n"
        "\n"
        "#include \"overrides.h\"\n"
        "\n"
        "/* a host sets this to 0 to have the library's own code run instead. */\n"
        "RECOMP_EXPORT uint8_t recomp_natives = 1;\n"
        "\n"
        "RECOMP_OVERRIDE(0x00100040) {\n"
        "    RECOMP_NATIVE(0x00100040u, uidivmod, RECOMP_ORIGINAL(0x00100040));\n"
        "}\n"
        "\n"
        "RECOMP_OVERRIDE(0x00100200) {\n"
        "    RECOMP_NATIVE(0x00100200u, idivmod, RECOMP_ORIGINAL(0x00100200));\n"
        "}\n";
    const std::string text = vantrel::write_natives(matches);
    EXPECT_EQ(text, expected);
    // The parser must accept exactly what the writer produced, so a change to the template has to
    // keep both in step.
    auto read = vantrel::parse_overrides(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (std::vector<vantrel::Override>{
                         {"override_0x00100040", "original_0x00100040", std::nullopt, 0x00100040},
                         {"override_0x00100200", "original_0x00100200", std::nullopt, 0x00100200},
                     }));
}

}  // namespace
