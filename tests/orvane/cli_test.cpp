/*
 * Checks how command-line arguments become settings, a request for help or an error, and how the
 * data folder, old saves and the file manager are handled. The parser tests pass argument lists
 * straight to the parser and compare either a short text of the outcome or the parsed fields. The
 * folder tests work on real files in temporary directories, override environment variables for the
 * length of a scope, and read the log for what was reported.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "orvane/cli/command_line.h"
#include "orvane/data_folder.h"
#include "platform/file.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane::cli;

// Flattens the outcome so that one table can hold all three kinds. A parsed line becomes just
// "ok", so its values need a test of their own.
std::string outcome_text(const ParseOutcome& outcome) {
    if (std::holds_alternative<HelpRequested>(outcome)) return "help";
    if (const auto* error = std::get_if<UsageError>(&outcome)) return "error: " + error->message;
    return "ok";
}

TEST(CommandLineParse, OutcomesTable) {
    struct Case {
        std::vector<std::string> args;
        std::string outcome;
    };
    // Arguments are read from left to right and the first help or error decides: "-h" before
    // "--bogus" gives help, the other way round "--bogus" is the error. An option that needs a
    // value takes the next argument even with a leading dash, so "-3" is a bad scale and not an
    // unknown option. 4294967296 is 2 to the 32nd, one more than 32 bits can hold.
    const Case cases[] = {
        {{}, "ok"},
        {{"--help"}, "help"},
        {{"-h", "--bogus"}, "help"},
        {{"--bogus", "--help"}, "error: unknown option '--bogus'"},
        {{"-"}, "error: unknown option '-'"},
        {{"a", "b"}, "error: only one game path may be given"},
        {{"--game=a", "--game", "b"}, "error: only one game path may be given"},
        {{"a", "--game"}, "error: --game needs a path"},
        {{"--game="}, "error: --game needs a path"},
        {{""}, "error: the game path is empty"},
        {{"--game", ""}, "error: the game path is empty"},
        {{"--headless", "1", ""}, "error: the game path is empty"},
        {{"--scale", "-3"}, "error: '-3' is not a scale"},
        {{"--scale", "4294967296"}, "error: '4294967296' is not a scale"},
        {{"--scale", ""}, "error: '' is not a scale"},
        {{"--scale"}, "error: --scale needs a value"},
        {{"--headless", "x"}, "error: 'x' is not a frame count"},
        {{"--headless"}, "error: --headless needs a frame count"},
        {{"--rasterizer", "GPU"}, "error: unknown rasterizer 'GPU'"},
        {{"--renderer", "metal"}, "error: unknown renderer 'metal'"},
        {{"--renderer", ""}, "error: unknown renderer ''"},
        {{"--recompiled"}, "error: --recompiled needs a path"},
        {{"--data"}, "error: --data needs a directory"},
        {{"--headless", "0", "--test-pattern", "--scale", "+3"}, "ok"},
    };
    for (const auto& c : cases) {
        // The arguments are printed on failure because the rows have no names.
        EXPECT_EQ(outcome_text(parse_command_line(c.args)), c.outcome) << testing::PrintToString(c.args);
    }
}

TEST(CommandLineParse, ValuesAndFlags) {
    // 18446744073709551615 is the largest 64-bit value, so the frame count must be parsed at full
    // width. "--mute" and "-d" stand where a value is expected.
    std::vector<std::string> args{"--game", "--mute", "--scale", "+3", "--headless", "18446744073709551615",
                                  "--renderer", "VK", "--rasterizer", "cpu", "--data", "-d", "--recompiled", "r.so",
                                  "--fullscreen", "--new3ds", "--profile", "--interpreter", "--prepare",
                                  "--test-pattern", "--scale", "0"};
    auto outcome = parse_command_line(args);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(outcome)) << outcome_text(outcome);
    const auto& line = std::get<CommandLine>(outcome);
    EXPECT_EQ(line.game, "--mute");  // a value is taken unchanged, even with a leading "-"
    // Stays off because "--mute" was used up as the game path.
    EXPECT_FALSE(line.mute);
    EXPECT_EQ(line.scale, 0u);        // the last one given
    EXPECT_EQ(line.headless, 18446744073709551615ull);
    EXPECT_EQ(line.renderer, Renderer::Vulkan);
    EXPECT_EQ(line.rasterizer, RasterizerChoice::Software);
    EXPECT_EQ(line.data, "-d");
    EXPECT_EQ(line.recompiled, "r.so");
    EXPECT_TRUE(line.fullscreen && line.new3ds && line.profile && line.interpreter && line.prepare &&
                line.test_pattern);
}

TEST(CommandLineParse, RendererNames) {
    // Names match in any case, and several spellings lead to one renderer.
    EXPECT_EQ(parse_renderer("Software"), Renderer::Software);
    EXPECT_EQ(parse_renderer("NONE"), Renderer::Software);
    EXPECT_EQ(parse_renderer("null"), Renderer::Software);
    EXPECT_EQ(parse_renderer("OpenGL"), Renderer::OpenGl);
    EXPECT_EQ(parse_renderer("gl"), Renderer::OpenGl);
    EXPECT_EQ(parse_renderer("vulkan"), Renderer::Vulkan);
    // Spaces are not trimmed, so this is an unknown name.
    EXPECT_EQ(parse_renderer(" vk"), std::nullopt);
}

TEST(DataFolder, GivenThenKnownFolderThenNone) {
    testkit::ScopedEnv app("APPDATA", "/x");
    // A folder given by the caller wins over the environment and is returned as it is, with
    // nothing appended.
    EXPECT_EQ(orvane::data_folder(std::filesystem::path("D")), std::filesystem::path("D"));
    EXPECT_EQ(orvane::data_folder(std::nullopt), std::filesystem::path("/x/fennix-clash"));
    // An empty variable counts as not set, so with all three out of use there is no folder to
    // return.
    testkit::ScopedEnv empty("APPDATA", ""), xdg("XDG_DATA_HOME", std::nullopt), home("HOME", "");
    EXPECT_EQ(orvane::data_folder(std::nullopt), std::nullopt);
    // The number is written as 16 upper-case hex digits, with its leading zeros kept.
    EXPECT_EQ(orvane::replays_folder("D", 0x0004000000F1A300), std::filesystem::path("D/replays/0004000000F1A300"));
}

TEST(OldSaves, CopiedOnceAndTheSourceStays) {
    testkit::TempDir dir;
    dir.write("cwd/user/a/b.txt", "save");
    testkit::LogCapture capture;
    orvane::move_old_saves(dir / "D", dir / "cwd");
    EXPECT_EQ(platform::read_text_file(dir / "D/user/a/b.txt").value(), "save");
    EXPECT_EQ(platform::read_text_file(dir / "cwd/user/a/b.txt").value(), "save");
    EXPECT_TRUE(capture.contains("copied the saves in ./user to " + (dir / "D/user").string() +
                                 ", the old ones stay as they were"));
    // A file added after the first copy must not follow on the second call, so a finished copy is
    // not repeated or merged.
    dir.write("cwd/user/a/c.txt", "later");
    orvane::move_old_saves(dir / "D", dir / "cwd");
    EXPECT_FALSE(std::filesystem::exists(dir / "D/user/a/c.txt"));
}

TEST(OldSaves, AFifoStopsTheCopyWithAWarning) {
    testkit::TempDir dir;
    dir.write("cwd/user/a.txt", "save");
    // A named pipe is not a regular file, so the copy fails partway through a tree that also holds
    // an ordinary save.
    ASSERT_EQ(::mkfifo((dir / "cwd/user/pipe").c_str(), 0600), 0);
    testkit::LogCapture capture;
    orvane::move_old_saves(dir / "D", dir / "cwd");
    // Nothing may remain, not even the file that could be copied: a half-filled folder could pass
    // for a finished copy at the next start.
    EXPECT_FALSE(std::filesystem::exists(dir / "D/user"));
    EXPECT_TRUE(capture.contains("could not copy the saves in ./user to " + (dir / "D/user").string() + ", "));
}

TEST(OpenFolder, StartsTheFileManagerWithTheAbsolutePath) {
    testkit::TempDir dir;
    auto seen = dir / "seen";
    auto tool = dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + seen.string() + "\"\n");
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    {
        testkit::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
        orvane::open_folder(dir / "some folder");
    }
    // The script runs as a separate process, so its file is polled for, 200 times 10 ms or about
    // two seconds at most.
    for (int i = 0; i < 200 && !std::filesystem::exists(seen); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The shell creates the file before printf fills it, so finding it does not mean that the text
    // is there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(platform::read_text_file(seen).value_or(""), "1|" + (dir / "some folder").string() + "|");

    testkit::LogCapture capture;
    // This directory does not exist, so the program cannot be found and the failed start has to be
    // logged.
    testkit::ScopedEnv path("PATH", (dir / "none").string());
    orvane::open_folder("/tmp");
    EXPECT_TRUE(capture.contains("showing /tmp: could not start xdg-open, "));
}

}  // namespace
