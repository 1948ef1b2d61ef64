#pragma once
// "--prepare": recompiles one game without a window, downloading the Zig
// toolchain unasked when the computer has no C compiler, and prints its
// progress on standard output as lines a launcher can parse.
#include <cstdio>
#include <filesystem>
#include <optional>

#include "orvane/error.h"
#include "orvane/recompile/recompile.h"

namespace orvane::recompile {

// Runs until the job ends; the error is one line for "Fennix Clash: {}".
// Progress lines go to `out`, each flushed.
Result<void> run_prepare(const std::filesystem::path& dump, const std::optional<std::filesystem::path>& data_folder,
                         ZigDownload download = host_zig_download(), std::FILE* out = stdout);

}  // namespace orvane::recompile
