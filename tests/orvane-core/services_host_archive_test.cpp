// Host-folder archives: resolving paths inside a root, the operations and
// their result codes, the format file and the whole-file helpers.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orvane_core/services/host_archive.h"
#include "platform/file.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
namespace ha = orvane_core::services::host_archive;
using orvane_core::services::ResultCode;

// A failed read records a non-fatal failure naming the path and gives an empty vector, so the
// caller's size or content check still runs instead of dereferencing an empty optional.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    auto bytes = platform::read_file(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Each test gets its own temporary folder with the archive one level down, which leaves room
// beside the root for format files and for files that must stay out of reach. `root` is built from
// `dir`, so `dir` has to be declared first. A write to "archive/x" through `dir` lands at `root /
// "x"`.
struct ArchiveRoot : ::testing::Test {
    testkit::TempDir dir;
    fs::path root = dir / "archive";
    void SetUp() override { fs::create_directories(root); }
};

// None of the folders named here exist, so resolving has to work from the text of the path alone.
// Empty parts and "." drop out and both slashes separate, but a ".." part is refused even where
// the result would stay inside: "a/../b" could only mean "b", and still fails.
TEST_F(ArchiveRoot, PathsResolveInsideTheRoot) {
    struct Case {
        std::string path;
        std::optional<fs::path> expected;  // none: 0xE0E046BE
    };
    const Case cases[] = {
        {"/a//b/./c", root / "a" / "b" / "c"},
        {"", root},
        {"/", root},
        {"\\dir\\file.bin", root / "dir" / "file.bin"},
        {"/dir/file.bin", root / "dir" / "file.bin"},
        {"a/../b", std::nullopt},
        {"..", std::nullopt},
        {"/../x", std::nullopt},
        {"x/..", std::nullopt},
        {"\\..\\x", std::nullopt},
    };
    for (const Case& c : cases) {
        auto resolved = ha::resolve_archive_path(root, c.path);
        if (c.expected) {
            ASSERT_TRUE(resolved.has_value()) << c.path;
            EXPECT_EQ(*resolved, *c.expected) << c.path;
        } else {
            ASSERT_FALSE(resolved.has_value()) << c.path;
            EXPECT_EQ(resolved.error(), ha::result_invalid_path) << c.path;
        }
    }
}

// Each operation here is refused. A refusal must also leave the tree as it was, since the later
// rows count on the same files and folders.
TEST_F(ArchiveRoot, OperationsAnswerTheirCodes) {
    dir.write("archive/file.bin", "abc");
    fs::create_directories(root / "folder" / "empty");
    fs::create_directories(root / "lone");
    struct Case {
        std::string name;
        ha::HostResult<void> result;
        ResultCode expected;
    };
    // The operations run in row order while this array is being filled, before the loop looks at
    // the first result. A row that changed the tree would therefore show up as a wrong code in a
    // later row.
    const Case cases[] = {
        {"create a file over a directory", ha::create_host_file(root, "/folder", 0), ha::result_file_exists},
        {"create a file in a missing folder", ha::create_host_file(root, "/x/y", 0), ha::result_directory_not_found},
        {"delete the root", ha::delete_host_directory(root, "/", false), ha::result_directory_not_found},
        {"delete the root recursively", ha::delete_host_directory(root, "/", true), ha::result_directory_not_found},
        {"delete a folder that is not empty", ha::delete_host_directory(root, "/folder", false),
         ha::result_directory_not_empty},
        {"delete a missing file", ha::delete_host_file(root, "/nothing"), ha::result_file_not_found},
        {"delete a directory as a file", ha::delete_host_file(root, "/lone"), ha::result_file_not_found},
        {"create an existing directory", ha::create_host_directory(root, "/lone"), ha::result_directory_exists},
        {"create a directory in a missing folder", ha::create_host_directory(root, "/x/y"),
         ha::result_directory_not_found},
        {"rename a missing directory", ha::rename_host_directory(root, "/x", "/y"), ha::result_directory_not_found},
        {"rename a directory onto a file", ha::rename_host_directory(root, "/lone", "/file.bin"),
         ha::result_directory_exists},
        {"rename with .. in the new name", ha::rename_host_file(root, "/file.bin", "../out"), ha::result_invalid_path},
    };
    for (const Case& c : cases) {
        // The error is only there to read when the operation failed, so a success has to stop the
        // test here.
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_EQ(c.result.error(), c.expected) << c.name;
    }
    // The refused delete of "/folder" must not have emptied it on the way, and "file.bin" has to
    // survive both as the target of one rename and as the source of another.
    EXPECT_TRUE(fs::is_directory(root / "folder" / "empty"));
    EXPECT_TRUE(fs::exists(root / "file.bin"));
}

// A plain POSIX rename silently replaces an existing target, so the operation has to turn the
// target down itself or the second file would be lost.
TEST_F(ArchiveRoot, RenamingOntoAnExistingFileKeepsBoth) {
    dir.write("archive/a.bin", "first");
    dir.write("archive/b.bin", "second");
    auto renamed = ha::rename_host_file(root, "/a.bin", "/b.bin");
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), ha::result_file_exists);
    // The lengths tell the two files apart: 5 bytes for "first" and 6 for "second". A replaced
    // target would have 5 and a missing source would fail to read.
    EXPECT_EQ(file_bytes(root / "a.bin").size(), 5u);
    EXPECT_EQ(file_bytes(root / "b.bin").size(), 6u);
    // The same source moves to a free name, which shows that the refusal came from the target and
    // not from the source.
    ASSERT_TRUE(ha::rename_host_file(root, "/a.bin", "/c.bin").has_value());
    EXPECT_FALSE(fs::exists(root / "a.bin"));
    EXPECT_TRUE(fs::exists(root / "c.bin"));
}

// Opening yields a host path, not an open handle. The last argument asks for a missing file to be
// made, which covers the file itself but not the folders above it.
TEST_F(ArchiveRoot, OpeningChecksWhatThePathNames) {
    fs::create_directories(root / "dir");
    dir.write("archive/dir/a.bin", "x");
    EXPECT_EQ(ha::open_host_file(root, "/dir", false).error(), ha::result_is_directory);
    EXPECT_EQ(ha::open_host_file(root, "/dir/missing", false).error(), ha::result_file_not_found);
    // Even with create set, a missing parent folder is an error and is not made.
    EXPECT_EQ(ha::open_host_file(root, "/nowhere/a", true).error(), ha::result_directory_not_found);
    EXPECT_EQ(*ha::open_host_file(root, "dir\\a.bin", false), root / "dir" / "a.bin");
    // The file must be on disk, empty, by the time the call returns, because the caller only gets
    // its path.
    auto made = ha::open_host_file(root, "/dir/new.bin", true);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(fs::is_regular_file(*made));
    EXPECT_EQ(fs::file_size(*made), 0u);
}

// The steps build on each other: "/d" has to exist before "/d/e", and the non-recursive delete
// works on "/d/e" because nothing was put in it.
TEST_F(ArchiveRoot, CreatingAndDeleting) {
    ASSERT_TRUE(ha::create_host_file(root, "/sized.bin", 300).has_value());
    EXPECT_EQ(fs::file_size(root / "sized.bin"), 300u);
    ASSERT_TRUE(ha::create_host_directory(root, "/d").has_value());
    ASSERT_TRUE(ha::create_host_directory(root, "/d/e").has_value());
    ASSERT_TRUE(ha::delete_host_directory(root, "/d/e", false).has_value());
    // This puts a file in "/d" so that the recursive delete has something to remove along with the
    // folder.
    ASSERT_TRUE(ha::create_host_file(root, "/d/f", 1).has_value());
    ASSERT_TRUE(ha::delete_host_directory(root, "/d", true).has_value());
    EXPECT_FALSE(fs::exists(root / "d"));
    ASSERT_TRUE(ha::delete_host_file(root, "/sized.bin").has_value());
    EXPECT_FALSE(fs::exists(root / "sized.bin"));
}

// Order follows byte values, with files and folders mixed: "B" (0x42) comes before "a" (0x61),
// which comes before "b.txt" (0x62). A sort that ignored case or put folders first would give
// another order.
TEST_F(ArchiveRoot, ListingsSortBytewiseWithDirectoriesOfSizeZero) {
    dir.write("archive/b.txt", "12345");
    dir.write("archive/B", "1");
    fs::create_directories(root / "a");
    // The folder holds 6 bytes but is still listed with size 0, and "inner" must not appear, as a
    // listing covers one level.
    dir.write("archive/a/inner", "inside");
    auto listed = ha::list_host_directory(root, "/");
    ASSERT_TRUE(listed.has_value());
    const std::vector<ha::DirectoryEntry> expected{{"B", 1, false}, {"a", 0, true}, {"b.txt", 5, false}};
    EXPECT_EQ(*listed, expected);
    // Listing a file answers as if the folder were missing.
    EXPECT_EQ(ha::list_host_directory(root, "/b.txt").error(), ha::result_directory_not_found);
}

// The steps share one file whose size goes 40, 64, 0 and then 8, so each one depends on what the
// step before left.
TEST_F(ArchiveRoot, FileSizesAndReads) {
    const fs::path path = dir.write("archive/data.bin", std::string(40, 'x'));
    // The filler shows how far a read writes. 100 bytes are asked for and 40 exist, so index 39 is
    // the last one changed and index 40 keeps 0xEE.
    std::vector<std::uint8_t> buffer(100, 0xEE);
    EXPECT_EQ(*ha::read_host_file(path, 0, buffer), 40u);
    EXPECT_EQ(buffer[39], 'x');
    EXPECT_EQ(buffer[40], 0xEE);
    // An offset past the end is a successful read of nothing, not an error.
    EXPECT_EQ(*ha::read_host_file(path, 1000, buffer), 0u);

    // Growing keeps the first 40 bytes and fills 40 to 63 with zeros.
    ASSERT_TRUE(ha::set_host_file_size(path, 64).has_value());
    auto grown = file_bytes(path);
    ASSERT_EQ(grown.size(), 64u);
    EXPECT_EQ(grown[39], 'x');
    EXPECT_EQ(grown[40], 0);
    EXPECT_EQ(grown[63], 0);
    ASSERT_TRUE(ha::set_host_file_size(path, 0).has_value());
    EXPECT_EQ(fs::file_size(path), 0u);

    const std::vector<std::uint8_t> data{1, 2, 3};
    // The file is empty at this point, so writing at offset 5 leaves a gap that must read as
    // zeros. The count covers just the 3 bytes handed in, while the file ends up 5 + 3 = 8 bytes
    // long.
    EXPECT_EQ(*ha::write_host_file(path, 5, data), 3u);
    EXPECT_EQ(file_bytes(path), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 2, 3}));
    EXPECT_EQ(ha::host_file_size(path), 8u);
}

// A counter is raised before its value is used, so one that starts at 0 gives out 1 first. Files
// and directories have separate maps and counters, and the same number can be open in both.
TEST_F(ArchiveRoot, OpenNumbersCountFromOneAndApart) {
    std::map<std::uint32_t, std::string> files;
    std::map<std::uint32_t, std::string> dirs;
    std::uint32_t file_counter = 0;
    std::uint32_t dir_counter = 0;
    EXPECT_EQ(ha::register_open_directory(dirs, dir_counter, "d1"), 1u);
    EXPECT_EQ(ha::register_open_file(files, file_counter, "f1"), 1u);
    EXPECT_EQ(ha::register_open_directory(dirs, dir_counter, "d2"), 2u);
    EXPECT_EQ(ha::register_open_file(files, file_counter, "f2"), 2u);
    EXPECT_EQ(files.at(2), "f2");
    // Wrapping replaces what the number held.
    file_counter = 0xFFFFFFFF;
    files[0] = "old";
    // 0xFFFFFFFF + 1 wraps to 0 in 32 bits, so 0 is handed out as a number too. The new entry has
    // to overwrite the old one; an insert that keeps existing keys would leave "old" in place.
    EXPECT_EQ(ha::register_open_file(files, file_counter, "new"), 0u);
    EXPECT_EQ(files.at(0), "new");
}

// This needs no fixture because the functions only put paths together and nothing has to exist.
// Ids become 16 upper-case hex digits padded with zeros, so 0xF000000B turns into
// "00000000F000000B".
TEST(HostArchiveLayout, FoldersUnderTheSaveRoot) {
    const fs::path save{"/data/user"};
    EXPECT_EQ(ha::savedata_root(save, 0x0004000000F1A300), fs::path{"/data/user/savedata/0004000000F1A300"});
    EXPECT_EQ(ha::extdata_root(save, 0xF000000B, false), fs::path{"/data/user/extdata/00000000F000000B"});
    EXPECT_EQ(ha::extdata_root(save, 0xF000000B, true), fs::path{"/data/user/extdata/shared/00000000F000000B"});
    EXPECT_EQ(ha::system_save_root(save, 0x0001002300000000), fs::path{"/data/user/nand/system-save/0001002300000000"});
    EXPECT_EQ(ha::sdmc_root(save), fs::path{"/data/user/sdmc"});
    // The suffix is added to the folder's own name, which puts the file next to the folder.
    // Emptying the folder then leaves it alone, and two archives side by side don't share one.
    EXPECT_EQ(ha::format_file_path(save / "savedata" / "00"), fs::path{"/data/user/savedata/00.format"});
}

// Formatting must clear what was there before but keep the folder itself.
TEST_F(ArchiveRoot, FormattingEmptiesTheFolderAndWritesTheFormatFileBesideIt) {
    dir.write("archive/old.bin", "old");
    const ha::FormatInfo info{0x100000, 10, 20, true};
    ASSERT_TRUE(ha::format_archive_folder(root, info).has_value());
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
    // The layout is 16 bytes, with numbers stored low byte first: 0x100000 is 00 00 10 00, 10 is
    // 0A 00 00 00 and 20 is 14 00 00 00. The flag is a 01 followed by three zeros.
    const std::vector<std::uint8_t> expected{0x00, 0x00, 0x10, 0x00, 0x0A, 0x00, 0x00, 0x00,
                                             0x14, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(file_bytes(dir / "archive.format"), expected);
    EXPECT_EQ(ha::read_format_info(root), info);
    EXPECT_EQ(ha::debug_text(info),
              "FormatInfo { total_size: 1048576, directories: 10, files: 20, duplicate_data: true }");

    // A file of 12 bytes is shorter than the 16 of the layout. It reads as default values, not as
    // a mix of its bytes, while a folder with no format file at all gives no value.
    dir.write("archive.format", std::string(12, '\x07'));
    EXPECT_EQ(ha::read_format_info(root), ha::FormatInfo{});
    EXPECT_EQ(ha::read_format_info(dir / "missing"), std::nullopt);
}

// The format file lies beside the folder, so removing the folder alone would leave it behind and a
// later read would still find a format.
TEST_F(ArchiveRoot, DeletingAnArchiveFolderTakesItsFormatFile) {
    EXPECT_EQ(ha::delete_archive_folder(dir / "missing").error(), ha::result_archive_not_found);
    ASSERT_TRUE(ha::format_archive_folder(root, {}).has_value());
    // This has to follow the formatting, which would have emptied the folder. It also makes the
    // delete deal with a folder that isn't empty.
    dir.write("archive/save.bin", "s");
    ASSERT_TRUE(ha::delete_archive_folder(root).has_value());
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(dir / "archive.format"));
}

// Failures that once read as success: a vanished save file wrote "0 bytes"
// and a read of a directory "0 bytes", so the game took them as done.
TEST_F(ArchiveRoot, AWriteToAVanishedFileFailsWithItsLine) {
    dir.write("archive/save.bin", "s");
    auto path = ha::open_host_file(root, "/save.bin", false);
    ASSERT_TRUE(path.has_value());
    // The path was valid when it was opened. Since it is only a path, the file can go away before
    // the write.
    fs::remove(*path);
    testkit::LogCapture log;
    const std::vector<std::uint8_t> data{1, 2};
    auto written = ha::write_host_file(*path, 0, data);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), ha::result_host_failure);
    EXPECT_TRUE(log.contains("fs: writing " + path->string() + " failed: "));
    // The write must not bring the file back; making files is left to the open and create calls.
    EXPECT_FALSE(fs::exists(*path));
}

// A directory at the path must give an error, so that the caller can tell it from a read at the
// end of a file, which succeeds with 0 bytes.
TEST_F(ArchiveRoot, AReadOfADirectoryFailsWithOneErrorLine) {
    fs::create_directories(root / "dir");
    testkit::LogCapture log;
    std::vector<std::uint8_t> buffer(8);
    auto got = ha::read_host_file(root / "dir", 0, buffer);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ha::result_host_failure);
    auto lines = log.messages(ha::log_target);
    // Exactly one line is expected under this target, so the failure must not be logged again on
    // its way up.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("fs: host filesystem error: ")) << lines[0];
}

// The secret lies directly beside the root, where one ".." step too many would reach it.
TEST_F(ArchiveRoot, PathsNeverReachOutsideTheRoot) {
    dir.write("secret.bin", "keep");
    const std::string paths[] = {"../secret.bin", "/../secret.bin", "a/../../secret.bin", "\\..\\secret.bin",
                                 "..\\secret.bin"};
    for (const std::string& path : paths) {
        // Create is set, so a path that slipped through would show up as a success even where no
        // file exists.
        EXPECT_FALSE(ha::open_host_file(root, path, true).has_value()) << path;
        EXPECT_FALSE(ha::delete_host_file(root, path).has_value()) << path;
        EXPECT_FALSE(ha::create_host_file(root, path, 1).has_value()) << path;
        EXPECT_FALSE(ha::rename_host_file(root, "/x", path).has_value()) << path;
    }
    // Leading separators stay inside.
    ASSERT_TRUE(ha::create_host_file(root, "//secret.bin", 2).has_value());
    // Two files now share a name, and their sizes tell them apart: 2 bytes inside the root and 4
    // for "keep" outside it.
    EXPECT_EQ(fs::file_size(root / "secret.bin"), 2u);
    EXPECT_EQ(file_bytes(dir / "secret.bin").size(), 4u);
}

// Opening a FIFO normally blocks until something opens its other end, and nothing here does. A
// call that opened it without checking would hang the test instead of failing it.
TEST_F(ArchiveRoot, AFifoAtASavePathFailsAtOnce) {
    const fs::path fifo = root / "save.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testkit::LogCapture log;
    std::vector<std::uint8_t> buffer(8);
    const std::vector<std::uint8_t> data{1};
    EXPECT_EQ(ha::read_host_file(fifo, 0, buffer).error(), ha::result_host_failure);
    EXPECT_EQ(ha::write_host_file(fifo, 0, data).error(), ha::result_host_failure);
    EXPECT_EQ(ha::set_host_file_size(fifo, 0).error(), ha::result_host_failure);
    EXPECT_EQ(ha::open_host_file(root, "/save.bin", false).error(), ha::result_host_failure);
    EXPECT_EQ(ha::open_host_file(root, "/save.bin", true).error(), ha::result_host_failure);
    // Creating only asks whether the name is taken, so it answers that the file exists, whatever
    // kind of entry holds the name.
    EXPECT_EQ(ha::create_host_file(root, "/save.bin", 0).error(), ha::result_file_exists);
    const fs::path format_fifo = dir / "archive.format";
    ASSERT_EQ(::mkfifo(format_fifo.c_str(), 0600), 0);
    // A format file that can't be read as one gives default values, as a short one does. No value
    // at all is kept for when nothing is there.
    EXPECT_EQ(ha::read_format_info(root), ha::FormatInfo{});
}

// Everything below `folder`, each file with its bytes, so a test can tell
// that nothing there was read into, created, moved or removed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    // By default this iterator doesn't descend into linked folders, so the walk stays within
    // `folder`. The map sorts by name, so two snapshots compare equal whatever order the entries
    // come in.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_regular_file()) {
            auto bytes = platform::read_file(entry.path());
            // An unreadable file gets a marker, so a file that stops being readable still makes
            // the snapshots differ.
            entries[name] = bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
        } else {
            entries[name] = "<folder>";
        }
    }
    return entries;
}

// Links a player or a pack left in a save folder: one to a folder outside it
// in a middle part of the path, one to a file outside it as the last part.
// Every command answers as for a path that is not there, and nothing outside
// changes.
TEST_F(ArchiveRoot, LinksInsideTheArchiveNeverLeadOutOfIt) {
    const fs::path outside = dir / "outside";
    dir.write("outside/secret.txt", "secret");
    fs::create_directories(outside / "sub");
    // A relative link target counts from the folder holding the link. From the archive,
    // "../outside" is therefore the `outside` folder made above.
    fs::create_directory_symlink("../outside", root / "evil");
    fs::create_symlink("../outside/secret.txt", root / "link.bin");
    dir.write("archive/inside.txt", "inside");
    fs::create_directories(root / "folder");
    // Taken once the outside tree is complete and before the first operation, as the table below
    // runs its operations while it is being built.
    const auto before = snapshot(outside);

    testkit::LogCapture log;
    struct Case {
        std::string name;
        std::optional<ResultCode> result;  // none: it succeeded
        ResultCode expected;
    };
    // The operations succeed with different types, such as a path, a listing or nothing. Keeping
    // just the error lets them share one column, with an empty value meaning success.
    auto code = [](const auto& result) -> std::optional<ResultCode> {
        if (result) return std::nullopt;
        return result.error();
    };
    // The code depends on which part meets the link. Opening or creating below it lacks a
    // directory, while deleting or renaming from below it lacks a file. When the source is fine
    // and only the new name runs through the link, the answer is a host failure. Creating over the
    // file link finds the name taken.
    const Case cases[] = {
        {"open through the folder link", code(ha::open_host_file(root, "/evil/secret.txt", false)),
         ha::result_directory_not_found},
        {"open and create through the folder link", code(ha::open_host_file(root, "/evil/new.txt", true)),
         ha::result_directory_not_found},
        {"open the file link", code(ha::open_host_file(root, "/link.bin", false)), ha::result_file_not_found},
        {"open the file link with create", code(ha::open_host_file(root, "/link.bin", true)),
         ha::result_file_not_found},
        {"create through the folder link", code(ha::create_host_file(root, "/evil/new.txt", 4)),
         ha::result_directory_not_found},
        {"create over the file link", code(ha::create_host_file(root, "/link.bin", 4)), ha::result_file_exists},
        {"delete through the folder link", code(ha::delete_host_file(root, "/evil/secret.txt")),
         ha::result_file_not_found},
        {"delete the file link", code(ha::delete_host_file(root, "/link.bin")), ha::result_file_not_found},
        {"rename out through the folder link", code(ha::rename_host_file(root, "/evil/secret.txt", "/moved.txt")),
         ha::result_file_not_found},
        {"rename the file link", code(ha::rename_host_file(root, "/link.bin", "/moved.txt")),
         ha::result_file_not_found},
        {"rename a file into the folder link", code(ha::rename_host_file(root, "/inside.txt", "/evil/dropped.txt")),
         ha::result_host_failure},
        {"create a folder through the folder link", code(ha::create_host_directory(root, "/evil/made")),
         ha::result_directory_not_found},
        {"delete a folder through the folder link", code(ha::delete_host_directory(root, "/evil/sub", true)),
         ha::result_directory_not_found},
        {"delete the folder link recursively", code(ha::delete_host_directory(root, "/evil", true)),
         ha::result_directory_not_found},
        {"rename a folder out through the folder link", code(ha::rename_host_directory(root, "/evil/sub", "/taken")),
         ha::result_directory_not_found},
        {"rename a folder into the folder link", code(ha::rename_host_directory(root, "/folder", "/evil/folder")),
         ha::result_host_failure},
        {"list the folder link", code(ha::list_host_directory(root, "/evil")), ha::result_directory_not_found},
        {"list through the folder link", code(ha::list_host_directory(root, "/evil/sub")),
         ha::result_directory_not_found},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.result.has_value()) << c.name << " succeeded";
        EXPECT_EQ(*c.result, c.expected) << c.name;
    }
    EXPECT_EQ(snapshot(outside), before);
    // The two renames into the link had real sources, which must still be in place after the
    // refusal.
    EXPECT_EQ(file_bytes(root / "inside.txt").size(), 6u);
    EXPECT_TRUE(fs::is_directory(root / "folder"));
    // The links themselves must survive too: the deletes refuse them and don't remove the link in
    // place of its target.
    EXPECT_TRUE(fs::is_symlink(root / "evil"));
    EXPECT_TRUE(fs::is_symlink(root / "link.bin"));
}

// The archive's own folder may be a link: a player may keep saves elsewhere.
TEST_F(ArchiveRoot, AnArchiveFolderThatIsALinkStillServes) {
    dir.write("archive/dir/a.bin", "x");
    const fs::path linked = dir / "linked";
    fs::create_directory_symlink(root, linked);
    // The answer keeps the spelling of the root it was given. Path equality compares text, so a
    // path with the link resolved to its target would not match.
    EXPECT_EQ(*ha::open_host_file(linked, "/dir/a.bin", false), linked / "dir" / "a.bin");
    ASSERT_TRUE(ha::create_host_file(linked, "/dir/b.bin", 3).has_value());
    // Reading through the real folder shows that the file made through the link landed there.
    EXPECT_EQ(fs::file_size(root / "dir" / "b.bin"), 3u);
    EXPECT_EQ(ha::list_host_directory(linked, "/dir").value().size(), 2u);
}

}  // namespace
