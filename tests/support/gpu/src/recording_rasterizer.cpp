/*
 * Turns each rasterizer call into a line in `calls` and answers from fields the test has set
 * beforehand, doing no rendering. Calls that can fail go through one helper that looks up a
 * failure text by call name. Larger arguments, such as draws, transfers and fill bytes, are copied
 * into their own lists, so a test can examine them after the caller's data is gone. The lists grow
 * until the test clears them, and a set failure applies to each later call of that name.
 */
#include "testkit/recording_rasterizer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace testkit {

// `call` is the key into `failures`, while `line` is the text with the arguments, so a failure
// applies whatever the arguments are. The line is stored before the lookup, which means a failing
// call is recorded too.
orvane_gpu::RasterResult RecordingRasterizer::record(const std::string& call, std::string line) {
    calls.push_back(std::move(line));
    auto failure = failures.find(call);
    if (failure != failures.end()) return std::unexpected(failure->second);
    return {};
}

// Returns nothing, so a failure text set under this name has no effect.
void RecordingRasterizer::set_drawing_mode(bool flag) { calls.push_back(fmt::format("set_drawing_mode {}", flag)); }

orvane_gpu::ScreenSurface RecordingRasterizer::screen_surface(std::uint32_t address, std::uint32_t height,
                                                              std::uint32_t width, std::uint32_t stride_pixels,
                                                              std::uint32_t format, std::span<const std::uint8_t>) {
    // The line shows width before height, the reverse of the parameter order. The bytes are not
    // recorded.
    calls.push_back(fmt::format("screen_surface 0x{:08X} {}x{} {} {}", address, width, height, stride_pixels, format));
    // The answer is a value-initialized surface that does not carry the address or size passed in.
    return {};
}

orvane_gpu::RasterResult RecordingRasterizer::write_back_for_cpu(orvane_gpu::GpuMemory&, std::uint32_t,
                                                                 std::uint32_t start, std::uint32_t length) {
    // The linear base is left out of the line, so tests that compare lines do not depend on it.
    return record("write_back_for_cpu", fmt::format("write_back_for_cpu 0x{:08X} {}", start, length));
}

orvane_gpu::RasterResult RecordingRasterizer::write_back_range(orvane_gpu::GpuMemory&, std::uint32_t,
                                                               std::uint32_t start, std::uint32_t length) {
    return record("write_back_range", fmt::format("write_back_range 0x{:08X} {}", start, length));
}

orvane_gpu::RasterResult RecordingRasterizer::write_back_ranges(orvane_gpu::GpuMemory&, std::uint32_t address,
                                                                std::uint32_t size, std::uint32_t width) {
    return record("write_back_ranges", fmt::format("write_back_ranges 0x{:08X} {} {}", address, size, width));
}

orvane_gpu::RasterResult RecordingRasterizer::gpu_memory_fill(std::uint32_t address, std::span<const std::uint8_t> bytes,
                                                              std::uint32_t size) {
    // The span is copied because it belongs to the caller. This comes before record(), so `filled`
    // also has an entry for a fill that is made to fail.
    filled.emplace_back(bytes.begin(), bytes.end());
    return record("gpu_memory_fill", fmt::format("gpu_memory_fill 0x{:08X} {}", address, size));
}

std::expected<bool, std::string> RecordingRasterizer::gpu_display_transfer(orvane_gpu::GpuMemory&,
                                                                           const orvane_gpu::TransferRequest& request) {
    // The whole request is kept, since the line shows just its two addresses. It is stored even
    // when the call then fails.
    transfers.push_back(request);
    auto result = record("gpu_display_transfer",
                         fmt::format("gpu_display_transfer 0x{:08X} 0x{:08X}", request.input_address,
                                     request.output_address));
    // The failure is wrapped again because record() returns a different expected type from this
    // method. Without a failure, the answer is the bool set by the test, and false is still a
    // successful call.
    if (!result) return std::unexpected(result.error());
    return transfer_done;
}

std::expected<std::optional<orvane_gpu::GpuScreen>, std::string> RecordingRasterizer::find_screen_surface(
    const orvane_gpu::ScreenSurface& surface, bool in_between) {
    // There are three outcomes: an error if a failure is set, an empty optional while `screen` is
    // unset, and otherwise a copy of `screen`.
    auto result = record("find_screen_surface",
                         fmt::format("find_screen_surface 0x{:08X} {}", surface.address, in_between));
    if (!result) return std::unexpected(result.error());
    return screen;
}

std::expected<std::optional<orvane_gpu::GpuPicture>, std::string> RecordingRasterizer::screen_from_surface(
    const orvane_gpu::ScreenSurface& surface) {
    auto result = record("screen_from_surface", fmt::format("screen_from_surface 0x{:08X}", surface.address));
    // An unset `picture` is passed on as a success with nothing found, which differs from the
    // error returned here.
    if (!result) return std::unexpected(result.error());
    return picture;
}

orvane_gpu::RasterResult RecordingRasterizer::draw_hardware(orvane_gpu::Gpu&, orvane_gpu::GpuMemory&,
                                                            const orvane_gpu::HardwareDraw& draw) {
    RecordedDraw recorded;
    // Vertices come either as a block to be shaded on the GPU or as finished triangles. Fields
    // belonging to the other kind keep their defaults in the record, so `gpu_shaded` tells which
    // ones mean something.
    if (const auto* block = std::get_if<orvane_gpu::GpuShadingBlock>(&draw.vertices)) {
        recorded.gpu_shaded = true;
        // Indices are either a generated list, copied in full, or the guest's own, for which
        // `guest` is set. A draw that used generated indices leaves `guest` empty.
        if (const auto* generated = std::get_if<std::span<const std::uint32_t>>(&block->indices)) {
            recorded.indices.assign(generated->begin(), generated->end());
        } else {
            const auto& guest = std::get<orvane_gpu::GuestIndices>(block->indices);
            // The copy keeps the two flags but no bytes; the contents go into `guest_bytes`, which
            // owns them. Missing bytes and an empty list therefore look the same in the record.
            recorded.guest = orvane_gpu::GuestIndices{std::nullopt, guest.wide, guest.strip};
            if (guest.bytes) recorded.guest_bytes.assign(guest.bytes->begin(), guest.bytes->end());
        }
        recorded.layout = block->layout;
        recorded.cull_mode = block->cull_mode;
    } else {
        const auto& triangles = std::get<orvane_gpu::ShadedTriangles>(draw.vertices);
        // For shaded triangles only the two counts are kept, not the vertices.
        recorded.screens = triangles.screens.size();
        recorded.triangles = triangles.triangles.size();
    }
    // Without units, the three surfaces and texel counts stay at their defaults.
    if (draw.units) {
        for (std::size_t n = 0; n < 3; ++n) {
            recorded.surfaces[n] = (*draw.units)[n].surface;
            // A unit without texels is recorded as 0, the same as one whose texel list is empty.
            recorded.texel_counts[n] = (*draw.units)[n].texels ? (*draw.units)[n].texels->size() : 0;
        }
    }
    recorded.color_address = draw.color_address;
    recorded.width = draw.width;
    recorded.height = draw.height;
    // Stored before any failure is looked up, so `draws` also holds the draws that were refused.
    draws.push_back(recorded);
    const char* kind = recorded.gpu_shaded ? "gpu" : "cpu";
    std::string line = fmt::format("draw_hardware {}", kind);
    // The specific key, "draw_hardware gpu" or "draw_hardware cpu", wins over plain
    // "draw_hardware". A test can thus refuse GPU shading and let the CPU-shaded draw pass. This
    // path adds the line itself because it returns before record() would.
    auto specific = failures.find(line);
    if (specific != failures.end()) {
        calls.push_back(line);
        return std::unexpected(specific->second);
    }
    // The lookup uses the plain name, but the recorded line still says gpu or cpu.
    return record("draw_hardware", line);
}

std::optional<std::pair<std::size_t, std::uint32_t>> RecordingRasterizer::find_surface(
    const orvane_gpu::BufferDescriptor& d) {
    // The format is written by name, so expected lines in tests stay readable.
    calls.push_back(fmt::format("find_surface 0x{:08X} {}x{} {}", d.address, d.width, d.height,
                                orvane_gpu::color_format_name(d.format)));
    // The same answer is given for any descriptor; an empty one means no surface was found.
    return found_surface;
}

bool RecordingRasterizer::region_in_one_surface(orvane_gpu::GpuMemory&, const orvane_gpu::BufferDescriptor& d) {
    calls.push_back(fmt::format("region_in_one_surface 0x{:08X} {}x{} {}", d.address, d.width, d.height,
                                orvane_gpu::color_format_name(d.format)));
    return in_one_surface;
}

bool RecordingRasterizer::surface_written_rows(const orvane_gpu::BufferDescriptor& d) {
    calls.push_back(fmt::format("surface_written_rows 0x{:08X} {}x{} {}", d.address, d.width, d.height,
                                orvane_gpu::color_format_name(d.format)));
    return written_rows;
}

std::vector<std::size_t> RecordingRasterizer::surfaces_with_drawing(std::size_t first, std::size_t end) {
    calls.push_back(fmt::format("surfaces_with_drawing {} {}", first, end));
    // The list is returned as set and is not narrowed to the range from `first` to `end`.
    return drawing;
}

orvane_gpu::RasterResult RecordingRasterizer::write_back_surfaces(orvane_gpu::GpuMemory&,
                                                                  std::span<const std::size_t> surfaces) {
    // Surfaces are listed in the order given, so 0 and 2 give "write_back_surfaces [0, 2]" and an
    // empty span gives "[]".
    return record("write_back_surfaces", fmt::format("write_back_surfaces [{}]", fmt::join(surfaces, ", ")));
}

// With no arguments to show, the key and the line are the same text.
orvane_gpu::RasterResult RecordingRasterizer::submit_batch() { return record("submit_batch", "submit_batch"); }

orvane_gpu::RasterResult RecordingRasterizer::wait_for_batches() {
    return record("wait_for_batches", "wait_for_batches");
}

// Nothing in the recorder is cleared: the lines and draws so far stay, and this call joins them.
void RecordingRasterizer::forget_surface_contents() { calls.push_back("forget_surface_contents"); }

void RecordingRasterizer::reset_open_submission() { calls.push_back("reset_open_submission"); }

}  // namespace testkit
