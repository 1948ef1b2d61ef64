#pragma once
// IPS and BPS patches, as mods ship them for RomFS files and for the title's
// code. The caller picks the applier by the patch file's extension; neither
// changes its input, and on failure the caller keeps the file as it was.
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_fs/error.h"

namespace orvane_fs {

// No patch may make an output longer than the larger of its input's length
// and this. Patches are outside input: a 32-bit IPS offset or a BPS target
// size could otherwise ask for gigabytes before a single byte is checked.
inline constexpr std::uint64_t patch_output_limit = std::uint64_t{1} << 30;

// The standard CRC-32 (the one of zlib and PNG).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// Classic ("PATCH" ... "EOF", 24-bit offsets, optional truncation length) and
// 32-bit ("IPS32" ... "EEOF") forms. Gives the patched copy of `file`.
FsResult<std::vector<std::uint8_t>> apply_ips(std::span<const std::uint8_t> patch,
                                              std::span<const std::uint8_t> file);

// "BPS1": checks the patch and source checksums, runs the actions and checks
// the target's size and checksum. Gives the target bytes.
FsResult<std::vector<std::uint8_t>> apply_bps(std::span<const std::uint8_t> patch,
                                              std::span<const std::uint8_t> source);

// A read position in a BPS patch's action area (which ends 12 bytes before
// the patch's end, where the checksums start).
struct BpsCursor {
    std::span<const std::uint8_t> area;
    std::uint64_t position = 0;
};

// One variable-length number; `MalformedPatch` ("the patch is cut short") when
// it runs past the area or does not fit in 64 bits. The cursor is left after
// the bytes read.
FsResult<std::uint64_t> read_bps_number(BpsCursor& cursor);

}  // namespace orvane_fs
