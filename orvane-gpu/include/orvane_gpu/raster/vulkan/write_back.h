#pragma once
// Bringing GPU drawing back into guest memory before something else reads
// or changes the bytes under it: by range (CPU writes, transfers, saving a
// state), for depth surfaces only (CPU reads), ahead of a memory fill, and
// by list of surfaces. A write-back of several surfaces is one batch, one
// submission and one wait.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "orvane_gpu/memory.h"
#include "orvane_gpu/raster/vulkan/surface.h"

namespace orvane_gpu::raster::vulkan {

// Until the GPU clears surfaces itself, a fill of whole tile rows is kept as
// overwritten bytes like any other.
inline constexpr bool gpu_memory_fills = false;

// Every surface with drawing over [address, address + size) written back,
// then every surface over the range no longer loaded.
SurfaceResult write_back_range(VulkanRasterizer& rasterizer, GpuMemory& memory, std::uint32_t address,
                               std::uint32_t size);
// The same for depth surfaces alone.
SurfaceResult write_back_for_cpu(VulkanRasterizer& rasterizer, GpuMemory& memory, std::uint32_t address,
                                 std::uint32_t size);
// Before [start, start + size) is filled with a pattern of `unit` bytes: a
// first fill over a surface's drawing is remembered as overwritten bytes,
// a second one apart from it writes the surface back.
SurfaceResult write_back_for_fill(VulkanRasterizer& rasterizer, GpuMemory& memory, std::uint32_t start,
                                  std::uint32_t size, std::uint32_t unit);
SurfaceResult write_back_surfaces(VulkanRasterizer& rasterizer, GpuMemory& memory,
                                  std::span<const std::size_t> surfaces);
// Encodes the surface's drawn rows from `pixels` (RGBA8 words, or depth
// words then stencil bytes, at scale 1 with image rows) and writes them,
// keeping bytes the CPU changed since the surface last knew them.
void write_surface_to_memory(VulkanRasterizer& rasterizer, GpuMemory& memory, std::size_t surface,
                             std::span<const std::byte> pixels);
// The rows a fill of [start, start + size) clears in a tiled surface when
// it covers whole rows of tiles but not the whole surface.
std::optional<RowRange> filled_tile_rows(const VulkanSurface& surface, std::uint32_t start, std::uint32_t size);

}  // namespace orvane_gpu::raster::vulkan
