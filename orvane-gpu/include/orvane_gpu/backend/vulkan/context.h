#pragma once
// The Vulkan loader, instance and device the hardware rasterizer draws on,
// held in one shared, immutable `VulkanContext`. The rasterizer makes its
// own (`create_vulkan_context`); the Vulkan presenter makes an instance with
// its window's extensions and asks `create_device` for a device both of
// them use.
//
// Instance functions come from the loader's vkGetInstanceProcAddr into
// `InstanceFunctions`, so a test can stand a fake loader in for the real
// one; device functions go into volk's `VolkDeviceTable`, one per device.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvane_gpu/backend/vulkan/vk.h"
#include "platform/dylib.h"

namespace orvane_gpu::backend::vulkan {

inline constexpr std::string_view log_target = "orvane_gpu::backend::vulkan";
inline constexpr char loader_library_name[] = "libvulkan.so.1";

// The loaded loader library and its one entry point.
struct VulkanLoader {
    platform::DynamicLibrary library;  // not open for a loader made from an entry point
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
};
using SharedLoader = std::shared_ptr<const VulkanLoader>;

// Opens the loader library; the error is the system's own text (dlerror's),
// which the callers put into their messages.
std::expected<SharedLoader, std::string> open_loader(const std::filesystem::path& name = loader_library_name);
// A loader that is only an entry point (a test's fake driver).
SharedLoader loader_from(PFN_vkGetInstanceProcAddr get_instance_proc_addr);

// The instance-level functions the backend calls, fetched by name.
struct InstanceFunctions {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    PFN_vkDestroyInstance vkDestroyInstance = nullptr;
    PFN_vkEnumeratePhysicalDevices vkEnumeratePhysicalDevices = nullptr;
    PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties vkGetPhysicalDeviceQueueFamilyProperties = nullptr;
    PFN_vkGetPhysicalDeviceFeatures vkGetPhysicalDeviceFeatures = nullptr;
    PFN_vkGetPhysicalDeviceFeatures2 vkGetPhysicalDeviceFeatures2 = nullptr;
    PFN_vkGetPhysicalDeviceFormatProperties vkGetPhysicalDeviceFormatProperties = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties vkEnumerateDeviceExtensionProperties = nullptr;
    PFN_vkCreateDevice vkCreateDevice = nullptr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;
};

// An instance with its functions; destroyed when the last holder lets go,
// and the loader after it.
struct VulkanInstance {
    SharedLoader loader;
    VkInstance handle = VK_NULL_HANDLE;
    InstanceFunctions functions;

    VulkanInstance(SharedLoader loader, VkInstance handle, InstanceFunctions functions);
    VulkanInstance(const VulkanInstance&) = delete;
    VulkanInstance& operator=(const VulkanInstance&) = delete;
    ~VulkanInstance();
};
using SharedInstance = std::shared_ptr<const VulkanInstance>;

// Lists the instance extensions, enables the caller's ones and the
// portability enumeration when the loader offers it, creates the instance
// without layers and fetches its functions. A loader or instance missing a
// function the backend calls answers ERROR_INITIALIZATION_FAILED.
std::expected<SharedInstance, VkResult> create_instance(SharedLoader loader, const VkApplicationInfo& application,
                                                        std::span<const char* const> extensions);

// A logical device and its functions (Vulkan 1.0 to 1.3 and the enabled
// extensions'); waits for the device to be idle and destroys it when dropped.
class VulkanDevice {
public:
    // Takes `device`, made on `instance`, and loads its functions.
    VulkanDevice(const VulkanInstance& instance, VkDevice device);
    VulkanDevice(VulkanDevice&& other) noexcept;
    VulkanDevice& operator=(VulkanDevice&&) = delete;
    VulkanDevice(const VulkanDevice&) = delete;
    ~VulkanDevice();

    VkDevice handle() const { return handle_; }
    const VolkDeviceTable& functions() const { return *functions_; }

private:
    VkDevice handle_ = VK_NULL_HANDLE;
    std::unique_ptr<VolkDeviceTable> functions_;
};

// Shared by the rasterizer and, on one device, the presenter; never changed
// after creation. The last holder's release waits for the device, destroys
// it, then the instance, then lets the loader go.
struct VulkanContext {
    SharedInstance instance;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VulkanDevice device;
    VkQueue queue = VK_NULL_HANDLE;  // queue 0 of the family
    std::uint32_t queue_family = 0;
    // Extended dynamic state 3 with colour-blend enable, equation and write mask.
    bool dynamic_blend = false;
    // And extended dynamic state 2's logic op with state 3's logic-op enable.
    bool dynamic_logic_op = false;
    bool logic_op_feature = false;     // the core logicOp feature, enabled
    bool pipeline_statistics = false;  // ORVANE_GPU_TIMES and pipelineStatisticsQuery, enabled
};
using SharedContext = std::shared_ptr<const VulkanContext>;

// The rasterizer's own context on the best GPU. Errors: "no Vulkan loader, {}",
// "could not {}, {}", "no GPU with Vulkan 1.3, push descriptors and a D24S8
// depth format", and those of create_device.
std::expected<SharedContext, std::string> create_vulkan_context(
    const std::filesystem::path& loader_name = loader_library_name);
std::expected<SharedContext, std::string> create_vulkan_context(SharedLoader loader);

// A device for the rasterizer on `physical`'s `family`, with the extra
// device extensions (the presenter's VK_KHR_swapchain).
std::expected<SharedContext, std::string> create_device(SharedInstance instance, VkPhysicalDevice physical,
                                                        std::uint32_t family, std::span<const char* const> extensions);

// Vulkan 1.3, depthClamp, VK_KHR_push_descriptor and a depth-stencil format.
bool device_is_suitable(const VulkanInstance& instance, VkPhysicalDevice physical);
// The family exists, has graphics and compute, and the device is suitable.
bool queue_family_suits_rasterizer(const VulkanInstance& instance, VkPhysicalDevice physical, std::uint32_t family);
// "VK_KHR_portability_subset" when the device lists it.
std::optional<const char*> device_has_extension(const VulkanInstance& instance, VkPhysicalDevice physical);
// D24_UNORM_S8_UINT, then D32_SFLOAT_S8_UINT (the other way round with
// ORVANE_FLOAT_DEPTH set): the first usable as an optimal-tiling depth
// attachment.
std::optional<VkFormat> pick_depth_format(PFN_vkGetPhysicalDeviceFormatProperties get_format_properties,
                                          VkPhysicalDevice physical);

// `deviceName` up to its first NUL, invalid UTF-8 replaced.
std::string device_name(const VkPhysicalDeviceProperties& properties);

}  // namespace orvane_gpu::backend::vulkan
