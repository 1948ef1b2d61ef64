/*
 * Checks the record of guest addresses where interpretation began, kept in a .hints file beside a
 * title's library. A note takes the first address of a stretch, set_fallback ends that stretch,
 * and save writes the collected set as sorted hex lines under a fixed comment. Most tests make
 * these calls by hand on files in a temporary folder, including a failing save and damaged or
 * random text. The last one leaves the calls to a machine's run loop and reads the file once the
 * machine is destroyed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "orvane_core/hints.h"
#include "run_loop_fixture.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using orvane_core::hints::InterpretedHints;

constexpr std::uint32_t code_start = 0x00100000;
// The end is exclusive: an address equal to it is outside the code and is not recorded.
constexpr std::uint32_t code_end = 0x00200000;
constexpr std::string_view comment =
    "# where Orvane interpreted this title's code, odd for Thumb, which vantrel build recompiles\n";

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as empty text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The loader hands out the machine's interface, while path() and addresses() belong to the
// concrete record. The cast to a reference throws if the object is of another type.
InterpretedHints& as_record(std::unique_ptr<orvane_core::InterpretedHints>& hints) {
    return dynamic_cast<InterpretedHints&>(*hints);
}

TEST(CoreHints, EachStretchRecordsItsFirstAddressInTheCode) {
    testkit::TempDir dir;
    const fs::path library = dir / "0004000000F1A200.so";
    auto hints = orvane_core::hints::load_interpreted_hints(library, code_start, code_end);
    EXPECT_EQ(as_record(hints).path(), dir / "0004000000F1A200.hints");

    struct Step {
        std::uint32_t address, thumb;
    };
    // One stretch each; the stretch of code_end records nothing.
    for (const Step& s : std::vector<Step>{{0x00100000, 1}, {0x00100004, 0}, {code_end, 0}, {code_start, 0},
                                           {code_start - 2, 1}}) {
        // Thumb sets the low bit, so 0x00100000 is stored as 0x00100001 and, in a later ARM
        // stretch, also as 0x00100000. The first note uses up the stretch even when its address is
        // outside the code: 0x00150000 is in range, yet it is not recorded after code_end either.
        hints->note(s.address, s.thumb);
        hints->note(0x00150000, 0);  // later in the same stretch: ignored
        // Both true and false occur here, and either one ends the stretch.
        hints->set_fallback(s.thumb == 1);
    }
    hints->save();
    EXPECT_EQ(read_text(dir / "0004000000F1A200.hints"), std::string(comment) + "00100000\n00100001\n00100004\n");
    EXPECT_FALSE(fs::exists(dir / "0004000000F1A200.hints.new"));

    // Loaded again, the same addresses: nothing new to save.
    auto again = orvane_core::hints::load_interpreted_hints(library, code_start, code_end);
    EXPECT_EQ(as_record(again).addresses(), (std::set<std::uint32_t>{0x00100000, 0x00100001, 0x00100004}));
    // With the file gone, any write by the next save would show. Noting a known address does not
    // count as a change.
    fs::remove(dir / "0004000000F1A200.hints");
    again->note(0x00100004, 0);  // already there
    again->save();
    EXPECT_FALSE(fs::exists(dir / "0004000000F1A200.hints"));
}

TEST(CoreHints, TheExactFileOfTwoStretches) {
    testkit::TempDir dir;
    auto hints = orvane_core::hints::load_interpreted_hints(dir / "t.so", code_start, code_end);
    hints->note(0x00100000, 1);
    // Without this call the second note would belong to the first stretch and be dropped.
    hints->set_fallback(false);
    hints->note(0x00100004, 0);
    hints->save();
    EXPECT_EQ(read_text(dir / "t.hints"), std::string(comment) + "00100001\n00100004\n");
}

TEST(CoreHints, ASaveThatFailsWarnsAndTriesAgain) {
    testkit::TempDir dir;
    testkit::LogCapture log;
    const fs::path target = dir / "t.hints";
    // The file inside keeps the folder from being replaced, so the save fails with the system's
    // "Is a directory".
    dir.write("t.hints/keep", "");  // a non-empty folder where the file goes
    auto hints = orvane_core::hints::load_interpreted_hints(dir / "t.so", code_start, code_end);
    hints->note(0x00100008, 0);
    hints->save();
    const auto warnings = log.messages("orvane_core::hints");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "could not write " + target.string() + ", Is a directory");

    fs::remove_all(target);
    // Nothing was noted since the failure, so this writes only because the failed save left its
    // change pending.
    hints->save();
    EXPECT_EQ(read_text(target), std::string(comment) + "00100008\n");
    EXPECT_EQ(log.messages("orvane_core::hints").size(), 1u);
}

TEST(CoreHints, LoadMergesDuplicatesAndSkipsWhatDoesNotRead) {
    testkit::TempDir dir;
    struct Case {
        std::string text;
        std::set<std::uint32_t> addresses;
    };
    // The first three lines all read as 0x1234 and merge into one. A minus sign, a bare "0x", nine
    // digits, which exceed 32 bits, and letters that are not hex are skipped line by line. Bytes
    // that are not UTF-8 discard the whole file, even its valid line "10". Loading does not check
    // the code range: 0x1234 lies below code_start.
    const std::vector<Case> cases = {
        {"0x1234\n+1234\n 1234 \n-1234\n0x\n123456789\nxyz\n", {0x1234}},
        {"10\n\xC3\x28\n", {}},  // not UTF-8: nothing
        {"", {}},
    };
    for (const auto& c : cases) {
        dir.write("t.hints", c.text);
        auto hints = orvane_core::hints::load_interpreted_hints(dir / "t.so", code_start, code_end);
        EXPECT_EQ(as_record(hints).addresses(), c.addresses) << c.text;
        // Loading is no change: nothing is written back.
        hints->save();
        EXPECT_EQ(read_text(dir / "t.hints"), c.text);
    }
    auto missing = orvane_core::hints::load_interpreted_hints(dir / "none.so", code_start, code_end);
    EXPECT_TRUE(as_record(missing).addresses().empty());
}

TEST(CoreHints, RandomFilesLoad) {
    testkit::TempDir dir;
    // The fixed seed gives the same hundred files in each run.
    std::mt19937 random(4111);
    for (int round = 0; round < 100; ++round) {
        std::string text;
        const std::size_t length = random() % 300;
        // About three characters in four come from the 17 that hints are made of, so many lines
        // nearly parse; the rest are arbitrary bytes.
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(random() % 4 ? "0123456789aF\n#x+ "[random() % 17] : random() % 256);
        dir.write("r.hints", text);
        auto hints = orvane_core::hints::load_interpreted_hints(dir / "r.so", code_start, code_end);
        // Each address takes at least one character of text, which bounds the count whatever the
        // content.
        EXPECT_LE(as_record(hints).addresses().size(), text.size());
    }
}

// The machine's run loop drives the recorder: of the stretch before a native
// stop and the one after it, the first address each, saved when the machine
// goes.
TEST(CoreHints, TheRunLoopRecordsEachSideOfANativeStopAndTheDropSaves) {
    testkit::TempDir dir;
    const fs::path file = dir / "0004000000F1A200.hints";
    const std::uint32_t start = run_test::code_start;
    run_test::RunnerRecord record;
    {
        run_test::RunMachine m;
        // Native code only at start + 8, whose run stops at once.
        m.machine.runner = std::make_unique<run_test::FakeRunner>(
            record, std::vector<std::uint32_t>{start + 8},
            std::deque<run_test::ScriptedRun>{{.ticks = 0, .kind = orvane_core::NativeExitKind::Stopped}});
        m.machine.hints.replace(
            orvane_core::hints::load_interpreted_hints(dir / "0004000000F1A200.so", start, start + run_test::code_size));
        m.add_thread(start);
        // Four passes execute four instructions. The stop at start + 8 divides them, so the file
        // gets start and start + 12, but neither start + 4 nor start + 8.
        for (int pass = 0; pass < 4; ++pass) m.pass();
        ASSERT_EQ(m.interpreter.executed.size(), 4u);
        EXPECT_EQ(record.calls.size(), 1u);
        // The passes themselves write nothing; the file appears only when the block ends and the
        // machine is destroyed.
        EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_EQ(read_text(file), fmt::format("{}{:08X}\n{:08X}\n", comment, start, start + 12));
}

}  // namespace
