/*
 * Turns screen quads into scissor rectangles and builds the Vulkan objects that draw them, from
 * descriptor set layouts and shader modules to whole pipelines. A screen pipeline starts from a
 * set layout made beforehand, gets a pipeline layout, then two short-lived shader modules, and
 * ends in the shared quad pipeline builder. Failures travel up as text naming the step, except
 * from that shared builder, which hands back the raw result. Nothing is kept here between calls:
 * the caller owns each handle it receives and must destroy it before the device.
 */
#include "orvane/present/vulkan_pipelines.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "orvane/present/spirv.h"

namespace orvane::present {

namespace {

// A window side as a whole number: NaN and negatives 0, the rest truncated
// and held to `largest`.
template <class Whole>
Whole whole(float value, Whole largest) {
    // The negated test also catches NaN, for which `>` is false. Casting NaN or an out-of-range
    // float to an integer is undefined, so both guards come before the cast.
    if (!(value > 0.0f)) return 0;
    // As a float, the largest int32, 2147483647, rounds up to 2147483648. `>=` catches that value,
    // and the next float below it, 2147483520, fits the integer, so the cast stays in range.
    if (value >= static_cast<float>(largest)) return largest;
    return static_cast<Whole>(value);
}

}  // namespace

VkRect2D quad_scissor(const ScreenQuad& quad, VkExtent2D extent) {
    constexpr auto largest_offset = std::numeric_limits<std::int32_t>::max();
    constexpr auto largest_side = std::numeric_limits<std::uint32_t>::max();
    VkRect2D scissor{};
    scissor.offset.x = whole(quad.x, largest_offset);
    scissor.offset.y = whole(quad.y, largest_offset);
    const auto room = [](std::uint32_t side, std::int32_t offset) {
        const auto start = static_cast<std::uint32_t>(offset);
        // The test guards an unsigned subtraction: with side 800 and offset 900, `side - start`
        // would wrap to over four billion. A quad that starts at or past the edge gets 0, a
        // scissor that lets nothing through.
        return side > start ? side - start : 0u;
    };
    scissor.extent.width = std::min(whole(quad.width, largest_side), room(extent.width, scissor.offset.x));
    scissor.extent.height = std::min(whole(quad.height, largest_side), room(extent.height, scissor.offset.y));
    return scissor;
}

std::span<const std::uint32_t> screen_vertex_program() { return shaders::screen_vert; }
std::span<const std::uint32_t> screen_fragment_program() { return shaders::screen_frag; }
std::span<const std::uint32_t> stereo_fragment_program() { return shaders::stereo_frag; }

// Bindings are numbered from 0 up to `bindings` - 1, and the numbers must match those the fragment
// program declares. The presenter asks for one binding for a plain screen and two for stereo.
std::expected<VkDescriptorSetLayout, std::string> create_screen_set_layout(VkDevice device,
                                                                           const VolkDeviceTable& functions,
                                                                           std::uint32_t bindings) {
    std::vector<VkDescriptorSetLayoutBinding> list(bindings);
    for (std::uint32_t i = 0; i < bindings; ++i) {
        list[i].binding = i;
        list[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        list[i].descriptorCount = 1;
        list[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = bindings;
    info.pBindings = list.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (VkResult result = functions.vkCreateDescriptorSetLayout(device, &info, nullptr, &layout); result != VK_SUCCESS)
        return std::unexpected(step_failure("creating the descriptor set layout", result));
    return layout;
}

std::expected<VkShaderModule, std::string> create_shader_module(VkDevice device, const VolkDeviceTable& functions,
                                                                std::span<const std::uint8_t> spirv) {
    // With 10 bytes the division below would give two words, and copying all 10 bytes would
    // overrun their 8 bytes of storage.
    if (spirv.size() % 4 != 0) return std::unexpected(std::string("SPIR-V is not a whole number of words"));
    // The driver reads words: the bytes go into storage aligned for them.
    std::vector<std::uint32_t> words(spirv.size() / 4);
    std::memcpy(words.data(), spirv.data(), spirv.size());
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // codeSize counts bytes, not words, although pCode points to words.
    info.codeSize = spirv.size();
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (VkResult result = functions.vkCreateShaderModule(device, &info, nullptr, &module); result != VK_SUCCESS)
        return std::unexpected(step_failure("creating a shader module", result));
    return module;
}

// `render_pass` and `set_layout` stay the caller's. Whatever is made here is either returned whole
// in `made` or destroyed before the error goes back.
std::expected<ScreenPipeline, std::string> create_screen_pipeline(VkDevice device, const VolkDeviceTable& functions,
                                                                  VkRenderPass render_pass,
                                                                  VkDescriptorSetLayout set_layout,
                                                                  std::span<const std::uint32_t> fragment,
                                                                  std::uint32_t push_size) {
    ScreenPipeline made;
    // Each stage may read only its own range: the vertex stage bytes 0 to 3, the fragment stage
    // `push_size` bytes from `screen_push_offset`. Commands that push constants must use the same
    // stages and offsets.
    const VkPushConstantRange ranges[] = {
        {VK_SHADER_STAGE_VERTEX_BIT, 0, 4},
        {VK_SHADER_STAGE_FRAGMENT_BIT, screen_push_offset, push_size},
    };
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &set_layout;
    layout.pushConstantRangeCount = 2;
    layout.pPushConstantRanges = ranges;
    if (VkResult result = functions.vkCreatePipelineLayout(device, &layout, nullptr, &made.layout);
        result != VK_SUCCESS)
        return std::unexpected(step_failure("creating the pipeline layout", result));

    const auto bytes_of = [](std::span<const std::uint32_t> words) { return std::as_bytes(words); };
    // The size handed on is in bytes, four for each word, so the whole-word check in
    // create_shader_module holds for these programs.
    const auto module_of = [&](std::span<const std::uint32_t> words) {
        const auto bytes = bytes_of(words);
        return create_shader_module(
            device, functions, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    };
    auto vertex = module_of(screen_vertex_program());
    if (!vertex) {
        destroy_screen_pipeline(made, device, functions);
        return std::unexpected(vertex.error());
    }
    auto shaded = module_of(fragment);
    if (!shaded) {
        // The modules are not part of `made`, so destroy_screen_pipeline does not free them and
        // the vertex module has to go here.
        functions.vkDestroyShaderModule(device, *vertex, nullptr);
        destroy_screen_pipeline(made, device, functions);
        return std::unexpected(shaded.error());
    }

    // No bindings or attributes are described, so the vertex program gets no vertex buffer data
    // and must form its corners by itself.
    VkPipelineVertexInputStateCreateInfo input{};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineColorBlendAttachmentState attachment{};
    // Blending stays off in the zeroed struct, so the fragment colour replaces what is there. The
    // write mask must be set, since a zero mask would write no channel.
    attachment.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    const VkResult result = create_quad_pipeline(device, functions, *vertex, *shaded, input, attachment, made.layout,
                                                 render_pass, &made.pipeline);
    // A pipeline does not need its modules once it is created, so both go here whether or not
    // creation succeeded.
    functions.vkDestroyShaderModule(device, *vertex, nullptr);
    functions.vkDestroyShaderModule(device, *shaded, nullptr);
    if (result != VK_SUCCESS) {
        // Keeps the cleanup below from destroying a pipeline that was not made; just the layout is
        // left to free.
        made.pipeline = VK_NULL_HANDLE;
        destroy_screen_pipeline(made, device, functions);
        return std::unexpected(step_failure("creating the pipeline", result));
    }
    return made;
}

// Accepts a half-built pipeline, skipping null handles. Clearing the struct at the end makes a
// second call harmless. The GPU must be done with the pipeline first.
void destroy_screen_pipeline(ScreenPipeline& pipeline, VkDevice device, const VolkDeviceTable& functions) {
    if (pipeline.pipeline != VK_NULL_HANDLE) functions.vkDestroyPipeline(device, pipeline.pipeline, nullptr);
    if (pipeline.layout != VK_NULL_HANDLE) functions.vkDestroyPipelineLayout(device, pipeline.layout, nullptr);
    pipeline = {};
}

// The caller supplies the vertex input and blending, so the same fixed state serves different
// kinds of quads. The structs below point to each other and to locals, which is fine because the
// driver reads them only during the create call.
VkResult create_quad_pipeline(VkDevice device, const VolkDeviceTable& functions, VkShaderModule vertex,
                              VkShaderModule fragment, const VkPipelineVertexInputStateCreateInfo& input,
                              const VkPipelineColorBlendAttachmentState& attachment, VkPipelineLayout layout,
                              VkRenderPass render_pass, VkPipeline* pipeline) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (auto& stage : stages) {
        stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stage.pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // The counts are fixed at one each, but the rectangles are left out because both are dynamic
    // state. Commands must set a viewport and a scissor before drawing, and a resize then needs no
    // new pipeline.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // With culling off, both windings are drawn and the front face setting drops no triangle.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo samples{};
    samples.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    samples.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    // Must equal the number of colour attachments in the subpass. No depth state is given, so the
    // render pass must not have a depth attachment in that subpass.
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &samples;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    info.renderPass = render_pass;
    info.subpass = 0;
    return functions.vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, pipeline);
}

// Work in `from_stage` finishes and its `from_access` writes become available before `to_stage`
// starts its `to_access`. A `from` of VK_IMAGE_LAYOUT_UNDEFINED lets the driver drop the old
// contents.
void record_image_barrier(const VolkDeviceTable& functions, VkCommandBuffer commands, VkImage image,
                          VkImageLayout from, VkImageLayout to, VkAccessFlags from_access, VkAccessFlags to_access,
                          VkPipelineStageFlags from_stage, VkPipelineStageFlags to_stage) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = from_access;
    barrier.dstAccessMask = to_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // No change of queue family ownership, just of layout and access.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    // Covers the colour aspect of mip level 0 and array layer 0; further levels or layers would
    // keep their old layout.
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    functions.vkCmdPipelineBarrier(commands, from_stage, to_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

}  // namespace orvane::present
