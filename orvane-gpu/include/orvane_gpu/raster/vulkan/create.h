#pragma once
// Installing the Vulkan rasterizer in a GPU. This header stays free of the
// Vulkan headers: the game's start-up calls it, and it only needs to name
// the shared context.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace orvane_gpu {
struct Gpu;
}
namespace orvane_gpu::backend::vulkan {
struct VulkanContext;
}

namespace orvane_gpu::raster::vulkan {

// Builds a rasterizer on `shared` (the presenter's device; its surfaces can
// then be shown straight from the GPU) or, without one, on a context of its
// own, and installs it in the GPU in place of the one it held. The answer
// is the status text "{GPU} at {scale}x", followed by ", vertices shaded on
// the CPU," and ", shown straight from the GPU," where they hold; a failure
// leaves the GPU as it was. `title_id` names the title whose pipeline cache
// the rasterizer keeps.
std::expected<std::string, std::string> create_hardware_rasterizer(
    Gpu& gpu, std::uint32_t scale, std::shared_ptr<const backend::vulkan::VulkanContext> shared,
    std::optional<std::uint64_t> title_id);

}  // namespace orvane_gpu::raster::vulkan
