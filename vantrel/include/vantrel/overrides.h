#pragma once
// The hand-override path of a build: one C file, or a folder whose ".c"
// files are read in the order of their names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/error.h"

namespace vantrel {

// One use of RECOMP_OVERRIDE(address) or RECOMP_OVERRIDE_IN(module, offset).
// The argument texts stay as written (trimmed): the macros paste the same
// text into the function names.
struct Override {
    std::string name;                   // "override_0x00100040", "override_cro_a_0x20"
    std::string original;               // the same with "original_"
    std::optional<std::string> module;  // none for the executable's form
    std::uint32_t address = 0;          // or the offset in the module
    bool operator==(const Override&) const = default;
};

struct HandFile {
    std::filesystem::path path;
    std::string text;  // UTF-8
    std::vector<Override> overrides;
    bool operator==(const HandFile&) const = default;
};

// The pieces of `text` between `separator`s, each trimmed of white space; a
// text without one is one piece, an empty text one empty piece.
std::vector<std::string_view> collect_override_tokens(std::string_view text, char separator);

// "0x"/"0X" and hexadecimal digits, or decimal digits, of a value below 2^32;
// otherwise "TEXT is not an address".
Result<std::uint32_t> parse_address(std::string_view text);

// The overrides of one C text, in text order; uses in comments and literals
// do not count. Fails on the first malformed use.
Result<std::vector<Override>> parse_overrides(std::string_view text);

// Reads and scans each file in order; the first failure ends it
// ("could not read PATH, ...", "PATH, 0x00100000 is overridden twice").
Result<std::vector<HandFile>> collect_hand_files(const std::vector<std::filesystem::path>& paths);

// The next entry of a folder listing whose name has the extension exactly
// "c" (a name starting with its only "." has none); entries that cannot be
// looked at are skipped. Nothing at the listing's end.
std::optional<std::filesystem::path> next_hand_file(std::filesystem::directory_iterator& entries);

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

// The hand files of a hand-override path, read and scanned.
Result<std::vector<HandFile>> load_hand_files(const std::filesystem::path& path);

}  // namespace vantrel
