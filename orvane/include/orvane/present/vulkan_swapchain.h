#pragma once
// The Vulkan presenter's decisions about its swapchain: the surface format,
// chosen once, and for every new swapchain its extent, image count and
// present mode (ORVANE_PRESENT_MODE, read at every call), from the surface's
// own answers.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane/present/vulkan_device.h"

namespace orvane::present {

// B8G8R8A8_UNORM with SRGB_NONLINEAR when offered, else the first offered;
// "the surface reports no formats".
std::expected<VkSurfaceFormatKHR, std::string> pick_surface_format(std::span<const VkSurfaceFormatKHR> formats);
// Reads the surface's formats ("querying surface formats: {}") and picks.
std::expected<VkSurfaceFormatKHR, std::string> choose_surface_format(const SurfaceFunctions& surface_functions,
                                                                     VkPhysicalDevice physical, VkSurfaceKHR surface);

// The current extent, or `wanted` (each side at least 1) clamped into the
// surface's bounds when the surface leaves it to the presenter.
VkExtent2D swapchain_extent(const VkSurfaceCapabilitiesKHR& capabilities, VkExtent2D wanted);
// One more than the minimum, held to the maximum when there is one.
std::uint32_t swapchain_image_count(const VkSurfaceCapabilitiesKHR& capabilities);
// The modes to try, in order, for the variable's value: exactly "immediate",
// "mailbox" or "fifo" name one; anything else, or no value, mailbox then fifo.
std::vector<VkPresentModeKHR> preferred_present_modes(const std::optional<std::string>& variable);
// The first preferred mode the surface supports, else FIFO.
VkPresentModeKHR pick_present_mode(std::span<const VkPresentModeKHR> supported,
                                   const std::optional<std::string>& variable);
// "immediate", "mailbox", "fifo", "fifo relaxed", or "mode {}".
std::string present_mode_text(VkPresentModeKHR mode);
// "presenting in {} mode, of {}" with the supported modes as reported.
std::string present_modes_line(VkPresentModeKHR chosen, std::span<const VkPresentModeKHR> supported);

// What a new swapchain is to be. With a zero side nothing is made: the
// current swapchain stays and the frame draws nothing.
struct SwapchainPlan {
    VkExtent2D extent{};
    bool zero_extent = false;  // the fields below are unset
    std::uint32_t image_count = 0;
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
    bool paced_by_fifo = false;
    VkSurfaceTransformFlagBitsKHR transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
};
// Reads the surface ("querying surface capabilities: {}", "querying present
// modes: {}") and ORVANE_PRESENT_MODE; logs the modes line when `first` (no
// swapchain yet).
std::expected<SwapchainPlan, std::string> plan_swapchain(const SurfaceFunctions& surface_functions,
                                                         VkPhysicalDevice physical, VkSurfaceKHR surface,
                                                         VkExtent2D wanted, bool first);

// The presenter's swapchain and what hangs on it.
struct SwapchainState {
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkExtent2D extent{};  // a zero side: nothing to present into now
    std::vector<VkImageView> views;         // one per swapchain image, in its order
    std::vector<VkFramebuffer> framebuffers;  // likewise, on the render pass
    VkExtent2D wanted_size{1, 1};           // the window's inner size, each side at least 1
    bool recreate_swapchain = false;
    bool paced_by_fifo = false;
};

// What a swapchain is made on.
struct SwapchainTarget {
    const SurfaceFunctions& surface_functions;
    VkPhysicalDevice physical;
    VkSurfaceKHR surface;
    VkDevice device;
    const VolkDeviceTable& functions;
    VkSurfaceFormatKHR format;
    VkRenderPass render_pass;
};

// The one colour attachment in the surface format, cleared, stored and left
// for presenting: "creating the render pass: {}".
std::expected<VkRenderPass, std::string> create_render_pass(VkDevice device, const VolkDeviceTable& functions,
                                                            VkFormat format);

// Makes the first swapchain or replaces the current one, with its views and
// framebuffers. A zero extent is stored and changes nothing else. A failure
// to make the swapchain leaves the current one and its objects in place.
std::expected<void, std::string> choose_swapchain(SwapchainState& state, const SwapchainTarget& target);

// Framebuffers, then views, then the swapchain.
void destroy_swapchain(SwapchainState& state, VkDevice device, const VolkDeviceTable& functions);

}  // namespace orvane::present
