#pragma once
// The Vulkan presenter's fixed drawing objects for the screens: the
// descriptor set layouts, the shader modules and the two pipelines (one
// screen picture; the top screen of both eyes), and what their programs are
// pushed.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "orvane/present/layout.h"
#include "orvane/present/vulkan_device.h"

namespace orvane::present {

// The fragment programs' push block, from byte 16 of the push space (the
// vertex program's orientation takes bytes 0 to 3). The screen program
// reads the first 36 bytes, the stereo program all 80.
struct ScreenPush {
    std::array<float, 4> area{0.0f, 0.0f, 1.0f, 1.0f};
    std::array<float, 4> bounds{0.0f, 0.0f, 1.0f, 1.0f};
    std::int32_t mode = 0;  // 0 bilinear, 1 nearest, 2 sharp
    std::int32_t stereo = 0;  // 1 anaglyph, 2 interlaced
    std::int32_t swap = 0;
    std::int32_t unused = 0;
    std::array<float, 4> right_area{0.0f, 0.0f, 1.0f, 1.0f};
    std::array<float, 4> right_bounds{0.0f, 0.0f, 1.0f, 1.0f};
};
static_assert(sizeof(ScreenPush) == 80);
inline constexpr std::uint32_t screen_push_offset = 16;
inline constexpr std::uint32_t screen_push_size = 36;
inline constexpr std::uint32_t stereo_push_size = 80;

// The scissor of a quad: its corner as whole numbers (NaN and negatives 0,
// past the largest i32 that), its sides saturated to u32 and cut to the
// extent.
VkRect2D quad_scissor(const ScreenQuad& quad, VkExtent2D extent);

struct ScreenPipeline {
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// The embedded programs, as SPIR-V words.
std::span<const std::uint32_t> screen_vertex_program();
std::span<const std::uint32_t> screen_fragment_program();
std::span<const std::uint32_t> stereo_fragment_program();

// `bindings` combined image samplers for the fragment stage, numbered from
// 0: "creating the descriptor set layout: {}".
std::expected<VkDescriptorSetLayout, std::string> create_screen_set_layout(VkDevice device,
                                                                           const VolkDeviceTable& functions,
                                                                           std::uint32_t bindings);

// "SPIR-V is not a whole number of words", "creating a shader module: {}".
std::expected<VkShaderModule, std::string> create_shader_module(VkDevice device, const VolkDeviceTable& functions,
                                                                std::span<const std::uint8_t> spirv);

// The layout with the set layout, the vertex range (0, 4) and the fragment
// range (16, `push_size`), and the pipeline of the shared vertex program and
// `fragment` on subpass 0 of the render pass, with a dynamic viewport and
// scissor and no blending: "creating the pipeline layout: {}", "creating
// the pipeline: {}". The modules go once the pipeline exists; a failure
// leaves nothing behind.
std::expected<ScreenPipeline, std::string> create_screen_pipeline(VkDevice device, const VolkDeviceTable& functions,
                                                                  VkRenderPass render_pass,
                                                                  VkDescriptorSetLayout set_layout,
                                                                  std::span<const std::uint32_t> fragment,
                                                                  std::uint32_t push_size);
void destroy_screen_pipeline(ScreenPipeline& pipeline, VkDevice device, const VolkDeviceTable& functions);

// The fixed state both of the presenter's kinds of pipeline draw with: the
// two programs' `main`, triangle lists, no culling, one sample, one colour
// attachment blended as `attachment` says, a dynamic viewport and scissor,
// on subpass 0 of the render pass. The modules stay the caller's.
VkResult create_quad_pipeline(VkDevice device, const VolkDeviceTable& functions, VkShaderModule vertex,
                              VkShaderModule fragment, const VkPipelineVertexInputStateCreateInfo& input,
                              const VkPipelineColorBlendAttachmentState& attachment, VkPipelineLayout layout,
                              VkRenderPass render_pass, VkPipeline* pipeline);

// One colour image's layout change, with its accesses and stages.
void record_image_barrier(const VolkDeviceTable& functions, VkCommandBuffer commands, VkImage image,
                          VkImageLayout from, VkImageLayout to, VkAccessFlags from_access, VkAccessFlags to_access,
                          VkPipelineStageFlags from_stage, VkPipelineStageFlags to_stage);

}  // namespace orvane::present
