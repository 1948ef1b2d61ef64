#pragma once
// The Vulkan presenter's screen slots (the top screen, the bottom screen and
// the top screen's right eye): each an image the screen programs sample,
// with staging memory the CPU pictures are copied into, mapped for the
// slot's life. A frame copies from the staging buffer of its own frame in
// flight, so a picture written for one frame never lands in memory that the
// other frame's copy may still be reading.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orvane/present/vulkan_device.h"

namespace orvane::present {

inline constexpr std::uint32_t frames_in_flight = 2;
inline constexpr std::uint32_t screen_slots = 3;  // top, bottom, top's right eye

struct StagingBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize size = 0;  // the allocation's
};

struct ScreenSlot {
    VkImage image = VK_NULL_HANDLE;  // R8G8B8A8_UNORM, transfer destination and sampled
    VkDeviceMemory image_memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    std::array<StagingBuffer, frames_in_flight> staging{};  // width x height x 4 bytes each
    VkDescriptorSet descriptor_set = VK_NULL_HANDLE;  // the sampler with the view, read-only
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool initialized = false;   // copied into at least once: read-only between frames
    bool copy_pending = false;  // this frame copies its staging buffer in
    bool holds_picture = false; // the last input was a CPU picture, worth repeating
};

// What one slot draws this frame: nothing, its own image, or the
// rasterizer's view of a surface with the screen's part of it.
struct ScreenSource {
    enum class Kind : std::uint8_t { None, CpuImage, GpuSurface };
    Kind kind = Kind::None;
    VkImageView view = VK_NULL_HANDLE;  // GPU surface only
    std::array<float, 4> area{0.0f, 0.0f, 1.0f, 1.0f};
    std::array<float, 4> bounds{0.0f, 0.0f, 1.0f, 1.0f};
};

// What a slot is made with.
struct SlotTarget {
    VkDevice device = VK_NULL_HANDLE;
    const VolkDeviceTable* functions = nullptr;
    const VkPhysicalDeviceMemoryProperties* memory = nullptr;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
};

// The first memory type among `allowed` with all of `wanted`.
std::optional<std::uint32_t> find_memory_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed,
                                              VkMemoryPropertyFlags wanted);

// Its image, view, staging buffers and descriptor set, the flags false:
// "creating a screen image: {}", "no device-local memory for a screen
// image", "creating a staging buffer: {}", "no host-visible memory for a
// staging buffer", ... A failure leaves nothing behind.
std::expected<ScreenSlot, std::string> create_screen_slot(const SlotTarget& target, std::uint32_t width,
                                                          std::uint32_t height);
// Its set back to the pool, then view, image, memory and staging; what was
// never made is skipped.
void destroy_screen_slot(ScreenSlot& slot, const SlotTarget& target);

}  // namespace orvane::present
