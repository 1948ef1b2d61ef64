#pragma once
// The settings keep the built-in enhancements switched on per title under a
// text key; the machine wants them by the 64-bit title id.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// A key read as a hexadecimal title id: one optional leading "+", then one
// or more hexadecimal digits of either case, at most 64 bits of value.
// Anything else is no title id.
std::optional<std::uint64_t> title_id_from_key(std::string_view key);

// The lists by title id. Keys that are no title id are skipped; when two
// keys name the same title, the later one in key order wins.
std::map<std::uint64_t, std::vector<std::string>> enhancements_by_title(
    const std::map<std::string, std::vector<std::string>>& enhancements);

}  // namespace orvane
