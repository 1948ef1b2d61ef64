#pragma once
// Recording into the current batch: the open render pass, the state known
// to be set in the command buffer, and the full memory barrier recorded
// between passes and around copies and compute work.
#include <cstdint>

#include "orvane_gpu/raster/vulkan/objects.h"

namespace orvane_gpu::raster::vulkan {

class VulkanRasterizer;

// What the current command buffer is known to hold; forgotten when a batch
// begins, so that the first draw of every batch sets everything.
struct RecordingState {
    bool pass_open = false;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// Closes the open render pass, if any.
void end_render_pass(VulkanRasterizer& rasterizer);
// Records the full memory barrier when `barrier_needed` is on, and clears it.
void pipeline_barrier(VulkanRasterizer& rasterizer);

}  // namespace orvane_gpu::raster::vulkan
