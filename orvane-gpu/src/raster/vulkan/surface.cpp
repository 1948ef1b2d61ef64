// Surfaces: finding a buffer's surface, loading it from guest memory,
// uploading guest bytes into its image, what it remembers of those bytes,
// and the marks of drawing.
#include "orvane_gpu/raster/vulkan/surface.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "orvane_gpu/raster/hardware.h"
#include "orvane_gpu/raster/vulkan/rasterizer.h"
#include "orvane_gpu/raster/vulkan/write_back.h"
#include "platform/log.h"

namespace orvane_gpu::raster::vulkan {

namespace {

// Because the block divides evenly by the pixel sizes, each block starts at pattern byte 0 again:
// with 3-byte pixels the second block begins at byte 3072, and 3072 % 3 is 0.
constexpr std::size_t pattern_block = 3072;  // a multiple of 2, 3 and 4
// Compared with a count of enlarged depth pixels. At five staging bytes a pixel this comes to
// 4,194,305 bytes, just over 4 MiB.
constexpr std::uint64_t own_staging_pixels = 838861;
constexpr std::uint64_t staging_limit = 0x2000000;
// One past the last 32-bit address. A buffer may end exactly here, so the check against it uses a
// 64-bit sum.
constexpr std::uint64_t guest_space = 0x100000000ull;

constexpr VkImageUsageFlags color_usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                          VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
constexpr VkImageUsageFlags depth_usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                          VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
// Sampled only so that the view every image carries is allowed.
constexpr VkImageUsageFlags native_usage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

VkFormat format_of(const VulkanRasterizer& r, const SurfaceKind& kind) {
    return kind.depth ? r.depth_format : VK_FORMAT_R8G8B8A8_UNORM;
}

std::expected<GpuImage, std::string> make_surface_image(VulkanRasterizer& r, const VulkanSurface& s,
                                                        std::uint32_t scale, VkImageUsageFlags usage) {
    return create_image(r.gpu, r.current.command_buffer, s.width * scale, s.height * scale, 1, format_of(r, s.kind),
                        usage, surface_aspect(s.kind));
}

// Ranges are half open, so 0..8 and 8..16 touch but don't meet. An empty range meets nothing, even
// inside another one.
bool meets(std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1) {
    return a0 < a1 && b0 < b1 && a0 < b1 && b0 < a1;
}

// Whether any surface but `except` has drawing pending over the bytes.
bool others_drawn_over(const VulkanRasterizer& r, std::size_t except, std::uint64_t start, std::uint64_t end) {
    // An empty or reversed range has to stop here, since end - start is unsigned and would wrap to
    // a huge length.
    if (end <= start) return false;
    for (std::size_t i = 0; i < r.surfaces.size(); ++i)
        if (i != except && surface_overlap(r.surfaces[i], static_cast<std::uint32_t>(start), end - start)) return true;
    return false;
}

// The byte offset of pixel (x, y) in guest memory.
std::uint64_t pixel_offset(const VulkanSurface& s, std::uint32_t x, std::uint32_t y, std::uint32_t bpp) {
    // In a linear surface 240 pixels wide with 4-byte pixels, pixel (3, 2) is at 4 * (2 * 240 + 3)
    // = 1932. The row is widened to 64 bits before the multiplication.
    return bpp * (s.tiled ? tiled_index(x, y, s.width) : std::uint64_t{y} * s.width + x);
}

// Compares `bytes` with the pattern repeated from pattern byte 0.
bool equals_pattern(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 4>& pattern,
                    std::uint32_t bpp) {
    // One block of the repeated pattern is built once and compared in bulk. bpp has to be 1 to 4:
    // zero would divide by zero, and more would read past the pattern.
    std::array<std::uint8_t, pattern_block> block;
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern[i % bpp];
    for (std::size_t at = 0; at < bytes.size(); at += pattern_block) {
        const std::size_t length = std::min(pattern_block, bytes.size() - at);
        if (std::memcmp(bytes.data() + at, block.data(), length) != 0) return false;
    }
    // Empty input gets here without a comparison and counts as equal, so callers that need real
    // bytes check the size first.
    return true;
}

// Hands the scratch list back to the rasterizer when a load ends.
struct ScratchLoan {
    // Moving the list out keeps its allocation for reuse from load to load. A second loan taken
    // while this one lives would start without those bytes, and its list would be replaced when
    // the outer loan ends.
    explicit ScratchLoan(VulkanRasterizer& r) : r(r), bytes(std::move(r.scratch)) {}
    ~ScratchLoan() { r.scratch = std::move(bytes); }
    // A copy would hand a list back twice, the later one replacing the earlier.
    ScratchLoan(const ScratchLoan&) = delete;
    ScratchLoan& operator=(const ScratchLoan&) = delete;
    VulkanRasterizer& r;
    std::vector<std::uint8_t> bytes;
};

void read_guest(GpuMemory& memory, std::uint32_t address, std::vector<std::uint8_t>& bytes, std::size_t size) {
    // The list still holds an earlier load's bytes. Zeroing it first means that whatever the read
    // leaves alone is 0 and not old data.
    bytes.assign(size, 0);
    memory.read_bytes(address, bytes);
}

// A surface is identified by all five values together, so one address can have several surfaces,
// for example a color and a depth one. The result is an index, which stays good while the lists
// grow.
std::expected<std::size_t, std::string> find_or_make(VulkanRasterizer& r, std::uint32_t address, std::uint32_t width,
                                                     std::uint32_t height, SurfaceKind kind, bool tiled) {
    for (std::size_t i = 0; i < r.surface_objects.size(); ++i) {
        const VulkanSurface& s = r.surface_objects[i];
        if (s.address == address && s.width == width && s.height == height && s.kind == kind && s.tiled == tiled)
            return i;
    }
    // Creating the image records into the current command buffer, so a batch has to be open first.
    // The search above needs none.
    if (auto begun = begin_batch(r); !begun) return std::unexpected(begun.error());
    // Making an image records its layout change, which no render pass may
    // hold.
    end_render_pass(r);
    VulkanSurface made;
    made.address = address;
    made.width = width;
    made.height = height;
    made.kind = kind;
    made.tiled = tiled;
    auto image = make_surface_image(r, made, r.scale, kind.depth ? depth_usage : color_usage);
    if (!image) return std::unexpected(image.error());
    made.image = std::move(*image);
    // The native image has guest resolution and carries uploads, which a blit then enlarges. At
    // scale 3 a 240x400 surface gets a 720x1200 image and a 240x400 native one. Without depth
    // blits there is no native depth image, and upload_surface enlarges the pixels itself.
    if (r.scale > 1 && (!kind.depth || r.depth_blits)) {
        auto native = make_surface_image(r, made, 1, native_usage);
        if (!native) return std::unexpected(native.error());
        made.native_image = std::move(*native);
    }
    // Both lists grow together and only after the images exist: entry i of surfaces describes
    // entry i of surface_objects. A failure above leaves both as they were.
    r.surface_objects.push_back(std::move(made));
    Surface shown;
    shown.address = address;
    shown.width = width;
    shown.height = height;
    shown.depth = kind.depth;
    shown.depth_bytes = kind.depth ? kind.depth_bytes : 0;
    shown.format = kind.format;
    r.surfaces.push_back(shown);
    r.barrier_pending = true;
    if (r.surface_objects.size() > surfaces_noted)
        platform::log::warn(log_target, "the GPU holds {} buffers", r.surface_objects.size());
    return r.surface_objects.size() - 1;
}

void copy_region(VulkanRasterizer& r, VkBuffer buffer, std::uint64_t offset, VkImage image, VkImageAspectFlags aspect,
                 std::uint32_t width, std::uint32_t height) {
    // The row length and image height stay 0, which tells Vulkan that the rows in the buffer are
    // tightly packed.
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.imageSubresource = {aspect, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    r.gpu.device.functions->vkCmdCopyBufferToImage(r.current.command_buffer, buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1,
                                                   &region);
}

}  // namespace

VkImageAspectFlags surface_aspect(const SurfaceKind& kind) {
    return kind.depth ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// Copies between the guest-sized and the enlarged image; down selects the direction. At scale 2 a
// 240x400 surface reads 480x800 pixels and writes 240x400 when down is set, and the reverse
// otherwise. The caller must have ended the render pass, since Vulkan allows no blit inside one.
void blit_surface(VulkanRasterizer& r, const VulkanSurface& s, VkImage from, VkImage to, bool down) {
    const std::uint32_t scale = r.scale;
    const auto small = VkOffset3D{static_cast<std::int32_t>(s.width), static_cast<std::int32_t>(s.height), 1};
    const auto large =
        VkOffset3D{static_cast<std::int32_t>(s.width * scale), static_cast<std::int32_t>(s.height * scale), 1};
    VkImageBlit blit{};
    blit.srcSubresource = {surface_aspect(s.kind), 0, 0, 1};
    blit.dstSubresource = blit.srcSubresource;
    blit.srcOffsets[1] = down ? large : small;
    blit.dstOffsets[1] = down ? small : large;
    // Vulkan permits only the nearest filter for depth and stencil, and enlarging with it repeats
    // guest pixels without mixing them.
    r.gpu.device.functions->vkCmdBlitImage(r.current.command_buffer, from, VK_IMAGE_LAYOUT_GENERAL, to,
                                           VK_IMAGE_LAYOUT_GENERAL, 1, &blit, VK_FILTER_NEAREST);
    r.barrier_needed = true;
}

// Each lower bound is tested before the subtraction, which would wrap for a smaller address.
// Addresses outside both windows have no answer here, and callers then go without direct access or
// change tracking.
std::optional<std::uint32_t> physical_address(std::uint32_t address, std::uint32_t linear_base) {
    if (address >= vram_virtual && address - vram_virtual < vram_bytes) return address - (vram_virtual - vram_physical);
    // The offset is below 0x10000000 and so fits in the low 28 bits, which the OR joins to the
    // physical base.
    if (address >= linear_base && address - linear_base < 0x10000000) return (address - linear_base) | fcram_physical;
    return std::nullopt;
}

// Gives a view straight into guest memory, with no copy, if the whole range lies in one mapping
// and one memory block. An empty span means that the caller has to use read_bytes instead.
std::span<std::uint8_t> direct_bytes(GpuMemory& memory, std::uint32_t address, std::uint64_t size) {
    const auto physical = physical_address(address, memory.linear_base());
    if (!physical || size == 0) return {};
    const auto mapping = memory.find_mapping(address);
    if (!mapping || address < mapping->start) return {};
    const std::uint64_t into = address - mapping->start;
    // The mapping must lead to the same physical address that physical_address worked out;
    // otherwise the view would show other memory than the guest sees. The sums are 64-bit so that
    // they can't wrap.
    if (into + size > mapping->size || std::uint64_t{mapping->physical} + into != *physical) return {};
    const bool in_vram = *physical >= vram_physical && *physical - vram_physical < vram_bytes;
    const std::span<std::uint8_t> block = in_vram ? memory.vram() : memory.fcram();
    const std::uint64_t offset = *physical - (in_vram ? vram_physical : fcram_physical);
    if (offset + size > block.size()) return {};
    return block.subspan(offset, size);
}

// To be called after a change to the image's pixels, so that results taken from it earlier are not
// used again. A screen picture goes stale only from the current state; its other states stay as
// they are.
void note_image_changed(VulkanSurface& s) {
    if (s.readback) s.readback->current = false;
    if (s.captures) s.captures->current = false;
    if (s.screen_picture == PictureState::Current) s.screen_picture = PictureState::Stale;
}

// Copies the drawn rows and the overwritten range into the plain record that surface_overlap is
// given. Until this runs after a change to either, overlap checks still see the old state. With no
// drawing the rows read 0 to 0.
void publish_surface(VulkanRasterizer& r, std::size_t index) {
    const VulkanSurface& s = r.surface_objects[index];
    Surface& shown = r.surfaces[index];
    shown.drawing_pending = s.drawn_rows.has_value();
    shown.first_drawn_row = s.drawn_rows ? s.drawn_rows->first : 0;
    shown.end_drawn_row = s.drawn_rows ? s.drawn_rows->end : 0;
    shown.excluded.reset();
    if (s.overwritten) shown.excluded = std::pair{s.overwritten->start, s.overwritten->end};
}

std::optional<std::pair<std::size_t, std::uint32_t>> find_surface(const VulkanRasterizer& r, const SurfaceQuery& q) {
    // A zero width would make tile_row 0, and the remainder below would divide by it.
    if (q.width == 0) return std::nullopt;
    // Tiles are 8 rows high, so a query can start only on a multiple of 8 rows. For a 240-pixel
    // Rgba8 surface that step is 4 * 240 * 8 = 7680 bytes.
    const std::uint64_t tile_row = std::uint64_t{bytes_per_pixel(q.format)} * q.width * 8;
    std::optional<std::pair<std::size_t, std::uint32_t>> best;
    std::tuple<bool, bool, std::uint32_t> best_key{};
    for (std::size_t i = 0; i < r.surface_objects.size(); ++i) {
        const VulkanSurface& s = r.surface_objects[i];
        const bool same_color = !s.kind.depth && s.kind.format == q.format;
        // Depth surfaces can be read as color where the pixel size agrees: 4-byte depth as Rgba8,
        // 3-byte depth as Rgb8.
        const bool depth_alias = s.kind.depth && ((s.kind.depth_bytes == 4 && q.format == ColorFormat::Rgba8) ||
                                                  (s.kind.depth_bytes == 3 && q.format == ColorFormat::Rgb8));
        // The address comparison also protects the unsigned subtraction that follows.
        if (!(same_color || depth_alias) || !s.tiled || s.width != q.width || q.address < s.address) continue;
        const std::uint64_t past = q.address - s.address;
        if (past % tile_row != 0) continue;
        // With a step of 7680 bytes, a query 15360 bytes into the surface starts at row 16.
        const std::uint64_t first_row = 8 * (past / tile_row);
        if (first_row >= s.height) continue;
        const std::uint64_t query_end = first_row + q.height;
        // A color surface may be shorter than the query and is then ranked lower; a depth surface
        // must hold the whole of it.
        if (s.kind.depth && query_end > s.height) continue;
        const bool fits = query_end <= s.height;
        const bool drawn = s.drawn_rows && s.drawn_rows->first < query_end && first_row < s.drawn_rows->end;
        // Compared from left to right: holding the whole query counts first, then pending drawing
        // in the queried rows, then the greater height. On a full tie the later surface wins,
        // because of the >= below.
        const std::tuple<bool, bool, std::uint32_t> key{fits, drawn, s.height};
        if (!best || key >= best_key) {
            best = std::pair{i, static_cast<std::uint32_t>(first_row)};
            best_key = key;
        }
    }
    return best;
}

// Makes the surface's image agree with guest memory and returns its index. An upload is the last
// resort: the loaded flag, the tracked generation and the remembered bytes are each tried before
// it. Failures are returned at once, before loaded is set.
std::expected<std::size_t, std::string> load_surface_from_memory(VulkanRasterizer& r, GpuMemory& memory,
                                                                 std::uint32_t address, std::uint32_t width,
                                                                 std::uint32_t height, SurfaceKind kind, bool tiled,
                                                                 std::optional<RowRange> rows) {
    const std::uint64_t bpp = kind_bytes(kind);
    const std::uint64_t size = std::uint64_t{width} * height * bpp;
    if (width == 0 || height == 0 || width > largest_buffer_side || height > largest_buffer_side ||
        address + size > guest_space)
        return std::unexpected(fmt::format("the GPU can't hold a {}x{} buffer", width, height));

    // 1.
    auto found = find_or_make(r, address, width, height, kind, tiled);
    if (!found) return found;
    const std::size_t index = *found;
    // 2.
    if (r.surface_objects[index].loaded) return index;

    // 3. Other surfaces' drawing over the bytes goes to guest memory first.
    std::uint64_t start = address;
    // rows narrows only the search for other surfaces' drawing; the whole surface is still
    // compared and uploaded. For 240 Rgba8 pixels a row is 960 bytes, so rows 8 to 16 give a start
    // 7680 bytes in and a length of 7680. An empty row range gives length 0.
    std::uint64_t length = size;
    if (rows) {
        const std::uint64_t row = std::uint64_t{width} * bpp;
        start = address + rows->first * row;
        length = rows->end > rows->first ? (rows->end - rows->first) * row : 0;
    }
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < r.surfaces.size(); ++i)
        if (i != index && surface_overlap(r.surfaces[i], static_cast<std::uint32_t>(start), length))
            others.push_back(i);
    if (!others.empty()) {
        // This has to come before any read of guest memory below, or the bytes read would lack
        // that drawing. A batch is then begun again for what follows to record into.
        if (auto written = write_back_surfaces(r, memory, others); !written) return std::unexpected(written.error());
        if (auto begun = begin_batch(r); !begun) return std::unexpected(begun.error());
    }

    // 4.
    ScratchLoan scratch(r);
    VulkanSurface& s = r.surface_objects[index];
    const auto physical = physical_address(address, memory.linear_base());
    // keep_generation says that the stored generation still holds and need not be taken anew.
    // known says that guest memory still has the remembered bytes, so the image needs no upload.
    bool keep_generation = false;
    bool known = false;

    // 5. Cheapest first: the page generations, then the bytes in place.
    if (!s.overwritten) {
        // Unchanged physical pages prove the bytes unchanged without reading them. While a part is
        // marked overwritten, neither this nor a comparison may settle the matter, and the load
        // goes on to an upload.
        if (s.memory_generation && physical &&
            memory.physical_range_unchanged(*physical, static_cast<std::uint32_t>(size), *s.memory_generation)) {
            keep_generation = true;
            known = true;
        } else if (const auto direct = direct_bytes(memory, address, size); !direct.empty()) {
            known = matches_known_contents(s, 0, size, direct);
        }
    }
    if (!known) {
        // 6.
        read_guest(memory, address, scratch.bytes, size);
        // Reached also after a failed comparison in place, because the upload needs the bytes in
        // the scratch list anyway.
        known = !s.overwritten && matches_known_contents(s, 0, size, scratch.bytes);
    }
    if (!known) {
        // 7. This surface's own drawing joins the CPU's bytes first.
        if (s.drawn_rows) {
            const std::size_t own[] = {index};
            if (auto written = write_back_surfaces(r, memory, own); !written) return std::unexpected(written.error());
            if (auto begun = begin_batch(r); !begun) return std::unexpected(begun.error());
            // The bytes read earlier predate the write-back. Uploading those would replace this
            // surface's drawing with what memory held before it.
            read_guest(memory, address, scratch.bytes, size);
        }
        // 8.
        if (auto uploaded = upload_surface(r, index, scratch.bytes); !uploaded)
            return std::unexpected(uploaded.error());
        // Follows the upload, so a failed upload leaves the former record in place. It also drops
        // the generation, which is taken again below.
        remember_contents(r.surface_objects[index], scratch.bytes);
    }

    // 9.
    VulkanSurface& loaded = r.surface_objects[index];
    if (!keep_generation) {
        loaded.memory_generation.reset();
        // Tracking is by physical range, so it needs the surface to lie in one directly mapped
        // piece. Otherwise no generation is kept, and the next check has to compare bytes.
        if (physical && !direct_bytes(memory, address, size).empty())
            loaded.memory_generation = memory.track_physical_range(*physical, static_cast<std::uint32_t>(size));
    }
    // From now on a load returns early at step 2, until something such as invalidate_overlapping
    // clears the flag.
    loaded.loaded = true;
    return index;
}

// Decodes guest pixels into staging memory, copies them to the native image, or to the main one if
// there is no native, and enlarges by a blit where needed. Guest row 0 becomes the bottom image
// row. It doesn't touch the remembered bytes; load_surface_from_memory follows it with
// remember_contents.
SurfaceResult upload_surface(VulkanRasterizer& r, std::size_t index, std::span<const std::uint8_t> bytes) {
    if (auto begun = begin_batch(r); !begun) return begun;
    // Copies may not be recorded inside a render pass, and the barrier after it makes them wait
    // for earlier work on the image.
    end_render_pass(r);
    pipeline_barrier(r);
    VulkanSurface& s = r.surface_objects[index];
    const std::uint32_t w = s.width;
    const std::uint32_t h = s.height;
    const std::uint32_t bpp = kind_bytes(s.kind);
    const std::uint64_t pixels = std::uint64_t{w} * h;
    auto guest_pixel = [&](std::uint32_t x, std::uint32_t y) -> const std::uint8_t* {
        const std::uint64_t at = pixel_offset(s, x, y, bpp);
        // Pixels that run past the given bytes yield null and are uploaded as zero, so short input
        // is never read beyond its end.
        return at + bpp <= bytes.size() ? bytes.data() + at : nullptr;
    };
    const VkImage native = s.native_image ? s.native_image->image.get() : s.image.image.get();

    if (!s.kind.depth) {
        auto offset = reserve_batch_bytes(r, pixels * 4, 16);
        if (!offset) return std::unexpected(offset.error());
        std::byte* out = r.current.buffer.mapped + *offset;
        for (std::uint32_t y = 0; y < h; ++y) {
            // Turns the picture upside down: with 400 rows, guest row 0 goes to row 399 and guest
            // row 399 to row 0.
            std::byte* row = out + std::uint64_t{h - 1 - y} * w * 4;
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t* pixel = guest_pixel(x, y);
                const std::uint32_t word = pixel ? decode_color(s.kind.format, std::span(pixel, bpp)) : 0;
                std::memcpy(row + std::uint64_t{x} * 4, &word, 4);
            }
        }
        copy_region(r, r.current.buffer.buffer.get(), *offset, native, VK_IMAGE_ASPECT_COLOR_BIT, w, h);
    } else {
        // Depth and stencil planes at scale 1, image rows.
        std::vector<std::uint32_t> depth(pixels);
        std::vector<std::uint8_t> stencil(pixels);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t* p = guest_pixel(x, y);
                std::uint32_t d = 0;
                std::uint8_t st = 0;
                if (p != nullptr) {
                    if (bpp == 2) {
                        const std::uint32_t v = p[0] | (p[1] << 8);
                        // Widens 16-bit depth to 24 bits with rounding: 0 stays 0, 0x8000 becomes
                        // 0x800080 and 0xFFFF becomes 0xFFFFFF. The product needs 64 bits.
                        d = static_cast<std::uint32_t>((std::uint64_t{v} * 0xFFFFFF + 0x7FFF) / 0xFFFF);
                    } else {
                        // Depth is the low three bytes, lowest first; only the 4-byte kind has
                        // stencil, in its last byte. The other kinds upload stencil 0.
                        d = p[0] | (p[1] << 8) | (std::uint32_t{p[2]} << 16);
                        if (bpp == 4) st = p[3];
                    }
                }
                const std::uint64_t at = std::uint64_t{h - 1 - y} * w + x;
                depth[at] = d;
                stencil[at] = st;
            }
        }
        // Without a native image the copy goes straight to the enlarged image, so the staged
        // planes must have its full size.
        const std::uint32_t s_scale = s.native_image ? 1 : r.scale;
        const std::uint32_t ew = w * s_scale;
        const std::uint32_t eh = h * s_scale;
        const std::uint64_t staged = std::uint64_t{ew} * eh;
        // Four bytes of depth and one of stencil for each pixel. At 480x800 that is 1,920,000
        // bytes, with the stencil plane starting at 1,536,000.
        const std::uint64_t bytes_needed = staged * 5;
        VkBuffer buffer = r.current.buffer.buffer.get();
        std::byte* out = nullptr;
        std::uint64_t offset = 0;
        // Rounds up as the reservation below does with its alignment of 16: a fill of 17 becomes
        // 32. The test then sees where the data would really end.
        const std::uint64_t aligned = (r.fill + 15) / 16 * 16;
        if (s_scale > 1 && (staged >= own_staging_pixels || aligned + bytes_needed > staging_limit)) {
            auto own = create_buffer(r.gpu, bytes_needed, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
            if (!own) return std::unexpected(own.error());
            buffer = own->buffer.get();
            out = own->mapped;
            // The handle and the mapped pointer are taken before the move. The buffer has to
            // outlive this function, because the copies recorded below read it when the batch
            // runs.
            defer_buffer(r, std::move(*own));
        } else {
            auto reserved = reserve_batch_bytes(r, bytes_needed, 16);
            if (!reserved) return std::unexpected(reserved.error());
            offset = *reserved;
            out = r.current.buffer.mapped + offset;
        }
        const bool float_depth = r.depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT;
        for (std::uint32_t y = 0; y < eh; ++y) {
            // Repeats guest pixels by integer division: at scale 2, rows 0 and 1 both read source
            // row 0, and columns 0 and 1 both read source column 0.
            const std::uint64_t source_row = std::uint64_t{y / s_scale} * w;
            for (std::uint32_t x = 0; x < ew; ++x) {
                const std::uint64_t from = source_row + x / s_scale;
                const std::uint64_t to = std::uint64_t{y} * ew + x;
                std::uint32_t word = depth[from];
                if (float_depth) {
                    // The float format stores depth from 0 to 1, so 0xFFFFFF becomes 1.0. The
                    // 24-bit format takes the integer as it is, in the low 24 bits of the word.
                    const float value = static_cast<float>(static_cast<double>(word) / 16777215.0);
                    std::memcpy(&word, &value, 4);
                }
                std::memcpy(out + to * 4, &word, 4);
                out[staged * 4 + to] = static_cast<std::byte>(stencil[from]);
            }
        }
        copy_region(r, buffer, offset, native, VK_IMAGE_ASPECT_DEPTH_BIT, ew, eh);
        // Vulkan copies one aspect of a depth-stencil image at a time between buffer and image,
        // hence two planes and two copies. The stencil plane's offset stays a multiple of 4, as
        // such copies require.
        copy_region(r, buffer, offset + staged * 4, native, VK_IMAGE_ASPECT_STENCIL_BIT, ew, eh);
    }
    r.barrier_needed = true;
    if (r.scale > 1 && s.native_image) {
        // The blit reads what the copy has just written to the native image, so a barrier must
        // stand between them.
        pipeline_barrier(r);
        blit_surface(r, s, s.native_image->image.get(), s.image.image.get(), false);
    }
    r.barrier_pending = true;
    s.version += 1;
    note_image_changed(s);
    // The separate copy now shows older pixels; sync_surface_copy makes it again when next asked.
    s.copy_current = false;
    return {};
}

bool matches_known_contents(const VulkanSurface& s, std::uint64_t start, std::uint64_t end,
                            std::span<const std::uint8_t> bytes) {
    // Contents are held in one of two forms. With a pattern set the shadow is empty, so the
    // comparison has to go by the pattern. Without one, a range beyond the shadow is unknown and
    // doesn't match.
    if (!s.fill_pattern) {
        return start <= end && bytes.size() == end - start && end <= s.shadow.size() &&
               std::memcmp(s.shadow.data() + start, bytes.data(), bytes.size()) == 0;
    }
    if (start > end || bytes.size() != end - start || end > surface_bytes(s)) return false;
    // The comparison begins at pattern byte 0, so start must lie on a pixel boundary. The callers
    // here pass 0 or the start of a row.
    return equals_pattern(bytes, *s.fill_pattern, kind_bytes(s.kind));
}

// Keeps a uniformly filled surface as one pixel and anything else as a full copy. A 240x400 Rgba8
// surface of one color thus needs 4 bytes in place of 384,000.
void remember_contents(VulkanSurface& s, std::span<const std::uint8_t> bytes) {
    // The generation vouched for the earlier bytes, so it can't be kept for new ones.
    s.memory_generation.reset();
    const std::uint32_t bpp = kind_bytes(s.kind);
    // A pattern stands for the whole surface. Bytes of any other length are kept literally, so
    // that they don't vouch for parts that were not given.
    if (bytes.size() >= bpp && bytes.size() == surface_bytes(s)) {
        std::array<std::uint8_t, 4> pattern{};
        std::copy_n(bytes.begin(), bpp, pattern.begin());
        if (equals_pattern(bytes, pattern, bpp)) {
            s.fill_pattern = pattern;
            s.shadow.clear();
            return;
        }
    }
    s.fill_pattern.reset();
    s.shadow.assign(bytes.begin(), bytes.end());
}

// Turns a pattern back into a full list of bytes and returns it for the caller to change. Since
// the caller may write through the reference, the tracked generation is dropped even if nothing
// was expanded.
std::vector<std::uint8_t>& expand_known_contents(VulkanSurface& s) {
    s.memory_generation.reset();
    if (s.fill_pattern) {
        const std::array<std::uint8_t, 4> pattern = *s.fill_pattern;
        s.fill_pattern.reset();
        const std::uint32_t bpp = kind_bytes(s.kind);
        s.shadow.resize(surface_bytes(s));
        std::array<std::uint8_t, pattern_block> block;
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern[i % bpp];
        for (std::size_t at = 0; at < s.shadow.size(); at += pattern_block) {
            const std::size_t length = std::min(pattern_block, s.shadow.size() - at);
            // Comparing first avoids writes where the bytes already agree, as with a zero pattern
            // over the zeros that resize adds.
            if (std::memcmp(s.shadow.data() + at, block.data(), length) != 0)
                std::memcpy(s.shadow.data() + at, block.data(), length);
        }
    }
    return s.shadow;
}

// Tells whether the pixels of a texture should come from a surface's image. Cleared rows count
// only if the surface is loaded and no other surface has drawing pending over the bytes; an
// overwritten part within the query rules the image out.
bool texture_drawn_on_gpu(const VulkanRasterizer& r, const SurfaceQuery& q) {
    const auto found = find_surface(r, q);
    if (!found) return false;
    const auto [index, first_row] = *found;
    const VulkanSurface& s = r.surface_objects[index];
    // A color surface may be shorter than the query, so the range stops at the surface's last row.
    const std::uint64_t end_row = std::min<std::uint64_t>(std::uint64_t{first_row} + q.height, s.height);
    const std::uint64_t start = s.address + first_row * row_bytes(s);
    const std::uint64_t end = s.address + end_row * row_bytes(s);
    if (s.cleared_rows && s.cleared_rows->first < end_row && first_row < s.cleared_rows->end) {
        if (!s.loaded || others_drawn_over(r, index, start, end)) return false;
    }
    if (s.overwritten && meets(s.address + std::uint64_t{s.overwritten->start},
                               s.address + std::uint64_t{s.overwritten->end}, start, end))
        return false;
    return s.drawn_rows.has_value();
}

// Tells whether guest memory still holds what the surface's image was loaded from. Pending drawing
// or an overwritten part means that image and remembered bytes may differ, so the answer is no
// without comparing.
bool texture_equals_surface(VulkanRasterizer& r, GpuMemory& memory, const SurfaceQuery& q) {
    const auto found = find_surface(r, q);
    if (!found) return false;
    const auto [index, first_row] = *found;
    const VulkanSurface& s = r.surface_objects[index];
    if (s.kind.depth || s.drawn_rows || s.overwritten) return false;
    // find_surface returns only rows below the height, so the subtraction can't wrap.
    const std::uint64_t rows = std::min<std::uint64_t>(s.height - first_row, q.height);
    const std::uint64_t start = first_row * row_bytes(s);
    const std::uint64_t end = start + rows * row_bytes(s);
    if (others_drawn_over(r, index, s.address + start, s.address + end)) return false;
    const std::uint32_t address = static_cast<std::uint32_t>(s.address + start);
    if (const auto direct = direct_bytes(memory, address, end - start); !direct.empty())
        return matches_known_contents(s, start, end, direct);
    ScratchLoan scratch(r);
    read_guest(memory, address, scratch.bytes, end - start);
    return matches_known_contents(r.surface_objects[index], start, end, scratch.bytes);
}

// After drawing to one surface, makes the others that share its bytes check again at their next
// load. index itself and skip are left alone.
void invalidate_overlapping(VulkanRasterizer& r, std::size_t index, std::uint32_t first, std::uint32_t end,
                            std::optional<std::size_t> skip) {
    const VulkanSurface& drawn = r.surface_objects[index];
    const std::uint64_t row = row_bytes(drawn);
    // Rows are widened to whole tile rows, because a tile's bytes mix its 8 rows: rows 13 to 18
    // become 8 to 24, cut off at the height.
    const std::uint64_t top = std::min<std::uint64_t>((std::uint64_t{end} + 7) / 8 * 8, drawn.height);
    const std::uint64_t a = drawn.address + row * (first / 8 * 8);
    const std::uint64_t b = drawn.address + row * top;
    for (std::size_t i = 0; i < r.surface_objects.size(); ++i) {
        if (i == index || (skip && *skip == i)) continue;
        VulkanSurface& other = r.surface_objects[i];
        // Remembered bytes stay, so a later load can still find them unchanged and do without an
        // upload.
        if (meets(other.address, other.address + surface_bytes(other), a, b)) other.loaded = false;
    }
}

// Records drawing that guest memory doesn't have yet, widened to tile rows as above. The drawn
// rows are a single range: 8 to 16 and then 40 to 48 gives 8 to 48, the gap included.
void mark_rows_drawn(VulkanRasterizer& r, std::size_t index, std::uint32_t first, std::uint32_t end) {
    VulkanSurface& s = r.surface_objects[index];
    const std::uint32_t low = std::min(first / 8 * 8, s.height);
    const std::uint32_t high = static_cast<std::uint32_t>(std::min<std::uint64_t>((std::uint64_t{end} + 7) / 8 * 8,
                                                                                 s.height));
    // An empty range adds no rows, but the version still rises and derived results still go stale.
    if (high > low) {
        if (s.drawn_rows)
            s.drawn_rows = RowRange{std::min(s.drawn_rows->first, low), std::max(s.drawn_rows->end, high)};
        else
            s.drawn_rows = RowRange{low, high};
    }
    s.version += 1;
    note_image_changed(s);
    publish_surface(r, index);
}

void mark_all_drawn(VulkanRasterizer& r, std::size_t index) {
    VulkanSurface& s = r.surface_objects[index];
    s.drawn_rows = RowRange{0, std::max(s.height, s.drawn_rows ? s.drawn_rows->end : 0)};
    s.version += 1;
    note_image_changed(s);
    publish_surface(r, index);
}

std::vector<std::size_t> surfaces_with_drawing(const VulkanRasterizer& r, std::size_t first, std::size_t end) {
    std::vector<std::size_t> drawn;
    // end may lie past the list, so a caller can ask for all surfaces without knowing how many
    // there are.
    for (std::size_t i = first; i < std::min(end, r.surface_objects.size()); ++i)
        if (r.surface_objects[i].drawn_rows) drawn.push_back(i);
    return drawn;
}

// Brings the separate copy of a surface's image up to date, creating it at first need. If it is
// already current, nothing is recorded.
SurfaceResult sync_surface_copy(VulkanRasterizer& r, std::size_t index) {
    if (r.surface_objects[index].copy_current) return {};
    if (auto begun = begin_batch(r); !begun) return begun;
    end_render_pass(r);
    VulkanSurface& s = r.surface_objects[index];
    if (!s.copy) {
        auto made = make_surface_image(r, s, r.scale, s.kind.depth ? depth_usage : color_usage);
        if (!made) return std::unexpected(made.error());
        s.copy = std::move(*made);
    }
    // Drawing done in the render pass just ended must have reached the image before the copy reads
    // it.
    pipeline_barrier(r);
    VkImageCopy region{};
    region.srcSubresource = {surface_aspect(s.kind), 0, 0, 1};
    region.dstSubresource = region.srcSubresource;
    region.extent = {s.width * r.scale, s.height * r.scale, 1};
    r.gpu.device.functions->vkCmdCopyImage(r.current.command_buffer, s.image.image.get(), VK_IMAGE_LAYOUT_GENERAL,
                                           s.copy->image.get(), VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    r.barrier_needed = true;
    r.barrier_pending = true;
    s.copy_current = true;
    s.copy_version += 1;
    return {};
}

}  // namespace orvane_gpu::raster::vulkan
