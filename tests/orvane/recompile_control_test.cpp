/*
 * Drives the shell's handling of recompile jobs from the request to the message shown to the
 * player. A request goes through handle_recompile_prompt into the app's queue, start_recompile
 * takes a title off it and spawns a job, and poll_recompile_jobs looks at the jobs' statuses,
 * marks finished ones as reported, updates the library entries and switches a running game to its
 * new library. FakeJobs stands behind these functions as their RecompileOps and records the calls,
 * while the tests move the statuses by hand, so no thread or compiler is involved. Two tests use
 * host_recompile_ops instead to reach the real operations.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "orvane/frame_step.h"
#include "orvane/game.h"
#include "orvane/recompile/control.h"
#include "orvane_core/machine.h"
#include "shell_fixture.h"
#include "testkit/stub_program.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::recompile;
using orvane::QueuedGame;

constexpr std::uint64_t title_a = 0x0004000000F1A200;
constexpr std::uint64_t title_b = 0x0004000000F1A300;

// Jobs that never run: their statuses are the test's to move.
struct FakeJobs {
    struct Spawned {
        fs::path dump;
        std::optional<fs::path> update;
        std::uint64_t title_id;
        std::string name;
        std::optional<fs::path> data_folder;
        orvane::zig::CompilerChoice choice;
    };
    // Runs in step with `statuses`: the job recorded at index i has its status at index i there,
    // also after the app has dropped the job from its own list.
    std::vector<Spawned> spawned;
    std::vector<std::shared_ptr<SharedStatus>> statuses;
    // Starts out as a usable compiler, so jobs spawn unless a test puts another choice here first.
    orvane::zig::CompilerChoice choice = orvane::zig::UseCompiler{{"gcc", {}}};
    std::vector<std::pair<fs::path, std::string>> switches;  // library, and the error to give
    // While empty, a switch succeeds; with a text, it fails with that text.
    std::optional<std::string> switch_error;
    int chosen = 0;

    // The lambdas hold a pointer to this object and read its fields when called. A test may
    // therefore change `choice` or `switch_error` after the ops were made, but the FakeJobs must
    // stay where it is for as long as they are used.
    RecompileOps ops() {
        RecompileOps ops;
        ops.choose_compiler = [this](orvane::App&, std::span<const QueuedGame>) {
            chosen += 1;
            return choice;
        };
        ops.spawn = [this](const fs::path& dump, const std::optional<fs::path>& update, std::uint64_t title_id,
                           const std::string& name, const std::optional<fs::path>& data,
                           const orvane::zig::CompilerChoice& with) {
            spawned.push_back({dump, update, title_id, name, data, with});
            // The same status object goes to the app's job and to the list, so setting it through
            // the list is what the app sees at its next poll.
            auto status = std::make_shared<SharedStatus>(RecompileStatus(Reading{}));
            statuses.push_back(status);
            return RecompileJob{.dump_path = dump,
                                .name = name,
                                .status = status,
                                .cancel = std::make_shared<std::atomic<bool>>(false),
                                .title_id = title_id};
        };
        ops.switch_library = [this](orvane_core::Machine&, const fs::path& library) -> orvane::Result<void> {
            // Recorded before the outcome is decided, so the list counts attempts, failed ones
            // included.
            switches.emplace_back(library, switch_error.value_or(""));
            if (switch_error) return std::unexpected(orvane::Error{*switch_error});
            return {};
        };
        return ops;
    }
};

// Replaces the status through `update`, the way into the shared object, and leaves the time passed
// along with it alone.
void set_status(SharedStatus& status, RecompileStatus to) {
    status.update([&](RecompileStatus& now, std::optional<SharedStatus::Instant>&) { now = std::move(to); });
}

// Makes a job that was not spawned, for putting straight into the app's list. It has no dump path,
// so what the poll does with it must come from the title id, the name and the status.
RecompileJob job_with(std::string name, std::uint64_t title_id, RecompileStatus status) {
    return RecompileJob{.name = std::move(name),
                        .status = std::make_shared<SharedStatus>(std::move(status)),
                        .cancel = std::make_shared<std::atomic<bool>>(false),
                        .title_id = title_id};
}

orvane::library::LibraryEntry entry(fs::path path, std::string title, std::uint64_t title_id) {
    orvane::library::LibraryEntry e;
    e.path = std::move(path);
    e.title = std::move(title);
    e.title_id = title_id;
    return e;
}

// The shell with two library entries and the fake jobs wired in. The app's calls read `ops` when
// they run, so a test that assigns `ops` anew also changes what frame_step reaches.
struct Control : shell_test::Shell {
    Control() {
        app.calls.start_recompile = [this](orvane::App& a) { start_recompile(a, ops); };
        app.calls.poll_recompile_jobs = [this](orvane::App& a) { poll_recompile_jobs(a, ops); };
        app.library.entries = {entry("/games/a.3ds", "Game A", title_a), entry("/games/b.3ds", "Game B", title_b)};
        // Game B alone has an update, so a spawn for A must carry none and a spawn for B this
        // path.
        app.library.entries[1].update = orvane::library::CompanionDump{"/games/b-update.cia", 0x0004000E00F1A300, 2};
    }
    void request(std::vector<QueuedGame> games, bool download = false) {
        handle_recompile_prompt(app, std::move(games), download, ops);
    }
    // Declared before `ops`, whose initializer calls into it; fields are built in the order of
    // declaration. The temporary folder comes before the variable naming it for the same reason.
    FakeJobs jobs;
    RecompileOps ops = jobs.ops();
    testkit::TempDir appdata;
    testkit::ScopedEnv appdata_env{"APPDATA", appdata.path().string()};
};

const QueuedGame game_a{"/games/a.3ds", title_a};
const QueuedGame game_b{"/games/b.3ds", title_b};

TEST(RecompileControl, OneJobAtATimeTheNextInTheFrameAfter) {
    Control c;
    c.app.settings.mods_enabled = true;
    // A is taken off the queue and started within the request, B waits, and the second A is
    // dropped because that title is already at work: one spawn, and a queue of B alone.
    c.request({game_a, game_b, game_a});
    ASSERT_EQ(c.jobs.spawned.size(), 1u);
    EXPECT_EQ(c.jobs.spawned[0].dump, "/games/a.3ds");
    EXPECT_EQ(c.jobs.spawned[0].name, "Game A");
    EXPECT_EQ(c.jobs.spawned[0].update, std::nullopt);
    // Given because mods are on; the next test turns them off and expects none.
    EXPECT_EQ(c.jobs.spawned[0].data_folder, c.app.data_folder);
    EXPECT_EQ(c.app.recompile_queue, std::vector<QueuedGame>{game_b});

    // Asking for the title at work again adds nothing.
    c.request({game_a});
    EXPECT_EQ(c.app.recompile_queue, std::vector<QueuedGame>{game_b});

    // Three of nine files is not a final status, so the frame leaves B in the queue.
    set_status(*c.jobs.statuses[0], CompilingCode{3, 9});
    orvane::frame_step(c.app);
    EXPECT_EQ(c.jobs.spawned.size(), 1u);
    // Once A is ready, a single frame both reports it and starts B.
    set_status(*c.jobs.statuses[0], Ready{});
    orvane::frame_step(c.app);
    ASSERT_EQ(c.jobs.spawned.size(), 2u);
    EXPECT_EQ(c.jobs.spawned[1].dump, "/games/b.3ds");
    EXPECT_EQ(c.jobs.spawned[1].update, fs::path("/games/b-update.cia"));
    EXPECT_TRUE(c.app.recompile_queue.empty());
    // A finished job stays in the list. Its `reported` flag keeps later polls from handling it
    // again.
    EXPECT_EQ(c.app.recompile_jobs.size(), 2u);
    EXPECT_TRUE(c.app.recompile_jobs[0].reported);
    EXPECT_EQ(c.app.library.recompiled_this_run, std::vector<std::uint64_t>{title_a});
    // No game runs: nothing switches and nothing is said.
    EXPECT_TRUE(c.jobs.switches.empty());
    EXPECT_FALSE(c.app.menus.notice);

    // A new job for a title replaces its finished one.
    set_status(*c.jobs.statuses[1], Ready{});
    orvane::frame_step(c.app);
    // Nothing is at work now, so the job starts at once. The list was A, B; the old A is removed
    // and the new one goes to the end, which gives B, A.
    c.request({game_a});
    ASSERT_EQ(c.jobs.spawned.size(), 3u);
    ASSERT_EQ(c.app.recompile_jobs.size(), 2u);
    EXPECT_EQ(c.app.recompile_jobs[0].title_id, title_b);
    EXPECT_EQ(c.app.recompile_jobs[1].title_id, title_a);
}

TEST(RecompileControl, WithoutModsOrAnEntryNothingExtraIsGiven) {
    Control c;
    c.app.settings.mods_enabled = false;
    // The id is Game A's but the path is not in the library, so a matching id alone does not find
    // an entry. One start takes one title off the queue, and B has to wait for the next.
    c.request({{"/elsewhere/x.3ds", title_a}, game_b});
    // The first has no library entry: it is taken off the queue and nothing starts.
    EXPECT_TRUE(c.jobs.spawned.empty());
    EXPECT_EQ(c.app.recompile_queue, std::vector<QueuedGame>{game_b});
    c.app.calls.start_recompile(c.app);
    ASSERT_EQ(c.jobs.spawned.size(), 1u);
    EXPECT_EQ(c.jobs.spawned[0].data_folder, std::nullopt);
}

TEST(RecompileControl, FailuresJoinTheNoticeAndACancelSaysNothing) {
    Control c;
    // Four jobs in one poll: A and C failed and are joined in list order with an empty line
    // between them, B is left out because its text is exactly "cancelled", and D is still
    // installing.
    c.app.recompile_jobs.push_back(job_with("Game A", title_a, Failed{"the compiler stopped"}));
    c.app.recompile_jobs.push_back(job_with("Game B", title_b, Failed{"cancelled"}));
    c.app.recompile_jobs.push_back(job_with("Game C", 5, Failed{"no room on the disk"}));
    c.app.recompile_jobs.push_back(job_with("Game D", 6, Installing{}));
    poll_recompile_jobs(c.app, c.ops);
    EXPECT_EQ(c.app.menus.notice,
              "Recompiling Game A failed, the compiler stopped\n\nRecompiling Game C failed, no room on the disk");
    EXPECT_FALSE(c.app.recompile_jobs[3].reported);
    // Reported once only.
    c.app.menus.notice.reset();
    poll_recompile_jobs(c.app, c.ops);
    EXPECT_FALSE(c.app.menus.notice);

    // A message already on screen is kept, and the new one is put after it.
    c.app.menus.notice = "An earlier message.";
    set_status(*c.app.recompile_jobs[3].status, Failed{"it broke"});
    poll_recompile_jobs(c.app, c.ops);
    EXPECT_EQ(c.app.menus.notice, "An earlier message.\n\nRecompiling Game D failed, it broke");
}

TEST(RecompileControl, AReadyLibrarySwitchesTheRunningGame) {
    Control c;
    const fs::path dump = shell_test::small_title(c.dir);
    // open_game has to read a real file, so the entry is pointed at the dump built here in place
    // of its made-up path.
    c.app.library.entries[0].path = dump;
    ASSERT_TRUE(orvane::open_game(c.app, dump));
    // The library is looked for below APPDATA, named by the title id in sixteen hex digits.
    const fs::path installed = c.appdata / "vantrel" / "0004000000F1A200.so";
    fs::create_directories(installed.parent_path());
    // Set once, ahead of the loop: the first case, which has no library file, is the one that
    // shows the poll clearing it.
    c.app.library.entries[0].outdated = true;

    struct Case {
        std::string name;
        bool installed;
        std::optional<std::string> switch_error;
        std::optional<std::string> notice;
    };
    // The order matters. The file written for the second case is still there for the third, so the
    // case without one has to be first.
    const std::vector<Case> cases = {
        {"not installed", false, std::nullopt, std::nullopt},
        {"switched", true, std::nullopt, "Game A is recompiled, and it runs on the new code now."},
        {"switch failed", true, "could not load it",
         "Game A is recompiled. Reset it from the menu, Esc, to run it on the new code."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.installed) std::ofstream(installed) << "library";
        c.jobs.switches.clear();
        c.jobs.switch_error = k.switch_error;
        c.app.menus.notice.reset();
        c.app.recompile_jobs = {job_with("Game A", title_a, Ready{})};
        poll_recompile_jobs(c.app, c.ops);
        EXPECT_EQ(c.app.menus.notice, k.notice);
        EXPECT_EQ(c.jobs.switches.size(), k.installed ? 1u : 0u);
        if (k.installed) EXPECT_EQ(c.jobs.switches.at(0).first, installed);
        // Follows whether the library file exists, not whether the switch worked: it is also true
        // in the case where the switch fails.
        EXPECT_EQ(c.app.library.entries[0].recompiled, k.installed);
        EXPECT_FALSE(c.app.library.entries[0].outdated);
        EXPECT_FALSE(c.app.library.entries[1].recompiled);
    }

    // Another title's library leaves the running game alone, and so does a
    // game started on the interpreter alone.
    c.jobs.switches.clear();
    c.app.recompile_jobs = {job_with("Game B", title_b, Ready{})};
    std::ofstream(c.appdata / "vantrel" / "0004000000F1A300.so") << "library";
    poll_recompile_jobs(c.app, c.ops);
    EXPECT_TRUE(c.jobs.switches.empty());
    // The library of the running title is installed, yet a machine configured without recompiled
    // code must not be switched to it.
    c.app.game->machine->config.recompiled = false;
    c.app.recompile_jobs = {job_with("Game A", title_a, Ready{})};
    poll_recompile_jobs(c.app, c.ops);
    EXPECT_TRUE(c.jobs.switches.empty());
    // One element for each of the five polls that found a ready job, repeats included: three from
    // the loop, then B, then A.
    EXPECT_EQ(c.app.library.recompiled_this_run, (std::vector<std::uint64_t>{title_a, title_a, title_a, title_b, title_a}));
}

TEST(RecompileControl, TheRealSwitchRefusesALibraryThatDoesNotLoad) {
    Control c;
    const fs::path dump = shell_test::small_title(c.dir);
    c.app.library.entries[0].path = dump;
    ASSERT_TRUE(orvane::open_game(c.app, dump));
    fs::create_directories(c.appdata / "vantrel");
    // Plain text under a library's name: the poll finds the file and tries the switch, and the
    // loader turns it down. The player gets the same advice as for the faked failure above.
    std::ofstream(c.appdata / "vantrel" / "0004000000F1A200.so") << "no library";
    c.app.recompile_jobs = {job_with("Game A", title_a, Ready{})};
    poll_recompile_jobs(c.app, host_recompile_ops());
    EXPECT_EQ(c.app.menus.notice, "Game A is recompiled. Reset it from the menu, Esc, to run it on the new code.");
}

TEST(RecompileControl, NoCompilerEmptiesTheQueueAndTheDownloadIsAskedFor) {
    Control c;
    c.jobs.choice = orvane::zig::NoCompiler{};
    c.request({game_a});
    EXPECT_TRUE(c.app.recompile_queue.empty());
    EXPECT_TRUE(c.jobs.spawned.empty());

    // Queued earlier, then no compiler at the start: the queue is dropped.
    c.app.recompile_queue = {game_a, game_b};
    start_recompile(c.app, c.ops);
    EXPECT_TRUE(c.app.recompile_queue.empty());

    // A download chosen: the permission is used up by the start.
    c.jobs.choice = orvane::zig::DownloadZig{"/tools"};
    // The `true` is the player's consent to a download. The start spends it, so a later start does
    // not inherit it.
    c.request({game_a}, true);
    ASSERT_EQ(c.jobs.spawned.size(), 1u);
    EXPECT_EQ(c.jobs.spawned[0].choice, orvane::zig::CompilerChoice(orvane::zig::DownloadZig{"/tools"}));
    EXPECT_FALSE(c.app.download_allowed);
}

TEST(RecompileControl, WithoutACompilerButWithCurlThePlayerIsAsked) {
    // No compiler on the PATH, no Zig downloaded, curl answering.
    testkit::TempDir dir;
    // PATH will name this folder alone, so curl is the one program found there. The script calls
    // its shell by absolute path and runs all the same.
    fs::create_directories(dir / "bin");
    testkit::write_program(dir, "bin/curl", "#!/bin/sh\nexit 0\n");
    testkit::ScopedEnv path("PATH", (dir / "bin").string());
    testkit::ScopedEnv cc("CC", std::nullopt);
    testkit::ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
    Control c;
    c.ops = host_recompile_ops();
    c.request({game_a, game_b});
    // The titles are handed to the prompt and not to the queue, so nothing can start before the
    // player answers.
    EXPECT_EQ(c.app.menus.recompile_prompt, (std::vector<QueuedGame>{game_a, game_b}));
    EXPECT_TRUE(c.app.recompile_queue.empty());
    EXPECT_TRUE(c.app.recompile_jobs.empty());
}

}  // namespace
