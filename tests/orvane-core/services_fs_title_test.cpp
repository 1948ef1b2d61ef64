// The fs service's read-only archives: the running title's RomFS and code,
// its update and downloadable content, and the NAND system archives.
#include <gtest/gtest.h>

#include "fs_fixture.h"
#include "orvane_fs/lz77.h"

namespace {

using namespace fs_test;
namespace core = orvane_core;

// Lies 0x4000 bytes past the data buffer, so the 0x2000 bytes that `romfs_file_offset` reads there
// never reach the path words.
constexpr std::uint32_t path_address = buffer_address + 0x4000;

// Opens a file of an NCCH archive with a binary path of three words.
std::optional<std::uint32_t> open_ncch(FsMachine& m, fsv::NcchArchivePath archive, std::uint32_t word0,
                                       std::uint32_t word1, std::uint32_t word2) {
    // The first word is the access type, the second the content index and the third the path type.
    // The DLC test shows this in the log: a first word of 1 is reported as the access type, a
    // second word of 7 as the missing content. All three are 0 for the RomFS of content 0.
    core::memory::write_u32(m.memory(), path_address, 0, word0);
    core::memory::write_u32(m.memory(), path_address, 4, word1);
    core::memory::write_u32(m.memory(), path_address, 8, word2);
    return fsv::open_virtual_file(m.machine, fsv::archive_ncch, archive, 2, 12, path_address);
}

// Only the first word, the path type, is written. The declared size is still 12, so the other two
// words hold whatever an earlier call left there.
std::optional<std::uint32_t> open_self(FsMachine& m, std::uint32_t type) {
    core::memory::write_u32(m.memory(), path_address, 0, type);
    return fsv::open_virtual_file(m.machine, fsv::archive_self_ncch, std::nullopt, 2, 12, path_address);
}

// The file's first bytes, through the file session.
std::string read_text(FsMachine& m, std::uint32_t id, std::uint64_t offset, std::uint32_t size) {
    // A short read gives a shorter string, so comparing the text also checks the count. The call
    // overwrites the data buffer.
    const std::uint32_t n = m.read(id, offset, size);
    auto bytes = m.bytes(buffer_address, n);
    return std::string(bytes.begin(), bytes.end());
}

// A RomFS file's offset in a RomFS window or layered image (level 3 at 0).
std::uint64_t romfs_file_offset(FsMachine& m, std::uint32_t id, std::string_view path) {
    // The level 3 header and its tables must fit in these first 0x2000 bytes. File data may lie
    // beyond them, since only its offset is worked out here.
    const std::uint32_t n = m.read(id, 0, 0x2000);
    auto level3 = m.bytes(buffer_address, n);
    auto romfs = orvane_fs::parse_romfs_level3(level3, 0);
    EXPECT_TRUE(romfs.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and 0 is returned. The caller then reads the start of the header, and its own
    // comparison fails too.
    if (!romfs) return 0;
    auto entry = orvane_fs::romfs_find_file(*romfs, path);
    EXPECT_TRUE(entry.has_value()) << path;
    // Two offsets are added: the file data area's from the start of level 3, and the file's within
    // that area. The sum can be passed to a read as it stands because level 3 is at 0 in the
    // opened file.
    return entry ? romfs->file_data_offset + entry->data_offset : 0;
}

TEST(FsTitle, SelfNcchWithAnEmptyPathOpensTheLayeredRomfs) {
    FsMachine m;
    m.boot({.mods = true});
    ASSERT_TRUE(m.machine.title->layered);
    // Path type 1 with size 1 is the empty path. It has no path type word, yet it opens the RomFS
    // as type 0 does.
    auto id = fsv::open_virtual_file(m.machine, fsv::archive_self_ncch, std::nullopt, 1, 1, path_address);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(m.file(*id).path, "romfs:/");
    EXPECT_TRUE(std::holds_alternative<fsv::Layered>(m.file(*id).data));
    const std::uint64_t at = romfs_file_offset(m, *id, "data/file.bin");
    EXPECT_EQ(read_text(m, *id, at, 11), "modded file");
}

TEST(FsTitle, TheRomfsWindowStartsAtLevel3) {
    FsMachine m;
    m.boot();
    auto id = open_self(m, 0);
    ASSERT_TRUE(id.has_value());
    // The reference points into the open file's own data, and `std::get` throws if the file was
    // opened as another kind, such as a layered image.
    const auto& window = std::get<fsv::RomWindow>(m.file(*id).data);
    const auto& image = *m.machine.title;
    EXPECT_EQ(window.base, image.romfs->level3_offset);
    // Both sides are absolute offsets in the dump. The window ends where the NCCH's RomFS region
    // ends, so its length is the region's size less the distance from the region's start to level
    // 3.
    EXPECT_EQ(window.base + window.length, image.ncch_offset + image.ncch.romfs_offset + image.ncch.romfs_size);
    EXPECT_EQ(m.read(*id, 0, 4), 4u);
    EXPECT_EQ(m.bytes(buffer_address, 4), (Bytes{0x28, 0, 0, 0}));
    // The offset is an argument, so its read of the tables is finished before `read_text` fills
    // the same buffer with the file's bytes.
    EXPECT_EQ(read_text(m, *id, romfs_file_offset(m, *id, "data/file.bin"), 9), "game file");
}

TEST(FsTitle, PathType5TakesTheUpdateWhenThereIsOne) {
    struct Case {
        bool update;
        std::string name;
        std::string contents;
    };
    // The same path type gives a different source depending on whether an update is installed;
    // without one it falls back to the game's own RomFS. The path name tells which was chosen.
    const Case cases[] = {{false, "romfs:/", "game file"}, {true, "patch:/", "updated file"}};
    for (const Case& c : cases) {
        FsMachine m;
        m.boot({.update = c.update});
        auto id = open_self(m, 5);
        ASSERT_TRUE(id.has_value()) << c.name;
        EXPECT_EQ(m.file(*id).path, c.name);
        const std::uint64_t at = romfs_file_offset(m, *id, "data/file.bin");
        EXPECT_EQ(read_text(m, *id, at, static_cast<std::uint32_t>(c.contents.size())), c.contents);
    }
}

TEST(FsTitle, UnservedSelfNcchTypesWarnAndFail) {
    // Each type gets a fresh machine, so an empty `open_files` shows that this type's failed open
    // left no entry behind.
    for (std::uint32_t type : {3u, 4u, 6u}) {
        FsMachine m;
        m.boot();
        testkit::LogCapture log;
        EXPECT_FALSE(open_self(m, type).has_value());
        EXPECT_TRUE(log.contains(fmt::format("fs: SelfNCCH path type {} is not implemented", type)));
        EXPECT_TRUE(m.machine.fs.open_files.empty());
    }
}

TEST(FsTitle, CodeFilesComeFromTheirSources) {
    FsMachine m;
    // With the update installed, both SelfNCCH code types give the update's code, while the NCCH
    // archive further down still gives the game's code. The two must differ for this test to tell
    // the sources apart.
    m.boot({.update = true});
    testkit::LogCapture log;
    auto runtime = open_self(m, 1);
    ASSERT_TRUE(runtime.has_value());
    EXPECT_EQ(std::get<fsv::Bytes>(m.file(*runtime).data).bytes, loader_test::update_code());
    EXPECT_TRUE(log.contains(fmt::format("fs: opened runtime .code for title 0004000000F1A200, {} bytes (path type 1)",
                                         loader_test::update_code().size())));
    auto exefs = open_self(m, 2);
    ASSERT_TRUE(exefs.has_value());
    EXPECT_EQ(std::get<fsv::Bytes>(m.file(*exefs).data).bytes, loader_test::update_code());
    EXPECT_EQ(m.file(*exefs).path, "exefs:/.code");

    // A game-card archive names the title's own NCCH, whatever its id.
    auto selected = open_ncch(m, {0x12345678, 0x00040000, 2}, 0, 0, 1);
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(std::get<fsv::Bytes>(m.file(*selected).data).bytes, loader_test::game_code());
    EXPECT_TRUE(log.contains(fmt::format(
        "fs: opened selected NCCH .code for title 0004000000F1A200, {} bytes (path type 1)",
        loader_test::game_code().size())));
}

TEST(FsTitle, NandArchivesAreBuiltOrServedEmpty) {
    FsMachine m;
    m.boot();
    testkit::LogCapture log;
    // This archive opens successfully with no bytes, which a caller can tell apart from a failed
    // open.
    auto certificates = open_ncch(m, {0x00010602, 0x0004009B, 0}, 0, 0, 0);
    ASSERT_TRUE(certificates.has_value());
    EXPECT_EQ(m.file(*certificates).path, "nand:/TLS root certificates");
    EXPECT_TRUE(std::get<fsv::Bytes>(m.file(*certificates).data).bytes.empty());
    EXPECT_TRUE(log.contains("fs: opened the system's TLS root certificates (0 bytes)"));

    auto manifest = open_ncch(m, {0x00010402, 0x0004009B, 0}, 0, 0, 0);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(m.file(*manifest).path, "nand:/region manifest");
    const auto& bytes = std::get<fsv::Bytes>(m.file(*manifest).data).bytes;
    // The manifest's bytes are a level 3 image from offset 0, with no outer RomFS wrapping, so
    // they can be parsed directly.
    auto romfs = orvane_fs::parse_romfs_level3(bytes, 0);
    ASSERT_TRUE(romfs.has_value());
    EXPECT_TRUE(orvane_fs::romfs_find_file(*romfs, "US/49_LZ.bin").has_value());

    // The high word is that of the two archives above; only the low word is unknown. The log
    // prints the high word first, the reverse of the order in the path.
    EXPECT_FALSE(open_ncch(m, {0x00010802, 0x0004009B, 0}, 0, 0, 0).has_value());
    EXPECT_TRUE(log.contains("fs: unknown NAND shared archive 0004009B/00010802"));
}

TEST(FsTitle, DownloadableContentComesFromTheSdCard) {
    FsMachine m;
    m.boot({.dlc = true});
    testkit::LogCapture log;
    auto content = open_ncch(m, {0x00F1A200, 0x0004008C, 1}, 0, 1, 0);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(m.file(*content).path, "dlc:/1");
    const std::uint64_t at = romfs_file_offset(m, *content, "item.bin");
    EXPECT_EQ(m.read(*content, at, 0x300), 0x300u);
    EXPECT_EQ(m.bytes(buffer_address, 0x300), Bytes(0x300, 2));

    struct Case {
        fsv::NcchArchivePath archive;
        std::uint32_t index;
        std::uint32_t type;
        std::string line;
    };
    // Each case changes one thing in the open that worked above: the title's low word, the content
    // index, the path type or the media type.
    const Case cases[] = {
        {{0x12345678, 0x0004008C, 1}, 1, 0, "fs: 0004008C12345678 is not on the SD card"},
        {{0x00F1A200, 0x0004008C, 1}, 7, 0, "fs: DLC 0004008C00F1A200 has no content 7"},
        {{0x00F1A200, 0x0004008C, 1}, 1, 1, "fs: DLC 0004008C00F1A200 opened as path type 1, which DLC does not have"},
        {{0x00F1A200, 0x0004008C, 5}, 1, 0, "fs: NCCH archive media type 5 is not implemented (0004008C00F1A200)"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(open_ncch(m, c.archive, 0, c.index, c.type).has_value()) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    EXPECT_FALSE(open_ncch(m, {0x00F1A200, 0x0004008C, 1}, 1, 1, 0).has_value());
    EXPECT_TRUE(log.contains("fs: NCCH archive access type 1 is not implemented"));
    // This open has no archive path and also path type 3. It is reported under the NCCH archive's
    // own id as an unknown archive.
    EXPECT_FALSE(fsv::open_virtual_file(m.machine, fsv::archive_ncch, std::nullopt, 3, 12, path_address));
    EXPECT_FALSE(fsv::open_virtual_file(m.machine, 0x1234, std::nullopt, 2, 12, path_address));
    EXPECT_TRUE(log.contains("fs: unknown archive 0x2345678A"));
    EXPECT_TRUE(log.contains("fs: unknown archive 0x00001234"));
}

TEST(FsTitle, ADlcContentClaimingMoreThanItsFileServesUpToTheEnd) {
    FsMachine m;
    // Content 2 is the last in the file; its NCCH claims 1 MiB more RomFS.
    m.boot({.dlc = true}, [](Bytes& cia) {
        auto spec = loader_test::small_cia(dlc_id, 0);
        spec.contents = {{.id = 0, .index = 0, .data = dlc_ncch(0)},
                         {.id = 1, .index = 1, .data = dlc_ncch(1)},
                         {.id = 2, .index = 2, .data = dlc_ncch(2)}};
        // This second CIA is built only to learn where content 2 starts. Its spec has to match the
        // layout of `cia`, or the patch would land on other bytes.
        const auto built = testkit::build_cia(spec);
        const std::uint64_t ncch = built.content_offsets[2];
        const std::uint32_t units = testkit::get_u32le(cia, ncch + 0x1B4);
        // The field counts media units of 0x200 bytes, so 0x800 more units are 0x100000 bytes, the
        // 1 MiB named above.
        testkit::put_u32le(cia, ncch + 0x1B4, units + 0x800);
    });
    auto id = open_ncch(m, {0x00F1A200, 0x0004008C, 1}, 0, 2, 0);
    ASSERT_TRUE(id.has_value());
    const auto& window = std::get<fsv::RomWindow>(m.file(*id).data);
    // The bytes that really exist from the window's start to the end of the dump. The window keeps
    // the larger claimed length, so the limit has to be applied when reading.
    const std::uint64_t inside = window.dump->size() - window.base;
    EXPECT_GT(window.length, inside + 0x80000);
    testkit::LogCapture log;
    EXPECT_EQ(m.read(*id, 0, 0x10), 0x10u);
    EXPECT_EQ(m.read(*id, inside - 0x10, 0x10), 0x10u);
    // Looks the messages up again at each call, so the same lambda checks for silence before the
    // end and for warnings after it.
    auto warnings = [&] { return services_test::messages_at(log, platform::log::Level::Warn, fsv::log_target); };
    EXPECT_TRUE(warnings().empty());
    // A read that starts exactly at the end returns 0 bytes and logs one warning, as does one
    // further on. The read before it, ending at that same point, is served whole and silently.
    EXPECT_EQ(m.read(*id, inside, 0x10), 0u);
    EXPECT_EQ(m.read(*id, inside + 0x1000, 0x10), 0u);
    EXPECT_EQ(warnings(), std::vector<std::string>(2, "fs: read past the end of the ROM image"));
}

TEST(FsTitle, WithoutATitleEveryOpenFails) {
    // The machine is never booted, so there is no running title. The DLC open fails as well,
    // though its path carries a title id.
    FsMachine m;
    EXPECT_FALSE(open_self(m, 0).has_value());
    EXPECT_FALSE(open_ncch(m, {0, 0x00040000, 2}, 0, 0, 0).has_value());
    EXPECT_FALSE(open_ncch(m, {0, 0x0004008C, 1}, 0, 0, 0).has_value());
    EXPECT_TRUE(m.machine.fs.open_files.empty());
}

}  // namespace
