#pragma once
// The TOML reader. It is ours because the settings file holds unsigned 64-bit
// integers above the signed range, which the packaged readers refuse.
//
// Errors read "line 3, column 7: key a.b, defined twice": 1-based line and
// column (in characters), and the key path where there is one.
#include <cstdint>
#include <string_view>

#include "orvane/error.h"
#include "orvane/toml/value.h"

namespace orvane::toml {

// 1.1 adds line breaks, comments and a trailing comma inside inline tables,
// the "\e" and "\xHH" escapes, and times without seconds; 1.0 refuses them.
enum class Version : std::uint8_t { V1_0, V1_1 };

// Arrays and inline tables nested deeper than this are refused, so a file of
// brackets ends in an error, not in a stack overflow.
inline constexpr unsigned max_value_depth = 256;
// Headers and dotted keys add levels too; this bounds the whole tree.
inline constexpr unsigned max_table_depth = 512;

Result<Table> parse(std::string_view text, Version version);

}  // namespace orvane::toml
