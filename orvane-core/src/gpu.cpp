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

}  // namespace orvane_core
