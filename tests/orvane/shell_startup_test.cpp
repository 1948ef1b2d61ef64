// The real program, started as a player would start it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "build_paths.h"
#include "platform/file.h"
#include "platform/process.h"
#include "testkit/dump_builder.h"
#include "testkit/plugin_3gx_builder.h"
#include "testkit/testkit.h"

namespace {

// Starts the built program as a child process and judges it from outside, by its exit status, its
// two output streams and the files it leaves behind. Each test makes a fresh temporary directory
// and passes it down with the arguments; that directory becomes the child's current folder and
// holds its settings file. Two runs in the same directory therefore see each other's settings, and
// where a test looks at rotation or replay that sharing is the point. The status separates the
// outcomes: 0 for a good run, 1 for a run that failed, 2 for a command line that was refused.
struct Run {
    int status;
    std::string out;
    std::string err;
};

// The program under `env` with `environment` (words for env(1)) before the
// settings path and the display variables.
Run fennix_in(std::vector<std::string> environment, std::vector<std::string> args, const testkit::TempDir& dir) {
    // The command is built for env(1), so the order matters: the caller's words come first because
    // options such as -u must stand before the first NAME=value, then the fixed assignments, then
    // the program. Whatever follows the program's path is passed to it as an argument.
    platform::ProcessOptions options;
    options.argv = {"env"};
    options.argv.insert(options.argv.end(), environment.begin(), environment.end());
    // No Vulkan driver either: the 3D is drawn in software, and the leak
    // check is not handed the one-time set-up of a driver unloaded at exit.
    options.argv.insert(options.argv.end(), {"FENNIX_CLASH_SETTINGS_PATH=" + (dir / "settings.toml").string(),
                                             "DISPLAY=", "WAYLAND_DISPLAY=",
                                             "VK_DRIVER_FILES=" + (dir / "no-vulkan-driver.json").string(),
                                             FENNIX_BINARY});
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // The streams are captured apart, so a test can require a message on one and nothing at all on
    // the other.
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    // Relative paths resolve inside the temporary directory. The old-saves test relies on this for
    // its "user" folder, and the test without a data folder searches here for a stray log.
    options.cwd = dir.path();
    options.timeout = std::chrono::seconds(60);
    auto result = platform::run_process(options);
    EXPECT_TRUE(result) << result.error().message;
    return {result->exit_code, result->out, result->err};
}

Run fennix(std::vector<std::string> args, const testkit::TempDir& dir) {
    // APPDATA leads into the temporary directory. A test that needs other variables, or needs this
    // one unset, calls fennix_in itself.
    return fennix_in({"APPDATA=" + (dir / "app").string()}, std::move(args), dir);
}

// A substring is enough, so other lines on the error stream do not disturb the check.
bool err_has(const Run& run, std::string_view text) { return run.err.find(text) != std::string::npos; }

TEST(Startup, HelpPrintsTheUsageText) {
    testkit::TempDir dir;
    auto run = fennix({"--help"}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, platform::read_text_file(USAGE_TEXT_FILE).value());
}

TEST(Startup, UsageErrorsTable) {
    struct Case {
        std::vector<std::string> args;
        // The newline at the end is part of the expected text, so a message that goes on after
        // these words does not match.
        std::string message;
    };
    // The rows probe edges of the argument reading. "-3" is taken as the value of --scale, not as
    // an option. 4294967296 is 2^32, which would wrap to 0 in 32 bits. An unknown option is
    // reported although --help follows it, and an empty string counts as a game path that was
    // given, not as a missing one.
    const Case cases[] = {
        {{"--scale", "-3"}, "Fennix Clash: '-3' is not a scale\n"},
        {{"--scale", "4294967296"}, "Fennix Clash: '4294967296' is not a scale\n"},
        {{"--scale", ""}, "Fennix Clash: '' is not a scale\n"},
        {{"--rasterizer", "GPU"}, "Fennix Clash: unknown rasterizer 'GPU'\n"},
        {{"--game="}, "Fennix Clash: --game needs a path\n"},
        {{"a", "b"}, "Fennix Clash: only one game path may be given\n"},
        {{"--game=a", "--game", "b"}, "Fennix Clash: only one game path may be given\n"},
        {{"--bogus", "--help"}, "Fennix Clash: unknown option '--bogus'\n"},
        {{"--prepare"}, "Fennix Clash: --prepare needs a game\n"},
        {{"--headless", "1", ""}, "Fennix Clash: the game path is empty\n"},
    };
    testkit::TempDir dir;
    for (const auto& c : cases) {
        auto run = fennix(c.args, dir);
        EXPECT_EQ(run.status, 2) << testing::PrintToString(c.args);
        EXPECT_TRUE(err_has(run, c.message)) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
    // This case stands outside the table because it prints the usage text on standard output as
    // well as the error, while the table's rows require that stream to be empty.
    auto headless = fennix({"--headless", "10"}, dir);
    EXPECT_EQ(headless.status, 2);
    EXPECT_EQ(headless.out, platform::read_text_file(USAGE_TEXT_FILE).value());
    EXPECT_TRUE(err_has(headless, "Fennix Clash: --headless needs a game\n"));
}

TEST(Startup, TwoRunsRotateTheLogAndKeepTheConsoleId) {
    testkit::TempDir dir;
    auto data = (dir / "D").string();
    // Zero frames is a whole start and stop with nothing run between, which is enough to write the
    // settings and the log. The "+3" also shows that a scale with a plus sign is accepted.
    auto first = fennix({"--headless", "0", "--test-pattern", "--scale", "+3", "--data", data}, dir);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(first.out.starts_with("Completed after 0 frames in ")) << first.out;
    auto settings = platform::read_text_file(dir / "settings.toml").value();
    auto at = settings.find("console_id = ");
    ASSERT_NE(at, std::string::npos);
    // "console_id = " is 13 characters long, so the substring begins at the first digit, and
    // stoull stops by itself at the end of the number.
    auto id = std::stoull(settings.substr(at + 13));
    EXPECT_NE(id, 0u);
    EXPECT_EQ(id & 1, 1u);
    // The log has to be read before the second run, which moves it to orvane.previous.log and
    // starts a new one.
    auto first_log = platform::read_text_file(dir / "D/orvane.log").value();

    auto second = fennix({"--headless", "0", "--test-pattern", "--data", data}, dir);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(platform::read_text_file(dir / "D/orvane.previous.log").value(), first_log);
    // The second run must find the number in the settings and keep it; drawing a new one at each
    // start would fail here.
    EXPECT_NE(platform::read_text_file(dir / "settings.toml").value().find("console_id = " + std::to_string(id)),
              std::string::npos);
}

TEST(Startup, OldSavesAreCopiedIntoTheDataFolder) {
    testkit::TempDir dir;
    // The old saves lie in a "user" folder under the child's current folder, outside the data
    // folder named on the command line.
    dir.write("user/a/b.txt", "save");
    auto run = fennix({"--headless", "0", "--test-pattern", "--data", (dir / "D").string()}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(platform::read_text_file(dir / "D/user/a/b.txt").value(), "save");
    // The original is still there afterwards: the saves are copied, not moved.
    EXPECT_TRUE(std::filesystem::exists(dir / "user/a/b.txt"));
}

TEST(Startup, GamesThatCannotBeOpened) {
    testkit::TempDir dir;
    auto missing = fennix({"--headless", "1", (dir / "missing.3ds").string()}, dir);
    EXPECT_EQ(missing.status, 1);
    // The expected text stops at the comma, since the reason that follows comes from further down
    // and is not fixed here.
    EXPECT_TRUE(err_has(missing, "Fennix Clash Recomp: could not open " + (dir / "missing.3ds").string() + ", "))
        << missing.err;
    // The path was named twice ("could not open X, i/o error: could not map X, ...").
    auto first = missing.err.find("missing.3ds");
    EXPECT_EQ(missing.err.find("missing.3ds", first + 1), std::string::npos) << missing.err;
    // Without arguments the program tries to open a window. Both display variables are empty, so
    // it fails at the event loop with status 1, not with the 2 of a usage error.
    auto windowed = fennix({}, dir);
    EXPECT_EQ(windowed.status, 1);
    EXPECT_TRUE(err_has(windowed, "Fennix Clash: could not create an event loop, ")) << windowed.err;
}

#ifdef ORVANE_DEMO_3DS
TEST(Startup, TheDemoRunsHeadlessOnTheInterpreter) {
    testkit::TempDir dir;
    auto run = fennix({"--headless", "60", "--interpreter", "--data", (dir / "D").string(), ORVANE_DEMO_3DS}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("Completed after 60 frames in ")) << run.out;
    EXPECT_NE(run.out.find(" MIPS, frame 60 | "), std::string::npos) << run.out;
    // A missing log becomes an empty string, so the searches below fail with their own messages
    // instead of the test ending in an exception.
    auto log = platform::read_text_file(dir / "D/orvane.log").value_or("");
    // The position of each find is the starting point of a later one. "apt ok" must follow "start"
    // and "font ok" must follow "apt ok", while the hid, hello.txt and save lines may come in any
    // order after "start".
    const auto start = log.find("[guest] demo: start");
    EXPECT_NE(start, std::string::npos) << log;
    const auto apt = log.find("[guest] demo: apt ok", start);
    EXPECT_NE(apt, std::string::npos) << log;
    EXPECT_NE(log.find("[guest] demo: font ok", apt), std::string::npos) << log;
    EXPECT_NE(log.find("[guest] demo: hid ok", start), std::string::npos) << log;
    EXPECT_NE(log.find("[guest] demo: hello.txt says hello from the demo", start), std::string::npos) << log;
    EXPECT_NE(log.find("[guest] demo: save ok", start), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "D/user/savedata/0004000000F1A200/demo.sav"));
    EXPECT_NE(log.find("[guest] demo: result 0x0305024F"), std::string::npos) << log;

    // Each pass of the demo's scene is two fills, five draws and one
    // transfer, run by one trigger, so the counts move together.
    std::smatch figures;
    // This must be an ASSERT: without a match the captures are empty, and stoull throws on an
    // empty string.
    ASSERT_TRUE(std::regex_search(run.out, figures, std::regex(R"(\| (\d+) draws \| (\d+) transfers \| (\d+) fills \|)")))
        << run.out;
    const auto draws = std::stoull(figures[1]);
    const auto transfers = std::stoull(figures[2]);
    const auto fills = std::stoull(figures[3]);
    // The limit of 50 in 60 frames leaves room for frames before the scene is running. The ratios
    // are exact: 55 transfers would need 275 draws and 110 fills.
    EXPECT_GE(transfers, 50u) << run.out;
    EXPECT_EQ(draws, 5 * transfers) << run.out;
    EXPECT_EQ(fills, 2 * transfers) << run.out;
}
#endif

#ifdef ORVANE_DEMO_3DS
// ORVANE_RECORD and ORVANE_REPLAY at boot, through the real program.
TEST(Startup, TheDemoRecordsAndReplaysThroughTheEnvironment) {
    testkit::TempDir dir;
    const auto recording = dir / "r.txt";
    const auto data = (dir / "D").string();
    auto recorded = fennix_in({"APPDATA=" + (dir / "app").string(), "ORVANE_RECORD=" + recording.string()},
                              {"--headless", "60", "--interpreter", "--data", data, ORVANE_DEMO_3DS}, dir);
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    const std::string text = platform::read_text_file(recording).value_or("");
    // The number is read from offset 6, the length of "clock ", so the test cannot go on without
    // this prefix.
    ASSERT_TRUE(text.starts_with("clock ")) << text;
    // The boot's own start: the host's local time, in milliseconds since 1900.
    const std::uint64_t clock = std::stoull(text.substr(6));
    // 2,208,988,800 is the number of seconds from the start of 1900 to the start of 1970, which
    // moves the Unix time to the recording's epoch before it is turned into milliseconds.
    const auto now_ms = static_cast<std::uint64_t>(std::time(nullptr) + 2'208'988'800LL) * 1000;
    // The smaller value is taken from the larger because unsigned subtraction would wrap. The
    // recording holds local time and time() gives UTC, so the two may differ by the zone's offset;
    // 86,400,000 ms is one day, more than any offset.
    EXPECT_LT(clock > now_ms ? clock - now_ms : now_ms - clock, std::uint64_t{86'400'000}) << text;
    auto log = platform::read_text_file(dir / "D/orvane.log").value_or("");
    EXPECT_NE(log.find("recording the inputs to " + recording.string()), std::string::npos) << log;

    const auto good = dir.write("good.txt", "clock 3786825600000\n0 1 0.0 0.0 -1 -1\nend 100\n");
    auto replayed = fennix_in({"APPDATA=" + (dir / "app").string(), "ORVANE_REPLAY=" + good.string()},
                              {"--headless", "10", "--interpreter", "--data", data, ORVANE_DEMO_3DS}, dir);
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    // The log is read again because this run has started a new one at the same path.
    log = platform::read_text_file(dir / "D/orvane.log").value_or("");
    EXPECT_NE(log.find("playing back the inputs in " + good.string()), std::string::npos) << log;

    // The capital letter is the fault: the keyword is matched by case, so this file has no clock
    // line and the start is refused.
    const auto bad = dir.write("bad.txt", "Clock 1\n");
    auto refused = fennix_in({"APPDATA=" + (dir / "app").string(), "ORVANE_REPLAY=" + bad.string()},
                             {"--headless", "10", "--interpreter", "--data", data, ORVANE_DEMO_3DS}, dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.ends_with("bad recording, no clock\n")) << refused.err;
}
#endif

#if defined(ORVANE_DEMO_3DS) && defined(ORVANE_TEST_PLUGIN_BIN)
// The test plugin in the demo's plugin folder on the SD card, with the
// checksum its check routine gives, or another.
std::string run_demo_with_plugin(std::uint32_t checksum) {
    testkit::TempDir dir;
    // This is the settings file that fennix_in names to the program, so it must be written before
    // the run for the plugin to be loaded.
    dir.write("settings.toml", "plugins_3gx_enabled = true\n");
    testkit::Plugin3gxSpec spec;
    spec.code = platform::read_file(ORVANE_TEST_PLUGIN_BIN).value();
    const auto check = platform::read_file(ORVANE_TEST_PLUGIN_CHECK_BIN).value();
    spec.check_words.clear();
    // The check routine is taken as whole 32-bit little-endian words. The condition leaves out a
    // tail shorter than four bytes: 10 bytes would give two words.
    for (std::size_t at = 0; at + 4 <= check.size(); at += 4) spec.check_words.push_back(testkit::get_u32le(check, at));
    spec.checksum = checksum;
    const auto plugin = testkit::build_3gx(spec).bytes;
    const auto path = dir / "D/user/sdmc/luma/plugins/0004000000F1A200/test.3gx";
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(platform::write_file_atomic(path, plugin).has_value());
    auto run = fennix({"--headless", "120", "--interpreter", "--data", (dir / "D").string(), ORVANE_DEMO_3DS}, dir);
    // The log and the error stream are joined in that order, so one search covers both, and
    // comparing positions within the log still works.
    return platform::read_text_file(dir / "D/orvane.log").value_or("") + run.err;
}

TEST(Startup, APluginRunsBeforeTheDemo) {
    const std::string log = run_demo_with_plugin(0x3C5A);
    const auto hello = log.find("[guest] plugin: hello");
    // The position found here is where the next search begins, which is how the plugin's line is
    // shown to come before the demo's.
    ASSERT_NE(hello, std::string::npos) << log;
    EXPECT_NE(log.find("[guest] demo: start", hello), std::string::npos) << log;
}

TEST(Startup, APluginWithAWrongChecksumEndsTheProcess) {
    // One more than the matching value 0x3C5A, so the plugin is the same in everything except its
    // checksum.
    const std::string log = run_demo_with_plugin(0x3C5B);
    // The load and unload lines show that the plugin was found and taken in. Without them, the
    // missing greeting below could just as well mean that it was never read.
    EXPECT_NE(log.find("loaded 3GX plugin"), std::string::npos) << log;
    EXPECT_NE(log.find("unloaded 3GX plugin"), std::string::npos) << log;
    EXPECT_EQ(log.find("[guest] plugin: hello"), std::string::npos) << log;
    EXPECT_EQ(log.find("[guest] demo: start"), std::string::npos) << log;
}
#endif

// A title whose only thread jumps to unmapped code: every frame completes,
// but the run has failed and must not exit as a success.
TEST(Startup, FatalErrorsMakeTheHeadlessRunFail) {
    testkit::TempDir dir;
    testkit::ExheaderSpec ex;
    ex.title = "jumper";
    ex.text_address = 0x00100000;
    ex.text_pages = 1;
    // Eight bytes are one instruction and the word it loads. On ARM the pc reads as the
    // instruction's address plus 8, so [pc, #-4] at 0x00100000 reads 0x00100004, where 0x50000000
    // is stored, and the jump goes there.
    ex.text_size = 8;
    ex.stack_size = 0x4000;
    ex.priority = 0x30;
    ex.descriptors = {testkit::kernel_version_descriptor(0x22B), testkit::kernel_flags_descriptor(1, false)};
    testkit::NcchSpec spec;
    spec.exheader = ex;
    // ldr pc, [pc, #-4]; .word 0x50000000
    spec.exefs = {{".code", {0x04, 0xF0, 0x1F, 0xE5, 0x00, 0x00, 0x00, 0x50}}};
    auto built = testkit::build_ncch(spec);
    auto path = dir.write("jumper.cxi", std::string(built.bytes.begin(), built.bytes.end()));
    auto run = fennix({"--headless", "3", "--interpreter", "--data", (dir / "D").string(), path.string()}, dir);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("fatal errors: branch to unmapped 0x50000000"), std::string::npos) << run.out;
}

TEST(Startup, AnUnwritableDataFolderIsWarnedAboutOnce) {
    testkit::TempDir dir;
    // No directory can be made under /proc, not even by root, so the folder is unwritable whoever
    // runs the tests. The run still ends with 0, because this is a warning and not a failure.
    auto run = fennix({"--headless", "0", "--test-pattern", "--data", "/proc/orvane-no-such/D"}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string warning =
        "Fennix Clash: the data folder /proc/orvane-no-such/D cannot be written: there is no log file, and saves will "
        "fail there\n";
    auto at = run.err.find(warning);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(warning, at + 1), std::string::npos);
}

// With no data folder at all there is nowhere for the log: none is written
// in the current folder either.
TEST(Startup, NoUsableDataFolderLeavesNoLogFile) {
    testkit::TempDir dir;
    // fennix would set APPDATA, so this test goes to fennix_in. The -u options take the variables
    // away even if the tests' own environment has them, and no --data is given.
    auto run = fennix_in({"-u", "HOME", "-u", "XDG_DATA_HOME", "-u", "APPDATA"}, {"--headless", "0", "--test-pattern"}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename(), "orvane.log") << entry.path();
    }
}

}  // namespace
