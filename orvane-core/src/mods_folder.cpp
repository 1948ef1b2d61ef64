// Where a title's mods folder is, what in it counts as a mod, its extended
// header and the RomFS layers.
#include <fstream>

#include <fmt/format.h>

#include "mods_files.h"
#include "orvane_core/mods.h"
#include "orvane_fs/layered.h"
#include "platform/log.h"

namespace orvane_core::mods {
namespace {

namespace fs = std::filesystem;

// An empty folder gives false, as does one that can't be opened: a fresh iterator equal to the end
// iterator means there is no entry.
bool folder_lists_something(const fs::path& path) {
    if (!detail::is_folder(path)) return false;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    return !ec && it != fs::directory_iterator();
}

// The first `count` bytes of a regular file and the file's size; nothing
// when it can't be read.
struct FileStart {
    // Shorter than the requested count when the file ends early.
    std::vector<std::uint8_t> bytes;
    std::uint64_t file_size = 0;
};
std::optional<FileStart> read_file_start(const fs::path& path, std::size_t count) {
    if (!detail::is_file(path)) return std::nullopt;
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    FileStart start{std::vector<std::uint8_t>(count), size};
    in.read(reinterpret_cast<char*>(start.bytes.data()), static_cast<std::streamsize>(count));
    // Reaching the end of a short file sets the end and fail bits but not the bad bit, so it is no
    // error here. The resize below then cuts the buffer to the bytes that arrived.
    if (in.bad()) return std::nullopt;
    start.bytes.resize(static_cast<std::size_t>(in.gcount()));
    return start;
}

void log_layering(const orvane_fs::FsResult<orvane_fs::LayeredInstall>& result, const fs::path& folder,
                  bool over_update) {
    const std::string dir = folder.string();
    if (!result) {
        platform::log::warn(log_target, "mods: {} can't be laid over the {}: {}", dir,
                            over_update ? "update" : "game", result.error());
        return;
    }
    // A result without an error can still have installed nothing, so that case is told apart
    // before the counts are reported.
    const auto& c = result->counts;
    if (!result->installed) {
        // Said once: the game's line already told the player.
        if (!over_update) platform::log::info(log_target, "mods: {} changes nothing in the game's files", dir);
    } else if (over_update) {
        platform::log::info(log_target, "mods over the update's files: {} replaced, {} added, {} patched, {} removed",
                            c.replaced, c.added, c.patched, c.removed);
    } else {
        platform::log::info(log_target, "mods from {}: {} files replaced, {} added, {} patched, {} removed", dir,
                            c.replaced, c.added, c.patched, c.removed);
    }
}

}  // namespace

namespace detail {

bool exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace detail

// Tries the id in capitals, then in small letters, which differ on a case-sensitive file system:
// 0x00040000001A2B00 gives "00040000001A2B00", then "00040000001a2b00". When neither exists the
// capital form is returned, so a returned path is no proof that the folder is there.
fs::path mods_dir(const fs::path& data_folder, std::uint64_t title_id) {
    const fs::path mods = data_folder / "mods";
    fs::path upper = mods / fmt::format("{:016X}", title_id);
    if (detail::exists(upper)) return upper;
    fs::path lower = mods / fmt::format("{:016x}", title_id);
    if (detail::exists(lower)) return lower;
    return upper;
}

fs::path textures_dir(const fs::path& data_folder, std::uint64_t title_id) {
    return mods_dir(data_folder, title_id) / "textures";
}

// The copy in "exefs" wins when both places have the file; the one directly in the mods folder is
// then not looked at.
std::optional<fs::path> find_code_file(const fs::path& mods_folder, std::string_view name) {
    fs::path in_exefs = mods_folder / "exefs" / name;
    if (detail::is_file(in_exefs)) return in_exefs;
    fs::path in_folder = mods_folder / name;
    if (detail::is_file(in_folder)) return in_folder;
    return std::nullopt;
}

// Tests only for presence, with the same folder and code file lookups that loading uses. An empty
// "romfs" folder doesn't count, and neither does a "textures" folder.
bool has_mods(const fs::path& data_folder, std::uint64_t title_id) {
    const fs::path folder = mods_dir(data_folder, title_id);
    for (const char* layer : {"romfs", "romfs_ext"})
        if (folder_lists_something(folder / layer)) return true;
    for (const char* code : {"code.bin", "code.ips", "code.bps"})
        if (find_code_file(folder, code)) return true;
    return detail::is_file(folder / "exheader.bin");
}

// A missing or unreadable file gives nothing silently; a file that was read but refused gives
// nothing after a warning. The image's current exheader is the measure for the mod's, and it is
// not changed here.
std::optional<ModExheader> mod_exheader(const orvane_fs::RomImage& image, const fs::path& data_folder) {
    const fs::path path = mods_dir(data_folder, image.program_id()) / "exheader.bin";
    // Only the first 1024 bytes are ever used, so only they are read.
    auto start = read_file_start(path, exheader_size);
    if (!start) return std::nullopt;
    // A file of 1000 bytes is reported as 1000. If the size query said 2048 but only 500 bytes
    // arrived, 500 is reported, since 2048 would not explain the refusal.
    if (start->bytes.size() < exheader_size) {
        // The file's size, unless it shrank while being read.
        const std::uint64_t length = start->file_size < exheader_size ? start->file_size : start->bytes.size();
        platform::log::warn(log_target, "mods: {} is {} bytes, an exheader has {}", path.string(), length,
                            exheader_size);
        return std::nullopt;
    }
    auto parsed = orvane_fs::parse_exheader(start->bytes);
    if (!parsed) {
        platform::log::warn(log_target, "mods: {}: {}", path.string(), parsed.error());
        return std::nullopt;
    }
    // A matching text address is what ties the header to this game. An encrypted header would give
    // some other value here, which is why the warning names both causes.
    if (parsed->text_address != image.exheader.text_address) {
        platform::log::warn(log_target, "mods: {} is not this game's exheader, or is still encrypted, it is left out",
                            path.string());
        return std::nullopt;
    }
    // Whether the ExeFS code is compressed is a fact of the dump, not of the
    // mod: the game's flag stays.
    const bool compressed = image.exheader.code_compressed;
    // Bit 0 of byte 0x0D is the compression flag. It is set in the raw bytes as well as in the
    // parsed header so the two agree; the other bits stay, so 0x02 becomes 0x03 for a compressed
    // game.
    start->bytes[0x0D] = static_cast<std::uint8_t>((start->bytes[0x0D] & ~1u) | (compressed ? 1u : 0u));
    parsed->code_compressed = compressed;
    return ModExheader{std::move(start->bytes), std::move(*parsed)};
}

// Changes the image in place. Without a data folder or a mods folder it does nothing, and a
// refused exheader doesn't stop the RomFS layers.
void lay_mods(orvane_fs::RomImage& image, const std::optional<fs::path>& data_folder) {
    if (!data_folder) return;
    const fs::path folder = mods_dir(*data_folder, image.program_id());
    if (!detail::is_folder(folder)) return;

    if (auto mod = mod_exheader(image, *data_folder)) {
        image.exheader = std::move(mod->exheader);
        platform::log::info(log_target, "mods: the game's exheader is {}", (folder / "exheader.bin").string());
    }
    log_layering(orvane_fs::install_layered_romfs(image, folder), folder, false);
    // The update has its own RomFS, so the same folder is laid over it too. The folder is still
    // the one found by the game's id.
    if (image.update) log_layering(orvane_fs::install_layered_romfs(image.update->image, folder), folder, true);
}

}  // namespace orvane_core::mods
