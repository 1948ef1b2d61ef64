#pragma once
// The hardware rasterizer's side of a surface: what it keeps on the GPU
// for one of the console's colour or depth buffers, by the same index as
// the surface in `HardwareRasterizer::surfaces`. A surface is never
// removed, so an index stays valid for the rasterizer's life.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_gpu/raster/vulkan/objects.h"

namespace orvane_gpu::raster::vulkan {

class VulkanRasterizer;

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kept_captures = 2;

// Pictures of a surface captured into host memory for a presenter that does
// not share the device: the buffer the GPU writes, and the last pictures
// copied out of it, each with the serial of the batch that captured it.
struct CaptureList {
    GpuBuffer buffer;
    std::deque<std::pair<std::uint64_t, SharedBytes>> pictures;  // oldest first, at most kept_captures
    std::uint64_t serial = 0;                                    // the last capture's batch
    bool current = false;  // the buffer holds the surface's latest picture
    bool taken = false;    // a presenter was pointed at it
};

struct VulkanSurface {
    // Compared with guest memory in the current batch; cleared at every
    // submission so that each batch's first use compares again.
    bool loaded = false;
    std::optional<CaptureList> captures;
};

// Copies the capture buffer of the surface (invalidated first when not
// coherent) into a new picture of the last capture's batch, keeping the
// newest two. A surface without captures has nothing to do.
std::expected<void, std::string> finish_capture(VulkanRasterizer& rasterizer, std::size_t surface);
// The surface's captured picture of batch `serial`, oldest first; none for
// a surface that is not there or has no such picture.
SharedBytes find_capture(const VulkanRasterizer& rasterizer, std::size_t surface, std::uint64_t serial);

}  // namespace orvane_gpu::raster::vulkan
