#pragma once
#include <cstdint>
#include <set>
#include <string_view>

namespace orvane_core::recompiled {

// Reads interpreted-code hints by the hints files' line rules
// (vantrel/abi/hints.h), duplicates merged.
std::set<std::uint32_t> parse_hint_lines(std::string_view text);

}  // namespace orvane_core::recompiled
