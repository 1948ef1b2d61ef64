// Laying a mod folder over the game's RomFS: copying the game's tree,
// "romfs" replacements and additions, "romfs_ext" patches and stubs, and
// placing the new file data after the game's.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "orvane_fs/layered.h"
#include "orvane_fs/patch.h"
#include "orvane_fs/reader.h"
#include "platform/file.h"
#include "platform/log.h"

namespace orvane_fs {
namespace {

namespace fs = std::filesystem;

FsError past_image_end() { return FsError{FsError::MalformedRomfs{reason::file_past_image_end}}; }

std::optional<std::uint64_t> checked_align16(std::uint64_t v) {
    if (v > UINT64_MAX - 15) return std::nullopt;
    return (v + 15) & ~std::uint64_t{15};
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

template <class Name>
std::optional<std::uint32_t> find_by_name(const std::vector<std::uint32_t>& indices, std::string_view name,
                                          Name name_of) {
    for (std::uint32_t i : indices)
        if (name_of(i) == name) return i;
    for (std::uint32_t i : indices)
        if (ascii_equal_ignoring_case(name_of(i), name)) return i;
    return std::nullopt;
}

std::string shown(const fs::path& path) { return path.string(); }

void warn(const fs::path& path, std::string_view what) {
    platform::log::warn(layered_log_target, "mods: {} {}", shown(path), what);
}

// A folder as the file system knows it, so a link that leads back to a folder
// already laid is seen for what it is. Nothing when it can't be looked at
// (listing it will then say why).
using FolderId = std::pair<std::uint64_t, std::uint64_t>;
std::optional<FolderId> folder_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);  // follows links: a link to a folder is a folder
}

// Notes the folder as laid; false (with the warning) when it was already.
bool first_visit(std::set<FolderId>& laid, const fs::path& path) {
    auto id = folder_id(path);
    if (!id) return true;
    if (laid.insert(*id).second) return true;
    warn(path, "loops back to a folder already laid");
    return false;
}

FsError io(const fs::path& path, std::string_view action, const std::error_code& ec) {
    return io_error(platform::Error{fmt::format("could not {} {}, {}", action, shown(path), ec.message())});
}

FsResult<void> overlay(LayerTree& tree, const fs::path& folder, std::uint32_t dir, std::set<FolderId>& laid) {
    auto entries = list_host_dir(folder);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (is_folder(entry.path)) {
            if (!first_visit(laid, entry.path)) continue;
            auto sub = find_tree_dir(tree.dirs, dir, entry.name);
            if (!sub) {
                sub = static_cast<std::uint32_t>(tree.dirs.size());
                tree.dirs.push_back(RomfsTreeDir{.name = entry.name, .parent = dir});
                tree.dirs[dir].subdirs.push_back(*sub);
            }
            if (auto r = overlay(tree, entry.path, *sub, laid); !r) return r;
            continue;
        }
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(entry.path, ec);
        if (ec) return std::unexpected(io(entry.path, "read the size of", ec));
        if (auto found = find_tree_file(tree.dirs, tree.files, dir, entry.name)) {
            // The entry keeps the name as the game writes it.
            tree.files[*found].size = size;
            tree.sources[*found] = ModFile{entry.path};
            ++tree.counts.replaced;
        } else {
            const auto index = static_cast<std::uint32_t>(tree.files.size());
            tree.files.push_back(RomfsTreeFile{.name = entry.name, .parent = dir, .size = size});
            tree.sources.push_back(ModFile{entry.path});
            tree.dirs[dir].files.push_back(index);
            ++tree.counts.added;
        }
    }
    return {};
}

enum class ExtKind { ips, bps, stub };

std::optional<ExtKind> ext_kind(std::string_view ending) {
    std::string lowered(ending);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowered == "ips") return ExtKind::ips;
    if (lowered == "bps") return ExtKind::bps;
    if (lowered == "stub") return ExtKind::stub;
    return std::nullopt;
}

// A patch is read whole before it is applied: one larger than this is no
// patch of a game file, and a link to a device must not fill the memory.
constexpr std::uint64_t patch_file_limit = std::uint64_t{512} << 20;

// The target's bytes as they stand after the layers so far.
FsResult<std::vector<std::uint8_t>> current_bytes(const LayerTree& tree, std::uint32_t file) {
    const auto& source = tree.sources[file];
    if (auto* patched = std::get_if<PatchedBytes>(&source)) return patched->bytes;
    if (auto* mod = std::get_if<ModFile>(&source)) {
        auto bytes = platform::read_file(mod->path);
        if (!bytes) return std::unexpected(io_error(bytes.error()));
        return std::move(*bytes);
    }
    const auto& f = tree.files[file];
    auto at = checked_add(tree.game_data_start, f.data_offset);
    if (!at || *at > tree.dump.size() || f.size > tree.dump.size() - *at) return std::unexpected(past_image_end());
    auto bytes = tree.dump.subspan(*at, f.size);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

FsResult<void> apply_ext(LayerTree& tree, const fs::path& folder, std::uint32_t dir, std::set<FolderId>& laid) {
    auto entries = list_host_dir(folder);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (is_folder(entry.path)) {
            if (!first_visit(laid, entry.path)) continue;
            auto sub = find_tree_dir(tree.dirs, dir, entry.name);
            if (!sub) {
                warn(entry.path, "is for a directory the game doesn't have");
                continue;
            }
            if (auto r = apply_ext(tree, entry.path, *sub, laid); !r) return r;
            continue;
        }
        const auto dot = entry.name.rfind('.');
        const auto kind = dot == std::string::npos ? std::nullopt : ext_kind(std::string_view(entry.name).substr(dot + 1));
        if (!kind) {
            warn(entry.path, "is not a patch or a stub");
            continue;
        }
        auto target = find_tree_file(tree.dirs, tree.files, dir, std::string_view(entry.name).substr(0, dot));
        if (!target) {
            warn(entry.path, "is for a file the game doesn't have");
            continue;
        }
        if (*kind == ExtKind::stub) {
            std::erase(tree.dirs[dir].files, *target);
            ++tree.counts.removed;
            continue;
        }
        auto patch = platform::read_regular_file(entry.path, patch_file_limit);
        if (!patch) return std::unexpected(io_error(patch.error()));
        auto current = current_bytes(tree, *target);
        if (!current) return std::unexpected(current.error());
        auto result = *kind == ExtKind::ips ? apply_ips(*patch, *current) : apply_bps(*patch, *current);
        if (!result) {
            platform::log::warn(layered_log_target, "mods: {}: {}", shown(entry.path), to_string(result.error()));
            continue;
        }
        tree.files[*target].size = result->size();
        tree.sources[*target] = PatchedBytes{std::move(*result)};
        ++tree.counts.patched;
    }
    return {};
}

// Copies the game's tree, depth first. Each directory offset is copied once,
// so a damaged tree that loops back still ends. Gives the end of the game's
// file data (the largest data offset + size).
FsResult<std::uint64_t> copy_game_tree(const RomfsLevel3& game, LayerTree& tree) {
    auto root = romfs_dir_entry(game, 0);
    if (!root) return std::unexpected(root.error());
    tree.dirs.push_back(RomfsTreeDir{.name = root->name, .parent = 0});
    std::unordered_set<std::uint32_t> seen{root->offset};
    std::vector<std::pair<RomfsDirEntry, std::uint32_t>> stack;
    stack.emplace_back(std::move(*root), 0);
    std::uint64_t end = 0;
    while (!stack.empty()) {
        auto [entry, index] = std::move(stack.back());
        stack.pop_back();
        for (auto& f : romfs_dir_files(game, entry)) {
            auto file_end = checked_add(f.data_offset, f.data_size);
            if (!file_end) return std::unexpected(past_image_end());
            end = std::max(end, *file_end);
            const auto file_index = static_cast<std::uint32_t>(tree.files.size());
            tree.files.push_back(RomfsTreeFile{
                .name = std::move(f.name), .parent = index, .data_offset = f.data_offset, .size = f.data_size});
            tree.sources.push_back(GameFile{});
            tree.dirs[index].files.push_back(file_index);
        }
        for (auto& sub : romfs_subdirs(game, entry)) {
            if (!seen.insert(sub.offset).second) continue;
            const auto sub_index = static_cast<std::uint32_t>(tree.dirs.size());
            tree.dirs.push_back(RomfsTreeDir{.name = sub.name, .parent = index});
            tree.dirs[index].subdirs.push_back(sub_index);
            stack.emplace_back(std::move(sub), sub_index);
        }
    }
    return end;
}

}  // namespace

std::optional<std::uint32_t> find_tree_dir(const std::vector<RomfsTreeDir>& dirs, std::uint32_t dir,
                                           std::string_view name) {
    if (dir >= dirs.size()) return std::nullopt;
    return find_by_name(dirs[dir].subdirs, name, [&](std::uint32_t i) -> std::string_view { return dirs[i].name; });
}

std::optional<std::uint32_t> find_tree_file(const std::vector<RomfsTreeDir>& dirs,
                                            const std::vector<RomfsTreeFile>& files, std::uint32_t dir,
                                            std::string_view name) {
    if (dir >= dirs.size()) return std::nullopt;
    return find_by_name(dirs[dir].files, name, [&](std::uint32_t i) -> std::string_view { return files[i].name; });
}

FsResult<void> overlay_romfs_folder(LayerTree& tree, const fs::path& folder, std::uint32_t dir) {
    std::set<FolderId> laid;
    first_visit(laid, folder);
    return overlay(tree, folder, dir, laid);
}

FsResult<void> apply_romfs_ext(LayerTree& tree, const fs::path& folder, std::uint32_t dir) {
    std::set<FolderId> laid;
    first_visit(laid, folder);
    return apply_ext(tree, folder, dir, laid);
}

FsResult<std::optional<LayeredRomfs>> build_layered_romfs(const RomfsLevel3& game, std::span<const std::uint8_t> dump,
                                                          const fs::path& mod_folder) {
    LayerTree tree;
    tree.dump = dump;
    auto data_start = checked_add(game.level3_offset, game.file_data_offset);
    if (!data_start) return std::unexpected(past_image_end());
    tree.game_data_start = *data_start;
    auto game_end = copy_game_tree(game, tree);
    if (!game_end) return std::unexpected(game_end.error());

    // Built images put everything under one unnamed directory of the root;
    // mod paths are laid from there.
    std::uint32_t content = 0;
    const auto& root = tree.dirs[0];
    if (root.subdirs.size() == 1 && root.files.empty() && tree.dirs[root.subdirs[0]].name.empty())
        content = root.subdirs[0];

    if (is_folder(mod_folder / "romfs"))
        if (auto r = overlay_romfs_folder(tree, mod_folder / "romfs", content); !r) return std::unexpected(r.error());
    if (is_folder(mod_folder / "romfs_ext"))
        if (auto r = apply_romfs_ext(tree, mod_folder / "romfs_ext", content); !r) return std::unexpected(r.error());
    if (tree.counts == LayerCounts{}) return std::nullopt;

    // Renumber the files in visiting order (a stubbed file is in no list and
    // drops out) and place every file that isn't the game's after the game's
    // data, each on a 16-byte boundary.
    auto cursor = checked_align16(*game_end);
    if (!cursor) return std::unexpected(past_image_end());
    std::vector<RomfsTreeFile> files;
    struct Placed {
        ExtentSource source;
        std::uint64_t data_offset, size;
    };
    std::vector<Placed> placed;
    for (auto& d : tree.dirs) {
        for (auto& index : d.files) {
            auto file = std::move(tree.files[index]);
            auto& source = tree.sources[index];
            if (!std::holds_alternative<GameFile>(source)) {
                file.data_offset = *cursor;
                auto end = checked_add(*cursor, file.size);
                if (end) end = checked_align16(*end);
                if (!end) return std::unexpected(past_image_end());
                if (auto* mod = std::get_if<ModFile>(&source))
                    placed.push_back({ModFile{std::move(mod->path)}, *cursor, file.size});
                else
                    placed.push_back({PatchedBytes{std::move(std::get<PatchedBytes>(source).bytes)}, *cursor, file.size});
                *cursor = *end;
            }
            index = static_cast<std::uint32_t>(files.size());
            files.push_back(std::move(file));
        }
    }

    LayeredRomfs layered;
    layered.metadata = build_romfs(tree.dirs, files);
    const std::uint64_t m = layered.metadata.size();
    auto total = checked_add(m, *cursor);
    if (!total) return std::unexpected(past_image_end());
    layered.total_size = *total;
    layered.counts = tree.counts;
    layered.extents.reserve(placed.size() + 1);
    layered.extents.push_back(Extent{.source = GameBytes{tree.game_data_start}, .start = m, .length = *game_end});
    for (auto& p : placed)
        layered.extents.push_back(Extent{.source = std::move(p.source), .start = m + p.data_offset, .length = p.size});
    return layered;
}

}  // namespace orvane_fs
