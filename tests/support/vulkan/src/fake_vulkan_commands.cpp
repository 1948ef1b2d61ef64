// The fake driver's commands: each recorded call is counted and appended
// to the events as "record <name>", followed by the arguments a test
// tells paths apart by (counts, handles, masks, the blend equation), so
// the events show what a command buffer would hold, in order.
#include <string>

#include "fake_vulkan_internal.h"

namespace testkit::fake_vulkan {

namespace {

// Counts the call first, then builds one event by appending each word with a leading space, so
// record("vkCmdDraw", 3) gives "record vkCmdDraw 3". The words go through std::to_string, which
// prints a float with six decimals: a viewport width of 640 reads "640.000000". Tests compare this
// text, so changing a word's type can change the event.
template <class... Words>
void record(std::string_view function, const Words&... words) {
    current->called(function);
    std::string event = "record " + std::string(function);
    ((event += " " + std::to_string(words)), ...);
    current->events.push_back(std::move(event));
}

// Lets a handle be passed to record() as a number, the same one handle_text prints, so events and
// `commands` agree. It takes a pointer, which non-dispatchable handles such as VkImage are only on
// 64-bit targets.
std::uint64_t word(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// A presented frame's commands as text; see fake_vulkan_present.cpp.
void command(std::string text) { current->commands.push_back(std::move(text)); }

// Counts commands, not the barriers inside the dependency info: one call carrying three image
// barriers adds one to `barriers`.
VKAPI_ATTR void VKAPI_CALL pipeline_barrier2(VkCommandBuffer, const VkDependencyInfo*) {
    ++current->barriers;
    record("vkCmdPipelineBarrier2");
}

// The clear colour and the ranges stay out of the event, so two clears of one image to different
// colours read the same.
VKAPI_ATTR void VKAPI_CALL clear_color_image(VkCommandBuffer, VkImage image, VkImageLayout, const VkClearColorValue*,
                                             std::uint32_t, const VkImageSubresourceRange*) {
    record("vkCmdClearColorImage", word(image));
}

// Also "copy buffer B to image I WxH" in `commands` for each region.
VKAPI_ATTR void VKAPI_CALL copy_buffer_to_image(VkCommandBuffer, VkBuffer buffer, VkImage image, VkImageLayout,
                                                std::uint32_t count, const VkBufferImageCopy* regions) {
    // One event per call, whatever the number of regions; a count of 0 still leaves this event but
    // adds nothing to `commands`.
    record("vkCmdCopyBufferToImage", word(image), count);
    // Only the width and height of a region are kept, not its offsets or mip level. A 64x32 region
    // from buffer 7 to image 9 reads "copy buffer 7 to image 9 64x32".
    for (std::uint32_t i = 0; i < count; ++i)
        command("copy buffer " + handle_text(buffer) + " to image " + handle_text(image) + " " +
                std::to_string(regions[i].imageExtent.width) + "x" + std::to_string(regions[i].imageExtent.height));
}

VKAPI_ATTR void VKAPI_CALL copy_image_to_buffer(VkCommandBuffer, VkImage image, VkImageLayout, VkBuffer,
                                                std::uint32_t count, const VkBufferImageCopy*) {
    // Names the source image and the number of regions; the destination buffer is not in the
    // event, and nothing is copied, so a test that reads the buffer back must fill it itself.
    record("vkCmdCopyImageToBuffer", word(image), count);
}

VKAPI_ATTR void VKAPI_CALL copy_image(VkCommandBuffer, VkImage from, VkImageLayout, VkImage to, VkImageLayout,
                                      std::uint32_t, const VkImageCopy*) {
    // Source before destination, the same order as blit_image, so the two events differ only by
    // name.
    record("vkCmdCopyImage", word(from), word(to));
}

VKAPI_ATTR void VKAPI_CALL blit_image(VkCommandBuffer, VkImage from, VkImageLayout, VkImage to, VkImageLayout,
                                      std::uint32_t, const VkImageBlit*, VkFilter) {
    record("vkCmdBlitImage", word(from), word(to));
}

// The colour view, the depth view (0 without) and the render area.
VKAPI_ATTR void VKAPI_CALL begin_rendering(VkCommandBuffer, const VkRenderingInfo* info) {
    // Vulkan allows both a missing depth attachment and an attachment with a null view; either way
    // the event shows 0.
    const std::uint64_t depth = info->pDepthAttachment != nullptr ? word(info->pDepthAttachment->imageView) : 0;
    // Reads the first colour attachment without looking at the count, so the caller must supply at
    // least one. The offset of the render area is left out.
    record("vkCmdBeginRendering", word(info->pColorAttachments[0].imageView), depth, info->renderArea.extent.width,
           info->renderArea.extent.height);
}

VKAPI_ATTR void VKAPI_CALL end_rendering(VkCommandBuffer) { record("vkCmdEndRendering"); }

// The number of writes and their bindings.
VKAPI_ATTR void VKAPI_CALL push_descriptor_set(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, std::uint32_t,
                                               std::uint32_t count, const VkWriteDescriptorSet* writes) {
    // record() takes a number of words fixed at compile time, while the number of writes is known
    // only here, so the event is put together by hand in the same form. Two writes to bindings 0
    // and 3 give "record vkCmdPushDescriptorSetKHR 2 0 3".
    std::string bindings;
    for (std::uint32_t i = 0; i < count; ++i) bindings += " " + std::to_string(writes[i].dstBinding);
    current->called("vkCmdPushDescriptorSetKHR");
    current->events.push_back("record vkCmdPushDescriptorSetKHR " + std::to_string(count) + bindings);
}

VKAPI_ATTR void VKAPI_CALL push_descriptor_set_with_template(VkCommandBuffer, VkDescriptorUpdateTemplate,
                                                             VkPipelineLayout, std::uint32_t, const void*) {
    // The layout of the data is described by the template, which arrives here only as a handle, so
    // no bindings can be listed as push_descriptor_set does.
    record("vkCmdPushDescriptorSetWithTemplateKHR");
}

// Also "bind pipeline P".
VKAPI_ATTR void VKAPI_CALL bind_pipeline(VkCommandBuffer, VkPipelineBindPoint, VkPipeline pipeline) {
    record("vkCmdBindPipeline", word(pipeline));
    command("bind pipeline " + handle_text(pipeline));
}

// Also the viewport in `viewports`.
VKAPI_ATTR void VKAPI_CALL set_viewport(VkCommandBuffer, std::uint32_t, std::uint32_t, const VkViewport* viewport) {
    // All four words are floats and print with decimals, negative heights included, which is how a
    // flipped viewport shows up.
    record("vkCmdSetViewport", viewport->x, viewport->y, viewport->width, viewport->height);
    // Keeps the whole structure, including the depth range the event leaves out. Only the first
    // viewport is stored, even when the call sets several.
    current->viewports.push_back(viewport[0]);
}

// Also "scissor X Y W H".
VKAPI_ATTR void VKAPI_CALL set_scissor(VkCommandBuffer, std::uint32_t, std::uint32_t, const VkRect2D* scissor) {
    // The offset is signed and the extent is not, so an offset of -4 appears as "-4" in both the
    // event and the command.
    record("vkCmdSetScissor", scissor->offset.x, scissor->offset.y, scissor->extent.width, scissor->extent.height);
    command("scissor " + std::to_string(scissor->offset.x) + " " + std::to_string(scissor->offset.y) + " " +
            std::to_string(scissor->extent.width) + " " + std::to_string(scissor->extent.height));
}

VKAPI_ATTR void VKAPI_CALL set_cull_mode(VkCommandBuffer, VkCullModeFlags mode) { record("vkCmdSetCullMode", mode); }

VKAPI_ATTR void VKAPI_CALL set_topology(VkCommandBuffer, VkPrimitiveTopology topology) {
    record("vkCmdSetPrimitiveTopology", static_cast<int>(topology));
}

VKAPI_ATTR void VKAPI_CALL set_depth_test(VkCommandBuffer, VkBool32 on) { record("vkCmdSetDepthTestEnable", on); }

VKAPI_ATTR void VKAPI_CALL set_depth_compare(VkCommandBuffer, VkCompareOp op) {
    record("vkCmdSetDepthCompareOp", static_cast<int>(op));
}

VKAPI_ATTR void VKAPI_CALL set_depth_write(VkCommandBuffer, VkBool32 on) { record("vkCmdSetDepthWriteEnable", on); }

// The four constants are not in the event; a test can see that they were set and when, but not
// their values.
VKAPI_ATTR void VKAPI_CALL set_blend_constants(VkCommandBuffer, const float*) { record("vkCmdSetBlendConstants"); }

VKAPI_ATTR void VKAPI_CALL set_stencil_test(VkCommandBuffer, VkBool32 on) { record("vkCmdSetStencilTestEnable", on); }

// Fail, pass, depth-fail and compare.
VKAPI_ATTR void VKAPI_CALL set_stencil_op(VkCommandBuffer, VkStencilFaceFlags, VkStencilOp fail, VkStencilOp pass,
                                          VkStencilOp depth_fail, VkCompareOp compare) {
    // The face mask is dropped, so setting front and back separately gives two events that only
    // their order tells apart.
    record("vkCmdSetStencilOp", static_cast<int>(fail), static_cast<int>(pass), static_cast<int>(depth_fail),
           static_cast<int>(compare));
}

VKAPI_ATTR void VKAPI_CALL set_stencil_compare_mask(VkCommandBuffer, VkStencilFaceFlags, std::uint32_t mask) {
    record("vkCmdSetStencilCompareMask", mask);
}

VKAPI_ATTR void VKAPI_CALL set_stencil_write_mask(VkCommandBuffer, VkStencilFaceFlags, std::uint32_t mask) {
    record("vkCmdSetStencilWriteMask", mask);
}

VKAPI_ATTR void VKAPI_CALL set_stencil_reference(VkCommandBuffer, VkStencilFaceFlags, std::uint32_t reference) {
    record("vkCmdSetStencilReference", reference);
}

VKAPI_ATTR void VKAPI_CALL set_blend_enable(VkCommandBuffer, std::uint32_t, std::uint32_t, const VkBool32* on) {
    // Only the first attachment's flag is recorded, and the call must cover at least one
    // attachment. The same holds for the equation and the write mask below.
    record("vkCmdSetColorBlendEnableEXT", *on);
}

// Source and destination colour factors, colour operation, then alpha's.
VKAPI_ATTR void VKAPI_CALL set_blend_equation(VkCommandBuffer, std::uint32_t, std::uint32_t,
                                              const VkColorBlendEquationEXT* e) {
    // The numbers are the Vulkan enum values. Ordinary alpha blending with source alpha, one minus
    // source alpha and add, then one, zero and add for alpha, ends in "6 7 0 1 0 0".
    record("vkCmdSetColorBlendEquationEXT", static_cast<int>(e->srcColorBlendFactor),
           static_cast<int>(e->dstColorBlendFactor), static_cast<int>(e->colorBlendOp),
           static_cast<int>(e->srcAlphaBlendFactor), static_cast<int>(e->dstAlphaBlendFactor),
           static_cast<int>(e->alphaBlendOp));
}

VKAPI_ATTR void VKAPI_CALL set_write_mask(VkCommandBuffer, std::uint32_t, std::uint32_t,
                                          const VkColorComponentFlags* mask) {
    // The mask is a sum of bits, red 1, green 2, blue 4 and alpha 8, so writing all channels reads
    // 15.
    record("vkCmdSetColorWriteMaskEXT", *mask);
}

VKAPI_ATTR void VKAPI_CALL set_logic_op_enable(VkCommandBuffer, VkBool32 on) { record("vkCmdSetLogicOpEnableEXT", on); }

VKAPI_ATTR void VKAPI_CALL set_logic_op(VkCommandBuffer, VkLogicOp op) {
    record("vkCmdSetLogicOpEXT", static_cast<int>(op));
}

// Also "bind vertex buffer B at O" for each buffer.
VKAPI_ATTR void VKAPI_CALL bind_vertex_buffers(VkCommandBuffer, std::uint32_t, std::uint32_t count,
                                               const VkBuffer* buffers, const VkDeviceSize* offsets) {
    // The event holds the first offset only, read before the loop, so the count must be at least
    // 1. Buffers 5 and 6 at offsets 0 and 256 give one event ending in 0 and two lines in
    // `commands`. The first binding number is in neither.
    record("vkCmdBindVertexBuffers", offsets[0]);
    for (std::uint32_t i = 0; i < count; ++i)
        command("bind vertex buffer " + handle_text(buffers[i]) + " at " + std::to_string(offsets[i]));
}

// Also "bind index buffer B at O".
VKAPI_ATTR void VKAPI_CALL bind_index_buffer(VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset, VkIndexType type) {
    // The index type is in the event only: 0 for 16-bit indices, 1 for 32-bit ones.
    record("vkCmdBindIndexBuffer", offset, static_cast<int>(type));
    command("bind index buffer " + handle_text(buffer) + " at " + std::to_string(offset));
}

// Also "draw V I".
VKAPI_ATTR void VKAPI_CALL draw(VkCommandBuffer, std::uint32_t count, std::uint32_t instances, std::uint32_t,
                                std::uint32_t) {
    // The instance count goes to `commands` alone, so events of instanced and plain draws with
    // equal vertex counts match.
    record("vkCmdDraw", count);
    command("draw " + std::to_string(count) + " " + std::to_string(instances));
}

// Also "draw indexed COUNT FIRST VERTEX-OFFSET".
VKAPI_ATTR void VKAPI_CALL draw_indexed(VkCommandBuffer, std::uint32_t count, std::uint32_t, std::uint32_t first,
                                        std::int32_t vertex_offset, std::uint32_t) {
    // The instance count is recorded in neither place. The vertex offset is signed: 6 indices from
    // index 12 with offset -4 read "draw indexed 6 12 -4".
    record("vkCmdDrawIndexed", count);
    command("draw indexed " + std::to_string(count) + " " + std::to_string(first) + " " +
            std::to_string(vertex_offset));
}

// Each row ties a Vulkan name to its function. as_void erases the signature, so the compiler can't
// notice a function whose parameters differ from the real command's; check them against the Vulkan
// prototype when adding a row. A function without a row is not handed out by command_entries().
const Entry entries[] = {
    {"vkCmdPipelineBarrier2", as_void(&pipeline_barrier2)},
    {"vkCmdClearColorImage", as_void(&clear_color_image)},
    {"vkCmdCopyBufferToImage", as_void(&copy_buffer_to_image)},
    {"vkCmdCopyImageToBuffer", as_void(&copy_image_to_buffer)},
    {"vkCmdCopyImage", as_void(&copy_image)},
    {"vkCmdBlitImage", as_void(&blit_image)},
    {"vkCmdBeginRendering", as_void(&begin_rendering)},
    {"vkCmdEndRendering", as_void(&end_rendering)},
    {"vkCmdPushDescriptorSetKHR", as_void(&push_descriptor_set)},
    {"vkCmdPushDescriptorSetWithTemplateKHR", as_void(&push_descriptor_set_with_template)},
    {"vkCmdBindPipeline", as_void(&bind_pipeline)},
    {"vkCmdSetViewport", as_void(&set_viewport)},
    {"vkCmdSetScissor", as_void(&set_scissor)},
    {"vkCmdSetCullMode", as_void(&set_cull_mode)},
    {"vkCmdSetPrimitiveTopology", as_void(&set_topology)},
    {"vkCmdSetDepthTestEnable", as_void(&set_depth_test)},
    {"vkCmdSetDepthCompareOp", as_void(&set_depth_compare)},
    {"vkCmdSetDepthWriteEnable", as_void(&set_depth_write)},
    {"vkCmdSetBlendConstants", as_void(&set_blend_constants)},
    {"vkCmdSetStencilTestEnable", as_void(&set_stencil_test)},
    {"vkCmdSetStencilOp", as_void(&set_stencil_op)},
    {"vkCmdSetStencilCompareMask", as_void(&set_stencil_compare_mask)},
    {"vkCmdSetStencilWriteMask", as_void(&set_stencil_write_mask)},
    {"vkCmdSetStencilReference", as_void(&set_stencil_reference)},
    {"vkCmdSetColorBlendEnableEXT", as_void(&set_blend_enable)},
    {"vkCmdSetColorBlendEquationEXT", as_void(&set_blend_equation)},
    {"vkCmdSetColorWriteMaskEXT", as_void(&set_write_mask)},
    {"vkCmdSetLogicOpEnableEXT", as_void(&set_logic_op_enable)},
    {"vkCmdSetLogicOpEXT", as_void(&set_logic_op)},
    {"vkCmdBindVertexBuffers", as_void(&bind_vertex_buffers)},
    {"vkCmdBindIndexBuffer", as_void(&bind_index_buffer)},
    {"vkCmdDraw", as_void(&draw)},
    {"vkCmdDrawIndexed", as_void(&draw_indexed)},
};

}  // namespace

// The span points into the static table above, so it stays valid without being copied.
std::span<const Entry> command_entries() { return entries; }

}  // namespace testkit::fake_vulkan
