#pragma once
// The Vulkan presenter: its window's surface, its device (the rasterizer's
// shared one or its own), the swapchain, the fixed drawing objects, the
// three screen slots and two frames in flight. Each frame acquires a
// swapchain image, brings the screens' CPU pictures into the slots (or
// points at the rasterizer's surfaces), records the screen quads and the
// overlay into the frame's command buffer, submits and presents it; a new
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
#include "orvane/present/vulkan_overlay.h"
#include "orvane/present/vulkan_pipelines.h"
#include "orvane/present/vulkan_screens.h"
#include "orvane/present/vulkan_swapchain.h"
#include "orvane/screens.h"

namespace orvane::present {

// One frame in flight's objects, reused once its fence has signalled.
struct FrameObjects {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkSemaphore image_available = VK_NULL_HANDLE;
    VkSemaphore render_finished = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;  // made signalled
    // The frame's sets for slots shown from the rasterizer's surfaces, and
    // for the top screen of both eyes.
    std::array<VkDescriptorSet, screen_slots> screen_sets{};
    VkDescriptorSet stereo_set = VK_NULL_HANDLE;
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
    VkDescriptorSetLayout screen_set_layout = VK_NULL_HANDLE;  // one sampler
    VkDescriptorSetLayout stereo_set_layout = VK_NULL_HANDLE;  // two: left and right eye
    ScreenPipeline screen_pipeline;
    ScreenPipeline stereo_pipeline;
    std::optional<OverlayPainter> overlay;  // lives as long as the presenter
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    std::array<FrameObjects, frames_in_flight> frames{};
    std::uint32_t frame_index = 0;
    std::array<ScreenSlot, screen_slots> slots{};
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

// What follows the device at creation: the render pass, set layouts and
// pipelines, the overlay painter, sampler, descriptor pool and the frames'
// sets, command buffers, semaphores and fences, and the screen slots at
// 400 x 240, 320 x 240 and 400 x 240. Errors are the failing step's text;
// the presenter's teardown takes what was made.
std::expected<void, std::string> create_drawing_objects(VulkanPresenter& presenter);

// The slot's source for this frame from its input: the rasterizer's
// surface, the slot's last picture again (an input without pixels, only
// while the slot holds one), or a new picture copied into the frame's
// staging buffer, the slot made again at its size after the device is idle.
// A side past what the device draws fails before any Vulkan call.
std::expected<ScreenSource, std::string> prepare_screen_slot(VulkanPresenter& presenter, std::uint32_t slot,
                                                             const ScreenImage& input);
// The frame's set of both eyes, when the top screen and its right eye both
// have a source.
void write_stereo_set(VulkanPresenter& presenter, const std::array<ScreenSource, screen_slots>& sources);

// A frame's three slots made ready from its screens, in order (the first
// error ends it), and the set of both eyes written when the stereo mode
// mixes them; `right_eye_present` when the right eye has a picture or a
// surface.
struct PreparedScreens {
    std::array<ScreenSource, screen_slots> sources{};
    bool right_eye_present = false;
};
std::expected<PreparedScreens, std::string> prepare_screens(VulkanPresenter& presenter, const FrameScreens& screens);
// After a recording: the slots copied into hold their picture.
void mark_copied(VulkanPresenter& presenter);

// The frame's commands into `commands`, drawing into `framebuffer` of the
// swapchain's extent: the overlay's uploads, the slots' pending copies, the
// screen quads of the options and the overlay, inside the render pass.
std::expected<void, std::string> record_present(VulkanPresenter& presenter, VkCommandBuffer commands,
                                                VkFramebuffer framebuffer, OverlayPainter* painter,
                                                const OverlayFrame& overlay,
                                                const std::array<ScreenSource, screen_slots>& sources,
                                                bool right_eye_present);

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
