// Where a booting title's 3GX plugin is looked for: the path plg:ldr was
// given, the CTGP-7 plugin, the title's own plugin folders, then the
// default plugin, each in the SD card's and the data folder's plugin
// folders.
#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/machine.h"
#include "orvane_core/plugin_3gx_loader.h"
#include "orvane_core/services/host_archive.h"
#include "platform/log.h"

namespace orvane_core::plugin_3gx_loader {

namespace {

namespace fs = std::filesystem;

// Status queries follow links; an entry whose status can't be read is not
// a file. Only regular files are read, so a FIFO can't stall the boot.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool has_3gx_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "3gx";
}

struct Search {
    Machine& machine;
    const orvane_fs::RomImage& image;
    std::uint32_t entry;

    // Loads the file when it is one; a failure is logged with `what` ("3GX
    // plugin {} was not loaded: {}").
    bool try_load(const fs::path& path, std::string_view what) {
        if (!is_file(path)) return false;
        auto loaded = load_3gx_plugin(machine, image, entry, path, false);
        if (loaded) return true;
        platform::log::warn(log_target, "{} {} was not loaded: {}", what, path.string(), to_string(loaded.error()));
        return false;
    }
};

// Stage 1's candidates, in path order without repeats; none when the path
// would leave the two folders.
std::optional<std::vector<fs::path>> configured_candidates(std::string_view configured, const fs::path& sdmc,
                                                           const fs::path& data,
                                                           const std::array<fs::path, 4>& folders) {
    auto in_sdmc = services::host_archive::resolve_archive_path(sdmc, configured);
    auto in_data = services::host_archive::resolve_archive_path(data, configured);
    auto alone = services::host_archive::resolve_archive_path(fs::path{}, configured);
    if (!in_sdmc || !in_data || !alone) return std::nullopt;
    std::vector<fs::path> candidates{*in_sdmc, *in_data};
    if (alone->has_filename()) {
        for (const fs::path& folder : folders) candidates.push_back(folder / alone->filename());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

std::vector<fs::path> title_plugins(const std::array<fs::path, 4>& folders, std::uint64_t title_id) {
    std::vector<fs::path> found;
    const std::string name = fmt::format("{:016X}", title_id);
    for (const fs::path& folder : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(folder / name, ec), end; !ec && it != end; it.increment(ec)) {
            if (has_3gx_extension(it->path()) && is_file(it->path())) found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

std::optional<std::uint32_t> find_3gx_plugin(Machine& machine, const orvane_fs::RomImage& image,
                                             std::uint32_t entry) {
    services::PluginLoaderState& state = machine.plugin_loader;
    const std::uint64_t title_id = image.program_id();
    // 1. Games, their demos and their New 3DS forms only.
    if (!machine.config.plugins_3gx_enabled || !state.enabled || state.loaded ||
        (title_id & 0xFFFFFFED00000000) != 0x0004000000000000 || !machine.config.data_folder) {
        return std::nullopt;
    }

    // 2.
    const fs::path sdmc = services::host_archive::sdmc_root(machine.fs.user_folder);
    const fs::path& data = *machine.config.data_folder;
    const std::array<fs::path, 4> folders{sdmc / "luma" / "plugins", sdmc / "plugins", data / "luma" / "plugins",
                                          data / "plugins"};
    Search search{machine, image, entry};

    // 3. The configured plugin, used once.
    const auto title_low = static_cast<std::uint32_t>(title_id);
    if (state.load_parameters_set && (state.title_low_id == 0 || state.title_low_id == title_low) &&
        !state.load_path.empty()) {
        const auto candidates = configured_candidates(state.load_path, sdmc, data, folders);
        if (!candidates) {
            platform::log::warn(log_target,
                                "configured 3GX plugin {} was not loaded: the path leaves the SD card and data folders",
                                state.load_path);
        } else {
            for (const fs::path& path : *candidates) {
                if (search.try_load(path, "configured 3GX plugin")) {
                    state.load_parameters_set = false;
                    return bootloader_address;
                }
            }
        }
    }

    // 4.
    for (const fs::path& root : {sdmc, data}) {
        if (search.try_load(root / "CTGP-7" / "resources" / "CTGP-7.3gx", "CTGP-7 plugin")) return bootloader_address;
    }

    // 5.
    for (const fs::path& path : title_plugins(folders, title_id)) {
        if (search.try_load(path, "3GX plugin")) return bootloader_address;
    }

    // 6.
    for (const fs::path& folder : folders) {
        if (search.try_load(folder / "default.3gx", "default 3GX plugin")) return bootloader_address;
    }
    return std::nullopt;
}

}  // namespace orvane_core::plugin_3gx_loader
