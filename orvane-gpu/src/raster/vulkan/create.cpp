// Creating the Vulkan rasterizer: the rules that shape it (scale, texture
// memory, switches) and the device objects it makes, step by step.
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "orvane_gpu/backend/vulkan/enumerate.h"
#include "orvane_gpu/raster/vulkan/create.h"
#include "orvane_gpu/raster/vulkan/pipeline_cache.h"
#include "orvane_gpu/raster/vulkan/rasterizer.h"
#include "orvane_gpu/raster/vulkan/spirv.h"
#include "platform/env.h"
#include "platform/log.h"

namespace orvane_gpu::raster::vulkan {

namespace {

// Widened to 64 bits before the shift, so that products such as 4 * gib don't wrap.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;
// The largest side a console picture is taken to have when drawing_scale works out how far the
// device's image limit stretches.
constexpr std::uint32_t largest_console_side = 1024;
constexpr std::uint32_t largest_scale = 8;

// Only the presence of the variable counts, not its text: a switch set to "0" is still on.
// ORVANE_DEPTH_BLITS is the exception, as its value is read in depth_blits_allowed.
bool env_set(const char* name) { return platform::env_var(name).has_value(); }

using StepResult = std::expected<void, std::string>;

// Step 1: what the device is and can do.
StepResult read_device(VulkanRasterizer& r) {
    // Runs first because later steps use what it stores: the memory properties for every buffer
    // and image, the device type for the switches and the texture budget, and the image limit for
    // the drawing scale.
    const auto& instance = *r.context->instance;
    const auto& f = instance.functions;
    VkPhysicalDeviceProperties properties{};
    f.vkGetPhysicalDeviceProperties(r.physical_device, &properties);
    r.gpu_name = backend::vulkan::device_name(properties);
    r.device_type = properties.deviceType;
    const VkPhysicalDeviceLimits& limits = properties.limits;
    r.max_image_2d = limits.maxImageDimension2D;
    r.gpu.max_image_2d = limits.maxImageDimension2D;
    r.gpu.max_image_cube = limits.maxImageDimensionCube;
    r.max_lod_bias = limits.maxSamplerLodBias;
    // Vulkan's offset alignments are powers of two, so the larger of the limit and 16 satisfies
    // both: a limit of 4 gives 16, a limit of 256 stays 256.
    r.uniform_alignment = std::max<std::uint64_t>(limits.minUniformBufferOffsetAlignment, 16);
    r.storage_alignment = std::max<std::uint64_t>(limits.minStorageBufferOffsetAlignment, 16);
    r.texture_limit = texture_limit_for(limits.maxMemoryAllocationCount);
    f.vkGetPhysicalDeviceMemoryProperties(r.physical_device, &r.gpu.memory);

    const VkDevice device = r.gpu.device.handle;
    // vkGetDeviceProcAddr answers null for a command the device doesn't offer, which the check
    // below turns into an error before anything is created.
    r.push_descriptor_set =
        reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(f.vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
    r.push_descriptor_set_with_template = reinterpret_cast<PFN_vkCmdPushDescriptorSetWithTemplateKHR>(
        f.vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetWithTemplateKHR"));
    // The context's device always enables push descriptors; a driver that
    // still answers without them cannot run a draw.
    if (r.push_descriptor_set == nullptr || r.push_descriptor_set_with_template == nullptr)
        return std::unexpected(vk_error_text("find the push-descriptor calls", VK_ERROR_EXTENSION_NOT_PRESENT));
    return {};
}

// Step 2: the pool, four command buffers and a fence for each.
StepResult make_batches(VulkanRasterizer& r) {
    const DeviceRef& device = r.gpu.device;
    const VolkDeviceTable& f = *device.functions;
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets one batch's command buffer be reset by itself. Without the flag only the whole pool
    // could be reset, together with the buffers of batches the GPU may still be running.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = r.queue_family;
    VkCommandPool pool = VK_NULL_HANDLE;
    if (VkResult result = f.vkCreateCommandPool(device.handle, &pool_info, nullptr, &pool); result != VK_SUCCESS)
        return std::unexpected(vk_error_text("create a command pool", result));
    // Ownership passes to the rasterizer before the next call can fail, so an early return still
    // destroys the pool. The command buffers are freed with their pool, which is why the batches
    // keep them as plain handles.
    r.command_pool = OwnedCommandPool(device, pool);

    VkCommandBufferAllocateInfo buffers_info{};
    buffers_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffers_info.commandPool = pool;
    buffers_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffers_info.commandBufferCount = batch_count;
    std::array<VkCommandBuffer, batch_count> buffers{};
    if (VkResult result = f.vkAllocateCommandBuffers(device.handle, &buffers_info, buffers.data());
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("allocate a command buffer", result));

    // One batch is the current one and the rest wait in the free list: index 0 goes to r.current,
    // and index i to free_batches[i - 1]. make_buffers walks the batches in the same way.
    r.free_batches.resize(batch_count - 1);
    for (std::uint32_t i = 0; i < batch_count; ++i) {
        Batch& batch = i == 0 ? r.current : r.free_batches[i - 1];
        batch.command_buffer = buffers[i];
        // With no flags the fence starts unsignaled, so a wait on it can only finish after a
        // submission that signals it.
        VkFenceCreateInfo fence_info{};
        fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence fence = VK_NULL_HANDLE;
        if (VkResult result = f.vkCreateFence(device.handle, &fence_info, nullptr, &fence); result != VK_SUCCESS)
            return std::unexpected(vk_error_text("create a fence", result));
        batch.fence = OwnedFence(device, fence);
    }
    return {};
}

// Step 3: one push-descriptor set for every draw.
StepResult make_layouts(VulkanRasterizer& r) {
    // The set layout has to exist before the pipeline layout that refers to it. Both are kept in
    // the rasterizer, since pipelines and descriptor pushes need them for each draw.
    const DeviceRef& device = r.gpu.device;
    constexpr VkShaderStageFlags fragment = VK_SHADER_STAGE_FRAGMENT_BIT;
    constexpr VkShaderStageFlags vertex = VK_SHADER_STAGE_VERTEX_BIT;
    // The binding numbers and types are a contract with the shader modules. A change here needs
    // the same change in the shaders and in the code that pushes the descriptors.
    const std::array<VkDescriptorSetLayoutBinding, 9> bindings{{
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, fragment, nullptr},  // texture units 0-2
        {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, fragment, nullptr},
        {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, fragment, nullptr},
        {3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, fragment, nullptr},          // the Draw block
        {4, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, fragment, nullptr},          // the lookup tables
        {5, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, vertex, nullptr},            // the console program
        {6, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, vertex, nullptr},            // the shading block
        {7, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, vertex, nullptr},            // the vertex inputs
        {8, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, fragment, nullptr},  // unit 0's cube
    }};
    auto set_layout = create_push_set_layout(device, bindings);
    if (!set_layout) return std::unexpected(set_layout.error());
    r.set_layout = std::move(*set_layout);
    auto layout = create_pipeline_layout(device, r.set_layout.get(), {});
    if (!layout) return std::unexpected(layout.error());
    r.pipeline_layout = std::move(*layout);
    return {};
}

// Step 4.
StepResult make_modules(VulkanRasterizer& r) {
    const std::array<std::pair<OwnedShaderModule*, std::span<const std::byte>>, 4> modules{{
        {&r.modules.cpu_vertex, module_bytes(shaders::cpu_vertex_vert)},
        {&r.modules.ubershader, module_bytes(shaders::ubershader_frag)},
        {&r.modules.ubershader_depth, module_bytes(shaders::ubershader_depth_frag)},
        {&r.modules.generic_vertex, module_bytes(shaders::generic_vertex_vert)},
    }};
    // Each entry pairs the slot to fill with its SPIR-V bytes. The loop stops at the first
    // failure, and modules already made stay owned by their slots.
    for (const auto& [slot, bytes] : modules) {
        auto module = create_shader_module(r.gpu.device, bytes);
        if (!module) return std::unexpected(module.error());
        *slot = std::move(*module);
    }
    return {};
}

// Steps 5 to 7: depth format, blits and timestamps.
StepResult read_formats(VulkanRasterizer& r) {
    // Must run before read_switches, which needs the timestamp bits, and before drawing_scale,
    // which needs color_blits.
    const auto& f = r.context->instance->functions;
    const auto depth = backend::vulkan::pick_depth_format(f.vkGetPhysicalDeviceFormatProperties, r.physical_device);
    if (!depth) return std::unexpected(std::string{"the GPU can't draw into a depth and stencil format"});
    r.depth_format = *depth;
    if (r.depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT)
        platform::log::info(log_target, "depth buffers are drawn in 32-bit floats standing for the console's 24 bits");

    constexpr VkFormatFeatureFlags blits = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    VkFormatProperties color{};
    f.vkGetPhysicalDeviceFormatProperties(r.physical_device, VK_FORMAT_R8G8B8A8_UNORM, &color);
    // Both features are required, so the masked value is compared with the whole mask: a format
    // that can only be a blit source doesn't qualify. Without color blits, drawing_scale keeps the
    // scale at 1.
    r.color_blits = (color.optimalTilingFeatures & blits) == blits;
    VkFormatProperties depth_properties{};
    f.vkGetPhysicalDeviceFormatProperties(r.physical_device, r.depth_format, &depth_properties);
    r.depth_blits =
        depth_blits_allowed(depth_properties.optimalTilingFeatures, platform::env_var("ORVANE_DEPTH_BLITS"));
    if (!r.depth_blits)
        platform::log::info(log_target,
                            "the GPU can't blit depth buffers, they are scaled on the CPU on their way to and from "
                            "memory");

    const auto families = backend::vulkan::enumerate_all<VkQueueFamilyProperties>(
        [&](std::uint32_t* count, VkQueueFamilyProperties* items) {
            f.vkGetPhysicalDeviceQueueFamilyProperties(r.physical_device, count, items);
        });
    // Zero valid bits means the queue can't write timestamps. A family index outside the list is
    // treated the same way, and read_switches then leaves GPU timing off.
    r.timing.timestamp_bits = r.queue_family < families.size() ? families[r.queue_family].timestampValidBits : 0;
    return {};
}

// Step 8: the cache starts from the game's file when the file was made for
// this device, else empty (as it does when the driver refuses the bytes).
std::vector<std::byte> initial_pipelines(const VulkanRasterizer& r) {
    // No path, an unreadable file and a file that doesn't fit the device all end in an empty
    // vector, never in an error: losing the cache costs compile time but doesn't stop the
    // rasterizer.
    if (!r.cache_path) return {};
    std::optional<std::vector<std::byte>> bytes = read_pipeline_cache(*r.cache_path);
    if (!bytes) return {};
    VkPhysicalDeviceProperties properties{};
    r.context->instance->functions.vkGetPhysicalDeviceProperties(r.physical_device, &properties);
    if (!pipeline_cache_fits(*bytes, properties)) {
        platform::log::info(log_target, "the pipelines in {} are for another GPU or damaged, they are compiled again",
                            r.cache_path->string());
        return {};
    }
    platform::log::debug(log_target, "read {} bytes of pipelines from {}", bytes->size(), r.cache_path->string());
    // The move is spelled out because *bytes is not a plain local variable, and returning it
    // without the move would copy the whole file's bytes.
    return std::move(*bytes);
}

// The driver gets two chances: first with the given bytes, then, on any failure, with none. Only a
// failure of the second call is reported. When the initial data was empty already, the second call
// simply repeats the first.
StepResult make_pipeline_cache(VulkanRasterizer& r, std::span<const std::byte> initial) {
    const DeviceRef& device = r.gpu.device;
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = initial.size();
    info.pInitialData = initial.data();
    VkPipelineCache cache = VK_NULL_HANDLE;
    VkResult result = device.functions->vkCreatePipelineCache(device.handle, &info, nullptr, &cache);
    if (result != VK_SUCCESS) {
        info.initialDataSize = 0;
        info.pInitialData = nullptr;
        result = device.functions->vkCreatePipelineCache(device.handle, &info, nullptr, &cache);
    }
    if (result != VK_SUCCESS) return std::unexpected(vk_error_text("create a pipeline cache", result));
    r.pipeline_cache = OwnedPipelineCache(device, cache);
    return {};
}

// Steps 10 to 12.
void read_switches(VulkanRasterizer& r) {
    // Works from values the earlier steps stored, namely device_type, the memory properties and
    // timestamp_bits, so it can't be moved ahead of read_device or read_formats.
    const VolkDeviceTable& f = *r.gpu.device.functions;
    // The function pointers are filled in only when the matching dynamic state is in use.
    // Otherwise key_of puts the blend state, write mask or logic operation into the pipeline
    // itself.
    if (r.dynamic_blend) {
        r.dynamic_state.set_blend_enable = f.vkCmdSetColorBlendEnableEXT;
        r.dynamic_state.set_blend_equation = f.vkCmdSetColorBlendEquationEXT;
        r.dynamic_state.set_write_mask = f.vkCmdSetColorWriteMaskEXT;
    }
    if (r.dynamic_logic_op) {
        r.dynamic_state.set_logic_op_enable = f.vkCmdSetLogicOpEnableEXT;
        r.dynamic_state.set_logic_op = f.vkCmdSetLogicOpEXT;
    }
    r.switches = read_shading_switches(r.device_type);
    r.vertices_on_gpu = r.switches.gpu_shading;
    r.memory_budget = texture_memory_budget(r.gpu.memory, r.device_type);
    r.memory_used = 0;
    // A starting value only: create_hardware_rasterizer replaces it with the result of
    // drawing_scale once the build has succeeded.
    r.scale = 1;
    r.barrier_needed = true;
    // Timing needs both the request and a queue that can write timestamps.
    r.timing.wanted = env_set("ORVANE_GPU_TIMES") && r.timing.timestamp_bits != 0;
    r.timing.statistics = r.context->pipeline_statistics;
}

// Step 13.
StepResult make_buffers(VulkanRasterizer& r) {
    // Gives each batch its own buffer, so the CPU can fill one batch while the GPU still reads
    // another. This has to come before any draw reserves bytes through the mapped pointer.
    for (std::uint32_t i = 0; i < batch_count; ++i) {
        Batch& batch = i == 0 ? r.current : r.free_batches[i - 1];
        auto buffer = create_buffer(r.gpu, batch_buffer_bytes, batch_buffer_usage, false);
        if (!buffer) return std::unexpected(buffer.error());
        batch.buffer = std::move(*buffer);
    }
    auto storage = create_buffer(r.gpu, storage_buffer_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    if (!storage) return std::unexpected(storage.error());
    r.storage_buffer = std::move(*storage);
    return {};
}

// Step 15: the images bound where a texture is absent, cleared so that
// reading one gives the same answer on every device.
StepResult make_blank_images(VulkanRasterizer& r) {
    // The transfer usage is for the clears below, the sampled usage for binding the images in
    // draws.
    constexpr VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    // The image commands are recorded here, so the current batch must have been begun already.
    // build_hardware_rasterizer calls begin_batch just before this step for that reason.
    const VkCommandBuffer commands = r.current.command_buffer;
    auto image = create_image(r.gpu, commands, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM, usage, VK_IMAGE_ASPECT_COLOR_BIT);
    if (!image) return std::unexpected(image.error());
    r.blank_image = std::move(*image);
    auto cube = create_cube_image(r.gpu, commands, 1, 1, usage);
    if (!cube) return std::unexpected(cube.error());
    r.blank_cube = std::move(*cube);

    const VolkDeviceTable& f = *r.gpu.device.functions;
    // Zero in all four channels, alpha included, so the blank texture is transparent black.
    const VkClearColorValue black{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    f.vkCmdClearColorImage(commands, r.blank_image.image.get(), VK_IMAGE_LAYOUT_GENERAL, &black, 1, &range);
    // The same range serves the cube once it covers six layers, one for each face. With a layer
    // count of 1, five faces would keep undefined contents.
    range.layerCount = 6;
    f.vkCmdClearColorImage(commands, r.blank_cube.image.get(), VK_IMAGE_LAYOUT_GENERAL, &black, 1, &range);
    // The clears are transfer writes, which have to be made visible by a barrier before a shader
    // samples the images.
    r.barrier_needed = true;
    return {};
}

}  // namespace

// The result is at least 1 and never above 8. A request of 6 with a 4096 image limit gives min(6,
// 4, 8) = 4; a request of 12 with 16384 gives min(12, 16, 8) = 8. A limit under 1024 divides to 0,
// which the inner max lifts to 1.
std::uint32_t drawing_scale(std::uint32_t requested, std::uint32_t max_image_2d, bool color_blits) {
    if (!color_blits || requested == 0) return 1;
    return std::min({requested, std::max(1u, max_image_2d / largest_console_side), largest_scale});
}

// Takes a share of the largest device-local heap: half, up to 4 GiB, or a quarter, up to 2 GiB, on
// an integrated GPU, whose memory is shared with the system. A 6 GiB heap on a discrete card gives
// 3 GiB; 16 GiB on an integrated one gives 2 GiB.
std::uint64_t texture_memory_budget(const VkPhysicalDeviceMemoryProperties& memory, VkPhysicalDeviceType type) {
    std::uint64_t largest = 0;
    bool any = false;
    const std::uint32_t heaps = std::min<std::uint32_t>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (std::uint32_t i = 0; i < heaps; ++i) {
        if ((memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0) continue;
        largest = any ? std::max(largest, memory.memoryHeaps[i].size) : memory.memoryHeaps[i].size;
        any = true;
    }
    // With no device-local heap at all, 1 GiB stands in for the size, so the budget becomes 512
    // MiB, or 256 MiB on an integrated GPU.
    if (!any) largest = gib;
    if (type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) return std::min(largest / 4, 2 * gib);
    return std::min(largest / 2, 4 * gib);
}

// Half of the device's allocation limit at most, which leaves room for buffers and other images. A
// limit of 4096 gives 2048 textures, and very large limits stop at 4096.
std::uint32_t texture_limit_for(std::uint32_t max_allocations) { return std::min(max_allocations / 2, 4096u); }

// The CPU request wins when both are set. With neither, integrated GPUs shade vertices on the CPU
// and every other device type uses the GPU.
bool shades_on_gpu(bool cpu_shaders, bool gpu_shaders, VkPhysicalDeviceType type) {
    if (cpu_shaders) return false;
    if (gpu_shaders) return true;
    return type != VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
}

ShadingSwitches read_shading_switches(VkPhysicalDeviceType type) {
    ShadingSwitches switches;
    // gpu_vertex_programs has the last word: while it is false, neither the device type nor a
    // variable can turn GPU shading on.
    switches.gpu_shading =
        shades_on_gpu(env_set("ORVANE_CPU_SHADERS"), env_set("ORVANE_GPU_SHADERS"), type) && gpu_vertex_programs;
    switches.translate_programs = !env_set("ORVANE_INTERPRET_SHADERS");
    switches.wait_for_shaders = env_set("ORVANE_WAIT_FOR_SHADERS");
    switches.generic_shaders = env_set("ORVANE_GENERIC_SHADERS");
    return switches;
}

// The variable can only take blits away. Unset, or set to anything but "0", it leaves the decision
// to the format's features, since an empty optional also compares unequal to "0".
bool depth_blits_allowed(VkFormatFeatureFlags depth_features, const std::optional<std::string>& variable) {
    constexpr VkFormatFeatureFlags blits = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    return (depth_features & blits) == blits && variable != "0";
}

std::expected<std::unique_ptr<VulkanRasterizer>, std::string> build_hardware_rasterizer(
    SharedContext context, bool shared_device, std::optional<std::filesystem::path> cache_path) {
    // Everything made from here on belongs to this object, so an early return from any step
    // releases what the earlier steps created.
    auto r = std::make_unique<VulkanRasterizer>(std::move(context), shared_device);
    r->cache_path = std::move(cache_path);
    if (auto step = read_device(*r); !step) return std::unexpected(step.error());
    if (auto step = make_batches(*r); !step) return std::unexpected(step.error());
    if (auto step = make_layouts(*r); !step) return std::unexpected(step.error());
    if (auto step = make_modules(*r); !step) return std::unexpected(step.error());
    if (auto step = read_formats(*r); !step) return std::unexpected(step.error());
    // The vector returned by initial_pipelines lives until the whole call has finished, so the
    // span into it stays valid while the cache is created.
    if (auto step = make_pipeline_cache(*r, initial_pipelines(*r)); !step) return std::unexpected(step.error());
    // Step 9, the compile threads, and step 16, the pipelines warmed up on
    // them, come with the pipeline cache's compile pool.
    read_switches(*r);
    if (auto step = make_buffers(*r); !step) return std::unexpected(step.error());
    // Opens the first batch, which needs the command buffers and fences of make_batches.
    if (auto step = begin_batch(*r); !step) return std::unexpected(step.error());
    if (auto step = make_blank_images(*r); !step) return std::unexpected(step.error());
    return r;
}

std::expected<std::string, std::string> create_hardware_rasterizer(Gpu& gpu, std::uint32_t scale,
                                                                   SharedContext shared,
                                                                   std::optional<std::uint64_t> title_id) {
    // Has to be read before the move on the next line, which leaves the parameter empty.
    const bool shared_device = shared != nullptr;
    SharedContext context = std::move(shared);
    if (!context) {
        auto made = backend::vulkan::create_vulkan_context();
        if (!made) return std::unexpected(made.error());
        context = std::move(*made);
    }
    // Without a title there is no cache path, so the pipeline cache starts empty.
    auto built = build_hardware_rasterizer(std::move(context), shared_device,
                                           title_id ? pipeline_cache_path(*title_id) : std::nullopt);
    // Any failure up to this point leaves gpu.rasterizer untouched, so the caller keeps the
    // rasterizer it had.
    if (!built) return std::unexpected(built.error());
    VulkanRasterizer& r = **built;
    // Possible only now, because the image limit and the blit support were read during the build.
    // The status text below reports this final scale, not the requested one.
    r.scale = drawing_scale(scale, r.max_image_2d, r.color_blits);
    std::string status = fmt::format("{} at {}x{}{}", r.gpu_name, r.scale,
                                     r.switches.gpu_shading ? "" : ", vertices shaded on the CPU,",
                                     r.shared_device ? ", shown straight from the GPU," : "");
    // The old rasterizer is torn down before the new one takes its place.
    gpu.rasterizer.reset();
    gpu.rasterizer = std::move(*built);
    return status;
}

}  // namespace orvane_gpu::raster::vulkan
