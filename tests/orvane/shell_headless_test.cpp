/*
 * Checks what make_app, start_emulator, run_headless, open_game and run give back, with the
 * emulated frames kept to none or replaced. pattern_app boots the test pattern, then a test reads
 * the machine's memory and registers, or plants a profile or fatal errors and looks for them in
 * the report of run_headless. A frame function passed to run_headless decides how a run ends, so
 * exits and faults need no title. One such function shares frames_seen with its test, which must
 * zero it before the run. The last test goes through orvane::run with an event loop that fails.
 */
#include <gtest/gtest.h>

#include <regex>

#include "orvane/app.h"
#include "orvane/game.h"
#include "orvane/headless.h"
#include "orvane/run.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/memory/physical.h"
#include "testkit/dump_builder.h"
#include "testkit/testkit.h"

namespace {

using orvane_core::FrameOutcome;

// Stops after make_app, unlike pattern_app, so no game is started and open_game can be tested from
// an app without one.
orvane::App test_app(orvane::cli::CommandLine line = {}) {
    return orvane::make_app(std::move(line), orvane::settings::default_settings(), std::nullopt,
                            std::chrono::steady_clock::now());
}

// The pattern drawn in software unless `hardware` asks for the GPU.
orvane::App pattern_app(bool hardware = false) {
    orvane::cli::CommandLine line;
    line.test_pattern = true;
    line.headless = 0;
    auto settings = orvane::settings::default_settings();
    // Set both ways, so the tests don't depend on what the default settings say about the GPU.
    settings.hardware_rasterizer = hardware;
    auto app = orvane::make_app(std::move(line), settings, std::nullopt, std::chrono::steady_clock::now());
    // An ASSERT can't be used here, since it returns without a value and this function returns an
    // app. Tests that go on to use the machine check app.game themselves.
    EXPECT_TRUE(orvane::start_emulator(app));
    return app;
}

// Asked for on a machine without a Vulkan driver, the pattern says why its
// 3D stays in software.
TEST(TestPattern, WithoutAVulkanDriverThe3DStaysInSoftware) {
    // The Vulkan loader takes its drivers from this variable instead of searching the system, so a
    // path that doesn't exist hides the real ones. It has to be set before pattern_app starts the
    // emulator.
    testkit::ScopedEnv drivers("VK_DRIVER_FILES", "/nonexistent/vulkan_icd.json");
    testkit::LogCapture log("info");
    auto app = pattern_app(true);
    ASSERT_TRUE(app.game && app.game->machine);
    EXPECT_EQ(app.game->machine->gpu.rasterizer, nullptr);
    EXPECT_TRUE(log.contains("the 3D can't draw on the GPU, "));
    EXPECT_FALSE(log.contains("the 3D draws on "));
}

TEST(StepTimesText, MeanAndLongest) {
    using std::chrono::microseconds;
    // The total over the count is the mean: 12000 µs / 4 = 3000 µs, shown as 3.0 ms. The longest,
    // 5260 µs, rounds to 5.3.
    EXPECT_EQ(orvane::step_times_text({microseconds(12000), microseconds(5260), 4}), "3.0 ms, at most 5.3");
    // A count of zero divides as one, so the total comes out as the mean and nothing is divided by
    // zero.
    EXPECT_EQ(orvane::step_times_text({microseconds(12000), microseconds(5260), 0}), "12.0 ms, at most 5.3");
}

TEST(MakeApp, ScaleZeroCountsAsOne) {
    auto settings = orvane::settings::default_settings();
    settings.scale = 0;
    auto app = orvane::make_app({}, settings, std::nullopt, std::chrono::steady_clock::now());
    EXPECT_EQ(app.applied_scale, 1u);
    orvane::cli::CommandLine line;
    line.scale = 3;
    // A scale on the command line wins over the one in the settings, which is still 0 here.
    EXPECT_EQ(orvane::make_app(line, settings, std::nullopt, std::chrono::steady_clock::now()).applied_scale, 3u);
}

TEST(TestPattern, BothScreensHoldTheirColour) {
    auto app = pattern_app();
    ASSERT_TRUE(app.game && app.game->machine);
    auto& machine = *app.game->machine;
    EXPECT_EQ(app.game->display_name, "test pattern");
    EXPECT_TRUE(app.paused);
    const auto& top = machine.gpu.framebuffers[0];
    const auto& bottom = machine.gpu.framebuffers[1];
    // 960 bytes are 240 pixels of four bytes, so a row in memory is a column of the 400 x 240
    // screen.
    EXPECT_EQ(top.stride, 960u);
    EXPECT_EQ(top.format, 0u);
    EXPECT_EQ(top.left0, top.right0);
    EXPECT_EQ(bottom.left0, bottom.right0);
    // The register mirror holds the same values.
    EXPECT_EQ(machine.gpu.mmio[0x11A], top.left0);
    EXPECT_EQ(machine.gpu.mmio[0x11B], top.right0);
    EXPECT_EQ(machine.gpu.mmio[0x124], 960u);
    EXPECT_EQ(machine.gpu.mmio[0x11C], 0u);
    EXPECT_EQ(machine.gpu.mmio[0x11E], 0u);
    EXPECT_EQ(machine.gpu.mmio[0x15A], bottom.left0);
    std::uint8_t pixel[4];
    // The last pixel of the top screen, at byte 383996 of 384000, shows that the fill reaches the
    // end.
    ASSERT_TRUE(orvane_core::memory::read_physical(machine.memory.physical, top.left0 + 400 * 240 * 4 - 4, pixel));
    EXPECT_EQ(std::vector<std::uint8_t>(pixel, pixel + 4), (std::vector<std::uint8_t>{0xFF, 0x28, 0x28, 0xDC}));
    ASSERT_TRUE(orvane_core::memory::read_physical(machine.memory.physical, bottom.left0, pixel));
    EXPECT_EQ(std::vector<std::uint8_t>(pixel, pixel + 4), (std::vector<std::uint8_t>{0xFF, 0xDC, 0x5A, 0x28}));
    EXPECT_EQ(bottom.stride, 960u);
    EXPECT_EQ(bottom.format, 0u);
    // Each screen's framebuffer takes its own pages: 400 x 240 and 320 x 240
    // pixels of four bytes, rounded up to whole pages.
    const auto& pages = machine.memory.physical.fcram_pages;
    // Counts the pages marked as taken in the range that a framebuffer covers. Pages are indexed
    // from fcram_base, so the physical address has to be made relative first.
    auto used_from = [&](std::uint32_t physical, std::uint32_t bytes) {
        const std::uint32_t first = (physical - orvane_core::memory::fcram_base) / orvane_core::memory::page_size;
        const std::uint32_t count = (bytes + orvane_core::memory::page_size - 1) / orvane_core::memory::page_size;
        return std::count(pages.begin() + first, pages.begin() + first + count, 1);
    };
    // 384000 bytes are 93.75 pages of 4096, so 94. The bottom's 307200 bytes are exactly 75, where
    // rounding up must not add one.
    EXPECT_EQ(used_from(top.left0, 400 * 240 * 4), 94);
    EXPECT_EQ(used_from(bottom.left0, 320 * 240 * 4), 75);
    auto used = std::count(pages.begin(), pages.end(), 1);
    // The total equals the sum only if the two framebuffers share no page and nothing else in
    // FCRAM is taken.
    EXPECT_EQ(used, 94 + 75);
}

int frames_seen = 0;
// Counts before comparing, so with the counter at zero the fifth call exits. Started from 5 or
// more it would not exit, and the run would go on to its frame limit.
FrameOutcome exits_on_fifth(orvane_core::Machine&) { return ++frames_seen == 5 ? FrameOutcome::Exited : FrameOutcome::Completed; }
// Two errors, so that the separator between them shows in the report.
FrameOutcome faults_at_once(orvane_core::Machine& machine) {
    machine.fatal_errors = {"a", "b"};
    return FrameOutcome::Faulted;
}

TEST(HeadlessReport, OutcomesTable) {
    {
        auto app = pattern_app();
        auto result = orvane::run_headless(app, 0);
        // The unit depends on how fast the machine is. In UTF-8 the µ is two bytes, which match as
        // part of an alternative but would not as one character in a bracket class.
        EXPECT_TRUE(std::regex_search(result.report, std::regex("^Completed after 0 frames in [0-9]+\\.[0-9]{2}(s|ms|µs|ns)\n")))
            << result.report;
        EXPECT_FALSE(result.faulted);
    }
    {
        auto app = pattern_app();
        frames_seen = 0;
        // The limit is 100, so a report of 5 shows that the outcome ended the run. The frame that
        // exits is counted.
        auto result = orvane::run_headless(app, 100, exits_on_fifth);
        EXPECT_TRUE(result.report.starts_with("Exited after 5 frames in ")) << result.report;
        EXPECT_NE(result.report.find(" MIPS, frame "), std::string::npos) << result.report;
        EXPECT_FALSE(result.faulted);
    }
    {
        auto app = pattern_app();
        auto result = orvane::run_headless(app, 100, faults_at_once);
        EXPECT_TRUE(result.report.starts_with("Faulted after 1 frames in ")) << result.report;
        EXPECT_NE(result.report.find("\nfatal errors: a; b\n"), std::string::npos) << result.report;
        EXPECT_TRUE(result.faulted);
        // No profile was set, so there are no hot lines even after a fault.
        EXPECT_EQ(result.report.find("  hot "), std::string::npos);
    }
}

TEST(MachineConfigFromSettings, Table) {
    auto settings = orvane::settings::default_settings();
    // Trimmed first, then cut to ten characters. Cutting first would leave only "Abcdefgh".
    settings.nickname = "  Abcdefghijkl  ";
    settings.stereo = orvane::settings::StereoMode::Anaglyph;
    // A percentage: 250 would be 2.5 and is held to 1.0.
    settings.depth_3d = 250;
    settings.recompiled = true;
    orvane::cli::CommandLine line;
    line.recompiled = "lib.so";
    line.rasterizer = orvane::cli::RasterizerChoice::Software;
    auto app = test_app(line);
    auto config = orvane::machine_config_from_settings(app, settings);
    EXPECT_EQ(config.user_name, "Abcdefghij");
    EXPECT_EQ(config.depth_3d, 1.0f);
    EXPECT_TRUE(config.recompiled);
    EXPECT_EQ(config.recompiled_path, std::filesystem::path("lib.so"));
    EXPECT_FALSE(config.hardware_rasterizer);

    // Nothing is left after trimming, so the name falls back to "Player".
    settings.nickname = " ";
    settings.stereo = orvane::settings::StereoMode::Off;
    // The interpreter flag beats both the setting and the library path, which are still set from
    // above.
    app.command_line.interpreter = true;
    config = orvane::machine_config_from_settings(app, settings);
    EXPECT_EQ(config.user_name, "Player");
    EXPECT_EQ(config.depth_3d, 0.0f);
    EXPECT_FALSE(config.recompiled);
    EXPECT_EQ(config.recompiled_path, std::nullopt);
}

TEST(OpenGame, MissingDumpAndAnotherTitle) {
    testkit::TempDir dir;
    auto app = test_app();
    auto missing = orvane::open_game(app, dir / "nope.3ds");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("could not open " + (dir / "nope.3ds").string() + ", "))
        << missing.error().message;
    EXPECT_FALSE(app.game.has_value());

    testkit::NcchSpec spec;
    // A well-formed dump with another title id, so the refusal is about the title and not about a
    // broken file.
    spec.program_id = spec.partition_id = 0x0004000000F1B200;
    spec.exheader = testkit::ExheaderSpec{};
    auto built = testkit::build_ncch(spec);
    auto other = dir.write("other.cxi", std::string(built.bytes.begin(), built.bytes.end()));
    auto refused = orvane::open_game(app, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "This build only supports the Japan, USA, and Europe/Australia releases of Fennix Clash.");
    EXPECT_FALSE(app.game.has_value());
}

TEST(HeadlessReport, ProfileLinesOnlyWithAProfile) {
    auto app = pattern_app();
    app.game->machine->profile.emplace();
    (*app.game->machine->profile)[{0, 0x00100000}] = 7;
    auto result = orvane::run_headless(app, 0);
    // A thread the machine does not have is named by its number.
    EXPECT_TRUE(result.report.ends_with("\n  hot thread 0 0x00100000 7\n")) << result.report;
}

// At most ten lines, the hottest first, ties in the profile's own order, and
// a thread the machine has is named by its name.
TEST(HeadlessReport, ProfileShowsTheTenHottestWithTiesInOrder) {
    auto app = pattern_app();
    auto& machine = *app.game->machine;
    // The pattern machine has no threads of its own, so this one gets the number 0 that the
    // profile keys below use.
    orvane_core::kernel::create_thread(machine.kernel, "main", 0x00100000, 0x10000000, 0, 0x30, 0);
    machine.profile.emplace();
    // Twelve entries, two more than are shown. The counts 2 and 1, at indexes 3 and 6, are the
    // lowest and drop out. The rest already stand in falling order, with ties by address.
    const std::uint64_t counts[] = {9, 9, 9, 2, 8, 8, 1, 7, 7, 3, 3, 3};
    for (std::uint32_t i = 0; i < 12; ++i) (*machine.profile)[{0, 0x00100000 + 4 * i}] = counts[i];
    auto result = orvane::run_headless(app, 0);
    std::string expected;
    for (std::uint32_t i : {0, 1, 2, 4, 5, 7, 8, 9, 10, 11}) {
        expected += fmt::format("  hot {:<8} 0x{:08X} {}\n", "main", 0x00100000 + 4 * i, counts[i]);
    }
    ASSERT_GE(result.report.size(), expected.size());
    EXPECT_EQ(result.report.substr(result.report.size() - expected.size()), expected) << result.report;
    // Two lines come before the ten hot ones. Comparing the tail alone would miss an eleventh hot
    // line above it.
    EXPECT_EQ(std::count(result.report.begin(), result.report.end(), '\n'), 2 + 10) << result.report;
}

// A run whose frames all completed still failed when the machine holds fatal
// errors (a title that jumped to unmapped code).
TEST(HeadlessReport, FatalErrorsWithoutAFaultStillFail) {
    auto app = pattern_app();
    app.game->machine->fatal_errors = {"branch to unmapped 0x50000000 (lr 0x00000000)"};
    auto result = orvane::run_headless(app, 0);
    EXPECT_TRUE(result.report.starts_with("Completed after 0 frames in ")) << result.report;
    // faulted follows the outcome of the frames alone, while failed also takes in the fatal
    // errors.
    EXPECT_FALSE(result.faulted);
    EXPECT_TRUE(result.failed);
    auto clean = pattern_app();
    EXPECT_FALSE(orvane::run_headless(clean, 0).failed);
}

}  // namespace

namespace {

class FailingLoop final : public orvane::EventLoop {
public:
    orvane::Result<void> run(orvane::App&) override { return std::unexpected(orvane::Error{"boom"}); }
};

// The factory itself succeeds, so the error can only come from the loop's run.
orvane::Result<std::unique_ptr<orvane::EventLoop>> failing_loop() { return std::make_unique<FailingLoop>(); }

TEST(RunWindowed, AnEventLoopThatFailsEndsWithItsText) {
    testkit::TempDir dir;
    // Keeps the run on temporary folders, so it neither reads nor changes the settings of whoever
    // runs the tests.
    testkit::ScopedEnv settings("FENNIX_CLASH_SETTINGS_PATH", (dir / "settings.toml").string());
    testkit::ScopedEnv app("APPDATA", (dir / "app").string());
    testkit::LogCapture capture("info");
    std::vector<std::string> args{"--data", (dir / "D").string()};
    testing::internal::CaptureStderr();
    int status = orvane::run(args, failing_loop);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("Fennix Clash: boom\n"), std::string::npos) << err;
}

}  // namespace
