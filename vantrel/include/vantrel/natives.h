#pragma once
// The title's copies of the C library's integer division routines, which run
// on the host: the byte patterns that find them, the filter that keeps only
// plausible matches of the first, and the "natives.c" that replaces them.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// One routine: its ARM code as hexadecimal text (two digits a byte, in memory
// order; empty when we do not have it, and then it never matches) and the
// offsets of the branches whose 24-bit offset fields are not compared.
struct DivisionRoutine {
    std::string_view name;
    std::uint32_t length = 0;
    std::string_view pattern;
    std::span<const std::uint32_t> branches;
};

inline constexpr std::uint32_t idivmod_bl_offset[] = {548};
inline constexpr std::uint32_t uldivmod_bl_offset[] = {604};
inline constexpr std::uint32_t ldivmod_bl_offset[] = {40};

// The shipped table. Only uidivmod's bytes are known here; the other three
// are the console C library's own code, which this project does not carry, so
// they find nothing (and, with no idivmod match, neither does uidivmod) until
// their texts are filled in.
inline constexpr std::array<DivisionRoutine, 4> division_routines{{
    {"uidivmod", 48,
     "0020B0E3203171E0FEFFFF3AA03271E0FEFFFF3A203471E0FEFFFF3A203671E0FEFFFF3A203871E0FEFFFF3AFEFFFFEA",
     uidivmod_branch_offsets},
    {"idivmod", 556, "", idivmod_bl_offset},
    {"uldivmod", 752, "", uldivmod_bl_offset},
    {"ldivmod", 80, "", ldivmod_bl_offset},
}};
static_assert(division_routines[1].length == idivmod_pattern_length);

// (pattern, mask) of a routine: mask 0xFF but 0x00 on the three offset bytes
// of each masked branch. Both empty when the routine has no bytes (or its
// text is malformed, or the index is out of the table).
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> native_pattern(
    std::size_t routine, std::span<const DivisionRoutine> table = division_routines);

// The routines found in the image's code at multiples of 4, filtered as
// `filter_native_matches` does, sorted by address.
std::vector<NativeMatch> match_natives(const CodeImage& image,
                                       std::span<const DivisionRoutine> table = division_routines);

// The text of "natives.c": one override a match, each calling the host
// division with the title's routine as its fallback. Names come from the
// shipped table.
std::string write_natives(std::span<const NativeMatch> matches);

}  // namespace vantrel
