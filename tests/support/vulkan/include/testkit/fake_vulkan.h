#pragma once
// A Vulkan driver made of plain records: GPUs with their versions, features,
// extensions, queue families, formats, memory types, limits and surface
// answers, reached through a fake loader entry point. The backend's code
// runs on it as on a real loader; the fake records what was asked of it
// (the instance's and devices' extensions and features, the objects made
// and destroyed in order, the calls by name).
//
// One fake is current at a time (the newest): its functions are plain C
// entry points.
//
// The device calls are in src/fake_vulkan.cpp (devices, swapchains, frames),
// src/fake_vulkan_objects.cpp (memory, buffers, images, modules, layouts,
// pools, command buffers, fences, submissions), src/fake_vulkan_commands.cpp
// (the commands recorded into command buffers, each an event "record <name>
// <arguments>"; the ones a presented frame also uses add their text to
// `commands`) and src/fake_vulkan_present.cpp (render passes, samplers,
// descriptor pools and sets, semaphores, graphics pipelines and the rest of
// a presented frame's commands). To add a call:
//   1. write it in the file of its kind as a VKAPI_CALL function of the
//      call's signature (a new file beside them declares its table in
//      fake_vulkan_internal.h, and get_device_proc_addr in fake_vulkan.cpp
//      searches it like object_entries);
//   2. begin it with `answer("vkName")` when it returns a VkResult (a test
//      makes it fail with `fail`, see `answers`), else `called("vkName")`,
//      so every call is counted in `calls`;
//   3. give a made object a handle from `new_handle` and append
//      "create <kind> <handle>" to `events`, and "destroy <kind> <handle>"
//      when it goes ("allocate memory"/"free memory" for memory), so a test
//      can pair every creation with its destruction;
//   4. list it in that file's table of entries by its Vulkan name.
// A call missing from every table is a null pointer in the device's table.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_gpu/backend/vulkan/context.h"

namespace platform {
class ZeroedReservation;
}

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
    // Limits and formats the rasterizer reads.
    std::uint32_t max_image_2d = 8192;
    std::uint32_t max_image_cube = 8192;
    std::uint32_t max_allocations = 4096;
    VkDeviceSize uniform_alignment = 256;
    VkDeviceSize storage_alignment = 64;
    float max_lod_bias = 16.0f;
    std::uint32_t timestamp_bits = 64;
    bool color_blits = true;  // R8G8B8A8_UNORM optimal tiling blits both ways
    bool depth_blits = true;  // and the depth formats
    // Memory: types 0 device-local, 1 host-visible and coherent, 2 that and
    // cached; heap 0 (1 GiB) device-local, heap 1 (1 GiB) the host's.
    VkPhysicalDeviceMemoryProperties memory = default_memory();
    std::uint32_t memory_type_bits = ~0u;  // the types every buffer and image allows

    static VkPhysicalDeviceMemoryProperties default_memory();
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

// A graphics pipeline as it was asked for.
struct FakePipeline {
    VkPipelineCreateFlags flags = 0;
    bool logic_op_enable = false;
    VkLogicOp logic_op = VK_LOGIC_OP_CLEAR;
    bool blend_enable = false;
    VkBlendFactor src_color = VK_BLEND_FACTOR_ZERO;
    VkBlendFactor dst_color = VK_BLEND_FACTOR_ZERO;
    VkBlendFactor src_alpha = VK_BLEND_FACTOR_ZERO;
    VkBlendOp color_op = VK_BLEND_OP_ADD;
    bool depth_clamp = false;
    std::uint32_t vertex_attributes = 0;
    std::uint32_t dynamic_states = 0;
    std::vector<std::uint32_t> constants;  // the fragment stage's specialization data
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

    // What a call answers: the front of `next` while there is one (it is
    // taken), else `otherwise`.
    struct Answers {
        std::deque<VkResult> next;
        VkResult otherwise = VK_SUCCESS;
    };
    // The call `call` calls from now (0: the next one) of `function` answers
    // `result`; the ones before it succeed.
    void fail(std::string_view function, VkResult result, std::size_t call = 0);
    // The next calls of `function` answer `results` in turn.
    void answer_in_turn(std::string_view function, std::initializer_list<VkResult> results);
    // For the calls: counts the call and gives its answer.
    VkResult answer(std::string_view function);
    void called(std::string_view function);
    std::size_t calls_of(std::string_view function) const;
    // "<kind> <handle>" events whose creation has no destruction, in order.
    std::vector<std::string> live_objects() const;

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

    // Answers of the device calls by Vulkan name ("vkCreateBuffer").
    std::map<std::string, Answers, std::less<>> answers;

    // What happened.
    std::map<std::string, std::size_t, std::less<>> calls;  // device calls by name, failed ones too
    std::vector<std::uint32_t> allocated_types;             // the memory type of every vkAllocateMemory
    std::vector<VkImageCreateInfo> images;                   // as asked for; the pointers are not kept
    std::vector<FakePipeline> graphics_pipelines;            // failed ones too
    std::size_t barriers = 0;                                // vkCmdPipelineBarrier2 calls
    // A presented frame's commands as text, in order: "begin render pass",
    // "end render pass", "barrier image I from L to L", "barrier memory",
    // "copy buffer B to image I WxH", "bind pipeline P", "bind set S",
    // "push OFFSET SIZE", "scissor X Y W H", "draw V I", "bind vertex buffer
    // B at O", "bind index buffer B at O", "draw indexed COUNT FIRST
    // VERTEX-OFFSET", and the descriptor writes "write set S binding B view V
    // layout L" (layouts as numbers).
    std::vector<std::string> commands;
    std::vector<std::vector<std::uint8_t>> pushes;  // the bytes of each push, in order
    std::vector<VkViewport> viewports;
    std::int64_t live_sets = 0;  // descriptor sets allocated and not yet freed
    // Sizes of the memory, buffers and images made, and the blocks that
    // stand for mapped memory (reserved on the first map, freed with the
    // memory), by handle.
    std::map<std::uint64_t, VkDeviceSize> sizes;
    std::map<std::uint64_t, std::shared_ptr<platform::ZeroedReservation>> mappings;
    bool instance_made = false;
    std::vector<std::string> enabled_instance_extensions;
    VkInstanceCreateFlags instance_flags = 0;
    std::uint32_t application_api = 0;
    std::deque<FakeDevice> devices;
    std::vector<VkSwapchainCreateInfoKHR> swapchains;  // as asked for; the pointers are not kept
    // In order: "wait device N", "destroy device N", "destroy instance",
    // "create swapchain N", "destroy swapchain N", "destroy framebuffer N",
    // "create view N", "destroy view N", "allocate memory N", "free memory
    // N", "create buffer N", "create image N", "create module N", "create
    // set layout N", "create pipeline layout N", "create pipeline cache N",
    // "create pipeline N", "create command pool N", "create fence N",
    // "create render pass N", "create sampler N", "create descriptor pool
    // N", "create semaphore N" and their "destroy" events, "wait fence N"
    // and "submit N" (N the fence), and "record vkCmd... <arguments>" for
    // every command of fake_vulkan_commands.cpp; handles count up from 1.
    std::vector<std::string> events;
    std::uint64_t next_handle = 1;
    int submits = 0;
    int presents = 0;

private:
    FakeVulkan* previous_ = nullptr;
};

}  // namespace testkit
