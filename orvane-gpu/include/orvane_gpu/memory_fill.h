#pragma once
// Memory fills: a range of guest memory overwritten with a repeated 16-,
// 24- or 32-bit value, as the GPU clears colour and depth buffers.
#include <cstdint>

#include "orvane_gpu/gpu.h"

namespace orvane_gpu {

// Fills physical [start, end) with the low `width` bytes of the value (2
// or 3; any other width fills 4), repeated from the start. An empty or
// reversed range does nothing.
void memory_fill(Gpu& gpu, GpuMemory& memory, std::uint32_t start, std::uint32_t end, std::uint32_t value,
                 std::uint32_t width);

}  // namespace orvane_gpu
