#pragma once
// Equality of settings records, with which the menus notice that something
// changed, and of paths as the settings compare them.
#include <filesystem>

#include "orvane/settings/settings.h"

namespace orvane::settings {

// Component by component: separators, empty components and "." do not
// matter ("a//b/./c" equals "a/b/c"), except that a leading "." does
// ("./a" is not "a"); ".." is kept, nothing is resolved on disk.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// All 14 fields: both absent, or both present with the same value. An absent
// field never equals a present one, whatever its value.
bool game_settings_equal(const GameSettings& a, const GameSettings& b);

// All 36 fields. Floats compare as floats (a NaN equals nothing, 0.0 equals
// -0.0), optional paths with `paths_equal`, per-game entries with
// `game_settings_equal`, everything else by value.
bool settings_equal(const Settings& a, const Settings& b);

}  // namespace orvane::settings
