#pragma once
// Batches: every command the hardware rasterizer records goes into the
// current batch (a command buffer, its fence and a 64 MiB mapped buffer
// for everything the commands read from the host). Four batches take
// turns: one records while up to three run on the GPU. Submitting swaps in
// a free batch and does the per-batch bookkeeping (forgetting what the
// buffer held, trimming the texture caches); retiring waits for a batch's
// fence and frees what had to outlive it.
#include <cstdint>
#include <expected>
#include <string>

#include "orvane_gpu/raster/vulkan/objects.h"

namespace orvane_gpu::raster::vulkan {

class VulkanRasterizer;

inline constexpr std::uint64_t batch_buffer_bytes = 0x4000000;    // 64 MiB
inline constexpr std::uint64_t storage_buffer_bytes = 0x2000000;  // 32 MiB
inline constexpr std::uint32_t batch_count = 4;                   // the current one and three others
// Everything a batch's commands may read from its buffer.
inline constexpr VkBufferUsageFlags batch_buffer_usage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;

// What a batch recorded, added to the running totals when it retires.
struct BatchCounts {
    std::uint64_t barriers = 0;
    std::uint64_t render_passes = 0;
    std::uint64_t draws = 0;
};

struct Batch {
    enum class State : std::uint8_t { Free, Submitted };
    State state = State::Free;
    std::uint64_t serial = 0;  // the serial it was submitted with
    GpuBuffer buffer;          // batch_buffer_bytes, host-visible and coherent
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;  // freed with the pool
    OwnedFence fence;
    BatchCounts counts;
};

// A buffer made for one batch that must outlive that batch's execution.
struct DeferredBuffer {
    std::uint64_t serial = 0;
    GpuBuffer buffer;
};

using BatchResult = std::expected<void, std::string>;

// Opens the current batch for recording unless it is open: the command
// buffer begun, the recording state forgotten, and a full barrier first.
BatchResult begin_batch(VulkanRasterizer& rasterizer);

// `size` bytes of the current batch's buffer at the next multiple of
// `alignment`: their offset. "a draw needs {size} more bytes than a batch
// has" when they do not fit, and nothing is taken.
std::expected<std::uint64_t, std::string> reserve_batch_bytes(VulkanRasterizer& rasterizer, std::uint64_t size,
                                                              std::uint64_t alignment);

// Ends, submits and replaces the current batch; nothing to do when no
// batch is open. A failure to end or submit leaves the batch current and
// open.
BatchResult submit_batch(VulkanRasterizer& rasterizer);
// Waits for the oldest submitted batch and frees it; nothing to do when
// none is submitted.
BatchResult retire_oldest_batch(VulkanRasterizer& rasterizer);
// Retires every submitted batch.
BatchResult wait_for_batches(VulkanRasterizer& rasterizer);

// Destroys `buffer` once the current batch has retired.
void defer_buffer(VulkanRasterizer& rasterizer, GpuBuffer buffer);

}  // namespace orvane_gpu::raster::vulkan
