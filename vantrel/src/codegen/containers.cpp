// Contained functions and the overrides that belong to an image.
#include <algorithm>

#include "vantrel/codegen/units.h"

namespace vantrel::codegen {

namespace {

// Binary search needs outer.instructions in ascending order. An empty inner counts as held.
bool holds_all(const FunctionInfo& outer, const FunctionInfo& inner) {
    return std::ranges::all_of(inner.instructions, [&](std::uint32_t address) {
        return std::ranges::binary_search(outer.instructions, address);
    });
}

}  // namespace

// Maps a function's start to the outermost function that holds it. A candidate must have that
// start among its labels, use the same instruction set and contain all of the inner instructions.
std::map<std::uint32_t, std::uint32_t> find_containers(const std::map<std::uint32_t, FunctionInfo>& functions) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> owners;
    for (const auto& [start, function] : functions) {
        for (std::uint32_t label : function.labels) owners[label].push_back(start);
    }

    std::map<std::uint32_t, std::uint32_t> chosen;
    for (const auto& [start, function] : functions) {
        const auto found = owners.find(start);
        if (found == owners.end()) continue;
        std::optional<std::uint32_t> best;
        std::size_t best_size = 0;
        for (std::uint32_t candidate : found->second) {
            const FunctionInfo& outer = functions.at(candidate);
            const std::size_t size = outer.instructions.size();
            if (outer.thumb != function.thumb) continue;
            // On equal sizes the lower start wins, so two functions with the same instructions
            // cannot choose each other and the walk below cannot loop.
            const bool larger = size > function.instructions.size() ||
                                (size == function.instructions.size() && candidate < start);
            if (!larger || !holds_all(outer, function)) continue;
            // Candidates come in ascending start order: the first of the
            // largest size has the lowest start.
            if (!best || size > best_size) {
                best = candidate;
                best_size = size;
            }
        }
        if (best) chosen.emplace(start, *best);
    }

    std::map<std::uint32_t, std::uint32_t> redirects;
    for (auto [inner, outer] : chosen) {
        // If A chose B and B chose C, A is redirected to C. The walk ends because a step leads to
        // a larger function, or to a lower start at equal size.
        for (auto next = chosen.find(outer); next != chosen.end(); next = chosen.find(outer)) outer = next->second;
        if (functions.at(inner).instructions.size() > contained_instructions) redirects.emplace(inner, outer);
    }
    return redirects;
}

std::vector<const Override*> overrides_of_image(std::span<const Override> overrides,
                                                const std::optional<std::string>& module) {
    std::vector<const Override*> mine;
    for (const Override& item : overrides) {
        // Two empty optionals compare equal, so an override without a module matches an image
        // without one. The pointers refer into the caller's span, which must outlive the result.
        if (item.module == module) mine.push_back(&item);
    }
    return mine;
}

}  // namespace vantrel::codegen
