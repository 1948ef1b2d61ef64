#pragma once
// Tick arithmetic the scheduler shares with its callers: sums saturate rather
// than wrap, so a huge time-out means "never" instead of "at once".
#include <cstdint>
#include <limits>

namespace orvane_core::kernel {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// Ticks from `start` to `now`; 0 when `now` lies before `start` (a slice that
// began "in the future" after a state load has not run at all).
inline std::uint64_t ticks_since(std::uint64_t now, std::uint64_t start) { return now > start ? now - start : 0; }

}  // namespace orvane_core::kernel
