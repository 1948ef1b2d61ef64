/*
 * Reads the NCSD header of a cartridge image into byte sizes and a table of eight partitions;
 * whether a partition lies within the image is left to the caller.
 */
#include "orvane_fs/ncsd.h"

#include <algorithm>

#include "orvane_fs/reader.h"

namespace orvane_fs {

FsResult<NcsdHeader> parse_ncsd_header(std::span<const std::uint8_t> data) {
    if (data.size() < 0x100) return std::unexpected(read_past_end(0x100, data.size()));
    Reader r(data, 0x100);
    if (auto bad = r.expect_magic(0x100, ncsd_magic)) return std::unexpected(*bad);

    NcsdHeader header;
    header.image_size = std::uint64_t{r.u32le(0x104)} * media_unit;
    header.media_id = r.u64le(0x108);
    // Entries are 8 bytes, offset then size, so partition 2 is read from 0x130 and 0x134.
    for (unsigned i = 0; i < 8; ++i) {
        header.partitions[i].offset = std::uint64_t{r.u32le(0x120 + 8 * i)} * media_unit;
        header.partitions[i].size = std::uint64_t{r.u32le(0x124 + 8 * i)} * media_unit;
        r.u8(0x188 + i);  // file-system type: only has to be there
        r.u8(0x190 + i);  // crypt type: likewise
    }
    if (r.failed()) return std::unexpected(*r.error());
    return header;
}

}  // namespace orvane_fs
