#pragma once
// The console's physical memory: FCRAM, VRAM, DSP RAM and AXI WRAM as flat
// host blocks at their physical bases, one use byte per FCRAM page and the
// three FCRAM regions the allocators hand pages out of.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/zeroed_reservation.h"

namespace orvane_core::memory {

using platform::ZeroedReservation;

struct Memory;

inline constexpr std::uint32_t page_size = 0x1000;

inline constexpr std::uint32_t fcram_base = 0x20000000;
inline constexpr std::uint32_t vram_base = 0x18000000;
inline constexpr std::uint32_t vram_size = 0x600000;
inline constexpr std::uint32_t dsp_ram_base = 0x1FF00000;
inline constexpr std::uint32_t dsp_ram_size = 0x80000;
inline constexpr std::uint32_t axi_wram_base = 0x1FF80000;
inline constexpr std::uint32_t axi_wram_size = 0x80000;

// FCRAM pages counted from the start of FCRAM.
struct Region {
    std::uint32_t first_page = 0;
    std::uint32_t page_count = 0;
};

inline constexpr std::uint8_t region_application = 0;
inline constexpr std::uint8_t region_system = 1;
inline constexpr std::uint8_t region_base = 2;

struct PhysicalMemory {
    // 1 in use; any other value counts as free to the allocators.
    std::vector<std::uint8_t> fcram_pages;
    ZeroedReservation fcram;
    ZeroedReservation vram;
    ZeroedReservation dsp_ram;
    ZeroedReservation axi_wram;  // its first page is the configuration page
    std::array<Region, 3> regions{};  // application, system, base
};

// What an FCRAM allocation gives: its physical address and its size rounded
// up to whole pages.
struct FcramAllocation {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    bool operator==(const FcramAllocation&) const = default;
};

// A sensor ring's header ticks, kept by the HID state per ring.
struct RingTicks {
    std::uint64_t newest = 0;
    std::uint64_t previous = 0;
    bool operator==(const RingTicks&) const = default;
};

// FCRAM is 128 MiB, or 256 MiB with the New 3DS flag; the application size
// is limited to FCRAM.
PhysicalMemory new_physical_memory(std::uint8_t new_3ds, std::uint32_t application_size);

// The host address of [address, address + length) when one block holds all
// of it. The end is computed without 32-bit wrap.
std::uint8_t* physical_pointer(PhysicalMemory& physical, std::uint32_t address, std::uint64_t length);
const std::uint8_t* physical_pointer(const PhysicalMemory& physical, std::uint32_t address, std::uint64_t length);
// The physical address of a host byte inside one of the blocks.
std::optional<std::uint32_t> physical_address_of(const PhysicalMemory& physical, const std::uint8_t* host);

// Copies a backed range out; an unbacked one zero-fills the destination and
// gives false, silently.
bool read_physical(const PhysicalMemory& physical, std::uint32_t address, std::span<std::uint8_t> destination);

// The physical writes note their whole range as written before they look for
// the block, so the range counts as written even when the write then fails.
bool write_physical(Memory& memory, std::uint32_t address, std::span<const std::uint8_t> source);
bool zero_physical(Memory& memory, std::uint32_t address, std::uint32_t length);
bool write_physical_u16(Memory& memory, std::uint32_t address, std::uint16_t value);
bool write_physical_u32(Memory& memory, std::uint32_t address, std::uint32_t value);

// One accelerometer or gyroscope entry of HID shared memory: the ring header
// (ticks, index), the latest sample and the sample's slot. Index 0 moves the
// ticks on first.
void write_motion_entry(Memory& memory, std::uint32_t ring_address, RingTicks& ticks, std::uint32_t index,
                        std::uint64_t tick, std::uint64_t sample);

// First fit from the region's top or bottom end; size 0 gives
// {0x20000000, 0} without touching a page.
std::optional<FcramAllocation> fcram_alloc_top(PhysicalMemory& physical, std::uint8_t region, std::uint32_t size);
std::optional<FcramAllocation> fcram_alloc_bottom(PhysicalMemory& physical, std::uint8_t region, std::uint32_t size);
// Frees the whole pages of the range that lie inside FCRAM.
void fcram_free(PhysicalMemory& physical, std::uint32_t address, std::uint32_t size);
// The region's use bytes summed, times 4096.
std::uint32_t fcram_region_used(const PhysicalMemory& physical, std::uint8_t region);

std::span<std::uint8_t, page_size> config_page(PhysicalMemory& physical);

}  // namespace orvane_core::memory
