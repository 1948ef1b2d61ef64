#include "vantrel/natives.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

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

namespace {

std::optional<std::uint8_t> hex_byte(char high, char low) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int h = digit(high), l = digit(low);
    if (h < 0 || l < 0) return std::nullopt;
    return static_cast<std::uint8_t>(h * 16 + l);
}

}  // namespace

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> native_pattern(std::size_t routine,
                                                                               std::span<const DivisionRoutine> table) {
    if (routine >= table.size()) return {};
    const DivisionRoutine& r = table[routine];
    if (r.pattern.size() != std::size_t{r.length} * 2) return {};
    std::vector<std::uint8_t> pattern(r.length), mask(r.length, 0xFF);
    for (std::size_t i = 0; i < r.length; ++i) {
        auto byte = hex_byte(r.pattern[2 * i], r.pattern[2 * i + 1]);
        if (!byte) return {};
        pattern[i] = *byte;
    }
    for (std::uint32_t offset : r.branches) {
        for (std::uint32_t j = offset; j < offset + 3 && j < r.length; ++j) mask[j] = 0;
    }
    return {std::move(pattern), std::move(mask)};
}

std::vector<NativeMatch> match_natives(const CodeImage& image, std::span<const DivisionRoutine> table) {
    std::vector<NativeMatch> matches;
    const std::span<const std::uint8_t> code = image.code;
    for (std::size_t routine = 0; routine < table.size(); ++routine) {
        const auto [pattern, mask] = native_pattern(routine, table);
        if (pattern.empty()) continue;
        std::size_t key = 0;
        while (key < mask.size() && key < 16 && mask[key] == 0xFF) ++key;
        if (code.size() < key) continue;
        auto at = code.begin();
        for (;;) {
            at = std::search(at, code.end(), pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(key));
            if (at == code.end()) break;
            const auto p = static_cast<std::size_t>(at - code.begin());
            ++at;
            if (p % 4 != 0 || pattern.size() > code.size() - p) continue;
            bool same = true;
            for (std::size_t j = 0; j < pattern.size() && same; ++j) same = ((pattern[j] ^ code[p + j]) & mask[j]) == 0;
            // A match whose address would not fit in 32 bits is no routine of the title's.
            if (same && std::uint64_t{image.base} + p <= 0xFFFFFFFFu) {
                matches.push_back({static_cast<std::uint32_t>(image.base + p), static_cast<std::uint8_t>(routine)});
            }
        }
    }
    const auto ranges = native_ranges(matches);
    filter_native_matches(matches, uidivmod_branch_offsets, image, ranges);
    std::stable_sort(matches.begin(), matches.end(),
                     [](const NativeMatch& a, const NativeMatch& b) { return a.address < b.address; });
    return matches;
}

std::string write_natives(std::span<const NativeMatch> matches) {
    std::string text =
        "/* the C library's divisions, run on the host, see natives. */\n"
        "\n"
        "#include \"overrides.h\"\n"
        "\n"
        "/* a host sets this to 0 to have the library's own code run instead. */\n"
        "RECOMP_EXPORT uint8_t recomp_natives = 1;\n";
    for (const auto& match : matches) {
        const std::string address = fmt::format("0x{:08X}", match.address);
        const std::string_view name =
            match.routine < division_routines.size() ? division_routines[match.routine].name : "unknown_routine";
        text += fmt::format("\nRECOMP_OVERRIDE({0}) {{\n    RECOMP_NATIVE({0}u, {1}, RECOMP_ORIGINAL({0}));\n}}\n",
                            address, name);
    }
    return text;
}

}  // namespace vantrel
