#pragma once
// Periods the game gives in milliseconds, and due times on their grid.
#include <cstdint>

#include "orvane_core/machine.h"

namespace orvane_core::services {

// ms × 268,111,856 / 1000 in 64 bits, rounded down.
constexpr std::uint64_t period_ticks(std::uint64_t ms) { return ms * ticks_per_second / 1000; }

// The first point of the grid `due` + k × `period` after `now` (`now` ≥ `due`,
// `period` > 0): periods that were missed are skipped, never made up.
constexpr std::uint64_t next_due_after(std::uint64_t due, std::uint64_t period, std::uint64_t now) {
    return due + period * ((now - due) / period + 1);
}

}  // namespace orvane_core::services
