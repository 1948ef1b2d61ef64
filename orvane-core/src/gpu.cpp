/*
 * Gives the GPU code its view of the emulated machine's memory and starts its work.
 * MachineGpuMemory forwards reads, writes, mappings and change tracking to the memory module, and
 * a second class wraps it for command lists, adding the interface through which they reach the
 * CPU's watch lists. A write-back needs only the plain view, while running a command list uses the
 * wrapped one. Both views are built on the stack for one call, and the GPU's lasting state stays
 * in the machine.
 */
#include "orvane_core/gpu.h"

#include "orvane_core/machine.h"
#include "orvane_core/memory/generations.h"
#include "orvane_gpu/command_list.h"
#include "orvane_gpu/memory_watches.h"
#include "platform/clock.h"

namespace orvane_core {

// Equivalent to the form taking a memory and a linear base, which the watch hooks use because they
// have no Machine; here both come from the machine.
MachineGpuMemory::MachineGpuMemory(Machine& machine)
    : memory_(machine.memory), linear_base_(machine.kernel.linear_base) {}

void MachineGpuMemory::read_bytes(std::uint32_t address, std::span<std::uint8_t> destination) {
    memory::read_bytes(memory_, address, destination);
}

void MachineGpuMemory::write_bytes(std::uint32_t address, std::span<const std::uint8_t> source) {
    memory::write_bytes(memory_, address, source);
}

// This span and the one from fcram() lie directly over the physical arrays and are indexed from
// the start of each region, not by guest address. Writes through them bypass write_bytes.
std::span<std::uint8_t> MachineGpuMemory::vram() {
    return {memory_.physical.vram.data(), memory_.physical.vram.size()};
}

std::span<std::uint8_t> MachineGpuMemory::fcram() {
    return {memory_.physical.fcram.data(), memory_.physical.fcram.size()};
}

void MachineGpuMemory::note_physical_write(std::uint32_t address, std::uint64_t length) {
    memory::note_physical_write(memory_, address, length);
}

// Pairs with physical_range_unchanged: the number returned here is the generation to pass there,
// with the same address and length, to learn whether data derived from the range can be kept.
std::uint64_t MachineGpuMemory::track_physical_range(std::uint32_t address, std::uint32_t length) {
    return memory::track_physical_range(memory_, address, length);
}

bool MachineGpuMemory::physical_range_unchanged(std::uint32_t address, std::uint32_t length,
                                                std::uint64_t generation) const {
    return memory::physical_range_unchanged(memory_, address, length, generation);
}

// Copies the mapping's start, size and physical address into the GPU library's own type, so that
// library does not depend on the kernel's. An unmapped address gives an empty result.
std::optional<orvane_gpu::GuestMapping> MachineGpuMemory::find_mapping(std::uint32_t address) const {
    auto mapping = memory::find_mapping(memory_, address);
    if (!mapping) return std::nullopt;
    return orvane_gpu::GuestMapping{mapping->start, mapping->size, mapping->physical};
}

namespace {

// The machine's memory as command lists see it: its bytes, and the watches
// that make the CPU's first access of what the GPU drew write it back.
class WatchedMachineMemory final : public orvane_gpu::GpuMemory, public orvane_gpu::MemoryWatches {
public:
    // Keeps the memory itself for its watch lists and a view for everything else, both from the
    // same machine, so the two always speak of the same bytes.
    explicit WatchedMachineMemory(Machine& machine) : machine_(machine.memory), view_(machine) {}

    std::uint32_t linear_base() const override { return view_.linear_base(); }
    void read_bytes(std::uint32_t address, std::span<std::uint8_t> destination) override {
        view_.read_bytes(address, destination);
    }
    void write_bytes(std::uint32_t address, std::span<const std::uint8_t> source) override {
        view_.write_bytes(address, source);
    }
    std::span<std::uint8_t> vram() override { return view_.vram(); }
    std::span<std::uint8_t> fcram() override { return view_.fcram(); }
    void note_physical_write(std::uint32_t address, std::uint64_t length) override {
        view_.note_physical_write(address, length);
    }
    std::uint64_t track_physical_range(std::uint32_t address, std::uint32_t length) override {
        return view_.track_physical_range(address, length);
    }
    bool physical_range_unchanged(std::uint32_t address, std::uint32_t length,
                                  std::uint64_t generation) const override {
        return view_.physical_range_unchanged(address, length, generation);
    }
    std::optional<orvane_gpu::GuestMapping> find_mapping(std::uint32_t address) const override {
        return view_.find_mapping(address);
    }

    void watch_writes(std::uint32_t start, std::uint32_t length) override {
        memory::take_overlapping_ranges(machine_.write_watches, machine_.write_pages, start, length);
    }
    void watch_reads(std::uint32_t start, std::uint32_t length) override {
        memory::take_overlapping_ranges(machine_.read_watches, machine_.read_pages, start, length);
    }

private:
    memory::Memory& machine_;
    MachineGpuMemory view_;
};

}  // namespace

// Called before the CPU side touches a range the GPU may have drawn: decode_screen does so before
// reading, write_guest_flush before writing.
void gpu_write_back(Machine& machine, std::uint32_t address, std::uint32_t length) {
    MachineGpuMemory memory(machine);
    orvane_gpu::write_back(machine.gpu, memory, address, length);
}

// Runs the command list of size bytes at address against the machine's GPU state, with the
// machine's hooks if it has them.
void run_command_list(Machine& machine, std::uint32_t address, std::uint32_t size) {
    WatchedMachineMemory memory(machine);
    // Declared in this scope so that it outlives the call below, which may be working through a
    // reference to it.
    SoftwareGpuHooks fallback;
    // Binds to whichever object is chosen without copying it, so the machine's hooks keep whatever
    // state they gather.
    GpuHooks& hooks = machine.gpu_hooks ? *machine.gpu_hooks : fallback;
    orvane_gpu::process_command_list(machine.gpu, memory, hooks, platform::system_clock(), address, size,
                                     machine.worker_pool.get());
}

}  // namespace orvane_core
