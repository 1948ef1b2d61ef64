#pragma once
// Per-game overrides laid over the general settings: what a running title
// actually uses.
#include <cstdint>
#include <optional>
#include <string>

#include "orvane/settings/settings.h"

namespace orvane::settings {

// The key of a title's per-game entry: 16 upper-case hexadecimal digits,
// "0004000000F1A300". Other spellings of the same id are other keys.
std::string title_key(std::uint64_t title_id);

// A deep copy of `general` with the title's per-game entry laid over it:
// every field the entry sets replaces the general one as it is (no clamping,
// the consumers apply their limits). No title, or no entry under its exact
// key, gives the copy unchanged. `per_game` itself is copied whole.
Settings effective_settings(const Settings& general, std::optional<std::uint64_t> title_id);

}  // namespace orvane::settings
