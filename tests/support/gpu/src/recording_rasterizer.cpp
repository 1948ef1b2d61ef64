#include "testkit/recording_rasterizer.h"

#include <fmt/format.h>

namespace testkit {

orvane_gpu::RasterResult RecordingRasterizer::record(const std::string& call, std::string line) {
    calls.push_back(std::move(line));
    auto failure = failures.find(call);
    if (failure != failures.end()) return std::unexpected(failure->second);
    return {};
}

void RecordingRasterizer::set_drawing_mode(bool flag) { calls.push_back(fmt::format("set_drawing_mode {}", flag)); }

orvane_gpu::ScreenSurface RecordingRasterizer::screen_surface(std::uint32_t address, std::uint32_t height,
                                                              std::uint32_t width, std::uint32_t stride_pixels,
                                                              std::uint32_t format, std::span<const std::uint8_t>) {
    calls.push_back(fmt::format("screen_surface 0x{:08X} {}x{} {} {}", address, width, height, stride_pixels, format));
    return {};
}

orvane_gpu::RasterResult RecordingRasterizer::write_back_for_cpu(orvane_gpu::GpuMemory&, std::uint32_t,
                                                                 std::uint32_t start, std::uint32_t length) {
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
    filled.emplace_back(bytes.begin(), bytes.end());
    return record("gpu_memory_fill", fmt::format("gpu_memory_fill 0x{:08X} {}", address, size));
}

std::expected<bool, std::string> RecordingRasterizer::gpu_display_transfer(orvane_gpu::GpuMemory&,
                                                                           const orvane_gpu::TransferRequest& request) {
    transfers.push_back(request);
    auto result = record("gpu_display_transfer",
                         fmt::format("gpu_display_transfer 0x{:08X} 0x{:08X}", request.input_address,
                                     request.output_address));
    if (!result) return std::unexpected(result.error());
    return transfer_done;
}

std::expected<std::optional<orvane_gpu::GpuScreen>, std::string> RecordingRasterizer::find_screen_surface(
    const orvane_gpu::ScreenSurface& surface, bool in_between) {
    auto result = record("find_screen_surface",
                         fmt::format("find_screen_surface 0x{:08X} {}", surface.address, in_between));
    if (!result) return std::unexpected(result.error());
    return screen;
}

std::expected<std::optional<orvane_gpu::GpuPicture>, std::string> RecordingRasterizer::screen_from_surface(
    const orvane_gpu::ScreenSurface& surface) {
    auto result = record("screen_from_surface", fmt::format("screen_from_surface 0x{:08X}", surface.address));
    if (!result) return std::unexpected(result.error());
    return picture;
}

}  // namespace testkit
