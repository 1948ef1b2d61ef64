/*
 * Turns the fixed header at the start of an NCCH into an NcchHeader and fails if the data ends
 * before the last field. Offsets in the result are bytes counted from the NCCH's own start, so
 * callers add the place where it sits in the dump.
 */
#include "orvane_fs/ncch.h"

#include <algorithm>

#include "orvane_fs/reader.h"

namespace orvane_fs {

FsResult<NcchHeader> parse_ncch_header(std::span<const std::uint8_t> data) {
    if (data.size() < 0x100) return std::unexpected(read_past_end(0x100, data.size()));
    Reader r(data, 0x100);
    if (auto bad = r.expect_magic(0x100, ncch_magic)) return std::unexpected(*bad);
    // Everything up to the flags is read at once.
    if (!r.require(0x188, 8)) return std::unexpected(*r.error());

    NcchHeader h;
    h.flags = r.u64le(0x188);
    h.content_size = std::uint64_t{r.u32le(0x104)} * media_unit;
    h.partition_id = r.u64le(0x108);
    h.maker_code = r.text(0x110, 2);
    h.ncch_version = r.u16le(0x112);
    h.program_id = r.u64le(0x118);
    h.product_code = r.text(0x150, 16);
    h.exheader_size = r.u32le(0x180);

    // Widened before multiplying, since a 32-bit count of media units can pass 32 bits as bytes. A
    // failed read gives 0 here and is caught by the one check after the last field.
    auto units = [&r](std::uint64_t offset) { return std::uint64_t{r.u32le(offset)} * media_unit; };
    h.plain_offset = units(0x190);
    h.plain_size = units(0x194);
    h.logo_offset = units(0x198);
    h.logo_size = units(0x19C);
    h.exefs_offset = units(0x1A0);
    h.exefs_size = units(0x1A4);
    h.exefs_hash_size = units(0x1A8);
    // 0x1AC is reserved and not read.
    h.romfs_offset = units(0x1B0);
    h.romfs_size = units(0x1B4);
    h.romfs_hash_size = units(0x1B8);
    if (r.failed()) return std::unexpected(*r.error());
    return h;
}

}  // namespace orvane_fs
