/*
 * Records draws into the current command buffer, inside dynamic rendering passes on surface images
 * or on their copies. begin_rendering opens a pass on the surfaces themselves; end_render_pass
 * closes it and then records the waiting in-between draws in passes on the copies. record_draw
 * compares each draw with the cached RecordingState and emits only what changed. The
 * barrier_needed flag is shared by all of them: passes raise it, and pipeline_barrier turns it
 * into one full barrier, which must be recorded between passes. The small functions in the middle
 * translate packed register-like words into Vulkan enums.
 */
#include "orvane_gpu/raster/vulkan/pass.h"

#include <cstring>
#include <vector>

#include "orvane_gpu/raster/vulkan/rasterizer.h"

namespace orvane_gpu::raster::vulkan {

namespace {

// The tags keep an image and a buffer descriptor from comparing equal when their other words
// match, and tell record_draw which info structure to fill.
constexpr std::uint8_t tag_image = 1;
constexpr std::uint8_t tag_buffer = 2;

// Vulkan's non-dispatchable handles are pointers on 64-bit targets and plain 64-bit integers on
// others. This overload takes the pointers and the constrained template below takes the integers,
// so descriptors can be compared as numbers on both.
std::uint64_t handle_word(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }
template <class Handle>
std::uint64_t handle_word(Handle handle)
    requires(!std::is_pointer_v<Handle>)
{
    return static_cast<std::uint64_t>(handle);
}

// Begins a pass on the given views over the colour surface's scaled extent.
void begin_on(VulkanRasterizer& r, VkImageView color, VkImageView depth, std::size_t color_surface) {
    // In-between passes are counted too, since both kinds of pass come through here.
    r.current.counts.render_passes += 1;
    VkRenderingAttachmentInfo color_attachment{};
    color_attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    color_attachment.imageView = color;
    color_attachment.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    color_attachment.resolveMode = VK_RESOLVE_MODE_NONE;
    // Loading and storing keeps the contents from one pass to the next, so a pass can be closed
    // and reopened on the same target without losing pixels.
    color_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    color_attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingAttachmentInfo depth_attachment = color_attachment;
    depth_attachment.imageView = depth;

    const VulkanSurface& surface = r.surface_objects[color_surface];
    VkRenderingInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    // A 400x240 surface at scale 3 gives an area of 1200x720. The area comes from the colour
    // surface alone, so a depth image must be at least as large.
    info.renderArea = {{0, 0}, {surface.width * r.scale, surface.height * r.scale}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &color_attachment;
    // Depth and stencil use the same view, so the depth image must have a format that holds both.
    // Without depth, both pointers stay null.
    if (depth != VK_NULL_HANDLE) {
        info.pDepthAttachment = &depth_attachment;
        info.pStencilAttachment = &depth_attachment;
    }
    // Raised already at the start, because the pass will write its attachments and whatever
    // follows must wait for those writes.
    r.barrier_needed = true;
    r.gpu.device.functions->vkCmdBeginRendering(r.current.command_buffer, &info);
}

// The in-between draws waiting, in passes on the targets' copies; a draw
// whose target has no copy is left out and closes the group.
void record_in_between(VulkanRasterizer& r) {
    // Works on a local list, leaving the rasteriser's own list empty while the draws are being
    // recorded.
    std::vector<InBetweenDraw> draws = std::move(r.in_between_draws);
    r.in_between_draws.clear();
    const VolkDeviceTable& f = *r.gpu.device.functions;
    // The open group is kept here rather than in r.recording.pass, so an in-between pass is never
    // mistaken for a normal one by end_render_pass.
    std::optional<OpenPass> group;
    auto close_group = [&] {
        if (!group) return;
        f.vkCmdEndRendering(r.current.command_buffer);
        group.reset();
        r.barrier_needed = true;
    };
    for (const InBetweenDraw& draw : draws) {
        // Each index is checked against the list before its surface is looked at. The depth index
        // counts only when the draw has depth.
        const bool missing =
            draw.color >= r.surface_objects.size() || !r.surface_objects[draw.color].copy ||
            (draw.has_depth && (draw.depth >= r.surface_objects.size() || !r.surface_objects[draw.depth].copy));
        if (missing) {
            close_group();
            continue;
        }
        // Neighbouring draws on the same targets share a pass: targets A, A, B, A take three
        // passes, since the order is kept. A depth index left over in a draw without depth does
        // not split a group.
        const bool same = group && group->color == draw.color && group->has_depth == draw.has_depth &&
                          (!draw.has_depth || group->depth == draw.depth);
        if (!same) {
            close_group();
            // Has to stand between closing one group and beginning the next, so that the new pass
            // sees what earlier work wrote.
            pipeline_barrier(r);
            const VkImageView depth = draw.has_depth ? r.surface_objects[draw.depth].copy->view.get() : VK_NULL_HANDLE;
            begin_on(r, r.surface_objects[draw.color].copy->view.get(), depth, draw.color);
            group = OpenPass{draw.color, draw.has_depth, draw.depth};
        }
        // Uses the same cached state as normal draws, so bindings set before this pass are not
        // repeated in it.
        record_draw(r, draw);
    }
    close_group();
    // Hands the vector's storage back for the next round, then empties it. Draws that were left
    // out are dropped as well, not kept for later.
    r.in_between_draws = std::move(draws);
    r.in_between_draws.clear();
}

// The fourth word repeats the layout that images keep for their whole life, so it never causes a
// difference between two image descriptors.
BoundDescriptor image_descriptor(VkSampler sampler, VkImageView view) {
    return {tag_image, handle_word(sampler), handle_word(view), VK_IMAGE_LAYOUT_GENERAL};
}

BoundDescriptor buffer_descriptor(VkBuffer buffer, std::uint64_t offset, std::uint64_t range) {
    return {tag_buffer, handle_word(buffer), offset, range};
}

template <class T>
bool differs(const std::optional<T>& set, const T& value) {
    // A value that was never set counts as different, which forces the first set. The comparison
    // is by bytes, as the Vulkan structures have no equality operator; 0.0 and -0.0 therefore
    // differ, which costs only a repeated command.
    return !set || std::memcmp(&*set, &value, sizeof(T)) != 0;
}

}  // namespace

// The codes are ordered differently from Vulkan's enum, so a cast would be wrong: 1 means ALWAYS
// here but LESS in Vulkan. Only the low three bits count, which keeps the index within the table
// and lets callers pass an unmasked shift.
VkCompareOp stencil_compare(std::uint32_t function) {
    constexpr VkCompareOp table[8] = {VK_COMPARE_OP_NEVER,    VK_COMPARE_OP_ALWAYS,           VK_COMPARE_OP_EQUAL,
                                      VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_LESS,            VK_COMPARE_OP_LESS_OR_EQUAL,
                                      VK_COMPARE_OP_GREATER,   VK_COMPARE_OP_GREATER_OR_EQUAL};
    return table[function & 7];
}

VkBlendFactor blend_factor(std::uint32_t code) {
    code &= 0xF;
    // Codes 0 to 14 have the same values as Vulkan's factors. In Vulkan 15 is a dual-source
    // factor, so it is replaced by ONE.
    return code == 15 ? VK_BLEND_FACTOR_ONE : static_cast<VkBlendFactor>(code);
}

VkBlendOp blend_operation(std::uint32_t code) {
    code &= 7;
    // Codes 0 to 4 match Vulkan's add, subtract, reverse subtract, min and max; 5 to 7 fall back
    // to add.
    return code > 4 ? VK_BLEND_OP_ADD : static_cast<VkBlendOp>(code);
}

// Unpacks the operations from bits 0 and 8 and the factors from bits 16, 20, 24 and 28; the
// helpers mask off the higher bits. The word 0x76760000 gives add for both operations, source
// alpha (6) as both source factors and one minus source alpha (7) as both destination factors.
VkColorBlendEquationEXT blend_equation(std::uint32_t word) {
    VkColorBlendEquationEXT equation{};
    equation.colorBlendOp = blend_operation(word);
    equation.alphaBlendOp = blend_operation(word >> 8);
    equation.srcColorBlendFactor = blend_factor(word >> 16);
    equation.dstColorBlendFactor = blend_factor(word >> 20);
    equation.srcAlphaBlendFactor = blend_factor(word >> 24);
    equation.dstAlphaBlendFactor = blend_factor(word >> 28);
    return equation;
}

VkLogicOp logic_operation(std::uint32_t code) {
    constexpr VkLogicOp table[16] = {
        VK_LOGIC_OP_CLEAR,        VK_LOGIC_OP_AND,        VK_LOGIC_OP_AND_REVERSE,  VK_LOGIC_OP_COPY,
        VK_LOGIC_OP_SET,          VK_LOGIC_OP_COPY_INVERTED, VK_LOGIC_OP_NO_OP,     VK_LOGIC_OP_INVERT,
        VK_LOGIC_OP_NAND,         VK_LOGIC_OP_OR,         VK_LOGIC_OP_NOR,          VK_LOGIC_OP_XOR,
        VK_LOGIC_OP_EQUIVALENT,   VK_LOGIC_OP_AND_INVERTED, VK_LOGIC_OP_OR_REVERSE, VK_LOGIC_OP_OR_INVERTED,
    };
    // Codes beyond the table become COPY, which passes the source through unchanged. This includes
    // 255, the value record_draw treats as no logic operation.
    return code < 16 ? table[code] : VK_LOGIC_OP_COPY;
}

// Can be called with no pass open; waiting in-between draws are still recorded then.
void end_render_pass(VulkanRasterizer& r) {
    if (r.recording.pass) {
        r.gpu.device.functions->vkCmdEndRendering(r.current.command_buffer);
        r.recording.pass.reset();
        r.barrier_needed = true;
    }
    // Must follow the closing above, because a command buffer cannot have two rendering passes
    // open at once.
    if (!r.in_between_draws.empty()) record_in_between(r);
}

// Does nothing until a pass has raised the flag again, so repeated calls record one barrier. Call
// it only while no pass is open.
void pipeline_barrier(VulkanRasterizer& r) {
    if (!r.barrier_needed) return;
    r.barrier_needed = false;
    r.current.counts.barriers += 1;
    VkMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    // A global barrier over all stages, so nobody has to track which image or buffer was written.
    // Only writes are named as the source, since earlier reads leave nothing to make available.
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    r.gpu.device.functions->vkCmdPipelineBarrier2(r.current.command_buffer, &dependency);
}

// Any open pass must be ended first, and any barrier recorded, as neither is done here. The depth
// index is not used to look up a surface when has_depth is false.
void begin_rendering(VulkanRasterizer& r, std::size_t color, bool has_depth, std::size_t depth) {
    const VkImageView depth_view = has_depth ? r.surface_objects[depth].image.view.get() : VK_NULL_HANDLE;
    begin_on(r, r.surface_objects[color].image.view.get(), depth_view, color);
    // Remembering the pass is what lets end_render_pass know there is one to close.
    r.recording.pass = OpenPass{color, has_depth, depth};
}

// Must be called inside a rendering pass. The cache in r.recording describes this command buffer
// only: Vulkan carries no bindings or dynamic state into a new one, so a stale cache would wrongly
// skip commands.
void record_draw(VulkanRasterizer& r, const QueuedDraw& draw) {
    const VolkDeviceTable& f = *r.gpu.device.functions;
    const VkCommandBuffer commands = r.current.command_buffer;
    RecordingState& state = r.recording;

    // 1. Descriptors, written only where they changed in this batch.
    const VkBuffer batch_buffer = r.current.buffer.buffer.get();
    // The infos are indexed by binding and the writes are packed from 0 up to count. The writes
    // point into these arrays, which therefore have to live until the push at the end.
    std::array<VkDescriptorImageInfo, descriptor_bindings> images{};
    std::array<VkDescriptorBufferInfo, descriptor_bindings> buffers{};
    std::array<VkWriteDescriptorSet, descriptor_bindings> writes{};
    std::uint32_t count = 0;
    auto write = [&](std::uint32_t binding, const BoundDescriptor& descriptor, VkDescriptorType type) {
        // Pushed descriptors stay in place for later draws, so an unchanged one can be skipped.
        if (state.descriptors[binding] == descriptor) return;
        state.descriptors[binding] = descriptor;
        // The destination set stays null, as Vulkan ignores it for pushed descriptors.
        VkWriteDescriptorSet& entry = writes[count++];
        entry.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        entry.dstBinding = binding;
        entry.dstArrayElement = 0;
        entry.descriptorCount = 1;
        entry.descriptorType = type;
        if (descriptor.tag == tag_image) {
            images[binding] = {reinterpret_cast<VkSampler>(descriptor.first),
                               reinterpret_cast<VkImageView>(descriptor.second), VK_IMAGE_LAYOUT_GENERAL};
            entry.pImageInfo = &images[binding];
        } else {
            buffers[binding] = {reinterpret_cast<VkBuffer>(descriptor.first), descriptor.second, descriptor.third};
            entry.pBufferInfo = &buffers[binding];
        }
    };
    for (std::uint32_t unit = 0; unit < 3; ++unit)
        write(unit, image_descriptor(draw.samplers[unit], draw.views[unit]), VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
    // The buffer is usually the same as for the last draw, but a new offset is enough to make the
    // descriptor differ and be pushed again.
    write(3, buffer_descriptor(batch_buffer, draw.draw_offset, draw_block_bytes), VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    write(4, buffer_descriptor(batch_buffer, draw.tables_offset, tables_bytes), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    // A draw shaded on the CPU leaves bindings 5 to 7 as they were, in the command buffer and in
    // the cache alike, so a later draw on another path still compares correctly.
    if (draw.path != VertexPath::CpuShaded) {
        write(5, buffer_descriptor(batch_buffer, draw.program.offset, draw.program.size),
              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        write(6, buffer_descriptor(batch_buffer, draw.shading.offset, draw.shading.size),
              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        // The inputs can live in the long-lived storage buffer or in this batch's own; the offset
        // is relative to whichever is chosen.
        const VkBuffer inputs = draw.inputs_in_storage ? r.storage_buffer.buffer.get() : batch_buffer;
        write(7, buffer_descriptor(inputs, draw.inputs.offset, draw.inputs.size), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    }
    write(8, image_descriptor(draw.cube_sampler, draw.cube_view), VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);

    // 2. The pipeline.
    if (state.pipeline != draw.pipeline) {
        f.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, draw.pipeline);
        state.pipeline = draw.pipeline;
    }

    // 3. Dynamic state.
    if (differs(state.viewport, draw.viewport)) {
        f.vkCmdSetViewport(commands, 0, 1, &draw.viewport);
        state.viewport = draw.viewport;
    }
    if (state.cull_mode != draw.cull_mode) {
        // Only two bits are passed on, but the whole value is compared and cached.
        f.vkCmdSetCullMode(commands, static_cast<VkCullModeFlags>(draw.cull_mode & 3));
        state.cull_mode = draw.cull_mode;
    }
    if (state.topology != draw.topology) {
        f.vkCmdSetPrimitiveTopology(commands, draw.topology);
        state.topology = draw.topology;
    }
    if (differs(state.scissor, draw.scissor)) {
        f.vkCmdSetScissor(commands, 0, 1, &draw.scissor);
        state.scissor = draw.scissor;
    }
    if (state.depth_test != draw.depth_test) {
        f.vkCmdSetDepthTestEnable(commands, draw.depth_test ? VK_TRUE : VK_FALSE);
        state.depth_test = draw.depth_test;
    }
    if (state.depth_compare != draw.depth_compare) {
        f.vkCmdSetDepthCompareOp(commands, draw.depth_compare);
        state.depth_compare = draw.depth_compare;
    }
    if (state.depth_write != draw.depth_write) {
        f.vkCmdSetDepthWriteEnable(commands, draw.depth_write ? VK_TRUE : VK_FALSE);
        state.depth_write = draw.depth_write;
    }
    if (differs(state.blend_constants, draw.blend_constants)) {
        f.vkCmdSetBlendConstants(commands, draw.blend_constants.data());
        state.blend_constants = draw.blend_constants;
    }

    // 4. Stencil.
    const StencilSetting stencil{draw.stencil_test, draw.stencil_test_word, draw.stencil_operation_word,
                                 draw.depth_writes_allowed};
    // The setting includes depth_writes_allowed because it also gates the stencil write mask: a
    // change in it alone has to set the stencil state again.
    if (state.stencil != stencil) {
        constexpr VkStencilFaceFlags both = VK_STENCIL_FACE_FRONT_AND_BACK;
        const std::uint32_t test = draw.stencil_test_word;
        const std::uint32_t operation = draw.stencil_operation_word;
        f.vkCmdSetStencilTestEnable(commands, draw.stencil_test ? VK_TRUE : VK_FALSE);
        // Vulkan takes the operations as fail, pass, depth fail, while the word holds depth fail
        // in the middle. The word 0x210 gives keep on fail, zero on depth fail and replace on
        // pass.
        f.vkCmdSetStencilOp(commands, both, static_cast<VkStencilOp>(operation & 7),
                            static_cast<VkStencilOp>((operation >> 8) & 7),
                            static_cast<VkStencilOp>((operation >> 4) & 7), stencil_compare(test >> 4));
        // With the test word 0xFF01FF10 the compare mask is 0xFF, the write mask 0xFF, the
        // reference 1 and the function code 1, ALWAYS. The compare mask needs no masking, as the
        // shift leaves only eight bits.
        f.vkCmdSetStencilCompareMask(commands, both, test >> 24);
        f.vkCmdSetStencilWriteMask(commands, both, draw.depth_writes_allowed ? (test >> 8) & 0xFF : 0);
        f.vkCmdSetStencilReference(commands, both, (test >> 16) & 0xFF);
        state.stencil = stencil;
    }

    // 5. Blending, when it is dynamic state.
    if (r.dynamic_blend) {
        // The word counts as 0 while blending is off, so draws that differ only in an unused blend
        // word do not set the state again.
        const BlendSetting blend{draw.blend, draw.blend ? draw.blend_word : 0, draw.color_write_mask & 0xF};
        if (state.blend != blend) {
            const VkBool32 enable = draw.blend ? VK_TRUE : VK_FALSE;
            const VkColorBlendEquationEXT equation = blend_equation(blend.word);
            const VkColorComponentFlags mask = blend.write_mask;
            r.dynamic_state.set_blend_enable(commands, 0, 1, &enable);
            r.dynamic_state.set_blend_equation(commands, 0, 1, &equation);
            r.dynamic_state.set_write_mask(commands, 0, 1, &mask);
            state.blend = blend;
        }
    }

    // 6. The logic operation, likewise.
    if (r.dynamic_logic_op && state.logic_op != draw.logic_op) {
        // 255 means the logic operation is off. A valid operation is still set then, because
        // logic_operation turns 255 into COPY.
        r.dynamic_state.set_logic_op_enable(commands, draw.logic_op != 255 ? VK_TRUE : VK_FALSE);
        r.dynamic_state.set_logic_op(commands, logic_operation(draw.logic_op));
        state.logic_op = draw.logic_op;
    }

    // 7. The descriptors.
    if (count > 0)
        r.push_descriptor_set(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline_layout.get(), 0, count,
                              writes.data());

    // 8, 9. The draw.
    r.current.counts.draws += 1;
    // The first two paths bind no vertex buffer; their data reaches the shader through the storage
    // descriptors 5 to 7. All paths draw a single instance.
    switch (draw.path) {
    case VertexPath::Arrays: f.vkCmdDraw(commands, draw.count, 1, 0, 0); break;
    case VertexPath::IndexedArrays:
        f.vkCmdBindIndexBuffer(commands, batch_buffer, draw.index_offset,
                               draw.wide_indices ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
        f.vkCmdDrawIndexed(commands, draw.count, 1, 0, 0, 0);
        break;
    // Vertices and indices both come from the batch buffer, at separate offsets. The indices are
    // always 32 bits wide here, whatever wide_indices says.
    case VertexPath::CpuShaded: {
        const VkDeviceSize offset = draw.vertex_offset;
        f.vkCmdBindVertexBuffers(commands, 0, 1, &batch_buffer, &offset);
        f.vkCmdBindIndexBuffer(commands, batch_buffer, draw.index_offset, VK_INDEX_TYPE_UINT32);
        f.vkCmdDrawIndexed(commands, draw.count, 1, 0, 0, 0);
        break;
    }
    }
}

}  // namespace orvane_gpu::raster::vulkan
