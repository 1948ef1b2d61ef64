#pragma once
// The Vulkan presenter: its window's surface, its device (the rasterizer's
// shared one or its own), the swapchain, the fixed drawing objects and two
// frames in flight. Each frame acquires a swapchain image, records the
// frame into the frame's command buffer, submits and presents it; a new
// swapchain is made before the frame after a resize or an out-of-date or
// suboptimal answer.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orvane/present/frame.h"
#include "orvane/present/presenter.h"
#include "orvane/present/vulkan_device.h"
#include "orvane/present/vulkan_swapchain.h"
#include "orvane/screens.h"

namespace orvane::present {

inline constexpr std::uint32_t frames_in_flight = 2;

// One frame in flight's objects, reused once its fence has signalled.
struct FrameObjects {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkSemaphore image_available = VK_NULL_HANDLE;
    VkSemaphore render_finished = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;  // made signalled
};

// Everything is owned here except what the shared context holds: the
// instance and device then go when its last holder lets go. Dropping it
// tears it down in order, skipping what was never made, so a creation that
// fails half way leaves nothing behind.
struct VulkanPresenter {
    vulkan::SharedInstance instance;
    SurfaceFunctions surface_functions;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    std::optional<PresenterDevice> device;
    VkSurfaceFormatKHR surface_format{};
    SwapchainState swapchain;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    std::array<FrameObjects, frames_in_flight> frames{};
    std::uint32_t frame_index = 0;
    PresentOptions options;

    VulkanPresenter() = default;
    VulkanPresenter(const VulkanPresenter&) = delete;
    VulkanPresenter& operator=(const VulkanPresenter&) = delete;
    ~VulkanPresenter();
};

// Creation after the window: the loader, the instance with the window's
// extensions, its surface, the GPU and device, the surface format, the
// render pass, sampler, descriptor pool, command buffers, the frames'
// semaphores and fences, and the first swapchain, for a window made for
// Vulkan. Errors are the failing step's text.
std::expected<VulkanPresenterBox, std::string> create_vulkan_presenter(const window::Window& window);

// One frame: a due swapchain is made first and that frame is not drawn
// (out of date, or nothing with a zero extent).
std::optional<PresentError> present_frame(VulkanPresenter& presenter, const FrameScreens& screens,
                                          const OverlayFrame& overlay);

// The new swapchain follows the window's inner size, each side at least 1.
void resize(VulkanPresenter& presenter, std::uint32_t width, std::uint32_t height);

// A new reference to the device's context when it is shared with the
// rasterizer.
vulkan::SharedContext shared_context(const VulkanPresenter& presenter);

}  // namespace orvane::present
