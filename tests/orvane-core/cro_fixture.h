#pragma once
// Guest memory with a writable area for CRO images built by the test kit's
// builder, and small readers for their words.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "memory_fixture.h"
#include "orvane_core/cro/registry.h"
#include "testkit/cro_builder.h"

namespace cro_test {

namespace mem = orvane_core::memory;
namespace cro = orvane_core::cro;
using testkit::cro_tag;
using Bytes = std::vector<std::uint8_t>;

// Sixty-four writable pages; modules go at the 64 KiB steps in it.
inline constexpr std::uint32_t area = 0x00400000;
inline constexpr std::uint32_t area_physical = 0x20400000;
inline constexpr std::uint32_t area_size = 0x40000;
inline constexpr std::uint32_t slot_size = 0x10000;

inline Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// Writes the bytes into guest memory at `address`.
inline void put_bytes(mem::Memory& memory, std::uint32_t address, std::span<const std::uint8_t> bytes) {
    mem::write_bytes(memory, address, bytes);
}

struct CroMemory {
    mem::Memory memory = memory_test::fresh_memory();

    CroMemory() {
        mem::map_range(memory, area, area_physical, area_size, mem::permission_read | mem::permission_write,
                       mem::MemoryState::Private);
    }
    static constexpr std::uint32_t slot(std::uint32_t n) { return area + slot_size * n; }

    // Places the module at `address` and gives its image.
    cro::CroImage put(std::uint32_t address, const testkit::BuiltCro& built) {
        put_bytes(memory, address, built.bytes);
        return {address, static_cast<std::uint32_t>(built.bytes.size())};
    }
    Bytes bytes(std::uint32_t address, std::uint32_t count) {
        Bytes out(count);
        mem::read_bytes(memory, address, out);
        return out;
    }
    std::uint32_t word(std::uint32_t address) { return mem::read_u32(memory, address, 0); }
    void set_word(std::uint32_t address, std::uint32_t value) { mem::write_u32(memory, address, 0, value); }
    std::uint8_t byte(std::uint32_t address) { return mem::interp_read8(memory, address); }
};

// A module with a code, a read-only, a data and a BSS segment, named and
// indexed exports, and the handler at code offset 0x3C.
inline testkit::CroSpec sample_spec(std::string name = "sample") {
    testkit::CroSpec spec;
    spec.name = std::move(name);
    spec.handler = cro_tag(0, 0x3C);
    spec.segments = {
        {0, filled(0x40, 0x11)},
        {1, filled(0x10, 0x22)},
        {2, filled(0x20, 0x33)},
        {3, {}, 0, 0x10},
    };
    spec.named_exports = {{"alpha", cro_tag(0, 0x10)}, {"beta", cro_tag(1, 0x4)}};
    spec.indexed_exports = {cro_tag(0, 0x20), cro_tag(2, 0x8)};
    return spec;
}

// A batch of one absolute patch of the word at the code offset.
inline testkit::CroBatchSpec patch_code_word(std::uint32_t offset, std::uint32_t addend = 0) {
    return {{cro_tag(0, offset), 2, 0, addend}};
}

}  // namespace cro_test
