#pragma once
// The hand-override path of a build: one C file, or a folder whose ".c"
// files are read in the order of their names.
#include <filesystem>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/error.h"

namespace vantrel {

// The files to read for a hand-override path: a folder's entries with the
// extension exactly "c", sorted by path (components, then the bytes of each
// name); anything that is no folder, or cannot be looked at, is the one file.
// Fails only when a folder cannot be listed.
Result<std::vector<std::filesystem::path>> hand_override_files(const std::filesystem::path& path);

// The overrides of a hand-override path: the file list handed to `collect`
// (which reads and parses each file in order), or the listing's error.
template <class Collect>
auto read_hand_overrides(const std::filesystem::path& path, Collect&& collect)
    -> std::invoke_result_t<Collect, std::vector<std::filesystem::path>> {
    auto files = hand_override_files(path);
    if (!files) return std::unexpected(files.error());
    return std::forward<Collect>(collect)(std::move(*files));
}

}  // namespace vantrel
