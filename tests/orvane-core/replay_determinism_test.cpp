// A recorded match replays the same: the demo, which folds the pad into
// what it computes, is booted with a recording, run on scripted input, and
// booted again from the recording; the guest memory in use and VRAM agree
// frame by frame, and a changed button makes them part from that frame.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "boot_shell_fake.h"
#include "orvane_core/frame.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/machine.h"
#include "orvane_core/replay/recording.h"
#include "testkit/testkit.h"

#ifdef ORVANE_DEMO_3DS
namespace {

using namespace orvane_core;
namespace replay = orvane_core::replay;

constexpr int frames = 300;

// A on frames 10 to 40, the circle pad moving on 50 to 120, a touch on 200
// to 210.
ConsoleInput scripted(std::uint64_t frame) {
    ConsoleInput input;
    if (frame >= 10 && frame <= 40) input.buttons = 1;
    if (frame >= 50 && frame <= 120) {
        input.circle_x = static_cast<float>(frame - 50) / 70.0f;
        input.circle_y = -0.5f;
    }
    if (frame >= 200 && frame <= 210) {
        input.touch = std::pair<std::uint16_t, std::uint16_t>{static_cast<std::uint16_t>(frame - 100), 120};
    }
    return input;
}

// The pages of FCRAM in use, then VRAM.
std::uint32_t memory_crc(const Machine& machine) {
    const memory::PhysicalMemory& physical = machine.memory.physical;
    uLong crc = crc32(0, nullptr, 0);
    for (std::size_t page = 0; page < physical.fcram_pages.size(); ++page) {
        if (physical.fcram_pages[page] != 1) continue;
        crc = crc32(crc, physical.fcram.data() + page * memory::page_size, memory::page_size);
    }
    crc = crc32(crc, physical.vram.data(), static_cast<uInt>(physical.vram.size()));
    return static_cast<std::uint32_t>(crc);
}

struct Booted {
    Booted() { shell.config.data_folder = data.path(); }
    testkit::TempDir data;
    boot_test::FakeShell shell;
    testkit::FakeClock clock;
};

// Runs the booted demo, each frame's input from `input`; a checksum after
// every frame.
std::vector<std::uint32_t> run(Booted& b, const std::function<ConsoleInput(std::uint64_t)>& input, int count) {
    std::vector<std::uint32_t> sums;
    loader::RunningGame& game = *b.shell.running;
    Machine& machine = *game.machine;
    for (int frame = 0; frame < count; ++frame) {
        const ConsoleInput in = input(machine.frame_count);
        if (game.recording) replay::record_input_frame(*game.recording, in);
        machine.input = in;
        EXPECT_EQ(run_frame(machine), FrameOutcome::Completed) << frame;
        sums.push_back(memory_crc(machine));
    }
    return sums;
}

// The replay's input for a frame, as the shell takes it: every entry whose
// frame has come applies in turn.
std::function<ConsoleInput(std::uint64_t)> played(replay::InputReplay& replay) {
    return [&replay](std::uint64_t frame) {
        while (replay.cursor < replay.changes.size() && replay.changes[replay.cursor].first <= frame) {
            replay.current = replay.changes[replay.cursor].second;
            replay.cursor += 1;
        }
        return replay.current;
    };
}

TEST(ReplayDeterminism, TheDemoReplaysItsRecordingFrameByFrame) {
    testkit::TempDir dir;
    const auto path = dir / "match.txt";
    std::vector<std::uint32_t> recorded;
    std::uint64_t clock = 0;
    {
        Booted b;
        b.shell.recording = path;
        ASSERT_TRUE(loader::boot_title(b.shell, ORVANE_DEMO_3DS, b.clock).has_value());
        ASSERT_TRUE(b.shell.running->recording.has_value());
        clock = b.shell.machine().rtc_base_ms;
        recorded = run(b, scripted, frames);
        EXPECT_NE(b.shell.machine().guest_output.find("demo: input "), std::string::npos)
            << "the demo saw the input";
    }  // dropping the game finishes the recording

    auto read = replay::read_input_replay(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->clock_ms, clock);
    EXPECT_EQ(read->end_frame, std::uint64_t{frames});

    {
        Booted b;
        b.shell.replay = path;
        ASSERT_TRUE(loader::boot_title(b.shell, ORVANE_DEMO_3DS).has_value());
        EXPECT_EQ(b.shell.machine().rtc_base_ms, clock);
        replay::InputReplay replay = *b.shell.running->replay;
        EXPECT_EQ(run(b, played(replay), frames), recorded);
    }

    // One button more on frame 30.
    replay::InputReplay changed = *read;
    changed.changes.push_back({30, scripted(30)});
    changed.changes.back().second.buttons |= 0x2;
    changed.changes.push_back({31, scripted(31)});
    std::stable_sort(changed.changes.begin(), changed.changes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    {
        Booted b;
        b.shell.config.fixed_clock_ms = clock;
        ASSERT_TRUE(loader::boot_title(b.shell, ORVANE_DEMO_3DS).has_value());
        const std::vector<std::uint32_t> sums = run(b, played(changed), 40);
        EXPECT_TRUE(std::equal(sums.begin(), sums.begin() + 30, recorded.begin()));
        std::size_t first = 0;
        while (first < sums.size() && sums[first] == recorded[first]) ++first;
        EXPECT_TRUE(first == 30 || first == 31) << first;
        for (std::size_t i = first; i < sums.size(); ++i) EXPECT_NE(sums[i], recorded[i]) << i;
    }
}

}  // namespace
#endif
