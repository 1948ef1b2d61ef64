/*
 * Tests the scanner that finds override macros in hand-written C text, and the functions that list
 * and read the files holding them. parse_overrides is checked on fixed texts first, with its
 * overrides or its exact message. The file tests then go through next_hand_file,
 * collect_hand_files and load_hand_files on temporary folders, where a message also has to name
 * the file. A last test runs random text through both the parser and the file reader.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "testkit/testkit.h"
#include "vantrel/overrides.h"

namespace {

namespace fs = std::filesystem;
using vantrel::Override;

// The names are made from the argument as it was written, and the address from its value. So
// 0x100000 and 1048576 give different names for one address.
Override plain(std::string written, std::uint32_t address) {
    return {"override_" + written, "original_" + written, std::nullopt, address};
}
// The module is part of both names, which keeps offset 4 in module m apart from offset 4 in module
// n.
Override in_module(const std::string& module, const std::string& written, std::uint32_t address) {
    return {"override_" + module + "_" + written, "original_" + module + "_" + written, module, address};
}

// An empty message means that the text must parse, so rows that find no override expect success
// with an empty list. Otherwise the whole message has to match.
TEST(VantrelParseOverrides, UsesAndMessages) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<Override> overrides;  // when the text parses
        std::string message;              // when it does not
    };
    // The argument ends at the first closing parenthesis, so doubled ones leave "(0x100" as the
    // piece. Messages quote the piece, and an empty piece leaves them starting with a blank.
    // 4294967295 is the largest 32-bit value and one more is refused. Duplicates are found by
    // value within a module, so 1048576 clashes with 0x100000.
    const std::vector<Case> cases = {
        {"in comments and literals",
         "// RECOMP_OVERRIDE(1)\n/* RECOMP_OVERRIDE(2) */ \"RECOMP_OVERRIDE(3)\" 'RECOMP_OVERRIDE(4)'\n"
         "\"a \\\" RECOMP_OVERRIDE(5)\"",
         {},
         ""},
        {"longer names", "XRECOMP_OVERRIDE(1) RECOMP_OVERRIDES(1) RECOMP_OVERRIDE_INX(a, 1) RECOMP_OVERRIDE", {}, ""},
        {"the line after a line comment", "// note\nRECOMP_OVERRIDE(0x100) { }", {plain("0x100", 0x100)}, ""},
        {"a blank before the parenthesis", "RECOMP_OVERRIDE (0x100)", {plain("0x100", 0x100)}, ""},
        {"mixed case kept verbatim", "RECOMP_OVERRIDE( 0X0010aBcD )", {plain("0X0010aBcD", 0x0010ABCD)}, ""},
        {"decimal", "RECOMP_OVERRIDE(4294967295)", {plain("4294967295", 0xFFFFFFFF)}, ""},
        {"module form beside the plain one", "RECOMP_OVERRIDE_IN(executable, 0x100) RECOMP_OVERRIDE(0x100)",
         {in_module("executable", "0x100", 0x100), plain("0x100", 0x100)}, ""},
        {"module form", "RECOMP_OVERRIDE_IN( cro_a ,0x20)", {in_module("cro_a", "0x20", 0x20)}, ""},
        {"one module, two offsets", "RECOMP_OVERRIDE_IN(m, 4) RECOMP_OVERRIDE_IN(n, 4)",
         {in_module("m", "4", 4), in_module("n", "4", 4)}, ""},
        {"empty", "RECOMP_OVERRIDE()", {}, " is not an address"},
        {"doubled parentheses", "RECOMP_OVERRIDE((0x100))", {}, "(0x100 is not an address"},
        {"signed", "RECOMP_OVERRIDE(-1)", {}, "-1 is not an address"},
        {"underscore in hex", "RECOMP_OVERRIDE(0x1_0)", {}, "0x1_0 is not an address"},
        {"too large", "RECOMP_OVERRIDE(4294967296)", {}, "4294967296 is not an address"},
        {"too large in hex", "RECOMP_OVERRIDE(0x100000000)", {}, "0x100000000 is not an address"},
        {"prefix alone", "RECOMP_OVERRIDE(0x)", {}, "0x is not an address"},
        {"twice, decimal and hex", "RECOMP_OVERRIDE(1048576) {}\nRECOMP_OVERRIDE(0x100000) {}", {},
         "0x00100000 is overridden twice"},
        {"twice in one module", "RECOMP_OVERRIDE_IN(m, 4) RECOMP_OVERRIDE_IN(m, 0x4)", {},
         "0x00000004 is overridden twice"},
        {"two pieces", "RECOMP_OVERRIDE(1, 2)", {}, "RECOMP_OVERRIDE takes an address"},
        {"bad module", "RECOMP_OVERRIDE_IN(a-b, 4)", {}, "a-b is not a module name"},
        {"empty module", "RECOMP_OVERRIDE_IN(, 4)", {}, " is not a module name"},
        {"one piece", "RECOMP_OVERRIDE_IN(0x20)", {}, "RECOMP_OVERRIDE_IN takes a module and an offset"},
        {"bad offset", "RECOMP_OVERRIDE_IN(m, x)", {}, "x is not an address"},
        {"a definition", "#define RECOMP_OVERRIDE(a) void override_##a(void)", {}, "a is not an address"},
        {"not closed", "RECOMP_OVERRIDE(0x100", {}, "a RECOMP_OVERRIDE is not closed"},
        {"unclosed comment swallows the rest", "/* RECOMP_OVERRIDE(", {}, ""},
    };
    for (const auto& c : cases) {
        // Adds the row's name to failures below, since the assertions themselves do not print it.
        SCOPED_TRACE(c.name);
        auto parsed = vantrel::parse_overrides(c.text);
        if (c.message.empty()) {
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(*parsed, c.overrides);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message, c.message);
        }
    }
}

TEST(VantrelParseOverrides, TokensAreTrimmedPieces) {
    using Pieces = std::vector<std::string_view>;
    // There is always at least one piece, even for empty or blank text, and a separator at the end
    // adds an empty last piece.
    EXPECT_EQ(vantrel::collect_override_tokens("", ','), Pieces{""});
    EXPECT_EQ(vantrel::collect_override_tokens("   ", ','), Pieces{""});
    EXPECT_EQ(vantrel::collect_override_tokens(" a ,\tb ,", ','), (Pieces{"a", "b", ""}));
}

// The filter goes by the exact extension: a.C differs in case, x.c.bak ends in another extension,
// and a file named .c has none at all. The folder d.c passes, because the type of an entry is not
// looked at here; reading it fails later.
TEST(VantrelHandFiles, NextHandFileKeepsTheDotCEntries) {
    testkit::TempDir dir;
    for (const char* name : {"A.c", "b.c", "a.C", "notes.txt", "x.c.bak", ".c", "h.h"}) dir.write(name, "");
    fs::create_directory(dir / "d.c");
    fs::directory_iterator entries(dir.path());
    std::vector<fs::path> kept;
    while (auto file = vantrel::next_hand_file(entries)) kept.push_back(*file);
    // A directory iterator gives entries in no fixed order, so the list is sorted before it is
    // compared.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<fs::path>{dir / "A.c", dir / "b.c", dir / "d.c"}));
}

TEST(VantrelHandFiles, CollectReadsAndScansInOrder) {
    testkit::TempDir dir;
    const auto one = dir.write("a.c", "RECOMP_OVERRIDE(0x100000) { }\n");
    const auto two = dir.write("b.c", "RECOMP_OVERRIDE(1048576) { }\n");  // one address in two files is fine
    auto files = vantrel::collect_hand_files({one, two});
    ASSERT_TRUE(files) << files.error().message;
    ASSERT_EQ(files->size(), 2u);
    // A HandFile keeps the path and the full text beside the overrides found in it.
    EXPECT_EQ((*files)[0], (vantrel::HandFile{one, "RECOMP_OVERRIDE(0x100000) { }\n", {plain("0x100000", 0x100000)}}));
    EXPECT_EQ((*files)[1].overrides, std::vector<Override>{plain("1048576", 0x100000)});

    // The folder path is the hand path's listing joined to this reader.
    auto loaded = vantrel::load_hand_files(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), 2u);
    fs::create_directory(dir / "empty");
    // A folder without hand files is a success with an empty list and not an error.
    EXPECT_EQ(vantrel::load_hand_files(dir / "empty").value().size(), 0u);
}

// Reading stops at the first file that fails. In the last row the good file passes, twice.c is
// reported, and latin.c behind it does not appear in the message.
TEST(VantrelHandFiles, CollectFailuresNameTheFile) {
    testkit::TempDir dir;
    const auto good = dir.write("a.c", "RECOMP_OVERRIDE(1) {}");
    const auto twice = dir.write("twice.c", "RECOMP_OVERRIDE(0x100000) RECOMP_OVERRIDE(1048576)");
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the text is
    // invalid.
    const auto latin = dir.write("latin.c", "\xC3\x28");
    fs::create_directory(dir / "d.c");
    struct Case {
        std::vector<fs::path> paths;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{good, dir / "missing.c"}, "could not read " + (dir / "missing.c").string() + ", No such file or directory"},
        {{dir / "d.c"}, "could not read " + (dir / "d.c").string() + ", Is a directory"},
        {{latin}, "could not read " + latin.string() + ", it is not UTF-8 text"},
        {{good, twice, latin}, twice.string() + ", 0x00100000 is overridden twice"},
    };
    for (const auto& c : cases) {
        auto files = vantrel::collect_hand_files(c.paths);
        ASSERT_FALSE(files) << c.message;
        EXPECT_EQ(files.error().message, c.message);
    }
    // The folder "d.c" is listed, and reading it fails.
    EXPECT_EQ(vantrel::load_hand_files(dir.path()).error().message,
              "could not read " + (dir / "d.c").string() + ", Is a directory");
}

// Random C-like text made of the characters that steer the scanner.
TEST(VantrelParseOverrides, RandomTextGivesOverridesOrMessages) {
    // The zero byte is built with a count, since the literal "\0" would turn into an empty string.
    // The byte 0xFF cannot occur in UTF-8, so it sends some rounds into the encoding error of the
    // file reader.
    const std::vector<std::string> pieces = {"RECOMP_OVERRIDE", "RECOMP_OVERRIDE_IN", "(", ")", ",", "\"", "'", "\\",
                                             "//",  "/*", "*/", "\n", " ", "0x", "12", "ab", std::string(1, '\0'),
                                             "\xFF", "_"};
    // The fixed seed makes each run test the same 400 texts, so a failure can be repeated.
    std::mt19937 random(20241217);
    testkit::TempDir dir;
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
        auto parsed = vantrel::parse_overrides(text);
        if (!parsed) {
            // Either outcome is allowed for random text, but a failure must explain itself.
            EXPECT_FALSE(parsed.error().message.empty());
        } else {
            for (const auto& o : *parsed) EXPECT_TRUE(o.name.starts_with("override_"));
        }
        auto file = dir.write("r.c", text);
        auto files = vantrel::collect_hand_files({file});
        if (!files) {
            // Whatever went wrong, in decoding or in parsing, the message has to contain the path.
            EXPECT_TRUE(files.error().message.find(file.string()) != std::string::npos);
        }
    }
}

}  // namespace
