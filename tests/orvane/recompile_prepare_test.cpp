// "--prepare": the program recompiling a game without a window, its
// progress lines and its failures; and the recompiled demo running as it
// does on the interpreter.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../vantrel/build_fixture.h"
#include "../vantrel/stub_compiler.h"
#include "build_paths.h"
#include "orvane/recompile/prepare.h"
#include "recompile_fixture.h"
#include "vantrel/abi/native_library.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using orvane_test::title;
using orvane_test::update_cia;
using vantrel_test::BuildFolders;

// The status of -1 and the empty texts are what remains when the process could not be run at all,
// so a test expecting 0 or 1 fails then too.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// `fennix ARGS` with `environment` (words for env(1), which starts from an
// empty environment) and a settings file in `dir`.
Finished fennix(const testkit::TempDir& dir, std::vector<std::string> environment, std::vector<std::string> args) {
    platform::ProcessOptions options;
    // With "-i" nothing of the host's own environment reaches the program: a PATH, CC or
    // LOCALAPPDATA exists only when the test names it, which is what lets a test leave one out on
    // purpose.
    options.argv = {"/usr/bin/env", "-i"};
    options.argv.insert(options.argv.end(), environment.begin(), environment.end());
    // The order of the words matters. env(1) takes assignments up to the first word without "=",
    // runs that word as the command and gives it the rest as arguments, so the settings path and
    // the sanitizer option come before the binary and `args` after it. The ASAN_OPTIONS word lets
    // a program built with AddressSanitizer install its own handler for SIGSEGV; other builds
    // ignore it.
    options.argv.insert(options.argv.end(), {"FENNIX_CLASH_SETTINGS_PATH=" + (dir / "settings.toml").string(),
                                             "ASAN_OPTIONS=allow_user_segv_handler=1", FENNIX_BINARY});
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    options.cwd = dir.path();
    // Bounds a hang while leaving time for a real compiler to build the whole demo.
    options.timeout = std::chrono::seconds(300);
    auto result = platform::run_process(options);
    // An EXPECT and a plain return, as the ASSERT macros return without a value and so fit only
    // void functions.
    EXPECT_TRUE(result) << result.error().message;
    if (!result) return {};
    return {result->exit_code, result->out, result->err};
}

std::vector<std::string> lines_of(const std::string& text) { return vantrel_test::lines_of(text); }

// Reading first and Ready last; between them the compile lines rise, each
// once, and the install shows when a poll meets it (it lasts only as long as
// moving the linked library into place).
void expect_progress(std::vector<std::string> lines) {
    // Two lines are needed for what follows: after "Ready" is popped, "Reading" is still there for
    // the second lines.back().
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "progress 0.05 Reading the game's code");
    EXPECT_EQ(lines.back(), "progress 1.00 Ready");
    lines.pop_back();
    if (lines.back() == "progress 0.95 Installing the recompiled code") lines.pop_back();
    constexpr std::string_view compiling = " Compiling the game's code (";
    // Starting below zero lets a first count of 0 pass. Counts 0, 3, 12 are accepted; 0, 3, 3 fail
    // at the second 3, and so does any step back.
    long last = -1;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const std::size_t at = lines[k].find(compiling);
        ASSERT_TRUE(lines[k].starts_with("progress ") && at != std::string::npos) << lines[k];
        // stol stops at the first character that is no digit, so "(3 of 12)" gives 3. A line
        // without a number there would throw and fail the test.
        const long done = std::stol(lines[k].substr(at + compiling.size()));
        EXPECT_GT(done, last) << lines[k];
        last = done;
    }
}

#ifdef ORVANE_DEMO_3DS
TEST(Prepare, TheDemoIsRecompiledAndRunsNativelyAsOnTheInterpreter) {
    BuildFolders folders;
    const fs::path data = folders.dir / "D";
    // No CC here: the compiler has to be found on the PATH, and the message checked below names it
    // as gcc.
    const std::vector<std::string> environment = {
        "APPDATA=" + (folders.dir / "app").string(), "LOCALAPPDATA=" + (folders.dir / "local").string(),
        "PATH=/usr/bin:/bin"};
    const Finished prepared = fennix(folders.dir, environment, {"--prepare", ORVANE_DEMO_3DS, "--data", data.string()});
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    expect_progress(lines_of(prepared.out));
    EXPECT_NE(prepared.err.find("recompiling demo with gcc"), std::string::npos) << prepared.err;

    const fs::path library = folders.library_folder() / "0004000000F1A200.so";
    // Loaded in the test's own process only to learn the entry count, which the expected log line
    // below has to repeat exactly.
    const auto symbols = vantrel::abi::load_library_symbols(library);
    ASSERT_TRUE(symbols) << symbols.error();
    const auto native = vantrel_test::run_headless(folders, data, ORVANE_DEMO_3DS, 60);
    // The interpreter gets a data folder of its own, so nothing the native run saved in "D" can
    // change what it does. Frames and dump are the same for both.
    const auto interpreted = vantrel_test::run_headless(folders, folders.dir / "I", ORVANE_DEMO_3DS, 60, {"--interpreter"});
    EXPECT_EQ(native.status, 0) << native.err;
    const std::string running = fmt::format("running recompiled code from {}, {} entry points, 0 modules",
                                            library.string(), symbols->entry_count);
    EXPECT_NE(native.log.find(running), std::string::npos) << native.log;
    EXPECT_EQ(native.log.find("functions changed since the game was recompiled"), std::string::npos);
    // Part of the work may still be interpreted, so the share need not be 0. A share of 1 would
    // mean that the library was loaded but ran nothing.
    EXPECT_GE(vantrel_test::interpreted_share(native), 0.0) << native.out;
    EXPECT_LT(vantrel_test::interpreted_share(native), 1.0) << native.out;
    // Checked before the comparison, as two runs without any guest output would also be equal.
    EXPECT_FALSE(native.guest.empty());
    EXPECT_EQ(native.guest, interpreted.guest);
}
#endif

TEST(Prepare, FailuresEndWithOneLineAndStatusOne) {
    BuildFolders folders;
    vantrel_test::StubPath stubs;  // an empty PATH of its own, "CC" unset
    // Reached only by the cases that name it in CC. The others see a PATH without gcc, so their
    // search for a compiler fails.
    const fs::path cc = stubs.add("cc-stub");
    const fs::path game = vantrel_test::write_file(folders.dir, "game.cxi", title());
    const fs::path other = vantrel_test::write_file(folders.dir, "other.cxi", title(0x0004000000055D00));
    const fs::path missing = folders.dir / "missing.3ds";
    const std::string path = "PATH=" + stubs.bin().string();
    const std::string app = "APPDATA=" + (folders.dir / "app").string();
    const std::string local = "LOCALAPPDATA=" + (folders.dir / "local").string();
    struct Case {
        std::string name;
        std::vector<std::string> environment;
        fs::path dump;
        std::string err;  // the whole of the last line; "…" at the end: its start
    };
    // What a case leaves out of its environment picks the failure. Without LOCALAPPDATA there is
    // no folder for tools; with it, the PATH still holds no program to download with, and both end
    // in the same advice. The two cases with a compiler fail on the dump instead.
    const std::vector<Case> cases = {
        {"another title", {path, app, local, "CC=" + cc.string()}, other,
         fmt::format("Fennix Clash: {} is not a Fennix Clash game dump", other.string())},
        {"no compiler and no tools folder", {path, app}, game,
         "Fennix Clash: recompiling needs a C compiler: there is no C compiler (gcc), install gcc or clang with the "
         "system's package manager, or name it in CC"},
        {"no compiler and no downloader", {path, app, local}, game,
         "Fennix Clash: recompiling needs a C compiler: there is no C compiler (gcc), install gcc or clang with the "
         "system's package manager, or name it in CC"},
        {"missing dump", {path, app, local, "CC=" + cc.string()}, missing,
         fmt::format("Fennix Clash: could not open {}, …", missing.string())},
    };
    for (const auto& c : cases) {
        const Finished run = fennix(folders.dir, c.environment, {"--prepare", c.dump.string(), "--data", (folders.dir / "D").string()});
        EXPECT_EQ(run.status, 1) << c.name;
        // An empty output means that the failure came before the first progress line was printed.
        EXPECT_EQ(run.out, "") << c.name;
        // Only the last line is compared, so log lines may come before it.
        const auto lines = lines_of(run.err);
        ASSERT_FALSE(lines.empty()) << c.name;
        const std::string& last = lines.back();
        if (c.err.ends_with("…")) {
            // The ellipsis takes three bytes in UTF-8, so its length is measured and not taken as
            // 1. The rest must be a true beginning: the text after "missing.3ds, " is the system's
            // reason, whose wording is left open but which may not be empty.
            const std::string start = c.err.substr(0, c.err.size() - std::string_view("…").size());
            EXPECT_TRUE(last.starts_with(start) && last.size() > start.size()) << c.name << ": " << last;
        } else {
            EXPECT_EQ(last, c.err) << c.name;
        }
        EXPECT_TRUE(run.err.ends_with("\n")) << c.name;
    }
    EXPECT_FALSE(fs::exists(stubs.log()));  // no compiler was asked
    // Not even "--version" was run, so the cases with CC set were refused on account of the dump
    // before the stub was tried.
    EXPECT_FALSE(stubs.versions_asked());
}

// The in-process command with a stub compiler named in CC.
struct PreparePlace {
    BuildFolders folders;
    vantrel_test::StubPath stubs;
    fs::path game;
    // run_prepare prints to a FILE*, so the tests give it a temporary file to read back. It
    // vanishes when the destructor closes it.
    std::FILE* out = std::tmpfile();

    PreparePlace() { game = vantrel_test::write_file(folders.dir, "game.cxi", title()); }
    ~PreparePlace() { std::fclose(out); }
    // Returns all that was written so far. The flush and rewind are both needed: C allows reading
    // after writing on one stream only with a flush or a repositioning in between, and the reading
    // has to begin at the start. Call it once run_prepare has returned, as it moves the position
    // that writes share.
    std::string printed() const {
        std::fflush(out);
        std::rewind(out);
        std::string text;
        // `c` is an int so that a byte of 0xFF is not mistaken for EOF.
        for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
        return text;
    }
};

TEST(Prepare, TheNewestUpdateBesideTheDumpIsAttached) {
    PreparePlace place;
    const fs::path cc = place.stubs.add("cc-stub");
    testkit::ScopedEnv compiler("CC", cc.string());
    // The version inside the file decides, not its name: 0x0800 is above 0x0410 and is logged as
    // v2.0.0. By name "new.cia" sorts before "old.cia", so simply keeping the last file by name
    // would pick the wrong one.
    vantrel_test::write_file(place.folders.dir, "old.cia", update_cia(0x0410));
    const fs::path newest = vantrel_test::write_file(place.folders.dir, "new.cia", update_cia(0x0800));
    // The capture has to exist before the run. The result of the run is dropped, as this test asks
    // only which update the log names.
    testkit::LogCapture log("info");
    (void)orvane::recompile::run_prepare(place.game, std::nullopt, orvane::recompile::host_zig_download(), place.out);
    EXPECT_TRUE(log.contains("the update to v2.0.0 from " + newest.string())) << fmt::format(
        "{}", fmt::join(log.messages(), "\n"));
    EXPECT_FALSE(log.contains("old.cia"));
}

TEST(Prepare, AJobFailureOfSeveralLinesComesBackAsOne) {
    PreparePlace place;
    testkit::ScopedEnv path("PATH", place.stubs.bin().string());
    place.stubs.add("curl");  // answers "--version": a download is possible
    // Shows that the failure came from the function below. Without the flag, an earlier error
    // would be harder to tell from the one under test.
    bool asked = false;
    const auto prepared = orvane::recompile::run_prepare(
        place.game, std::nullopt,
        [&](const fs::path& tools, const orvane::zig::DownloadProgress& progress,
            const std::atomic<bool>&) -> orvane::Result<vantrel::Compiler> {
            asked = true;
            EXPECT_EQ(tools, place.folders.dir / "local" / "orvane" / "tools");
            // Reports a quarter before failing, so that a progress line for 0.25 becomes possible
            // but not certain.
            progress(0.25f);
            return std::unexpected(orvane::Error{"a\nb"});
        },
        place.out);
    EXPECT_TRUE(asked);
    // Stops here on success, since reading error() of a result that holds a value is undefined.
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message, "a b");
    // Only the stages seen before the failure.
    for (const auto& line : lines_of(place.printed())) {
        // The lines are allowed, not required: the status is polled, and a failure this quick may
        // fall between two polls. The failure itself prints no progress line; it comes back as the
        // returned error.
        EXPECT_TRUE(line == "progress 0.00 Downloading the compiler" || line == "progress 0.25 Downloading the compiler" ||
                    line == "progress 0.05 Reading the game's code")
            << line;
    }
}

TEST(Prepare, AStageIsPrintedOnceHoweverLongItLasts) {
    PreparePlace place;
    // A compiler that sleeps for a second keeps the compile stage unchanged over many polls.
    // Printing at each poll instead of at each change would then repeat lines.
    const fs::path cc = place.stubs.add("cc-stub", vantrel_test::Stub{.sleep = "1"});
    testkit::ScopedEnv compiler("CC", cc.string());
    const auto prepared = orvane::recompile::run_prepare(place.game, place.folders.dir / "D",
                                                         orvane::recompile::host_zig_download(), place.out);
    EXPECT_TRUE(prepared) << prepared.error().message;
    const auto lines = lines_of(place.printed());
    expect_progress(lines);
    // Stages do not come back once left, so a repeated line would stand next to its twin and
    // comparing neighbours is enough.
    for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_NE(lines[k], lines[k - 1]);
    EXPECT_TRUE(fs::is_regular_file(place.folders.library_folder() / "0004000000F1A200.so"));
}

}  // namespace
