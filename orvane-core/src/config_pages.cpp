/*
 * Builds the two pages through which a game reads the console's settings, clock and status, and
 * maps them into its address space with VRAM and DSP RAM. map_config_pages does the whole setup
 * and needs the title in place first, as the memory type comes from it. The pages are filled
 * directly in physical memory, so mapping them read-only for the game does not hinder the writes.
 * write_shared_page touches only the time records, so it can run again with later ticks without
 * disturbing the other fields.
 */
#include "orvane_core/config_pages.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "orvane_core/machine.h"

namespace orvane_core {

namespace {

using memory::page_size;

// Stores the value lowest byte first, whatever the host's byte order or the offset's alignment.
// Callers name the type because it sets the width: 0xF297 as a u32 becomes 97 F2 00 00.
template <class Value>
void put(std::span<std::uint8_t, page_size> page, std::uint32_t offset, Value value) {
    for (std::size_t k = 0; k < sizeof(Value); ++k) {
        page[offset + k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * k));
    }
}

void write_config_page(std::span<std::uint8_t, page_size> page, std::uint32_t memory_type,
                       std::uint32_t application_size, const memory::PhysicalMemory& physical) {
    // Fields not set below must read as zero, so the clearing comes first.
    std::ranges::fill(page, std::uint8_t{0});
    put<std::uint8_t>(page, 0x01, 0x34);
    put<std::uint8_t>(page, 0x02, 0x02);
    put<std::uint32_t>(page, 0x10, 2);
    put<std::uint8_t>(page, 0x14, 1);
    put<std::uint8_t>(page, 0x15, 1);
    put<std::uint32_t>(page, 0x18, 0xF297);
    put<std::uint32_t>(page, 0x30, memory_type);
    put<std::uint32_t>(page, 0x40, application_size);
    // Regions are counted in pages, while the page reports bytes.
    put<std::uint32_t>(page, 0x44, physical.regions[memory::region_system].page_count * page_size);
    put<std::uint32_t>(page, 0x48, physical.regions[memory::region_base].page_count * page_size);
    put<std::uint8_t>(page, 0x61, 0x34);
    put<std::uint8_t>(page, 0x62, 0x02);
    put<std::uint32_t>(page, 0x64, 2);
    put<std::uint32_t>(page, 0x68, 0xF297);
}

// The slider as shown: clamped to 0.0 ... 1.0, and a slider that is not a
// number at all shows flat.
float shown_depth(float depth) { return std::isnan(depth) ? 0.0f : std::clamp(depth, 0.0f, 1.0f); }

}  // namespace

// The shared page lies one page into AXI WRAM, so whatever saves or restores that memory carries
// it along.
std::span<std::uint8_t, page_size> shared_page(memory::PhysicalMemory& physical) {
    return std::span<std::uint8_t, page_size>(physical.axi_wram.data() + page_size, page_size);
}

void write_shared_page(std::span<std::uint8_t, page_size> page, std::uint64_t rtc_base_ms, std::uint64_t ticks) {
    // Integer steps as the console's kernel takes them; the products wrap
    // only after centuries of emulated time.
    std::uint64_t elapsed_ns =
        (ticks / ticks_per_second) * 1'000'000'000 + ((ticks % ticks_per_second) * 1'000'000'000) / ticks_per_second;
    // Two seconds' worth of ticks make 2,000,000,000 ns, which adds 2000 ms to the base. Fractions
    // of a millisecond are cut off.
    std::uint64_t now_ms = rtc_base_ms + elapsed_ns / 1'000'000;
    // Both records get the same content, so a reader finds a valid time in either. Each is 0x20
    // bytes long, and the second starts where the first ends.
    for (std::uint32_t record : {0x20u, 0x40u}) {
        put<std::uint64_t>(page, record, now_ms);
        put<std::uint64_t>(page, record + 0x08, ticks);
        put<std::uint32_t>(page, record + 0x10, static_cast<std::uint32_t>(ticks_per_second));
        put<std::uint32_t>(page, record + 0x14, 0);
        put<std::uint64_t>(page, record + 0x18, 0);
    }
}

void map_config_pages(Machine& machine, std::uint32_t application_size) {
    memory::PhysicalMemory& physical = machine.memory.physical;

    // The title's memory type comes from the title slot, which the boot
    // fills; a machine without a title reports 0.
    std::uint32_t memory_type = machine.title ? machine.title->memory_mode() : 0;
    write_config_page(memory::config_page(physical), memory_type, application_size, physical);

    auto shared = shared_page(physical);
    std::ranges::fill(shared, std::uint8_t{0});
    put<std::uint8_t>(shared, 0x04, 1);
    put<std::uint8_t>(shared, 0x05, machine.config.report_new_3ds ? 2 : 1);
    // With zero ticks both records start at exactly the base time. This must follow the clearing
    // above, which would wipe them.
    write_shared_page(shared, machine.rtc_base_ms, 0);
    constexpr std::array<std::uint8_t, 6> mac{0x40, 0xF4, 0x07, 0x00, 0x00, 0x01};
    // The six bytes fill 0x60 to 0x65, right up to the link level at 0x66.
    std::ranges::copy(mac, shared.begin() + 0x60);
    put<std::uint8_t>(shared, 0x66, 3);  // Wi-Fi link level
    put<std::uint8_t>(shared, 0x67, 2);  // network state
    // The float's bit pattern is stored, so 1.0 becomes 0x3F800000. Passing the float itself to
    // put would convert it to an integer and turn 0.5 into 0.
    put<std::uint32_t>(shared, 0x80, std::bit_cast<std::uint32_t>(shown_depth(machine.config.depth_3d)));
    put<std::uint8_t>(shared, 0x84, 0);
    put<std::uint8_t>(shared, 0x85, 0x15);  // battery state
    put<std::uint8_t>(shared, 0xC0, 0);

    using memory::MemoryState;
    constexpr std::uint32_t read_only = memory::permission_read;
    constexpr std::uint32_t read_write = memory::permission_read | memory::permission_write;
    memory::Memory& mem = machine.memory;
    // The game may only read these two pages, while VRAM and DSP RAM below are open to its writes.
    memory::map_range(mem, config_page_address, config_page_address, page_size, read_only, MemoryState::Static);
    memory::map_range(mem, shared_page_address, shared_page_address, page_size, read_only, MemoryState::Static);
    memory::map_range(mem, 0x1F000000, memory::vram_base, memory::vram_size, read_write, MemoryState::Static);
    memory::map_range(mem, 0x1FF00000, memory::dsp_ram_base, memory::dsp_ram_size, read_write, MemoryState::Static);
}

}  // namespace orvane_core
