#pragma once
// A Vulkan driver made of plain records: GPUs with their versions, features,
// extensions, queue families, depth formats and surface answers, reached
// through a fake loader entry point. The backend's code runs on it as on a
// real loader; the fake records what was asked of it (the instance's and
// devices' extensions and features, destructions in order).
//
// One fake is current at a time (the newest): its functions are plain C
// entry points.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "orvane_gpu/backend/vulkan/context.h"

namespace testkit {

inline constexpr const char* extended_dynamic_state3 = "VK_EXT_extended_dynamic_state3";
inline constexpr const char* extended_dynamic_state2 = "VK_EXT_extended_dynamic_state2";

struct FakeGpu {
    std::string name = "Fake GPU";
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    std::uint32_t api_version = VK_API_VERSION_1_3;
    bool depth_clamp = true;
    bool logic_op = true;
    bool pipeline_statistics = true;
    std::vector<std::string> extensions{"VK_KHR_push_descriptor", "VK_KHR_swapchain", extended_dynamic_state3,
                                        extended_dynamic_state2};
    std::vector<VkQueueFlags> families{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT};
    std::vector<bool> presentable{true};  // per family; a missing entry cannot present
    bool d24s8 = true;
    bool d32s8 = true;
    // Extended dynamic state 3 and 2 features.
    bool blend_enable = true;
    bool blend_equation = true;
    bool write_mask = true;
    bool logic_op_enable = true;
    bool state2_logic_op = true;
    VkResult create_device_result = VK_SUCCESS;
    std::uint32_t device_failures = ~0u;  // how many times create_device_result is answered
};

// A device the fake made: what it was asked for.
struct FakeDevice {
    std::size_t gpu = 0;
    std::uint32_t family = 0;
    std::uint32_t queue_count = 0;
    std::vector<std::string> extensions;
    VkPhysicalDeviceFeatures core{};
    bool any_features = false;  // a features structure was chained at all
    bool dynamic_rendering = false;
    bool synchronization2 = false;
    bool cache_control = false;
    bool blend_enable = false;
    bool blend_equation = false;
    bool write_mask = false;
    bool logic_op_enable = false;
    bool state2_logic_op = false;
    bool state2 = false;
    bool destroyed = false;
};

class FakeVulkan {
public:
    FakeVulkan();
    ~FakeVulkan();
    FakeVulkan(const FakeVulkan&) = delete;
    FakeVulkan& operator=(const FakeVulkan&) = delete;

    orvane_gpu::backend::vulkan::SharedLoader loader() const;
    static VkPhysicalDevice physical(std::size_t gpu);
    static VkSurfaceKHR surface();

    // The driver's answers.
    std::vector<FakeGpu> gpus{FakeGpu{}};
    std::vector<std::string> instance_extensions{"VK_KHR_surface"};
    VkResult create_instance_result = VK_SUCCESS;
    VkResult enumerate_devices_result = VK_SUCCESS;
    VkResult surface_support_result = VK_SUCCESS;
    VkResult surface_formats_result = VK_SUCCESS;
    VkResult surface_capabilities_result = VK_SUCCESS;
    VkResult present_modes_result = VK_SUCCESS;
    std::vector<VkSurfaceFormatKHR> surface_formats{{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    std::vector<VkPresentModeKHR> present_modes{VK_PRESENT_MODE_FIFO_KHR};
    VkSurfaceCapabilitiesKHR capabilities{};
    // Swapchains: their images, and how making them and their views fails.
    std::uint32_t swapchain_images = 3;
    VkResult create_swapchain_result = VK_SUCCESS;
    VkResult image_view_result = VK_SUCCESS;
    std::uint32_t image_views_before_failure = 0;  // views made before image_view_result is answered
    // Frames: what acquiring and presenting answer, in turn (then success),
    // and the image acquiring gives.
    std::deque<VkResult> acquire_results;
    std::deque<VkResult> present_results;
    std::uint32_t acquired_image = 0;

    // What happened.
    bool instance_made = false;
    std::vector<std::string> enabled_instance_extensions;
    VkInstanceCreateFlags instance_flags = 0;
    std::uint32_t application_api = 0;
    std::deque<FakeDevice> devices;
    std::vector<VkSwapchainCreateInfoKHR> swapchains;  // as asked for; the pointers are not kept
    // "wait device N", "destroy device N", "destroy instance", "create
    // swapchain N", "destroy swapchain N", "destroy view N", "destroy
    // framebuffer N" in order; handles count up from 1.
    std::vector<std::string> events;
    std::uint64_t next_handle = 1;
    int submits = 0;
    int presents = 0;

private:
    FakeVulkan* previous_ = nullptr;
};

}  // namespace testkit
