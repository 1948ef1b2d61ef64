#pragma once
// The interpreter's view of guest memory: the six interpreter accessors as
// the memory interface the ARM executors are written against.
#include <cstdint>

#include "orvane_core/memory/memory.h"
#include "orvane_cpu/memory_bus.h"

namespace orvane_core::memory {

struct InterpreterBus {
    Memory& memory;

    std::uint8_t read8(std::uint32_t address) { return interp_read8(memory, address); }
    std::uint16_t read16(std::uint32_t address) { return interp_read16(memory, address); }
    std::uint32_t read32(std::uint32_t address) { return interp_read32(memory, address); }
    void write8(std::uint32_t address, std::uint8_t value) { interp_write8(memory, address, value); }
    void write16(std::uint32_t address, std::uint16_t value) { interp_write16(memory, address, value); }
    void write32(std::uint32_t address, std::uint32_t value) { interp_write32(memory, address, value); }
};

static_assert(orvane_cpu::MemoryBus<InterpreterBus>);

}  // namespace orvane_core::memory
