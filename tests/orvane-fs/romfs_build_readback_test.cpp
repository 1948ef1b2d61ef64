// Images from the builder read back through the level-3 reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_fs/romfs.h"
#include "orvane_fs/romfs_build.h"
#include "testkit/dump_bytes.h"
#include "testkit/testkit.h"

namespace {

using testkit::Bytes;
using FileList = std::vector<std::pair<std::string, Bytes>>;

// Bytes step by 13 from the seed and wrap at 256, so pattern(3, 1) is 1, 14, 27. As 13 is odd, no
// value repeats within 256 bytes, and content read from a shifted position does not match. A size
// of zero gives an empty vector.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

// std::span has no equality operator, so contents are compared as strings. Building from iterators
// keeps zero bytes, which a C string would stop at.
std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

class RomfsBuildReadBack : public ::testing::Test {
protected:
    // No value is given for the variable here. A test that wants one nests a second ScopedEnv, as
    // the bucket test does.
    testkit::ScopedEnv env{"ORVANE_ROMFS_BUCKETS", std::nullopt};
};

TEST_F(RomfsBuildReadBack, FilesAreFoundCaseInsensitivelyWithTheirBytes) {
    const FileList list = {
        {"readme.txt", testkit::to_bytes("hello")},
        {"data/Stage/one.bin", pattern(100, 1)},
        {"data/Stage/two.bin", pattern(17, 2)},
        {"data/empty.bin", {}},
        {"data/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80.txt", testkit::to_bytes("wide")},
        {"a/b/c/d/e/deep.bin", pattern(33, 3)},
    };
    const Bytes image = orvane_fs::build_romfs_from_files(list);
    auto romfs = orvane_fs::parse_romfs_level3(image, 0);
    ASSERT_TRUE(romfs.has_value()) << orvane_fs::to_string(romfs.error());
    // The image starts at level 3, so this offset is also a position in the image. Together with
    // the check on each data_offset below, it makes every file tried start on a 16-byte boundary.
    EXPECT_EQ(romfs->file_data_offset % 16, 0u);

    // Each number is the index in `list` of the file that must be found. The spellings vary letter
    // case and add leading or doubled slashes, none of which may change the result.
    const std::pair<const char*, std::size_t> lookups[] = {
        {"readme.txt", 0},         {"README.TXT", 0},         {"/data/stage/ONE.BIN", 1},
        {"Data//STAGE/two.bin", 2}, {"data/empty.bin", 3},      {"data/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80.txt", 4},
        {"A/B/C/D/E/Deep.bin", 5},
    };
    for (auto [path, index] : lookups) {
        SCOPED_TRACE(path);
        auto file = orvane_fs::romfs_find_file(*romfs, path);
        ASSERT_TRUE(file.has_value()) << orvane_fs::to_string(file.error());
        const auto& content = list[index].second;
        // This stops the test on a mismatch because the size is used below to cut the span.
        ASSERT_EQ(file->data_size, content.size());
        EXPECT_EQ(file->data_offset % 16, 0u);
        const std::uint64_t at = romfs->file_data_offset + file->data_offset;
        // The range has to be checked first, since subspan past the end is undefined behaviour.
        ASSERT_LE(at + file->data_size, image.size());
        EXPECT_EQ(text_of(std::span(image).subspan(at, file->data_size)), text_of(content));
    }
    // Only ASCII letters fold: "É" is not "é".
    EXPECT_FALSE(orvane_fs::romfs_find_file(*romfs, "data/\xC3\x89t\xC3\xA9/\xF0\x9F\x98\x80.txt").has_value());
    // The folder exists, but a file lookup must not return a directory.
    EXPECT_FALSE(orvane_fs::romfs_find_file(*romfs, "data/stage").has_value());
}

TEST_F(RomfsBuildReadBack, FoldersDifferingOnlyInCaseStayTwo) {
    // Lookups fold ASCII case, yet the builder must not merge folders by the same rule, or one
    // folder's name would be lost.
    const FileList list = {{"Dir/a.bin", testkit::to_bytes("upper")}, {"dir/b.bin", testkit::to_bytes("lower")}};
    const Bytes image = orvane_fs::build_romfs_from_files(list);
    auto romfs = orvane_fs::parse_romfs_level3(image, 0);
    ASSERT_TRUE(romfs.has_value());
    auto root = orvane_fs::romfs_dir_entry(*romfs, 0);
    ASSERT_TRUE(root.has_value());
    auto top = orvane_fs::romfs_subdirs(*romfs, *root);
    // The builder hangs the content under a single unnamed directory, so the real top-level
    // folders are one step further down.
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].name, "");
    auto dirs = orvane_fs::romfs_subdirs(*romfs, top[0]);
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0].name, "Dir");
    EXPECT_EQ(dirs[1].name, "dir");
    ASSERT_EQ(orvane_fs::romfs_dir_files(*romfs, dirs[0]).size(), 1u);
    // Each folder keeps its own file. A merge would have put both in one listing.
    EXPECT_EQ(orvane_fs::romfs_dir_files(*romfs, dirs[0])[0].name, "a.bin");
    EXPECT_EQ(orvane_fs::romfs_dir_files(*romfs, dirs[1])[0].name, "b.bin");
}

TEST_F(RomfsBuildReadBack, RootHasParentZeroAndTheContentDirectoryFirst) {
    const FileList list = {{"x/y.bin", testkit::to_bytes("y")}};
    const Bytes image = orvane_fs::build_romfs_from_files(list);
    auto romfs = orvane_fs::parse_romfs_level3(image, 0);
    ASSERT_TRUE(romfs.has_value());
    auto root = orvane_fs::romfs_dir_entry(*romfs, 0);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->parent, 0u);
    EXPECT_EQ(root->name, "");
    // The root stands alone and holds no files itself. Even top-level files belong to the unnamed
    // directory below it.
    EXPECT_EQ(root->sibling, orvane_fs::romfs_none);
    EXPECT_EQ(root->first_file, orvane_fs::romfs_none);
    // first_child is a byte offset into the directory metadata, not an index, so it can be passed
    // on as it is.
    auto content = orvane_fs::romfs_dir_entry(*romfs, root->first_child);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(root->first_child, 0x18u);  // directory 1 follows the root's 0x18-byte entry
    EXPECT_EQ(content->parent, 0u);
    EXPECT_EQ(content->name, "");
    auto x = orvane_fs::romfs_subdirs(*romfs, *content);
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].parent, content->offset);
}

TEST_F(RomfsBuildReadBack, ManyEntriesWithAnOverriddenBucketCount) {
    // The reader never looks at the buckets: any count gives the same files.
    FileList list;
    // File i has i bytes, so sizes run from 0 to 299 across the folders d0 to d6. File 37, for
    // example, is d2/f37.
    for (int i = 0; i < 300; ++i) list.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), pattern(i, 7)});
    for (const char* buckets : {"1", "2", "1048576"}) {
        SCOPED_TRACE(buckets);
        // The variable is set before the build and lasts for one pass of the loop.
        testkit::ScopedEnv override("ORVANE_ROMFS_BUCKETS", buckets);
        const Bytes image = orvane_fs::build_romfs_from_files(list);
        auto romfs = orvane_fs::parse_romfs_level3(image, 0);
        ASSERT_TRUE(romfs.has_value());
        // Nine files are sampled, from 0 to 296, and the empty file 0 is one of them.
        for (int i = 0; i < 300; i += 37) {
            auto file = orvane_fs::romfs_find_file(*romfs, list[i].first);
            ASSERT_TRUE(file.has_value()) << list[i].first;
            EXPECT_EQ(text_of(std::span(image).subspan(romfs->file_data_offset + file->data_offset, file->data_size)),
                      text_of(list[i].second));
        }
    }
}

}  // namespace
