#pragma once
// The interpreter's second view of guest memory, for instructions the spin
// probe interprets: fetches across a page end byte by byte, else the native
// read table, then the slow read path; an unmapped page reads 0 and is
// noted, which fails the probe. Stores are the interpreter's own, so the
// write log the probe keeps sees and undoes them.
#include <cstdint>

#include "orvane_core/memory/memory.h"
#include "orvane_cpu/memory_bus.h"

namespace orvane_core::memory {

struct ProbeBus {
    Memory& memory;

    template <unsigned N>
    std::uint32_t read(std::uint32_t address) {
        std::uint8_t bytes[N]{};
        const std::uint32_t offset = address & (page_size - 1);
        if (offset + N > page_size) {
            read_bytes(memory, address, bytes);
        } else if (const std::uint8_t* page = memory.read_pages[address >> 12]) {
            for (unsigned i = 0; i < N; ++i) bytes[i] = page[offset + i];
        } else if (const std::uint8_t* slow = read_page(memory, address, N)) {
            for (unsigned i = 0; i < N; ++i) bytes[i] = slow[offset + i];
        } else {
            note_unmapped_access(memory, address);
        }
        std::uint32_t value = 0;
        for (unsigned i = 0; i < N; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
        return value;
    }

    std::uint8_t read8(std::uint32_t address) { return static_cast<std::uint8_t>(read<1>(address)); }
    std::uint16_t read16(std::uint32_t address) { return static_cast<std::uint16_t>(read<2>(address)); }
    std::uint32_t read32(std::uint32_t address) { return read<4>(address); }
    void write8(std::uint32_t address, std::uint8_t value) { interp_write8(memory, address, value); }
    void write16(std::uint32_t address, std::uint16_t value) { interp_write16(memory, address, value); }
    void write32(std::uint32_t address, std::uint32_t value) { interp_write32(memory, address, value); }
};

static_assert(orvane_cpu::MemoryBus<ProbeBus>);

}  // namespace orvane_core::memory
