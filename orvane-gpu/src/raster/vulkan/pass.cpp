#include "orvane_gpu/raster/vulkan/pass.h"

#include "orvane_gpu/raster/vulkan/rasterizer.h"

namespace orvane_gpu::raster::vulkan {

void end_render_pass(VulkanRasterizer& r) {
    if (!r.recording.pass_open) return;
    r.gpu.device.functions->vkCmdEndRendering(r.current.command_buffer);
    r.recording.pass_open = false;
    r.barrier_needed = true;
}

void pipeline_barrier(VulkanRasterizer& r) {
    if (!r.barrier_needed) return;
    r.barrier_needed = false;
    r.current.counts.barriers += 1;
    VkMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    r.gpu.device.functions->vkCmdPipelineBarrier2(r.current.command_buffer, &dependency);
}

}  // namespace orvane_gpu::raster::vulkan
