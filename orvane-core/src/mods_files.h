#pragma once
// File tests shared by the mods folder's parts. Status queries follow links;
// an entry whose status can't be read counts as missing.
#include <filesystem>

namespace orvane_core::mods::detail {

bool exists(const std::filesystem::path& path);
// A regular file: a FIFO or device under a mod's file name is never opened,
// so it can't stall a boot.
bool is_file(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);

}  // namespace orvane_core::mods::detail
