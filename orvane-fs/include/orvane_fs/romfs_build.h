#pragma once
// Writes RomFS level-3 images: the header, both hash tables and both metadata
// tables for a tree of directories and files, and whole images from lists of
// files. The layered RomFS rebuilds a modded game's metadata with it; the
// built system archives are small images made from lists of files. No IVFC
// header and no hash tree: the level-3 reader takes these directly.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane_fs {

// Entries are addressed by their index in their list; directory 0 is the root.
struct RomfsTreeDir {
    std::string name;
    std::vector<std::uint32_t> subdirs;  // directory indices, in sibling order
    std::vector<std::uint32_t> files;    // file indices, in sibling order
    std::uint32_t parent = 0;            // the root's parent is 0
    std::uint32_t meta_offset = 0;       // filled by build_romfs
};

struct RomfsTreeFile {
    std::string name;
    std::uint32_t parent = 0;
    std::uint64_t data_offset = 0;  // from the start of the file data area
    std::uint64_t size = 0;
    std::uint32_t meta_offset = 0;  // filled by build_romfs
};

// The header, the tables and zero padding up to the file data offset, which
// equals the result's length; the caller appends or serves the file data
// there. Fills every entry's `meta_offset`. Never fails: repeated names are
// written as they are.
std::vector<std::uint8_t> build_romfs(std::vector<RomfsTreeDir>& dirs, std::vector<RomfsTreeFile>& files);

// A whole level-3 image from (path, content) pairs. Paths are split on "/"
// (empty pieces dropped, a path of no pieces skipped) and placed below an
// unnamed subdirectory of the root; folders are matched case-sensitively.
std::vector<std::uint8_t> build_romfs_from_files(
    std::span<const std::pair<std::string, std::vector<std::uint8_t>>> files);

// Hash buckets for a table of `entries` entries. ORVANE_ROMFS_BUCKETS, read
// on every call, replaces the answer when it holds a usable count.
std::uint64_t bucket_count(std::uint64_t entries);
inline constexpr std::uint64_t max_bucket_override = 1'048'576;

// UTF-16LE as RomFS names hold it (outside the basic plane as surrogate
// pairs; invalid UTF-8 as U+FFFD).
std::vector<std::uint8_t> encode_utf16le(std::string_view name);
// Appends the name length word, the UTF-16LE name and zero bytes until the
// whole buffer's length is a multiple of 4.
void append_romfs_name(std::vector<std::uint8_t>& out, std::string_view name);

}  // namespace orvane_fs
