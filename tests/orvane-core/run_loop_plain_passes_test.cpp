// Plain interpreted passes fused into one inner loop change nothing: titles
// run frame by frame with the inner loop and with every pass going the whole
// way give the same state, output, log and device-tick times after every
// frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "boot_shell_fake.h"
#include "orvane_core/frame.h"
#include "orvane_core/loader/boot.h"
#include "platform/file.h"
#include "testkit/testkit.h"

namespace {

using namespace boot_test;
using namespace orvane_core;

#if defined(ORVANE_DEMO_3DS) && defined(ORVANE_SORT_TITLE)

// A booted title with sampling on and its device ticks' times kept.
struct TitleRun {
    explicit TitleRun(const char* dump, bool fused) {
        shell.config.data_folder = data.path();
        auto booted = loader::boot_title(shell, dump);
        if (!booted) {
            ADD_FAILURE() << booted.error().message;
            return;
        }
        Machine& m = machine();
        m.fuse_plain_passes = fused;
        m.profile.emplace();
        auto csnd_tick = m.devices.csnd_tick;
        m.devices.csnd_tick = [this, csnd_tick](Machine& machine) {
            device_ticks.push_back(machine.ticks);
            if (csnd_tick) csnd_tick(machine);
        };
    }
    Machine& machine() { return shell.machine(); }

    testkit::TempDir data;
    FakeShell shell;
    std::vector<std::uint64_t> device_ticks;
};

// Every mapped byte, through the full read table.
std::uint64_t memory_checksum(const memory::Memory& memory) {
    std::uint64_t hash = 0xCBF29CE484222325;
    for (const auto& [start, mapping] : memory.mappings) {
        for (std::uint32_t offset = 0; offset < mapping.size; offset += memory::page_size) {
            const std::uint8_t* page = memory.full_read_pages[(start + offset) >> 12];
            if (page == nullptr) continue;
            for (std::uint32_t i = 0; i < memory::page_size; ++i) hash = (hash ^ page[i]) * 0x100000001B3;
        }
    }
    return hash;
}

// The lines logged since the last call, each run's own data folder named
// alike.
std::vector<std::string> take_log(testkit::LogCapture& log, const std::filesystem::path& data_folder) {
    const std::string folder = data_folder.string();
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        std::string line = record.target + " " + record.message;
        for (std::size_t at = line.find(folder); at != std::string::npos; at = line.find(folder, at)) {
            line.replace(at, folder.size(), "<data>");
        }
        lines.push_back(std::move(line));
    }
    log.clear();
    return lines;
}

void expect_same(Machine& fused, Machine& whole) {
    EXPECT_EQ(fused.ticks, whole.ticks);
    EXPECT_EQ(fused.interpreted_count, whole.interpreted_count);
    EXPECT_EQ(fused.cpu, whole.cpu);
    EXPECT_EQ(fused.guest_output, whole.guest_output);
    EXPECT_EQ(fused.pc_history, whole.pc_history);
    EXPECT_EQ(fused.pc_history_position, whole.pc_history_position);
    EXPECT_EQ(fused.profile, whole.profile);
    EXPECT_EQ(fused.profile_samples, whole.profile_samples);
    EXPECT_EQ(fused.frame_deadline, whole.frame_deadline);
    EXPECT_EQ(fused.device_deadline, whole.device_deadline);
    EXPECT_EQ(fused.slice_deadline, whole.slice_deadline);
    EXPECT_EQ(fused.spin_next_probe, whole.spin_next_probe);
    EXPECT_EQ(fused.spin_backoff, whole.spin_backoff);
    EXPECT_EQ(fused.spin_skipped_ticks, whole.spin_skipped_ticks);
    EXPECT_EQ(fused.spin_snapshot.has_value(), whole.spin_snapshot.has_value());
    EXPECT_EQ(fused.kernel.current, whole.kernel.current);
    EXPECT_EQ(fused.kernel.reschedule, whole.kernel.reschedule);
    EXPECT_EQ(fused.unmapped_seen, whole.unmapped_seen);
    EXPECT_EQ(fused.undefined_seen, whole.undefined_seen);
    EXPECT_EQ(fused.fatal_errors, whole.fatal_errors);
    EXPECT_EQ(memory_checksum(fused.memory), memory_checksum(whole.memory));
}

std::string expected_output(const char* title) {
    auto text = platform::read_file(std::filesystem::path{ORVANE_GUEST_SOURCES} / title / "expected_output.txt");
    return text ? std::string(text->begin(), text->end()) : std::string{};
}

TEST(PlainPasses, TitlesRunTheSameWithAndWithoutTheInnerLoop) {
    struct Case {
        const char* name;
        const char* dump;
        int frames;
        bool polls;  // loop detection skips time in it
    };
    const Case cases[] = {
        {"demo", ORVANE_DEMO_3DS, 40, false},
        {"sort", ORVANE_SORT_TITLE, 200, false},
        {"sort-thumb", ORVANE_SORT_THUMB_TITLE, 200, false},
        {"threads", ORVANE_THREADS_TITLE, 200, true},
    };
    // The generated shared font is drawn once a process and logs its making
    // only then: a first demo run draws it, so the compared runs log alike.
    {
        TitleRun warm(ORVANE_DEMO_3DS, false);
        ASSERT_TRUE(warm.shell.running);
        for (int frame = 0; frame < 40; ++frame) {
            if (run_frame(warm.machine()) != FrameOutcome::Completed) break;
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture log("info");
        TitleRun fused(c.dump, true);
        TitleRun whole(c.dump, false);
        ASSERT_TRUE(fused.shell.running && whole.shell.running);
        log.clear();

        FrameOutcome outcome = FrameOutcome::Completed;
        for (int frame = 0; frame < c.frames && outcome == FrameOutcome::Completed; ++frame) {
            SCOPED_TRACE(frame);
            outcome = run_frame(fused.machine());
            std::vector<std::string> fused_log = take_log(log, fused.data.path());
            EXPECT_EQ(run_frame(whole.machine()), outcome);
            EXPECT_EQ(take_log(log, whole.data.path()), fused_log);
            EXPECT_EQ(fused.device_ticks, whole.device_ticks);
            expect_same(fused.machine(), whole.machine());
            if (testing::Test::HasFailure()) return;
        }
        Machine& m = fused.machine();
        if (c.name == std::string_view{"demo"}) {
            EXPECT_EQ(outcome, FrameOutcome::Completed);
        } else {
            EXPECT_EQ(outcome, FrameOutcome::Exited);
            EXPECT_EQ(m.guest_output, expected_output(c.name));
        }
        EXPECT_EQ(m.spin_skipped_ticks != 0, c.polls);
    }
}

#endif

}  // namespace
