// Screens from the GPU: the captured pictures of a surface that a presenter
// on another device is given.
#include <algorithm>

#include "orvane_gpu/raster/vulkan/rasterizer.h"
#include "orvane_gpu/raster/vulkan/surface.h"

namespace orvane_gpu::raster::vulkan {

// Turns what the GPU copied into a surface's capture buffer into pictures that can be looked up by
// serial. finish_capture copies the mapped bytes, files them under the current serial and drops
// the oldest beyond kept_captures; find_capture then shares a picture out. The GPU must have
// finished its copy before finish_capture runs. A surface that doesn't exist or has no captures is
// not an error.
std::expected<void, std::string> finish_capture(VulkanRasterizer& r, std::size_t surface) {
    if (surface >= r.surface_objects.size()) return {};
    auto& captures = r.surface_objects[surface].captures;
    if (!captures) return {};
    const GpuBuffer& buffer = captures->buffer;
    // Without the invalidation, the CPU could read stale bytes from its own cache in non-coherent
    // memory.
    if (buffer.non_coherent) {
        VkMappedMemoryRange range{};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = buffer.memory.get();
        range.offset = 0;
        range.size = VK_WHOLE_SIZE;
        const DeviceRef& device = r.gpu.device;
        if (VkResult result = device.functions->vkInvalidateMappedMemoryRanges(device.handle, 1, &range);
            result != VK_SUCCESS)
            return std::unexpected(vk_error_text("invalidate memory", result));
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.mapped);
    // The copy lets the buffer take the next capture while earlier pictures are still in use.
    auto picture = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + buffer.size);
    captures->pictures.emplace_back(captures->serial, std::move(picture));
    while (captures->pictures.size() > kept_captures) captures->pictures.pop_front();
    return {};
}

SharedBytes find_capture(const VulkanRasterizer& r, std::size_t surface, std::uint64_t serial) {
    if (surface >= r.surface_objects.size()) return nullptr;
    const auto& captures = r.surface_objects[surface].captures;
    if (!captures) return nullptr;
    const auto found = std::find_if(captures->pictures.begin(), captures->pictures.end(),
                                    [&](const auto& picture) { return picture.first == serial; });
    // Null means the serial was not captured or has been dropped. A picture already handed out
    // outlives its removal from the list.
    return found == captures->pictures.end() ? nullptr : found->second;
}

}  // namespace orvane_gpu::raster::vulkan
