// Write-back: GPU drawing copied into a host buffer, encoded into the
// console's formats and merged with what the CPU wrote meanwhile.
#include "orvane_gpu/raster/vulkan/write_back.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "orvane_gpu/raster/hardware.h"
#include "orvane_gpu/raster/vulkan/rasterizer.h"

namespace orvane_gpu::raster::vulkan {

namespace {

// Spacing of the surfaces inside the shared read-back buffer. It also satisfies Vulkan's rule that
// depth and stencil copies start on a multiple of four bytes.
constexpr std::uint64_t readback_alignment = 16;

// Overlap of two half-open ranges. Neighbours such as 0 to 16 and 16 to 32 do not meet, and an
// empty range meets nothing.
bool meets(std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1) {
    return a0 < a1 && b0 < b1 && a0 < b1 && b0 < a1;
}

// Works for any alignment above zero, not just powers of two: 20 aligned to 16 gives 32.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The dimensions a surface is read back at: scaled for a depth surface
// that cannot be blitted down.
std::uint32_t readback_scale(const VulkanRasterizer& r, const VulkanSurface& s) {
    return s.kind.depth && !s.native_image ? r.scale : 1;
}

std::uint64_t readback_size(const VulkanRasterizer& r, const VulkanSurface& s) {
    const std::uint64_t scale = readback_scale(r, s);
    const std::uint64_t pixels = std::uint64_t{s.width} * s.height * scale * scale;
    // Depth surfaces take four bytes of depth plus one of stencil per pixel, in two separate
    // planes. A 240 x 400 depth surface read at scale 2 has 384000 pixels and needs 1920000 bytes.
    return pixels * (s.kind.depth ? 5 : 4);
}

// Grows the shared buffer when needed and never shrinks it. Sizes round up to a power of two, so
// 1920000 bytes become 2097152 and slightly larger requests reuse the buffer.
std::expected<void, std::string> ensure_readback(VulkanRasterizer& r, std::uint64_t size) {
    if (r.readback.buffer && r.readback.size >= size) return {};
    // The old buffer goes before the new one is made, so the two never exist together. Its
    // contents are lost, and no running batch may still write to it.
    r.readback.reset();
    auto made = create_buffer(r.gpu, std::bit_ceil(std::max<std::uint64_t>(size, 1)), VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              true);
    if (!made) return std::unexpected(made.error());
    r.readback = std::move(*made);
    return {};
}

// Records the copy into the open batch. The image must be in the general layout and no render pass
// may be active.
void copy_to_readback(VulkanRasterizer& r, const VulkanSurface& s, std::uint64_t offset) {
    const std::uint32_t scale = readback_scale(r, s);
    const VkImage image = s.native_image ? s.native_image->image.get() : s.image.image.get();
    const VkExtent3D extent{s.width * scale, s.height * scale, 1};
    std::array<VkBufferImageCopy, 2> regions{};
    regions[0].bufferOffset = offset;
    regions[0].imageSubresource = {s.kind.depth ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT}
                                                : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT},
                                   0, 0, 1};
    regions[0].imageExtent = extent;
    regions[1] = regions[0];
    // Vulkan copies one aspect per region, so stencil gets its own, placed right behind the
    // four-byte depth plane. Colour surfaces pass a region count of 1 and this entry is ignored.
    regions[1].bufferOffset = offset + std::uint64_t{extent.width} * extent.height * 4;
    regions[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    r.gpu.device.functions->vkCmdCopyImageToBuffer(r.current.command_buffer, image, VK_IMAGE_LAYOUT_GENERAL,
                                                   r.readback.buffer.get(), s.kind.depth ? 2 : 1, regions.data());
}

// Makes the GPU's writes available to CPU reads. Waiting for the batch alone does not guarantee
// that, so this has to be recorded before the batch is submitted.
void barrier_to_host(VulkanRasterizer& r) {
    VkMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    r.gpu.device.functions->vkCmdPipelineBarrier2(r.current.command_buffer, &dependency);
}

// Needed before reading mapped memory that is not coherent, and only useful after the batch
// writing it has finished. Covering the whole allocation avoids having to round the range to the
// device's atom size.
std::expected<void, std::string> invalidate(VulkanRasterizer& r, const GpuBuffer& buffer) {
    if (!buffer.non_coherent) return {};
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = buffer.memory.get();
    range.size = VK_WHOLE_SIZE;
    const DeviceRef& device = r.gpu.device;
    if (VkResult result = device.functions->vkInvalidateMappedMemoryRanges(device.handle, 1, &range);
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("invalidate memory", result));
    return {};
}

// Waits until batch `serial` has run, submitting it first when it is the
// one being recorded.
std::expected<void, std::string> wait_for_batch(VulkanRasterizer& r, std::uint64_t serial) {
    // A serial at or above the current one belongs to the batch still being recorded, which would
    // never finish unless it is submitted.
    if (serial >= r.serial && r.batch_open)
        if (auto submitted = submit_batch(r); !submitted) return submitted;
    // Batches retire oldest first, so the loop stops at the first newer one and leaves it running.
    while (!r.submitted.empty() && r.submitted.front().serial <= serial)
        if (auto retired = retire_oldest_batch(r); !retired) return retired;
    return {};
}

// A depth read-back at scale s reduced to one pixel per s x s block, its
// centre (not an average).
std::vector<std::byte> centre_samples(const VulkanSurface& s, std::uint32_t scale, const std::byte* scaled) {
    const std::uint64_t w = s.width;
    const std::uint64_t h = s.height;
    const std::uint64_t sw = w * scale;
    const std::uint64_t scaled_pixels = sw * h * scale;
    std::vector<std::byte> out(w * h * 5);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            // The middle pixel of the block; for an even scale, the one right of and below the
            // centre. At scale 2 and width 240, pixel (3, 5) reads row 11, column 7, which is
            // index 11 * 480 + 7 = 5287.
            const std::uint64_t from = (y * scale + scale / 2) * sw + x * scale + scale / 2;
            const std::uint64_t to = y * w + x;
            std::memcpy(out.data() + to * 4, scaled + from * 4, 4);
            // Stencil is taken from the same position as the depth, out of the plane behind it, so
            // the result has the layout of an unscaled read-back.
            out[w * h * 4 + to] = scaled[scaled_pixels * 4 + from];
        }
    }
    return out;
}

// Brings a depth word to 24 bits. Fixed-point formats just drop the upper byte; a float is scaled,
// rounded and clamped, so 0.5 becomes 0x800000.
std::uint32_t depth_from_word(std::uint32_t word, bool float_depth) {
    if (!float_depth) return word & 0xFFFFFF;
    float value = 0;
    std::memcpy(&value, &word, 4);
    // Done in double because a float's 24-bit significand has no room for the added half at this
    // size.
    const double scaled = std::floor(static_cast<double>(value) * 16777215.0 + 0.5);
    if (!(scaled > 0)) return 0;  // NaN too
    return scaled >= 16777215.0 ? 0xFFFFFF : static_cast<std::uint32_t>(scaled);
}

}  // namespace

// The rows a fill covers if it clears part of a tiled surface in whole rows of 8 x 8 tiles. With
// 480 bytes per row a tile row is 3840 bytes, so bytes 3840 to 11520 give rows 8 to 24.
std::optional<RowRange> filled_tile_rows(const VulkanSurface& s, std::uint32_t start, std::uint32_t size) {
    const std::uint64_t begin = std::max<std::uint64_t>(start, s.address);
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{start} + size, s.address + surface_bytes(s));
    if (!s.tiled || end <= begin) return std::nullopt;
    const std::uint64_t first = begin - s.address;
    const std::uint64_t last = end - s.address;
    // A fill of the whole surface gives no range; write_back_for_fill tests for that case before
    // it calls this.
    if (first == 0 && last == surface_bytes(s)) return std::nullopt;
    const std::uint64_t tile_row = 8 * row_bytes(s);
    if (first % tile_row != 0 || last % tile_row != 0) return std::nullopt;
    return RowRange{static_cast<std::uint32_t>(first / row_bytes(s)), static_cast<std::uint32_t>(last / row_bytes(s))};
}

// Sorts the surfaces touching the range into two lists: those whose drawing overlaps it are
// written back, and all of them are then marked as not loaded, drawn or not.
SurfaceResult write_back_range(VulkanRasterizer& r, GpuMemory& memory, std::uint32_t address, std::uint32_t size) {
    const std::uint64_t a = address;
    const std::uint64_t b = a + size;
    std::vector<std::size_t> over;
    std::vector<std::size_t> drawn;
    for (std::size_t i = 0; i < r.surface_objects.size(); ++i) {
        const VulkanSurface& s = r.surface_objects[i];
        if (!meets(s.address, s.address + surface_bytes(s), a, b)) continue;
        over.push_back(i);
        // surfaces and surface_objects run in parallel, so one index serves both.
        if (surface_overlap(r.surfaces[i], address, size)) drawn.push_back(i);
    }
    if (auto written = write_back_surfaces(r, memory, drawn); !written) return written;
    // Only after the write-back has succeeded; on an error the marks stay as they were.
    for (std::size_t i : over) r.surface_objects[i].loaded = false;
    return {};
}

SurfaceResult write_back_for_cpu(VulkanRasterizer& r, GpuMemory& memory, std::uint32_t address, std::uint32_t size) {
    const std::uint64_t a = address;
    const std::uint64_t b = a + size;
    std::vector<std::size_t> over;
    std::vector<std::size_t> drawn;
    for (std::size_t i = 0; i < r.surface_objects.size(); ++i) {
        const VulkanSurface& s = r.surface_objects[i];
        // Works like write_back_range but passes over colour surfaces, which keep both their
        // drawing and their loaded mark.
        if (!s.kind.depth || !meets(s.address, s.address + surface_bytes(s), a, b)) continue;
        over.push_back(i);
        if (surface_overlap(r.surfaces[i], address, size)) drawn.push_back(i);
    }
    if (auto written = write_back_surfaces(r, memory, drawn); !written) return written;
    for (std::size_t i : over) r.surface_objects[i].loaded = false;
    return {};
}

// Tries to avoid a write-back by noting which bytes of the surface the fill replaces.
// write_surface_to_memory later leaves those bytes alone. Only surfaces whose noted range cannot
// take in the new fill are written back now.
SurfaceResult write_back_for_fill(VulkanRasterizer& r, GpuMemory& memory, std::uint32_t start, std::uint32_t size,
                                  std::uint32_t unit) {
    const std::uint64_t f = start;
    const std::uint64_t fill_end = f + size;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < r.surface_objects.size(); ++i) {
        VulkanSurface& s = r.surface_objects[i];
        if (!s.drawn_rows || !surface_overlap(r.surfaces[i], start, size)) continue;
        const std::uint64_t end = s.address + surface_bytes(s);
        // The GPU clears those itself; until it does, their bytes are kept
        // as overwritten like any other fill's.
        if (gpu_memory_fills) {
            if (s.address >= f && end <= fill_end) continue;
            if (unit != 0 && kind_bytes(s.kind) % unit == 0 && filled_tile_rows(s, start, size)) continue;
        }
        // The filled part relative to the surface's start, clipped to the surface at both ends.
        const auto h = static_cast<std::uint32_t>(f > s.address ? f - s.address : 0);
        const auto g = static_cast<std::uint32_t>(std::min(fill_end, end) - s.address);
        // One surface holds a single range, so the new part must overlap or touch it: 0 to 256 and
        // 256 to 512 join into 0 to 512. Joining distant parts would also mark the bytes between
        // them, whose drawing would then be lost.
        if (!s.overwritten || !(s.overwritten->end < h || g < s.overwritten->start)) {
            s.overwritten = s.overwritten ? ByteRange{std::min(s.overwritten->start, h), std::max(s.overwritten->end, g)}
                                          : ByteRange{h, g};
            s.loaded = false;
            publish_surface(r, i);
            continue;
        }
        kept.push_back(i);
    }
    return write_back_surfaces(r, memory, kept);
}

// Brings the listed surfaces into guest memory. Those with a current copy wait at most for the
// batch that made it; the others share one batch and one wait, so passing several surfaces at once
// is cheaper than one call each.
SurfaceResult write_back_surfaces(VulkanRasterizer& r, GpuMemory& memory, std::span<const std::size_t> list) {
    // 1. Surfaces with a current read-back copy need no GPU work.
    std::vector<std::size_t> ready;
    std::vector<std::size_t> gpu;
    for (std::size_t i : list) {
        if (i >= r.surface_objects.size()) continue;
        const VulkanSurface& s = r.surface_objects[i];
        (s.readback && s.readback->current && s.drawn_rows ? ready : gpu).push_back(i);
    }

    if (!gpu.empty()) {
        // 2.
        if (auto begun = begin_batch(r); !begun) return begun;
        // Vulkan allows neither image copies nor blits inside a render pass.
        end_render_pass(r);
        std::vector<std::uint64_t> offsets;
        std::uint64_t total = 0;
        for (std::size_t i : gpu) {
            offsets.push_back(total);
            total = align_up(total + readback_size(r, r.surface_objects[i]), readback_alignment);
        }
        // Sized for all surfaces before any copy is recorded, since the commands name this buffer
        // and growing it would replace it.
        if (auto made = ensure_readback(r, total); !made) return made;
        pipeline_barrier(r);
        // 3. Scaled images down to their native ones.
        if (r.scale >= 2) {
            bool blitted = false;
            for (std::size_t i : gpu) {
                const VulkanSurface& s = r.surface_objects[i];
                if (!s.native_image) continue;
                blit_surface(r, s, s.image.image.get(), s.native_image->image.get(), true);
                blitted = true;
            }
            if (blitted) {
                // The blits just wrote the native images that the copies read next, so a second
                // barrier has to stand between them.
                r.barrier_pending = true;
                pipeline_barrier(r);
            }
        }
        // 4.
        for (std::size_t k = 0; k < gpu.size(); ++k) copy_to_readback(r, r.surface_objects[gpu[k]], offsets[k]);
        r.barrier_needed = true;
        // 5. One submission and one wait for all of them.
        barrier_to_host(r);
        if (auto submitted = submit_batch(r); !submitted) return submitted;
        if (auto waited = wait_for_batches(r); !waited) return waited;
        // Once for the whole buffer, before the first byte is read below.
        if (auto invalidated = invalidate(r, r.readback); !invalidated) return invalidated;
        // 6.
        for (std::size_t k = 0; k < gpu.size(); ++k) {
            const VulkanSurface& s = r.surface_objects[gpu[k]];
            const std::byte* bytes = r.readback.mapped + offsets[k];
            const std::uint32_t scale = readback_scale(r, s);
            if (scale > 1) {
                // Only depth surfaces without a native image get here. The reduced copy is what
                // gives write_surface_to_memory one pixel per guest pixel.
                const std::vector<std::byte> reduced = centre_samples(s, scale, bytes);
                write_surface_to_memory(r, memory, gpu[k], reduced);
            } else {
                write_surface_to_memory(r, memory, gpu[k], std::span(bytes, readback_size(r, s)));
            }
        }
    }

    // 7.
    for (std::size_t i : ready) {
        VulkanSurface& s = r.surface_objects[i];
        // Checked again because the state may have changed since the sorting: an index listed
        // twice has no drawn rows left after its first write-back.
        if (!s.readback || !s.readback->current || !s.drawn_rows) continue;
        if (auto waited = wait_for_batch(r, s.readback->serial); !waited) return waited;
        if (auto invalidated = invalidate(r, s.readback->buffer); !invalidated) return invalidated;
        const GpuBuffer& copy = r.surface_objects[i].readback->buffer;
        // Passed on without reduction, so the surface's own copy must already be at guest size.
        write_surface_to_memory(r, memory, i, std::span(copy.mapped, copy.size));
    }
    return {};
}

// Encodes the drawn rows, merges them with guest memory, writes them and resets the surface's
// tracking. The pixels hold four bytes each, followed for depth by a plane of one stencil byte per
// pixel.
void write_surface_to_memory(VulkanRasterizer& r, GpuMemory& memory, std::size_t index,
                             std::span<const std::byte> pixels) {
    VulkanSurface& s = r.surface_objects[index];
    // 1.
    std::vector<std::uint8_t>& shadow = expand_known_contents(s);
    const std::uint64_t size = surface_bytes(s);
    const std::uint64_t row = row_bytes(s);
    const std::uint32_t bpp = kind_bytes(s.kind);
    const std::uint32_t w = s.width;
    const std::uint32_t h = s.height;
    const std::uint64_t pixel_count = std::uint64_t{w} * h;
    // 2.
    const RowRange rows = s.drawn_rows ? *s.drawn_rows : RowRange{0, h};
    // Clamping keeps 0 <= r0 <= r1 <= h, so the byte range further down can be empty but never
    // negative.
    const std::uint32_t r0 = std::min(rows.first, h);
    const std::uint32_t r1 = std::clamp(rows.end, r0, h);

    // 3. Encoding.
    std::vector<std::uint8_t> encoded(size);
    const bool float_depth = r.depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    for (std::uint32_t y = r0; y < r1; ++y) {
        // Image rows run opposite to guest rows: with a height of 400, guest row 0 comes from
        // image row 399.
        const std::uint64_t image_row = std::uint64_t{h - 1 - y} * w;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint64_t at = bpp * (s.tiled ? tiled_index(x, y, w) : std::uint64_t{y} * w + x);
            if (at + bpp > encoded.size()) continue;
            const std::uint64_t from = image_row + x;
            if (from * 4 + 4 > pixels.size()) continue;
            std::uint32_t word = 0;
            std::memcpy(&word, pixels.data() + from * 4, 4);
            std::uint8_t* out = encoded.data() + at;
            if (!s.kind.depth) {
                encode_color(s.kind.format, word, std::span(out, bpp));
                continue;
            }
            const std::uint32_t d = depth_from_word(word, float_depth);
            std::uint32_t value = d;
            // Scales 24 bits to 16 with rounding: 0xFFFFFF gives 0xFFFF and 0x800000 gives 0x8000.
            // The product needs more than 32 bits.
            if (bpp == 2) value = static_cast<std::uint32_t>((std::uint64_t{d} * 0xFFFF + 0x7FFFFF) / 0xFFFFFF);
            if (bpp == 4) {
                const std::uint64_t stencil_at = pixel_count * 4 + from;
                // Stencil reads as zero when the pixels carry no such plane.
                const auto stencil = stencil_at < pixels.size() ? static_cast<std::uint32_t>(pixels[stencil_at]) : 0;
                value = d | (stencil << 24);
            }
            for (std::uint32_t b = 0; b < bpp; ++b) out[b] = static_cast<std::uint8_t>(value >> (8 * b));
        }
    }

    // 4.
    const std::uint64_t start = r0 * row;
    const std::uint64_t end = r1 * row;
    std::span<std::uint8_t> range(encoded.data() + start, end - start);
    // Copied before the merge, because the shadow must later receive what the GPU drew and not the
    // mixed result.
    const std::vector<std::uint8_t> gpu_bytes(range.begin(), range.end());
    const std::uint32_t address = static_cast<std::uint32_t>(s.address + start);

    // 5, 6. Bytes the CPU changed since, and bytes a fill overwrote, stay.
    const bool shadow_complete = shadow.size() == size;
    const bool overwritten_meets = s.overwritten && meets(s.overwritten->start, s.overwritten->end, start, end);
    if (shadow_complete || overwritten_meets) {
        std::vector<std::uint8_t> guest(range.size());
        memory.read_bytes(address, guest);
        if (shadow_complete) {
            // A guest byte that differs from the shadow was changed by the CPU and wins over the
            // drawing. With shadow 10, guest 12 and GPU 30, memory keeps 12.
            for (std::size_t k = 0; k < guest.size(); ++k)
                if (guest[k] != shadow[start + k]) range[k] = guest[k];
        }
        if (overwritten_meets) {
            // Only the part of the overwritten range that lies within the written rows; both ends
            // are then made relative to the range's start.
            const std::uint64_t o1 = std::max<std::uint64_t>(start, s.overwritten->start);
            const std::uint64_t o2 = std::min<std::uint64_t>(end, s.overwritten->end);
            std::copy(guest.begin() + (o1 - start), guest.begin() + (o2 - start), range.begin() + (o1 - start));
        }
    }

    // 7.
    r.surfaces_written_back += 1;
    memory.write_bytes(address, range);
    // The pages' generations move on, so caches of them see the new bytes.
    if (const auto physical = physical_address(address, memory.linear_base()))
        memory.note_physical_write(*physical, range.size());

    // 8.
    if (shadow_complete) {
        // The shadow takes the GPU's bytes, so a byte the CPU changed still differs from it and is
        // kept at the next write-back too.
        std::copy(gpu_bytes.begin(), gpu_bytes.end(), shadow.begin() + start);
    } else {
        // With no complete shadow to update, the whole surface is read back from memory. This has
        // to follow the write so that the new bytes are included.
        shadow.assign(size, 0);
        memory.read_bytes(s.address, shadow);
    }

    // 9.
    const bool had_overwritten = s.overwritten.has_value();
    s.drawn_rows.reset();
    s.read_watched_rows.reset();
    s.write_watched_rows.reset();
    s.cleared_rows.reset();
    s.overwritten.reset();
    if (had_overwritten) {
        // The image does not contain the fill's bytes, so the shadow just stored does not describe
        // it. Dropping everything known and the loaded mark keeps later code from relying on
        // either.
        s.shadow.clear();
        s.fill_pattern.reset();
        s.memory_generation.reset();
        s.loaded = false;
    }
    // Last, so that the published state reflects all the resets above.
    publish_surface(r, index);
}

}  // namespace orvane_gpu::raster::vulkan
