/*
 * Answers Vulkan calls from plain data instead of a driver, and records what the caller did. A
 * loader starts at get_instance_proc_addr, which hands out the instance functions by name;
 * vkGetDeviceProcAddr, one of those, then searches the device tables. The functions find their
 * state through the pointer in fake_vulkan::current, so a FakeVulkan has to exist before the first
 * call and outlive the last. Settings on that object and its gpus choose the results, while
 * effects land in events, commands, devices and the counters. live_objects later replays events to
 * tell which objects were created and not yet destroyed.
 */
#include "testkit/fake_vulkan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fake_vulkan_internal.h"

namespace testkit {

namespace {

// Handles are numbers dressed as pointers; the fake never follows them.
constexpr std::uintptr_t device_base = 0x3000;
// Physical devices, devices and queues share this step, so a handle turns back into an index by
// subtracting its base and dividing.
constexpr std::uintptr_t handle_step = 0x10;

}  // namespace

// Vulkan entry points are C functions with no room for a context argument, so the active fake has
// to be reachable from a global.
FakeVulkan* fake_vulkan::current = nullptr;

// Undoes the numbering in create_device: 0x3020 gives (0x3020 - 0x3000) / 0x10 = 2. A null handle
// wraps around to a huge index instead of going negative, so a bounds check on the upper end is
// enough to catch it.
std::size_t fake_vulkan::device_index(VkDevice device) {
    return (reinterpret_cast<std::uintptr_t>(device) - device_base) / handle_step;
}

namespace {

using fake_vulkan::as_void;
using fake_vulkan::current;
using fake_vulkan::device_index;
using fake_vulkan::Entry;
using fake_vulkan::handle_text;
using fake_vulkan::new_handle;

// Every instance gets this same value; get_instance_proc_addr only tells null from non-null.
constexpr std::uintptr_t instance_handle = 0x1000;
// The gap up to device_base leaves room for 0x1000 / 0x10 = 256 physical devices before their
// handles would run into device handles.
constexpr std::uintptr_t gpu_base = 0x2000;
constexpr std::uintptr_t queue_base = 0x4000;

// Reverses FakeVulkan::physical. The pointer leads into current->gpus, so it stays good only while
// that list is not resized. Callers dereference it at once, which makes a handle from physical()
// with an index inside gpus a precondition of the queries below.
FakeGpu* gpu_of(VkPhysicalDevice physical) {
    const auto index = (reinterpret_cast<std::uintptr_t>(physical) - gpu_base) / handle_step;
    return index < current->gpus.size() ? &current->gpus[index] : nullptr;
}


// Follows Vulkan's two-call pattern for lists: with null items the caller learns the size, with an
// array it gets as many entries as fit. With three entries and *count at 2, two are copied, *count
// stays 2 and the answer is VK_INCOMPLETE; with *count at 5, three are copied and *count drops to
// 3.
template <class T>
VkResult answer_list(const std::vector<T>& all, std::uint32_t* count, T* items) {
    if (items == nullptr) {
        *count = static_cast<std::uint32_t>(all.size());
        return VK_SUCCESS;
    }
    // On entry *count is the capacity of the caller's array, so it must be read here before it is
    // overwritten with the number written.
    const std::uint32_t written = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(all.size()));
    std::copy_n(all.begin(), written, items);
    *count = written;
    return written < all.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

std::vector<VkExtensionProperties> extension_list(const std::vector<std::string>& names) {
    std::vector<VkExtensionProperties> list;
    for (const std::string& name : names) {
        VkExtensionProperties properties{};
        // strncpy adds no terminator when the name fills the limit. Copying one byte less than the
        // array into a zeroed struct keeps the last byte zero, so an overlong name is cut but
        // still ends.
        std::strncpy(properties.extensionName, name.c_str(), VK_MAX_EXTENSION_NAME_SIZE - 1);
        properties.specVersion = 1;
        list.push_back(properties);
    }
    return list;
}

// The layer name is ignored, so a query for a layer's extensions gets the same list as a query
// without one.
VKAPI_ATTR VkResult VKAPI_CALL enumerate_instance_extensions(const char*, std::uint32_t* count,
                                                              VkExtensionProperties* items) {
    return answer_list(extension_list(current->instance_extensions), count, items);
}

VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks*,
                                               VkInstance* instance) {
    // A configured failure comes before anything is recorded, so the fake looks as if the call had
    // never been made.
    if (current->create_instance_result != VK_SUCCESS) return current->create_instance_result;
    for (std::uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
        std::string name = info->ppEnabledExtensionNames[i];
        auto& offered = current->instance_extensions;
        // One name that is not offered refuses the whole instance, as a real driver would. The
        // flags, the API version and instance_made are written further down, so a refused call
        // leaves them alone.
        if (std::find(offered.begin(), offered.end(), name) == offered.end()) return VK_ERROR_EXTENSION_NOT_PRESENT;
        current->enabled_instance_extensions.push_back(name);
    }
    current->instance_flags = info->flags;
    // pApplicationInfo may be null in Vulkan; 0 then stands for no version given.
    current->application_api = info->pApplicationInfo ? info->pApplicationInfo->apiVersion : 0;
    current->instance_made = true;
    *instance = reinterpret_cast<VkInstance>(instance_handle);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance, const VkAllocationCallbacks*) {
    current->events.push_back("destroy instance");
}

VKAPI_ATTR VkResult VKAPI_CALL enumerate_physical_devices(VkInstance, std::uint32_t* count, VkPhysicalDevice* items) {
    // Returns before *count is touched, so the caller must look at the result before it trusts the
    // count.
    if (current->enumerate_devices_result != VK_SUCCESS) return current->enumerate_devices_result;
    std::vector<VkPhysicalDevice> all;
    for (std::size_t i = 0; i < current->gpus.size(); ++i) all.push_back(FakeVulkan::physical(i));
    return answer_list(all, count, items);
}

// The struct is cleared first, so limits not set below read as 0, not as some plausible hardware
// value. Code that starts to depend on another limit needs it filled in here.
VKAPI_ATTR void VKAPI_CALL get_properties(VkPhysicalDevice physical, VkPhysicalDeviceProperties* properties) {
    const FakeGpu& gpu = *gpu_of(physical);
    *properties = {};
    properties->apiVersion = gpu.api_version;
    properties->deviceType = gpu.type;
    std::strncpy(properties->deviceName, gpu.name.c_str(), VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1);
    VkPhysicalDeviceLimits& limits = properties->limits;
    limits.maxImageDimension2D = gpu.max_image_2d;
    limits.maxImageDimensionCube = gpu.max_image_cube;
    limits.maxMemoryAllocationCount = gpu.max_allocations;
    limits.minUniformBufferOffsetAlignment = gpu.uniform_alignment;
    limits.minStorageBufferOffsetAlignment = gpu.storage_alignment;
    limits.maxSamplerLodBias = gpu.max_lod_bias;
}

VKAPI_ATTR void VKAPI_CALL get_memory_properties(VkPhysicalDevice physical,
                                                 VkPhysicalDeviceMemoryProperties* properties) {
    *properties = gpu_of(physical)->memory;
}

// A family's index is its position in gpu.families, the same index create_device checks and
// surface_support looks up in presentable. Each family offers one queue.
VKAPI_ATTR void VKAPI_CALL get_queue_families(VkPhysicalDevice physical, std::uint32_t* count,
                                              VkQueueFamilyProperties* items) {
    std::vector<VkQueueFamilyProperties> all;
    const FakeGpu& gpu = *gpu_of(physical);
    for (VkQueueFlags flags : gpu.families) all.push_back({flags, 1, gpu.timestamp_bits, {1, 1, 1}});
    // The Vulkan function returns void, so VK_INCOMPLETE is dropped and a short array shows only
    // in *count.
    answer_list(all, count, items);
}

VKAPI_ATTR void VKAPI_CALL get_features(VkPhysicalDevice physical, VkPhysicalDeviceFeatures* features) {
    const FakeGpu& gpu = *gpu_of(physical);
    *features = {};
    features->depthClamp = gpu.depth_clamp;
    features->logicOp = gpu.logic_op;
    features->pipelineStatisticsQuery = gpu.pipeline_statistics;
}

// Fills the core features through get_features, so both queries agree, then walks the caller's
// pNext chain and fills the structs it recognises. Others in the chain are left as the caller set
// them.
VKAPI_ATTR void VKAPI_CALL get_features2(VkPhysicalDevice physical, VkPhysicalDeviceFeatures2* features) {
    const FakeGpu& gpu = *gpu_of(physical);
    get_features(physical, &features->features);
    // Extension structs all begin with sType and pNext, which is what lets the chain be walked
    // through VkBaseOutStructure before the real type is known.
    for (auto* next = static_cast<VkBaseOutStructure*>(features->pNext); next; next = next->pNext) {
        if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT) {
            auto* state3 = reinterpret_cast<VkPhysicalDeviceExtendedDynamicState3FeaturesEXT*>(next);
            state3->extendedDynamicState3ColorBlendEnable = gpu.blend_enable;
            state3->extendedDynamicState3ColorBlendEquation = gpu.blend_equation;
            state3->extendedDynamicState3ColorWriteMask = gpu.write_mask;
            state3->extendedDynamicState3LogicOpEnable = gpu.logic_op_enable;
        } else if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT) {
            auto* state2 = reinterpret_cast<VkPhysicalDeviceExtendedDynamicState2FeaturesEXT*>(next);
            // Reported for every GPU that is asked; only the logic op part varies with the GPU's
            // settings.
            state2->extendedDynamicState2 = VK_TRUE;
            state2->extendedDynamicState2LogicOp = gpu.state2_logic_op;
        }
    }
}

// Two combined depth-stencil formats and one colour format can have features; anything else
// answers all zero, which Vulkan reads as unsupported. Linear tiling and buffer features are zero
// for every format.
VKAPI_ATTR void VKAPI_CALL get_format_properties(VkPhysicalDevice physical, VkFormat format,
                                                 VkFormatProperties* properties) {
    const FakeGpu& gpu = *gpu_of(physical);
    *properties = {};
    constexpr VkFormatFeatureFlags blits = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    const bool usable = (format == VK_FORMAT_D24_UNORM_S8_UINT && gpu.d24s8) ||
                        (format == VK_FORMAT_D32_SFLOAT_S8_UINT && gpu.d32s8);
    if (usable) {
        properties->optimalTilingFeatures = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
        // depth_blits has no effect on its own: the format must first be switched on by d24s8 or
        // d32s8.
        if (gpu.depth_blits) properties->optimalTilingFeatures |= blits;
    }
    if (format == VK_FORMAT_R8G8B8A8_UNORM && gpu.color_blits) properties->optimalTilingFeatures = blits;
}

VKAPI_ATTR VkResult VKAPI_CALL enumerate_device_extensions(VkPhysicalDevice physical, const char*,
                                                            std::uint32_t* count, VkExtensionProperties* items) {
    return answer_list(extension_list(gpu_of(physical)->extensions), count, items);
}

VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice physical, const VkDeviceCreateInfo* info,
                                             const VkAllocationCallbacks*, VkDevice* device) {
    FakeGpu& gpu = *gpu_of(physical);
    // Both settings are needed for a failure, and the counter makes it temporary: with
    // device_failures at 1 the first attempt returns create_device_result and the next goes on to
    // the normal checks. This lets a caller's retry succeed.
    if (gpu.create_device_result != VK_SUCCESS && gpu.device_failures > 0) {
        --gpu.device_failures;
        return gpu.create_device_result;
    }
    FakeDevice made;
    // The entry in gpus is known only by reference here, so its index comes from the distance to
    // the start of the vector.
    made.gpu = static_cast<std::size_t>(&gpu - current->gpus.data());
    // The fake accepts exactly one queue family per device; FakeDevice has one family and one
    // queue_count recorded from it.
    if (info->queueCreateInfoCount != 1) return VK_ERROR_INITIALIZATION_FAILED;
    made.family = info->pQueueCreateInfos[0].queueFamilyIndex;
    made.queue_count = info->pQueueCreateInfos[0].queueCount;
    if (made.family >= gpu.families.size()) return VK_ERROR_INITIALIZATION_FAILED;
    for (std::uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
        std::string name = info->ppEnabledExtensionNames[i];
        // Checked against this GPU's own list. A refusal returns before the device is stored, so
        // devices holds only devices that were really made.
        if (std::find(gpu.extensions.begin(), gpu.extensions.end(), name) == gpu.extensions.end())
            return VK_ERROR_EXTENSION_NOT_PRESENT;
        made.extensions.push_back(name);
    }
    if (info->pEnabledFeatures) {
        made.core = *info->pEnabledFeatures;
        made.any_features = true;
    }
    // Core features may come through pEnabledFeatures or through a VkPhysicalDeviceFeatures2 in
    // the chain; both end up in made.core. any_features is set by any chained struct, including
    // types not recognised here.
    for (auto* next = static_cast<const VkBaseInStructure*>(info->pNext); next; next = next->pNext) {
        made.any_features = true;
        if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2) {
            made.core = reinterpret_cast<const VkPhysicalDeviceFeatures2*>(next)->features;
        } else if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES) {
            auto* v13 = reinterpret_cast<const VkPhysicalDeviceVulkan13Features*>(next);
            made.dynamic_rendering = v13->dynamicRendering;
            made.synchronization2 = v13->synchronization2;
            made.cache_control = v13->pipelineCreationCacheControl;
        } else if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT) {
            auto* state3 = reinterpret_cast<const VkPhysicalDeviceExtendedDynamicState3FeaturesEXT*>(next);
            made.blend_enable = state3->extendedDynamicState3ColorBlendEnable;
            made.blend_equation = state3->extendedDynamicState3ColorBlendEquation;
            made.write_mask = state3->extendedDynamicState3ColorWriteMask;
            made.logic_op_enable = state3->extendedDynamicState3LogicOpEnable;
        } else if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT) {
            auto* state2 = reinterpret_cast<const VkPhysicalDeviceExtendedDynamicState2FeaturesEXT*>(next);
            made.state2_logic_op = state2->extendedDynamicState2LogicOp;
            made.state2 = state2->extendedDynamicState2;
        }
    }
    *device = reinterpret_cast<VkDevice>(device_base + handle_step * current->devices.size());
    // The handle above was taken from the size before this push, so it points at the new entry:
    // the second device gets 0x3010 and lands at index 1. Entries must not be erased or reordered,
    // or older handles would name the wrong device.
    current->devices.push_back(made);
    return VK_SUCCESS;
}

// Family and queue index are ignored: a device has one queue handle, at the same offset from
// queue_base as the device has from device_base.
VKAPI_ATTR void VKAPI_CALL get_device_queue(VkDevice device, std::uint32_t, std::uint32_t, VkQueue* queue) {
    *queue = reinterpret_cast<VkQueue>(queue_base + handle_step * device_index(device));
}

VKAPI_ATTR VkResult VKAPI_CALL device_wait_idle(VkDevice device) {
    current->events.push_back("wait device " + std::to_string(device_index(device)));
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_device(VkDevice device, const VkAllocationCallbacks*) {
    // The entry is marked instead of removed, which keeps the indices of other devices valid. at()
    // throws for a handle that create_device did not give out.
    current->devices.at(device_index(device)).destroyed = true;
    current->events.push_back("destroy device " + std::to_string(device_index(device)));
}

VKAPI_ATTR VkResult VKAPI_CALL surface_support(VkPhysicalDevice physical, std::uint32_t family, VkSurfaceKHR,
                                               VkBool32* supported) {
    if (current->surface_support_result != VK_SUCCESS) return current->surface_support_result;
    const FakeGpu& gpu = *gpu_of(physical);
    *supported = family < gpu.presentable.size() && gpu.presentable[family];
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL surface_capabilities(VkPhysicalDevice, VkSurfaceKHR,
                                                    VkSurfaceCapabilitiesKHR* capabilities) {
    if (current->surface_capabilities_result != VK_SUCCESS) return current->surface_capabilities_result;
    *capabilities = current->capabilities;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL surface_formats(VkPhysicalDevice, VkSurfaceKHR, std::uint32_t* count,
                                               VkSurfaceFormatKHR* items) {
    if (current->surface_formats_result != VK_SUCCESS) return current->surface_formats_result;
    return answer_list(current->surface_formats, count, items);
}

VKAPI_ATTR VkResult VKAPI_CALL surface_present_modes(VkPhysicalDevice, VkSurfaceKHR, std::uint32_t* count,
                                                     VkPresentModeKHR* items) {
    if (current->present_modes_result != VK_SUCCESS) return current->present_modes_result;
    return answer_list(current->present_modes, count, items);
}

VKAPI_ATTR void VKAPI_CALL destroy_surface(VkInstance, VkSurfaceKHR, const VkAllocationCallbacks*) {
    current->events.push_back("destroy surface");
}

VKAPI_ATTR VkResult VKAPI_CALL create_swapchain(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                                const VkAllocationCallbacks*, VkSwapchainKHR* swapchain) {
    if (current->create_swapchain_result != VK_SUCCESS) return current->create_swapchain_result;
    // Runs after the failure check, so a refused request is not recorded here.
    current->swapchains.push_back(*info);
    *swapchain = new_handle<VkSwapchainKHR>();
    current->events.push_back("create swapchain " + handle_text(*swapchain));
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_swapchain(VkDevice, VkSwapchainKHR swapchain, const VkAllocationCallbacks*) {
    current->events.push_back("destroy swapchain " + handle_text(swapchain));
}

// Image handles come from the index and not from new_handle, so asking for the count and then for
// the images, or asking again later, gives the same handles: image 2 is 0x100002.
VKAPI_ATTR VkResult VKAPI_CALL get_swapchain_images(VkDevice, VkSwapchainKHR, std::uint32_t* count, VkImage* items) {
    std::vector<VkImage> all;
    for (std::uint32_t i = 0; i < current->swapchain_images; ++i)
        all.push_back(reinterpret_cast<VkImage>(static_cast<std::uintptr_t>(0x100000 + i)));
    return answer_list(all, count, items);
}

VKAPI_ATTR VkResult VKAPI_CALL create_image_view(VkDevice, const VkImageViewCreateInfo*, const VkAllocationCallbacks*,
                                                 VkImageView* view) {
    // The general queue of answers goes first and also counts the call; the older-style pair of
    // settings below is looked at only when that answers success.
    if (VkResult result = current->answer("vkCreateImageView"); result != VK_SUCCESS) return result;
    // With image_views_before_failure at 2, two views succeed and bring it to 0; the third call
    // and those after it fail, because the counter stays at 0. This is how a failure halfway
    // through a set of views is produced.
    if (current->image_view_result != VK_SUCCESS) {
        if (current->image_views_before_failure == 0) return current->image_view_result;
        --current->image_views_before_failure;
    }
    *view = new_handle<VkImageView>();
    current->events.push_back("create view " + handle_text(*view));
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_image_view(VkDevice, VkImageView view, const VkAllocationCallbacks*) {
    current->events.push_back("destroy view " + handle_text(view));
}

// No create event is logged, so live_objects does not list framebuffers; events shows only their
// destruction.
VKAPI_ATTR VkResult VKAPI_CALL create_framebuffer(VkDevice, const VkFramebufferCreateInfo*,
                                                  const VkAllocationCallbacks*, VkFramebuffer* framebuffer) {
    *framebuffer = new_handle<VkFramebuffer>();
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_framebuffer(VkDevice, VkFramebuffer framebuffer, const VkAllocationCallbacks*) {
    current->events.push_back("destroy framebuffer " + handle_text(framebuffer));
}

// A frame: the fence wait and the recording answer success; acquiring and
// presenting answer from their queues (success once they are empty).
VkResult next_result(std::deque<VkResult>& results) {
    if (results.empty()) return VK_SUCCESS;
    const VkResult result = results.front();
    results.pop_front();
    return result;
}

// Returns at once whatever the timeout. One event is logged for each fence, and only when the wait
// succeeds, so the order of waits and submits can be read from events.
VKAPI_ATTR VkResult VKAPI_CALL wait_for_fences(VkDevice, std::uint32_t count, const VkFence* fences, VkBool32,
                                               std::uint64_t) {
    if (VkResult result = current->answer("vkWaitForFences"); result != VK_SUCCESS) return result;
    for (std::uint32_t i = 0; i < count; ++i) current->events.push_back("wait fence " + handle_text(fences[i]));
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL reset_fences(VkDevice, std::uint32_t, const VkFence*) {
    return current->answer("vkResetFences");
}

VKAPI_ATTR VkResult VKAPI_CALL acquire_next_image(VkDevice, VkSwapchainKHR, std::uint64_t, VkSemaphore, VkFence,
                                                  std::uint32_t* image) {
    *image = current->acquired_image;
    // The image index is written whatever the result. VK_SUBOPTIMAL_KHR needs that, since it is a
    // success code that still delivers an image.
    return next_result(current->acquire_results);
}

VKAPI_ATTR VkResult VKAPI_CALL reset_command_buffer(VkCommandBuffer, VkCommandBufferResetFlags) {
    return current->answer("vkResetCommandBuffer");
}

VKAPI_ATTR VkResult VKAPI_CALL begin_command_buffer(VkCommandBuffer, const VkCommandBufferBeginInfo*) {
    return current->answer("vkBeginCommandBuffer");
}

VKAPI_ATTR void VKAPI_CALL begin_render_pass(VkCommandBuffer, const VkRenderPassBeginInfo*, VkSubpassContents) {
    // Recorded commands go to commands and not to events, so they do not mix with object lifetimes
    // and submits.
    current->commands.push_back("begin render pass");
}

VKAPI_ATTR void VKAPI_CALL end_render_pass(VkCommandBuffer) { current->commands.push_back("end render pass"); }

VKAPI_ATTR VkResult VKAPI_CALL end_command_buffer(VkCommandBuffer) { return current->answer("vkEndCommandBuffer"); }

VKAPI_ATTR VkResult VKAPI_CALL queue_submit(VkQueue, std::uint32_t, const VkSubmitInfo*, VkFence fence) {
    if (VkResult result = current->answer("vkQueueSubmit"); result != VK_SUCCESS) return result;
    // Counts accepted submits only; a failed one returns above and leaves no event either.
    ++current->submits;
    current->events.push_back("submit " + handle_text(fence));
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL queue_present(VkQueue, const VkPresentInfoKHR*) {
    // Counted before the result is drawn, so presents includes attempts that fail, unlike submits.
    ++current->presents;
    return next_result(current->present_results);
}

// Names must match Vulkan's spelling exactly, since lookup is by plain comparison. A function
// implemented above stays unreachable until it has a row in a table.
const Entry device_entries[] = {
    {"vkGetDeviceQueue", as_void(&get_device_queue)},
    {"vkDeviceWaitIdle", as_void(&device_wait_idle)},
    {"vkDestroyDevice", as_void(&destroy_device)},
    {"vkCreateSwapchainKHR", as_void(&create_swapchain)},
    {"vkDestroySwapchainKHR", as_void(&destroy_swapchain)},
    {"vkGetSwapchainImagesKHR", as_void(&get_swapchain_images)},
    {"vkCreateImageView", as_void(&create_image_view)},
    {"vkDestroyImageView", as_void(&destroy_image_view)},
    {"vkCreateFramebuffer", as_void(&create_framebuffer)},
    {"vkDestroyFramebuffer", as_void(&destroy_framebuffer)},
    {"vkWaitForFences", as_void(&wait_for_fences)},
    {"vkResetFences", as_void(&reset_fences)},
    {"vkAcquireNextImageKHR", as_void(&acquire_next_image)},
    {"vkResetCommandBuffer", as_void(&reset_command_buffer)},
    {"vkBeginCommandBuffer", as_void(&begin_command_buffer)},
    {"vkCmdBeginRenderPass", as_void(&begin_render_pass)},
    {"vkCmdEndRenderPass", as_void(&end_render_pass)},
    {"vkEndCommandBuffer", as_void(&end_command_buffer)},
    {"vkQueueSubmit", as_void(&queue_submit)},
    {"vkQueuePresentKHR", as_void(&queue_present)},
};

// Searches the tables in a fixed order and takes the first match, so a name listed twice is
// answered by the earlier table. An unknown name gives null.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc_addr(VkDevice, const char* name) {
    const std::string_view wanted = name;
    for (const Entry& entry : device_entries)
        if (entry.name == wanted) return entry.function;
    for (const Entry& entry : fake_vulkan::object_entries())
        if (entry.name == wanted) return entry.function;
    for (const Entry& entry : fake_vulkan::command_entries())
        if (entry.name == wanted) return entry.function;
    for (const Entry& entry : fake_vulkan::present_entries())
        if (entry.name == wanted) return entry.function;
    return nullptr;
}

// Declared ahead because global_entries lists this function while its body reads that same table.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_instance_proc_addr(VkInstance instance, const char* name);

const Entry global_entries[] = {
    {"vkGetInstanceProcAddr", as_void(&get_instance_proc_addr)},
    {"vkEnumerateInstanceExtensionProperties", as_void(&enumerate_instance_extensions)},
    {"vkCreateInstance", as_void(&create_instance)},
};

const Entry instance_entries[] = {
    {"vkDestroyInstance", as_void(&destroy_instance)},
    {"vkEnumeratePhysicalDevices", as_void(&enumerate_physical_devices)},
    {"vkGetPhysicalDeviceProperties", as_void(&get_properties)},
    {"vkGetPhysicalDeviceMemoryProperties", as_void(&get_memory_properties)},
    {"vkGetPhysicalDeviceQueueFamilyProperties", as_void(&get_queue_families)},
    {"vkGetPhysicalDeviceFeatures", as_void(&get_features)},
    {"vkGetPhysicalDeviceFeatures2", as_void(&get_features2)},
    {"vkGetPhysicalDeviceFormatProperties", as_void(&get_format_properties)},
    {"vkEnumerateDeviceExtensionProperties", as_void(&enumerate_device_extensions)},
    {"vkCreateDevice", as_void(&create_device)},
    {"vkGetDeviceProcAddr", as_void(&get_device_proc_addr)},
    {"vkDestroySurfaceKHR", as_void(&destroy_surface)},
    {"vkGetPhysicalDeviceSurfaceSupportKHR", as_void(&surface_support)},
    {"vkGetPhysicalDeviceSurfaceCapabilitiesKHR", as_void(&surface_capabilities)},
    {"vkGetPhysicalDeviceSurfaceFormatsKHR", as_void(&surface_formats)},
    {"vkGetPhysicalDeviceSurfacePresentModesKHR", as_void(&surface_present_modes)},
};

// Global functions resolve with or without an instance; the rest need a non-null one. Device
// functions such as vkQueueSubmit are in neither table and give null here, so a caller has to
// fetch them through vkGetDeviceProcAddr.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_instance_proc_addr(VkInstance instance, const char* name) {
    const std::string_view wanted = name;
    for (const Entry& entry : global_entries)
        if (entry.name == wanted) return entry.function;
    if (instance == VK_NULL_HANDLE) return nullptr;
    for (const Entry& entry : instance_entries)
        if (entry.name == wanted) return entry.function;
    return nullptr;
}

}  // namespace

// Remembers the fake that was active before taking its place, so fakes can be nested. The defaults
// describe a plain 640 by 480 surface that a test can then adjust.
FakeVulkan::FakeVulkan() : previous_(current) {
    current = this;
    capabilities.minImageCount = 2;
    // In Vulkan a maximum of 0 means there is no upper limit on the image count.
    capabilities.maxImageCount = 0;
    capabilities.currentExtent = {640, 480};
    capabilities.minImageExtent = {1, 1};
    capabilities.maxImageExtent = {4096, 4096};
    capabilities.maxImageArrayLayers = 1;
    capabilities.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    capabilities.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    capabilities.supportedCompositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    capabilities.supportedUsageFlags = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
}

// Gives the place back to the outer fake. Nested fakes must end in reverse order of construction,
// because previous_ does not keep the outer one alive.
FakeVulkan::~FakeVulkan() {
    if (current == this) current = previous_;
}

// The loader receives only the entry function, not this object, so its calls reach whichever fake
// is current at the time.
orvane_gpu::backend::vulkan::SharedLoader FakeVulkan::loader() const {
    return orvane_gpu::backend::vulkan::loader_from(&get_instance_proc_addr);
}

// Only arithmetic: the index is not checked, and gpu_of answers null for one past the end of gpus.
VkPhysicalDevice FakeVulkan::physical(std::size_t gpu) {
    return reinterpret_cast<VkPhysicalDevice>(gpu_base + handle_step * gpu);
}

VkSurfaceKHR FakeVulkan::surface() { return reinterpret_cast<VkSurfaceKHR>(std::uintptr_t{0x5000}); }

// A layout like a discrete card's: type 0 is device-local on the first heap, types 1 and 2 are
// host-visible on the second. The uncached type comes before the cached one, so a search for
// visible and coherent memory that takes the first match gets type 1. Each heap is 1 << 30 bytes,
// or 1 GiB.
VkPhysicalDeviceMemoryProperties FakeGpu::default_memory() {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = 2;
    memory.memoryHeaps[0] = {std::uint64_t{1} << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    memory.memoryHeaps[1] = {std::uint64_t{1} << 30, 0};
    constexpr VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    memory.memoryTypeCount = 3;
    memory.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    memory.memoryTypes[1] = {visible, 1};
    memory.memoryTypes[2] = {visible | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 1};
    return memory;
}

// call counts from zero and starts now: fail(name, error, 2) queues two successes and then the
// error, so the third call from here fails. Whatever was queued for that function is replaced.
void FakeVulkan::fail(std::string_view function, VkResult result, std::size_t call) {
    auto& next = answers[std::string(function)].next;
    next.assign(call, VK_SUCCESS);
    next.push_back(result);
}

// Replaces the queue as fail does. Once the results are used up, or if the list is empty, answer
// falls back to the function's otherwise value.
void FakeVulkan::answer_in_turn(std::string_view function, std::initializer_list<VkResult> results) {
    answers[std::string(function)].next.assign(results.begin(), results.end());
}

// The call is counted first, so calls_of includes calls that fail or have no answer set. Each
// queued result is used once, in order.
VkResult FakeVulkan::answer(std::string_view function) {
    called(function);
    auto found = answers.find(function);
    if (found == answers.end()) return VK_SUCCESS;
    Answers& answers_of = found->second;
    if (answers_of.next.empty()) return answers_of.otherwise;
    const VkResult result = answers_of.next.front();
    answers_of.next.pop_front();
    return result;
}

void FakeVulkan::called(std::string_view function) {
    auto found = calls.find(function);
    // A std::string is built only when a name is first seen; later calls just raise the count.
    if (found == calls.end()) found = calls.emplace(std::string(function), 0).first;
    ++found->second;
}

// Uses find, so asking about a function that was never called gives 0 and adds no entry.
std::size_t FakeVulkan::calls_of(std::string_view function) const {
    auto found = calls.find(function);
    return found == calls.end() ? 0 : found->second;
}

// Replays the log in order: a create or allocate event adds an object, a destroy or free event
// takes it away. What is left is in order of creation. Event texts are therefore a format to keep,
// and the object part must read the same in both events of a pair.
std::vector<std::string> FakeVulkan::live_objects() const {
    std::vector<std::string> live;
    for (const std::string& event : events) {
        // Only the first space splits, so "destroy swapchain X" gives the verb "destroy" and the
        // object "swapchain X". The kind stays in the object, which keeps equal handle texts of
        // different kinds apart.
        const auto space = event.find(' ');
        const std::string verb = event.substr(0, space);
        const std::string object = event.substr(space + 1);
        if (verb == "create" || verb == "allocate") {
            live.push_back(object);
        } else if (verb == "destroy" || verb == "free") {
            auto made = std::find(live.begin(), live.end(), object);
            // Some destroy events have no create event to match, such as "destroy instance"; they
            // are passed over.
            if (made != live.end()) live.erase(made);
        }
    }
    return live;
}

}  // namespace testkit
