#pragma once
// A GPU over a real machine's memory, for the GPU's tests.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "orvane_core/gpu.h"
#include "orvane_core/machine.h"
#include "orvane_gpu/command_list.h"
#include "orvane_gpu/gpu.h"
#include "testkit/pica_list.h"
#include "testkit/testkit.h"

namespace gpu_test {

// A clock that moves on by `step` nanoseconds at every read.
class SteppingClock final : public platform::Clock {
public:
    std::uint64_t monotonic_ns() const override { return now += step; }
    std::int64_t utc_ns() const override { return 0; }
    std::int32_t local_offset_seconds() const override { return 0; }
    mutable std::uint64_t now = 0;
    std::uint64_t step = 0;
};

struct GpuFixture {
    orvane_core::Machine machine = orvane_core::new_machine(orvane_core::default_machine_config(), testkit::FakeClock{});
    orvane_core::MachineGpuMemory memory{machine};
    orvane_gpu::Gpu& gpu = machine.gpu;
    orvane_gpu::SoftwareGpuHooks hooks;
    SteppingClock clock;

    // Physical FCRAM address of an offset, and its host bytes.
    static constexpr std::uint32_t fcram(std::uint32_t offset) { return 0x20000000 + offset; }
    std::uint8_t* host(std::uint32_t physical) {
        return orvane_core::memory::physical_pointer(machine.memory.physical, physical, 1);
    }
    void put(std::uint32_t physical, std::span<const std::uint8_t> bytes) {
        std::memcpy(orvane_core::memory::physical_pointer(machine.memory.physical, physical, bytes.size()), bytes.data(),
                    bytes.size());
    }
    void put_words(std::uint32_t physical, std::span<const std::uint32_t> words) {
        put(physical, std::as_bytes(words).size() == 0
                          ? std::span<const std::uint8_t>{}
                          : std::span(reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4));
    }
    // Places the list at the physical address and runs it.
    void run(const testkit::PicaListWriter& list, std::uint32_t physical = fcram(0x10000)) {
        put_words(physical, list.words());
        orvane_gpu::process_command_list(gpu, memory, hooks, clock, physical, list.size_bytes());
    }
    // Maps FCRAM at the linear base for the given bytes, read and write.
    void map_linear(std::uint32_t offset, std::uint32_t size) {
        orvane_core::memory::map_range(machine.memory, machine.kernel.linear_base + offset, fcram(offset), size, 3,
                                       orvane_core::memory::MemoryState::Continuous);
    }
};

}  // namespace gpu_test
