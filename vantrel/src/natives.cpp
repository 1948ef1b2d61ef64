#include "vantrel/natives.h"

#include <algorithm>

#include "rom_bytes.h"

namespace vantrel {

std::vector<NativeRange> native_ranges(std::span<const NativeMatch> matches) {
    std::vector<NativeRange> out;
    for (const auto& m : matches) {
        if (m.routine == 1) out.push_back({m.address, std::uint64_t{m.address} + idivmod_pattern_length});
    }
    return out;
}

namespace {

bool lands_in_a_range(const CodeImage& image, std::uint32_t branch, std::span<const NativeRange> ranges) {
    // A branch outside the code counts as one with offset 0.
    std::uint32_t word = 0;
    if (branch >= image.base) word = le32(image.code, std::uint64_t{branch} - image.base);
    std::uint32_t offset = word & 0x00FFFFFF;
    if (offset & 0x00800000) offset |= 0xFF000000;
    const std::uint32_t target = branch + 8 + 4 * offset;
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const NativeRange& r) { return r.start <= target && target < r.end; });
}

}  // namespace

void filter_native_matches(std::vector<NativeMatch>& matches, std::span<const std::uint32_t> branch_offsets,
                           const CodeImage& image, std::span<const NativeRange> ranges) {
    std::erase_if(matches, [&](const NativeMatch& m) {
        if (m.routine != 0) return false;
        return !std::all_of(branch_offsets.begin(), branch_offsets.end(),
                            [&](std::uint32_t o) { return lands_in_a_range(image, m.address + o, ranges); });
    });
}

}  // namespace vantrel
