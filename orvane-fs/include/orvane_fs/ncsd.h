#pragma once
// NCSD cartridge images (".3ds", ".cci"): the header and its partition table.
#include <array>
#include <cstdint>
#include <span>

#include "orvane_fs/error.h"

namespace orvane_fs {

struct NcsdPartition {
    std::uint64_t offset = 0;  // bytes from the image start
    std::uint64_t size = 0;    // bytes
    bool operator==(const NcsdPartition&) const = default;
};

struct NcsdHeader {
    std::uint64_t image_size = 0;  // bytes
    std::uint64_t media_id = 0;
    // Partition 0 is the executable NCCH, partition 2 the Download Play child.
    std::array<NcsdPartition, 8> partitions{};
};

inline constexpr Magic ncsd_magic{'N', 'C', 'S', 'D'};

// Reads the header of a cartridge image (the signature is not read). The
// partition type bytes at 0x188 and 0x190 must lie within the data but are
// not kept.
FsResult<NcsdHeader> parse_ncsd_header(std::span<const std::uint8_t> data);

}  // namespace orvane_fs
