#pragma once
// The YUV-to-RGB converter "y2r:u": a whole conversion runs at once when the
// game starts it, reading the YUV planes (or interleaved YUYV) from guest
// memory through their transfers and writing the RGB picture, line by line
// or in the GPU's 8x8 tile order, through the output transfer. The request
// handler is in handlers.h.
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/services/y2r_state.h"

namespace orvane_core {
struct Machine;
}
namespace orvane_core::memory {
struct Memory;
}

namespace orvane_core::services {

// The widest line and the most lines the converter takes (the console's
// converter works lines of at most 1024 pixels).
inline constexpr std::uint32_t y2r_max_line_width = 1024;
inline constexpr std::uint32_t y2r_max_lines = 1024;

// out.size() samples of `sample_size` bytes (1 or 2) through the transfer:
// pieces of max(unit, sample_size) bytes, the address moving on by the piece
// and the gap after each. Of 2-byte samples only the low (first) byte is
// kept. Unmapped memory reads as zero; pieces past the end of the address
// space are not read and their samples stay as they were. `piece` is working
// memory.
void read_transfer(memory::Memory& memory, const Y2rTransfer& transfer, std::uint32_t sample_size,
                   std::span<std::uint8_t> out, std::vector<std::uint8_t>& piece);

// One whole conversion with the machine's converter state; a size it does
// not take is logged and nothing is written.
void convert_yuv_to_rgb(Machine& machine);

}  // namespace orvane_core::services
