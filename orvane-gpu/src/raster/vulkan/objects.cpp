/*
 * Builds the Vulkan objects a rasteriser needs: buffers and images with their memory, shader
 * modules, layouts and compute programs. Each creator fills a create-info, calls the driver
 * through the device's function table and moves the raw handle into an Owned wrapper, so the early
 * error returns contain no explicit destroy calls. Failures come back as text in the unexpected
 * side, never as exceptions thrown here. Buffers and images follow the same order: create, query
 * requirements, pick a memory type, allocate, bind. Buffers end up mapped, while images get a view
 * and a layout change recorded into the caller's command buffer.
 */
#include "orvane_gpu/raster/vulkan/objects.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "orvane_gpu/backend/vulkan/result.h"

namespace orvane_gpu::raster::vulkan {

namespace {

// The first word of a SPIR-V module, compared in host byte order. A module stored in the opposite
// order reads as 0x03022307 and is refused by spirv_words.
constexpr std::uint32_t spirv_magic = 0x07230203;
constexpr char no_memory_type[] = "no memory type fits";

// Returns the lowest index that the resource allows and that has all the required flags, or
// nothing. With memoryTypeBits 0b0110, index 0 is skipped whatever its flags, then 1 and 2 are
// tried in that order.
std::optional<std::uint32_t> memory_type(const GpuDevice& gpu, const VkMemoryRequirements& requirements,
                                         VkMemoryPropertyFlags required) {
    // The cap keeps the index inside the fixed memoryTypes array, and keeps the shift below under
    // 32 bits.
    const std::uint32_t types = std::min<std::uint32_t>(gpu.memory.memoryTypeCount, VK_MAX_MEMORY_TYPES);
    for (std::uint32_t index = 0; index < types; ++index) {
        const VkMemoryPropertyFlags flags = gpu.memory.memoryTypes[index].propertyFlags;
        // Comparing with required, rather than with zero, demands every flag: a type that is host
        // visible but not coherent does not satisfy a request for both.
        if ((requirements.memoryTypeBits & (1u << index)) != 0 && (flags & required) == required) return index;
    }
    return std::nullopt;
}

// The type must be an index memory_type returned for these same requirements, since it is used
// here unchecked to read the flags.
std::expected<DeviceMemory, std::string> allocate_from(const GpuDevice& gpu, const VkMemoryRequirements& requirements,
                                                       std::uint32_t type) {
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const DeviceRef& device = gpu.device;
    if (VkResult result = device.functions->vkAllocateMemory(device.handle, &info, nullptr, &memory);
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("allocate memory", result));
    // The flags are those of the chosen type, which can hold more than was asked for.
    // create_buffer relies on this to learn whether its memory is coherent.
    return DeviceMemory{OwnedMemory(device, memory), gpu.memory.memoryTypes[type].propertyFlags};
}

// Needs made.buffer and made.memory filled in already, and the memory host visible, because Vulkan
// refuses to map any other kind. made.mapped is written only once both calls have succeeded.
std::expected<void, std::string> bind_buffer(const DeviceRef& device, GpuBuffer& made) {
    const VolkDeviceTable& f = *device.functions;
    if (VkResult result = f.vkBindBufferMemory(device.handle, made.buffer.get(), made.memory.get(), 0);
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("bind buffer memory", result));
    void* mapped = nullptr;
    // Maps from offset 0 to the end of the allocation, which can be longer than the buffer's
    // requested size. The pointer is kept in made and nothing here unmaps it, so users of the
    // buffer need no map call of their own.
    if (VkResult result = f.vkMapMemory(device.handle, made.memory.get(), 0, VK_WHOLE_SIZE, 0, &mapped);
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("map memory", result));
    made.mapped = static_cast<std::byte*>(mapped);
    return {};
}

// The full chain of a side: one level more than the highest set bit.
std::uint32_t full_chain(std::uint32_t width, std::uint32_t height) {
    // For 1280x720 the larger side is 1280, whose bit width is 11: the levels run 1280, 640, 320
    // and so on down to 1. The smaller side stays at 1 once it gets there, so it does not limit
    // the count.
    return std::bit_width(std::max(width, height));
}

// The words of creating a 2D or cube image, which differ only in these.
struct ImageKind {
    // The three texts are verb phrases that vk_error_text puts after "could not". They are views
    // and own nothing, so what they point at must outlive the call; both callers pass string
    // literals.
    std::string_view create;  // "create an image"
    std::string_view bind;
    std::string_view view;
    VkImageCreateFlags flags = 0;
    // The number of array layers, used for the image, its view and its barrier alike, so that all
    // six faces of a cube are covered.
    std::uint32_t layers = 1;
    VkImageViewType view_type = VK_IMAGE_VIEW_TYPE_2D;
    // The largest width or height allowed. The default of 0 refuses every size, so each caller has
    // to supply the device's limit.
    std::uint32_t max_side = 0;
};

// Creates the image, its memory and its view, then records the layout change into commands. That
// command buffer must be recording and outside a rendering pass, where Vulkan permits no layout
// change. The image is usable only by work that runs after that barrier, and its contents are
// undefined until something writes them.
std::expected<GpuImage, std::string> make_image(const GpuDevice& gpu, VkCommandBuffer commands, const ImageKind& kind,
                                                std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                                                VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect) {
    // A guest's buffer or texture decides the sizes; an invalid extent is
    // undefined behaviour in the driver rather than an error it reports.
    if (width == 0 || height == 0 || width > kind.max_side || height > kind.max_side)
        return std::unexpected(fmt::format("could not {}, {}x{} is outside what the GPU allows", kind.create, width,
                                           height));
    // The sides are known to be nonzero here, so the full chain is at least one level. A 256x64
    // image may have 1 to 9 levels; 0 or 10 is refused.
    if (levels == 0 || levels > full_chain(width, height))
        return std::unexpected(
            fmt::format("could not {}, {} levels do not fit a {}x{} image", kind.create, levels, width, height));

    const DeviceRef& device = gpu.device;
    const VolkDeviceTable& f = *device.functions;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.flags = kind.flags;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = levels;
    info.arrayLayers = kind.layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // A new image has no contents worth keeping, so it starts as UNDEFINED, and the barrier below
    // names the same old layout.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    if (VkResult result = f.vkCreateImage(device.handle, &info, nullptr, &image); result != VK_SUCCESS)
        return std::unexpected(vk_error_text(kind.create, result));
    GpuImage made;
    // Wrapped straight after creation, so that the error returns below leave the image to its
    // owner. The raw handle stays in use for the remaining calls.
    made.image = OwnedImage(device, image);

    VkMemoryRequirements requirements{};
    f.vkGetImageMemoryRequirements(device.handle, image, &requirements);
    // Device-local memory is required with no fallback, so an image fails if no device-local type
    // suits it. Nothing here maps it for the host.
    auto memory = allocate_device_memory(gpu, requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!memory) return std::unexpected(memory.error());
    made.memory = std::move(memory->memory);
    // Must come before the view is created: Vulkan requires an image to be bound to memory before
    // a view is made of it.
    if (VkResult result = f.vkBindImageMemory(device.handle, image, made.memory.get(), 0); result != VK_SUCCESS)
        return std::unexpected(vk_error_text(kind.bind, result));

    // Covers every level and layer, and serves both the view and the barrier. A narrower range in
    // the barrier would leave some subresources in UNDEFINED while later commands assume GENERAL.
    const VkImageSubresourceRange range{aspect, 0, levels, 0, kind.layers};
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = kind.view_type;
    view_info.format = format;
    view_info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                            VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    view_info.subresourceRange = range;
    VkImageView view = VK_NULL_HANDLE;
    if (VkResult result = f.vkCreateImageView(device.handle, &view_info, nullptr, &view); result != VK_SUCCESS)
        return std::unexpected(vk_error_text(kind.view, result));
    made.view = OwnedImageView(device, view);

    // The image's one layout change; it stays in GENERAL until destroyed.
    VkImageMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    // Nothing has used the image yet, so there is no earlier work to wait for and no write to make
    // available.
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    barrier.srcAccessMask = VK_ACCESS_2_NONE;
    // All later stages wait for the layout change, whatever the image is used for first, so this
    // function needs no knowledge of that use.
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Ignoring both families means no queue ownership transfer takes place.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = range;
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    f.vkCmdPipelineBarrier2(commands, &dependency);
    return made;
}

}  // namespace

// The operation has to read on from "could not", as in "could not allocate memory, " followed by
// the description of the result.
std::string vk_error_text(std::string_view operation, VkResult result) {
    return fmt::format("could not {}, {}", operation, backend::vulkan::result_description(result));
}

// Joins the type search and the allocation for callers with a single fixed set of flags.
// create_buffer calls the two steps itself because it may search twice but must allocate only
// once.
std::expected<DeviceMemory, std::string> allocate_device_memory(const GpuDevice& gpu,
                                                                const VkMemoryRequirements& requirements,
                                                                VkMemoryPropertyFlags required) {
    const auto type = memory_type(gpu, requirements, required);
    if (!type) return std::unexpected(std::string{no_memory_type});
    return allocate_from(gpu, requirements, *type);
}

// Returns a buffer that is already bound and mapped. The size must be above zero, a Vulkan rule
// left to the caller. prefer_cached suits memory the host reads back, but it can yield memory that
// is not coherent, which the caller learns from non_coherent.
std::expected<GpuBuffer, std::string> create_buffer(const GpuDevice& gpu, std::uint64_t size,
                                                    VkBufferUsageFlags usage, bool prefer_cached) {
    const DeviceRef& device = gpu.device;
    const VolkDeviceTable& f = *device.functions;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (VkResult result = f.vkCreateBuffer(device.handle, &info, nullptr, &buffer); result != VK_SUCCESS)
        return std::unexpected(vk_error_text("create a buffer", result));
    GpuBuffer made;
    made.buffer = OwnedBuffer(device, buffer);
    // This is the size asked for; the allocation behind it uses requirements.size, which may be
    // larger.
    made.size = size;

    VkMemoryRequirements requirements{};
    f.vkGetBufferMemoryRequirements(device.handle, buffer, &requirements);
    constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkMemoryPropertyFlags cached = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    // Only a device without cached memory moves on to coherent memory; an
    // allocation that failed is the answer.
    std::optional<std::uint32_t> type;
    // A cached type wins even if it is not coherent. If none exists, or caching was not asked for,
    // type is still empty and the coherent search runs.
    if (prefer_cached) type = memory_type(gpu, requirements, cached);
    if (!type) type = memory_type(gpu, requirements, coherent);
    if (!type) return std::unexpected(std::string{no_memory_type});
    auto memory = allocate_from(gpu, requirements, *type);
    if (!memory) return std::unexpected(memory.error());
    made.memory = std::move(memory->memory);
    // Read from the type actually chosen, not from the request: a cached type that is also
    // coherent gives false. When it is true, Vulkan requires host writes to be flushed and device
    // writes to be invalidated before the other side sees them.
    made.non_coherent = (memory->flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0;
    // Comes last because bind_buffer reads both handles out of made.
    if (auto bound = bind_buffer(device, made); !bound) return std::unexpected(bound.error());
    return made;
}

std::expected<GpuImage, std::string> create_image(const GpuDevice& gpu, VkCommandBuffer commands,
                                                  std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                                                  VkFormat format, VkImageUsageFlags usage,
                                                  VkImageAspectFlags aspect) {
    // A plain 2D image has no creation flags and one layer, and is held to the device's 2D limit.
    const ImageKind kind{"create an image", "bind image memory", "create an image view", 0, 1,
                         VK_IMAGE_VIEW_TYPE_2D, gpu.max_image_2d};
    return make_image(gpu, commands, kind, width, height, levels, format, usage, aspect);
}

std::expected<GpuImage, std::string> create_cube_image(const GpuDevice& gpu, VkCommandBuffer commands,
                                                       std::uint32_t size, std::uint32_t levels,
                                                       VkImageUsageFlags usage) {
    // A cube view needs the cube-compatible flag and six layers, one for each face. Cube images
    // have a device limit of their own, separate from the 2D one.
    const ImageKind kind{"create a cube image",
                         "bind cube image memory",
                         "create a cube image view",
                         VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT,
                         6,
                         VK_IMAGE_VIEW_TYPE_CUBE,
                         gpu.max_image_cube};
    // The size is passed as both width and height because Vulkan requires cube faces to be square.
    // The format is always 8-bit RGBA.
    return make_image(gpu, commands, kind, size, size, levels, VK_FORMAT_R8G8B8A8_UNORM, usage,
                      VK_IMAGE_ASPECT_COLOR_BIT);
}

// Copies the bytes into words because the span may start at any address, while Vulkan takes the
// code as a pointer to 32-bit words.
std::expected<std::vector<std::uint32_t>, std::string> spirv_words(std::span<const std::byte> bytes) {
    // Refusing an empty span here also makes the read of words[0] below valid. A module of 10
    // bytes is refused because 2 bytes would be left over.
    if (bytes.empty() || bytes.size() % 4 != 0)
        return std::unexpected(fmt::format("a SPIR-V module of {} bytes is not a whole number of words", bytes.size()));
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    if (words[0] != spirv_magic)
        return std::unexpected(fmt::format("a SPIR-V module starts with 0x{:08X}, not 0x{:08X}", words[0], spirv_magic));
    return words;
}

// Only the length and the first word are checked before the driver receives the code; the rest of
// the module has to be valid SPIR-V already.
std::expected<OwnedShaderModule, std::string> create_shader_module(const DeviceRef& device,
                                                                   std::span<const std::byte> spirv) {
    auto words = spirv_words(spirv);
    if (!words) return std::unexpected(words.error());
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes although the pointer is to words: 5 words give 20.
    info.codeSize = words->size() * 4;
    info.pCode = words->data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (VkResult result = device.functions->vkCreateShaderModule(device.handle, &info, nullptr, &module);
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("create a shader module", result));
    return OwnedShaderModule(device, module);
}

// Sets of this layout are never allocated from a pool; their descriptors are pushed straight into
// the command buffer. Vulkan allows only one such layout in a pipeline layout.
std::expected<OwnedSetLayout, std::string> create_push_set_layout(
    const DeviceRef& device, std::span<const VkDescriptorSetLayoutBinding> bindings) {
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    info.bindingCount = static_cast<std::uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (VkResult result = device.functions->vkCreateDescriptorSetLayout(device.handle, &info, nullptr, &layout);
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("create a descriptor set layout", result));
    return OwnedSetLayout(device, layout);
}

std::expected<OwnedPipelineLayout, std::string> create_pipeline_layout(
    const DeviceRef& device, VkDescriptorSetLayout set_layout, std::span<const VkPushConstantRange> push_constants) {
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    // There is always exactly one set, so shaders must declare their descriptors in set 0.
    info.setLayoutCount = 1;
    info.pSetLayouts = &set_layout;
    info.pushConstantRangeCount = static_cast<std::uint32_t>(push_constants.size());
    info.pPushConstantRanges = push_constants.data();
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (VkResult result = device.functions->vkCreatePipelineLayout(device.handle, &info, nullptr, &layout);
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("create a pipeline layout", result));
    return OwnedPipelineLayout(device, layout);
}

// Builds the parts in the order they depend on each other: module and set layout, then pipeline
// layout, then pipeline. Each finished part moves into program at once, so an early return drops
// the partly built program as a whole.
std::expected<ComputeProgram, std::string> create_compute_program(const DeviceRef& device, VkPipelineCache cache,
                                                                  std::span<const std::byte> spirv,
                                                                  std::span<const VkDescriptorType> bindings,
                                                                  std::uint32_t push_constant_bytes) {
    std::array<VkDescriptorSetLayoutBinding, 3> entries{};
    // Checked before anything is created, and before the loop below writes into the fixed array of
    // three.
    if (bindings.size() < 2 || bindings.size() > entries.size())
        return std::unexpected(fmt::format("a compute program takes two or three bindings, not {}", bindings.size()));
    const VolkDeviceTable& f = *device.functions;
    ComputeProgram program;
    auto module = create_shader_module(device, spirv);
    if (!module) return std::unexpected(module.error());
    program.module = std::move(*module);

    // A descriptor's place in the span becomes its binding number, so two types give bindings 0
    // and 1. The order must match the shader's declarations.
    for (std::size_t i = 0; i < bindings.size(); ++i)
        entries[i] = {static_cast<std::uint32_t>(i), bindings[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    // Only the filled entries are passed on. With two bindings the third entry is still zeroed and
    // would repeat binding number 0.
    auto set_layout = create_push_set_layout(device, std::span(entries).first(bindings.size()));
    if (!set_layout) return std::unexpected(set_layout.error());
    program.set_layout = std::move(*set_layout);
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_constant_bytes};
    // Vulkan does not allow a push constant range of size zero, so a program without push
    // constants passes an empty span instead.
    auto layout = create_pipeline_layout(device, program.set_layout.get(),
                                         std::span(&range, push_constant_bytes > 0 ? 1 : 0));
    if (!layout) return std::unexpected(layout.error());
    program.layout = std::move(*layout);

    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = program.module.get();
    // The shader's entry point must have this name.
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = program.layout.get();
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (VkResult result = f.vkCreateComputePipelines(device.handle, cache, 1, &pipeline_info, nullptr, &pipeline);
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("create a pipeline", result));
    program.pipeline = OwnedPipeline(device, pipeline);
    return program;
}

}  // namespace orvane_gpu::raster::vulkan
