#pragma once
// A hardware rasterizer that records every call as a line of text, in
// order, and answers as set per call: a failure text makes that call fail.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane_gpu/gpu.h"
#include "orvane_gpu/raster/hardware.h"

namespace testkit {

// What one `draw_hardware` call was handed.
struct RecordedDraw {
    bool gpu_shaded = false;
    std::vector<std::uint32_t> indices;           // generated index list
    std::optional<orvane_gpu::GuestIndices> guest;  // the guest's indices passed on (bytes not kept)
    std::vector<std::uint8_t> guest_bytes;
    orvane_gpu::OutputLayout layout{};
    std::uint32_t cull_mode = 0;
    std::size_t screens = 0;
    std::size_t triangles = 0;
    std::array<orvane_gpu::UnitSurface, 3> surfaces{};
    std::array<std::uint64_t, 3> texel_counts{};
    std::uint32_t color_address = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class RecordingRasterizer final : public orvane_gpu::HardwareRasterizer {
public:
    // Call name ("write_back_range", "gpu_memory_fill", ...) -> failure text.
    // `draw_hardware` also looks up "draw_hardware gpu" (shading on the GPU)
    // and "draw_hardware cpu" (CPU-shaded triangles) first.
    std::map<std::string, std::string> failures;
    bool written_rows = false;    // surface_written_rows's answer
    bool in_one_surface = false;  // region_in_one_surface's answer
    std::optional<std::pair<std::size_t, std::uint32_t>> found_surface;  // find_surface's answer
    std::vector<std::size_t> drawing;                                     // surfaces_with_drawing's answer
    std::vector<RecordedDraw> draws;
    bool transfer_done = false;                         // gpu_display_transfer's answer
    std::optional<orvane_gpu::GpuScreen> screen;        // find_screen_surface's answer
    std::optional<orvane_gpu::GpuPicture> picture;      // screen_from_surface's answer
    std::vector<std::string> calls;
    std::vector<orvane_gpu::TransferRequest> transfers;
    std::vector<std::vector<std::uint8_t>> filled;  // the bytes each gpu_memory_fill was given

    std::uint32_t resolution_scale() const override { return 1; }
    bool shows_screens() const override { return true; }
    void set_drawing_mode(bool flag) override;
    orvane_gpu::ScreenSurface screen_surface(std::uint32_t address, std::uint32_t height, std::uint32_t width,
                                             std::uint32_t stride_pixels, std::uint32_t format,
                                             std::span<const std::uint8_t> bytes) override;
    orvane_gpu::RasterResult write_back_for_cpu(orvane_gpu::GpuMemory&, std::uint32_t linear_base, std::uint32_t start,
                                                std::uint32_t length) override;
    orvane_gpu::RasterResult write_back_range(orvane_gpu::GpuMemory&, std::uint32_t linear_base, std::uint32_t start,
                                              std::uint32_t length) override;
    orvane_gpu::RasterResult write_back_ranges(orvane_gpu::GpuMemory&, std::uint32_t address, std::uint32_t size,
                                               std::uint32_t width) override;
    orvane_gpu::RasterResult gpu_memory_fill(std::uint32_t address, std::span<const std::uint8_t> bytes,
                                             std::uint32_t size) override;
    std::expected<bool, std::string> gpu_display_transfer(orvane_gpu::GpuMemory&,
                                                          const orvane_gpu::TransferRequest& request) override;
    std::expected<std::optional<orvane_gpu::GpuScreen>, std::string> find_screen_surface(
        const orvane_gpu::ScreenSurface& surface, bool in_between) override;
    std::expected<std::optional<orvane_gpu::GpuPicture>, std::string> screen_from_surface(
        const orvane_gpu::ScreenSurface& surface) override;
    orvane_gpu::RasterResult draw_hardware(orvane_gpu::Gpu&, orvane_gpu::GpuMemory&,
                                           const orvane_gpu::HardwareDraw& draw) override;
    std::optional<std::pair<std::size_t, std::uint32_t>> find_surface(
        const orvane_gpu::BufferDescriptor& descriptor) override;
    bool region_in_one_surface(orvane_gpu::GpuMemory&, const orvane_gpu::BufferDescriptor& descriptor) override;
    bool surface_written_rows(const orvane_gpu::BufferDescriptor& descriptor) override;
    std::vector<std::size_t> surfaces_with_drawing(std::size_t first, std::size_t end) override;
    orvane_gpu::RasterResult write_back_surfaces(orvane_gpu::GpuMemory&, std::span<const std::size_t> surfaces) override;
    orvane_gpu::RasterResult submit_batch() override;
    orvane_gpu::RasterResult wait_for_batches() override;
    void forget_surface_contents() override;
    void reset_open_submission() override;

private:
    // Records the line; the call's failure, if one is set.
    orvane_gpu::RasterResult record(const std::string& call, std::string line);
};

}  // namespace testkit
