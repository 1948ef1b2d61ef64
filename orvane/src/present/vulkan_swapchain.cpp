#include "orvane/present/vulkan_swapchain.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvane_gpu/backend/vulkan/enumerate.h"
#include "platform/env.h"
#include "platform/log.h"

namespace orvane::present {

namespace {

// max(min(v, hi), lo): defined even when a driver reports lo above hi.
std::uint32_t clamp_side(std::uint32_t value, std::uint32_t lo, std::uint32_t hi) {
    return std::max(std::min(value, hi), lo);
}

}  // namespace

std::expected<VkSurfaceFormatKHR, std::string> pick_surface_format(std::span<const VkSurfaceFormatKHR> formats) {
    if (formats.empty()) return std::unexpected(std::string{"the surface reports no formats"});
    auto wanted = std::find_if(formats.begin(), formats.end(), [](const VkSurfaceFormatKHR& format) {
        return format.format == VK_FORMAT_B8G8R8A8_UNORM && format.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    });
    return wanted != formats.end() ? *wanted : formats.front();
}

std::expected<VkSurfaceFormatKHR, std::string> choose_surface_format(const SurfaceFunctions& surface_functions,
                                                                     VkPhysicalDevice physical, VkSurfaceKHR surface) {
    auto formats = vulkan::enumerate<VkSurfaceFormatKHR>([&](std::uint32_t* count, VkSurfaceFormatKHR* items) {
        return surface_functions.vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, count, items);
    });
    if (!formats) return std::unexpected(step_failure("querying surface formats", formats.error()));
    return pick_surface_format(*formats);
}

VkExtent2D swapchain_extent(const VkSurfaceCapabilitiesKHR& capabilities, VkExtent2D wanted) {
    if (capabilities.currentExtent.width != 0xFFFFFFFFu) return capabilities.currentExtent;
    return {clamp_side(std::max(wanted.width, 1u), capabilities.minImageExtent.width, capabilities.maxImageExtent.width),
            clamp_side(std::max(wanted.height, 1u), capabilities.minImageExtent.height,
                       capabilities.maxImageExtent.height)};
}

std::uint32_t swapchain_image_count(const VkSurfaceCapabilitiesKHR& capabilities) {
    // A driver's minimum at the top of the range must not wrap to 0.
    std::uint32_t count = capabilities.minImageCount == 0xFFFFFFFFu ? capabilities.minImageCount
                                                                     : capabilities.minImageCount + 1;
    if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < count) count = capabilities.maxImageCount;
    return count;
}

std::vector<VkPresentModeKHR> preferred_present_modes(const std::optional<std::string>& variable) {
    if (variable == "immediate") return {VK_PRESENT_MODE_IMMEDIATE_KHR};
    if (variable == "mailbox") return {VK_PRESENT_MODE_MAILBOX_KHR};
    if (variable == "fifo") return {VK_PRESENT_MODE_FIFO_KHR};
    return {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
}

VkPresentModeKHR pick_present_mode(std::span<const VkPresentModeKHR> supported,
                                   const std::optional<std::string>& variable) {
    for (VkPresentModeKHR mode : preferred_present_modes(variable))
        if (std::find(supported.begin(), supported.end(), mode) != supported.end()) return mode;
    return VK_PRESENT_MODE_FIFO_KHR;
}

std::string present_mode_text(VkPresentModeKHR mode) {
    switch (mode) {
        case VK_PRESENT_MODE_IMMEDIATE_KHR: return "immediate";
        case VK_PRESENT_MODE_MAILBOX_KHR: return "mailbox";
        case VK_PRESENT_MODE_FIFO_KHR: return "fifo";
        case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "fifo relaxed";
        default: return fmt::format("mode {}", static_cast<std::int32_t>(mode));
    }
}

std::string present_modes_line(VkPresentModeKHR chosen, std::span<const VkPresentModeKHR> supported) {
    std::string all;
    for (VkPresentModeKHR mode : supported) {
        if (!all.empty()) all += ", ";
        all += present_mode_text(mode);
    }
    return fmt::format("presenting in {} mode, of {}", present_mode_text(chosen), all);
}

std::expected<SwapchainPlan, std::string> plan_swapchain(const SurfaceFunctions& surface_functions,
                                                         VkPhysicalDevice physical, VkSurfaceKHR surface,
                                                         VkExtent2D wanted, bool first) {
    VkSurfaceCapabilitiesKHR capabilities{};
    if (VkResult result = surface_functions.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface, &capabilities);
        result != VK_SUCCESS)
        return std::unexpected(step_failure("querying surface capabilities", result));
    SwapchainPlan plan;
    plan.extent = swapchain_extent(capabilities, wanted);
    if (plan.extent.width == 0 || plan.extent.height == 0) {
        plan.zero_extent = true;
        return plan;
    }
    plan.image_count = swapchain_image_count(capabilities);
    auto modes = vulkan::enumerate<VkPresentModeKHR>([&](std::uint32_t* count, VkPresentModeKHR* items) {
        return surface_functions.vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, count, items);
    });
    if (!modes) return std::unexpected(step_failure("querying present modes", modes.error()));
    plan.present_mode = pick_present_mode(*modes, platform::env_var("ORVANE_PRESENT_MODE"));
    plan.paced_by_fifo = plan.present_mode == VK_PRESENT_MODE_FIFO_KHR;
    plan.transform = capabilities.currentTransform;
    if (first) platform::log::info(vulkan::log_target, "{}", present_modes_line(plan.present_mode, *modes));
    return plan;
}

}  // namespace orvane::present
