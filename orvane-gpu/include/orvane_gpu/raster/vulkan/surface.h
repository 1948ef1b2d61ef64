#pragma once
// The hardware rasterizer's side of a surface: what it keeps on the GPU
// for one of the console's colour or depth buffers, by the same index as
// the surface in `HardwareRasterizer::surfaces`. A surface is never
// removed, so an index stays valid for the rasterizer's life.
//
// Guest memory holds a buffer row 0 first, tiled (8 x 8 tiles in Morton
// order, render targets) or linear (transfer outputs, screens); the images
// hold the rows reversed: guest row y is image row height - 1 - y, times
// the scale.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_gpu/format.h"
#include "orvane_gpu/gpu.h"
#include "orvane_gpu/raster/vulkan/objects.h"

namespace orvane_gpu::raster::vulkan {

class VulkanRasterizer;

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using SurfaceResult = std::expected<void, std::string>;

inline constexpr std::size_t kept_captures = 2;
// The console's largest buffer side.
inline constexpr std::uint32_t largest_buffer_side = 1024;
// Past this many surfaces each new one is logged.
inline constexpr std::size_t surfaces_noted = 512;

// What a buffer's bytes are: a colour format, or depth of 2, 3 or 4 bytes a
// pixel (4: 24-bit depth in bits 0-23 and the stencil in 24-31).
struct SurfaceKind {
    bool depth = false;
    ColorFormat format = ColorFormat::Rgba8;  // colour only
    std::uint32_t depth_bytes = 0;            // depth only
    bool operator==(const SurfaceKind&) const = default;
};

constexpr SurfaceKind color_kind(ColorFormat format) { return SurfaceKind{false, format, 0}; }
constexpr SurfaceKind depth_kind(std::uint32_t bytes) { return SurfaceKind{true, ColorFormat::Rgba8, bytes}; }
constexpr std::uint32_t kind_bytes(const SurfaceKind& kind) {
    return kind.depth ? kind.depth_bytes : bytes_per_pixel(kind.format);
}

// Rows [first, end) of a surface.
struct RowRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    bool operator==(const RowRange&) const = default;
};

// Bytes [start, end) from a surface's address.
struct ByteRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// A host-visible copy of a surface's pixels made ahead of a CPU read, by
// the batch `serial`.
struct ReadbackCopy {
    GpuBuffer buffer;
    std::uint64_t serial = 0;
    bool current = false;
};

// Pictures of a surface captured into host memory for a presenter that does
// not share the device: the buffer the GPU writes, and the last pictures
// copied out of it, each with the serial of the batch that captured it.
struct CaptureList {
    GpuBuffer buffer;
    std::deque<std::pair<std::uint64_t, SharedBytes>> pictures;  // oldest first, at most kept_captures
    std::uint64_t serial = 0;                                    // the last capture's batch
    bool current = false;  // the buffer holds the surface's latest picture
    bool taken = false;    // a presenter was pointed at it
};

enum class PictureState : std::uint8_t { Absent, Stale, Current };

struct VulkanSurface {
    std::uint32_t address = 0;  // guest virtual, the first byte
    std::uint32_t width = 0;    // pixels a row, also the stride
    std::uint32_t height = 0;
    SurfaceKind kind;
    bool tiled = true;

    GpuImage image;                      // width x height times the scale
    std::optional<GpuImage> native_image;  // at scale 1, when the scale is above 1 and the kind blits
    std::optional<GpuImage> copy;          // the in-between picture
    bool copy_current = false;
    std::uint64_t version = 0;       // every change of the image's content
    std::uint64_t copy_version = 0;  // every change of `copy`

    // What the surface knows of the guest bytes it mirrors: the write
    // generation at which they were equal, and either one repeated pattern
    // of a pixel's bytes or a copy of them (`shadow`).
    std::optional<std::uint64_t> memory_generation;
    std::optional<std::array<std::uint8_t, 4>> fill_pattern;
    std::vector<std::uint8_t> shadow;

    // Compared with guest memory in the current batch; cleared at every
    // submission so that each batch's first use compares again.
    bool loaded = false;
    std::optional<RowRange> drawn_rows;  // GPU drawing guest memory lacks, whole 8-row tiles
    std::optional<RowRange> write_watched_rows;
    std::optional<RowRange> read_watched_rows;
    std::optional<RowRange> cleared_rows;
    std::optional<ByteRange> overwritten;  // guest bytes newer than the image, never written back

    std::optional<ReadbackCopy> readback;
    std::optional<CaptureList> captures;
    PictureState screen_picture = PictureState::Absent;
    PictureState in_between_screen_picture = PictureState::Absent;
};

// A buffer descriptor as surfaces are looked up by.
struct SurfaceQuery {
    std::uint32_t address = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorFormat format = ColorFormat::Rgba8;
};

constexpr std::uint64_t surface_bytes(const VulkanSurface& s) {
    return std::uint64_t{s.width} * s.height * kind_bytes(s.kind);
}
constexpr std::uint64_t row_bytes(const VulkanSurface& s) { return std::uint64_t{s.width} * kind_bytes(s.kind); }

// The physical address behind a guest address of the VRAM window or the
// linear heap; none for any other.
std::optional<std::uint32_t> physical_address(std::uint32_t address, std::uint32_t linear_base);
// The host bytes of [address, address + size) when one directly mapped
// block of guest memory holds all of them; empty otherwise.
std::span<std::uint8_t> direct_bytes(GpuMemory& memory, std::uint32_t address, std::uint64_t size);

// The tiled surface holding the queried rows, and the query's first row in
// it: the best by (holds every row, drawn rows meet the query, height), the
// later one on a tie.
std::optional<std::pair<std::size_t, std::uint32_t>> find_surface(const VulkanRasterizer& rasterizer,
                                                                  const SurfaceQuery& query);

// Finds the surface with exactly these properties or makes it, and makes it
// hold what guest memory holds (`rows` limits which bytes other surfaces
// must give back first). Buffers with a zero side, a side above 1024 or an
// extent past the guest's 4 GiB are refused before anything is made.
std::expected<std::size_t, std::string> load_surface_from_memory(VulkanRasterizer& rasterizer, GpuMemory& memory,
                                                                 std::uint32_t address, std::uint32_t width,
                                                                 std::uint32_t height, SurfaceKind kind, bool tiled,
                                                                 std::optional<RowRange> rows);

// Decodes the guest bytes into the surface's image (through its native
// image when it has one).
SurfaceResult upload_surface(VulkanRasterizer& rasterizer, std::size_t surface, std::span<const std::uint8_t> bytes);

// Known contents: whether [start, end) of the surface's bytes equal
// `bytes`; remembering a whole buffer's bytes; and the shadow made whole
// for editing.
bool matches_known_contents(const VulkanSurface& surface, std::uint64_t start, std::uint64_t end,
                            std::span<const std::uint8_t> bytes);
void remember_contents(VulkanSurface& surface, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t>& expand_known_contents(VulkanSurface& surface);

// The texture path's questions: is the texture's surface drawn on the GPU,
// and does the surface equal the texture's guest bytes.
bool texture_drawn_on_gpu(const VulkanRasterizer& rasterizer, const SurfaceQuery& query);
bool texture_equals_surface(VulkanRasterizer& rasterizer, GpuMemory& memory, const SurfaceQuery& query);

// After rows [first, end) of `surface` were drawn: every other surface over
// their bytes (but `skip`) is no longer loaded.
void invalidate_overlapping(VulkanRasterizer& rasterizer, std::size_t surface, std::uint32_t first, std::uint32_t end,
                            std::optional<std::size_t> skip);
// Drawing of rows [first, end), widened to whole tiles.
void mark_rows_drawn(VulkanRasterizer& rasterizer, std::size_t surface, std::uint32_t first, std::uint32_t end);
void mark_all_drawn(VulkanRasterizer& rasterizer, std::size_t surface);
std::vector<std::size_t> surfaces_with_drawing(const VulkanRasterizer& rasterizer, std::size_t first,
                                               std::size_t end);
// Makes `copy` hold the current image.
SurfaceResult sync_surface_copy(VulkanRasterizer& rasterizer, std::size_t surface);

// The aspects of a surface's images.
VkImageAspectFlags surface_aspect(const SurfaceKind& kind);
// A nearest-filter blit between the surface's native image and its scaled
// one (`down`: scaled to native).
void blit_surface(VulkanRasterizer& rasterizer, const VulkanSurface& surface, VkImage from, VkImage to, bool down);

// The image's content changed: the copies made of it are out of date.
void note_image_changed(VulkanSurface& surface);
// Copies the drawn rows and the overwritten range into the draw path's
// record of the surface.
void publish_surface(VulkanRasterizer& rasterizer, std::size_t surface);

// Copies the capture buffer of the surface (invalidated first when not
// coherent) into a new picture of the last capture's batch, keeping the
// newest two. A surface without captures has nothing to do.
std::expected<void, std::string> finish_capture(VulkanRasterizer& rasterizer, std::size_t surface);
// The surface's captured picture of batch `serial`, oldest first; none for
// a surface that is not there or has no such picture.
SharedBytes find_capture(const VulkanRasterizer& rasterizer, std::size_t surface, std::uint64_t serial);

}  // namespace orvane_gpu::raster::vulkan
