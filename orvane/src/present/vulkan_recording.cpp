// One frame's commands: the overlay's uploads, the screens' pending copies,
// then inside the render pass every screen quad and the overlay over them.
#include "orvane/present/vulkan_presenter.h"

namespace orvane::present {

namespace {

// The staging buffer of this frame into the slot's image, left for the
// screen programs to read.
void record_copy(const VolkDeviceTable& f, VkCommandBuffer commands, const ScreenSlot& slot, std::uint32_t frame) {
    // Both branches end in the transfer-destination layout. An initialized slot was left in the
    // shader-read layout by an earlier copy, so the barrier waits for fragment programs still
    // sampling it. A new image has no contents to keep and no earlier reader, hence the undefined
    // layout and the empty source access. The slot is const here, so initialized and copy_pending
    // are still unchanged after recording.
    if (slot.initialized)
        record_image_barrier(f, commands, slot.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                             VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT);
    else
        record_image_barrier(f, commands, slot.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT);
    // A row length and image height left at zero tell Vulkan that the rows are tightly packed. A
    // 400 by 240 picture is therefore read as 240 rows of 1600 bytes, 384000 in all, which is the
    // size make_slot asks for.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {slot.width, slot.height, 1};
    f.vkCmdCopyBufferToImage(commands, slot.staging[frame].buffer, slot.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             1, &copy);
    // Without this barrier the fragment programs could sample before the copy lands. The final
    // layout must also be the one named in the descriptor that make_slot writes.
    record_image_barrier(f, commands, slot.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
}

// The slot a quad shows: 0 for the top screen's left eye and for both eyes,
// 2 for the right eye alone, 1 for the bottom screen.
std::uint32_t source_slot(QuadKind kind) {
    switch (kind) {
        case QuadKind::TopRight: return 2;
        case QuadKind::Bottom: return 1;
        case QuadKind::TopLeft:
        case QuadKind::TopStereo: break;
    }
    return 0;
}

}  // namespace

// Records into the objects of p.frame_index, so prepare_screen_slot and write_stereo_set must
// already have run for that same index: they write the descriptor sets bound below. Copies and
// barriers come before the render pass because Vulkan does not allow transfer commands inside one.
// An early error return leaves the command buffer begun but not ended.
std::expected<void, std::string> record_present(VulkanPresenter& p, VkCommandBuffer commands,
                                                VkFramebuffer framebuffer, OverlayPainter* painter,
                                                const OverlayFrame& overlay,
                                                const std::array<ScreenSource, screen_slots>& sources,
                                                bool right_eye_present) {
    const VolkDeviceTable& f = p.device->functions();
    const VkExtent2D extent = p.swapchain.extent;
    const FrameObjects& frame = p.frames[p.frame_index];

    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult result = f.vkBeginCommandBuffer(commands, &begin); result != VK_SUCCESS)
        return std::unexpected(step_failure("begin command buffer", result));

    // A null painter means a frame without an overlay; both this step and the final draw are then
    // skipped.
    if (painter)
        if (auto uploaded = upload_overlay(*painter, commands, p.frame_index, overlay); !uploaded) return uploaded;

    // Every slot with a pending copy is recorded, even if no quad ends up showing it this frame.
    for (const ScreenSlot& slot : p.slots)
        if (slot.copy_pending) record_copy(f, commands, slot, p.frame_index);

    // The rasterizer's earlier work on the same queue, visible to the
    // screen programs.
    bool from_gpu = false;
    // One GPU surface among the sources is enough to need the barrier below. Pictures from the CPU
    // are already covered by the barriers in record_copy.
    for (const ScreenSource& source : sources) from_gpu |= source.kind == ScreenSource::Kind::GpuSurface;
    if (from_gpu) {
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        // The source side names all stages and any memory write, so this code need not know how
        // the surface was drawn. It changes no layout: the surface stays in the general layout
        // that image_info declares for it.
        barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        f.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                               1, &barrier, 0, nullptr, 0, nullptr);
    }

    VkClearValue clear{};
    // Opaque black remains wherever no quad is drawn, including the place of a screen skipped
    // below for want of a source.
    clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = p.render_pass;
    pass.framebuffer = framebuffer;
    pass.renderArea = {{0, 0}, extent};
    pass.clearValueCount = 1;
    pass.pClearValues = &clear;
    f.vkCmdBeginRenderPass(commands, &pass, VK_SUBPASS_CONTENTS_INLINE);

    // Turns the option's numeric value into degrees, so 3 becomes 270. The order of the
    // enumerators therefore matters.
    const std::int32_t orientation = static_cast<std::int32_t>(p.options.orientation) * 90;
    for (const ScreenQuad& quad : compose_screens(extent.width, extent.height, p.options, right_eye_present)) {
        const std::uint32_t slot = source_slot(quad.kind);
        const ScreenSource& source = sources[slot];
        const bool stereo = quad.kind == QuadKind::TopStereo;
        if (source.kind == ScreenSource::Kind::None) continue;
        // A stereo quad samples both eyes, and write_stereo_set leaves the set unwritten when
        // either is absent, so drawing here would bind stale descriptors.
        if (stereo && sources[2].kind == ScreenSource::Kind::None) continue;

        ScreenPush push;
        push.area = source.area;
        push.bounds = source.bounds;
        push.mode = filter_mode(p.options.filter);
        const ScreenPipeline* pipeline = &p.screen_pipeline;
        // A CPU picture uses the set written once when its slot was made. A GPU surface may bring
        // another view each frame, so it has one set per frame in flight, which can be rewritten
        // while another frame is still being drawn.
        VkDescriptorSet set = source.kind == ScreenSource::Kind::CpuImage ? p.slots[slot].descriptor_set
                                                                          : frame.screen_sets[slot];
        std::uint32_t push_size = screen_push_size;
        if (stereo) {
            // Anaglyph is sent as 1 and any other stereo mode as 2. These fields reach the shader
            // only through the larger stereo_push_size; a plain quad pushes just the first
            // screen_push_size bytes.
            push.stereo = p.options.stereo == settings::StereoMode::Anaglyph ? 1 : 2;
            push.swap = p.options.swap_eyes ? 1 : 0;
            push.right_area = sources[2].area;
            push.right_bounds = sources[2].bounds;
            pipeline = &p.stereo_pipeline;
            set = frame.stereo_set;
            push_size = stereo_push_size;
        }
        const VkViewport viewport{quad.x, quad.y, quad.width, quad.height, 0.0f, 1.0f};
        f.vkCmdSetViewport(commands, 0, 1, &viewport);
        const VkRect2D scissor = quad_scissor(quad, extent);
        f.vkCmdSetScissor(commands, 0, 1, &scissor);
        f.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
        f.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->layout, 0, 1, &set, 0,
                                  nullptr);
        // The vertex stage gets four bytes at offset 0 and the fragment stage gets its block at
        // screen_push_offset. Both must agree with the ranges declared in the pipeline layout.
        f.vkCmdPushConstants(commands, pipeline->layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof orientation,
                             &orientation);
        f.vkCmdPushConstants(commands, pipeline->layout, VK_SHADER_STAGE_FRAGMENT_BIT, screen_push_offset, push_size,
                             &push);
        // No vertex buffer is bound, so the vertex program has to make the three corners itself.
        // The viewport places that one triangle on the quad.
        f.vkCmdDraw(commands, 3, 1, 0, 0);
    }

    if (painter) draw_overlay(*painter, commands, p.frame_index, overlay, extent.width, extent.height);
    f.vkCmdEndRenderPass(commands);
    // The vkCmd calls return nothing, so an error met while recording first shows up here.
    if (VkResult result = f.vkEndCommandBuffer(commands); result != VK_SUCCESS)
        return std::unexpected(step_failure("end command buffer", result));
    return {};
}

}  // namespace orvane::present
