#pragma once
// Display transfers (a picture copied between buffers, converting its
// layout and format, flipping and halving it on the way) and texture copies
// (raw bytes moved in lines with gaps).
#include <cstdint>

#include "orvane_gpu/gpu.h"

namespace orvane_gpu {

// The flag word's fields and what follows from them.
struct TransferLayout {
    ColorFormat input_format = ColorFormat::Rgba8;
    ColorFormat output_format = ColorFormat::Rgba8;
    bool flip = false;
    bool input_linear = false;
    bool output_tiled = false;
    std::uint32_t fx = 1;
    std::uint32_t fy = 1;
};

// A 3-bit format field: 0-4 themselves, 5-7 Rgba4.
constexpr ColorFormat transfer_format(std::uint32_t field) {
    field &= 7;
    return field <= 4 ? static_cast<ColorFormat>(field) : ColorFormat::Rgba4;
}

TransferLayout transfer_layout(std::uint32_t flags);

// Physical addresses; dimensions are width in bits 0-15, height in 16-31.
void display_transfer(Gpu& gpu, GpuMemory& memory, std::uint32_t input, std::uint32_t output,
                      std::uint32_t input_dimensions, std::uint32_t output_dimensions, std::uint32_t flags);
// Physical addresses; `size` with its low 4 bits dropped, lines of width
// (bits 0-15) and gap (bits 16-31) in units of 16 bytes.
void texture_copy(Gpu& gpu, GpuMemory& memory, std::uint32_t input, std::uint32_t output, std::uint32_t size,
                  std::uint32_t input_line, std::uint32_t output_line);

}  // namespace orvane_gpu
