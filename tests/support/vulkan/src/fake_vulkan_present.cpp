// The fake driver's calls for drawing into a render pass: render passes,
// samplers, descriptor pools and sets, semaphores, graphics pipelines, and
// the commands of a presented frame and its overlay, each written into
// `commands` as text (the ones the rasterizer records too are in
// fake_vulkan_commands.cpp).
#include "fake_vulkan_internal.h"

namespace testkit::fake_vulkan {

namespace {

// A copy of the helper in fake_vulkan_objects.cpp, local to this file. Keep the event wording the
// same in both, or the same object would read differently depending on which table created it.
template <class Handle>
VkResult make(std::string_view function, std::string_view kind, Handle* made) {
    // On a refusal nothing is written to `*made` and no event appears.
    if (VkResult result = current->answer(function); result != VK_SUCCESS) return result;
    *made = new_handle<Handle>();
    current->events.push_back(std::string("create ") + std::string(kind) + " " + handle_text(*made));
    return VK_SUCCESS;
}

template <class Handle>
void unmake(std::string_view function, std::string_view kind, Handle handle) {
    current->called(function);
    // Null is a legal argument to Vulkan's destroy calls: it counts as a call but destroys
    // nothing, so no event follows.
    if (handle == VK_NULL_HANDLE) return;
    current->events.push_back(std::string("destroy ") + std::string(kind) + " " + handle_text(handle));
}

// `commands` is also written by fake_vulkan_commands.cpp, so lines from both files interleave in
// the order the calls were made. It is separate from `events`: the commands below add no event.
void command(std::string text) { current->commands.push_back(std::move(text)); }

// The attachments and subpasses are not kept; a test sees only that a pass was made, and its
// number.
VKAPI_ATTR VkResult VKAPI_CALL create_render_pass(VkDevice, const VkRenderPassCreateInfo*,
                                                  const VkAllocationCallbacks*, VkRenderPass* pass) {
    return make("vkCreateRenderPass", "render pass", pass);
}

VKAPI_ATTR void VKAPI_CALL destroy_render_pass(VkDevice, VkRenderPass pass, const VkAllocationCallbacks*) {
    unmake("vkDestroyRenderPass", "render pass", pass);
}

VKAPI_ATTR VkResult VKAPI_CALL create_sampler(VkDevice, const VkSamplerCreateInfo*, const VkAllocationCallbacks*,
                                              VkSampler* sampler) {
    return make("vkCreateSampler", "sampler", sampler);
}

VKAPI_ATTR void VKAPI_CALL destroy_sampler(VkDevice, VkSampler sampler, const VkAllocationCallbacks*) {
    unmake("vkDestroySampler", "sampler", sampler);
}

VKAPI_ATTR VkResult VKAPI_CALL create_descriptor_pool(VkDevice, const VkDescriptorPoolCreateInfo*,
                                                      const VkAllocationCallbacks*, VkDescriptorPool* pool) {
    // The pool's capacity is not stored, so allocate_descriptor_sets can't run out by itself; a
    // test imitates a full pool through the answer.
    return make("vkCreateDescriptorPool", "descriptor pool", pool);
}

// The pool takes its sets with it.
VKAPI_ATTR void VKAPI_CALL destroy_descriptor_pool(VkDevice, VkDescriptorPool pool, const VkAllocationCallbacks*) {
    unmake("vkDestroyDescriptorPool", "descriptor pool", pool);
    // `live_sets` is one count for the whole fake and not one per pool, so this reset fits a
    // caller that keeps a single pool at a time.
    current->live_sets = 0;
}

VKAPI_ATTR VkResult VKAPI_CALL allocate_descriptor_sets(VkDevice, const VkDescriptorSetAllocateInfo* info,
                                                        VkDescriptorSet* sets) {
    // A refused allocation leaves both the output array and `live_sets` as they were.
    if (VkResult result = current->answer("vkAllocateDescriptorSets"); result != VK_SUCCESS) return result;
    for (std::uint32_t i = 0; i < info->descriptorSetCount; ++i) sets[i] = new_handle<VkDescriptorSet>();
    // Balanced by free_descriptor_sets: allocating 3 sets and freeing 2 leaves 1, so a leak shows
    // as a count that keeps growing.
    current->live_sets += info->descriptorSetCount;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL free_descriptor_sets(VkDevice, VkDescriptorPool, std::uint32_t count,
                                                    const VkDescriptorSet*) {
    // Goes by the count alone and doesn't look at the handles, so the number freed must match what
    // was allocated.
    current->live_sets -= count;
    return current->answer("vkFreeDescriptorSets");
}

// "write set S binding B view V layout L" for every image written.
VKAPI_ATTR void VKAPI_CALL update_descriptor_sets(VkDevice, std::uint32_t count, const VkWriteDescriptorSet* writes,
                                                  std::uint32_t, const VkCopyDescriptorSet*) {
    current->called("vkUpdateDescriptorSets");
    // A write of several descriptors is listed as consecutive bindings: binding 1 with two
    // descriptors gives lines for bindings 1 and 2. That matches how Vulkan moves on to the next
    // binding when each holds one descriptor. The image info is read for every write, so only
    // image and sampler writes may be passed.
    for (std::uint32_t i = 0; i < count; ++i)
        for (std::uint32_t j = 0; j < writes[i].descriptorCount; ++j)
            command("write set " + handle_text(writes[i].dstSet) + " binding " +
                    std::to_string(writes[i].dstBinding + j) + " view " +
                    handle_text(writes[i].pImageInfo[j].imageView) + " layout " +
                    std::to_string(writes[i].pImageInfo[j].imageLayout));
}

VKAPI_ATTR VkResult VKAPI_CALL create_semaphore(VkDevice, const VkSemaphoreCreateInfo*, const VkAllocationCallbacks*,
                                                VkSemaphore* semaphore) {
    return make("vkCreateSemaphore", "semaphore", semaphore);
}

VKAPI_ATTR void VKAPI_CALL destroy_semaphore(VkDevice, VkSemaphore semaphore, const VkAllocationCallbacks*) {
    unmake("vkDestroySemaphore", "semaphore", semaphore);
}

// The create infos are ignored here, unlike in the function of the same name in
// fake_vulkan_objects.cpp, which describes each pipeline in `graphics_pipelines`.
VKAPI_ATTR VkResult VKAPI_CALL create_graphics_pipelines(VkDevice, VkPipelineCache, std::uint32_t count,
                                                         const VkGraphicsPipelineCreateInfo*,
                                                         const VkAllocationCallbacks*, VkPipeline* pipelines) {
    // On failure the output array is not touched, so a caller that cleans up afterwards needs to
    // have set it to null first.
    if (VkResult result = current->answer("vkCreateGraphicsPipelines"); result != VK_SUCCESS) return result;
    for (std::uint32_t i = 0; i < count; ++i) {
        pipelines[i] = new_handle<VkPipeline>();
        current->events.push_back("create pipeline " + handle_text(pipelines[i]));
    }
    return VK_SUCCESS;
}

// "barrier image I from L to L" for each image, "barrier memory" for each
// global barrier.
VKAPI_ATTR void VKAPI_CALL pipeline_barrier(VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags,
                                            VkDependencyFlags, std::uint32_t memory_count, const VkMemoryBarrier*,
                                            std::uint32_t, const VkBufferMemoryBarrier*, std::uint32_t image_count,
                                            const VkImageMemoryBarrier* images) {
    current->called("vkCmdPipelineBarrier");
    // Memory barriers are listed before image barriers whatever the caller had in mind, since one
    // call has no order among them. Buffer barriers and stage masks leave no trace, and `barriers`
    // is not raised: that counts vkCmdPipelineBarrier2 alone.
    for (std::uint32_t i = 0; i < memory_count; ++i) command("barrier memory");
    // Layouts print as their Vulkan numbers: image 4 going from undefined to transfer destination
    // reads "barrier image 4 from 0 to 7".
    for (std::uint32_t i = 0; i < image_count; ++i)
        command("barrier image " + handle_text(images[i].image) + " from " + std::to_string(images[i].oldLayout) +
                " to " + std::to_string(images[i].newLayout));
}



VKAPI_ATTR void VKAPI_CALL bind_descriptor_sets(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout,
                                                std::uint32_t, std::uint32_t count, const VkDescriptorSet* sets,
                                                std::uint32_t, const std::uint32_t*) {
    current->called("vkCmdBindDescriptorSets");
    // One line per set, in order. The first set's index and the dynamic offsets are left out, so
    // sets bound to other slots read the same.
    for (std::uint32_t i = 0; i < count; ++i) command("bind set " + handle_text(sets[i]));
}

// "push O S" in `commands`, its bytes in `pushes`.
VKAPI_ATTR void VKAPI_CALL push_constants(VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, std::uint32_t offset,
                                          std::uint32_t size, const void* values) {
    current->called("vkCmdPushConstants");
    // Sixteen bytes at offset 0 read "push 0 16". Each call adds one such line and one entry to
    // `pushes`, so the nth line belongs to the nth entry as long as a test clears both together.
    command("push " + std::to_string(offset) + " " + std::to_string(size));
    const auto* bytes = static_cast<const std::uint8_t*>(values);
    // Copies the bytes, because the caller's values need to live only as long as the call.
    current->pushes.emplace_back(bytes, bytes + size);
}







// Rows for calls that need their text form here; binding pipelines, scissors and draws come from
// command_entries(). As as_void drops the parameter types, a function must match the Vulkan
// prototype exactly, or it will misread its arguments when called.
const Entry entries[] = {
    {"vkCreateRenderPass", as_void(&create_render_pass)},
    {"vkDestroyRenderPass", as_void(&destroy_render_pass)},
    {"vkCreateSampler", as_void(&create_sampler)},
    {"vkDestroySampler", as_void(&destroy_sampler)},
    {"vkCreateDescriptorPool", as_void(&create_descriptor_pool)},
    {"vkDestroyDescriptorPool", as_void(&destroy_descriptor_pool)},
    {"vkAllocateDescriptorSets", as_void(&allocate_descriptor_sets)},
    {"vkFreeDescriptorSets", as_void(&free_descriptor_sets)},
    {"vkUpdateDescriptorSets", as_void(&update_descriptor_sets)},
    {"vkCreateSemaphore", as_void(&create_semaphore)},
    {"vkDestroySemaphore", as_void(&destroy_semaphore)},
    {"vkCreateGraphicsPipelines", as_void(&create_graphics_pipelines)},
    {"vkCmdPipelineBarrier", as_void(&pipeline_barrier)},
    {"vkCmdBindDescriptorSets", as_void(&bind_descriptor_sets)},
    {"vkCmdPushConstants", as_void(&push_constants)},
};

}  // namespace

// Points into the static table, so the caller can keep the span.
std::span<const Entry> present_entries() { return entries; }

}  // namespace testkit::fake_vulkan
