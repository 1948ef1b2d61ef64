#pragma once
// The two read-only pages the console's kernel publishes to every title: the
// configuration memory page (firmware versions, memory sizes, the title's
// memory type) and the shared page (the clock, the 3D slider, the hardware
// model, Wi-Fi and battery). Both are the first two pages of AXI WRAM.
#include <cstdint>
#include <span>

#include "orvane_core/memory/physical.h"

namespace orvane_core {

struct Machine;

inline constexpr std::uint32_t config_page_address = 0x1FF80000;
inline constexpr std::uint32_t shared_page_address = 0x1FF81000;

// Fills both pages and maps them read-only, with VRAM and DSP RAM read-write,
// all as static memory. Called once by the boot with the application memory
// size of the title's memory mode.
void map_config_pages(Machine& machine, std::uint32_t application_size);

// Writes both clock records of the shared page: the clock `ticks` after
// rtc_base_ms, and the tick it was written at.
void write_shared_page(std::span<std::uint8_t, memory::page_size> page, std::uint64_t rtc_base_ms,
                       std::uint64_t ticks);

// The shared page inside AXI WRAM.
std::span<std::uint8_t, memory::page_size> shared_page(memory::PhysicalMemory& physical);

}  // namespace orvane_core
