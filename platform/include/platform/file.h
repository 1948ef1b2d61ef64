#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
Result<std::string> read_text_file(const std::filesystem::path& path);

// Writes under "<path>.new", syncs it, then renames it over `path`, so a reader
// sees the old contents or the new ones, never half of them.
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text);

// Whether one path component, appended to a folder, would name something
// outside it by itself: a drive or a root of its own. Linux has neither for a
// component without "/", so only other hosts refuse such forms.
bool component_is_rooted(std::string_view component);

}  // namespace platform
