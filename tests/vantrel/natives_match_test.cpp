#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testkit/dump_bytes.h"
#include "vantrel/natives.h"
#include "vantrel/overrides.h"

namespace {

using vantrel::NativeMatch;

constexpr std::uint32_t base = 0x00100000;

const std::uint32_t uidivmod_words[] = {0xE3B02000, 0xE0713120, 0x3AFFFFFE, 0xE07132A0, 0x3AFFFFFE, 0xE0713420,
                                        0x3AFFFFFE, 0xE0713620, 0x3AFFFFFE, 0xE0713820, 0x3AFFFFFE, 0xEAFFFFFE};

// A made-up idivmod of the right length: its four known first words, a BL at
// 548 and MOV r0, r0 everywhere else.
std::vector<std::uint32_t> idivmod_words() {
    std::vector<std::uint32_t> words(556 / 4, 0xE1A00000);
    words[0] = 0xE1903001;
    words[1] = 0x4A00004D;
    words[2] = 0xE07130A0;
    words[3] = 0x3A000044;
    words[548 / 4] = 0xEBFFFFFE;
    return words;
}

std::string hex_text(const std::vector<std::uint32_t>& words) {
    std::string text;
    for (std::uint32_t w : words) {
        for (int b = 0; b < 4; ++b) text += fmt::format("{:02X}", (w >> (8 * b)) & 0xFF);
    }
    return text;
}

const std::string idivmod_text = hex_text(idivmod_words());

// The shipped uidivmod with the made-up idivmod.
const std::array<vantrel::DivisionRoutine, 4> test_table{{
    vantrel::division_routines[0],
    {"idivmod", 556, idivmod_text, vantrel::idivmod_bl_offset},
    vantrel::division_routines[2],
    vantrel::division_routines[3],
}};

// Code with uidivmod at `at + 0x40` and idivmod at `at + 0x200`; each of
// uidivmod's six branches lands at `target(i)`.
vantrel::CodeImage image_with(std::uint32_t at, std::size_t size,
                              const std::function<std::uint32_t(std::size_t)>& target) {
    vantrel::CodeImage image;
    image.base = base;
    image.code.assign(size, 0);
    auto put = [&](std::size_t offset, std::uint32_t word) {
        if (offset + 4 <= image.code.size()) testkit::put_u32le(image.code, offset, word);
    };
    const std::uint32_t u = at + 0x40;
    for (std::size_t i = 0; i < std::size(uidivmod_words); ++i) put(u + 4 * i, uidivmod_words[i]);
    for (std::size_t i = 0; i < 6; ++i) {
        const std::uint32_t offset = vantrel::uidivmod_branch_offsets[i];
        const std::uint32_t from = base + u + offset;
        put(u + offset, (uidivmod_words[offset / 4] & 0xFF000000u) | (((target(i) - from - 8) >> 2) & 0xFFFFFF));
    }
    const auto idiv = idivmod_words();
    for (std::size_t i = 0; i < idiv.size(); ++i) put(at + 0x200 + 4 * i, idiv[i]);
    put(at + 0x200 + 548, 0xEB000123);  // a BL somewhere: its offset is not compared
    return image;
}

TEST(VantrelNatives, PatternMasksTheBranchOffsets) {
    auto [pattern, mask] = vantrel::native_pattern(0);
    ASSERT_EQ(pattern.size(), 48u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(testkit::get_u32le(pattern, 4 * i), uidivmod_words[i]) << i;
    std::vector<std::uint8_t> expected(48, 0xFF);
    for (std::uint32_t o : vantrel::uidivmod_branch_offsets) expected[o] = expected[o + 1] = expected[o + 2] = 0;
    EXPECT_EQ(mask, expected);
    // Routines without bytes, and indexes past the table, have no pattern.
    for (std::size_t routine : {1, 2, 3, 4}) EXPECT_TRUE(vantrel::native_pattern(routine).first.empty()) << routine;
    EXPECT_EQ(vantrel::native_pattern(1, test_table).first.size(), 556u);
}

TEST(VantrelNatives, MatchTable) {
    const std::uint32_t idiv = base + 0x200;
    const std::uint32_t end = idiv + vantrel::idivmod_pattern_length;
    auto inside = [&](std::size_t i) { return idiv + 0x10 * static_cast<std::uint32_t>(i); };
    struct Case {
        std::string name;
        vantrel::CodeImage image;
        std::vector<NativeMatch> expected;
    };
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
    auto read = vantrel::parse_overrides(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (std::vector<vantrel::Override>{
                         {"override_0x00100040", "original_0x00100040", std::nullopt, 0x00100040},
                         {"override_0x00100200", "original_0x00100200", std::nullopt, 0x00100200},
                     }));
}

}  // namespace
