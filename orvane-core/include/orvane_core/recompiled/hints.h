#pragma once
#include <cstdint>
#include <set>
#include <string_view>

namespace orvane_core::recompiled {

// Reads interpreted-code hints: one hexadecimal address a line, "0x" prefixes
// optional (lower case only), "#" comments and blank lines skipped, lines that
// do not read skipped silently.
std::set<std::uint32_t> parse_hint_lines(std::string_view text);

}  // namespace orvane_core::recompiled
