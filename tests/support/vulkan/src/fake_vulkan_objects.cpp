// The fake driver's device objects: memory, buffers, images, shader
// modules, layouts, pipelines, pools, command buffers and fences (the
// commands recorded into them are fake_vulkan_commands.cpp's). Creations and destructions go into the
// events; mapped memory is a lazily backed block of the allocation's size,
// so a 64 MiB buffer costs nothing until written.
#include <memory>

#include "fake_vulkan_internal.h"
#include "platform/zeroed_reservation.h"

namespace testkit::fake_vulkan {

namespace {

// The number under which `sizes` and `mappings` file an object. new_handle draws every kind of
// handle from one counter, which is what lets memory, buffers and images share `sizes` without
// clashing.
std::uint64_t key(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// The common path of the simple creations: ask for the result, then take the next handle, then log
// it. With the counter at 12, creating a buffer yields handle 12 and the event "create buffer 12".
template <class Handle>
VkResult make(std::string_view function, std::string_view kind, Handle* made) {
    // A refusal returns before a handle is taken, so `*made` keeps its old value, the counter does
    // not move and no creation is logged.
    if (VkResult result = current->answer(function); result != VK_SUCCESS) return result;
    *made = new_handle<Handle>();
    current->events.push_back(std::string("create ") + std::string(kind) + " " + handle_text(*made));
    return VK_SUCCESS;
}

// Counterpart of make(). It doesn't check that the handle is alive, so destroying an object twice
// shows as two "destroy" events, which a test can look for.
template <class Handle>
void unmake(std::string_view function, std::string_view kind, Handle handle) {
    current->called(function);
    // Vulkan lets null be destroyed as a no-op: the call is counted, but no event claims that an
    // object went away.
    if (handle == VK_NULL_HANDLE) return;
    current->events.push_back(std::string("destroy ") + std::string(kind) + " " + handle_text(handle));
}

VKAPI_ATTR VkResult VKAPI_CALL allocate_memory(VkDevice, const VkMemoryAllocateInfo* info,
                                               const VkAllocationCallbacks*, VkDeviceMemory* memory) {
    // Noted before the answer, so the list also holds the types of refused allocations. That lets
    // a test follow a caller trying one memory type after another.
    current->allocated_types.push_back(info->memoryTypeIndex);
    if (VkResult result = current->answer("vkAllocateMemory"); result != VK_SUCCESS) return result;
    *memory = new_handle<VkDeviceMemory>();
    // map_memory needs this size to reserve the block; no storage is set aside until then.
    current->sizes[key(*memory)] = info->allocationSize;
    current->events.push_back("allocate memory " + handle_text(*memory));
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice, VkDeviceMemory memory, const VkAllocationCallbacks*) {
    current->called("vkFreeMemory");
    if (memory == VK_NULL_HANDLE) return;
    // Without its size the memory can no longer be mapped: a later map_memory finds no entry and
    // fails.
    current->sizes.erase(key(memory));
    // Gives up the fake's hold on the backing block. Pointers handed out by map_memory must not be
    // used after this.
    current->mappings.erase(key(memory));
    current->events.push_back("free memory " + handle_text(memory));
}

VKAPI_ATTR VkResult VKAPI_CALL map_memory(VkDevice, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize,
                                          VkMemoryMapFlags, void** data) {
    if (VkResult result = current->answer("vkMapMemory"); result != VK_SUCCESS) return result;
    auto size = current->sizes.find(key(memory));
    // Reached for memory that was never allocated here or has been freed, even when the test's
    // answer was success.
    if (size == current->sizes.end()) return VK_ERROR_MEMORY_MAP_FAILED;
    // The first mapping creates an empty entry, which the next line fills; later ones find the
    // block already there. What was written before an unmap is therefore still present, at the
    // same address, after mapping again.
    auto& mapping = current->mappings[key(memory)];
    // Reserves the whole allocation and not just the range asked for, so any later offset fits the
    // same block. Mapping 1024 bytes at offset 256 reserves 1024 and returns the start plus 256.
    if (!mapping) mapping = std::make_shared<platform::ZeroedReservation>(size->second);
    *data = mapping->data() + offset;
    return VK_SUCCESS;
}

// Leaves the block in place on purpose of reuse by the next map_memory; free_memory is what drops
// it.
VKAPI_ATTR void VKAPI_CALL unmap_memory(VkDevice, VkDeviceMemory) { current->called("vkUnmapMemory"); }

// Mapped memory is ordinary host memory that no device writes to, so there is nothing to refresh
// and only the answer matters.
VKAPI_ATTR VkResult VKAPI_CALL invalidate_ranges(VkDevice, std::uint32_t, const VkMappedMemoryRange*) {
    return current->answer("vkInvalidateMappedMemoryRanges");
}

VKAPI_ATTR VkResult VKAPI_CALL create_buffer(VkDevice, const VkBufferCreateInfo* info, const VkAllocationCallbacks*,
                                             VkBuffer* buffer) {
    if (VkResult result = make("vkCreateBuffer", "buffer", buffer); result != VK_SUCCESS) return result;
    // Stored only once the handle exists; requirements_of reports it back as the buffer's memory
    // size.
    current->sizes[key(*buffer)] = info->size;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_buffer(VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
    // Erasing a key that isn't there does nothing, so this can run before unmake() deals with a
    // null handle.
    current->sizes.erase(key(buffer));
    unmake("vkDestroyBuffer", "buffer", buffer);
}

// Shared by buffers and images, which works because both leave their byte size in `sizes` under
// their handle.
void requirements_of(VkDevice device, const void* object, VkMemoryRequirements* requirements) {
    auto found = current->sizes.find(key(object));
    // An object that was destroyed or never made reports a size of 0 instead of failing.
    requirements->size = found == current->sizes.end() ? 0 : found->second;
    // The size is not rounded up to this alignment. A 100-byte buffer reports size 100 and
    // alignment 256, so a caller that packs objects together has to round the offsets itself.
    requirements->alignment = 256;
    // Goes from the device to the gpu it was made on, so a test can limit the allowed memory types
    // per gpu. The `at` lookups throw on a bad index instead of reading past the end.
    requirements->memoryTypeBits = current->gpus.at(current->devices.at(device_index(device)).gpu).memory_type_bits;
}

VKAPI_ATTR void VKAPI_CALL buffer_requirements(VkDevice device, VkBuffer buffer, VkMemoryRequirements* requirements) {
    current->called("vkGetBufferMemoryRequirements");
    requirements_of(device, buffer, requirements);
}

// The pairing of buffer and memory is not remembered; what is written to the mapped memory is
// never tied to the buffer.
VKAPI_ATTR VkResult VKAPI_CALL bind_buffer_memory(VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) {
    return current->answer("vkBindBufferMemory");
}

VKAPI_ATTR VkResult VKAPI_CALL create_image(VkDevice, const VkImageCreateInfo* info, const VkAllocationCallbacks*,
                                            VkImage* image) {
    // Copied before the answer, so the list also includes images whose creation is refused, and
    // its positions follow the requests, not the handles.
    current->images.push_back(*info);
    // Both pointers lead into the caller's memory, which may be gone once the call returns, so the
    // stored copy must not keep them. The number of queue family indices stays as given.
    current->images.back().pNext = nullptr;
    current->images.back().pQueueFamilyIndices = nullptr;
    if (VkResult result = make("vkCreateImage", "image", image); result != VK_SUCCESS) return result;
    // A simple estimate: four bytes a texel whatever the format, and each mip level counted at
    // full size. A 256x128 image with one layer and two levels takes 256 * 128 * 4 * 2 = 262144
    // bytes. Starting from VkDeviceSize makes the whole product 64-bit, so large images don't wrap
    // at 4 GiB.
    current->sizes[key(*image)] =
        VkDeviceSize{info->extent.width} * info->extent.height * 4 * info->arrayLayers * info->mipLevels;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_image(VkDevice, VkImage image, const VkAllocationCallbacks*) {
    current->sizes.erase(key(image));
    unmake("vkDestroyImage", "image", image);
}

VKAPI_ATTR void VKAPI_CALL image_requirements(VkDevice device, VkImage image, VkMemoryRequirements* requirements) {
    current->called("vkGetImageMemoryRequirements");
    requirements_of(device, image, requirements);
}

VKAPI_ATTR VkResult VKAPI_CALL bind_image_memory(VkDevice, VkImage, VkDeviceMemory, VkDeviceSize) {
    return current->answer("vkBindImageMemory");
}

// The shader code is not looked at, so any words a test passes will do.
VKAPI_ATTR VkResult VKAPI_CALL create_shader_module(VkDevice, const VkShaderModuleCreateInfo*,
                                                    const VkAllocationCallbacks*, VkShaderModule* module) {
    return make("vkCreateShaderModule", "module", module);
}

VKAPI_ATTR void VKAPI_CALL destroy_shader_module(VkDevice, VkShaderModule module, const VkAllocationCallbacks*) {
    unmake("vkDestroyShaderModule", "module", module);
}

VKAPI_ATTR VkResult VKAPI_CALL create_set_layout(VkDevice, const VkDescriptorSetLayoutCreateInfo*,
                                                 const VkAllocationCallbacks*, VkDescriptorSetLayout* layout) {
    return make("vkCreateDescriptorSetLayout", "set layout", layout);
}

VKAPI_ATTR void VKAPI_CALL destroy_set_layout(VkDevice, VkDescriptorSetLayout layout, const VkAllocationCallbacks*) {
    unmake("vkDestroyDescriptorSetLayout", "set layout", layout);
}

VKAPI_ATTR VkResult VKAPI_CALL create_pipeline_layout(VkDevice, const VkPipelineLayoutCreateInfo*,
                                                      const VkAllocationCallbacks*, VkPipelineLayout* layout) {
    return make("vkCreatePipelineLayout", "pipeline layout", layout);
}

VKAPI_ATTR void VKAPI_CALL destroy_pipeline_layout(VkDevice, VkPipelineLayout layout, const VkAllocationCallbacks*) {
    unmake("vkDestroyPipelineLayout", "pipeline layout", layout);
}

// Initial data is ignored, which fits get_pipeline_cache_data always reporting an empty cache.
VKAPI_ATTR VkResult VKAPI_CALL create_pipeline_cache(VkDevice, const VkPipelineCacheCreateInfo*,
                                                     const VkAllocationCallbacks*, VkPipelineCache* cache) {
    return make("vkCreatePipelineCache", "pipeline cache", cache);
}

VKAPI_ATTR void VKAPI_CALL destroy_pipeline_cache(VkDevice, VkPipelineCache cache, const VkAllocationCallbacks*) {
    unmake("vkDestroyPipelineCache", "pipeline cache", cache);
}

// An empty cache: no bytes to keep.
VKAPI_ATTR VkResult VKAPI_CALL get_pipeline_cache_data(VkDevice, VkPipelineCache, std::size_t* size, void*) {
    *size = 0;
    // Doesn't ask for an answer as the creations do, so a test can't make this call fail.
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_compute_pipelines(VkDevice, VkPipelineCache, std::uint32_t count,
                                                        const VkComputePipelineCreateInfo*,
                                                        const VkAllocationCallbacks*, VkPipeline* pipelines) {
    // One answer covers the whole batch: either all pipelines get handles or none does, and on
    // failure the output array is left untouched.
    if (VkResult result = current->answer("vkCreateComputePipelines"); result != VK_SUCCESS) return result;
    for (std::uint32_t i = 0; i < count; ++i) {
        pipelines[i] = new_handle<VkPipeline>();
        current->events.push_back("create pipeline " + handle_text(pipelines[i]));
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_graphics_pipelines(VkDevice, VkPipelineCache, std::uint32_t count,
                                                         const VkGraphicsPipelineCreateInfo* infos,
                                                         const VkAllocationCallbacks*, VkPipeline* pipelines) {
    // Describes every requested pipeline before the answer is asked for, so a test can inspect
    // refused ones too. Entries are in request order and carry no handle.
    for (std::uint32_t i = 0; i < count; ++i) {
        const VkGraphicsPipelineCreateInfo& info = infos[i];
        FakePipeline made;
        made.flags = info.flags;
        // The state pointers may be null, for instance in a pipeline library that holds only part
        // of the state; the fields of FakePipeline then keep their defaults.
        if (const auto* blend = info.pColorBlendState) {
            made.logic_op_enable = blend->logicOpEnable == VK_TRUE;
            made.logic_op = blend->logicOp;
            // Only the first attachment is described, and the pointer is not touched when there
            // are none. The destination alpha factor and the alpha operation are not kept.
            if (blend->attachmentCount > 0) {
                const auto& attachment = blend->pAttachments[0];
                made.blend_enable = attachment.blendEnable == VK_TRUE;
                made.src_color = attachment.srcColorBlendFactor;
                made.dst_color = attachment.dstColorBlendFactor;
                made.src_alpha = attachment.srcAlphaBlendFactor;
                made.color_op = attachment.colorBlendOp;
            }
        }
        if (info.pRasterizationState) made.depth_clamp = info.pRasterizationState->depthClampEnable == VK_TRUE;
        if (info.pVertexInputState) made.vertex_attributes = info.pVertexInputState->vertexAttributeDescriptionCount;
        if (info.pDynamicState) made.dynamic_states = info.pDynamicState->dynamicStateCount;
        // All stages write to the same `constants`, and assign replaces what was there, so the
        // last stage that has specialization data wins.
        for (std::uint32_t stage = 0; stage < info.stageCount; ++stage) {
            const VkSpecializationInfo* specialization = info.pStages[stage].pSpecializationInfo;
            if (specialization == nullptr) continue;
            const auto* words = static_cast<const std::uint32_t*>(specialization->pData);
            // Takes the data as 32-bit words in memory order and ignores the map entries: 12 bytes
            // give 3 constants. A remainder under four bytes is dropped.
            made.constants.assign(words, words + specialization->dataSize / 4);
        }
        current->graphics_pipelines.push_back(std::move(made));
    }
    if (VkResult result = current->answer("vkCreateGraphicsPipelines"); result != VK_SUCCESS) {
        // Vulkan sets the handles of failed pipelines to null, so a caller may pass the whole
        // array to destroy_pipeline afterwards; unmake() logs nothing for nulls.
        for (std::uint32_t i = 0; i < count; ++i) pipelines[i] = VK_NULL_HANDLE;
        return result;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        pipelines[i] = new_handle<VkPipeline>();
        // Same wording as for compute pipelines, since destroy_pipeline serves both and logs
        // "destroy pipeline" with the number.
        current->events.push_back("create pipeline " + handle_text(pipelines[i]));
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_sampler(VkDevice, const VkSamplerCreateInfo*, const VkAllocationCallbacks*,
                                              VkSampler* sampler) {
    return make("vkCreateSampler", "sampler", sampler);
}

VKAPI_ATTR void VKAPI_CALL destroy_sampler(VkDevice, VkSampler sampler, const VkAllocationCallbacks*) {
    unmake("vkDestroySampler", "sampler", sampler);
}

VKAPI_ATTR void VKAPI_CALL destroy_pipeline(VkDevice, VkPipeline pipeline, const VkAllocationCallbacks*) {
    unmake("vkDestroyPipeline", "pipeline", pipeline);
}

VKAPI_ATTR VkResult VKAPI_CALL create_command_pool(VkDevice, const VkCommandPoolCreateInfo*,
                                                   const VkAllocationCallbacks*, VkCommandPool* pool) {
    return make("vkCreateCommandPool", "command pool", pool);
}

VKAPI_ATTR void VKAPI_CALL destroy_command_pool(VkDevice, VkCommandPool pool, const VkAllocationCallbacks*) {
    unmake("vkDestroyCommandPool", "command pool", pool);
}

// Command buffers go with their pool.
VKAPI_ATTR VkResult VKAPI_CALL allocate_command_buffers(VkDevice, const VkCommandBufferAllocateInfo* info,
                                                        VkCommandBuffer* buffers) {
    if (VkResult result = current->answer("vkAllocateCommandBuffers"); result != VK_SUCCESS) return result;
    // No event and no state per buffer. The recording functions ignore which command buffer they
    // get, so the commands of all buffers land in the same lists in call order.
    for (std::uint32_t i = 0; i < info->commandBufferCount; ++i) buffers[i] = new_handle<VkCommandBuffer>();
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_fence(VkDevice, const VkFenceCreateInfo*, const VkAllocationCallbacks*,
                                            VkFence* fence) {
    // The creation flags are ignored, so a fence asked for as already signalled is no different
    // from the others; fence_status decides what it reads as.
    return make("vkCreateFence", "fence", fence);
}

VKAPI_ATTR void VKAPI_CALL destroy_fence(VkDevice, VkFence fence, const VkAllocationCallbacks*) {
    unmake("vkDestroyFence", "fence", fence);
}

// A submitted fence reads as signalled unless a test answers otherwise.
VKAPI_ATTR VkResult VKAPI_CALL fence_status(VkDevice, VkFence) { return current->answer("vkGetFenceStatus"); }

// The sampler calls and vkCreateGraphicsPipelines also have rows in present_entries(), so whoever
// joins the tables decides by order which function is used. It matters for pipelines: only the one
// here fills `graphics_pipelines` and nulls the handles on failure.
const Entry entries[] = {
    {"vkAllocateMemory", as_void(&allocate_memory)},
    {"vkFreeMemory", as_void(&free_memory)},
    {"vkMapMemory", as_void(&map_memory)},
    {"vkUnmapMemory", as_void(&unmap_memory)},
    {"vkInvalidateMappedMemoryRanges", as_void(&invalidate_ranges)},
    {"vkCreateBuffer", as_void(&create_buffer)},
    {"vkDestroyBuffer", as_void(&destroy_buffer)},
    {"vkGetBufferMemoryRequirements", as_void(&buffer_requirements)},
    {"vkBindBufferMemory", as_void(&bind_buffer_memory)},
    {"vkCreateImage", as_void(&create_image)},
    {"vkDestroyImage", as_void(&destroy_image)},
    {"vkGetImageMemoryRequirements", as_void(&image_requirements)},
    {"vkBindImageMemory", as_void(&bind_image_memory)},
    {"vkCreateShaderModule", as_void(&create_shader_module)},
    {"vkDestroyShaderModule", as_void(&destroy_shader_module)},
    {"vkCreateDescriptorSetLayout", as_void(&create_set_layout)},
    {"vkDestroyDescriptorSetLayout", as_void(&destroy_set_layout)},
    {"vkCreatePipelineLayout", as_void(&create_pipeline_layout)},
    {"vkDestroyPipelineLayout", as_void(&destroy_pipeline_layout)},
    {"vkCreatePipelineCache", as_void(&create_pipeline_cache)},
    {"vkDestroyPipelineCache", as_void(&destroy_pipeline_cache)},
    {"vkGetPipelineCacheData", as_void(&get_pipeline_cache_data)},
    {"vkCreateComputePipelines", as_void(&create_compute_pipelines)},
    {"vkCreateGraphicsPipelines", as_void(&create_graphics_pipelines)},
    {"vkDestroyPipeline", as_void(&destroy_pipeline)},
    {"vkCreateSampler", as_void(&create_sampler)},
    {"vkDestroySampler", as_void(&destroy_sampler)},
    {"vkCreateCommandPool", as_void(&create_command_pool)},
    {"vkDestroyCommandPool", as_void(&destroy_command_pool)},
    {"vkAllocateCommandBuffers", as_void(&allocate_command_buffers)},
    {"vkCreateFence", as_void(&create_fence)},
    {"vkDestroyFence", as_void(&destroy_fence)},
    {"vkGetFenceStatus", as_void(&fence_status)},
};

}  // namespace

// `entries` is local to this file, like its namesakes in the other tables; this function is the
// way to reach it.
std::span<const Entry> object_entries() { return entries; }

}  // namespace testkit::fake_vulkan
