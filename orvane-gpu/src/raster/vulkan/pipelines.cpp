// Pipelines: the key's rules, the choice of a draw's pipeline and the
// making of one.
#include "orvane_gpu/raster/vulkan/pipelines.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "orvane_gpu/raster/vulkan/pass.h"
#include "orvane_gpu/raster/vulkan/rasterizer.h"
#include "platform/log.h"

namespace orvane_gpu::raster::vulkan {

namespace {

// Finds or makes the pipeline for a draw. pipeline_for_draw goes from the cheapest source to the
// dearest: the last pipeline used, the map, the driver's cache, a compile job, and at last a more
// general pipeline compiled on the spot. The map in r.pipelines owns what is made, and the plain
// handles given out borrow from it. same_pipeline and PipelineKeyHash must ignore the same fields
// of a key, and create_graphics_pipeline turns a key into Vulkan state without touching the map.
double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The handles are borrowed from the rasterizer or the key, so they must live until the pipeline is
// created. key.module is read for translated stages and ignored for the other two.
PipelineModules modules_for(const VulkanRasterizer& r, const PipelineKey& key) {
    PipelineModules modules;
    switch (key.stage) {
    case VertexStage::CpuShaded: modules.vertex = r.modules.cpu_vertex.get(); break;
    case VertexStage::Generic: modules.vertex = r.modules.generic_vertex.get(); break;
    case VertexStage::Translated: modules.vertex = key.module; break;
    }
    // Bit 2 of the depth mode picks the fragment module: modes 4 and 6 take ubershader_depth, mode
    // 3 takes ubershader.
    const bool writes_depth = (key.constants[constant_depth_mode] & 4) != 0;
    modules.fragment = writes_depth ? r.modules.ubershader_depth.get() : r.modules.ubershader.get();
    return modules;
}

// The result isn't stored here; a caller that wants it found again must put it in the map. The
// flags let one path refuse to compile while the others allow it.
std::expected<OwnedPipeline, std::string> make(VulkanRasterizer& r, const PipelineKey& key,
                                               VkPipelineCreateFlags flags) {
    return create_graphics_pipeline(r.gpu.device, r.pipeline_cache.get(), r.pipeline_layout.get(), modules_for(r, key),
                                    key, flags, r.dynamic_blend, r.dynamic_logic_op, r.depth_format);
}

// Until pipelines are compiled on threads of their own, a queued job runs
// at once.
void submit_compile_job(VulkanRasterizer& r, const PipelineKey& key) {
    // The count goes up for each submission, even when the key is already in the map or the
    // compile then fails.
    r.pipelines.jobs += 1;
    if (r.pipelines.map.contains(key)) return;
    auto made = make(r, key, 0);
    if (!made) {
        // A failure leaves no entry in the map. pipeline_for_draw sees that when it looks again,
        // and goes on to its more general pipelines.
        platform::log::warn(pipelines_target, "a pipeline could not be compiled, {}", made.error());
        return;
    }
    r.pipelines.map.emplace(key, std::move(*made));
}

VkPipeline remember(VulkanRasterizer& r, const PipelineKey& key, VkPipeline pipeline) {
    r.pipelines.last_key = key;
    r.pipelines.last = pipeline;
    return pipeline;
}

}  // namespace

bool same_pipeline(const PipelineKey& a, const PipelineKey& b) {
    if (a.stage != b.stage || a.static_blend != b.static_blend || a.constants != b.constants ||
        a.write_mask != b.write_mask || a.depth_attachment != b.depth_attachment || a.logic_op != b.logic_op)
        return false;
    // The blend word reaches the pipeline only when blending is static. Two keys with static_blend
    // 0 and different blend words therefore share one pipeline.
    if (a.static_blend != 0 && a.blend_word != b.blend_word) return false;
    if (a.stage == VertexStage::Translated && a.module != b.module) return false;
    return true;
}

// Each word is mixed in by an exclusive or and a multiplication, so order matters. The blend word
// and the module are left out under the same conditions as in same_pipeline; otherwise keys that
// count as equal could hash differently and the map would miss them.
std::size_t PipelineKeyHash::operator()(const PipelineKey& key) const {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](std::uint64_t word) {
        h ^= word;
        h *= 0x100000001b3ull;
    };
    mix(static_cast<std::uint32_t>(key.stage));
    mix(key.static_blend);
    if (key.static_blend != 0) mix(key.blend_word);
    if (key.stage == VertexStage::Translated) mix(reinterpret_cast<std::uintptr_t>(key.module));
    for (std::uint32_t word : key.constants) mix(word);
    mix(key.write_mask);
    mix(key.depth_attachment);
    mix(key.logic_op);
    return static_cast<std::size_t>(h);
}

// Maps many keys onto few, so that a draw whose exact pipeline is missing soon finds one already
// made. The blend, write mask, depth attachment and logic operation fields are copied unchanged,
// since create_graphics_pipeline builds fixed state from them. Applying it twice gives the same
// key as applying it once.
PipelineKey fallback_key(const PipelineKey& key) {
    PipelineKey fallback = key;
    fallback.stage = key.stage == VertexStage::CpuShaded ? VertexStage::CpuShaded : VertexStage::Generic;
    fallback.module = VK_NULL_HANDLE;
    fallback.constants = {};
    // One bit of this word survives: 0x7FF becomes 0x400, and 0x3FF becomes 0.
    fallback.constants[constant_texture_config] = key.constants[constant_texture_config] & 0x400;
    fallback.constants[constant_lighting] = key.constants[constant_lighting];
    // Keeping bit 2 makes modules_for choose the same fragment module as for the full key: mode 6
    // becomes 4, mode 3 becomes 0.
    fallback.constants[constant_depth_mode] = key.constants[constant_depth_mode] & 4;
    fallback.constants[constant_dynamic] = 1;
    return fallback;
}

// With flags of 0 the driver may compile, so the calling draw waits for as long as that takes. A
// failure is returned and not stored, so the next call with this key tries again.
std::expected<VkPipeline, std::string> compile_pipeline_now(VulkanRasterizer& r, const PipelineKey& key) {
    if (auto found = r.pipelines.map.find(key); found != r.pipelines.map.end()) return found->second.get();
    const auto start = std::chrono::steady_clock::now();
    auto made = make(r, key, 0);
    if (!made) return std::unexpected(made.error());
    // The handle is read before the move, because the owner is handed over to the map on the next
    // line.
    const VkPipeline pipeline = made->get();
    r.pipelines.map.emplace(key, std::move(*made));
    platform::log::debug(pipelines_target, "compiled pipeline {} on the draw in {:.3f} ms", r.pipelines.map.size(),
                         milliseconds_since(start));
    return pipeline;
}

// The pipeline returned may belong to a more general key than the one asked for. It is owned by
// the map, so the caller must not destroy it. An error comes back only when the last pipeline
// tried can't be made either.
std::expected<VkPipeline, std::string> pipeline_for_draw(VulkanRasterizer& r, const PipelineKey& key,
                                                         bool translation_pending) {
    PipelineCaches& caches = r.pipelines;
    // 1.
    if (r.switches.generic_shaders) return compile_pipeline_now(r, fallback_key(key));
    // 2, 3.
    if (caches.last_key && same_pipeline(*caches.last_key, key)) return caches.last;
    if (auto found = caches.map.find(key); found != caches.map.end()) return remember(r, key, found->second.get());
    // 4. Once per key: from the driver's cache only, else a compile job.
    if (!translation_pending && !caches.attempted.contains(key)) {
        // The key is marked before the attempt, so a key that fails isn't tried again on every
        // draw. While a translation is pending the key isn't marked, which leaves its one attempt
        // for later.
        caches.attempted.insert(key);
        const auto start = std::chrono::steady_clock::now();
        // With this flag the driver reports that a compile is required instead of compiling.
        // create_graphics_pipeline turns every result but VK_SUCCESS into an error, so a cache
        // miss and a real failure both lead to the compile job.
        auto cached = make(r, key, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT);
        if (cached) {
            const VkPipeline pipeline = cached->get();
            caches.map.emplace(key, std::move(*cached));
            platform::log::debug(pipelines_target, "took pipeline {} from the cache in {:.3f} ms", caches.map.size(),
                                 milliseconds_since(start));
            return remember(r, key, pipeline);
        }
        submit_compile_job(r, key);
        // The job has already run by now, so a successful compile serves this very draw.
        if (auto found = caches.map.find(key); found != caches.map.end()) return remember(r, key, found->second.get());
    }
    // 5.
    if (key.stage == VertexStage::Translated) {
        // This key keeps the draw's own constants and changes just the vertex stage, so it lies
        // closer to the wanted pipeline than the fallback key does. It is used when it already
        // exists, or when the switch allows waiting for a compile.
        PipelineKey generic = key;
        generic.stage = VertexStage::Generic;
        generic.module = VK_NULL_HANDLE;
        if (r.switches.wait_for_shaders || caches.map.contains(generic)) return compile_pipeline_now(r, generic);
    }
    // 6.
    return compile_pipeline_now(r, fallback_key(key));
}

// The create infos point at each other and at locals of this function, so all of them must stay in
// scope until the create call returns. The caller owns the pipeline it gets back.
std::expected<OwnedPipeline, std::string> create_graphics_pipeline(const DeviceRef& device, VkPipelineCache cache,
                                                                   VkPipelineLayout layout,
                                                                   const PipelineModules& modules,
                                                                   const PipelineKey& key,
                                                                   VkPipelineCreateFlags flags, bool dynamic_blend,
                                                                   bool dynamic_logic_op, VkFormat depth_format) {
    // 1. Stages, the fragment one specialised by the key's words.
    std::array<VkSpecializationMapEntry, constant_words> entries{};
    // Constant i takes four bytes from offset 4 * i, so constant 3 starts at byte 12. This relies
    // on the key's constants being packed 32-bit words.
    for (std::uint32_t i = 0; i < constant_words; ++i) entries[i] = {i, 4 * i, 4};
    VkSpecializationInfo specialization{};
    specialization.mapEntryCount = constant_words;
    specialization.pMapEntries = entries.data();
    specialization.dataSize = sizeof(key.constants);
    specialization.pData = key.constants.data();
    std::array<VkPipelineShaderStageCreateInfo, 2> stages{};
    for (auto& stage : stages) {
        stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stage.pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = modules.vertex;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = modules.fragment;
    stages[1].pSpecializationInfo = &specialization;

    // 2. The CPU-shaded vertex record: six vec4.
    const VkVertexInputBindingDescription binding{0, 96, VK_VERTEX_INPUT_RATE_VERTEX};
    std::array<VkVertexInputAttributeDescription, 6> attributes{};
    for (std::uint32_t i = 0; i < attributes.size(); ++i)
        attributes[i] = {i, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 * i};
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    const bool cpu_shaded = key.stage == VertexStage::CpuShaded;
    // For the other two stages the counts stay zero, so their vertex shaders receive no attributes
    // from vertex buffers.
    if (cpu_shaded) {
        vertex_input.vertexBindingDescriptionCount = 1;
        vertex_input.pVertexBindingDescriptions = &binding;
        vertex_input.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
        vertex_input.pVertexAttributeDescriptions = attributes.data();
    }

    // 3, 4.
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    // The topology itself is dynamic, but this value still fixes its class: unless the device
    // lifts that limit, draws may switch only among triangle topologies.
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // The counts are given without arrays because the viewport and scissor are dynamic and are set
    // while recording.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    // Clamping also turns off clipping against the near and far planes, so CPU-shaded triangles
    // that cross them keep their pixels and get a limited depth.
    raster.depthClampEnable = cpu_shaded ? VK_TRUE : VK_FALSE;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Tests, compare operation and stencil values stay zero here because they are in the dynamic
    // list below. The depth bounds test isn't in that list and stays off.
    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;

    // 5. Blending and the logic operation.
    VkPipelineColorBlendAttachmentState attachment{};
    // The low four bits enable red, green, blue and alpha in that order: 0x7 writes colour and
    // leaves alpha alone. When dynamic_blend is set, Vulkan ignores this mask, the enable flag and
    // the equation in favour of the recorded state.
    attachment.colorWriteMask = key.write_mask & 0xF;
    if (key.static_blend != 0) {
        const VkColorBlendEquationEXT equation = blend_equation(key.blend_word);
        attachment.blendEnable = VK_TRUE;
        attachment.colorBlendOp = equation.colorBlendOp;
        attachment.alphaBlendOp = equation.alphaBlendOp;
        attachment.srcColorBlendFactor = equation.srcColorBlendFactor;
        attachment.dstColorBlendFactor = equation.dstColorBlendFactor;
        attachment.srcAlphaBlendFactor = equation.srcAlphaBlendFactor;
        attachment.dstAlphaBlendFactor = equation.dstAlphaBlendFactor;
    }
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    // Vulkan has sixteen logic operations, so 0 to 15 choose one, and 16 or more leaves the logic
    // operation off.
    if (key.logic_op < 16) {
        blend.logicOpEnable = VK_TRUE;
        blend.logicOp = logic_operation(key.logic_op);
    }

    // 6.
    std::vector<VkDynamicState> dynamic{
        VK_DYNAMIC_STATE_VIEWPORT,          VK_DYNAMIC_STATE_SCISSOR,
        VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE, VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,  VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
        VK_DYNAMIC_STATE_STENCIL_OP,        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
        VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,   VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
    };
    // Whatever is listed must be set in the command buffer before a draw, so these states are
    // added only on request.
    if (dynamic_blend) {
        dynamic.insert(dynamic.end(), {VK_DYNAMIC_STATE_COLOR_BLEND_ENABLE_EXT, VK_DYNAMIC_STATE_COLOR_BLEND_EQUATION_EXT,
                                       VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT});
    }
    if (dynamic_logic_op)
        dynamic.insert(dynamic.end(), {VK_DYNAMIC_STATE_LOGIC_OP_ENABLE_EXT, VK_DYNAMIC_STATE_LOGIC_OP_EXT});
    VkPipelineDynamicStateCreateInfo dynamic_info{};
    dynamic_info.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic_info.dynamicStateCount = static_cast<std::uint32_t>(dynamic.size());
    dynamic_info.pDynamicStates = dynamic.data();

    const VkFormat color_format = VK_FORMAT_R8G8B8A8_UNORM;
    // VK_FORMAT_UNDEFINED stands for no attachment. The same format serves depth and stencil, and
    // it has to agree with the pass the pipeline is used in.
    const VkFormat attachment_depth = key.depth_attachment != 0 ? depth_format : VK_FORMAT_UNDEFINED;
    VkPipelineRenderingCreateInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &color_format;
    rendering.depthAttachmentFormat = attachment_depth;
    rendering.stencilAttachmentFormat = attachment_depth;

    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // The formats chained here take the place of a render pass object, as dynamic rendering
    // requires.
    info.pNext = &rendering;
    info.flags = flags;
    info.stageCount = static_cast<std::uint32_t>(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic_info;
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (VkResult result = device.functions->vkCreateGraphicsPipelines(device.handle, cache, 1, &info, nullptr, &pipeline);
        result != VK_SUCCESS) {
        return std::unexpected(vk_error_text("create a pipeline", result));
    }
    return OwnedPipeline(device, pipeline);
}

}  // namespace orvane_gpu::raster::vulkan
