#pragma once
// The Vulkan presenter's painter of the menu overlay: the overlay's textures
// on the GPU, one mesh buffer per frame in flight, and the draws over the
// screens inside the presenter's render pass, one scissor per mesh. What a
// frame retires (replaced or released textures, staging and outgrown
// buffers) is destroyed when that frame in flight begins again, after its
// fence. Changes of a frame that is not drawn are queued for the next drawn
// one.
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "orvane/present/frame.h"
#include "orvane_gpu/backend/vulkan/context.h"

namespace orvane::present {

// One overlay texture: its image, view and set (from `pool`, with the
// sampler of its filter). `fresh` while nothing was copied in.
struct OverlayTexture {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool fresh = true;
};

// A buffer in host-visible, coherent memory, mapped whole for its life.
struct OverlayBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
};

using OverlayGarbage = std::variant<OverlayTexture, OverlayBuffer>;

struct OverlayFrameObjects {
    OverlayBuffer mesh;  // none while its buffer is null
    std::vector<OverlayGarbage> garbage;
};

// What the painter is made on.
struct OverlayDevice {
    VkDevice device = VK_NULL_HANDLE;
    const VolkDeviceTable* functions = nullptr;
    VkPhysicalDeviceMemoryProperties memory{};
};

struct OverlayPainter {
    OverlayDevice device;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    // Sets come from the newest pool that has room; one more of 256 is made
    // when all are full.
    std::vector<VkDescriptorPool> pools;
    VkSampler nearest_sampler = VK_NULL_HANDLE;
    VkSampler linear_sampler = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::unordered_map<std::uint64_t, OverlayTexture> textures;
    std::vector<OverlayFrameObjects> frames;
    VkDeviceSize index_offset = 0;  // in the current frame's mesh buffer
    std::vector<TextureSet> pending_sets;
    std::vector<std::uint64_t> pending_frees;
    std::uint32_t srgb_target = 0;
};

// Sets per descriptor pool, and the largest mesh buffer.
inline constexpr std::uint32_t overlay_sets_per_pool = 256;
inline constexpr VkDeviceSize smallest_mesh_buffer = 65536;
inline constexpr VkDeviceSize largest_overlay = VkDeviceSize{1} << 31;

// The size of a new mesh buffer for `needed` bytes: the least power of two
// not below it, 64 KiB at least.
VkDeviceSize mesh_buffer_size(VkDeviceSize needed);

// Its set layout, first pool, both samplers and pipeline on subpass 0 of the
// render pass; `srgb_target` when the presenter draws into an sRGB format.
// A failure leaves nothing behind.
std::expected<OverlayPainter, std::string> create_overlay_painter(const OverlayDevice& device,
                                                                  VkRenderPass render_pass,
                                                                  std::uint32_t frames_in_flight, bool srgb_target);
// Everything it holds, retired or not.
void destroy_overlay_painter(OverlayPainter& painter);

// "creating an overlay buffer: {}", "no host memory for an overlay buffer", ...
std::expected<OverlayBuffer, std::string> make_overlay_buffer(const OverlayDevice& device, VkDeviceSize size,
                                                              VkBufferUsageFlags usage);

// A frame not drawn: its texture changes and releases wait for the next
// drawn frame.
void queue_overlay_changes(OverlayPainter& painter, const OverlayFrame& overlay);
// After the frame's fence: what the frame last used may go.
void begin_overlay_frame(OverlayPainter& painter, std::uint32_t frame);
// Before the render pass: the waiting and new texture changes (skipping one
// too short for its size or not fitting its texture, and updates of
// textures that do not exist), and the meshes into the frame's buffer.
std::expected<void, std::string> upload_overlay(OverlayPainter& painter, VkCommandBuffer commands,
                                                std::uint32_t frame, const OverlayFrame& overlay);
// Inside the render pass, over the screens: each mesh with its texture and
// clip cut to the framebuffer; one clipped away, without indices, with a
// missing texture or with an index past its vertices is not drawn.
void draw_overlay(OverlayPainter& painter, VkCommandBuffer commands, std::uint32_t frame,
                  const OverlayFrame& overlay, std::uint32_t width, std::uint32_t height);
// After recording, also after a failed one: the waiting and new releases.
void end_overlay_frame(OverlayPainter& painter, std::uint32_t frame, const OverlayFrame& overlay);

}  // namespace orvane::present
