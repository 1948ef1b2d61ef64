#pragma once
// The machine's view of the GPU. The record, the rasterizer and interpolator
// interfaces and the hooks live in orvane-gpu; the machine owns the `Gpu`
// and the hooks and hands the GPU its memory through `MachineGpuMemory`.
#include <cstdint>

#include "orvane_gpu/gpu.h"

namespace orvane_core {

namespace memory {
struct Memory;
}
struct Machine;

inline constexpr const char* gpu_log_target = orvane_gpu::log_target;

using orvane_gpu::CommandStats;
using orvane_gpu::create_gpu;
using orvane_gpu::FrameInterpolator;
using orvane_gpu::FramebufferConfig;
using orvane_gpu::Gpu;
using orvane_gpu::GpuHooks;
using orvane_gpu::HardwareRasterizer;
using orvane_gpu::no_surface_format;
using orvane_gpu::ScreenSurface;
using orvane_gpu::set_buffer_swap;
using orvane_gpu::SoftwareGpuHooks;

// Guest memory as the GPU sees it, over the machine's memory and the linear
// heap's base. A view: it holds references only, so make one where needed.
class MachineGpuMemory final : public orvane_gpu::GpuMemory {
public:
    MachineGpuMemory(memory::Memory& memory, std::uint32_t linear_base) : memory_(memory), linear_base_(linear_base) {}
    explicit MachineGpuMemory(Machine& machine);

    std::uint32_t linear_base() const override { return linear_base_; }
    void read_bytes(std::uint32_t address, std::span<std::uint8_t> destination) override;
    void write_bytes(std::uint32_t address, std::span<const std::uint8_t> source) override;
    std::span<std::uint8_t> vram() override;
    std::span<std::uint8_t> fcram() override;
    void note_physical_write(std::uint32_t address, std::uint64_t length) override;
    std::uint64_t track_physical_range(std::uint32_t address, std::uint32_t length) override;
    bool physical_range_unchanged(std::uint32_t address, std::uint32_t length,
                                  std::uint64_t generation) const override;
    std::optional<orvane_gpu::GuestMapping> find_mapping(std::uint32_t address) const override;

    memory::Memory& memory() { return memory_; }

private:
    memory::Memory& memory_;
    std::uint32_t linear_base_;
};

// Has the hardware rasterizer, when there is one, write its drawing over the
// guest range back to guest memory; a failure is logged and nothing else
// happens.
void gpu_write_back(Machine& machine, std::uint32_t address, std::uint32_t length);

// Runs the command list at the physical address (8-byte aligned) on the
// machine's GPU with its hooks, timed by the host clock.
void run_command_list(Machine& machine, std::uint32_t address, std::uint32_t size);

}  // namespace orvane_core
