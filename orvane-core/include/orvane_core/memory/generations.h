#pragma once
// Write generations: a GPU cache tracks the physical range it was built from
// and later asks whether any of it was written since. A tracked page has
// null write_pages entries, so every write to it takes a path that notes it.
#include <cstdint>

namespace orvane_core::memory {

struct Memory;

// Advances the generation and gives it; pages of the range not yet tracked
// are tracked at it, tracked ones keep their older generation.
std::uint64_t track_physical_range(Memory& memory, std::uint32_t address, std::uint32_t length);
// Ends the tracking of the range's pages and gives their fast write entries
// back (one test while nothing is tracked).
void note_physical_write(Memory& memory, std::uint32_t address, std::uint64_t length);
// True when every page of the range is tracked at a generation not above
// `generation`; false while nothing is tracked.
bool physical_range_unchanged(const Memory& memory, std::uint32_t address, std::uint32_t length,
                              std::uint64_t generation);

}  // namespace orvane_core::memory
