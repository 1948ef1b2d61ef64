#pragma once
// A hardware rasterizer that records every call as a line of text, in
// order, and answers as set per call: a failure text makes that call fail.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane_gpu/gpu.h"

namespace testkit {

class RecordingRasterizer final : public orvane_gpu::HardwareRasterizer {
public:
    // Call name ("write_back_range", "gpu_memory_fill", ...) -> failure text.
    std::map<std::string, std::string> failures;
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

private:
    // Records the line; the call's failure, if one is set.
    orvane_gpu::RasterResult record(const std::string& call, std::string line);
};

}  // namespace testkit
