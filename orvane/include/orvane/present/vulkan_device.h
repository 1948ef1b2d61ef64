#pragma once
// The Vulkan presenter's loader, instance, GPU and device: the steps of its
// creation that come before the swapchain and need only the window's
// instance extensions and surface. The device is shared with the hardware
// rasterizer where it can serve it, unless ORVANE_COPY_SCREENS is set.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvane_gpu/backend/vulkan/context.h"

namespace orvane::present {

namespace vulkan = orvane_gpu::backend::vulkan;

// The presenter's failure text: the step, a colon, the result's name
// ("creating the device: ERROR_DEVICE_LOST").
std::string step_failure(std::string_view step, VkResult result);

// The five functions of VK_KHR_surface, fetched from the instance by name.
struct SurfaceFunctions {
    PFN_vkDestroySurfaceKHR vkDestroySurfaceKHR = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceSupportKHR vkGetPhysicalDeviceSurfaceSupportKHR = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR vkGetPhysicalDeviceSurfaceCapabilitiesKHR = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceFormatsKHR vkGetPhysicalDeviceSurfaceFormatsKHR = nullptr;
    PFN_vkGetPhysicalDeviceSurfacePresentModesKHR vkGetPhysicalDeviceSurfacePresentModesKHR = nullptr;
};
// Nothing when the instance lacks one of them (VK_KHR_surface not enabled).
std::optional<SurfaceFunctions> load_surface_functions(const vulkan::VulkanInstance& instance);

// "no Vulkan loader: {}" with the system's text.
std::expected<vulkan::SharedLoader, std::string> load_presenter_loader(
    const std::filesystem::path& name = vulkan::loader_library_name);

// The instance with the window's extensions (VK_KHR_surface and the window
// system's): "creating the instance: {}".
std::expected<vulkan::SharedInstance, std::string> create_presenter_instance(
    vulkan::SharedLoader loader, std::span<const char* const> window_extensions);

// A GPU and the first of its queue families that draws and presents.
struct PresentDeviceChoice {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    std::uint32_t family = 0;
};
// Discrete over integrated over anything else, the first listed among
// equals. "enumerating devices: {}", "no Vulkan device can present to this
// window".
std::expected<PresentDeviceChoice, std::string> choose_present_device(const vulkan::VulkanInstance& instance,
                                                                      const SurfaceFunctions& surface_functions,
                                                                      VkSurfaceKHR surface);

// The presenter's device: the rasterizer's shared context, or one of its own
// with nothing but the swapchain (and the portability subset when listed).
struct PresenterDevice {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};  // whole, for choosing memory types
    std::uint32_t queue_family = 0;
    VkQueue queue = VK_NULL_HANDLE;  // queue 0 of the family
    vulkan::SharedContext shared_context;     // set when the device is shared
    std::optional<vulkan::VulkanDevice> own;  // set otherwise

    VkDevice device() const { return shared_context ? shared_context->device.handle() : own->handle(); }
    const VolkDeviceTable& functions() const {
        return shared_context ? shared_context->device.functions() : own->functions();
    }
};

// Reads the GPU's properties, shares or makes the device, takes its queue
// and logs "Vulkan on {}{}". A failed attempt to share only costs the
// sharing (a warning); "creating the device: {}" fails.
std::expected<PresenterDevice, std::string> open_presenter_device(const vulkan::SharedInstance& instance,
                                                                  PresentDeviceChoice choice);

}  // namespace orvane::present
