// Input recordings: the writer's lines and flushes, the float and number
// forms, the reader's rules one row each, and writers that fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/replay/recording.h"
#include "orvane_core/replay/text_numbers.h"
#include "platform/file.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_core;
namespace replay = orvane_core::replay;

// Takes `room` bytes, then refuses every write; counts flushes.
struct FailingWriter : replay::RecordingWriter {
    // `text` is borrowed, so the string must outlive the writer; the tests declare it before the
    // recording that owns the writer.
    explicit FailingWriter(std::size_t room, std::string* text) : room(room), text(text) {}
    std::expected<void, std::string> write(std::string_view more) override {
        // A refused piece leaves neither bytes in `text` nor a mark on `room`, so a shorter piece
        // can still fit after a longer one failed.
        if (more.size() > room) return std::unexpected(std::string("the disk is full"));
        room -= more.size();
        text->append(more);
        return {};
    }
    std::expected<void, std::string> flush() override {
        ++*flushes;
        return {};
    }
    std::size_t room;
    std::string* text;
    // Shared so that a test can keep a copy and go on counting after the writer itself has moved
    // into the recording.
    std::shared_ptr<int> flushes = std::make_shared<int>(0);
};

// An input that differs from the default in its buttons alone.
ConsoleInput pressed(std::uint32_t buttons) {
    ConsoleInput input;
    input.buttons = buttons;
    return input;
}

// Opens the file anew, so while a recording is still running it shows just what has been flushed.
// A failed read marks the test and gives an empty string, so the caller's comparison can go on.
std::string read_back(const std::filesystem::path& path) {
    auto text = platform::read_text_file(path);
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string{};
}

TEST(InputRecording, WritesTheClockChangedFramesAndTheEnd) {
    testkit::TempDir dir;
    const auto path = dir / "r.txt";
    {
        auto recording = replay::start_input_recording(path, 123);
        ASSERT_TRUE(recording.has_value()) << recording.error();
        EXPECT_EQ(read_back(path), "clock 123\n") << "the first line is flushed at once";
        replay::record_input_frame(*recording, pressed(0));
        replay::record_input_frame(*recording, pressed(1));
        // The same input as the frame before writes no line but still counts as a frame, hence
        // \"end 3\" after two input lines.
        replay::record_input_frame(*recording, pressed(1));
        EXPECT_EQ(read_back(path), "clock 123\n") << "nothing more before 60 frames";
        ASSERT_TRUE(replay::finish_input_recording(*recording).has_value());
        // Finishing twice succeeds and adds nothing: the text read back below, after the recording
        // has also been dropped, holds a single end line.
        ASSERT_TRUE(replay::finish_input_recording(*recording).has_value());
    }
    EXPECT_EQ(read_back(path),
              "clock 123\n0 0 0.0 0.0 -1 -1 0.0 0.0 0.0 0.0\n1 1 0.0 0.0 -1 -1 0.0 0.0 0.0 0.0\nend 3\n");
}

TEST(InputRecording, WhichFramesWriteALine) {
    struct Case {
        std::string label;
        std::vector<ConsoleInput> frames;
        std::size_t lines;  // input lines written
    };
    // NaN compares unequal even to itself, so each frame that holds one counts as changed.
    ConsoleInput nan = pressed(0);
    nan.tilt_x = std::numeric_limits<float>::quiet_NaN();
    ConsoleInput untouched_moved = pressed(0);  // touch positions of untouched inputs are not compared
    ConsoleInput touched = pressed(0);
    touched.touch = std::pair<std::uint16_t, std::uint16_t>{10, 20};
    // Differs from `touched` by one pixel in x, which is enough for a line of its own.
    ConsoleInput touched_elsewhere = touched;
    touched_elsewhere.touch = std::pair<std::uint16_t, std::uint16_t>{11, 20};
    // The first frame gets a line even when nothing is pressed, so three idle frames give one
    // line. Frames are compared by value and not by bits: -0.0 after 0.0 is no change.
    const std::vector<Case> cases = {
        {"nothing ever pressed", {pressed(0), pressed(0), pressed(0)}, 1},
        {"a NaN is never equal", {nan, nan, nan, nan}, 4},
        {"an untouched screen", {untouched_moved, pressed(0)}, 1},
        {"a touch beginning, held, moved", {pressed(0), touched, touched, touched_elsewhere}, 3},
        {"-0.0 equals 0.0", {pressed(0), [] { ConsoleInput i; i.circle_x = -0.0f; return i; }()}, 1},
    };
    for (const Case& c : cases) {
        std::string text;
        // A megabyte of room is far more than these few lines need, so no write is refused here.
        auto recording = replay::start_input_recording(std::make_unique<FailingWriter>(1 << 20, &text), 0);
        ASSERT_TRUE(recording.has_value());
        for (const ConsoleInput& input : c.frames) replay::record_input_frame(*recording, input);
        // Finishing comes before the count because the end line is part of it.
        ASSERT_TRUE(replay::finish_input_recording(*recording).has_value());
        const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        // The clock line and the end line are taken off. The touch case writes the idle frame, the
        // touch beginning and the touch moved, so 5 line feeds less 2 give 3.
        EXPECT_EQ(lines - 2, c.lines) << c.label << "\n" << text;
    }
}

TEST(InputRecording, FlushesEverySixtyFrames) {
    std::string text;
    auto owned = std::make_unique<FailingWriter>(1 << 20, &text);
    // The copy has to be taken before `owned` is moved away in the next step.
    auto flushes = owned->flushes;
    auto recording = replay::start_input_recording(std::move(owned), 0);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(*flushes, 1);
    for (std::uint32_t frame = 0; frame < 130; ++frame) replay::record_input_frame(*recording, pressed(frame));
    // One flush for the clock line, then one at 60 frames and one at 120; the last 10 of the 130
    // frames are not flushed yet.
    EXPECT_EQ(*flushes, 3);
}

TEST(InputRecording, FloatsAreWrittenShortAndReadBackBitEqual) {
    struct Case {
        float value;
        std::string text;
    };
    // Each text has the fewest digits that still read back to the same float, and a whole number
    // keeps its \".0\". The rows on both sides of a limit show where the form changes: 1e15 is
    // written out and 1e16 takes an exponent, 0.0001 is written out and the next float below it
    // takes one.
    const std::vector<Case> cases = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {-0.5f, "-0.5"},
        {0.70710677f, "0.70710677"},
        {100.0f, "100.0"},
        {123.25f, "123.25"},
        {1e15f, "1000000000000000.0"},
        {1e16f, "1e16"},
        {1.5e-7f, "1.5e-7"},
        {1e-4f, "0.0001"},
        {std::nextafter(1e-4f, 0.0f), "9.999999e-5"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replay::format_f32(c.value), c.text);
        auto back = replay::parse_f32(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        // Compared as bits, since == would take -0.0 for 0.0 and miss a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(c.value)) << c.text;
    }
    // NaN is kept out of the table because its bits are not promised to survive, just that it
    // reads back as some NaN.
    EXPECT_EQ(replay::format_f32(std::numeric_limits<float>::quiet_NaN()), "NaN");
    auto nan = replay::parse_f32("NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_EQ(replay::parse_f32("+0.5"), 0.5f);
    // One leading plus is allowed, a second sign is not. 1e39 is above the largest float, about
    // 3.4e38, and is refused instead of becoming infinity.
    for (const char* bad : {"", "+", "+-1", "1.0x", "0x1p3", "1e39", " 1"}) {
        EXPECT_FALSE(replay::parse_f32(bad).has_value()) << bad;
    }
}

TEST(InputRecording, NumberFields) {
    EXPECT_EQ(replay::parse_u64("+5"), 5u);
    EXPECT_EQ(replay::parse_u64("0005"), 5u);
    // The largest 64-bit value; the same number plus one is among the refused texts below.
    EXPECT_EQ(replay::parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(replay::parse_hex_u32("+1A"), 0x1Au);
    EXPECT_EQ(replay::parse_hex_u32("ffffffff"), 0xFFFFFFFFu);
    // Nine digits pass because the limit is on the value, not on the length: 100000000 in hex is 2
    // to the 32nd and is refused below.
    EXPECT_EQ(replay::parse_hex_u32("000000001"), 1u);
    EXPECT_EQ(replay::parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(replay::parse_i32("+7"), 7);
    for (const char* bad : {"", "-1", "18446744073709551616", "1 ", "++1"}) {
        EXPECT_FALSE(replay::parse_u64(bad).has_value()) << bad;
    }
    for (const char* bad : {"0x1A", "100000000", "-1", "g"}) EXPECT_FALSE(replay::parse_hex_u32(bad).has_value()) << bad;
    // The first two are one step outside the 32-bit range on either side; the sign rows show that
    // just one sign may stand in front.
    for (const char* bad : {"2147483648", "-2147483649", "-+1", "+-1", "1.0"}) {
        EXPECT_FALSE(replay::parse_i32(bad).has_value()) << bad;
    }
}

// One recording text and the outcome the reader must give; the error is compared whole, not by a
// part of it.
struct ReaderCase {
    std::string label;
    std::string text;
    std::string error;  // empty: accepted
};

TEST(InputReplay, ReaderRules) {
    // A line with all ten fields, the form the writer makes; the last case cuts off its line feed.
    const std::string line = "0 0 0.0 0.0 -1 -1 0.0 0.0 0.0 0.0\n";
    // An input line has six, eight or ten fields, and a line that breaks a rule is repeated in the
    // error, so an empty one leaves nothing after the comma. The end is a count of frames and must
    // exceed the last input's frame: input on frame 4 goes with \"end 5\", input on frame 5 does
    // not.
    const std::vector<ReaderCase> cases = {
        {"an empty file", "", "bad recording, empty"},
        {"a capital C", "Clock 1\n", "bad recording, no clock"},
        {"two spaces after clock", "clock  5\n", ""},
        {"a clock that is no number", "clock five\n", "bad recording, no clock"},
        {"six fields", "clock 1\n0 1 0.5 0.5 3 4\n", ""},
        {"eight fields", "clock 1\n0 1 0.5 0.5 3 4 0.25 0.25\n", ""},
        {"seven fields", "clock 1\n0 1 0.5 0.5 3 4 0.25\n", "bad recording, 0 1 0.5 0.5 3 4 0.25"},
        {"buttons with a 0x", "clock 1\n0 0x1A 0.0 0.0 -1 -1\n", "bad recording, 0 0x1A 0.0 0.0 -1 -1"},
        {"buttons of nine digits", "clock 1\n0 100000000 0.0 0.0 -1 -1\n", "bad recording, 0 100000000 0.0 0.0 -1 -1"},
        {"buttons with leading zeros", "clock 1\n0 000000001 0.0 0.0 -1 -1\n", ""},
        {"an end before the last input", "clock 1\n5 0 0.0 0.0 -1 -1\nend 5\n",
         "bad recording, end marker precedes the last input"},
        {"an end after the last input", "clock 1\n4 0 0.0 0.0 -1 -1\nend 5\n", ""},
        {"an end that is no number", "clock 1\nend x\n", "bad recording, invalid end marker"},
        {"text after the end", "clock 1\nend 1\n\n  \nmore\n", "bad recording, data after the end marker"},
        {"empty lines after the end", "clock 1\nend 1\n\n  \n", ""},
        {"an empty line before the end", "clock 1\n\nend 1\n", "bad recording, "},
        {"CRLF lines", "clock 1\r\n" + std::string("0 0 0.0 0.0 -1 -1\r\nend 1\r\n"), ""},
        {"a line without its line feed", "clock 1\n" + line.substr(0, line.size() - 1), ""},
    };
    for (const ReaderCase& c : cases) {
        auto read = replay::parse_input_replay(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read.has_value()) << c.label << ": " << (read ? "" : read.error());
        } else {
            // Stops the test here, because there is no error to read from a recording that was
            // accepted.
            ASSERT_FALSE(read.has_value()) << c.label;
            EXPECT_EQ(read.error(), c.error) << c.label;
        }
    }
}

TEST(InputReplay, ReadValues) {
    // A six-field line and a ten-field line together, with plus signs, leading zeros and bare hex
    // digits in the number fields.
    auto read = replay::parse_input_replay("clock +0042\n0 +1A 0.5 -0.5 -1 5\n3 ff 0 0 7 8 0.25 -0.25 1.0 -1.0\n");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->clock_ms, 42u);
    EXPECT_FALSE(read->end_frame.has_value()) << "a replay without end";
    ASSERT_EQ(read->changes.size(), 2u);
    const ConsoleInput& first = read->changes[0].second;
    // Buttons are read as hex, so \"+1A\" is 26.
    EXPECT_EQ(first.buttons, 0x1Au);
    EXPECT_EQ(first.circle_y, -0.5f);
    EXPECT_FALSE(first.touch.has_value()) << "touch x -1 with y 5 is untouched";
    // The six-field line has no tilt, which then stays at zero.
    EXPECT_EQ(first.tilt_x, 0.0f);
    const auto& [frame, second] = read->changes[1];
    // Entries carry their own frame number; frames 1 and 2 have none because nothing was written
    // for them.
    EXPECT_EQ(frame, 3u);
    EXPECT_EQ(second.touch, (std::pair<std::uint16_t, std::uint16_t>{7, 8}));
    // The last four fields are tilt x, tilt y, C-stick x and C-stick y; the four different values
    // would show a swap.
    EXPECT_EQ(second.tilt_y, -0.25f);
    EXPECT_EQ(second.c_stick_x, 1.0f);
    EXPECT_EQ(second.c_stick_y, -1.0f);
}

TEST(InputReplay, ARecordingReadsBackAsItsInputs) {
    testkit::TempDir dir;
    const auto path = dir / "r.txt";
    std::vector<ConsoleInput> frames(5);
    frames[1].buttons = 0x401;
    frames[2] = frames[1];
    // A touch in the corner at 0, 0 must stay distinct from no touch, which is written as -1 -1.
    frames[2].touch = std::pair<std::uint16_t, std::uint16_t>{0, 0};
    frames[3].circle_x = 0.70710677f;
    frames[3].c_stick_y = -1e-7f;
    frames[4] = frames[3];
    {
        auto recording = replay::start_input_recording(path, 99);
        ASSERT_TRUE(recording.has_value());
        // Nothing finishes the recording by hand: leaving the scope does, and the end frame
        // checked below comes from that.
        for (const ConsoleInput& input : frames) replay::record_input_frame(*recording, input);
    }
    auto read = replay::read_input_replay(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->clock_ms, 99u);
    EXPECT_EQ(read->end_frame, 5u);
    // Five frames give four entries, since frame 4 repeats frame 3.
    ASSERT_EQ(read->changes.size(), 4u);
    // Each entry is looked up by its frame number, not by its place in the list.
    for (const auto& [frame, input] : read->changes) EXPECT_EQ(input, frames[frame]) << frame;
    EXPECT_EQ(read->path, path);
}

TEST(InputReplay, AMissingFileIsItsError) {
    testkit::TempDir dir;
    auto read = replay::read_input_replay(dir / "gone.txt");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "No such file or directory");
}

TEST(InputRecordingFailures, AMissingFolderKeepsNothingOpen) {
    testkit::TempDir dir;
    auto recording = replay::start_input_recording(dir / "missing" / "r.txt", 1);
    ASSERT_FALSE(recording.has_value());
    EXPECT_EQ(recording.error(), "No such file or directory");
    // Starting a recording does not create the parent folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(InputRecordingFailures, AFailingWriterIsLoggedPerLineAndReportedAtTheEnd) {
    testkit::LogCapture log;
    std::string text;
    auto recording = replay::start_input_recording(std::make_unique<FailingWriter>(100, &text), 7);
    ASSERT_TRUE(recording.has_value());
    // The buttons change on each frame, so all six frames try to write a line.
    for (std::uint32_t frame = 0; frame < 6; ++frame) replay::record_input_frame(*recording, pressed(frame));
    // "clock 7\n" and two lines of 35 bytes fit in 100; four lines fail.
    std::size_t failed = 0;
    for (const std::string& message : log.messages(replay::log_target)) {
        // Each matching message adds one and other messages add zero.
        failed += message == "could not write to the input recording";
    }
    EXPECT_EQ(failed, 4u);
    // Finishing reports the earlier write failure although its own line is accepted: what room is
    // left is too short for an input line but enough for the six bytes of the end line.
    auto finished = replay::finish_input_recording(*recording);
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), "could not write to the input recording, the disk is full");
    // The end line still fitted; the lines lost make the recording unusable.
    EXPECT_EQ(text, "clock 7\n0 0 0.0 0.0 -1 -1 0.0 0.0 0.0 0.0\n1 1 0.0 0.0 -1 -1 0.0 0.0 0.0 0.0\nend 6\n");
}

TEST(InputRecordingFailures, DroppingARecordingThatCannotFinishWarns) {
    testkit::LogCapture log;
    {
        std::string text;
        // The clock line takes 8 of the 9 bytes, so starting succeeds and both the input line and
        // the end line are refused.
        auto recording = replay::start_input_recording(std::make_unique<FailingWriter>(9, &text), 7);
        ASSERT_TRUE(recording.has_value());
        replay::record_input_frame(*recording, pressed(0));
    }
    // A destructor has no result to return, so the failure shows up in the log alone.
    EXPECT_TRUE(log.contains("could not finish the input recording: could not write to the input recording, "
                             "the disk is full"));
}

}  // namespace
