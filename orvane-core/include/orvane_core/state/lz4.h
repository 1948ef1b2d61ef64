#pragma once
// LZ4 blocks as saved states hold them: the bare block format, with no frame
// header and no checksum. Compression goes through liblz4; decoding is ours,
// so that a damaged block names what is wrong with it and never writes past
// the buffer it was given.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvane_core::state {

// The largest content one block may hold.
inline constexpr std::size_t lz4_max_input = 0x7E000000;

// Appends one block that decodes to `content`. False, and `out` as it was,
// for a content past lz4_max_input.
bool compress_lz4_block(std::span<const std::uint8_t> content, std::vector<std::uint8_t>& out);

// Decodes `block` into the front of `out` and gives the count of bytes
// written, which may be fewer than the buffer holds. A block that ends right
// after a match is accepted. The damage texts:
//   "provided output is too small for the decompressed data, actual {}, expected {}"
//     (the buffer's size, then the output position plus the run being copied)
//   "literal is out of bounds of the input"
//   "expected another byte, found none"
//   "0 is not a valid match offset"
//   "the offset to copy is not contained in the decompressed buffer"
// With `zeroed`, `out` reads as zero before the call: matches that repeat
// zeros are left unwritten, so the untouched pages of a fresh mapping stay
// free, and the ranges written are added to `zeroed` (start, end), in
// ascending order.
using WrittenRanges = std::vector<std::pair<std::size_t, std::size_t>>;
std::expected<std::size_t, std::string> decode_lz4_block(std::span<const std::uint8_t> block,
                                                         std::span<std::uint8_t> out, WrittenRanges* zeroed = nullptr);

// The most any block of `block_size` bytes can decode to: a byte of input
// gives at most 255 bytes of output.
constexpr std::uint64_t lz4_decoded_bound(std::uint64_t block_size) {
    constexpr std::uint64_t per_byte = 255;
    return block_size > UINT64_MAX / per_byte ? UINT64_MAX : block_size * per_byte;
}

}  // namespace orvane_core::state
