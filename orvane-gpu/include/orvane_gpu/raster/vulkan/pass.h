#pragma once
// Recording into the current batch: the open render pass, the state known
// to be set in the command buffer, the full memory barrier recorded
// between passes and around copies and compute work, and the draws.
//
// Passes use dynamic rendering on the surfaces' images, which stay in the
// GENERAL layout; they load and store, never clear.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvane_gpu/raster/vulkan/objects.h"

namespace orvane_gpu::raster::vulkan {

class VulkanRasterizer;

inline constexpr std::uint32_t descriptor_bindings = 9;
inline constexpr std::uint64_t draw_block_bytes = 1632;
inline constexpr std::uint64_t tables_bytes = 61440;

// Where a draw's vertices come from.
enum class VertexPath : std::uint8_t {
    Arrays = 0,         // console vertex arrays, no index buffer
    IndexedArrays = 1,  // with an index buffer
    CpuShaded = 2,      // vertex records shaded on the CPU, 32-bit index words
};

// Bytes of the batch buffer (or of the storage buffer).
struct BufferSlice {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool operator==(const BufferSlice&) const = default;
};

// One draw as it is recorded.
struct QueuedDraw {
    std::size_t color = 0;
    bool has_depth = false;
    std::size_t depth = 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkViewport viewport{};  // already scaled; a negative height flips y
    VkRect2D scissor{};
    std::uint32_t cull_mode = 0;  // 0 none, 1 front, 2 back
    bool depth_test = false;
    VkCompareOp depth_compare = VK_COMPARE_OP_ALWAYS;
    bool depth_write = false;
    bool depth_writes_allowed = false;
    bool stencil_test = false;
    std::uint32_t stencil_test_word = 0;       // register 0x105
    std::uint32_t stencil_operation_word = 0;  // register 0x106
    bool blend = false;
    std::uint32_t blend_word = 0;  // register 0x101 & 0xFFFF0707
    std::array<float, 4> blend_constants{};
    std::uint32_t color_write_mask = 0xF;  // bits R, G, B, A
    std::uint32_t logic_op = 255;          // the console's 0-15, 255 none
    std::array<VkImageView, 3> views{};
    std::array<VkSampler, 3> samplers{};
    VkImageView cube_view = VK_NULL_HANDLE;
    VkSampler cube_sampler = VK_NULL_HANDLE;
    std::uint64_t draw_offset = 0;    // the Draw block in the batch buffer
    std::uint64_t tables_offset = 0;  // the Tables buffer
    VertexPath path = VertexPath::CpuShaded;
    // GPU-shaded draws: the program, Shading and Inputs data (Inputs in the
    // vertex storage buffer when `inputs_in_storage`) and the index data.
    BufferSlice program;
    BufferSlice shading;
    BufferSlice inputs;
    bool inputs_in_storage = false;
    std::uint64_t index_offset = 0;  // index data, or the CPU path's index words
    bool wide_indices = false;       // 32-bit guest indices (the CPU path's are always 32-bit)
    std::uint64_t vertex_offset = 0;  // the CPU path's vertex records
    std::uint32_t count = 0;          // vertices or indices
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
};

// A draw of the in-between picture: the same content, with the views of
// the drawn textures' in-between copies; recorded into the targets' copies.
using InBetweenDraw = QueuedDraw;

// A descriptor as last written to a binding: a tag and three words
// (sampler, view, layout; or buffer, offset, range).
struct BoundDescriptor {
    std::uint8_t tag = 0;  // 0 nothing written yet
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    bool operator==(const BoundDescriptor&) const = default;
};

struct OpenPass {
    std::size_t color = 0;
    bool has_depth = false;
    std::size_t depth = 0;
};

struct StencilSetting {
    bool test = false;
    std::uint32_t test_word = 0;
    std::uint32_t operation_word = 0;
    bool writes_allowed = false;
    bool operator==(const StencilSetting&) const = default;
};

struct BlendSetting {
    bool blend = false;
    std::uint32_t word = 0;
    std::uint32_t write_mask = 0;
    bool operator==(const BlendSetting&) const = default;
};

// What the current command buffer is known to hold; forgotten when a batch
// begins, so that the first draw of every batch sets everything.
struct RecordingState {
    std::optional<OpenPass> pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::optional<VkViewport> viewport;
    std::optional<VkRect2D> scissor;
    std::optional<std::uint32_t> cull_mode;
    std::optional<VkPrimitiveTopology> topology;
    std::optional<bool> depth_test;
    std::optional<VkCompareOp> depth_compare;
    std::optional<bool> depth_write;
    std::optional<StencilSetting> stencil;
    std::optional<std::array<float, 4>> blend_constants;
    std::optional<BlendSetting> blend;
    std::optional<std::uint32_t> logic_op;
    std::array<BoundDescriptor, descriptor_bindings> descriptors{};
};

// Closes the open render pass, if any, and records the waiting in-between
// draws into passes on the targets' copies.
void end_render_pass(VulkanRasterizer& rasterizer);
// Records the full memory barrier when `barrier_needed` is on, and clears it.
void pipeline_barrier(VulkanRasterizer& rasterizer);
// Opens a pass on the surfaces' scaled images.
void begin_rendering(VulkanRasterizer& rasterizer, std::size_t color, bool has_depth, std::size_t depth);
// Records the draw into the open pass, setting only what differs from what
// this batch already set.
void record_draw(VulkanRasterizer& rasterizer, const QueuedDraw& draw);

// The Vulkan compare operation of the console's stencil function 0-7.
VkCompareOp stencil_compare(std::uint32_t function);
// The Vulkan blend factor of a console code (15 is ONE), and the blend
// operation (codes above 4 add).
VkBlendFactor blend_factor(std::uint32_t code);
VkBlendOp blend_operation(std::uint32_t code);
VkColorBlendEquationEXT blend_equation(std::uint32_t word);
// The Vulkan logic operation of the console's code 0-15 (COPY for any other).
VkLogicOp logic_operation(std::uint32_t code);

}  // namespace orvane_gpu::raster::vulkan
