// Choosing native code at boot and switching libraries, with the stand-in
// libraries, a runner factory that wraps whatever it is given and hints that
// leave their traces on disk.
#include <gtest/gtest.h>

#include <functional>

#include "boot_fixture.h"
#include "boot_shell_fake.h"
#include "build_paths.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/loader/native_choice.h"

namespace {

using namespace boot_test;
using namespace orvane_core;
namespace fs = std::filesystem;
using vantrel::abi::NativeLibrary;

// Stands in for the runner that would execute native code. It holds the library it was given by
// value, so a test can look into it through fake_runner() after the boot and see which entries,
// generation and handle the loader passed on. It executes nothing: run_native() returns a default
// NativeExit.
class FakeRunner final : public NativeRunner {
public:
    explicit FakeRunner(NativeLibrary library) : library(std::move(library)) {}
    // Looks the key up in the held library on each call, so an entry that the loader removed
    // before handing the library over has no code here.
    bool code_at(std::uint32_t key) override { return vantrel::abi::code_for(library, key) != nullptr; }
    NativeExit run_native(Machine&, std::uint64_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>,
                          std::uint64_t) override {
        return {};
    }
    std::uint64_t interpreted() const override { return 0; }
    NativeLibrary library;
};

// Set as config.natives_switch, this is where the loader hands over the library it has chosen.
// Ownership moves into the runner; the loader's checks of version, origins and stale functions are
// done on the library before the tests see it here.
loader::NativesSwitchResult fake_switch(NativeLibrary library) {
    return std::make_unique<FakeRunner>(std::move(library));
}

// A switch that refuses every library, as a build whose runner can't take
// one would.
loader::NativesSwitchResult refusing_switch(NativeLibrary) {
    // The text is the cause the loader puts in its log line, as in "could not load PATH, the
    // runner refused it, interpreting everything".
    return std::unexpected(std::string{"the runner refused it"});
}

// Hints that write what happened to them next to the library: each opening
// with its code range, each save.
std::string read_text(const fs::path& path) {
    // A file that can't be read counts as empty. That lets append() start a new trace, and lets
    // trace_of() return "" for a library whose hints were never opened.
    auto text = platform::read_text_file(path);
    return text ? *text : std::string{};
}
void append(const fs::path& path, std::string_view line) {
    // Reads the old text and writes the whole file again with one line more, so the lines stand in
    // the order of the events. value() is there so that a failed write does not pass unnoticed.
    platform::write_file_atomic(path, read_text(path) + std::string{line} + "\n").value();
}

// Only save() leaves a line; note() and set_fallback() are dropped. The trace lies on disk at the
// library's path plus ".trace", so it can still be read after the machine has let go of its hints.
class TraceHints final : public InterpretedHints {
public:
    explicit TraceHints(fs::path library) : library_(std::move(library)) {}
    void note(std::uint32_t, std::uint32_t) override {}
    void set_fallback(bool) override {}
    void save() override { append(fs::path{library_.string() + ".trace"}, "saved"); }

private:
    fs::path library_;
};

std::unique_ptr<InterpretedHints> trace_hints(const fs::path& library, std::uint32_t start, std::uint32_t end) {
    // The line is written when the hints are opened, before the object exists. The small title has
    // one page of text at 0x00100000, so the range is logged as "opened 00100000-00101000".
    append(fs::path{library.string() + ".trace"}, fmt::format("opened {:08X}-{:08X}", start, end));
    return std::make_unique<TraceHints>(library);
}

std::string trace_of(const fs::path& library) { return read_text(fs::path{library.string() + ".trace"}); }

// The cast gives null both for a machine that has no runner and for a runner of another type, so a
// test asserts on the result before it looks at the library.
FakeRunner* fake_runner(Machine& m) { return dynamic_cast<FakeRunner*>(m.runner.get()); }

// A copy of a stand-in library under a name of the test's choosing.
fs::path copy_library(const char* fixture, const fs::path& to) {
    // The target lies in a test's own temporary folder, so the trace written beside the copy
    // starts out empty and does not mix with that of another test using the same fixture.
    fs::create_directories(to.parent_path());
    fs::copy_file(fixture, to, fs::copy_options::overwrite_existing);
    return to;
}

// An update CIA for the small title.
fs::path write_update(const fs::path& path) {
    // The update carries the same code bytes as the title itself. The tests still expect "the
    // update changed the game's code", so an attached update counts as a change without any byte
    // being different.
    auto spec = small_title();
    // The low half, 00F1A200, is the same as in title_id; the high half is 0004000E instead of
    // 00040000. The NCCH and the CIA around it carry the same id.
    spec.program_id = 0x0004000E00F1A200;
    spec.partition_id = 0x0004000E00F1A200;
    testkit::CiaSpec cia;
    cia.title_id = 0x0004000E00F1A200;
    cia.title_version = 0x0410;
    cia.contents = {{0, 0, 0, testkit::build_ncch(spec).bytes, true}};
    platform::write_file_atomic(path, testkit::build_cia(cia).bytes).value();
    return path;
}

// One boot with its shell, folders and fake hooks. The order of use is to set the config, library,
// update or mod first, then call boot(), and then look at machine(). A mod may also be written
// after the boot, for the tests that switch libraries.
struct NativeBoot {
    NativeBoot() {
        shell.config.data_folder = data.path();
        shell.config.natives_switch = fake_switch;
        shell.config.load_hints = trace_hints;
    }
    Result<void> boot(const testkit::NcchSpec& spec = small_title()) {
        title = write_title(dir / "tiny.cxi", spec);
        return loader::boot_title(shell, title);
    }
    // The update reaches the loader through FakeShell::find_companion_dumps(), which is asked
    // during the boot, so this has an effect only when called before boot().
    void attach_update() { shell.companions = loader::CompanionDumps{write_update(dir / "update.cia"), {}, {}}; }
    void mod_the_code() {
        Bytes code = numbered_code(0x3000);
        // Flips bits of one byte at offset 0x800, which is guest address 0x00100800 in the text
        // page. The XOR makes sure that the byte differs from the original, and the size stays
        // 0x3000 so that the segments still fit.
        code[0x800] ^= 0x55;
        data.write("mods/0004000000F1A200/code.bin",
                   std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
    }
    // Valid only after a boot that succeeded, since it goes through the game that the boot
    // installed in the shell.
    Machine& machine() { return shell.machine(); }

    testkit::TempDir dir;
    testkit::TempDir data;
    // No library installed for the title unless a test puts one there.
    testkit::TempDir appdata;
    // Declared after appdata because its initializer reads that folder's path. It hides any
    // library installed on the machine that runs the tests.
    testkit::ScopedEnv appdata_env{"APPDATA", appdata.path().string()};
    // Declared after the folders, so it is destroyed before them: the machine and its hints are
    // gone by the time the files they came from are deleted.
    FakeShell shell;
    fs::path title;
};

// Boots the title once for each kind of library file. The boot itself has to succeed in every row;
// a library that can't be used costs the native code and leaves a log line, not the game.
TEST(BootNativeChoice, LibraryFiles) {
    struct Case {
        const char* name;
        const char* fixture;
        std::function<void(NativeBoot&)> setup;
        // Whether the machine ends up with a runner. The hints and the trace on disk have to agree
        // with it.
        bool native;
        std::vector<std::string> lines;  // PATH stands for the library's path
        // Matched as written: PATH is not replaced in these, so they should not contain it.
        std::vector<std::string> absent;
    };
    // Shared by the rows for generation 5 and for a library that states no generation. Both still
    // run natively; the line is advice, not a refusal.
    const std::string older = "an older vantrel made PATH, recompiling the game again brings the newest improvements";
    const Case cases[] = {
        {"generation 6", ORVANE_FIXTURE_GEN6, nullptr, true,
         {"running recompiled code from PATH, 3 entry points, 1 modules"}, {"older"}},
        {"generation 5", ORVANE_FIXTURE_GEN5, nullptr, true, {older}, {}},
        {"no origins and nothing changed", ORVANE_FIXTURE_ABI8, nullptr, true,
         {"running recompiled code from PATH, 3 entry points, 1 modules"}, {}},
        {"no origins with an update", ORVANE_FIXTURE_ABI8, [](NativeBoot& b) { b.attach_update(); }, false,
         {"the update changed the game's code and PATH can't tell where, which code recompiled again can, "
          "interpreting everything"},
         {"running recompiled"}},
        {"no origins with an update and a mod", ORVANE_FIXTURE_ABI8,
         [](NativeBoot& b) {
             // With both changes present the message names the mod, not the update.
             b.attach_update();
             b.mod_the_code();
         },
         false, {"a mod changed the game's code and PATH can't tell where"}, {}},
        {"origins with an update and a mod", ORVANE_FIXTURE_GEN6,
         [](NativeBoot& b) {
             // The same two changes as in the row before, but this library has an origins table,
             // so it is accepted and runs.
             b.attach_update();
             b.mod_the_code();
         },
         true, {"running recompiled code from PATH"}, {}},
        {"a library without a generation", ORVANE_FIXTURE_NOGENERATION, nullptr, true, {older}, {}},
        {"interface version 3", ORVANE_FIXTURE_ABI3, nullptr, false,
         {"could not load PATH, it was built for version 3 of the interface, this is 8, interpreting everything"}, {}},
        {"not a library", ORVANE_FIXTURE_TEXT, nullptr, false, {"could not load PATH, dlopen failed, "}, {}},
        {"a damaged origins table", ORVANE_FIXTURE_DAMAGEDRUN, nullptr, false,
         {"could not load PATH, its origins table is damaged, interpreting everything"}, {}},
        {"a runner that refuses the library", ORVANE_FIXTURE_GEN6,
         [](NativeBoot& b) { b.shell.config.natives_switch = refusing_switch; }, false,
         {"could not load PATH, the runner refused it, interpreting everything"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture log("info");
        NativeBoot b;
        const fs::path library = copy_library(c.fixture, b.dir / "lib" / "title.so");
        b.shell.config.recompiled_path = library;
        // Runs after the default library path is set and before the boot, so a row can override
        // any part of the config.
        if (c.setup) c.setup(b);
        auto booted = b.boot();
        ASSERT_TRUE(booted.has_value()) << booted.error().message;
        EXPECT_EQ(b.machine().runner != nullptr, c.native);
        auto with_path = [&](std::string line) {
            // Replaces the first PATH only, which is enough as each line names the library once.
            // The real path is not known until the row's temporary folder exists.
            if (auto at = line.find("PATH"); at != std::string::npos) line.replace(at, 4, library.string());
            return line;
        };
        for (const auto& line : c.lines) EXPECT_TRUE(log.contains(with_path(line))) << with_path(line);
        for (const auto& line : c.absent) EXPECT_FALSE(log.contains(line)) << line;
        EXPECT_EQ(b.machine().hints.get() != nullptr, c.native);
        // A library that was refused must not have had its hints opened, so its trace is empty and
        // the comparison expects false.
        EXPECT_EQ(trace_of(library).starts_with("opened 00100000-00101000"), c.native) << trace_of(library);
    }
}

TEST(BootNativeChoice, AnOlderLibraryGivesANotice) {
    NativeBoot b;
    b.shell.config.recompiled_path = copy_library(ORVANE_FIXTURE_GEN5, b.dir / "lib.so");
    // Asked for on a machine without a Vulkan driver: the 3D is drawn in software.
    testkit::ScopedEnv drivers("VK_DRIVER_FILES", "/nonexistent/vulkan_icd.json");
    // Makes the same boot produce two notices, to see how they are combined.
    b.shell.config.hardware_rasterizer = true;
    ASSERT_TRUE(b.boot().has_value());
    // Both texts arrive in one string, with the drawing notice first and a blank line between.
    // FakeShell::set_notice() overwrites what it holds, so two separate calls would leave only the
    // second. The name "tiny" comes from the file tiny.cxi.
    EXPECT_EQ(b.shell.notice, std::string{loader::software_drawing_notice} + "\n\n" +
                                  "tiny was recompiled by an older version of Fennix Clash Recomp. Recompile it "
                                  "again from the library to get the newest improvements.");

    NativeBoot current;
    current.shell.config.recompiled_path = copy_library(ORVANE_FIXTURE_GEN6, current.dir / "lib.so");
    ASSERT_TRUE(current.boot().has_value());
    EXPECT_FALSE(current.shell.notice.has_value());
}

// Boots code that matches what the library was made from, then code that does not. With 0x5A in
// every byte the three functions that have bytes all differ, while the empty fourth has nothing to
// compare, so the count is 3 and not 4.
TEST(BootNativeChoice, StaleFunctionsAreCounted) {
    // The stand-in's pieces describe 0x20 zero bytes at 0x00100000, in four
    // functions, the last one empty.
    struct Case {
        std::uint8_t fill;
        const char* warning;
    };
    for (Case c : {Case{0, nullptr}, Case{0x5A, "3 functions changed since the game was recompiled, by a mod or in "
                                                "another version of the game, they run in the interpreter"}}) {
        SCOPED_TRACE(int{c.fill});
        testkit::LogCapture log("info");
        NativeBoot b;
        b.shell.config.recompiled_path = copy_library(ORVANE_FIXTURE_GEN6, b.dir / "lib.so");
        auto spec = small_title();
        // Replaces the whole image but keeps it at 0x3000 bytes, because the exheader of the small
        // title still describes three pages.
        spec.exefs = {{".code", Bytes(0x3000, c.fill)}};
        ASSERT_TRUE(b.boot(spec).has_value());
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning));
        } else {
            // Searched without a number, so a warning with any count would be found.
            EXPECT_FALSE(log.contains("functions changed"));
        }
        FakeRunner* runner = fake_runner(b.machine());
        ASSERT_NE(runner, nullptr);
        // A stale function's entry is gone; the hand-written entry stays.
        EXPECT_EQ(vantrel::abi::code_for(runner->library, 0x00100000) == nullptr, c.warning != nullptr);
        // This address lies within the 0x20 bytes that the pieces describe, and it has to be found
        // in both cases, whether or not the functions around it are stale.
        EXPECT_NE(vantrel::abi::code_for(runner->library, 0x00100010), nullptr);
    }
}

TEST(BootNativeChoice, WhereTheLibraryIsFound) {
    {
        SCOPED_TRACE("a folder given with --recompiled holds the title's file");
        testkit::LogCapture log("info");
        NativeBoot b;
        // In a folder the file is found by name: the title id as sixteen hex digits, then ".so".
        auto file = copy_library(ORVANE_FIXTURE_GEN6, b.dir / "built" / "0004000000F1A200.so");
        b.shell.config.recompiled_path = b.dir / "built";
        ASSERT_TRUE(b.boot().has_value());
        EXPECT_TRUE(log.contains(fmt::format("running recompiled code from {}, ", file.string())));
        EXPECT_NE(b.machine().runner, nullptr);
    }
    {
        SCOPED_TRACE("a relative path is made absolute");
        testkit::LogCapture log("info");
        NativeBoot b;
        auto file = copy_library(ORVANE_FIXTURE_GEN6, b.dir / "rel.so");
        b.shell.config.recompiled_path = fs::relative(file);
        ASSERT_TRUE(b.boot().has_value());
        // The expected path is built the same way instead of using the original one.
        // fs::absolute() does not remove "..", so the path in the log can be spelled differently
        // from the one the file was copied to.
        const auto shown = fs::absolute(fs::relative(file)).string();
        EXPECT_TRUE(log.contains(fmt::format("running recompiled code from {}, ", shown)));
    }
    {
        SCOPED_TRACE("a missing file named by --recompiled");
        testkit::LogCapture log("info");
        NativeBoot b;
        // A file named outright but not there does not end the boot; the title runs in the
        // interpreter.
        b.shell.config.recompiled_path = b.dir / "missing.so";
        ASSERT_TRUE(b.boot().has_value());
        EXPECT_TRUE(log.contains(fmt::format("could not load {}, dlopen failed", (b.dir / "missing.so").string())));
        EXPECT_EQ(b.machine().runner, nullptr);
    }
    {
        SCOPED_TRACE("the installed library");
        testkit::LogCapture log("info");
        NativeBoot b;
        // With recompiled set and no path given, the library is looked for under APPDATA in the
        // folder vantrel.
        auto file = copy_library(ORVANE_FIXTURE_GEN6, b.appdata / "vantrel" / "0004000000F1A200.so");
        b.shell.config.recompiled = true;
        ASSERT_TRUE(b.boot().has_value());
        EXPECT_TRUE(log.contains(fmt::format("running recompiled code from {}, ", file.string())));
        fs::remove(file);
        // This second boot points APPDATA at an empty folder of its own. The log capture spans
        // both boots, so the line about missing code can only come from this one.
        NativeBoot none;
        none.shell.config.recompiled = true;
        ASSERT_TRUE(none.boot().has_value());
        EXPECT_TRUE(log.contains("no recompiled code for 0004000000F1A200, interpreting, vantrel build makes it"));
        EXPECT_EQ(none.machine().runner, nullptr);
    }
    {
        SCOPED_TRACE("neither set: the interpreter, silently");
        testkit::LogCapture log("info");
        NativeBoot b;
        ASSERT_TRUE(b.boot().has_value());
        EXPECT_EQ(b.machine().runner, nullptr);
        EXPECT_FALSE(log.contains("recompiled"));
    }
}

// FakeRunner does not run code, so the tests need this only as an address to fill the table with.
std::uint32_t linked_code_stub(vantrel::abi::Context*) { return 0; }
const vantrel::abi::Entry linked_entries[] = {{0x00100000, linked_code_stub}, {0x00100101, linked_code_stub}};

// Varies what the rows are about, the interface version and the title. The generation stays 6 and
// no origins table is set, so an attached update is enough to have this code refused.
LinkedCode linked(std::uint32_t abi, std::uint64_t title = title_id) {
    LinkedCode code;
    code.title_id = title;
    code.abi_version = abi;
    code.generation = 6;
    code.entries = linked_entries;
    // Set by hand, so it has to follow the length of linked_entries.
    code.entry_count = 2;
    return code;
}

// Linked code passes through checks like those of a library file, with messages of its own. The
// rows fix the range of versions at both ends: 3 and 9 are refused, 4 and 8 are taken.
TEST(BootNativeChoice, LinkedCode) {
    struct Case {
        const char* name;
        LinkedCode code;
        std::function<void(NativeBoot&)> setup;
        bool native;
        const char* line;
    };
    const Case cases[] = {
        {"for this title", linked(8), nullptr, true,
         "running the recompiled code linked in, 2 entry points, 0 modules"},
        {"interface 4", linked(4), nullptr, true, "running the recompiled code linked in"},
        {"for another title", linked(8, 0x0004000000F1A300), nullptr, false,
         "the code linked in is for title 0004000000F1A300, not 0004000000F1A200, interpreting everything"},
        {"interface 3", linked(3), nullptr, false,
         "could not use the code linked in, it was built for version 3 of the interface, this is 8, interpreting "
         "everything"},
        {"interface 9", linked(9), nullptr, false,
         "could not use the code linked in, it was built for version 9 of the interface, this is 8, interpreting "
         "everything"},
        {"no origins and an update", linked(8), [](NativeBoot& b) { b.attach_update(); }, false,
         "the update changed the game's code and the code linked in can't tell where, which a program vantrel port "
         "makes now can, interpreting everything"},
        {"a runner that refuses the code", linked(8),
         [](NativeBoot& b) { b.shell.config.natives_switch = refusing_switch; }, false,
         "could not use the code linked in, the runner refused it, interpreting everything"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture log("info");
        NativeBoot b;
        b.shell.config.linked_code = c.code;
        // Linked code wins over a library file.
        b.shell.config.recompiled_path = copy_library(ORVANE_FIXTURE_GEN5, b.dir / "lib.so");
        if (c.setup) c.setup(b);
        ASSERT_TRUE(b.boot().has_value());
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(b.machine().runner != nullptr, c.native);
        // Checked in the refused rows too: when the linked code can't be used, the library file
        // named above is not tried in its place.
        EXPECT_FALSE(log.contains("running recompiled code from"));
        // No hints belong to linked code, and it is never old.
        EXPECT_EQ(b.machine().hints.get(), nullptr);
        // The library file is of generation 5, which would have given a notice had it been used.
        EXPECT_FALSE(b.shell.notice.has_value());
        if (c.native) {
            EXPECT_EQ(fake_runner(b.machine())->library.generation, 6u);
            // There is no handle, since no shared library was opened for code that is part of the
            // program.
            EXPECT_FALSE(fake_runner(b.machine())->library.handle.has_value());
        }
    }
}

TEST(BootLibrarySwitch, Refusals) {
    {
        SCOPED_TRACE("native code is off");
        NativeBoot b;
        auto library = copy_library(ORVANE_FIXTURE_GEN6, b.dir / "lib.so");
        ASSERT_TRUE(b.boot().has_value());
        auto switched = loader::use_recompiled_library(b.machine(), library);
        ASSERT_FALSE(switched.has_value());
        EXPECT_EQ(switched.error().message,
                  "the game runs code linked in, or a library given to it, or nothing but the interpreter");
        EXPECT_EQ(b.machine().runner, nullptr);
        // The refusal comes before the hints are touched: nothing was written beside the library.
        EXPECT_EQ(trace_of(library), "");
    }
    {
        SCOPED_TRACE("code is linked in");
        NativeBoot b;
        b.shell.config.recompiled = true;
        b.shell.config.linked_code = linked(8);
        ASSERT_TRUE(b.boot().has_value());
        auto switched = loader::use_recompiled_library(b.machine(), ORVANE_FIXTURE_GEN6);
        ASSERT_FALSE(switched.has_value());
        EXPECT_EQ(switched.error().message,
                  "the game runs code linked in, or a library given to it, or nothing but the interpreter");
        // A refused switch leaves the linked code running, unlike a switch that fails while
        // loading.
        EXPECT_NE(b.machine().runner, nullptr);
    }
    {
        SCOPED_TRACE("no title");
        MachineConfig config = default_machine_config();
        // With native code on, what remains to refuse the switch is the missing title, which has a
        // message of its own.
        config.recompiled = true;
        Machine m = fresh_machine(config);
        auto switched = loader::use_recompiled_library(m, ORVANE_FIXTURE_GEN6);
        ASSERT_FALSE(switched.has_value());
        EXPECT_EQ(switched.error().message, "no game is running");
    }
}

TEST(BootLibrarySwitch, AFailedSwitchLeavesTheInterpreterAndTheOldHintsWritten) {
    NativeBoot b;
    auto old_library = copy_library(ORVANE_FIXTURE_GEN6, b.dir / "old.so");
    b.shell.config.recompiled = true;
    b.shell.config.recompiled_path = old_library;
    ASSERT_TRUE(b.boot().has_value());
    ASSERT_NE(b.machine().runner, nullptr);

    const fs::path missing = b.dir / "new.so";
    auto switched = loader::use_recompiled_library(b.machine(), missing);
    ASSERT_FALSE(switched.has_value());
    EXPECT_TRUE(switched.error().message.starts_with(fmt::format("could not load {}, dlopen failed", missing.string())))
        << switched.error().message;
    // The old runner is given up even though nothing replaces it, so after a failed load the game
    // goes on in the interpreter and not in the old library.
    EXPECT_EQ(b.machine().runner, nullptr);
    EXPECT_EQ(b.machine().hints.get(), nullptr);
    // The comparison is exact: the old hints were opened once by the boot and saved once by the
    // switch, so what they had gathered is not lost.
    EXPECT_EQ(trace_of(old_library), "opened 00100000-00101000\nsaved\n");
}

TEST(BootLibrarySwitch, ALibraryRebuiltAtTheSamePathIsLoadedAnew) {
    testkit::LogCapture log("info");
    NativeBoot b;
    auto library = copy_library(ORVANE_FIXTURE_GEN6, b.dir / "lib" / "title.so");
    b.shell.config.recompiled = true;
    b.shell.config.recompiled_path = library;
    ASSERT_TRUE(b.boot().has_value());
    ASSERT_EQ(fake_runner(b.machine())->library.entry_count, 3u);

    // Installed the way a build installs: written aside, moved over.
    copy_library(ORVANE_BOOT_FIXTURE_ONE_ENTRY, b.dir / "lib" / "title.so.new");
    // The rename puts a new file at the path and leaves the one that is still loaded as it was.
    // Copying over it would change the file under the running library.
    fs::rename(b.dir / "lib" / "title.so.new", library);
    auto switched = loader::use_recompiled_library(b.machine(), library);
    ASSERT_TRUE(switched.has_value()) << switched.error().message;
    EXPECT_TRUE(log.contains(
        fmt::format("running recompiled code from {} from here on, 1 entry points, 0 modules", library.string())));
    ASSERT_NE(fake_runner(b.machine()), nullptr);
    // The count going from 3 to 1 shows that the new file was loaded, and not the library already
    // open under the same path.
    EXPECT_EQ(fake_runner(b.machine())->library.entry_count, 1u);
    // The old hints are saved before the new ones are opened. Both belong to the same path, so the
    // order matters.
    EXPECT_EQ(trace_of(library), "opened 00100000-00101000\nsaved\nopened 00100000-00101000\n");
}

// Boots with no library installed and then switches to one without origins, so the question of
// whether the code was changed is put to the switch and not only to the boot.
TEST(BootLibrarySwitch, ChangedCodeIsAskedAnew) {
    struct Case {
        const char* name;
        std::function<void(NativeBoot&)> setup;
        const char* who;  // nothing: the switch succeeds
    };
    const Case cases[] = {
        {"nothing changed", nullptr, nullptr},
        {"an update", [](NativeBoot& b) { b.attach_update(); }, "the update"},
        {"a mod and an update",
         [](NativeBoot& b) {
             b.attach_update();
             b.mod_the_code();
         },
         "a mod"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeBoot b;
        // Nothing is installed under APPDATA, so the boot ends up in the interpreter, but the
        // switch is still allowed.
        b.shell.config.recompiled = true;
        if (c.setup) c.setup(b);
        ASSERT_TRUE(b.boot().has_value());
        auto library = copy_library(ORVANE_FIXTURE_ABI8, b.dir / "no_origins.so");
        auto switched = loader::use_recompiled_library(b.machine(), library);
        if (c.who == nullptr) {
            EXPECT_TRUE(switched.has_value());
            EXPECT_NE(b.machine().runner, nullptr);
            continue;
        }
        ASSERT_FALSE(switched.has_value());
        EXPECT_EQ(switched.error().message,
                  fmt::format("{} changed the game's code and {} can't tell where", c.who, library.string()));
        EXPECT_EQ(b.machine().runner, nullptr);
    }
}

TEST(BootLibrarySwitch, AModAddedAfterTheBootCounts) {
    NativeBoot b;
    b.shell.config.recompiled = true;
    ASSERT_TRUE(b.boot().has_value());
    // Written when the title is already running unmodified code. The switch is refused all the
    // same, so it has to look at the data folder again and can't rely on what the boot found.
    b.mod_the_code();
    auto switched = loader::use_recompiled_library(b.machine(), copy_library(ORVANE_FIXTURE_ABI8, b.dir / "lib.so"));
    ASSERT_FALSE(switched.has_value());
    EXPECT_TRUE(switched.error().message.starts_with("a mod changed the game's code"));
}

}  // namespace
