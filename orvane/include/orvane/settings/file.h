#pragma once
// Where the settings file lies, reading it at start-up and writing it back.
// Everything here runs on the main thread; the place is looked up afresh on
// every load and save.
//
// The file is the player's: reading never changes it, a file that exists
// but cannot be used is copied aside before the defaults take over (the next
// save replaces it), and a save goes through "<file>.new", synced and renamed
// over the old file, so a crash never leaves half a file behind.
#include <filesystem>
#include <optional>

#include "orvane/error.h"
#include "orvane/settings/settings.h"

namespace orvane::settings {

// The environment variable that names the settings file itself.
inline constexpr const char* settings_path_variable = "FENNIX_CLASH_SETTINGS_PATH";

// The per-user application-data folder, "fennix-clash", "settings.toml";
// none when no such folder is known.
std::optional<std::filesystem::path> default_settings_path();

// The file to use: the variable's path when it is set and not empty, else
// the default place. The first time the variable names a file that does
// not exist while the default file does, the default file is copied there
// (folders made as needed; a failure is logged and the path used anyway).
std::optional<std::filesystem::path> settings_path();

// Where an unusable file is kept: the extension replaced by "toml.bad", or
// ".toml.bad" appended to a name without one.
std::filesystem::path bad_copy_path(const std::filesystem::path& settings_file);

// Never fails: no place, a missing file or a folder give the defaults
// silently; a file that cannot be read or is no valid settings document is
// copied to its bad copy, a warning names both, and the defaults are used.
Settings load_settings();

// Writes the whole document. A failure is logged as a warning and leaves the
// old file as it was; it is also returned for a caller that wants to tell
// the player. The value is the file written, none when there is no place
// for the settings (nothing is written or logged then). A symbolic link at
// the settings path stays a link: the file it names is replaced.
Result<std::optional<std::filesystem::path>> save_settings(const Settings& settings);

}  // namespace orvane::settings
