// The cheats file and the code-line parser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>

#include "orvane_core/cheats/cheat_list.h"
#include "testkit/testkit.h"

namespace {

namespace ch = orvane_core::cheats;
using namespace std::literals;

// Cheats travel between text, the parsed list and the file on disk, and these tests pin each step.
// parse_code_line judges one line, parse_cheat_text groups lines under headers, and save_cheats
// and parse_cheats add the file around format_cheats and the parser. Lines that are no code are
// kept as text, while cheats without lines are dropped. Loading gives an empty list for a path it
// can't read, and warns only where a file is refused for its type or size.
TEST(CheatCodeLine, ParsesOnlyTwoWordsOfEightAroundASeparator) {
    struct Case {
        std::string line;
        std::optional<ch::CheatCode> code;
    };
    // The expected fields are the whole first word, its low 28 bits, the second word and the type.
    // The type is the top digit, as 0x2 for 20001000, but the top two digits when the first is D,
    // as 0xD3 for D3000000. One plus sign may stand in for a digit of the eight.
    const Case cases[] = {
        {"+1234567 00000001", ch::CheatCode{0x1234567, 0x1234567, 1, 0x0}},
        {"20001000\t000000FF", ch::CheatCode{0x20001000, 0x00001000, 0xFF, 0x2}},
        {"D3000000 00100000", ch::CheatCode{0xD3000000, 0x3000000, 0x100000, 0xD3}},
        {"DD000000 00000000", ch::CheatCode{0xDD000000, 0x0D000000, 0, 0xDD}},
        {"e0001000 0000000a", ch::CheatCode{0xE0001000, 0x00001000, 0xA, 0xE}},
        {"20001000 0000001", std::nullopt},    // 16 characters
        {"20001000 000000011", std::nullopt},  // 18
        {"2000100 000000001", std::nullopt},   // the second word starts one place late
        {"2000100G 00000001", std::nullopt},
        {"++234567 00000001", std::nullopt},
        {"20001000 0000000\xC3", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ch::parse_code_line(c.line), c.code) << c.line;
}

TEST(CheatText, HeadersNotesAndMarkers) {
    // The literal is split after \x00 because the digits 1000 would otherwise be read as part of
    // the escape. The sv suffix keeps the text behind the NUL, which a plain C string would lose.
    const auto cheats = ch::parse_cheat_text(
        "loose\n"
        "[first]\n*dropped note\n[second]\n*  note  \n 20001000 00000001 \n junk\n"
        "[on] \n *darar_enabled \n*darar_enabled and more\n*\n10001000 00000002\n"
        "[unclosed\n0000\x00" "1000 00000003\n"sv);
    // "first" has a note but no line, so it is gone, and the line before any header makes a cheat
    // with an empty name.
    ASSERT_EQ(cheats.size(), 4u);
    EXPECT_EQ(cheats[0].name, "");
    EXPECT_EQ(cheats[0].lines, std::vector<std::string>{"loose"});
    // A line that does not parse holds its place with an empty code.
    EXPECT_EQ(cheats[0].codes, std::vector<std::optional<ch::CheatCode>>{std::nullopt});
    EXPECT_EQ(cheats[1].name, "second");
    // Only the end is trimmed: the blanks right after the asterisk belong to the note.
    EXPECT_EQ(cheats[1].notes, std::vector<std::string>{"  note"});
    EXPECT_EQ(cheats[1].lines, (std::vector<std::string>{"20001000 00000001", "junk"}));
    EXPECT_FALSE(cheats[1].on);
    EXPECT_EQ(cheats[2].name, "on");
    EXPECT_TRUE(cheats[2].on);
    // The marker counts only when it is the whole note, and a lone asterisk gives an empty note.
    EXPECT_EQ(cheats[2].notes, (std::vector<std::string>{"darar_enabled and more", ""}));
    // Without a closing bracket the header still starts a cheat, but its last character goes.
    EXPECT_EQ(cheats[3].name, "unclose");
    EXPECT_EQ(cheats[3].lines, std::vector<std::string>{"00001000 00000003"}) << "NULs are dropped";
}

TEST(CheatText, WindowsLineEndsReadTheSame) {
    const std::string text = "[a]\n*n\n20001000 00000001\n\n[b]\n10000000 00000001\n";
    std::string windows;
    for (char c : text) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(ch::parse_cheat_text(windows), ch::parse_cheat_text(text));
}

TEST(CheatsFile, SavingAndLoadingKeepsTheCheats) {
    testkit::TempDir dir;
    const auto path = ch::cheats_file(dir.path(), 0x0004000000F1A200);
    EXPECT_EQ(path, dir.path() / "cheats" / "0004000000F1A200.txt");
    // Each cheat tests one thing the file can or can't hold: a line that is no code, a cheat
    // without lines, a note that reads like the on marker, and the enhancement flag.
    std::vector<ch::Cheat> list{ch::new_cheat("one", {"20001000 00000001", "not code"}, {"a note"}),
                                ch::new_cheat("empty", {}, {"lost"}),
                                ch::new_cheat("marker", {"00001000 00000002"}, {"darar_enabled"}),
                                ch::new_cheat("extra", {"10001000 00000003"}, {})};
    list[0].on = true;
    list[3].enhancement = true;
    ASSERT_TRUE(ch::save_cheats(path, list));
    const auto loaded = ch::parse_cheats(path);
    // "empty" has no lines to save and "extra" is an enhancement, so neither comes back.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], list[0]);
    EXPECT_EQ(loaded[1].name, "marker");
    // The note was written as *darar_enabled, so loading takes it for the marker: the cheat is on
    // and its note is gone.
    EXPECT_TRUE(loaded[1].on);
    EXPECT_TRUE(loaded[1].notes.empty());
    EXPECT_EQ(ch::format_cheats(std::span(list).first(1)), "[one]\n*darar_enabled\n*a note\n20001000 00000001\nnot code\n\n");
}

TEST(CheatsFile, AFailedSaveLeavesTheOldFile) {
    testkit::TempDir dir;
    const auto path = dir.path() / "cheats" / "title.txt";
    const std::vector<ch::Cheat> list{ch::new_cheat("one", {"20001000 00000001"}, {})};
    ASSERT_TRUE(ch::save_cheats(path, list));
    const auto before = ch::format_cheats(list);
    // A folder where the temporary file would go.
    std::filesystem::create_directories(path.string() + ".new/inside");
    // The folder is not empty, so it can't be opened as a file or simply replaced. The save has to
    // fail before it touches the old file.
    EXPECT_FALSE(ch::save_cheats(path, {}));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

TEST(CheatsFile, MissingAndRandomFilesLoadQuietly) {
    testkit::LogCapture log;
    testkit::TempDir dir;
    EXPECT_TRUE(ch::parse_cheats(dir.path() / "missing.txt").empty());
    EXPECT_TRUE(ch::parse_cheats(dir.path()).empty()) << "a folder cannot be read";
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string bytes(4096, '\0');
    // About a third of the bytes are brackets, asterisks, line ends or blanks, so the parser's
    // branches are reached often.
    for (char& c : bytes) c = static_cast<char>(random() % 3 == 0 ? "[]*\n\r "[random() % 6] : random());
    std::ofstream(dir.path() / "random.txt", std::ios::binary) << bytes;
    ch::parse_cheats(dir.path() / "random.txt");
    EXPECT_TRUE(log.records().empty());
}

// A FIFO, a device or a huge file where the cheats file should be: the boot
// goes on at once without cheats, with one warning that says why.
TEST(CheatsFile, WhatIsNoCheatsFileIsNotReadAndSaysWhy) {
    testkit::TempDir dir;
    const auto fifo = dir.path() / "fifo.txt";
    // Opening a FIFO for reading blocks until a writer comes, so the type must be checked without
    // a plain open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir.path() / "zero.txt";
    // The check has to follow the link: /dev/zero never ends, and reading it whole would not
    // return.
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto large = dir.write("large.txt", "[big]\n20001000 00000001\n");
    // Growing the file fills it with zero bytes. Its start is still a valid cheat, so only the
    // size, one byte over the limit, can refuse it.
    std::filesystem::resize_file(large, ch::max_cheats_file_bytes + 1);
    const auto good = dir.write("good.txt", "[one]\n20001000 00000001\n");
    struct Case {
        std::filesystem::path path;
        std::size_t cheats;
        std::string why;  // empty: no warning
    };
    const Case cases[] = {{fifo, 0, "not a regular file"},
                          {zero, 0, "not a regular file"},
                          {large, 0, "larger than 4 MiB"},
                          {good, 1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // A new capture for each case keeps one file's warning out of the next comparison.
        testkit::LogCapture log;
        EXPECT_EQ(ch::parse_cheats(c.path).size(), c.cheats);
        std::vector<std::string> expected;
        if (!c.why.empty()) expected.push_back("cheats: " + c.path.string() + " was not read, " + c.why);
        EXPECT_EQ(log.messages("orvane_core::cheats"), expected);
    }
}

}  // namespace
