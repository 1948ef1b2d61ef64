#pragma once
// An encoder for the backward LZ77 ("BLZ") stream a title's ".code" is
// stored in: the stream sits at the end of the file and is decoded from the
// end towards the start; an 8-byte footer gives the compressed length (24
// bits), the bytes after the stream (footer and padding) and how much longer
// the output is than the input.
#include <optional>
#include <span>

#include "testkit/dump_bytes.h"

namespace testkit {

// Compresses all of `data`; nothing when the result would not be shorter
// (the footer has no room for an output that is shorter than its input) or
// the stream would pass the footer's 24-bit length.
std::optional<Bytes> blz_compress(std::span<const std::uint8_t> data);

}  // namespace testkit
