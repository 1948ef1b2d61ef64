// The build driver's stages with a stub compiler: the order of its events,
// the texts it fails with, the code images it reads, the overrides, natives
// and hints it adds, and how it installs a library.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "build_fixture.h"
#include "build_paths.h"
#include "dump_fixture.h"
#include "natives_fixture.h"
#include "stub_compiler.h"
#include "testkit/cro_builder.h"
#include "vantrel/abi/hints.h"
#include "vantrel/overrides.h"

namespace {

namespace fs = std::filesystem;
using vantrel::BuildOptions;
using vantrel_test::BuildFolders;
using vantrel_test::EventLog;
using vantrel_test::StubPath;
using Words = std::vector<std::uint32_t>;

// The address at which the code of a title made by title_with is loaded. Tests add byte offsets to
// it, so base + 4 is the second ARM instruction.
constexpr std::uint32_t base = 0x00100000;
constexpr std::uint32_t mov_r0_1 = 0xE3A00001;
constexpr std::uint32_t add_r0_1 = 0xE2800001;
constexpr std::uint32_t bx_lr = 0xE12FFF1E;

// Writes the words little-endian, four bytes each. The buffer has its full size first because
// put_u32le writes in place.
testkit::Bytes bytes_of(const Words& words) {
    testkit::Bytes out(4 * words.size());
    for (std::size_t k = 0; k < words.size(); ++k) testkit::put_u32le(out, 4 * k, words[k]);
    return out;
}

// A title whose text is `code`, all of it, with an optional RomFS.
testkit::Bytes title_with(testkit::Bytes code, std::optional<std::vector<testkit::RomfsFile>> romfs = std::nullopt) {
    // The code is moved into the spec here, so the size below has to be read from the spec and no
    // longer from the parameter. Entry 1 of the ExeFS list is the code.
    testkit::NcchSpec spec = vantrel_test::game_ncch(std::move(code), std::move(romfs));
    auto& ex = *spec.exheader;
    ex.text_size = static_cast<std::uint32_t>(spec.exefs[1].data.size());
    // Rounds up to whole pages of 0x1000 bytes: 12 bytes of code give one page, 0x1000 bytes also
    // one, and 0x1001 bytes two.
    ex.text_pages = (ex.text_size + 0xFFF) / 0x1000;
    // The read-only and data segments are empty and start right behind the text pages, at
    // 0x00101000 for the small function, so nothing but text is left for discovery to find.
    ex.rodata_address = base + 0x1000 * ex.text_pages;
    ex.rodata_size = 0;
    ex.rodata_pages = 0;
    ex.data_address = ex.rodata_address;
    ex.data_size = 0;
    ex.data_pages = 0;
    return testkit::build_ncch(spec).bytes;
}

// One small function at the entry: mov r0, #1; add r0, r0, #1; bx lr.
const Words small_code = {mov_r0_1, add_r0_1, bx_lr};

// The folders, a stub gcc on PATH and a title file of the test's own.
struct StubBuild {
    // This member comes first, so the environment already points into the temporary folder when
    // the title is written there, and it is destroyed last.
    BuildFolders folders;
    StubPath stubs;
    fs::path title;

    explicit StubBuild(const testkit::Bytes& dump = title_with(bytes_of(small_code))) {
        stubs.add("gcc");
        title = vantrel_test::write_file(folders.dir, "title.cxi", dump);
    }
    // Asks whether the stub was started on a file of this name, which says nothing about any
    // output. The name has to match in full.
    bool compiled(std::string_view name) const {
        const auto started = stubs.starts();
        return std::ranges::find(started, name) != started.end();
    }
};

// The log must outlive the call, because its callback holds a pointer to it. The division table is
// a parameter so that a test can put its own in place of the shipped one.
vantrel::Result<fs::path> run(const StubBuild& build, EventLog& log, const BuildOptions& options = {},
                              std::span<const vantrel::DivisionRoutine> divisions = vantrel::division_routines) {
    return vantrel::build_library(build.title, options, log.callback(), divisions);
}

// A build that succeeds against expectation gives a text no error matches, so the failure report
// shows where the library went.
std::string text_of(const vantrel::Result<fs::path>& result) {
    return result ? "(built " + result->string() + ")" : result.error().message;
}

TEST(BuildStages, EachStageFailsWithItsText) {
    // A case starts from a build that would succeed and breaks one thing in set_up. The expected
    // text is a function because it names temporary paths and asks the failing call for its own
    // message, so it can be made only after set_up has run.
    struct Case {
        std::string name;
        std::function<void(StubBuild&, BuildOptions&)> set_up;
        std::function<std::string(const StubBuild&)> expected;
    };
    const std::vector<Case> cases = {
        {"no compiler",
         [](StubBuild& b, BuildOptions&) { fs::remove(b.stubs.bin() / "gcc"); },
         [](const StubBuild&) { return vantrel::find_compiler().error().message; }},
        {"a text file as dump",
         [](StubBuild& b, BuildOptions&) { b.title = b.folders.dir.write("notes.txt", "not a game\n"); },
         [](const StubBuild& b) {
             // The cause is taken from open_dump itself. This checks that the build passes it on
             // behind the path, without fixing its wording here.
             return fmt::format("could not load {}, {}", b.title.string(),
                                vantrel::open_dump(b.title).error().message);
         }},
        {"a missing dump",
         [](StubBuild& b, BuildOptions&) { b.title = b.folders.dir / "missing.3ds"; },
         [](const StubBuild& b) {
             return fmt::format("could not load {}, {}", b.title.string(),
                                vantrel::open_dump(b.title).error().message);
         }},
        {"a module nobody has",
         [](StubBuild& b, BuildOptions& o) {
             // The title has no RomFS and so no modules, which leaves the name foo unmatched. The
             // hand path is a single file here; a folder is not required.
             o.hand_path = b.folders.dir.write("hand/foo.c", "RECOMP_OVERRIDE_IN(foo, 0x10) { return 0; }\n");
         },
         [](const StubBuild&) { return std::string("the title has no module called foo"); }},
        {"a hand file that does not read",
         [](StubBuild& b, BuildOptions& o) {
             o.hand_path = b.folders.dir.write("bad.c", "RECOMP_OVERRIDE(nowhere) { return 0; }\n");
         },
         [](const StubBuild& b) { return vantrel::load_hand_files(b.folders.dir / "bad.c").error().message; }},
        {"a work folder that is a file",
         [](StubBuild& b, BuildOptions& o) { o.work_dir = b.folders.dir.write("work", "a file"); },
         [](const StubBuild& b) { return fmt::format("could not create {}, ", (b.folders.dir / "work").string()); }},
        {"a generated file that cannot be written",
         [](StubBuild& b, BuildOptions& o) {
             o.work_dir = b.folders.dir / "work";
             // A folder with the name of a generated file makes the write fail even for a user
             // whom permission bits would not stop.
             fs::create_directories(b.folders.dir / "work/entries.c");
         },
         [](const StubBuild& b) {
             return fmt::format("could not write {}, {}", (b.folders.dir / "work/entries.c").string(),
                                std::make_error_code(std::errc::is_a_directory).message());
         }},
        {"a unit that does not compile",
         [](StubBuild& b, BuildOptions& o) {
             // Adding gcc a second time puts a stub that fails on code000.c in place of the plain
             // one from the constructor.
             b.stubs.add("gcc", vantrel_test::Stub{.fail = {"code000.c"}});
             o.work_dir = b.folders.dir / "work";
         },
         [](const StubBuild&) { return std::string("1 failed to compile, code000.c"); }},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so a removed compiler or a changed title does not carry over to
        // the next.
        StubBuild build;
        BuildOptions options;
        c.set_up(build, options);
        EventLog log;
        const auto result = run(build, log, options);
        // A text ending in ", " leaves the system's words open.
        const std::string expected = c.expected(build);
        if (expected.ends_with(", ")) {
            EXPECT_TRUE(text_of(result).starts_with(expected)) << c.name << ": " << text_of(result);
        } else {
            EXPECT_EQ(text_of(result), expected) << c.name;
        }
    }
}

TEST(BuildStages, ACancelBeforeCompilingStopsWithTheFilesWritten) {
    StubBuild build;
    BuildOptions options;
    // The flag is set before the build starts. Generating the sources does not stop for it, which
    // is why the G event and the four files are still there; the compile stage does.
    options.cancel = std::make_shared<std::atomic<bool>>(true);
    EventLog log;
    EXPECT_EQ(text_of(run(build, log, options)), "stopped");
    EXPECT_EQ(log.kinds(), "G");
    for (const char* name : {"recomp.h", "functions.h", "entries.c", "code000.c"}) {
        EXPECT_TRUE(fs::is_regular_file(build.folders.work() / name)) << name;
    }
    // With no log from the stub, gcc was not started at all.
    EXPECT_FALSE(fs::exists(build.stubs.log()));
}

TEST(BuildStages, AWorkFolderKeepsTheLibraryAndInstallsNothing) {
    StubBuild build;
    BuildOptions options;
    // A work folder chosen by the caller also means that the caller keeps the library: the build
    // ends after linking, and the path it returns is the one inside this folder.
    options.work_dir = build.folders.dir / "mine";
    EventLog log;
    const auto result = run(build, log, options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, build.folders.dir / "mine/0004000000F1A200.so");
    EXPECT_TRUE(log.kinds().starts_with("GC") && log.kinds().ends_with("CB")) << log.kinds();
    const auto built = log.all<vantrel::Built>();
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].library, *result);
    // Neither the library folder nor the default work folder is created, so such a build leaves
    // the user's own folders alone.
    EXPECT_FALSE(fs::exists(build.folders.library_folder()));
    EXPECT_FALSE(fs::exists(build.folders.work()));
    // The events of one build share the compile's total, and the last says all are done.
    const auto progress = log.all<vantrel::Compiling>();
    for (const auto& each : progress) EXPECT_EQ(each.total, progress.front().total);
    EXPECT_EQ(progress.back().done, progress.back().total);
}

TEST(BuildStages, WithNoPerUserFoldersItBuildsInTheTemporaryFolderAndCannotInstall) {
    StubBuild build;
    // These variables are set after the StubBuild, so they override the folders it points to, and
    // they are undone before it is destroyed. LOCALAPPDATA is empty instead of unset, which has to
    // count as missing too.
    testkit::ScopedEnv no_app("APPDATA", std::nullopt);
    testkit::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    testkit::ScopedEnv no_home("HOME", std::nullopt);
    testkit::ScopedEnv no_local("LOCALAPPDATA", "");
    testkit::ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
    // The fallback work folder then lies inside the test's own temporary folder.
    testkit::ScopedEnv temporary("TMPDIR", (build.folders.dir / "tmp").string());
    fs::create_directories(build.folders.dir / "tmp");
    EventLog log;
    // The missing place is noticed at the install step, after everything is built, so the Built
    // event still comes and names a library the user can pick up.
    EXPECT_EQ(text_of(run(build, log)), "there is no place to install the library");
    EXPECT_TRUE(log.kinds().ends_with("B")) << log.kinds();
    const fs::path work = build.folders.dir / "tmp/vantrel/0004000000F1A200";
    EXPECT_EQ(vantrel::work_folder(0x0004000000F1A200), work);
    const auto built = log.all<vantrel::Built>();
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].library, work / "0004000000F1A200.so");
}

// Records the RomFS paths the build asks for and gives nothing back.
struct AskedPaths {
    // Shared, because the reader gets copied on its way through the build. The copies all append
    // to this one list, and it stays valid even if a reader outlives this object.
    std::shared_ptr<std::vector<std::string>> paths = std::make_shared<std::vector<std::string>>();
    vantrel::RomfsFileReader reader() const {
        return [paths = paths](std::string_view path) -> std::optional<vantrel::Bytes> {
            paths->emplace_back(path);
            return std::nullopt;
        };
    }
};

TEST(BuildStages, CodeImagesComeFromTheCodeAndTheRomfsModules) {
    testkit::CroSpec cro;
    // The image takes its name from inside the module, so a.cro appears as cro_a in the expected
    // images.
    cro.name = "cro_a";
    cro.segments = {{0, bytes_of(small_code)}};
    const std::vector<testkit::RomfsFile> romfs = {
        {"sub/x.txt", testkit::Bytes(8, 'x')},
        {"sub/B.CRO", testkit::Bytes(64, 0xEE)},  // no module: left out
        {"a.cro", testkit::build_cro(cro).bytes},
    };
    testkit::TempDir dir;
    struct Case {
        std::string name;
        testkit::Bytes dump;
        std::vector<std::string> images;
        std::vector<std::string> asked;
    };
    // The order asked is not the order of the list above: the files of a folder come before those
    // of its subfolders, so a.cro precedes sub/B.CRO. The extension matches in either case, and
    // x.txt is not asked for.
    const std::vector<Case> cases = {
        {"no RomFS", title_with(bytes_of(small_code)), {"executable"}, {}},
        {"modules", title_with(bytes_of(small_code), romfs), {"executable", "cro_a"}, {"a.cro", "sub/B.CRO"}},
    };
    for (const auto& c : cases) {
        auto dump = vantrel::open_dump(vantrel_test::write_file(dir, c.name, c.dump));
        ASSERT_TRUE(dump) << dump.error().message;
        AskedPaths asked;
        const vantrel::RomfsFileReader reader = asked.reader();
        // Adapts the reader function to the interface read_modules takes. It keeps a reference, so
        // the reader has to be a named object that lives longer than this one.
        struct Source final : vantrel::FileSource {
            const vantrel::RomfsFileReader& read_;
            explicit Source(const vantrel::RomfsFileReader& r) : read_(r) {}
            std::optional<vantrel::Bytes> read(std::string_view path) const override { return read_(path); }
        } source(reader);
        // The two null pointers leave the code and the exheader to the dump. The source answers
        // nothing for the paths it is asked, and the module is then read from the dump's own
        // RomFS, which is why cro_a is still among the images.
        auto images = vantrel::read_modules(*dump, {nullptr, nullptr, &source});
        ASSERT_TRUE(images) << images.error().message;
        std::vector<std::string> names;
        for (const auto& image : *images) names.push_back(image.name);
        EXPECT_EQ(names, c.images) << c.name;
        EXPECT_EQ(*asked.paths, c.asked) << c.name;
        EXPECT_EQ(images->front().code, bytes_of(small_code)) << c.name;
        EXPECT_EQ(images->front().base, base) << c.name;
    }

    // The build asks through its options in the same order and goes on
    // without the module that does not read.
    StubBuild build(title_with(bytes_of(small_code), romfs));
    BuildOptions options;
    AskedPaths asked;
    options.romfs_file = asked.reader();
    EventLog log;
    const auto result = run(build, log, options);
    EXPECT_TRUE(result) << result.error().message;
    EXPECT_EQ(*asked.paths, (std::vector<std::string>{"a.cro", "sub/B.CRO"}));
}

// Directory entries of 24 bytes and file entries of 32, each with its
// UTF-16 name, as the RomFS's level 3 holds them.
struct TablesBuilder {
    // The tables grow as entries are added, and the offset returned for an entry is what other
    // entries use to link to it. The first folder added sits at offset 0 and is the root.
    vantrel::RomfsTables tables;
    std::uint32_t dir(std::uint32_t first_dir, std::uint32_t first_file, const std::string& name) {
        auto& t = tables.dir_table;
        const auto at = static_cast<std::uint32_t>(t.size());
        t.resize(t.size() + 24 + 2 * name.size());
        // 0xFFFFFFFF ends a chain, so no folder made here has a sibling. The names are widened
        // byte by byte, which is right for ASCII alone.
        testkit::put_u32le(t, at + 4, 0xFFFFFFFF);
        testkit::put_u32le(t, at + 8, first_dir);
        testkit::put_u32le(t, at + 12, first_file);
        testkit::put_u32le(t, at + 20, static_cast<std::uint32_t>(2 * name.size()));
        for (std::size_t k = 0; k < name.size(); ++k) testkit::put_u16le(t, at + 24 + 2 * k, name[k]);
        return at;
    }
    std::uint32_t file(const std::string& name) {
        auto& t = tables.file_table;
        const auto at = static_cast<std::uint32_t>(t.size());
        t.resize(t.size() + 32 + 2 * name.size());
        // The same end mark for the chain of files. Position and size of the contents stay 0, as
        // the walk tests look at paths and read no contents.
        testkit::put_u32le(t, at + 4, 0xFFFFFFFF);
        testkit::put_u32le(t, at + 28, static_cast<std::uint32_t>(2 * name.size()));
        for (std::size_t k = 0; k < name.size(); ++k) testkit::put_u16le(t, at + 32 + 2 * k, name[k]);
        return at;
    }
};

// A RomFS's tables may loop or nest without end; the walk of its modules
// ends all the same.
TEST(BuildStages, TheModuleWalkEndsOnLoopingAndDeepFolders) {
    {
        TablesBuilder looping;
        const std::uint32_t file = looping.file("a.cro");
        // Offset 0 is the root's own, so a walk that followed the link blindly would not return.
        // Finding the module once shows that the root is not listed again.
        looping.dir(0, file, "");  // the root is its own first subfolder
        std::vector<vantrel::FoundModuleFile> found;
        auto root = vantrel::romfs_entry_name(looping.tables);
        ASSERT_TRUE(root);
        vantrel::walk_module_files(looping.tables, *root, "", found);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].path, "a.cro");
    }
    {
        // 200 folders, each the only subfolder of the one before, each
        // holding one module.
        TablesBuilder deep;
        // All folders point to this one file entry; their paths still differ, so each visit counts
        // as a find of its own.
        const std::uint32_t file = deep.file("m.cro");
        constexpr std::uint32_t depth = 200;
        const std::uint32_t entry = 24 + 2;  // a one-letter name
        // An entry takes 26 bytes, so folder 0 links to offset 26 and folder 1 to 52. The link is
        // worked out ahead because the next folder is not in the table yet. The last one has no
        // subfolder.
        for (std::uint32_t k = 0; k < depth; ++k) deep.dir(k + 1 < depth ? (k + 1) * entry : 0xFFFFFFFF, file, "d");
        std::vector<vantrel::FoundModuleFile> found;
        auto root = vantrel::romfs_entry_name(deep.tables);
        ASSERT_TRUE(root);
        vantrel::walk_module_files(deep.tables, *root, "", found);
        ASSERT_FALSE(found.empty());
        // The walk stops at some depth below 200 without an error. The test leaves the exact limit
        // open.
        EXPECT_LT(found.size(), depth);
        // The root is named "d" as well, but its name is not part of the paths.
        EXPECT_EQ(found[0].path, "m.cro");
        EXPECT_EQ(found[1].path, "d/m.cro");
    }
}

TEST(BuildStages, CodeAndExheaderOfTheOptionsReplaceTheDumps) {
    // The dump's text holds garbage; the options' code holds the function.
    StubBuild build(title_with(testkit::Bytes(12, 0xFF)));
    auto dump = vantrel::open_dump(build.title);
    ASSERT_TRUE(dump);
    // Four instructions, 16 bytes, are more than the 12 bytes of text the dump's exheader
    // declares. The difference shows which exheader was used.
    const vantrel::Bytes code = bytes_of({mov_r0_1, add_r0_1, add_r0_1, bx_lr});
    testkit::ExheaderSpec ex;
    ex.text_address = 0x00200000;
    ex.text_size = static_cast<std::uint32_t>(code.size());
    ex.text_pages = 1;
    const vantrel::Bytes exheader = testkit::build_exheader(ex);
    const vantrel::Bytes short_exheader(1023, 0);
    struct Case {
        std::string name;
        const vantrel::Bytes* exheader;
        std::uint32_t base;
    };
    // Without an exheader, or with one of 1023 bytes, which is too short to use, the dump's own
    // applies: its base is 0x00100000 and its text size keeps 12 of the 16 bytes. A whole one
    // moves the base to 0x00200000 and keeps all 16.
    for (const Case& c : {Case{"no exheader", nullptr, base}, Case{"a short one", &short_exheader, base},
                          Case{"a whole one", &exheader, 0x00200000}}) {
        auto images = vantrel::read_modules(*dump, {&code, c.exheader, nullptr});
        ASSERT_TRUE(images) << images.error().message;
        ASSERT_EQ(images->size(), 1u);
        EXPECT_EQ(images->front().base, c.base) << c.name;
        const std::size_t kept = c.exheader == &exheader ? code.size() : 12;
        EXPECT_EQ(images->front().code, vantrel::Bytes(code.begin(), code.begin() + kept)) << c.name;
    }
}

// The build of the default title with a hand file holding `text`.
struct OverrideBuild {
    // Keeping the StubBuild as a member keeps its temporary folder, so a test can still read the
    // work files after the build is over.
    StubBuild build;
    EventLog log;
    // The build runs in the constructor's body, once the members it needs exist. Until then this
    // holds an error.
    vantrel::Result<fs::path> result = vantrel::fail("not built");

    explicit OverrideBuild(const std::string& text, testkit::Bytes dump = title_with(bytes_of(small_code)),
                           std::span<const vantrel::DivisionRoutine> divisions = vantrel::division_routines)
        : build(dump) {
        BuildOptions options;
        // An empty text leaves the hand path unset, which is a build without overrides and not one
        // with an empty file.
        if (!text.empty()) options.hand_path = build.folders.dir.write("hand/over.c", "#include \"overrides.h\"\n" + text);
        result = run(build, log, options, divisions);
    }
};

TEST(BuildStages, AnOverrideWithoutCodeIsANoteAndTheBuildGoesOn) {
    // The small function covers 0x00100000 to 0x0010000B, so the first override has nothing to
    // replace and the second does.
    OverrideBuild over("RECOMP_OVERRIDE(0x00300000) { return 0; }\nRECOMP_OVERRIDE(0x00100000) { return 0; }\n");
    ASSERT_TRUE(over.result) << over.result.error().message;
    EXPECT_EQ(over.log.notes(), std::vector<std::string>{"no code at 0x00300000 for override_0x00300000 to replace, "
                                                         "so it cannot call the original"});
    const auto generated = over.log.all<vantrel::Generated>();
    ASSERT_EQ(generated.size(), 1u);
    // The override without an original is counted too, since its code is still part of the
    // library.
    EXPECT_EQ(generated[0].overrides, 2u);
    // The hand file is copied unchanged. The two fallbacks differ, so two files that cannot be
    // read do not pass as equal.
    EXPECT_EQ(platform::read_text_file(over.build.folders.work() / "hand/over.c").value_or(""),
              platform::read_text_file(over.build.folders.dir / "hand/over.c").value_or("?"));
    EXPECT_TRUE(over.build.compiled("over.c"));
    // The override's header names the original of the one with code only.
    const std::string header = platform::read_text_file(over.build.folders.work() / "overrides.h").value_or("");
    EXPECT_NE(header.find("original_0x00100000"), std::string::npos) << header;
    EXPECT_EQ(header.find("original_0x00300000"), std::string::npos) << header;
}

TEST(BuildStages, DivisionNativesGiveWayToHandOverrides) {
    // Gives 0x00100200 for index 0 and 0x10 more for each index after it. The second hand override
    // below is aimed at the first of these addresses.
    const auto inside = [](std::size_t i) { return base + 0x200 + 0x10 * static_cast<std::uint32_t>(i); };
    const testkit::Bytes code = vantrel_test::image_with(0, 0x1000, inside).code;
    struct Case {
        std::string name;
        std::string hand;
        std::optional<std::string> note;
    };
    // The test's table matches two routines in this image, and an override at the address of one
    // takes it away from the natives. The count goes from 2 to 1 to none, and at none neither the
    // note nor natives.c appears.
    const std::vector<Case> cases = {
        {"no override", "", "2 of the C library's divisions run on the host"},
        {"one replaced", "RECOMP_OVERRIDE(0x00100040) { return 0; }\n",
         "1 of the C library's divisions run on the host"},
        {"both replaced", "RECOMP_OVERRIDE(0x00100040) { return 0; }\nRECOMP_OVERRIDE(0x00100200) { return 0; }\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        OverrideBuild over(c.hand, title_with(code), vantrel_test::test_table);
        ASSERT_TRUE(over.result) << c.name << ": " << over.result.error().message;
        // Overrides can bring notes of their own, so only those about divisions are compared.
        std::vector<std::string> division_notes;
        for (const auto& note : over.log.notes()) {
            if (note.find("divisions") != std::string::npos) division_notes.push_back(note);
        }
        EXPECT_EQ(division_notes, c.note ? std::vector<std::string>{*c.note} : std::vector<std::string>{}) << c.name;
        const fs::path natives = over.build.folders.work() / "natives.c";
        EXPECT_EQ(fs::exists(natives), c.note.has_value()) << c.name;
        EXPECT_EQ(over.build.compiled("natives.c"), c.note.has_value()) << c.name;
    }
    // The shipped table finds nothing.
    OverrideBuild shipped("", title_with(code));
    ASSERT_TRUE(shipped.result);
    EXPECT_TRUE(shipped.log.notes().empty());
    EXPECT_FALSE(fs::exists(shipped.build.folders.work() / "natives.c"));
}

TEST(BuildStages, HintsThatAreNoEntryBecomeStarts) {
    // Two functions: the entry's and one at +0x10 that nothing reaches but
    // the gap scan.
    const Words words = {mov_r0_1, add_r0_1, bx_lr, 0, mov_r0_1, bx_lr};
    struct Case {
        std::string name;
        std::vector<std::uint32_t> hints;
        std::vector<std::uint32_t> added;
        bool entries = false;  // the added hints are entries of the new discovery
    };
    // The six words span 0x18 bytes, so base + 0x18 is the first address past the code and base -
    // 4 the last word before it. Hints at base + 8 and base + 4 point into the middle of the first
    // function; they come back sorted and once each, although the file holds them out of order and
    // repeated.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"outside the code", {base - 4, base + 0x18, 0x00300001}, {}},
        {"an entry already", {base, base}, {}},
        {"inside a function, no entry", {base + 8, base + 4, base + 4}, {base + 4, base + 8}, true},
        // Discovery keeps the ARM function there; the hint still counts.
        {"the Thumb twin of an entry", {base | 1u}, {base | 1u}},
    };
    for (const auto& c : cases) {
        BuildFolders folders;
        // The set provides the sorted part of the file, as the program writes it. The loop further
        // down appends the hints again in their original order, so the reader meets each at least
        // twice.
        std::set<std::uint32_t> lines(c.hints.begin(), c.hints.end());
        std::string text = vantrel::abi::hints_file_text(lines);
        // Duplicates and file order are the reader's to sort out.
        for (std::uint32_t hint : c.hints) text += fmt::format("{:08X}\n", hint);
        fs::create_directories(folders.library_folder());
        folders.dir.write("app/vantrel/0004000000F1A200.hints", text);

        std::vector<vantrel::CodeImage> images(1);
        images[0].name = "executable";
        images[0].base = base;
        images[0].code = bytes_of(words);
        images[0].starts = {{base, vantrel::StartKind::EntryPoint}};
        // The discoveries run parallel to the images: the one at index 0 belongs to the
        // executable.
        std::vector<vantrel::Discovery> discoveries = {vantrel::discover_functions(images[0])};
        const vantrel::Discovery before = discoveries[0];
        // The return value counts the starts added, not the lines read, so the three hints of the
        // fourth case give 2.
        EXPECT_EQ(vantrel::discover_with_hints(0x0004000000F1A200, images, discoveries), c.added.size()) << c.name;
        std::vector<std::uint32_t> hinted;
        for (const auto& start : images[0].starts) {
            if (start.kind == vantrel::StartKind::Hint) hinted.push_back(start.address);
        }
        EXPECT_EQ(hinted, c.added) << c.name;
        // With no new start the discovery must stay as it was. Otherwise it has to equal a fresh
        // one over the image with its added starts, so image and discovery cannot drift apart.
        if (c.added.empty()) {
            EXPECT_EQ(discoveries[0], before) << c.name;
        } else {
            EXPECT_EQ(discoveries[0], vantrel::discover_functions(images[0])) << c.name;
        }
        if (c.entries) {
            std::set<std::uint32_t> entries;
            for (const auto& [start, function] : discoveries[0].functions) {
                // Labels carry no Thumb bit; the function knows its mode. The bit is added here so
                // that the labels can be compared with hints, which do carry it.
                for (std::uint32_t label : function.labels) entries.insert(label | (function.thumb ? 1u : 0u));
            }
            for (std::uint32_t hint : c.added) EXPECT_TRUE(entries.contains(hint)) << c.name << " " << hint;
        }
    }
    // Without an image named "executable" nothing happens.
    std::vector<vantrel::CodeImage> modules(1);
    modules[0].name = "cro_a";
    std::vector<vantrel::Discovery> discoveries(1);
    EXPECT_EQ(vantrel::discover_with_hints(0x0004000000F1A200, modules, discoveries), 0u);
}

TEST(BuildStages, TheHintsNoteCountsTheNewStarts) {
    StubBuild build;
    fs::create_directories(build.folders.library_folder());
    // The first address is the entry point already and is not counted. The other two are base + 4
    // as ARM and the same place as Thumb, which count separately and make 2.
    build.folders.dir.write("app/vantrel/0004000000F1A200.hints",
                            vantrel::abi::hints_file_text({base, base + 4, base + 5}));
    EventLog log;
    const auto result = run(build, log);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(log.notes(), std::vector<std::string>{"2 of the places Orvane interpreted start new functions"});
    // The note comes before the Generated event, because the hints have to shape the functions
    // before any source is written.
    EXPECT_EQ(log.kinds().substr(0, 2), "NG");
}

// A missing file reads as a text no library here holds, so it fails the comparison.
std::string read(const fs::path& path) { return platform::read_text_file(path).value_or("(none)"); }

TEST(BuildStages, InstallingKeepsTheOldLibrariesUnderNumbers) {
    BuildFolders folders;
    const fs::path target = folders.library_folder() / "0004000000F1A200.so";
    // The text serves as both name and contents, so reading an installed file tells which library
    // it came from.
    const auto library = [&](const std::string& text) { return folders.dir.write("linked/" + text + ".so", text); };
    // The number goes behind the whole name, as in 0004000000F1A200.so.old0.
    const auto old = [&](int n) { return fs::path(target.string() + fmt::format(".old{}", n)); };

    EXPECT_EQ(vantrel::install_library(library("first"), 0x0004000000F1A200), target);
    EXPECT_EQ(read(target), "first");
    // The ".new" file is an intermediate step and has to be gone once the install has succeeded.
    EXPECT_FALSE(fs::exists(target.string() + ".new"));
    EXPECT_FALSE(fs::exists(old(0)));

    // The library in place is renamed before the new one takes its name, and gets the lowest free
    // number, 0.
    EXPECT_EQ(vantrel::install_library(library("second"), 0x0004000000F1A200), target);
    EXPECT_EQ(read(target), "second");
    EXPECT_EQ(read(old(0)), "first");

    // Numbered files go at the next install; a folder that cannot be
    // deleted keeps its number.
    fs::remove(old(0));
    // The folder holds another one, so a plain remove of it fails and number 0 stays taken.
    fs::create_directories(old(0) / "held");
    // Number 3 lies behind a gap, as 1 and 2 do not exist. It must be deleted all the same, so the
    // sweep cannot stop at the first missing number.
    folders.dir.write(fs::relative(old(3), folders.dir.path()), "stale");
    EXPECT_EQ(vantrel::install_library(library("third"), 0x0004000000F1A200), target);
    EXPECT_EQ(read(target), "third");
    EXPECT_TRUE(fs::is_directory(old(0)));
    // With 0 held by the folder, the previous library moves on to number 1.
    EXPECT_EQ(read(old(1)), "second");
    EXPECT_FALSE(fs::exists(old(3)));

    for (int n = 0; n < 16; ++n) {
        // Number 1 is a file left by the install before, and a folder cannot be created over it.
        if (fs::is_regular_file(old(n))) fs::remove(old(n));
        fs::create_directories(old(n) / "held");
    }
    EXPECT_EQ(vantrel::install_library(library("fourth"), 0x0004000000F1A200), target);
    EXPECT_EQ(read(target), "fourth");
    // Numbers 0 to 15 are all held, so the search has to go on to 16 instead of giving up.
    EXPECT_EQ(read(old(16)), "third");
    EXPECT_FALSE(fs::exists(target.string() + ".new"));
}

TEST(BuildStages, InstallingFailsWithTheTarget) {
    BuildFolders folders;
    const fs::path linked = folders.dir.write("linked.so", "library");
    // A plain file bears the name the library folder needs, so that folder cannot be created.
    folders.dir.write("app/vantrel", "a file where the folder goes");
    const fs::path target = folders.library_folder() / "0004000000F1A200.so";
    const auto installed = vantrel::install_library(linked, 0x0004000000F1A200);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().message.starts_with(fmt::format("could not install {}, ", target.string())))
        << installed.error().message;
    // A linked library that is not there fails the same way.
    fs::remove(folders.dir / "app/vantrel");
    // With the blocking file removed, the folder can be made, and the missing source is what
    // fails. The message still names the target.
    const auto missing = vantrel::install_library(folders.dir / "nothing.so", 0x0004000000F1A200);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with(fmt::format("could not install {}, ", target.string())));
}

#ifdef VANTREL_TITLE_demo
// Every 4 KiB prefix of the demo, and copies with bytes of its compressed
// code flipped, end in an error text or a library.
TEST(BuildStages, DamagedDemosEndInATextOrALibrary) {
    const auto demo = platform::read_file(VANTREL_TITLE_demo);
    ASSERT_TRUE(demo);
    // The undamaged demo is opened for the place and size of its code, which the flips below aim
    // at.
    auto opened = vantrel::open_dump(VANTREL_TITLE_demo);
    ASSERT_TRUE(opened);
    std::vector<testkit::Bytes> damaged;
    // Starting at 0 includes the empty file.
    for (std::size_t size = 0; size < demo->size(); size += 0x1000) {
        damaged.emplace_back(demo->begin(), demo->begin() + static_cast<std::ptrdiff_t>(size));
    }
    const std::uint64_t code = opened->code_offset;
    const std::uint64_t length = opened->code_size;
    for (std::uint64_t k = 0; k < 12; ++k) {
        testkit::Bytes copy = *demo;
        // Spread over the code, the footer at its end included.
        const std::uint64_t at = k < 11 ? code + length * k / 11 : code + length - 1 - (k % 4);
        // The mask runs from 0x5A to 0x65 and is not 0 for any k, so the byte really changes.
        copy[at] ^= static_cast<std::uint8_t>(0x5A + k);
        damaged.push_back(std::move(copy));
    }
    StubBuild build;
    std::size_t built = 0;
    for (std::size_t k = 0; k < damaged.size(); ++k) {
        build.title = vantrel_test::write_file(build.folders.dir, fmt::format("damaged{}.3ds", k), damaged[k]);
        BuildOptions options;
        // A work folder for each input keeps the library of an earlier one from being taken for
        // this one's.
        options.work_dir = build.folders.dir / fmt::format("work{}", k);
        EventLog log;
        const auto result = run(build, log, options);
        if (result) {
            ++built;
            EXPECT_TRUE(fs::exists(*result)) << k;
        } else {
            EXPECT_FALSE(result.error().message.empty()) << k;
            // The message has to fit on one line, whatever the damage was.
            EXPECT_EQ(result.error().message.find('\n'), std::string::npos) << k;
        }
    }
    // At least one input must still build, or the check on a finished library would not have run.
    EXPECT_GT(built, 0u);
}
#endif

}  // namespace
