#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_fs/romfs_build.h"
#include "testkit/dump_bytes.h"
#include "testkit/testkit.h"

namespace {

using orvane_fs::RomfsTreeDir;
using orvane_fs::RomfsTreeFile;
using testkit::Bytes;
using testkit::get_u32le;
using testkit::get_u64le;

constexpr std::uint32_t none = 0xFFFFFFFF;

using FileList = std::vector<std::pair<std::string, Bytes>>;

std::vector<std::uint32_t> words(const Bytes& image, std::size_t at, std::size_t count) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(get_u32le(image, at + 4 * i));
    return out;
}

TEST(RomfsBuildLayout, RootAlone) {
    testkit::ScopedEnv env("ORVANE_ROMFS_BUCKETS", std::nullopt);
    std::vector<RomfsTreeDir> dirs(1);
    std::vector<RomfsTreeFile> files;
    Bytes image = orvane_fs::build_romfs(dirs, files);
    ASSERT_EQ(image.size(), 0x60u);
    EXPECT_EQ(words(image, 0, 10),
              (std::vector<std::uint32_t>{0x28, 0x28, 12, 0x34, 0x18, 0x4C, 12, 0x58, 0, 0x60}));
    // The root's empty name hashes to 123456789, which 3 divides: bucket 0.
    EXPECT_EQ(words(image, 0x28, 3), (std::vector<std::uint32_t>{0, none, none}));
    EXPECT_EQ(words(image, 0x34, 6), (std::vector<std::uint32_t>{0, none, none, none, none, 0}));
    EXPECT_EQ(words(image, 0x4C, 3), (std::vector<std::uint32_t>{none, none, none}));
    for (std::size_t i = 0x58; i < 0x60; ++i) EXPECT_EQ(image[i], 0) << i;
}

TEST(RomfsBuildLayout, EntriesLinksAndBuckets) {
    testkit::ScopedEnv env("ORVANE_ROMFS_BUCKETS", std::nullopt);
    const FileList list = {{"a.bin", testkit::to_bytes("AAA")},
                           {"b.bin", testkit::to_bytes("BBBBBBBBBBBBBBBBB")},
                           {"c.bin", {}},
                           {"d.txt", testkit::to_bytes("D")}};
    Bytes image = orvane_fs::build_romfs_from_files(list);

    // Two directories (root and the unnamed content directory), 0x18 bytes
    // each; four files of 0x20 + 12 bytes. D = 3, F = 5.
    const auto header = words(image, 0, 10);
    EXPECT_EQ(header, (std::vector<std::uint32_t>{0x28, 0x28, 12, 0x34, 0x30, 0x64, 20, 0x78, 0xB0, 0x130}));

    // Both directories hash alike (parent 0, empty name): one chain in
    // bucket 0 from the last inserted (the content directory) to the root.
    EXPECT_EQ(words(image, 0x28, 3), (std::vector<std::uint32_t>{0x18, none, none}));
    // Root: parent 0, no sibling, first child 0x18, no files, next in bucket none.
    EXPECT_EQ(words(image, 0x34, 6), (std::vector<std::uint32_t>{0, none, 0x18, none, none, 0}));
    // Content directory: parent 0, first file 0, next in bucket the root.
    EXPECT_EQ(words(image, 0x34 + 0x18, 6), (std::vector<std::uint32_t>{0, none, none, 0, 0, 0}));

    // Hash of "a.bin" under parent 0x18 is 0xFD3C96EE: bucket 1; "b.bin"
    // and "d.txt" share bucket 2 (d inserted last, so it heads the chain);
    // "c.bin" is in bucket 3.
    EXPECT_EQ(words(image, 0x64, 5), (std::vector<std::uint32_t>{none, 0x00, 0x84, 0x58, none}));

    struct Entry {
        std::uint32_t offset, sibling, bucket_next;
        std::uint64_t data_offset, size;
        const char* name;
    };
    const Entry entries[] = {{0x00, 0x2C, none, 0x00, 3, "a.bin"},
                             {0x2C, 0x58, none, 0x10, 17, "b.bin"},
                             {0x58, 0x84, none, 0x30, 0, "c.bin"},
                             {0x84, none, 0x2C, 0x30, 1, "d.txt"}};
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        const std::size_t at = 0x78 + e.offset;
        EXPECT_EQ(get_u32le(image, at), 0x18u);
        EXPECT_EQ(get_u32le(image, at + 4), e.sibling);
        EXPECT_EQ(get_u64le(image, at + 8), e.data_offset);
        EXPECT_EQ(get_u64le(image, at + 0x10), e.size);
        EXPECT_EQ(get_u32le(image, at + 0x18), e.bucket_next);
        EXPECT_EQ(get_u32le(image, at + 0x1C), 10u);
        // The last UTF-16 unit, then two bytes of padding.
        EXPECT_EQ(get_u32le(image, at + 0x28), std::uint32_t(e.name[4]));
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(image[at + 0x20 + 2 * i], e.name[i]);
        const std::size_t data = 0x130 + e.data_offset;
        for (std::size_t i = 0; i < e.size; ++i) ASSERT_EQ(image[data + i], list[&e - entries].second[i]);
    }
    // No padding after the last file's data.
    EXPECT_EQ(image.size(), 0x130u + 0x31);
    // Padding between files is zero.
    for (std::size_t i = 0x130 + 3; i < 0x130 + 0x10; ++i) EXPECT_EQ(image[i], 0) << i;
}

TEST(RomfsBuildLayout, OneBucketChainsEveryEntryLastToFirst) {
    testkit::ScopedEnv env("ORVANE_ROMFS_BUCKETS", "1");
    const FileList list = {{"x", {}}, {"y", {}}, {"z", {}}};
    Bytes image = orvane_fs::build_romfs_from_files(list);
    const std::uint32_t file_hash = get_u32le(image, 0x14), file_meta = get_u32le(image, 0x1C);
    EXPECT_EQ(get_u32le(image, 0x18), 4u);
    EXPECT_EQ(get_u32le(image, 0x08), 4u);
    // Entries of 0x24 bytes: z at 0x48 heads the chain, then y, x, none.
    EXPECT_EQ(get_u32le(image, file_hash), 0x48u);
    EXPECT_EQ(get_u32le(image, file_meta + 0x48 + 0x18), 0x24u);
    EXPECT_EQ(get_u32le(image, file_meta + 0x24 + 0x18), 0x00u);
    EXPECT_EQ(get_u32le(image, file_meta + 0x00 + 0x18), none);
}

TEST(RomfsBuildLayout, TreeGivenDirectly) {
    testkit::ScopedEnv env("ORVANE_ROMFS_BUCKETS", std::nullopt);
    // root { sub "ab" { file "f" }, sub "c" }, file "g" in the root; lists
    // in an order other than the tree's, so offsets follow list order.
    std::vector<RomfsTreeDir> dirs = {
        {.name = "", .subdirs = {2, 1}, .files = {1}, .parent = 0},
        {.name = "c", .subdirs = {}, .files = {}, .parent = 0},
        {.name = "ab", .subdirs = {}, .files = {0}, .parent = 0},
    };
    std::vector<RomfsTreeFile> files = {
        {.name = "f", .parent = 2, .data_offset = 0x40, .size = 9},
        {.name = "g", .parent = 0, .data_offset = 0, .size = 0x40},
    };
    Bytes image = orvane_fs::build_romfs(dirs, files);
    EXPECT_EQ(dirs[0].meta_offset, 0u);
    EXPECT_EQ(dirs[1].meta_offset, 0x18u);
    EXPECT_EQ(dirs[2].meta_offset, 0x34u);
    EXPECT_EQ(files[0].meta_offset, 0u);
    EXPECT_EQ(files[1].meta_offset, 0x24u);
    const std::uint32_t dir_meta = get_u32le(image, 0x0C), file_meta = get_u32le(image, 0x1C);
    EXPECT_EQ(get_u32le(image, 0x10), 0x50u);
    // Root's first child is "ab" (first of its list), whose sibling is "c".
    EXPECT_EQ(get_u32le(image, dir_meta + 8), 0x34u);
    EXPECT_EQ(get_u32le(image, dir_meta + 0x34 + 4), 0x18u);
    EXPECT_EQ(get_u32le(image, dir_meta + 0x18 + 4), none);
    EXPECT_EQ(get_u32le(image, dir_meta + 0xC), 0x24u);        // root's first file "g"
    EXPECT_EQ(get_u32le(image, dir_meta + 0x34 + 0xC), 0u);    // "ab" holds "f"
    EXPECT_EQ(get_u32le(image, dir_meta + 0x18 + 0xC), none);  // "c" holds nothing
    EXPECT_EQ(get_u32le(image, file_meta + 0), 0x34u);         // "f"'s parent is "ab"
    EXPECT_EQ(get_u64le(image, file_meta + 8), 0x40u);
    EXPECT_EQ(get_u64le(image, file_meta + 0x10), 9u);
    EXPECT_EQ(image.size(), get_u32le(image, 0x24));
    EXPECT_EQ(image.size() % 16, 0u);
}

TEST(RomfsBuildBuckets, ComputedCounts) {
    testkit::ScopedEnv env("ORVANE_ROMFS_BUCKETS", std::nullopt);
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 3},   {1, 3},   {2, 3},   {3, 3},   {4, 5},   {5, 5},     {17, 17},   {18, 19},
        {19, 19}, {20, 23}, {21, 23}, {24, 29}, {25, 29}, {100, 101}, {120, 127}, {1000, 1007},
    };
    for (auto [entries, buckets] : cases) EXPECT_EQ(orvane_fs::bucket_count(entries), buckets) << entries;
}

TEST(RomfsBuildBuckets, EnvironmentOverride) {
    struct Case {
        const char* value;
        std::uint64_t for_1, for_20;  // answers for 1 and 20 entries
    };
    const Case cases[] = {
        {"7", 7, 7},          {"+7", 7, 7},        {"1", 1, 1},
        {"1048576", 1048576, 1048576},
        {"7a", 3, 23},        {"-3", 3, 23},       {"0", 3, 23},
        {"", 3, 23},          {" 7", 3, 23},       {"1048577", 3, 23},
        {"99999999999999999999", 3, 23},           {"0x10", 3, 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        testkit::ScopedEnv env("ORVANE_ROMFS_BUCKETS", c.value);
        EXPECT_EQ(orvane_fs::bucket_count(1), c.for_1);
        EXPECT_EQ(orvane_fs::bucket_count(20), c.for_20);
    }
}

TEST(RomfsBuildBuckets, OverrideAppliesToBothTablesAndIsReadEachTime) {
    const FileList list = {{"a/b/c", {}}, {"d", {}}};
    for (const char* seven : {"7", "+7"}) {
        testkit::ScopedEnv env("ORVANE_ROMFS_BUCKETS", seven);
        Bytes image = orvane_fs::build_romfs_from_files(list);
        EXPECT_EQ(get_u32le(image, 0x08), 28u) << seven;
        EXPECT_EQ(get_u32le(image, 0x18), 28u) << seven;
    }
    testkit::ScopedEnv env("ORVANE_ROMFS_BUCKETS", std::nullopt);
    Bytes image = orvane_fs::build_romfs_from_files(list);
    EXPECT_EQ(get_u32le(image, 0x08), 4u * 5);  // 4 directories
    EXPECT_EQ(get_u32le(image, 0x18), 4u * 3);  // 2 files
}

TEST(RomfsBuildNames, Utf16AndPadding) {
    EXPECT_EQ(orvane_fs::encode_utf16le("Ab"), (Bytes{'A', 0, 'b', 0}));
    EXPECT_EQ(orvane_fs::encode_utf16le("\xC3\xA9"), (Bytes{0xE9, 0}));
    // U+1F600 as the surrogate pair D83D DE00.
    EXPECT_EQ(orvane_fs::encode_utf16le("\xF0\x9F\x98\x80"), (Bytes{0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(orvane_fs::encode_utf16le(""), Bytes{});

    struct Case {
        Bytes before;
        const char* name;
        Bytes after;
    };
    const Case cases[] = {
        {{}, "", {0, 0, 0, 0}},
        {{}, "a", {2, 0, 0, 0, 'a', 0, 0, 0}},
        {{}, "ab", {4, 0, 0, 0, 'a', 0, 'b', 0}},
        {{9, 9}, "a", {9, 9, 2, 0, 0, 0, 'a', 0}},  // pads the whole buffer, not the name
        {{9, 9, 9}, "a", {9, 9, 9, 2, 0, 0, 0, 'a', 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Bytes out = c.before;
        orvane_fs::append_romfs_name(out, c.name);
        EXPECT_EQ(out, c.after) << c.name;
    }
}

TEST(RomfsBuildFromFiles, PathsFoldersAndRepeats) {
    testkit::ScopedEnv env("ORVANE_ROMFS_BUCKETS", std::nullopt);
    const FileList list = {
        {"//x//y/", testkit::to_bytes("1")},  // folder x, file y
        {"", testkit::to_bytes("skipped")},
        {"///", testkit::to_bytes("skipped")},
        {"x/y", testkit::to_bytes("2")},  // same name again: a second entry
        {"X/z", testkit::to_bytes("3")},  // folders match case-sensitively
    };
    Bytes image = orvane_fs::build_romfs_from_files(list);
    // root, content, "x", "X"
    EXPECT_EQ(get_u32le(image, 0x10), 0x18u * 2 + 0x1Cu * 2);
    // "y", "y", "z"
    EXPECT_EQ(get_u32le(image, 0x20), 0x24u * 3);
    const std::uint32_t file_meta = get_u32le(image, 0x1C);
    EXPECT_EQ(get_u64le(image, file_meta + 8), 0u);
    EXPECT_EQ(get_u64le(image, file_meta + 0x24 + 8), 0x10u);
    EXPECT_EQ(get_u64le(image, file_meta + 0x48 + 8), 0x20u);
    // Both "y" entries in "x", chained as siblings.
    EXPECT_EQ(get_u32le(image, file_meta + 0), 0x30u);
    EXPECT_EQ(get_u32le(image, file_meta + 4), 0x24u);
    EXPECT_EQ(get_u32le(image, file_meta + 0x24), 0x30u);
    EXPECT_EQ(get_u32le(image, file_meta + 0x48), 0x4Cu);
    EXPECT_EQ(image.size(), get_u32le(image, 0x24) + 0x21u);
}

TEST(RomfsBuildFromFiles, NoFilesStillHasTheContentDirectory) {
    testkit::ScopedEnv env("ORVANE_ROMFS_BUCKETS", std::nullopt);
    Bytes image = orvane_fs::build_romfs_from_files({});
    EXPECT_EQ(get_u32le(image, 0x10), 0x30u);
    EXPECT_EQ(get_u32le(image, 0x20), 0u);
    EXPECT_EQ(image.size(), get_u32le(image, 0x24));
    EXPECT_EQ(get_u32le(image, get_u32le(image, 0x0C) + 8), 0x18u);
}

}  // namespace
