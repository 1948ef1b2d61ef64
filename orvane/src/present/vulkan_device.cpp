/*
 * Brings Vulkan up for the presenter, from the loader to a device with a queue. The steps feed
 * each other: load_presenter_loader, create_presenter_instance, load_surface_functions, then
 * choose_present_device once the window has a surface, and open_presenter_device last. That last
 * step prefers a device the renderer can use too and falls back to one of the presenter's own.
 * Failures come back as text naming the step, mostly built by step_failure.
 */
#include "orvane/present/vulkan_device.h"

#include <vector>

#include <fmt/format.h>

#include "orvane_gpu/backend/vulkan/enumerate.h"
#include "orvane_gpu/backend/vulkan/result.h"
#include "platform/env.h"
#include "platform/log.h"

namespace orvane::present {

namespace {

constexpr char swapchain_extension[] = "VK_KHR_swapchain";

// Higher is better. The lowest rank is 1, so even a software device beats the starting rank of 0
// in choose_present_device.
int present_rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 3;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 2;
        default: return 1;
    }
}

// The function type is deduced from `out`, so the name and the field must belong together; the
// cast would hide a mismatch. A name the instance does not offer leaves null.
template <class Function>
void fetch(const vulkan::VulkanInstance& instance, const char* name, Function& out) {
    out = reinterpret_cast<Function>(instance.functions.vkGetInstanceProcAddr(instance.handle, name));
}

std::expected<vulkan::VulkanDevice, std::string> create_own_device(const vulkan::VulkanInstance& instance,
                                                                   PresentDeviceChoice choice) {
    // Vulkan takes the priorities by pointer, so this must live until vkCreateDevice returns.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = choice.family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    std::vector<const char*> extensions{swapchain_extension};
    // Some devices name one more extension to enable; the list is complete before its data pointer
    // is taken, as growing it could move the data.
    if (auto subset = vulkan::device_has_extension(instance, choice.physical)) extensions.push_back(*subset);
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkDevice handle = VK_NULL_HANDLE;
    if (VkResult result = instance.functions.vkCreateDevice(choice.physical, &info, nullptr, &handle);
        result != VK_SUCCESS)
        return std::unexpected(step_failure("creating the device", result));
    vulkan::VulkanDevice device(instance, handle);
    // The caller fetches its queue through this function. A missing pointer has no result code of
    // its own, so a general one is reported.
    if (device.functions().vkGetDeviceQueue == nullptr)
        return std::unexpected(step_failure("creating the device", VK_ERROR_INITIALIZATION_FAILED));
    return device;
}

}  // namespace

std::string step_failure(std::string_view step, VkResult result) {
    return fmt::format("{}: {}", step, vulkan::result_name(result));
}

std::optional<SurfaceFunctions> load_surface_functions(const vulkan::VulkanInstance& instance) {
    SurfaceFunctions f;
    fetch(instance, "vkDestroySurfaceKHR", f.vkDestroySurfaceKHR);
    fetch(instance, "vkGetPhysicalDeviceSurfaceSupportKHR", f.vkGetPhysicalDeviceSurfaceSupportKHR);
    fetch(instance, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR", f.vkGetPhysicalDeviceSurfaceCapabilitiesKHR);
    fetch(instance, "vkGetPhysicalDeviceSurfaceFormatsKHR", f.vkGetPhysicalDeviceSurfaceFormatsKHR);
    fetch(instance, "vkGetPhysicalDeviceSurfacePresentModesKHR", f.vkGetPhysicalDeviceSurfacePresentModesKHR);
    // All or nothing: callers can use each pointer without testing it.
    if (!f.vkDestroySurfaceKHR || !f.vkGetPhysicalDeviceSurfaceSupportKHR ||
        !f.vkGetPhysicalDeviceSurfaceCapabilitiesKHR || !f.vkGetPhysicalDeviceSurfaceFormatsKHR ||
        !f.vkGetPhysicalDeviceSurfacePresentModesKHR)
        return std::nullopt;
    return f;
}

std::expected<vulkan::SharedLoader, std::string> load_presenter_loader(const std::filesystem::path& name) {
    auto loader = vulkan::open_loader(name);
    if (!loader) return std::unexpected(fmt::format("no Vulkan loader: {}", loader.error()));
    return std::move(*loader);
}

// The window extensions must be those the window system asks for, or no surface can be made from
// this instance.
std::expected<vulkan::SharedInstance, std::string> create_presenter_instance(
    vulkan::SharedLoader loader, std::span<const char* const> window_extensions) {
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "Orvane";
    application.applicationVersion = 0x1000;
    application.pEngineName = "Orvane";
    application.engineVersion = 0;
    application.apiVersion = VK_API_VERSION_1_3;
    auto instance = vulkan::create_instance(std::move(loader), application, window_extensions);
    if (!instance) return std::unexpected(step_failure("creating the instance", instance.error()));
    return std::move(*instance);
}

// Takes the best ranked device that has one queue family able both to draw and to present to this
// surface. Vulkan allows two separate families, but the presenter opens a single queue.
std::expected<PresentDeviceChoice, std::string> choose_present_device(const vulkan::VulkanInstance& instance,
                                                                      const SurfaceFunctions& surface_functions,
                                                                      VkSurfaceKHR surface) {
    const vulkan::InstanceFunctions& f = instance.functions;
    auto devices = vulkan::enumerate<VkPhysicalDevice>([&](std::uint32_t* count, VkPhysicalDevice* items) {
        return f.vkEnumeratePhysicalDevices(instance.handle, count, items);
    });
    if (!devices) return std::unexpected(step_failure("enumerating devices", devices.error()));
    std::optional<PresentDeviceChoice> choice;
    int choice_rank = 0;
    for (VkPhysicalDevice physical : *devices) {
        const auto families = vulkan::enumerate_all<VkQueueFamilyProperties>(
            [&](std::uint32_t* count, VkQueueFamilyProperties* items) {
                f.vkGetPhysicalDeviceQueueFamilyProperties(physical, count, items);
            });
        std::optional<std::uint32_t> presenting;
        // Stops at the first family that fits.
        for (std::uint32_t index = 0; index < families.size() && !presenting; ++index) {
            if ((families[index].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) continue;
            VkBool32 supported = VK_FALSE;
            // A failed query counts as no support, so one faulty device does not end the search.
            if (surface_functions.vkGetPhysicalDeviceSurfaceSupportKHR(physical, index, surface, &supported) ==
                    VK_SUCCESS &&
                supported)
                presenting = index;
        }
        if (!presenting) continue;
        VkPhysicalDeviceProperties properties{};
        f.vkGetPhysicalDeviceProperties(physical, &properties);
        const int rank = present_rank(properties.deviceType);
        // Strictly greater, so among equals the first one listed wins: integrated, discrete,
        // discrete picks the second device.
        if (rank > choice_rank) {
            choice = PresentDeviceChoice{physical, *presenting};
            choice_rank = rank;
        }
    }
    if (!choice) return std::unexpected(std::string{"no Vulkan device can present to this window"});
    return *choice;
}

// On success exactly one of shared_context and own holds the device, and the queue comes from that
// one. Code using the result has to ask which it is.
std::expected<PresenterDevice, std::string> open_presenter_device(const vulkan::SharedInstance& instance,
                                                                  PresentDeviceChoice choice) {
    PresenterDevice made;
    made.physical = choice.physical;
    made.queue_family = choice.family;
    instance->functions.vkGetPhysicalDeviceProperties(choice.physical, &made.properties);
    instance->functions.vkGetPhysicalDeviceMemoryProperties(choice.physical, &made.memory);

    // Any value, the empty one too, keeps the screens on their way through
    // host memory.
    if (!platform::env_var("ORVANE_COPY_SCREENS") &&
        vulkan::queue_family_suits_rasterizer(*instance, choice.physical, choice.family)) {
        const char* extra[] = {swapchain_extension};
        auto shared = vulkan::create_device(instance, choice.physical, choice.family, extra);
        // Failing to share is not fatal: it is logged, and the presenter opens its own device
        // below.
        if (shared)
            made.shared_context = std::move(*shared);
        else
            platform::log::warn(vulkan::log_target, "could not make a device to share with the renderer, {}",
                                shared.error());
    }
    if (made.shared_context) {
        made.queue = made.shared_context->queue;
    } else {
        auto own = create_own_device(*instance, choice);
        if (!own) return std::unexpected(own.error());
        // Moved into place before the queue is fetched. The queue belongs to the device and is not
        // destroyed separately.
        made.own.emplace(std::move(*own));
        // Index 0 is the only valid one, as create_own_device asks for a single queue.
        made.own->functions().vkGetDeviceQueue(made.own->handle(), choice.family, 0, &made.queue);
    }
    platform::log::info(vulkan::log_target, "Vulkan on {}{}", vulkan::device_name(made.properties),
                        made.shared_context ? ", the renderer's device too" : "");
    return made;
}

}  // namespace orvane::present
