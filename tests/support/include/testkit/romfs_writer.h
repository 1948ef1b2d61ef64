#pragma once
// RomFS images as dumps hold them: an IVFC header, the master hash and, at
// the next level-3 block boundary, level 3 (a 0x28-byte header, directory
// and file hash tables, directory and file metadata, file data). The hash
// levels themselves are left out and every hash is zero.
#include <cstdint>
#include <string>
#include <vector>

#include "testkit/dump_bytes.h"

namespace testkit {

struct RomfsFile {
    std::string path;  // "demo/hello.txt": folders separated by "/"
    Bytes data;
};

struct RomfsOptions {
    std::uint32_t master_hash_size = 0x20;
    std::uint32_t level3_log2 = 12;  // level-3 block size as a power of two (at most 24 here)
};

struct BuiltRomfs {
    Bytes bytes;
    std::uint64_t level3_offset = 0;  // from the RomFS's start
};

// Level 3 alone. Folders and files are sorted by name; the root's contents
// sit directly under the root.
Bytes build_romfs_level3(const std::vector<RomfsFile>& files);

// IVFC header, zero master hash, then level 3 at
// align_up(0x60 + master hash size, 1 << log2).
BuiltRomfs build_romfs(const std::vector<RomfsFile>& files, const RomfsOptions& options = {});

}  // namespace testkit
