// The Vulkan rasterizer's answers to the GPU's draw path, and its teardown.
#include "orvane_gpu/raster/vulkan/rasterizer.h"

#include <algorithm>
#include <utility>

#include "orvane_gpu/raster/vulkan/pipeline_cache.h"
#include "orvane_gpu/raster/vulkan/surface.h"
#include "orvane_gpu/raster/vulkan/write_back.h"

namespace orvane_gpu::raster::vulkan {

VulkanRasterizer::VulkanRasterizer(SharedContext shared, bool shared_device)
    : context(std::move(shared)), shared_device(shared_device) {
    gpu.device = DeviceRef{context->device.handle(), &context->device.functions()};
    physical_device = context->physical_device;
    queue = context->queue;
    queue_family = context->queue_family;
    dynamic_blend = context->dynamic_blend;
    dynamic_logic_op = context->dynamic_logic_op;
    logic_op_feature = context->logic_op_feature;
}

// Nothing is destroyed while the GPU may still use it; then everything goes
// newest first: what drawing made, then the creation's objects in the
// reverse of the order they were made in.
VulkanRasterizer::~VulkanRasterizer() {
    const DeviceRef& device = gpu.device;
    device.functions->vkDeviceWaitIdle(device.handle);
    if (cache_path && pipeline_cache)
        save_pipeline_cache(*device.functions, device.handle, pipeline_cache.get(), *cache_path);
    pipelines = PipelineCaches{};
    default_sampler.reset();
    textures = TextureCaches{};
    surface_objects.clear();
    readback.reset();
    deferred.clear();
    blank_cube.reset();
    blank_image.reset();
    storage_buffer.reset();
    for (auto batch = free_batches.rbegin(); batch != free_batches.rend(); ++batch) batch->buffer.reset();
    for (auto batch = submitted.rbegin(); batch != submitted.rend(); ++batch) batch->buffer.reset();
    current.buffer.reset();
    pipeline_cache.reset();
    modules.generic_vertex.reset();
    modules.ubershader_depth.reset();
    modules.ubershader.reset();
    modules.cpu_vertex.reset();
    pipeline_layout.reset();
    set_layout.reset();
    for (auto batch = free_batches.rbegin(); batch != free_batches.rend(); ++batch) batch->fence.reset();
    for (auto batch = submitted.rbegin(); batch != submitted.rend(); ++batch) batch->fence.reset();
    current.fence.reset();
    // The pool takes its command buffers with it.
    command_pool.reset();
}

void VulkanRasterizer::set_drawing_mode(bool flag) {
    if (!flag) {
        if (batch_open) end_render_pass(*this);
        for (VulkanSurface& surface : surface_objects) surface.copy_current = false;
    }
    in_between_mode = flag;
}

// No surface holds a screen until surfaces are kept on the GPU.
ScreenSurface VulkanRasterizer::screen_surface(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                               std::uint32_t, std::span<const std::uint8_t>) {
    return ScreenSurface{};
}

RasterResult VulkanRasterizer::write_back_for_cpu(GpuMemory& memory, std::uint32_t, std::uint32_t start,
                                                  std::uint32_t length) {
    return vulkan::write_back_for_cpu(*this, memory, start, length);
}

RasterResult VulkanRasterizer::write_back_range(GpuMemory& memory, std::uint32_t, std::uint32_t start,
                                                std::uint32_t length) {
    return vulkan::write_back_range(*this, memory, start, length);
}

RasterResult VulkanRasterizer::write_back_ranges(GpuMemory& memory, std::uint32_t address, std::uint32_t size,
                                                 std::uint32_t width) {
    return vulkan::write_back_for_fill(*this, memory, address, size, width);
}

RasterResult VulkanRasterizer::write_back_surfaces(GpuMemory& memory, std::span<const std::size_t> list) {
    return vulkan::write_back_surfaces(*this, memory, list);
}

std::optional<std::pair<std::size_t, std::uint32_t>> VulkanRasterizer::find_surface(const BufferDescriptor& buffer) {
    return vulkan::find_surface(*this, SurfaceQuery{buffer.address, buffer.width, buffer.height, buffer.format});
}

bool VulkanRasterizer::region_in_one_surface(GpuMemory& memory, const BufferDescriptor& buffer) {
    return texture_equals_surface(*this, memory, SurfaceQuery{buffer.address, buffer.width, buffer.height, buffer.format});
}

bool VulkanRasterizer::surface_written_rows(const BufferDescriptor& buffer) {
    return texture_drawn_on_gpu(*this, SurfaceQuery{buffer.address, buffer.width, buffer.height, buffer.format});
}

std::vector<std::size_t> VulkanRasterizer::surfaces_with_drawing(std::size_t first, std::size_t end) {
    return vulkan::surfaces_with_drawing(*this, first, end);
}

RasterResult VulkanRasterizer::draw_hardware(Gpu&, GpuMemory& memory, const HardwareDraw& draw) {
    return vulkan::draw_hardware(*this, memory, draw);
}

// Nothing drawn before the restore may reach the restored memory or the
// screens: the marks of drawing and of known contents go, and the image
// counts as changed, so its copies are made again and the next use loads
// it from guest memory.
void VulkanRasterizer::forget_surface_contents() {
    for (std::size_t index = 0; index < surface_objects.size(); ++index) {
        VulkanSurface& s = surface_objects[index];
        s.drawn_rows.reset();
        s.write_watched_rows.reset();
        s.read_watched_rows.reset();
        s.cleared_rows.reset();
        s.overwritten.reset();
        s.loaded = false;
        s.memory_generation.reset();
        s.fill_pattern.reset();
        s.shadow.clear();
        s.copy_current = false;
        s.version += 1;
        note_image_changed(s);
        publish_surface(*this, index);
    }
}

// The bytes already taken stay taken: commands recorded in the open batch
// still read them.
void VulkanRasterizer::reset_open_submission() {
    uploads = BatchUploads{};
    table_uploads.forget_batch();
    fill = std::max(fill, restored_batch_fill);
}

RasterResult VulkanRasterizer::submit_batch() { return vulkan::submit_batch(*this); }

RasterResult VulkanRasterizer::wait_for_batches() { return vulkan::wait_for_batches(*this); }

}  // namespace orvane_gpu::raster::vulkan
