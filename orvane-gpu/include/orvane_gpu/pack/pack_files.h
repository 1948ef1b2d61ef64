#pragma once
// What a texture pack's folder says: its files in walk order, pack.json,
// and the hashes each picture's name answers for.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane_gpu/pack/texture_pack.h"

namespace orvane_gpu::pack {

// Folders deeper than this below the pack are not entered.
inline constexpr unsigned max_walk_depth = 64;
// pack.json nesting deeper than this is refused as unreadable.
inline constexpr unsigned max_json_depth = 64;

struct PackDescription {
    // File name (exact bytes) to the hashes pack.json gives it, in order.
    std::unordered_map<std::string, std::vector<std::uint64_t>> names;
    HashMode mode = HashMode::Decoded;
    bool flip_png_files = true;
};

// Reads pack.json; a missing, empty or unreadable file gives the defaults.
PackDescription read_pack_json(const std::filesystem::path& path);

struct FolderEntry {
    std::string name;  // as text, invalid sequences replaced
    std::filesystem::path path;
};

// The folder's readable entries ordered by their names' bytes, equal names
// by their paths; none when the folder cannot be listed.
std::optional<std::vector<FolderEntry>> list_folder_sorted(const std::filesystem::path& folder);

// Appends the folder's files, a subfolder's files where the subfolder sorts,
// entering each folder once (by its canonical path) and none deeper than
// max_walk_depth. Only regular files are listed: anything else (a FIFO, a
// device, a dangling link) is never opened.
void walk_pack_folder(const std::filesystem::path& folder, unsigned depth, std::set<std::filesystem::path>& seen,
                      std::vector<std::filesystem::path>& files);

// The hash a picture's name carries: "tex1_<w>x<h>_[0x]<hex>_<format>...".
std::optional<std::uint64_t> name_hash(std::string_view stem);

// What one file name gives.
struct NameHashes {
    std::vector<std::uint64_t> hashes;
    bool dds_or_ktx = false;  // a picture format that is not read
};
NameHashes hashes_of_file(std::string_view file_name, const PackDescription& description);

// The hash a pack.json "textures" key names.
std::optional<std::uint64_t> key_hash(std::string_view key);

}  // namespace orvane_gpu::pack
