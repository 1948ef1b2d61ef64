#pragma once
// How the map-memory-block call reaches the shared font: a block named
// "SharedFont" holds a font image built for some address, and once the game
// maps it the font's internal addresses must point at the mapping. The
// machine holds the operation; while it is empty nothing is relocated.
#include <cstdint>
#include <functional>

namespace orvane_core::memory {
struct Memory;
}

namespace orvane_core::services {

// (guest memory, the mapping address, the block's physical address).
using RelocateSharedFont = std::function<void(memory::Memory&, std::uint32_t, std::uint32_t)>;

}  // namespace orvane_core::services
