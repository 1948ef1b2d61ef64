#pragma once
// Compressed code: the backward LZ77 ("BLZ") scheme a title's ".code" is
// usually stored in. The stream sits at the end of the input and is decoded
// from the end towards the start into a buffer longer than the input; an
// 8-byte footer says how long the compressed region is, how many bytes at the
// end are footer and padding, and how much longer the output is.
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_fs/error.h"

namespace orvane_fs {

// The largest output accepted (input plus the footer's growth). More than any
// title can map: the largest application memory is 96 MiB.
inline constexpr std::uint64_t blz_max_output = 128 * 1024 * 1024;

// Gives a new buffer of the input's length plus the footer's growth, or a
// `MalformedBlz`. Never reads or writes outside the input and the output.
FsResult<std::vector<std::uint8_t>> blz_decompress(std::span<const std::uint8_t> input);

}  // namespace orvane_fs
