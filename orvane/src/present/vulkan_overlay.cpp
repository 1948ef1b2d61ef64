/*
 * Draws the overlay's textured triangle meshes over a frame with Vulkan. For each frame slot the
 * calls go begin_overlay_frame, upload_overlay outside the render pass, draw_overlay inside it,
 * and end_overlay_frame. Textures live in one map shared by all slots, while each slot has its own
 * mesh buffer and its own garbage list. Objects the GPU may still be using go on that list and are
 * destroyed when the slot begins again. queue_overlay_changes keeps an overlay's texture changes
 * for a later upload.
 */
#include "orvane/present/vulkan_overlay.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "orvane/present/overlay_use.h"
#include "orvane/present/spirv.h"
#include "orvane/present/vulkan_device.h"
#include "orvane/present/vulkan_pipelines.h"
#include "orvane/present/vulkan_screens.h"

namespace orvane::present {

namespace {

// A UNORM format hands the shader the stored bytes without an sRGB decode, so any conversion is
// left to the shader.
constexpr VkFormat texture_format = VK_FORMAT_R8G8B8A8_UNORM;

// The 16 bytes pushed to both stages.
struct OverlayPush {
    // The order and sizes must match the push constant block of both overlay shaders; the last
    // word only fills the 16 bytes.
    float size[2];
    std::uint32_t srgb_target;
    std::uint32_t zero;
};
static_assert(sizeof(OverlayPush) == 16);

// Also cleans up a half-built texture, since each handle is tested first. The view goes before its
// image and the memory after it. Clearing the struct makes a second call do nothing.
void destroy_texture(const OverlayDevice& d, OverlayTexture& texture) {
    const VolkDeviceTable& f = *d.functions;
    if (texture.set != VK_NULL_HANDLE) f.vkFreeDescriptorSets(d.device, texture.pool, 1, &texture.set);
    if (texture.view != VK_NULL_HANDLE) f.vkDestroyImageView(d.device, texture.view, nullptr);
    if (texture.image != VK_NULL_HANDLE) f.vkDestroyImage(d.device, texture.image, nullptr);
    if (texture.memory != VK_NULL_HANDLE) f.vkFreeMemory(d.device, texture.memory, nullptr);
    texture = {};
}

// Works on a half-built buffer in the same way, and ends the mapping before its memory is freed.
void destroy_buffer(const OverlayDevice& d, OverlayBuffer& buffer) {
    const VolkDeviceTable& f = *d.functions;
    if (buffer.mapped != nullptr) f.vkUnmapMemory(d.device, buffer.memory);
    if (buffer.buffer != VK_NULL_HANDLE) f.vkDestroyBuffer(d.device, buffer.buffer, nullptr);
    if (buffer.memory != VK_NULL_HANDLE) f.vkFreeMemory(d.device, buffer.memory, nullptr);
    buffer = {};
}

// Nothing here waits, so the GPU must be done with all of these objects.
void destroy_garbage(const OverlayDevice& d, std::vector<OverlayGarbage>& garbage) {
    for (OverlayGarbage& item : garbage) {
        if (auto* texture = std::get_if<OverlayTexture>(&item)) destroy_texture(d, *texture);
        else destroy_buffer(d, std::get<OverlayBuffer>(item));
    }
    garbage.clear();
}

std::expected<VkSampler, std::string> make_sampler(const OverlayDevice& d, VkFilter filter) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = filter;
    info.minFilter = filter;
    // Textures have a single mip level, hence the nearest mip mode and the level range held at 0.
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping keeps linear filtering at an edge from blending in texels of the opposite side.
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.minLod = 0.0f;
    info.maxLod = 0.0f;
    VkSampler sampler = VK_NULL_HANDLE;
    if (VkResult result = d.functions->vkCreateSampler(d.device, &info, nullptr, &sampler); result != VK_SUCCESS)
        return std::unexpected(step_failure("creating an overlay sampler", result));
    return sampler;
}

std::expected<VkDescriptorPool, std::string> make_pool(const OverlayDevice& d) {
    // Each set holds one combined image sampler, so the descriptor count equals the set count.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, overlay_sets_per_pool};
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Without this flag destroy_texture could not give back a single set.
    info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    info.maxSets = overlay_sets_per_pool;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (VkResult result = d.functions->vkCreateDescriptorPool(d.device, &info, nullptr, &pool); result != VK_SUCCESS)
        return std::unexpected(step_failure("creating the overlay descriptor pool", result));
    return pool;
}

// A view of the same words, not a copy. Two words become 8 bytes, in the machine's byte order.
std::span<const std::uint8_t> bytes_of(std::span<const std::uint32_t> words) {
    return {reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes()};
}

// Fills in pipeline_layout and pipeline. On failure whatever was made stays in the painter, and
// create_overlay_painter destroys it there; the shader modules are dropped on every path.
std::expected<void, std::string> make_pipeline(OverlayPainter& p, VkRenderPass render_pass) {
    const OverlayDevice& d = p.device;
    const VolkDeviceTable& f = *d.functions;
    // The stages here must be the ones draw_overlay names when it pushes the constants.
    const VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                    sizeof(OverlayPush)};
    auto vertex = create_shader_module(d.device, f, bytes_of(shaders::overlay_vert));
    if (!vertex) return std::unexpected(vertex.error());
    auto fragment = create_shader_module(d.device, f, bytes_of(shaders::overlay_frag));
    if (!fragment) {
        f.vkDestroyShaderModule(d.device, *vertex, nullptr);
        return std::unexpected(fragment.error());
    }
    const auto drop_modules = [&] {
        f.vkDestroyShaderModule(d.device, *vertex, nullptr);
        f.vkDestroyShaderModule(d.device, *fragment, nullptr);
    };
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &p.set_layout;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &range;
    if (VkResult result = f.vkCreatePipelineLayout(d.device, &layout, nullptr, &p.pipeline_layout);
        result != VK_SUCCESS) {
        // A failed create leaves the handle's value open, so it is set to null to keep the cleanup
        // from destroying it.
        p.pipeline_layout = VK_NULL_HANDLE;
        drop_modules();
        return std::unexpected(step_failure("creating the overlay pipeline layout", result));
    }

    const VkVertexInputBindingDescription binding{0, overlay_vertex_bytes, VK_VERTEX_INPUT_RATE_VERTEX};
    // Position at byte 0, texture coordinates at 8 and colour at 16, so the attributes end at byte
    // 20. The offsets must follow the vertex layout the overlay delivers, and overlay_vertex_bytes
    // is the step from one vertex to the next.
    const VkVertexInputAttributeDescription attributes[] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, 16},
    };
    VkPipelineVertexInputStateCreateInfo input{};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = 3;
    input.pVertexAttributeDescriptions = attributes;
    VkPipelineColorBlendAttachmentState attachment{};
    // Colours are expected already multiplied by their alpha. A source of 0.25 with alpha 0.5 over
    // 0.8 gives 0.25 + 0.8 * 0.5 = 0.65; scaling by alpha again would darken the edges.
    attachment.blendEnable = VK_TRUE;
    attachment.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    attachment.colorBlendOp = VK_BLEND_OP_ADD;
    // The target's alpha only grows: source 0.5 over 1 gives 0.5 * 0 + 1 = 1, so an opaque frame
    // stays opaque.
    attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    attachment.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    const VkResult result = create_quad_pipeline(d.device, f, *vertex, *fragment, input, attachment, p.pipeline_layout,
                                                 render_pass, &p.pipeline);
    // The finished pipeline no longer needs its modules, and neither does a failed one.
    drop_modules();
    if (result != VK_SUCCESS) {
        p.pipeline = VK_NULL_HANDLE;
        return std::unexpected(step_failure("creating the overlay pipeline", result));
    }
    return {};
}

// A set of the painter's layout from the newest pool with room, or from a
// new pool when all are full.
std::expected<void, std::string> allocate_set(OverlayPainter& p, OverlayTexture& texture) {
    const OverlayDevice& d = p.device;
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &p.set_layout;
    // The first try asks the last pool in the list, and the second asks the one just added.
    // Earlier pools stay in the list because their sets may still be in use.
    for (int attempt = 0; attempt < 2; ++attempt) {
        info.descriptorPool = p.pools.back();
        const VkResult result = d.functions->vkAllocateDescriptorSets(d.device, &info, &texture.set);
        if (result == VK_SUCCESS) {
            // Remembered because a set has to be freed into the pool it came from.
            texture.pool = info.descriptorPool;
            return {};
        }
        texture.set = VK_NULL_HANDLE;
        // Only these two results mean a lack of room, where a new pool helps. Any other one, or a
        // failure in the fresh pool, is returned.
        const bool full = result == VK_ERROR_OUT_OF_POOL_MEMORY || result == VK_ERROR_FRAGMENTED_POOL;
        if (!full || attempt == 1) return std::unexpected(step_failure("allocating an overlay descriptor", result));
        auto pool = make_pool(d);
        if (!pool) return std::unexpected(pool.error());
        p.pools.push_back(*pool);
    }
    return {};
}

// Builds the image, memory, view and descriptor set, but no pixels yet: apply_set fills it and
// moves it to the layout the set promises. The caller owns the result, and a failure leaves
// nothing behind.
std::expected<OverlayTexture, std::string> make_texture(OverlayPainter& p, std::uint32_t width, std::uint32_t height,
                                                        std::uint8_t filter) {
    const OverlayDevice& d = p.device;
    const VolkDeviceTable& f = *d.functions;
    OverlayTexture texture;
    texture.width = width;
    texture.height = height;
    const auto fail = [&](std::string text) {
        destroy_texture(d, texture);
        return std::unexpected(std::move(text));
    };
    VkImageCreateInfo image{};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = texture_format;
    image.extent = {width, height, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Written by copies from a staging buffer and read by the fragment shader; nothing else may be
    // done with the image.
    image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (VkResult result = f.vkCreateImage(d.device, &image, nullptr, &texture.image); result != VK_SUCCESS) {
        texture.image = VK_NULL_HANDLE;
        return fail(step_failure("creating an overlay texture", result));
    }
    VkMemoryRequirements needs{};
    f.vkGetImageMemoryRequirements(d.device, texture.image, &needs);
    // Device memory is enough, as the CPU does not write to the image directly.
    auto type = find_memory_type(d.memory, needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type) return fail("no device memory for an overlay texture");
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, *type};
    if (VkResult result = f.vkAllocateMemory(d.device, &allocate, nullptr, &texture.memory); result != VK_SUCCESS) {
        texture.memory = VK_NULL_HANDLE;
        return fail(step_failure("allocating an overlay texture", result));
    }
    // The memory has to be bound before a view of the image can be made.
    if (VkResult result = f.vkBindImageMemory(d.device, texture.image, texture.memory, 0); result != VK_SUCCESS)
        return fail(step_failure("binding an overlay texture", result));
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = texture.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = texture_format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (VkResult result = f.vkCreateImageView(d.device, &view, nullptr, &texture.view); result != VK_SUCCESS) {
        texture.view = VK_NULL_HANDLE;
        return fail(step_failure("creating an overlay texture view", result));
    }
    if (auto allocated = allocate_set(p, texture); !allocated) return fail(allocated.error());
    // Filter 0 means nearest and any other value linear. The sampler is fixed here for the
    // texture's whole life, so an update with a position leaves it as it was.
    const VkDescriptorImageInfo shown{filter == 0 ? p.nearest_sampler : p.linear_sampler, texture.view,
                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = texture.set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &shown;
    f.vkUpdateDescriptorSets(d.device, 1, &write, 0, nullptr);
    return texture;
}

// One texture change: a new texture when it has no position, then its
// pixels copied in through a staging buffer.
std::expected<void, std::string> apply_set(OverlayPainter& p, VkCommandBuffer commands, std::uint32_t frame,
                                           const TextureSet& change) {
    const OverlayDevice& d = p.device;
    const VolkDeviceTable& f = *d.functions;
    const std::uint64_t bytes = std::uint64_t{change.width} * change.height * 4;
    // Too few pixels would make the copy below read past their end. Such a change is skipped
    // without an error, so one bad texture does not cost the frame; surplus pixels are ignored.
    if (!texture_set_complete(change)) return {};
    if (!change.position) {
        auto made = make_texture(p, change.width, change.height, change.filter);
        if (!made) return std::unexpected(made.error());
        // try_emplace leaves an existing entry alone, so the old texture is still there to be
        // retired.
        auto [at, inserted] = p.textures.try_emplace(change.id, *made);
        if (!inserted) {
            // Earlier frames may still sample the old texture, so it waits in the garbage. The map
            // entry is overwritten next, leaving one owner for each set of handles.
            p.frames[frame].garbage.emplace_back(at->second);
            at->second = *made;
        }
    }
    auto found = p.textures.find(change.id);
    // An update for an id that is unknown, perhaps freed already, is ignored.
    if (found == p.textures.end()) return {};
    OverlayTexture& texture = found->second;
    const std::uint32_t x = change.position ? (*change.position)[0] : 0;
    const std::uint32_t y = change.position ? (*change.position)[1] : 0;
    // An update reaching past its texture would be a copy out of bounds.
    if (!texture_set_fits(change, texture.width, texture.height)) return {};

    auto staging = make_overlay_buffer(d, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    if (!staging) return std::unexpected(staging.error());
    // The staging memory is host coherent, so the bytes need no flush before the GPU reads them.
    std::memcpy(staging->mapped, change.pixels.data(), bytes);
    // The copy runs only after the commands are submitted, so the buffer must outlast this call.
    // The list gets a copy of the handles, and `staging` can still be used below.
    p.frames[frame].garbage.emplace_back(*staging);

    // A new image has no contents to keep, so its old layout may be undefined. For an update that
    // would discard the pixels around the changed part, and the barrier also has to wait for
    // earlier draws that read them.
    if (texture.fresh)
        record_image_barrier(f, commands, texture.image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                             VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    else
        record_image_barrier(f, commands, texture.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                             VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Row length and image height stay 0, which tells Vulkan that the rows are tightly packed.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), 0};
    copy.imageExtent = {change.width, change.height, 1};
    f.vkCmdCopyBufferToImage(commands, staging->buffer, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                             &copy);
    // Makes the written pixels visible to the fragment shader and restores the layout named in the
    // descriptor set. Further changes to the same texture in this frame start from here too.
    record_image_barrier(f, commands, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // From now on the image has contents, and the next change must take the branch that keeps
    // them.
    texture.fresh = false;
    return {};
}

}  // namespace

// Rounding up to a power of two keeps a slowly growing overlay from needing a new buffer each
// frame: 70000 bytes ask for 131072, or for the smallest size if that is larger. The power must
// fit the type, which upload_overlay's limit is checked for first.
VkDeviceSize mesh_buffer_size(VkDeviceSize needed) {
    return std::max(smallest_mesh_buffer, std::bit_ceil(needed));
}

// The render pass must be compatible with the one draw_overlay records into. frames_in_flight sets
// how many slots exist, and every `frame` argument must be below it.
std::expected<OverlayPainter, std::string> create_overlay_painter(const OverlayDevice& device,
                                                                  VkRenderPass render_pass,
                                                                  std::uint32_t frames_in_flight, bool srgb_target) {
    OverlayPainter p;
    p.device = device;
    p.srgb_target = srgb_target ? 1 : 0;
    p.frames.resize(frames_in_flight);
    const VolkDeviceTable& f = *device.functions;
    // Unmade handles are null, so the full teardown also suits a painter that is only partly
    // built.
    const auto fail = [&](std::string text) {
        destroy_overlay_painter(p);
        return std::unexpected(std::move(text));
    };
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout.bindingCount = 1;
    layout.pBindings = &binding;
    if (VkResult result = f.vkCreateDescriptorSetLayout(device.device, &layout, nullptr, &p.set_layout);
        result != VK_SUCCESS) {
        p.set_layout = VK_NULL_HANDLE;
        return fail(step_failure("creating the overlay descriptor layout", result));
    }
    // allocate_set takes the last pool without testing for an empty list, so one must exist from
    // the start.
    auto pool = make_pool(device);
    if (!pool) return fail(pool.error());
    p.pools.push_back(*pool);
    auto nearest = make_sampler(device, VK_FILTER_NEAREST);
    if (!nearest) return fail(nearest.error());
    p.nearest_sampler = *nearest;
    auto linear = make_sampler(device, VK_FILTER_LINEAR);
    if (!linear) return fail(linear.error());
    p.linear_sampler = *linear;
    // Comes after the descriptor layout, which the pipeline layout is built on.
    if (auto made = make_pipeline(p, render_pass); !made) return fail(made.error());
    return p;
}

// Does not wait for the GPU; the caller must make sure that no submitted work uses these objects.
void destroy_overlay_painter(OverlayPainter& p) {
    const OverlayDevice& d = p.device;
    // A painter without a device has nothing to destroy. The reset at the end brings `p` back to
    // this state, so a second call returns here.
    if (d.functions == nullptr) return;
    const VolkDeviceTable& f = *d.functions;
    for (OverlayFrameObjects& frame : p.frames) destroy_garbage(d, frame.garbage);
    for (OverlayFrameObjects& frame : p.frames) destroy_buffer(d, frame.mesh);
    // Textures go before the pools, because destroy_texture frees each set into its pool.
    for (auto& [id, texture] : p.textures) destroy_texture(d, texture);
    p.textures.clear();
    if (p.pipeline != VK_NULL_HANDLE) f.vkDestroyPipeline(d.device, p.pipeline, nullptr);
    if (p.pipeline_layout != VK_NULL_HANDLE) f.vkDestroyPipelineLayout(d.device, p.pipeline_layout, nullptr);
    for (VkSampler sampler : {p.nearest_sampler, p.linear_sampler})
        if (sampler != VK_NULL_HANDLE) f.vkDestroySampler(d.device, sampler, nullptr);
    for (VkDescriptorPool pool : p.pools) f.vkDestroyDescriptorPool(d.device, pool, nullptr);
    if (p.set_layout != VK_NULL_HANDLE) f.vkDestroyDescriptorSetLayout(d.device, p.set_layout, nullptr);
    p = OverlayPainter{};
}

// Gives a buffer that stays mapped until it is destroyed, used both for staging and for meshes.
// The size must not be 0, which Vulkan forbids.
std::expected<OverlayBuffer, std::string> make_overlay_buffer(const OverlayDevice& d, VkDeviceSize size,
                                                              VkBufferUsageFlags usage) {
    const VolkDeviceTable& f = *d.functions;
    OverlayBuffer made;
    const auto fail = [&](std::string text) {
        destroy_buffer(d, made);
        return std::unexpected(std::move(text));
    };
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult result = f.vkCreateBuffer(d.device, &info, nullptr, &made.buffer); result != VK_SUCCESS) {
        made.buffer = VK_NULL_HANDLE;
        return fail(step_failure("creating an overlay buffer", result));
    }
    VkMemoryRequirements needs{};
    f.vkGetBufferMemoryRequirements(d.device, made.buffer, &needs);
    // Coherent memory lets plain memcpy writes reach the GPU without flushing.
    auto type = find_memory_type(d.memory, needs.memoryTypeBits,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!type) return fail("no host memory for an overlay buffer");
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, *type};
    if (VkResult result = f.vkAllocateMemory(d.device, &allocate, nullptr, &made.memory); result != VK_SUCCESS) {
        made.memory = VK_NULL_HANDLE;
        return fail(step_failure("allocating an overlay buffer", result));
    }
    if (VkResult result = f.vkBindBufferMemory(d.device, made.buffer, made.memory, 0); result != VK_SUCCESS)
        return fail(step_failure("binding an overlay buffer", result));
    if (VkResult result = f.vkMapMemory(d.device, made.memory, 0, VK_WHOLE_SIZE, 0, &made.mapped);
        result != VK_SUCCESS) {
        made.mapped = nullptr;
        return fail(step_failure("mapping an overlay buffer", result));
    }
    // The size asked for, not the possibly larger allocation, so later checks compare with what
    // the buffer really covers.
    made.size = size;
    return made;
}

// Copies the changes, pixels included, so the overlay itself may go away. They are kept in order,
// and the next upload and end pick them up.
void queue_overlay_changes(OverlayPainter& p, const OverlayFrame& overlay) {
    p.pending_sets.insert(p.pending_sets.end(), overlay.texture_sets.begin(), overlay.texture_sets.end());
    p.pending_frees.insert(p.pending_frees.end(), overlay.texture_frees.begin(), overlay.texture_frees.end());
}

// Call this only when the GPU has finished the slot's previous commands, since its retired
// textures and buffers are destroyed at once.
void begin_overlay_frame(OverlayPainter& p, std::uint32_t frame) { destroy_garbage(p.device, p.frames[frame].garbage); }

// Records copies and barriers, which Vulkan does not allow inside a render pass of this kind, so
// it must run before the pass begins.
std::expected<void, std::string> upload_overlay(OverlayPainter& p, VkCommandBuffer commands, std::uint32_t frame,
                                                const OverlayFrame& overlay) {
    // Older changes go first, so when a queued change and a current one touch the same texture the
    // newer pixels win.
    std::vector<TextureSet> waiting = std::move(p.pending_sets);
    p.pending_sets.clear();
    for (const TextureSet& change : waiting)
        if (auto applied = apply_set(p, commands, frame, change); !applied) return applied;
    for (const TextureSet& change : overlay.texture_sets)
        if (auto applied = apply_set(p, commands, frame, change); !applied) return applied;

    // Measures both parts first, because the buffer holds the vertices of all meshes and then all
    // their indices. Two meshes of 4 vertices and 6 indices, at 20 bytes a vertex, give an index
    // offset of 160 and a total of 208.
    VkDeviceSize vertices = 0, indices = 0;
    for (const OverlayMesh& mesh : overlay.meshes) {
        vertices += overlay_vertex_count(mesh) * overlay_vertex_bytes;
        indices += mesh.indices.size() * 4;
    }
    // Vulkan wants this offset to be a multiple of 4 for 32-bit indices, so the vertex size has to
    // be one as well.
    p.index_offset = vertices;
    const VkDeviceSize needed = vertices + indices;
    if (overlay.meshes.empty() || needed == 0) return {};
    if (needed > largest_overlay) return std::unexpected(fmt::format("an overlay of {} bytes is too large", needed));
    OverlayBuffer& mesh_buffer = p.frames[frame].mesh;
    // The slot's buffer is reused while it is large enough and is replaced only by a larger one.
    // It does not shrink when the overlay does.
    if (mesh_buffer.buffer == VK_NULL_HANDLE || mesh_buffer.size < needed) {
        auto made = make_overlay_buffer(p.device, mesh_buffer_size(needed),
                                        VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
        if (!made) return std::unexpected(made.error());
        if (mesh_buffer.buffer != VK_NULL_HANDLE) p.frames[frame].garbage.emplace_back(mesh_buffer);
        // Replaced only after the new buffer exists, so a failed allocation leaves the old one in
        // its slot.
        mesh_buffer = *made;
    }
    // Writing straight into mapped memory works because each slot has its own buffer; frames still
    // being drawn read from theirs.
    auto* out = static_cast<std::uint8_t*>(mesh_buffer.mapped);
    VkDeviceSize vertex_at = 0, index_at = p.index_offset;
    for (const OverlayMesh& mesh : overlay.meshes) {
        const std::size_t bytes = overlay_vertex_count(mesh) * overlay_vertex_bytes;
        // Empty vectors may hand out a null pointer, which memcpy must not be given even for 0
        // bytes.
        if (bytes != 0) std::memcpy(out + vertex_at, mesh.vertices.data(), bytes);
        vertex_at += bytes;
        if (!mesh.indices.empty()) std::memcpy(out + index_at, mesh.indices.data(), mesh.indices.size() * 4);
        index_at += mesh.indices.size() * 4;
    }
    return {};
}

// Must be recorded inside the render pass, after upload_overlay for the same slot and the same
// overlay, since the offsets are counted again from its meshes.
void draw_overlay(OverlayPainter& p, VkCommandBuffer commands, std::uint32_t frame, const OverlayFrame& overlay,
                  std::uint32_t width, std::uint32_t height) {
    const OverlayBuffer& mesh_buffer = p.frames[frame].mesh;
    if (mesh_buffer.buffer == VK_NULL_HANDLE || width == 0 || height == 0 || overlay.meshes.empty()) return;
    const VolkDeviceTable& f = *p.device.functions;
    f.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
    f.vkCmdSetViewport(commands, 0, 1, &viewport);
    // The size is in pixels, the same unit as the clip rectangles.
    const OverlayPush push{{static_cast<float>(width), static_cast<float>(height)}, p.srgb_target, 0};
    f.vkCmdPushConstants(commands, p.pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         sizeof push, &push);
    const VkDeviceSize zero = 0;
    f.vkCmdBindVertexBuffers(commands, 0, 1, &mesh_buffer.buffer, &zero);
    f.vkCmdBindIndexBuffer(commands, mesh_buffer.buffer, p.index_offset, VK_INDEX_TYPE_UINT32);

    std::uint32_t first_index = 0;
    std::int32_t vertex_offset = 0;
    // Both counters follow the order in which upload_overlay packed the meshes.
    for (const OverlayMesh& mesh : overlay.meshes) {
        const auto count = static_cast<std::uint32_t>(mesh.indices.size());
        const auto vertices = static_cast<std::uint32_t>(overlay_vertex_count(mesh));
        auto texture = p.textures.find(mesh.texture);
        const auto clip = drawn_clip(mesh, width, height);
        // A mesh whose texture is missing is left out, as are those drawn_clip refuses.
        if (clip && texture != p.textures.end()) {
            const auto [x0, y0, x1, y1] = *clip;
            // drawn_clip has cut the right and lower edges to the target and made sure that they
            // lie past the left and upper ones, so the subtractions cannot wrap.
            const VkRect2D scissor{{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)}, {x1 - x0, y1 - y0}};
            f.vkCmdSetScissor(commands, 0, 1, &scissor);
            f.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline_layout, 0, 1,
                                      &texture->second.set, 0, nullptr);
            // Each mesh counts its indices from its own first vertex, and vertex_offset shifts
            // them to its place in the shared buffer.
            f.vkCmdDrawIndexed(commands, count, 1, first_index, vertex_offset, 0);
        }
        // Skipped meshes move the counters too, as their data is in the buffer all the same. After
        // one with 4 vertices and 6 indices the next starts at index 6 and vertex 4.
        first_index += count;
        vertex_offset += static_cast<std::int32_t>(vertices);
    }
}

// Frees come after the drawing, so this overlay can still show a texture it gives up. The objects
// wait in the slot's garbage because the commands just recorded use them.
void end_overlay_frame(OverlayPainter& p, std::uint32_t frame, const OverlayFrame& overlay) {
    const auto release = [&](std::uint64_t id) {
        auto found = p.textures.find(id);
        // An id freed twice, or one that was not made, is ignored.
        if (found == p.textures.end()) return;
        p.frames[frame].garbage.emplace_back(found->second);
        p.textures.erase(found);
    };
    std::vector<std::uint64_t> waiting = std::move(p.pending_frees);
    p.pending_frees.clear();
    for (std::uint64_t id : waiting) release(id);
    for (std::uint64_t id : overlay.texture_frees) release(id);
}

}  // namespace orvane::present
