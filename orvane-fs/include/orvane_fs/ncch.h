#pragma once
// The NCCH header: where the executable partition's parts lie.
#include <cstdint>
#include <span>
#include <string>

#include "orvane_fs/error.h"

namespace orvane_fs {

struct NcchHeader {
    std::uint64_t content_size = 0;  // bytes
    std::uint64_t partition_id = 0;
    std::string maker_code;
    std::uint16_t ncch_version = 0;
    std::uint64_t program_id = 0;
    std::string product_code;
    std::uint32_t exheader_size = 0;  // bytes
    // The eight flag bytes at 0x188 as one little-endian word.
    std::uint64_t flags = 0;
    // Regions, in bytes from the NCCH's start.
    std::uint64_t plain_offset = 0;
    std::uint64_t plain_size = 0;
    std::uint64_t logo_offset = 0;
    std::uint64_t logo_size = 0;
    std::uint64_t exefs_offset = 0;
    std::uint64_t exefs_size = 0;
    std::uint64_t exefs_hash_size = 0;
    std::uint64_t romfs_offset = 0;
    std::uint64_t romfs_size = 0;
    std::uint64_t romfs_hash_size = 0;

    // Flag byte 3.
    std::uint8_t crypto_method() const { return static_cast<std::uint8_t>(flags >> 24); }
    // Flag byte 7, bit 1: no RomFS is mounted.
    bool no_romfs() const { return (flags >> 57) & 1; }
    // Flag byte 7, bit 2: the contents are not encrypted.
    bool no_crypto() const { return (flags >> 58) & 1; }
};

inline constexpr Magic ncch_magic{'N', 'C', 'C', 'H'};
inline constexpr std::uint64_t ncch_flag_no_romfs = std::uint64_t{1} << 57;
inline constexpr std::uint64_t ncch_flag_no_crypto = std::uint64_t{1} << 58;

// Takes the bytes from the NCCH's start to the end of the data.
FsResult<NcchHeader> parse_ncch_header(std::span<const std::uint8_t> data);

}  // namespace orvane_fs
