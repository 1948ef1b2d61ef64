// The built system archives, read back with the RomFS reader.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "orvane_core/services/system_archives.h"
#include "orvane_fs/romfs.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
namespace sa = orvane_core::services::system_archives;
using Bytes = std::vector<std::uint8_t>;

// Keeps the image next to its parsed index, because the index holds offsets and the file contents
// are cut out of the image on demand.
struct Archive {
    Bytes image;
    orvane_fs::RomfsLevel3 romfs;

    explicit Archive(Bytes bytes) : image(std::move(bytes)) {
        // Parsing reads the member, since the constructor's argument has already been moved from.
        // If it fails, the test is marked as failed and the index stays empty.
        auto parsed = orvane_fs::parse_romfs_level3(image, 0);
        EXPECT_TRUE(parsed.has_value());
        if (parsed) romfs = std::move(*parsed);
    }
    // A missing path gives nullopt, while a file that exists with no content gives an empty
    // vector, so tests can tell the two apart.
    std::optional<Bytes> file(std::string_view path) const {
        auto entry = orvane_fs::romfs_find_file(romfs, path);
        if (!entry) return std::nullopt;
        // An entry's offset counts from the start of the file data area, so the area's own offset
        // is added before indexing the image.
        const auto start = static_cast<std::ptrdiff_t>(romfs.file_data_offset + entry->data_offset);
        return Bytes(image.begin() + start, image.begin() + start + static_cast<std::ptrdiff_t>(entry->data_size));
    }
    // Returns the names of the folders inside the first folder listed under the root, or nothing
    // when there is none. They are sorted so that a test does not depend on the order in which the
    // archive stores them.
    std::vector<std::string> folders() const {
        std::vector<std::string> names;
        auto root = orvane_fs::romfs_dir_entry(romfs, 0);
        auto top = orvane_fs::romfs_subdirs(romfs, *root);
        if (top.empty()) return names;
        for (const auto& dir : orvane_fs::romfs_subdirs(romfs, top[0])) names.push_back(dir.name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(SystemArchives, TheBadWordListHoldsSeventeenFiles) {
    Archive archive(sa::build_bad_word_list());
    EXPECT_EQ(archive.file("badwordlist_ver.txt"), Bytes(8, 0));
    // A UTF-16 little-endian byte order mark, then "qzx" four times and a newline, at two bytes a
    // character: 28 bytes in all.
    const Bytes word{0xFF, 0xFE, 'q', 0, 'z', 0, 'x', 0, 'q', 0, 'z', 0, 'x', 0,
                     'q',  0,    'z', 0, 'x', 0, 'q', 0, 'z', 0, 'x', 0, '\n', 0};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(archive.file(std::to_string(i) + ".txt"), word) << i;
    }
    // Sixteen numbered files and the version file make seventeen, and the absence of number 16
    // shows that the numbering stops at 15.
    EXPECT_FALSE(archive.file("16.txt").has_value());
}

TEST(SystemArchives, TheRegionManifestHasAFolderPerRegionOfLiteralLz11Files) {
    Archive archive(sa::build_region_manifest());
    EXPECT_EQ(archive.folders(), (std::vector<std::string>{"CN", "EU", "JP", "KR", "TW", "US"}));
    auto japan = archive.file("JP/1_LZ.bin");
    ASSERT_TRUE(japan.has_value());
    // One country file: two records of 8 + 2,048 + 20 bytes, then 20 zeros.
    const std::uint32_t unwrapped = 2 * (8 + 2048 + 20) + 20;
    // Guards the reads of bytes 0 to 4 below.
    ASSERT_GE(japan->size(), 5u);
    EXPECT_EQ((*japan)[0], 0x11);
    // The unpacked size is stored in three bytes, lowest first: 4,172 is 4C 10 00. The bytes are
    // promoted to int when combined, hence the cast on the other side.
    EXPECT_EQ((*japan)[1] | (*japan)[2] << 8 | (*japan)[3] << 16, static_cast<int>(unwrapped));
    EXPECT_EQ((*japan)[4], 0x00);
    // Literal data costs one flag byte for each started group of eight, so 4,172 bytes need 522
    // flags, and with the four-byte header the file is 4,698 bytes long.
    EXPECT_EQ(japan->size(), 4 + unwrapped + (unwrapped + 7) / 8);
    EXPECT_TRUE(archive.file("US/49_LZ.bin").has_value());
    for (const char* region : {"CN", "EU", "JP", "KR", "TW", "US"}) {
        EXPECT_TRUE(archive.file(std::string(region) + "/country_LZ.bin").has_value()) << region;
    }
}

TEST(SystemArchives, Lz11WrapsEveryEightBytesBehindAZeroFlag) {
    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Ten bytes make one full group and a second group of two, each behind its own zero flag.
    // Empty input gives the header alone, with no flag byte.
    EXPECT_EQ(sa::lz11_literal(data), (Bytes{0x11, 10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 9, 10}));
    EXPECT_EQ(sa::lz11_literal({}), (Bytes{0x11, 0, 0, 0}));
}

TEST(SystemArchives, NameBlocksArePaddedOrCutTo128Bytes) {
    struct Case {
        std::string name;
        std::size_t text_bytes;  // bytes of UTF-16 kept
    };
    const Case cases[] = {
        {"Japan", 10},
        {std::string(64, 'A'), 128},   // fills the block, no terminator
        {std::string(70, 'B'), 128},   // cut
        {"\xF0\x9F\x98\x80", 4},       // a surrogate pair
    };
    for (const Case& c : cases) {
        // The vector already holds one byte, so this also checks that the blocks are appended and
        // the existing content is kept. That is why the offsets below start at 1.
        Bytes out{0xAA};
        sa::name_blocks(c.name, out);
        ASSERT_EQ(out.size(), 1 + sa::name_set_size) << c.name;
        // The same name is written sixteen times, and every copy must match the first.
        for (std::size_t copy = 0; copy < 16; ++copy) {
            const std::size_t at = 1 + copy * sa::name_block_size;
            EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + 128), Bytes(out.begin() + 1, out.begin() + 129));
        }
        // The two bytes are combined because one half of a UTF-16 unit may well be zero: the final
        // "n" of "Japan" is 6E 00.
        EXPECT_NE(out[1 + c.text_bytes - 2] | out[1 + c.text_bytes - 1], 0) << c.name;  // the last unit kept
        for (std::size_t i = c.text_bytes; i < 128; ++i) EXPECT_EQ(out[1 + i], 0) << c.name << " " << i;
    }
}

TEST(SystemArchives, MiiDataComesFromTheFirstNonEmptyCandidate) {
    testkit::TempDir work;
    testkit::TempDir data;
    // The empty file lies in the folder that is searched first, so the builder has to pass over it
    // and go on to the data folder.
    work.write("sysdata/CFL_Res.dat", "");
    data.write("sysdata/CFL_Res.dat", std::string(1500, 'm'));
    testkit::LogCapture log;
    Archive archive(sa::build_mii_data(work.path(), data.path()));
    EXPECT_EQ(archive.file("CFL_Res.dat"), Bytes(1500, 'm'));
    // The size is rounded down to whole KiB, so 1,500 bytes are reported as 1.
    EXPECT_EQ(log.messages(sa::log_target), (std::vector<std::string>{"using the dumped Mii resources (1 KiB)"}));
}

TEST(SystemArchives, MiiDataPrefersTheWorkingFolder) {
    testkit::TempDir work;
    testkit::TempDir data;
    // The file sits directly in the working folder, not in sysdata, and still wins over the one in
    // the data folder.
    work.write("CFL_Res.dat", "work");
    data.write("sysdata/CFL_Res.dat", "data");
    Archive archive(sa::build_mii_data(work.path(), data.path()));
    EXPECT_EQ(archive.file("CFL_Res.dat"), (Bytes{'w', 'o', 'r', 'k'}));
}

TEST(SystemArchives, WithoutAMiiFileItServesZeros) {
    testkit::TempDir work;
    fs::create_directories(work / "sysdata" / "CFL_Res.dat");  // a folder is no file
    testkit::LogCapture log;
    Archive archive(sa::build_mii_data(work.path(), std::nullopt));
    // The archive is still built with the file in it, filled with 4,096 zero bytes, so opening it
    // succeeds.
    EXPECT_EQ(archive.file("CFL_Res.dat"), Bytes(4096, 0));
    EXPECT_EQ(log.messages(sa::log_target),
              (std::vector<std::string>{"no Mii resource file found, Miis will have nothing to be drawn from"}));
}

}  // namespace
