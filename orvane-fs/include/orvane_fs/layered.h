#pragma once
// The layered RomFS: the game's RomFS with one mod folder laid over it, its
// "romfs" folder (files that replace the game's or are added) and then its
// "romfs_ext" folder (".ips" and ".bps" patches of game files, ".stub" files
// that remove them). The result is a new level-3 image: metadata rebuilt
// with build_romfs, and file data that comes, range by range, from the
// game's dump, from the mod's host files or from patched copies in memory.
//
// Game data is never copied: it stays one extent pointing into the dump.
// Host files are opened only while a range is read, so a mod file edited
// while the game runs is read in its new form, up to the size noted when the
// image was built. Reads never fail; what cannot be read reads as zeros.
//
// A LayeredRomfs is immutable once built (apart from the once-only warning
// flags in its extents) and is read from the emulation thread and the
// recompile thread at once. Warnings go to the log target
// "orvane_fs::layered".
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_fs/error.h"
#include "orvane_fs/romfs.h"
#include "orvane_fs/romfs_build.h"

namespace orvane_fs {

struct RomImage;

inline constexpr std::string_view layered_log_target = "orvane_fs::layered";

struct LayerCounts {
    std::uint64_t replaced = 0;
    std::uint64_t added = 0;
    std::uint64_t patched = 0;
    std::uint64_t removed = 0;
    bool operator==(const LayerCounts&) const = default;
};

// Set once by the first of any number of threads. Copies carry the state.
class OnceFlag {
public:
    OnceFlag() = default;
    OnceFlag(const OnceFlag& other) : set_(other.set_.load(std::memory_order_relaxed)) {}
    OnceFlag& operator=(const OnceFlag& other) {
        set_.store(other.set_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    // True for the one caller that set it.
    bool set() const { return !set_.exchange(true, std::memory_order_relaxed); }
    bool is_set() const { return set_.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<bool> set_{false};
};

// Where a range of the layered image's file data comes from.
struct GameBytes {
    std::uint64_t dump_offset = 0;  // absolute, in the dump's bytes
};
struct ModFile {
    std::filesystem::path path;  // a host file of the mod folder
};
struct PatchedBytes {
    std::vector<std::uint8_t> bytes;
};
using ExtentSource = std::variant<GameBytes, ModFile, PatchedBytes>;

struct Extent {
    ExtentSource source;
    std::uint64_t start = 0;  // offset in the layered image
    std::uint64_t length = 0;
    // A host file that can't be opened is reported once per image, not on
    // every read.
    OnceFlag unreadable_reported;
};

struct LayeredRomfs {
    std::vector<std::uint8_t> metadata;  // M bytes; its header puts the file data at M
    std::vector<Extent> extents;         // sorted by start, not overlapping
    std::uint64_t total_size = 0;
    LayerCounts counts;
};

// Lays the mod folder over the game's RomFS. Nothing when the folder changes
// nothing. Fails only on an unreadable mod folder, an unreadable entry size
// in "romfs", an unreadable patch or host file in "romfs_ext", or a patched
// game file that runs past the end of the dump; everything else odd in the
// folder is a warning and is skipped.
FsResult<std::optional<LayeredRomfs>> build_layered_romfs(const RomfsLevel3& game, std::span<const std::uint8_t> dump,
                                                          const std::filesystem::path& mod_folder);

struct LayeredInstall {
    bool installed = false;
    LayerCounts counts;
};

// Builds the layered RomFS for the image's RomFS and puts it in the image's
// `layered` slot: the new one replaces the old, and when the folder changes
// nothing the slot becomes empty. An image without a RomFS is left alone.
// On failure the image is unchanged.
FsResult<LayeredInstall> install_layered_romfs(RomImage& image, const std::filesystem::path& mod_folder);

// Fills `destination` from `offset` of the layered image; gives the number of
// bytes that lie within the image (the rest of the destination is zero).
std::uint64_t read_layered_at(const LayeredRomfs& layered, std::span<const std::uint8_t> dump, std::uint64_t offset,
                              std::span<std::uint8_t> destination);

// A whole file a mod supplied, by its offset in the layered image (file data
// offset plus the entry's data offset) and size. Nothing for a file that
// comes from the game (the caller reads the game's bytes itself) or when no
// extent matches exactly.
std::optional<std::vector<std::uint8_t>> read_layered_file(const LayeredRomfs& layered, std::uint64_t offset,
                                                           std::uint64_t size);

// Host folders, as the layering reads them.
struct HostFolderEntry {
    std::filesystem::path path;
    std::string name;  // valid UTF-8
};

// The folder's entries sorted by their names' UTF-8 bytes. Names that are not
// valid Unicode are left out with a warning.
FsResult<std::vector<HostFolderEntry>> list_host_dir(const std::filesystem::path& path);

// Reads from `offset` until the destination is full, the file ends or a read
// fails; gives the count read. The file is opened and closed on every call.
// One that can't be opened is warned about (only the first time when a flag
// is given) and the destination keeps what it held.
std::uint64_t read_host_range(const std::filesystem::path& path, std::uint64_t offset,
                              std::span<std::uint8_t> destination, const OnceFlag* reported = nullptr);

// The working tree while a mod folder is laid: the game's directories and
// files with, for every file, where its bytes come from now.
struct GameFile {};  // its data offset in the game's file data area is the tree file's
using TreeSource = std::variant<GameFile, ModFile, PatchedBytes>;

struct LayerTree {
    std::vector<RomfsTreeDir> dirs;
    std::vector<RomfsTreeFile> files;
    std::vector<TreeSource> sources;  // one per file
    LayerCounts counts;
    // The game's file data: the dump, and where the data area starts in it.
    std::span<const std::uint8_t> dump;
    std::uint64_t game_data_start = 0;
};

// A subdirectory or file of `dir` by name: the exact spelling first, else the
// first whose name matches with ASCII letters compared case-insensitively.
std::optional<std::uint32_t> find_tree_dir(const std::vector<RomfsTreeDir>& dirs, std::uint32_t dir,
                                           std::string_view name);
std::optional<std::uint32_t> find_tree_file(const std::vector<RomfsTreeDir>& dirs,
                                            const std::vector<RomfsTreeFile>& files, std::uint32_t dir,
                                            std::string_view name);

// The two steps of laying a mod folder, from tree directory `dir`.
FsResult<void> overlay_romfs_folder(LayerTree& tree, const std::filesystem::path& folder, std::uint32_t dir);
FsResult<void> apply_romfs_ext(LayerTree& tree, const std::filesystem::path& folder, std::uint32_t dir);

}  // namespace orvane_fs
