// A title's code after its mods: the newest image's ".code", then the mod's
// "code.bin", "code.ips" and "code.bps" in that order.
#include <algorithm>

#include "mods_files.h"
#include "orvane_core/mods.h"
#include "orvane_fs/lz77.h"
#include "orvane_fs/patch.h"
#include "platform/file.h"
#include "platform/log.h"

namespace orvane_core::mods {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A code file's bytes, or nothing after a warning. Only a regular file is
// read, and its size is judged before it is.
std::optional<Bytes> read_code_file(const fs::path& path) {
    auto bytes = platform::read_regular_file(path, code_file_limit);
    if (!bytes) {
        if (bytes.error().cause.starts_with("larger than")) {
            platform::log::warn(log_target, "mods: {}: the file is too large", path.string());
        } else {
            platform::log::warn(log_target, "mods: {}: {}", path.string(), orvane_fs::io_error(bytes.error()));
        }
        return std::nullopt;
    }
    return std::move(*bytes);
}

// What the extended header says the code set occupies; in 64 bits, as the
// page counts are the mod's to choose.
std::uint64_t expected_code_size(const orvane_fs::Exheader& exheader) {
    return (std::uint64_t{exheader.text_pages} + exheader.rodata_pages) * 4096 + exheader.data_size;
}

using Patcher = orvane_fs::FsResult<Bytes> (*)(std::span<const std::uint8_t>, std::span<const std::uint8_t>);

void apply_code_patch(Bytes& code, const fs::path& folder, std::string_view name, Patcher patcher) {
    auto path = find_code_file(folder, name);
    if (!path) return;
    auto patch = read_code_file(*path);
    if (!patch) return;
    auto patched = patcher(*patch, code);
    if (!patched) {
        platform::log::warn(log_target, "mods: {}: {}", path->string(), patched.error());
        return;
    }
    code = std::move(*patched);
    platform::log::info(log_target, "mods: {} patched the game's code", path->string());
}

}  // namespace

orvane_fs::FsResult<TitleCode> title_code(const orvane_fs::RomImage& image,
                                          const std::optional<fs::path>& data_folder) {
    const orvane_fs::RomImage* newest = &image;
    while (newest->update) newest = &newest->update->image;

    auto section = orvane_fs::exefs_section(*newest, ".code");
    if (!section) return std::unexpected(orvane_fs::FsError{orvane_fs::FsError::NoCodeSection{}});
    Bytes game;
    if (newest->code_compressed) {
        auto decompressed = orvane_fs::blz_decompress(*section);
        if (!decompressed) return std::unexpected(decompressed.error());
        game = std::move(*decompressed);
    } else {
        game.assign(section->begin(), section->end());
    }
    if (!data_folder) return TitleCode{std::move(game), false};

    Bytes code = game;
    // The game's folder, by the first image's id: an update's id is not the game's.
    const fs::path folder = mods_dir(*data_folder, image.program_id());
    if (auto path = find_code_file(folder, "code.bin")) {
        if (auto replacement = read_code_file(*path)) {
            // Shorter than the code set: most likely compressed the way the
            // ExeFS stores it. Not BLZ data after all: taken as it is.
            if (replacement->size() < expected_code_size(image.exheader)) {
                if (auto decompressed = orvane_fs::blz_decompress(*replacement))
                    *replacement = std::move(*decompressed);
            }
            code = std::move(*replacement);
            platform::log::info(log_target, "mods: the game's code is {}", path->string());
        }
    }
    apply_code_patch(code, folder, "code.ips", orvane_fs::apply_ips);
    apply_code_patch(code, folder, "code.bps", orvane_fs::apply_bps);

    const bool changed = code != game;
    return TitleCode{std::move(code), changed};
}

}  // namespace orvane_core::mods
