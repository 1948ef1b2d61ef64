// The recompile job on its own thread: the status it moves through, what the
// update and the mods change of the title's code and modules, cancelling and
// a failing compiler download. Builds use the real build driver with a stub
// compiler on a PATH of the test's own.
#include <gtest/gtest.h>

#include <latch>

#include "../vantrel/build_fixture.h"
#include "../vantrel/stub_compiler.h"
#include "eventually.h"
#include "orvane/recompile/recompile.h"
#include "recompile_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::recompile;
using testkit::Bytes;

using orvane_test::game_id;
using orvane_test::small_code;
using orvane_test::title_spec;

// One module and one plain file. The changes a job names are modules, so a different readme must
// go unmentioned.
const std::vector<testkit::RomfsFile> game_files = {
    {"a.cro", Bytes(64, 0xEE)},
    {"data/readme.txt", Bytes(8, 'x')},
};

// Per-user folders, a stub gcc, the game's dump and a data folder.
struct JobPlace {
    // The folders and the stub path are built before the constructor's body, which writes the dump
    // into the one and the stub compiler into the other.
    vantrel_test::BuildFolders folders;
    vantrel_test::StubPath stubs;
    fs::path dump;
    fs::path data;
    vantrel::Compiler stub;

    // A test may pass a stub that behaves otherwise, such as one that sleeps. The data folder is
    // created without mods in it, so a job given it finds nothing to apply until `mod` is called.
    explicit JobPlace(const vantrel_test::Stub& gcc = {}) {
        stub = vantrel::Compiler{stubs.add("gcc", gcc), {}};
        dump = vantrel_test::write_file(folders.dir, "game.cxi",
                                        testkit::build_ncch(title_spec(game_id, small_code(), game_files)).bytes);
        data = folders.dir / "data";
        fs::create_directories(data);
    }
    // Puts a file where the game's mods are looked for: "romfs/a.cro" ends up in
    // data/mods/0004000000F1A200/romfs/a.cro. The path is built relative because write_file adds
    // the folder itself.
    fs::path mod(const fs::path& relative, const Bytes& bytes) const {
        const fs::path path = fs::path("data") / "mods" / "0004000000F1A200" / relative;
        fs::create_directories((folders.dir / path).parent_path());
        return vantrel_test::write_file(folders.dir, path.string(), bytes);
    }
    RecompileJob spawn(const std::optional<fs::path>& update = std::nullopt,
                       const std::optional<fs::path>& data_folder = std::nullopt) const {
        return spawn_recompile(dump, update, game_id, "game", data_folder, orvane::zig::UseCompiler{stub});
    }
};

// Waits for the final status and then for the finish time, so that a caller may dereference
// `finished()` straight away. The checks are expectations because the function returns a value:
// after a timeout the test has failed, but the status reached so far is still returned for
// comparison.
RecompileStatus final_status(const RecompileJob& job) {
    EXPECT_TRUE(orvane_test::eventually([&] { return is_final(recompile_status(job)); }));
    EXPECT_TRUE(orvane_test::eventually([&] { return job.status->finished().has_value(); }));
    return recompile_status(job);
}

TEST(RecompileJob, BuildEventsMoveTheStatus) {
    struct Case {
        vantrel::BuildEvent event;
        RecompileStatus after;
    };
    // Each event is applied to a status of 5 of 9 files, which makes it visible that a note leaves
    // the progress as it was. Installed does not lead to Ready; the job gets there by itself once
    // the build has returned.
    const std::vector<Case> cases = {
        {vantrel::Generated{4, 100, 0}, CompilingCode{0, 1}},
        {vantrel::Compiling{3, 12}, CompilingCode{3, 12}},
        {vantrel::Note{"hints"}, CompilingCode{5, 9}},
        {vantrel::Built{"lib.so", {}}, Installing{}},
        {vantrel::Installed{"lib.so"}, Installing{}},
    };
    for (const auto& c : cases) {
        SharedStatus shared(CompilingCode{5, 9});
        report_build_event(shared, c.event);
        EXPECT_EQ(shared.read(), c.after) << c.event.index();
    }
    // A poisoned status stays lost, whatever the build reports.
    SharedStatus poisoned(Reading{});
    // An exception inside the callback poisons the shared status, and `update` keeps it from the
    // caller. From then on a reader gets "lost track", which counts as a failure, and a later
    // event must not cover it up.
    poisoned.update([](RecompileStatus&, auto&) { throw std::bad_alloc(); });
    report_build_event(poisoned, vantrel::Compiling{1, 2});
    EXPECT_EQ(poisoned.read(), RecompileStatus(Failed{"lost track"}));
}

TEST(RecompileJob, ChangedFilesAreFoundIgnoringCase) {
    const std::vector<ChangedFile> files = {
        {"a.cro", Bytes{1}},
        {"Sub/B.cro", Bytes{2}},
        {"A.CRO", Bytes{3}},  // never reached: the first match answers
    };
    // The whole path has to match apart from case: "sub/b.CRO" finds "Sub/B.cro", but "b.cro"
    // without its folder finds nothing.
    const std::vector<std::pair<std::string, std::optional<Bytes>>> cases = {
        {"a.cro", Bytes{1}}, {"A.CRO", Bytes{1}}, {"sub/b.CRO", Bytes{2}}, {"b.cro", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [path, bytes] : cases) EXPECT_EQ(find_changed_file(files, path), bytes) << path;
}

TEST(RecompileJob, WithoutUpdateOrModsItBuildsTheDumpAsItIs) {
    JobPlace place;
    testkit::LogCapture log("info");
    const RecompileJob job = place.spawn(std::nullopt, place.data);
    EXPECT_EQ(job.title_id, game_id);
    EXPECT_EQ(job.name, "game");
    EXPECT_FALSE(job.reported);
    EXPECT_EQ(final_status(job), RecompileStatus(Ready{}));
    // The dereference relies on final_status having waited for the time.
    EXPECT_GE(*job.status->finished(), job.started);
    EXPECT_TRUE(fs::is_regular_file(place.folders.library_folder() / "0004000000F1A200.so"));

    const auto lines = log.messages("orvane::recompile");
    // Comparing the whole list also shows that no second line, about changes, was logged.
    EXPECT_EQ(lines, std::vector<std::string>{"recompiling game with " + vantrel::describe_compiler(place.stub)});
    // No dump was opened to look for changes.
    EXPECT_FALSE(log.contains("mods: "));
}

TEST(RecompileJob, TheUpdateAndTheModsNameWhatTheyChange) {
    const std::string second = "recompiling game with its update or mods, which change ";
    const std::string rest =
        ". the library replaces one made without them, and should they go, the functions they changed run in the "
        "interpreter";
    // One run of a job: whether it gets an update, which mod files are in place, and the changes
    // the log must name. Without changes the second line must be missing altogether.
    struct Case {
        std::string name;
        bool update = false;
        std::vector<std::pair<fs::path, Bytes>> mods;
        std::optional<std::string> changes;  // none: no second line
    };
    // Built from the same id and code as the dump's, so the mod is there and gets looked at but
    // changes neither code nor modules.
    const Bytes exheader = testkit::build_exheader(*title_spec(game_id, small_code(), {}).exheader);
    Bytes other_code = small_code();
    other_code[0] = 2;  // mov r0, #2
    // The update is built from the same small_code as the game and is still expected to be named
    // as changing the code. In the last case the mod's A.cro and the update's a.cro are one
    // module: it is named once, in the game's spelling.
    const std::vector<Case> cases = {
        // The update changes a.cro and adds b.cro, which the game lacks.
        {"update", true, {}, "the code, a.cro"},
        {"exheader only", false, {{"exheader.bin", exheader}}, std::nullopt},
        {"mod code", false, {{"code.bin", other_code}}, "the code"},
        {"mod module", false, {{"romfs/a.cro", Bytes(64, 0x11)}}, "a.cro"},
        {"mod module over the update", true, {{"romfs/A.cro", Bytes(64, 0x11)}}, "the code, a.cro"},
    };
    for (const auto& c : cases) {
        // New folders for each case, so that neither mods nor an installed library carry over from
        // the one before.
        JobPlace place;
        for (const auto& [path, bytes] : c.mods) place.mod(path, bytes);
        std::optional<fs::path> update;
        if (c.update) {
            update = vantrel_test::write_file(
                place.folders.dir, "update.cia",
                orvane_test::update_cia(0x0410, std::vector<testkit::RomfsFile>{{"a.cro", Bytes(64, 0xDD)}, {"b.cro", Bytes(64, 0xBB)}, {"data/readme.txt", Bytes(4)}}));
        }
        testkit::LogCapture log("info");
        const RecompileJob job = place.spawn(update, place.data);
        EXPECT_EQ(final_status(job), RecompileStatus(Ready{})) << c.name;
        const auto lines = log.messages("orvane::recompile");
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines[0], "recompiling game with " + vantrel::describe_compiler(place.stub)) << c.name;
        // The first line was checked just above and is reused here, so this comparison is about
        // the second line and the number of lines.
        const auto expected = c.changes ? std::vector<std::string>{lines[0], second + *c.changes + rest}
                                        : std::vector<std::string>{lines[0]};
        EXPECT_EQ(lines, expected) << c.name;
    }
}

TEST(RecompileJob, ChangesAreLookedForOnlyWithAnUpdateOrUsableMods) {
    JobPlace place;
    place.mod("textures/a.png", Bytes(4));  // a texture pack alone changes nothing
    testkit::LogCapture log("info");
    // A dump that no longer opens: the job would warn had it looked.
    fs::resize_file(place.dump, 100);
    const RecompileJob job = place.spawn(std::nullopt, place.data);
    EXPECT_TRUE(std::holds_alternative<Failed>(final_status(job)));
    EXPECT_FALSE(log.contains("mods: "));

    // With an update it looks, warns, and builds without changes.
    log.clear();
    // The update file does not exist, but naming one is enough to make the job look. The warning
    // is about the dump and comes before the compiler line, so the search for changes precedes the
    // build and its failure does not stop the job.
    const RecompileJob with_update = place.spawn(place.folders.dir / "none.cia", place.data);
    EXPECT_TRUE(std::holds_alternative<Failed>(final_status(with_update)));
    const auto lines = log.messages("orvane::recompile");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("mods: " + place.dump.string() + ": ")) << lines[0];
    EXPECT_EQ(lines[1], "recompiling game with " + vantrel::describe_compiler(place.stub));
}

TEST(RecompileJob, CancellingWhileCompilingEndsCancelled) {
    // The compiler sleeps, which keeps the job in the compiling state long enough for the test to
    // see it and cancel.
    JobPlace place(vantrel_test::Stub{.sleep = "2"});
    const RecompileJob job = place.spawn();
    // Waiting for this status puts the cancel into the compile step and not into the reading
    // before it.
    ASSERT_TRUE(orvane_test::eventually([&] { return std::holds_alternative<CompilingCode>(recompile_status(job)); }));
    job.cancel->store(true);
    // Exactly the text for which poll_recompile_jobs shows no notice; the two have to stay the
    // same.
    EXPECT_EQ(final_status(job), RecompileStatus(Failed{"cancelled"}));
    EXPECT_FALSE(fs::exists(place.folders.library_folder() / "0004000000F1A200.so"));
}

TEST(RecompileJob, AFailingDownloadEndsWithItsText) {
    JobPlace place;
    // Two latches put the threads in step: `reported` holds the test until the download has given
    // its progress, and `release` holds the download until the test has read the status.
    std::latch reported(1);
    std::latch release(1);
    std::atomic<bool> saw_cancel_flag = false;
    // Runs on the job's thread and refers to locals of this test, so the test must not return
    // before the job has ended; final_status below waits for that. The cancel flag it reads is
    // kept in an atomic because the test's thread reads the copy.
    ZigDownload download = [&](const fs::path& tools, const orvane::zig::DownloadProgress& progress,
                               const std::atomic<bool>& cancel) -> orvane::Result<vantrel::Compiler> {
        EXPECT_EQ(tools, place.folders.dir / "tools");
        progress(0.5f);
        reported.count_down();
        release.wait();
        saw_cancel_flag = cancel.load();
        return std::unexpected(orvane::Error{"could not download Zig, from ziglang.org or any of its mirrors, the "
                                             "last said 404"});
    };
    const RecompileJob job = spawn_recompile(place.dump, std::nullopt, game_id, "game", std::nullopt,
                                             orvane::zig::DownloadZig{place.folders.dir / "tools"}, download);
    // At spawn, and with what the download reports.
    const RecompileStatus first = recompile_status(job);
    // The job's thread is already running, so the status may be the 0 set at spawn or the 0.5 from
    // the download; both are right.
    EXPECT_TRUE(first == RecompileStatus(Downloading{0.0f}) || first == RecompileStatus(Downloading{0.5f}));
    reported.wait();
    // Here the value is certain: progress was reported before the latch opened, and the download
    // is still held by `release`.
    EXPECT_EQ(recompile_status(job), RecompileStatus(Downloading{0.5f}));
    release.count_down();
    EXPECT_EQ(final_status(job), RecompileStatus(Failed{"could not download Zig, from ziglang.org or any of its "
                                                        "mirrors, the last said 404"}));
    // The job failed by the download's own error, with no cancel asked for, so the error's text is
    // passed on unchanged as the status.
    EXPECT_FALSE(saw_cancel_flag);
    EXPECT_FALSE(fs::exists(place.stubs.log()));  // nothing was compiled
}

}  // namespace
