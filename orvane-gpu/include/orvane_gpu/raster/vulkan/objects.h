#pragma once
// The hardware rasterizer's Vulkan objects: one small owner per object
// kind, and the few functions that make buffers, images, shader modules and
// compute programs. They fix where each kind of memory lives, keep every
// image in the GENERAL layout from its creation on, and word their failures
// as "could not {operation}, {what the result means}". A function that fails
// part-way destroys what it made before it returns.
//
// Only the rasterizer's own files include this (it brings in volk).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_gpu/backend/vulkan/vk.h"

namespace orvane_gpu::raster::vulkan {

inline constexpr char log_target[] = "orvane_gpu::raster::hardware";

// "could not {operation}, {the result's description}".
std::string vk_error_text(std::string_view operation, VkResult result);

// A device and the table its functions are called through.
struct DeviceRef {
    VkDevice handle = VK_NULL_HANDLE;
    const VolkDeviceTable* functions = nullptr;
};

// Owns one handle and destroys it with the table's `Destroy` function
// (every vkDestroy* and vkFreeMemory take the device, the handle and the
// allocator).
template <class Handle, auto Destroy>
class Owned {
public:
    Owned() = default;
    Owned(const DeviceRef& device, Handle handle) : device_(device), handle_(handle) {}
    Owned(Owned&& other) noexcept
        : device_(other.device_), handle_(std::exchange(other.handle_, Handle{VK_NULL_HANDLE})) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            device_ = other.device_;
            handle_ = std::exchange(other.handle_, Handle{VK_NULL_HANDLE});
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != VK_NULL_HANDLE; }
    void reset() {
        if (handle_ != VK_NULL_HANDLE) (device_.functions->*Destroy)(device_.handle, handle_, nullptr);
        handle_ = VK_NULL_HANDLE;
    }

private:
    DeviceRef device_;
    Handle handle_ = VK_NULL_HANDLE;
};

using OwnedMemory = Owned<VkDeviceMemory, &VolkDeviceTable::vkFreeMemory>;
using OwnedBuffer = Owned<VkBuffer, &VolkDeviceTable::vkDestroyBuffer>;
using OwnedImage = Owned<VkImage, &VolkDeviceTable::vkDestroyImage>;
using OwnedImageView = Owned<VkImageView, &VolkDeviceTable::vkDestroyImageView>;
using OwnedShaderModule = Owned<VkShaderModule, &VolkDeviceTable::vkDestroyShaderModule>;
using OwnedSetLayout = Owned<VkDescriptorSetLayout, &VolkDeviceTable::vkDestroyDescriptorSetLayout>;
using OwnedPipelineLayout = Owned<VkPipelineLayout, &VolkDeviceTable::vkDestroyPipelineLayout>;
using OwnedPipeline = Owned<VkPipeline, &VolkDeviceTable::vkDestroyPipeline>;
using OwnedPipelineCache = Owned<VkPipelineCache, &VolkDeviceTable::vkDestroyPipelineCache>;
using OwnedCommandPool = Owned<VkCommandPool, &VolkDeviceTable::vkDestroyCommandPool>;
using OwnedFence = Owned<VkFence, &VolkDeviceTable::vkDestroyFence>;
using OwnedSampler = Owned<VkSampler, &VolkDeviceTable::vkDestroySampler>;
using OwnedQueryPool = Owned<VkQueryPool, &VolkDeviceTable::vkDestroyQueryPool>;

// What making objects needs of the device: its functions, its memory types
// and its largest image sides.
struct GpuDevice {
    DeviceRef device;
    VkPhysicalDeviceMemoryProperties memory{};
    std::uint32_t max_image_2d = 0;
    std::uint32_t max_image_cube = 0;
};

// A buffer in memory of its own, mapped from creation to destruction.
// Destroyed (or replaced) buffer first, memory after it.
struct GpuBuffer {
    GpuBuffer() = default;
    GpuBuffer(GpuBuffer&& other) noexcept = default;
    GpuBuffer& operator=(GpuBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            memory = std::move(other.memory);
            buffer = std::move(other.buffer);
            size = std::exchange(other.size, 0);
            mapped = std::exchange(other.mapped, nullptr);
            non_coherent = other.non_coherent;
        }
        return *this;
    }
    ~GpuBuffer() { reset(); }
    void reset() {
        buffer.reset();
        memory.reset();
        size = 0;
        mapped = nullptr;
    }

    OwnedMemory memory;
    OwnedBuffer buffer;
    std::uint64_t size = 0;  // bytes asked for
    std::byte* mapped = nullptr;
    // The memory lacks HOST_COHERENT: the host invalidates before it reads
    // what the GPU wrote.
    bool non_coherent = false;
};

// A device-local image with its view. Destroyed (or replaced) view first,
// then the image, then its memory.
struct GpuImage {
    GpuImage() = default;
    GpuImage(GpuImage&& other) noexcept = default;
    GpuImage& operator=(GpuImage&& other) noexcept {
        if (this != &other) {
            reset();
            memory = std::move(other.memory);
            image = std::move(other.image);
            view = std::move(other.view);
        }
        return *this;
    }
    ~GpuImage() { reset(); }
    void reset() {
        view.reset();
        image.reset();
        memory.reset();
    }

    OwnedMemory memory;
    OwnedImage image;
    OwnedImageView view;
};

// A compute pipeline with what it was made of; destroyed pipeline first.
// (Kept only whole, never assigned over.)
struct ComputeProgram {
    OwnedShaderModule module;
    OwnedSetLayout set_layout;
    OwnedPipelineLayout layout;
    OwnedPipeline pipeline;
};

struct DeviceMemory {
    OwnedMemory memory;
    VkMemoryPropertyFlags flags = 0;  // of the chosen type
};

// The first memory type, in index order, that the requirements allow and
// that has every required flag; no later type is tried when its allocation
// fails. Errors: "no memory type fits", "could not allocate memory, {}".
std::expected<DeviceMemory, std::string> allocate_device_memory(const GpuDevice& gpu,
                                                                const VkMemoryRequirements& requirements,
                                                                VkMemoryPropertyFlags required);

// A host-visible buffer: cached memory when preferred and offered, else
// coherent memory.
std::expected<GpuBuffer, std::string> create_buffer(const GpuDevice& gpu, std::uint64_t size,
                                                    VkBufferUsageFlags usage, bool prefer_cached);

// A 2D image of one layer, with a view of all its levels, moved from
// UNDEFINED to GENERAL by a barrier recorded into `commands` (the open
// batch's). A side of 0 or above the device's largest, or more levels than
// the extent has, is refused before any Vulkan call.
std::expected<GpuImage, std::string> create_image(const GpuDevice& gpu, VkCommandBuffer commands,
                                                  std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                                                  VkFormat format, VkImageUsageFlags usage,
                                                  VkImageAspectFlags aspect);
// An R8G8B8A8_UNORM cube image of six size × size layers with a cube view.
std::expected<GpuImage, std::string> create_cube_image(const GpuDevice& gpu, VkCommandBuffer commands,
                                                       std::uint32_t size, std::uint32_t levels,
                                                       VkImageUsageFlags usage);

// SPIR-V bytes (any alignment) as words. Errors: a length that is not a
// whole number of words, and a first word that is not SPIR-V's magic number.
std::expected<std::vector<std::uint32_t>, std::string> spirv_words(std::span<const std::byte> bytes);

std::expected<OwnedShaderModule, std::string> create_shader_module(const DeviceRef& device,
                                                                   std::span<const std::byte> spirv);

// A descriptor set layout written by push descriptors ("create a
// descriptor set layout"), and a pipeline layout of that one set ("create a
// pipeline layout").
std::expected<OwnedSetLayout, std::string> create_push_set_layout(
    const DeviceRef& device, std::span<const VkDescriptorSetLayoutBinding> bindings);
std::expected<OwnedPipelineLayout, std::string> create_pipeline_layout(
    const DeviceRef& device, VkDescriptorSetLayout set_layout, std::span<const VkPushConstantRange> push_constants);

// Two or three bindings (0, 1, 2) of the given descriptor types with the
// push-descriptor flag, one push-constant range of `push_constant_bytes`,
// and the pipeline made through `cache`.
std::expected<ComputeProgram, std::string> create_compute_program(const DeviceRef& device, VkPipelineCache cache,
                                                                  std::span<const std::byte> spirv,
                                                                  std::span<const VkDescriptorType> bindings,
                                                                  std::uint32_t push_constant_bytes);

// The bytes of an embedded module.
template <std::size_t N>
std::span<const std::byte> module_bytes(const std::uint32_t (&words)[N]) {
    return std::as_bytes(std::span<const std::uint32_t>(words));
}

}  // namespace orvane_gpu::raster::vulkan
