#include "orvane_core/gpu.h"

#include "orvane_core/machine.h"
#include "platform/log.h"

namespace orvane_core {

Gpu create_gpu() { return Gpu{}; }

void gpu_write_back(Machine& machine, std::uint32_t address, std::uint32_t length) {
    HardwareRasterizer* rasterizer = machine.gpu.rasterizer.get();
    if (rasterizer == nullptr) return;
    auto written = rasterizer->write_back_range(machine.memory, machine.kernel.linear_base, address, length);
    if (!written) platform::log::error(gpu_log_target, "the GPU could not write back a buffer, {}", written.error());
}

void set_buffer_swap(Gpu& gpu, std::uint32_t screen, std::uint32_t index, std::uint32_t left, std::uint32_t right,
                     std::uint32_t stride, std::uint32_t format) {
    if (screen > 1) return;
    FramebufferConfig& config = gpu.framebuffers[screen];
    if (index == 0) {
        config.left0 = left;
        config.right0 = right;
    } else {
        config.left1 = left;
        config.right1 = right;
    }
    config.stride = stride;
    config.format = format;
    config.active = index & 1;
}

}  // namespace orvane_core
