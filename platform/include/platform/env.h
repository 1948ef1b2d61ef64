#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The variable's value; nothing when unset. An empty value is returned as "".
std::optional<std::string> env_var(const char* name);
// As env_var, but an empty value counts as unset.
std::optional<std::string> env_var_nonempty(const char* name);

// The per-user application-data folder: APPDATA, else XDG_DATA_HOME, else
// ~/.local/share. Nothing when none of them is known.
std::optional<std::filesystem::path> app_data_dir();
// The per-user local application-data folder: LOCALAPPDATA, else
// XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> local_app_data_dir();
// Folders holding the system's fonts: $WINDIR/Fonts when WINDIR is set, else
// the folders fontconfig searches.
std::vector<std::filesystem::path> font_dirs();
// The file of fontconfig's best match for a family (a generic one such as
// "sans-serif" too) in a language ("" for any), when its character set holds
// `required`; nothing otherwise.
std::optional<std::filesystem::path> matching_font_file(const std::string& family, const std::string& language,
                                                        char32_t required);
// The file of an installed font of exactly that family; nothing when no
// installed font has it.
std::optional<std::filesystem::path> font_file_of_family(const std::string& family);

unsigned processor_count();
// Physical memory available for new allocations (MemAvailable), in bytes.
std::optional<std::uint64_t> available_memory();

}  // namespace platform
