#include "orvane_core/gpu.h"

#include "orvane_core/machine.h"
#include "orvane_core/memory/generations.h"
#include "orvane_gpu/command_list.h"
#include "platform/clock.h"

namespace orvane_core {

MachineGpuMemory::MachineGpuMemory(Machine& machine)
    : memory_(machine.memory), linear_base_(machine.kernel.linear_base) {}

void MachineGpuMemory::read_bytes(std::uint32_t address, std::span<std::uint8_t> destination) {
    memory::read_bytes(memory_, address, destination);
}

void MachineGpuMemory::write_bytes(std::uint32_t address, std::span<const std::uint8_t> source) {
    memory::write_bytes(memory_, address, source);
}

std::span<std::uint8_t> MachineGpuMemory::vram() {
    return {memory_.physical.vram.data(), memory_.physical.vram.size()};
}

std::span<std::uint8_t> MachineGpuMemory::fcram() {
    return {memory_.physical.fcram.data(), memory_.physical.fcram.size()};
}

void MachineGpuMemory::note_physical_write(std::uint32_t address, std::uint64_t length) {
    memory::note_physical_write(memory_, address, length);
}

std::uint64_t MachineGpuMemory::track_physical_range(std::uint32_t address, std::uint32_t length) {
    return memory::track_physical_range(memory_, address, length);
}

bool MachineGpuMemory::physical_range_unchanged(std::uint32_t address, std::uint32_t length,
                                                std::uint64_t generation) const {
    return memory::physical_range_unchanged(memory_, address, length, generation);
}

std::optional<orvane_gpu::GuestMapping> MachineGpuMemory::find_mapping(std::uint32_t address) const {
    auto mapping = memory::find_mapping(memory_, address);
    if (!mapping) return std::nullopt;
    return orvane_gpu::GuestMapping{mapping->start, mapping->size, mapping->physical};
}

void gpu_write_back(Machine& machine, std::uint32_t address, std::uint32_t length) {
    MachineGpuMemory memory(machine);
    orvane_gpu::write_back(machine.gpu, memory, address, length);
}

void run_command_list(Machine& machine, std::uint32_t address, std::uint32_t size) {
    MachineGpuMemory memory(machine);
    SoftwareGpuHooks fallback;
    GpuHooks& hooks = machine.gpu_hooks ? *machine.gpu_hooks : fallback;
    orvane_gpu::process_command_list(machine.gpu, memory, hooks, platform::system_clock(), address, size,
                                     machine.worker_pool.get());
}

}  // namespace orvane_core
