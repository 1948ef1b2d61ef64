// The screen slots: made at a picture's size, made again when it changes,
// and fed each frame from the screens' pictures.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "orvane/present/vulkan_presenter.h"

namespace orvane::present {

namespace {

// Four bytes per pixel, the factor 4 in the size calculations of make_slot and
// prepare_screen_slot; the three must change together. Being UNORM, it is sampled without any sRGB
// conversion.
constexpr VkFormat slot_format = VK_FORMAT_R8G8B8A8_UNORM;

// One frame in flight's staging buffer, mapped whole.
std::expected<void, std::string> make_staging(const SlotTarget& t, VkDeviceSize bytes, StagingBuffer& staging) {
    // Fills staging one handle at a time and does not clean up on failure; create_screen_slot does
    // that through destroy_screen_slot. Each handle whose creation fails is set back to null,
    // because the cleanup decides by null checks what there is to release.
    const VolkDeviceTable& f = *t.functions;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = bytes;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult result = f.vkCreateBuffer(t.device, &info, nullptr, &staging.buffer); result != VK_SUCCESS) {
        staging.buffer = VK_NULL_HANDLE;
        return std::unexpected(step_failure("creating a staging buffer", result));
    }
    VkMemoryRequirements needs{};
    f.vkGetBufferMemoryRequirements(t.device, staging.buffer, &needs);
    // Coherent memory lets prepare_screen_slot write with a plain memcpy and no explicit flush.
    auto type = find_memory_type(*t.memory, needs.memoryTypeBits,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!type) return std::unexpected(std::string("no host-visible memory for a staging buffer"));
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = *type;
    if (VkResult result = f.vkAllocateMemory(t.device, &allocate, nullptr, &staging.memory); result != VK_SUCCESS) {
        staging.memory = VK_NULL_HANDLE;
        return std::unexpected(step_failure("allocating staging memory", result));
    }
    // This is the allocated size, which may exceed the bytes asked for because of the driver's
    // alignment. It is the upper bound for the later memcpy.
    staging.size = needs.size;
    if (VkResult result = f.vkBindBufferMemory(t.device, staging.buffer, staging.memory, 0); result != VK_SUCCESS)
        return std::unexpected(step_failure("binding staging memory", result));
    // The mapping is kept for the buffer's whole life, so feeding a picture costs no map call per
    // frame.
    if (VkResult result = f.vkMapMemory(t.device, staging.memory, 0, needs.size, 0, &staging.mapped);
        result != VK_SUCCESS) {
        staging.mapped = nullptr;
        return std::unexpected(step_failure("mapping staging memory", result));
    }
    return {};
}

// Expects width and height to be set already and builds everything else from them. It returns at
// the first failure with the slot half made, so it should be called only through
// create_screen_slot, which releases the remains.
std::expected<void, std::string> make_slot(const SlotTarget& t, ScreenSlot& slot) {
    const VolkDeviceTable& f = *t.functions;
    VkImageCreateInfo image{};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = slot_format;
    image.extent = {slot.width, slot.height, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Matches the branch of record_copy for slots not yet initialized, which moves the image out
    // of the undefined layout before the first copy.
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (VkResult result = f.vkCreateImage(t.device, &image, nullptr, &slot.image); result != VK_SUCCESS) {
        slot.image = VK_NULL_HANDLE;
        return std::unexpected(step_failure("creating a screen image", result));
    }
    VkMemoryRequirements needs{};
    f.vkGetImageMemoryRequirements(t.device, slot.image, &needs);
    auto type = find_memory_type(*t.memory, needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type) return std::unexpected(std::string("no device-local memory for a screen image"));
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = *type;
    if (VkResult result = f.vkAllocateMemory(t.device, &allocate, nullptr, &slot.image_memory); result != VK_SUCCESS) {
        slot.image_memory = VK_NULL_HANDLE;
        return std::unexpected(step_failure("allocating image memory", result));
    }
    // Memory has to be bound before the view is created; Vulkan requires it for an image like this
    // one.
    if (VkResult result = f.vkBindImageMemory(t.device, slot.image, slot.image_memory, 0); result != VK_SUCCESS)
        return std::unexpected(step_failure("binding image memory", result));

    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = slot.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = slot_format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (VkResult result = f.vkCreateImageView(t.device, &view, nullptr, &slot.view); result != VK_SUCCESS) {
        slot.view = VK_NULL_HANDLE;
        return std::unexpected(step_failure("creating a screen image view", result));
    }

    // The width is widened to 64 bits first, so the product is not computed in 32 bits. For 400 by
    // 240 it gives 384000 bytes. Each frame in flight gets its own buffer, so the CPU can fill one
    // while the GPU still copies from another.
    const VkDeviceSize bytes = VkDeviceSize{slot.width} * slot.height * 4;
    for (StagingBuffer& staging : slot.staging)
        if (auto made = make_staging(t, bytes, staging); !made) return made;

    VkDescriptorSetAllocateInfo sets{};
    sets.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    sets.descriptorPool = t.pool;
    sets.descriptorSetCount = 1;
    sets.pSetLayouts = &t.set_layout;
    if (VkResult result = f.vkAllocateDescriptorSets(t.device, &sets, &slot.descriptor_set); result != VK_SUCCESS) {
        slot.descriptor_set = VK_NULL_HANDLE;
        return std::unexpected(step_failure("allocating a descriptor set", result));
    }
    // The set can be written once because the view lives exactly as long as the slot. The layout
    // named here is the one record_copy leaves behind, so the image must not be sampled before its
    // first copy.
    const VkDescriptorImageInfo shown{t.sampler, slot.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = slot.descriptor_set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &shown;
    f.vkUpdateDescriptorSets(t.device, 1, &write, 0, nullptr);
    return {};
}

// The result points into the presenter's device rather than owning anything, so it must not
// outlive the presenter.
SlotTarget slot_target(const VulkanPresenter& p) {
    return SlotTarget{p.device->device(), &p.device->functions(), &p.device->memory,
                      p.descriptor_pool,  p.screen_set_layout,    p.sampler};
}

// A GPU surface's view arrives as a plain integer and is only cast back here. The slot never
// stores it, so destroy_screen_slot does not release it.
VkImageView view_of(std::uint64_t handle) {
    return reinterpret_cast<VkImageView>(static_cast<std::uintptr_t>(handle));
}

// The layout must be the one the image really has when sampled: general for a GPU surface,
// shader-read for a slot's own image. Any kind other than GpuSurface falls through to the slot's
// view, so callers rule out None beforehand.
VkDescriptorImageInfo image_info(const VulkanPresenter& p, std::uint32_t slot, const ScreenSource& source) {
    if (source.kind == ScreenSource::Kind::GpuSurface) return {p.sampler, source.view, VK_IMAGE_LAYOUT_GENERAL};
    return {p.sampler, p.slots[slot].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
}

}  // namespace

// Returns the lowest index that the resource allows and that has all the wanted flags; extra flags
// do no harm. An empty result means no type fits, which both callers report as an error.
std::optional<std::uint32_t> find_memory_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed,
                                              VkMemoryPropertyFlags wanted) {
    // Bit i of allowed stands for memory type i. With allowed at binary 1010, types 0 and 2 are
    // passed over; if type 1 lacks a wanted flag, 3 is returned. The limit of 32 keeps the shift
    // within the width of the mask.
    for (std::uint32_t i = 0; i < memory.memoryTypeCount && i < 32; ++i)
        if ((allowed & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    return std::nullopt;
}

// Gives back either a complete slot or an error with nothing left allocated. The caller owns the
// slot and must hand it to destroy_screen_slot with a target for the same device and pool.
std::expected<ScreenSlot, std::string> create_screen_slot(const SlotTarget& target, std::uint32_t width,
                                                          std::uint32_t height) {
    ScreenSlot slot;
    slot.width = width;
    slot.height = height;
    if (auto made = make_slot(target, slot); !made) {
        destroy_screen_slot(slot, target);
        return std::unexpected(made.error());
    }
    return slot;
}

// Copes with a half-made slot, since each handle is checked before release. The GPU must be done
// with the slot. The descriptor set and view go before the image they refer to, and the pool must
// have been created to allow freeing single sets. The final reset drops the freed handles and the
// old size.
void destroy_screen_slot(ScreenSlot& slot, const SlotTarget& t) {
    const VolkDeviceTable& f = *t.functions;
    if (slot.descriptor_set != VK_NULL_HANDLE) f.vkFreeDescriptorSets(t.device, t.pool, 1, &slot.descriptor_set);
    if (slot.view != VK_NULL_HANDLE) f.vkDestroyImageView(t.device, slot.view, nullptr);
    if (slot.image != VK_NULL_HANDLE) f.vkDestroyImage(t.device, slot.image, nullptr);
    if (slot.image_memory != VK_NULL_HANDLE) f.vkFreeMemory(t.device, slot.image_memory, nullptr);
    for (StagingBuffer& staging : slot.staging) {
        if (staging.mapped != nullptr) f.vkUnmapMemory(t.device, staging.memory);
        if (staging.buffer != VK_NULL_HANDLE) f.vkDestroyBuffer(t.device, staging.buffer, nullptr);
        if (staging.memory != VK_NULL_HANDLE) f.vkFreeMemory(t.device, staging.memory, nullptr);
    }
    slot = {};
}

// Decides what one screen shows this frame: a GPU surface, new pixels, the previous picture again,
// or nothing. It writes to the descriptor set or staging buffer of p.frame_index, so the GPU must
// have finished that frame's previous use before the call.
std::expected<ScreenSource, std::string> prepare_screen_slot(VulkanPresenter& p, std::uint32_t index,
                                                             const ScreenImage& input) {
    const VkDevice d = p.device->device();
    const VolkDeviceTable& f = p.device->functions();
    ScreenSlot& slot = p.slots[index];

    if (input.gpu) {
        ScreenSource source{ScreenSource::Kind::GpuSurface, view_of(input.gpu->view), input.gpu->area,
                            input.gpu->bounds};
        const VkDescriptorImageInfo shown = image_info(p, index, source);
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = p.frames[p.frame_index].screen_sets[index];
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &shown;
        f.vkUpdateDescriptorSets(d, 1, &write, 0, nullptr);
        // Whatever the slot's image holds is now out of date. If a later frame brings neither a
        // surface nor pixels, the screen shows nothing rather than an old picture.
        slot.holds_picture = false;
        return source;
    }

    // Requiring both sides to be nonzero also means a zero-sized image is never created below.
    const bool arrived = input.pixels && !input.pixels->empty() && input.width != 0 && input.height != 0;
    if (!arrived) {
        // Without new pixels the last picture is shown again, but only if it has reached the image
        // and no GPU surface has replaced it since.
        if (slot.initialized && slot.holds_picture) return ScreenSource{ScreenSource::Kind::CpuImage};
        return ScreenSource{};
    }

    if (input.width != slot.width || input.height != slot.height) {
        // The limit is checked before anything is touched, so an oversized picture gives an error
        // and the old slot stays usable.
        const std::uint32_t largest = p.device->properties.limits.maxImageDimension2D;
        if (input.width > largest || input.height > largest)
            return std::unexpected(
                fmt::format("a screen picture of {}x{} is larger than this device draws", input.width, input.height));
        // No frame in flight may still read the old image.
        if (VkResult result = f.vkDeviceWaitIdle(d); result != VK_SUCCESS)
            return std::unexpected(step_failure("waiting for idle", result));
        const SlotTarget target = slot_target(p);
        auto made = create_screen_slot(target, input.width, input.height);
        if (!made) return std::unexpected(made.error());
        // The new slot is complete before the old one is given up, so a failed creation also
        // leaves the old slot in place. After the swap, made holds the old objects, and those are
        // what gets destroyed.
        std::swap(slot, *made);
        destroy_screen_slot(*made, target);
    }

    StagingBuffer& staging = slot.staging[p.frame_index];
    // The picture's size and the length of the pixel data need not agree, so the smaller wins. If
    // 400 by 240 needs 384000 bytes but 300000 arrive, 300000 are copied and the rest of the
    // buffer keeps its earlier contents.
    const std::size_t bytes = std::min<std::size_t>(std::size_t{input.width} * input.height * 4, input.pixels->size());
    std::memcpy(staging.mapped, input.pixels->data(), std::min<std::size_t>(bytes, staging.size));
    // Set only once the pixels are in the staging buffer, because record_present takes this flag
    // as the order to copy from this same frame's buffer.
    slot.copy_pending = true;
    slot.holds_picture = true;
    return ScreenSource{ScreenSource::Kind::CpuImage};
}

// Puts the left eye at binding 0 and the right eye at binding 1 of this frame's stereo set. It
// must run after prepare_screen_slot for slots 0 and 2, which may replace a slot and with it the
// view. With either eye absent it writes nothing, and record_present skips the stereo quad under
// the same condition.
void write_stereo_set(VulkanPresenter& p, const std::array<ScreenSource, screen_slots>& sources) {
    if (sources[0].kind == ScreenSource::Kind::None || sources[2].kind == ScreenSource::Kind::None) return;
    // The writes below hold pointers into this array, so it has to live until the update call.
    const VkDescriptorImageInfo eyes[] = {image_info(p, 0, sources[0]), image_info(p, 2, sources[2])};
    VkWriteDescriptorSet writes[2]{};
    for (std::uint32_t i = 0; i < 2; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = p.frames[p.frame_index].stereo_set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[i].pImageInfo = &eyes[i];
    }
    p.device->functions().vkUpdateDescriptorSets(p.device->device(), 2, writes, 0, nullptr);
}

}  // namespace orvane::present
