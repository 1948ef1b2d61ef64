#pragma once
// The RomFS's level 3: the file-system area behind the IVFC hash tree (whose
// hash levels are never read). A 0x28-byte header, directory and file hash
// tables, directory and file metadata tables and the file data; every offset
// in the header counts from the level-3 start.
//
// The reader walks only sibling chains; it never consults the hash tables or
// the bucket links. Names are UTF-16LE, decoded lossily (an odd last byte is
// dropped, an unpaired surrogate reads U+FFFD), and lookups compare ASCII
// letters case-insensitively.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_fs/error.h"

namespace orvane_fs {

inline constexpr std::uint32_t romfs_none = 0xFFFFFFFF;
inline constexpr Magic ivfc_magic{'I', 'V', 'F', 'C'};
inline constexpr std::uint32_t ivfc_version = 0x10000;
inline constexpr std::uint32_t romfs_level3_header_size = 0x28;

struct RomfsLevel3 {
    std::uint64_t level3_offset = 0;  // where level 3 begins in the data the reader was given
    std::uint32_t dir_hash_offset = 0;
    std::uint32_t dir_hash_size = 0;
    std::uint32_t dir_meta_offset = 0;
    std::uint32_t dir_meta_size = 0;
    std::uint32_t file_hash_offset = 0;
    std::uint32_t file_hash_size = 0;
    std::uint32_t file_meta_offset = 0;
    std::uint32_t file_meta_size = 0;
    std::uint32_t file_data_offset = 0;
    // Copies of the two metadata tables; the hash tables and the file data
    // stay in the image.
    std::vector<std::uint8_t> dir_meta;
    std::vector<std::uint8_t> file_meta;
};

struct RomfsDirEntry {
    std::uint32_t offset = 0;  // its own offset in the directory table
    std::string name;
    std::uint32_t parent = 0;
    std::uint32_t sibling = romfs_none;
    std::uint32_t first_child = romfs_none;
    std::uint32_t first_file = romfs_none;
};

struct RomfsFileEntry {
    std::uint32_t offset = 0;  // its own offset in the file table
    std::string name;
    std::uint64_t data_offset = 0;  // from the file data start
    std::uint64_t data_size = 0;
    std::uint32_t parent = 0;
    std::uint32_t sibling = romfs_none;
};

// Reads the IVFC header at `romfs_offset` in `data` and parses the level 3
// it points to. Errors of the IVFC header count offsets from the RomFS start.
FsResult<RomfsLevel3> open_romfs_at(std::span<const std::uint8_t> data, std::uint64_t romfs_offset);

// Parses a level 3 that starts at `level3_offset` in `data` (images without
// an IVFC header take this directly).
FsResult<RomfsLevel3> parse_romfs_level3(std::span<const std::uint8_t> data, std::uint64_t level3_offset);

// The directory entry at `offset` in the directory table (the root is at 0).
FsResult<RomfsDirEntry> romfs_dir_entry(const RomfsLevel3& romfs, std::uint32_t offset);

// A directory's files and subdirectories, in chain order. A broken chain
// ends the list, keeping what was read; a chain that loops back ends at the
// first entry it has already given.
std::vector<RomfsFileEntry> romfs_dir_files(const RomfsLevel3& romfs, const RomfsDirEntry& dir);
std::vector<RomfsDirEntry> romfs_subdirs(const RomfsLevel3& romfs, const RomfsDirEntry& dir);

// Looks a file up by a "/"-separated path; empty pieces are ignored. Starts
// at the root's first unnamed subdirectory when it has one (built images put
// everything there), else at the root. Misses are `PathNotFound` carrying
// the path as asked.
FsResult<RomfsFileEntry> romfs_find_file(const RomfsLevel3& romfs, std::string_view path);

}  // namespace orvane_fs
