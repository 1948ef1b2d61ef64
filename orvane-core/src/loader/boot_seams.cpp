// The boot's calls into the parts outside the loader.
#include "orvane_core/loader/boot_seams.h"

#include <fmt/format.h>

#include "orvane_core/graphics_device.h"
#include "orvane_core/machine.h"
#include "orvane_gpu/raster/vulkan/create.h"

namespace orvane_core::loader {

std::expected<std::string, std::string> create_hardware_rasterizer(Gpu& gpu, std::uint32_t resolution,
                                                                   const std::shared_ptr<GraphicsDevice>& device,
                                                                   std::uint64_t title_id) {
    // With no device the context stays null and is still passed on, so the backend decides what to
    // do without a shared one.
    orvane_gpu::backend::vulkan::SharedContext shared = device ? device->context : nullptr;
    return orvane_gpu::raster::vulkan::create_hardware_rasterizer(gpu, resolution, std::move(shared), title_id);
}

bool set_frame_interpolation(Gpu& gpu, bool on) {
    // Interpolated frames are made on the hardware rasterizer's surfaces;
    // without one there is nothing to switch on.
    if (!on) gpu.interpolator.reset();
    // Switching on creates nothing here: the answer is true only if the GPU already holds an
    // interpolator, and after switching off it is false.
    return gpu.interpolator != nullptr;
}

std::string enhancement_build_text(const orvane_fs::RomImage& image) {
    if (image.update) {
        const std::uint16_t version = image.update->title_version;
        // Bits 10 to 15 hold the first number and bits 4 to 9 the second, so 1040 gives "update
        // 1.1". The low four bits are dropped, so versions that differ only there share one text.
        return fmt::format("update {}.{}", (version >> 10) & 0x3F, (version >> 4) & 0x3F);
    }
    return fmt::format("rev{}", image.remaster_version());
}

std::expected<InputReplay, std::string> read_input_replay(const std::filesystem::path& path) {
    return replay::read_input_replay(path);
}

std::expected<InputRecording, std::string> start_input_recording(const std::filesystem::path& path,
                                                                 std::uint64_t clock_ms) {
    return replay::start_input_recording(path, clock_ms);
}

}  // namespace orvane_core::loader
