/*
 * Runs the platform layer against the real system: temporary folders, child processes, a fixture
 * library, installed fonts and /proc. Calls that can fail return either a value or an error, so
 * tests check the result before using it and often compare the exact message, which names the
 * action, the object and the system's cause. Environment-dependent lookups are pinned with
 * ScopedEnv, and failures that are hard to provoke, such as a failing sync, are injected through
 * an option.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "build_paths.h"
#include "platform/dylib.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/mapped_file.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "testkit/testkit.h"

namespace {

TEST(Files, ReadMissingFileNamesPathAndCause) {
    auto result = platform::read_file("/no/such/file");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "could not read /no/such/file, No such file or directory");
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
    testkit::TempDir dir;
    auto path = dir / "settings.toml";
    ASSERT_TRUE(platform::write_file_atomic(path, std::string_view("old")));
    ASSERT_TRUE(platform::write_file_atomic(path, std::string_view("new contents")));
    EXPECT_EQ(platform::read_text_file(path).value(), "new contents");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.toml.new"));
    // The parent folder doesn't exist, and the write reports failure instead of creating it.
    EXPECT_FALSE(platform::write_file_atomic(dir / "missing" / "x", std::string_view("x")));
}

TEST(Files, AtomicWriteKeepsPermissionsAndNeverWritesThroughALinkAtTheTemporaryName) {
    testkit::TempDir dir;
    auto path = dir.write("settings.toml", "old");
    auto victim = dir.write("victim", "precious");
    std::filesystem::permissions(path, std::filesystem::perms(0600));
    // The link occupies the name the temporary file would use. Opening it in the ordinary way
    // would follow it and overwrite "precious", so the writer has to get rid of the link or refuse
    // to follow it.
    std::filesystem::create_symlink(victim, dir / "settings.toml.new");
    ASSERT_TRUE(platform::write_file_atomic(path, std::string_view("new")));
    EXPECT_EQ(platform::read_text_file(path).value(), "new");
    EXPECT_EQ(platform::read_text_file(victim).value(), "precious");
    // Renaming puts a new file in place of the old one, so the mode 0600 survives only if it is
    // carried over to the temporary first.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
}

// The sync that fails: the file's own, or only the folder's after the rename.
TEST(Files, AtomicWriteUnderItsOwnNameAndAFailingSync) {
    testkit::TempDir dir;
    auto path = dir.write("1.state", "old");
    const auto failing = [](int) {
        errno = EIO;
        return -1;
    };
    const std::vector<std::uint8_t> bytes{'n', 'e', 'w'};
    // The options replace the temporary's name and the sync call. The failure comes before the
    // rename, so the old contents stay and the temporary is removed.
    auto refused = platform::write_file_atomic(path, bytes, {"state.new", failing});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("state.new"), std::string::npos) << refused.error().message;
    EXPECT_EQ(platform::read_text_file(path).value(), "old");
    EXPECT_FALSE(std::filesystem::exists(dir / "state.new"));

    // Tells the two syncs apart by descriptor type: the file's own succeeds and only the folder's
    // fails.
    const auto folder_fails = [](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EIO;
            return -1;
        }
        return 0;
    };
    // An error here doesn't mean the old contents are still there. The rename has already
    // happened, and only its durability is in doubt.
    auto unsynced = platform::write_file_atomic(path, bytes, {"state.new", folder_fails});
    ASSERT_FALSE(unsynced);
    EXPECT_EQ(unsynced.error().message, "could not sync " + dir.path().string() + ", Input/output error");
    EXPECT_EQ(platform::read_text_file(path).value(), "new") << "renamed before the folder was synced";
    EXPECT_FALSE(std::filesystem::exists(dir / "state.new"));
}

TEST(MappedFiles, ShrunkFileReadsZerosInsteadOfCrashing) {
    testkit::TempDir dir;
    auto path = dir.write("dump.bin", std::string(3 * 4096, 'A'));
    auto mapped = platform::MappedFile::open(path);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->size(), 3u * 4096);
    EXPECT_EQ(mapped->data()[0], 'A');
    EXPECT_FALSE(mapped->truncated());
    // The mapping still spans three pages, but the file no longer backs them, and touching such a
    // page normally raises SIGBUS.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    // Volatile forces a real memory read after the truncation. Offset 2 * 4096 + 5 lies in the
    // third page, which hasn't been touched before.
    volatile const std::uint8_t* bytes = mapped->data();
    EXPECT_EQ(bytes[2 * 4096 + 5], 0);
    EXPECT_TRUE(mapped->truncated());
    EXPECT_EQ(mapped->size(), 3u * 4096);  // the size known at open stays
}

TEST(MappedFiles, AFifoIsRefusedWithoutBlocking) {
    testkit::TempDir dir;
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // blocking open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    auto mapped = platform::MappedFile::open(dir / "pipe");
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message, "could not map " + (dir / "pipe").string() + ", not a regular file");
}

TEST(MappedFiles, EmptyAndMissingFiles) {
    testkit::TempDir dir;
    // mmap rejects a length of zero, so an empty file needs its own path to count as a success of
    // size 0.
    auto empty = platform::MappedFile::open(dir.write("empty", ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);
    auto missing = platform::MappedFile::open(dir / "nope");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
}

TEST(Processes, ArgumentsReachTheChildUnsplit) {
    platform::ProcessOptions options;
    // printf reuses its format for each remaining argument, so every argument shows up in its own
    // brackets. A shell in between would split at the semicolon and run $(x).
    options.argv = {"printf", "<%s>", "a b;c", "$(x)"};
    options.stdout_mode = platform::Stream::Capture;
    auto result = platform::run_process(options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->success());
    EXPECT_EQ(result->out, "<a b;c><$(x)>");
}

TEST(Processes, TimeOutKillsAndReaps) {
    platform::ProcessOptions options;
    options.argv = {"sleep", "30"};
    options.timeout = std::chrono::milliseconds(200);
    auto start = std::chrono::steady_clock::now();
    auto result = platform::run_process(options);
    auto took = std::chrono::steady_clock::now() - start;
    // Running out of time is still a result and not an error; timed_out tells it apart from other
    // failures. The five-second bound leaves slack for slow machines yet stays far below the
    // 30-second sleep.
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->success());
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Processes, ExitCodesStderrAndMissingPrograms) {
    platform::ProcessOptions options;
    options.argv = {"sh", "-c", "echo oops >&2; exit 3"};
    options.stderr_mode = platform::Stream::Capture;
    auto result = platform::run_process(options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_EQ(result->err, "oops\n");
    // A program that can't be started is an error, unlike one that starts and exits with 3 above.
    options.argv = {"no-such-program-here"};
    auto missing = platform::run_process(options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "could not start no-such-program-here, No such file or directory");
    EXPECT_EQ(missing.error().cause, "No such file or directory");
}

TEST(Processes, BackgroundChildRunsAtNiceness10) {
    platform::ProcessOptions options;
    // The short sleep lets the priority land before the child reads it.
    options.argv = {"sh", "-c", "sleep 0.2; nice"};
    options.stdout_mode = platform::Stream::Capture;
    options.background = true;
    auto result = platform::run_process(options);
    ASSERT_TRUE(result) << result.error().message;
    // A process already nicer than 10 cannot make its child less nice.
    EXPECT_EQ(result->out, fmt::format("{}\n", std::max(10, ::getpriority(PRIO_PROCESS, 0))));
}

TEST(DynamicLibraries, FindsAFixtureSymbol) {
    auto library = platform::DynamicLibrary::open(PLATFORM_FIXTURE_LIB);
    ASSERT_TRUE(library) << library.error().message;
    auto symbol = library->symbol("fixture_answer");
    ASSERT_TRUE(symbol);
    // The symbol comes back as an untyped address, so the cast must match the fixture's real
    // signature. The call happens while the library object is still in scope.
    EXPECT_EQ(reinterpret_cast<int (*)()>(*symbol)(), 42);
    auto missing = library->symbol("no_such_symbol");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("could not find no_such_symbol, "));
    auto bad = platform::DynamicLibrary::open("/no/such.so");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("could not load /no/such.so, "));
}

TEST(KnownFolders, Table) {
    struct Case {
        std::optional<std::string> appdata, xdg, home;
        std::optional<std::filesystem::path> expected;
    };
    // The first non-empty variable wins in the order APPDATA, XDG_DATA_HOME, HOME. An empty value
    // counts as unset, and only HOME gets a subfolder appended.
    const Case cases[] = {
        {"/a", "/x", "/h", "/a"},
        {"", "/x", "/h", "/x"},
        {"", "", "/h", "/h/.local/share"},
        {std::nullopt, std::nullopt, "/h", "/h/.local/share"},
        {"", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        testkit::ScopedEnv a("APPDATA", c.appdata), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(platform::app_data_dir(), c.expected);
    }
    testkit::ScopedEnv l("LOCALAPPDATA", std::nullopt), x("XDG_CACHE_HOME", ""), h("HOME", "/h");
    EXPECT_EQ(platform::local_app_data_dir(), std::filesystem::path("/h/.cache"));
    testkit::ScopedEnv w("WINDIR", "/win");
    EXPECT_EQ(platform::font_dirs(), std::vector<std::filesystem::path>{"/win/Fonts"});
}

TEST(Fonts, MatchesNeedTheCharacterAndTheFamily) {
    // IPA Gothic (fonts-ipafont-gothic) holds kana; DejaVu Sans
    // (fonts-dejavu-core) does not.
    auto ipa = platform::font_file_of_family("IPAGothic");
    ASSERT_TRUE(ipa) << "install fonts-ipafont-gothic";
    auto dejavu = platform::font_file_of_family("DejaVu Sans");
    ASSERT_TRUE(dejavu) << "install fonts-dejavu-core";
    EXPECT_EQ(platform::matching_font_file("IPAGothic", "ja", 0x3042), ipa);
    EXPECT_EQ(platform::matching_font_file("DejaVu Sans", "", 0x41), dejavu);
    // Font matching tends to offer its nearest font even when the character is absent, so the
    // result has to be checked for coverage before it is returned.
    EXPECT_FALSE(platform::matching_font_file("DejaVu Sans", "", 0x3042)) << "a best match without the character";
    // Which font stands behind the generic family depends on the machine, so only its presence is
    // checked.
    EXPECT_TRUE(platform::matching_font_file("sans-serif", "ja", 0x3042));
    EXPECT_FALSE(platform::font_file_of_family("No Such Family Anywhere"));
}

TEST(Environment, UnsetIsNotEmpty) {
    testkit::ScopedEnv empty("ORVANE_TEST_EMPTY", ""), unset("ORVANE_TEST_UNSET", std::nullopt);
    EXPECT_EQ(platform::env_var("ORVANE_TEST_EMPTY"), "");
    EXPECT_EQ(platform::env_var("ORVANE_TEST_UNSET"), std::nullopt);
    EXPECT_EQ(platform::env_var_nonempty("ORVANE_TEST_EMPTY"), std::nullopt);
}

// One /proc/meminfo field in bytes.
std::uint64_t meminfo_bytes(std::string_view field) {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit) {
        // The key read from the file ends in a colon, hence the extra character. Comparing the
        // length as well keeps a field from matching a longer name that begins the same way. Zero
        // is returned when the field isn't found.
        if (key.size() == field.size() + 1 && key.starts_with(field)) return kib * 1024;
    }
    return 0;
}

TEST(System, CountsAndMemory) {
    EXPECT_GE(platform::processor_count(), 1u);
    const std::uint64_t before = meminfo_bytes("MemAvailable");
    auto memory = platform::available_memory();
    const std::uint64_t after = meminfo_bytes("MemAvailable");
    ASSERT_TRUE(memory);
    ASSERT_GT(before, 0u);
    // Free memory moves while we look: the answer lies between the two
    // readings, with a margin far below what separates it from MemTotal or
    // MemFree on a machine that is doing anything.
    constexpr std::uint64_t margin = std::uint64_t{32} << 20;
    EXPECT_GE(*memory + margin, std::min(before, after));
    EXPECT_LE(*memory, std::max(before, after) + margin);
    const std::uint64_t total = meminfo_bytes("MemTotal");
    // Checked only when MemTotal is more than 64 MiB above both readings; on a nearly idle machine
    // the two could be too close to tell apart.
    if (total > std::max(before, after) + 2 * margin) EXPECT_NE(*memory, total);
}

TEST(Threads, NamesAndStacks) {
    EXPECT_EQ(platform::current_thread_name(), "main");
    std::string seen;
    auto thread = platform::NamedThread::spawn("worker", 8u << 20, [&] { seen = platform::current_thread_name(); });
    ASSERT_TRUE(thread);
    // The thread writes to seen by reference, so it must be joined before the string is read.
    thread->join();
    EXPECT_EQ(seen, "worker");
}

}  // namespace
