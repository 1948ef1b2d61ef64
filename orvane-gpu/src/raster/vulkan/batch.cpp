/*
 * Cycles command-buffer batches between one being recorded, a queue in flight and a free list.
 * begin_batch opens the current one, submit_batch hands it to the GPU and swaps in a free one, and
 * retire_oldest_batch waits for the oldest and makes it reusable. A serial number links each batch
 * to the buffers and captures that have to wait for it. Vulkan failures come back as error text.
 */
#include "orvane_gpu/raster/vulkan/batch.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "orvane_gpu/raster/vulkan/rasterizer.h"

namespace orvane_gpu::raster::vulkan {

namespace {

// Step 8 of a submission: nothing the new current buffer held is known.
void forget_batch_memory(VulkanRasterizer& r) {
    r.fill = 0;
    for (VulkanSurface& surface : r.surface_objects) surface.loaded = false;
    r.uploads.draw.valid = false;
    r.uploads.shading.valid = false;
    r.uploads.programs.clear();
    r.table_uploads.forget_batch();
}

void add_counts(BatchCounts& totals, BatchCounts& batch) {
    totals.barriers += batch.barriers;
    totals.render_passes += batch.render_passes;
    totals.draws += batch.draws;
    // Clearing the batch's own counts keeps them from being added again after it is reused.
    batch = BatchCounts{};
}

}  // namespace

BatchResult begin_batch(VulkanRasterizer& r) {
    if (r.batch_open) return {};
    VkCommandBufferBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult result = r.gpu.device.functions->vkBeginCommandBuffer(r.current.command_buffer, &info);
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("begin a command buffer", result));
    // Set only after the begin succeeded, so a failed call can be repeated.
    r.batch_open = true;
    // Bound pipelines and dynamic state do not carry over from one Vulkan command buffer to the
    // next, so the record of them starts empty too.
    r.recording = RecordingState{};
    // Every batch starts behind a full barrier: whatever the batches before
    // it wrote is visible to it.
    r.barrier_needed = true;
    pipeline_barrier(r);
    return {};
}

std::expected<std::uint64_t, std::string> reserve_batch_bytes(VulkanRasterizer& r, std::uint64_t size,
                                                              std::uint64_t alignment) {
    const std::uint64_t capacity = r.current.buffer.size;
    const std::uint64_t room = r.fill < capacity ? capacity - r.fill : 0;
    const std::uint64_t align = std::max<std::uint64_t>(alignment, 1);
    const std::uint64_t padding = r.fill % align == 0 ? 0 : align - r.fill % align;
    // Padding is tested first, because room - padding would wrap if it were larger. On failure
    // fill is unchanged. With fill at 100 and an alignment of 64, padding is 28, and 50 bytes go
    // at 128 and leave fill at 178.
    if (padding > room || size > room - padding)
        return std::unexpected(fmt::format("a draw needs {} more bytes than a batch has", size));
    const std::uint64_t offset = r.fill + padding;
    r.fill = offset + size;
    return offset;
}

BatchResult submit_batch(VulkanRasterizer& r) {
    if (!r.batch_open) return {};
    // Vulkan does not allow a command buffer to end inside a render pass.
    end_render_pass(r);

    // Batches the GPU has finished go back to the free list without a wait.
    const VolkDeviceTable& f = *r.gpu.device.functions;
    const VkDevice device = r.gpu.device.handle;
    while (!r.submitted.empty()) {
        const VkResult status = f.vkGetFenceStatus(device, r.submitted.front().fence.get());
        // Batches are queued in submission order, so the loop can stop at the first one still
        // running.
        if (status == VK_NOT_READY) break;
        if (status != VK_SUCCESS) return std::unexpected(vk_error_text("ask the GPU", status));
        if (auto retired = retire_oldest_batch(r); !retired) return retired;
    }
    // All three others in flight: wait for room.
    if (r.free_batches.empty())
        if (auto retired = retire_oldest_batch(r); !retired) return retired;

    // Room was made before this point because the swap below takes the back of the free list
    // without a test.
    if (VkResult result = f.vkEndCommandBuffer(r.current.command_buffer); result != VK_SUCCESS)
        return std::unexpected(vk_error_text("end a command buffer", result));
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &r.current.command_buffer;
    if (VkResult result = f.vkQueueSubmit(r.queue, 1, &submit, r.current.fence.get()); result != VK_SUCCESS)
        return std::unexpected(vk_error_text("submit", result));

    r.batch_open = false;
    Batch done = std::move(r.current);
    done.state = Batch::State::Submitted;
    // The batch takes the serial that defer_buffer has been stamping while it was recorded. The
    // counter therefore moves on only after this.
    done.serial = r.serial;
    r.submitted.push_back(std::move(done));
    r.current = std::move(r.free_batches.back());
    r.free_batches.pop_back();

    forget_batch_memory(r);
    r.serial += 1;
    trim_textures_by_age(r);
    trim_pictures_by_memory(r);
    return {};
}

BatchResult retire_oldest_batch(VulkanRasterizer& r) {
    if (r.submitted.empty()) return {};
    const VolkDeviceTable& f = *r.gpu.device.functions;
    const VkDevice device = r.gpu.device.handle;
    Batch& batch = r.submitted.front();
    const VkFence fence = batch.fence.get();
    // Waits without a time limit. The fence must then be reset, since a Vulkan submit needs an
    // unsignalled one.
    if (VkResult result = f.vkWaitForFences(device, 1, &fence, VK_TRUE, std::numeric_limits<std::uint64_t>::max());
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("wait for the GPU", result));
    if (VkResult result = f.vkResetFences(device, 1, &fence); result != VK_SUCCESS)
        return std::unexpected(vk_error_text("reset a fence", result));
    if (VkResult result = f.vkResetCommandBuffer(batch.command_buffer, 0); result != VK_SUCCESS)
        return std::unexpected(vk_error_text("reset a command buffer", result));

    add_counts(r.timing.totals, batch.counts);
    r.timing.batches += 1;
    // Copied now because batch refers to the queue's front, which is moved from and popped below,
    // while the serial is still needed afterwards.
    const std::uint64_t serial = batch.serial;
    batch.state = Batch::State::Free;
    r.free_batches.push_back(std::move(batch));
    r.submitted.pop_front();

    // Buffers the batch's commands read are no longer in use.
    std::erase_if(r.deferred, [&](const DeferredBuffer& deferred) { return deferred.serial <= serial; });
    // Captures made by this batch can be finished now that the GPU is done with it. If one fails
    // the error is returned, but the batch is already on the free list.
    for (std::size_t index = 0; index < r.surface_objects.size(); ++index) {
        const auto& captures = r.surface_objects[index].captures;
        if (captures && captures->serial == serial)
            if (auto finished = finish_capture(r, index); !finished) return finished;
    }
    return {};
}

// Covers submitted batches only; one still being recorded is left alone. An error stops the loop
// with the remaining batches still queued.
BatchResult wait_for_batches(VulkanRasterizer& r) {
    while (!r.submitted.empty())
        if (auto retired = retire_oldest_batch(r); !retired) return retired;
    return {};
}

// Takes ownership and holds the buffer until the batch with the current serial retires. One
// deferred at serial 7 outlives batch 6 and is released with batch 7.
void defer_buffer(VulkanRasterizer& r, GpuBuffer buffer) {
    r.deferred.push_back(DeferredBuffer{r.serial, std::move(buffer)});
}

}  // namespace orvane_gpu::raster::vulkan
