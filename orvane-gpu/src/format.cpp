/*
 * Works out which 8-row tile strips of an image hold a range of pixel rows, and reads just those
 * bytes from guest memory.
 */
#include "orvane_gpu/format.h"

#include <algorithm>

namespace orvane_gpu {

TileRows read_tile_rows(GpuMemory& memory, std::uint32_t address, std::uint32_t bytes_per_pixel, std::uint32_t width,
                        std::uint32_t height, std::uint32_t first, std::uint32_t end) {
    std::uint64_t row_of_tiles = std::uint64_t{width / 8} * 64 * bytes_per_pixel;
    std::uint64_t buffer = (std::uint64_t{height} + 7) / 8 * row_of_tiles;
    // For width 16, 4 bytes a pixel and rows 10 to 20, a strip is 512 bytes, so the range runs
    // from 512 to 1536.
    std::uint64_t start = std::uint64_t{first / 8} * row_of_tiles;
    std::uint64_t stop = (std::uint64_t{end} + 7) / 8 * row_of_tiles;
    // A width of 20 counts only 2 tiles a strip, so one more tile is read.
    if (width % 8 != 0) stop += 64 * std::uint64_t{bytes_per_pixel};
    stop = std::min(stop, buffer);
    // A guest buffer spans at most the 4 GiB address space.
    std::uint64_t length = stop > start ? std::min<std::uint64_t>(stop - start, 0xFFFFFFFFull) : 0;

    TileRows rows;
    rows.address = address;
    rows.bytes_per_pixel = bytes_per_pixel;
    rows.offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(start, 0xFFFFFFFFull));
    rows.bytes.resize(static_cast<std::size_t>(length));
    if (length > 0) memory.read_bytes(address + rows.offset, rows.bytes);
    return rows;
}

}  // namespace orvane_gpu
