#pragma once
// A RomFS level 3 built by the dump builder, with ways to find and damage its
// directory and file entries in place.
#include <gtest/gtest.h>

#include <string_view>

#include "orvane_fs/romfs.h"
#include "testkit/dump_builder.h"

namespace fs_test {

struct Level3Image {
    testkit::Bytes bytes;
    std::uint64_t level3 = 0;  // where level 3 starts in `bytes`

    orvane_fs::RomfsLevel3 parse() const {
        auto romfs = orvane_fs::parse_romfs_level3(bytes, level3);
        EXPECT_TRUE(romfs) << orvane_fs::to_string(romfs.error());
        return romfs ? std::move(*romfs) : orvane_fs::RomfsLevel3{};
    }

    // The directory at a "/"-separated path from the root ("" is the root),
    // found by following the names.
    orvane_fs::RomfsDirEntry dir(std::string_view path) const {
        auto romfs = parse();
        auto d = orvane_fs::romfs_dir_entry(romfs, 0);
        EXPECT_TRUE(d);
        while (!path.empty()) {
            auto slash = path.find('/');
            auto piece = path.substr(0, slash);
            bool found = false;
            for (auto& sub : orvane_fs::romfs_subdirs(romfs, *d)) {
                if (sub.name == piece) {
                    *d = sub;
                    found = true;
                    break;
                }
            }
            EXPECT_TRUE(found) << piece;
            path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        }
        return *d;
    }
    orvane_fs::RomfsFileEntry file(std::string_view path) const {
        auto f = orvane_fs::romfs_find_file(parse(), path);
        EXPECT_TRUE(f) << path;
        return f ? *f : orvane_fs::RomfsFileEntry{};
    }

    // Overwrites a 32-bit field of a directory or file entry.
    void put_dir_field(std::string_view path, std::uint32_t field, std::uint32_t value) {
        auto romfs = parse();
        testkit::put_u32le(bytes, level3 + romfs.dir_meta_offset + dir(path).offset + field, value);
    }
    void put_file_field(std::string_view path, std::uint32_t field, std::uint32_t value) {
        auto romfs = parse();
        testkit::put_u32le(bytes, level3 + romfs.file_meta_offset + file(path).offset + field, value);
    }
    // The absolute position of a file entry's name.
    std::uint64_t file_name_at(std::string_view path) const {
        return level3 + parse().file_meta_offset + file(path).offset + 0x20;
    }
};

inline Level3Image level3_of(const std::vector<testkit::RomfsFile>& files) {
    return {testkit::build_romfs_level3(files), 0};
}

// Entry fields.
inline constexpr std::uint32_t dir_sibling = 0x04;
inline constexpr std::uint32_t dir_first_child = 0x08;
inline constexpr std::uint32_t dir_name_length = 0x14;
inline constexpr std::uint32_t file_sibling = 0x04;
inline constexpr std::uint32_t file_name_length = 0x1C;

}  // namespace fs_test
