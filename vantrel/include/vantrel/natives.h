#pragma once
// The title's copies of the C library's integer division routines, which run
// on the host: the filter that keeps only plausible matches of the first.
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/image.h"

namespace vantrel {

// Routine indexes: 0 "uidivmod", 1 "idivmod", 2 "uldivmod", 3 "ldivmod".
struct NativeMatch {
    std::uint32_t address = 0;
    std::uint8_t routine = 0;
    bool operator==(const NativeMatch&) const = default;
};

// The length of routine 1's byte pattern.
inline constexpr std::uint32_t idivmod_pattern_length = 556;

// Offsets of routine 0's six branches from a match's first byte.
inline constexpr std::uint32_t uidivmod_branch_offsets[] = {0x08, 0x10, 0x18, 0x20, 0x28, 0x2C};

// [start, end) of guest addresses; end is kept wide so a match at the top of
// the address space does not wrap to an empty range.
struct NativeRange {
    std::uint32_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const NativeRange&) const = default;
};

// One range per match of routine 1, in list order.
std::vector<NativeRange> native_ranges(std::span<const NativeMatch> matches);

// Drops every match of routine 0 one of whose branches lands in no range;
// matches of the other routines stay, all keep their order.
void filter_native_matches(std::vector<NativeMatch>& matches, std::span<const std::uint32_t> branch_offsets,
                           const CodeImage& image, std::span<const NativeRange> ranges);

}  // namespace vantrel
