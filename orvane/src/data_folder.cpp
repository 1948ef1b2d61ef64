/*
 * Finds and fills the places where the program keeps its data. It picks the data root, builds a
 * title's replay path, shows a folder in the desktop's file manager and brings in saves from a
 * "user" folder under a given folder. That last step copies into a staging folder first and
 * renames it at the end, so the final name appears once the copy is complete.
 */
#include "orvane/data_folder.h"

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/log.h"
#include "platform/process.h"

namespace orvane {
namespace {
constexpr char log_target[] = "orvane";
}

std::optional<std::filesystem::path> data_folder(const std::optional<std::filesystem::path>& given) {
    if (given) return *given;
    if (auto base = platform::app_data_dir()) return *base / "fennix-clash";
    return std::nullopt;
}

// The id becomes 16 uppercase hex digits with leading zeros, so 0x1F gives the folder
// 000000000000001F.
std::filesystem::path replays_folder(const std::filesystem::path& data, std::uint64_t title_id) {
    return data / "replays" / fmt::format("{:016X}", title_id);
}

void open_folder(const std::filesystem::path& path) {
    // An absolute path never starts with "-", so the file manager cannot take
    // it for an option.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    auto started = platform::spawn_detached({"xdg-open", absolute.string()});
    if (!started) platform::log::warn(log_target, "showing {}: {}", path.string(), started.error().message);
}

// Recurses into subfolders and stops at the first error, leaving what was copied so far in place.
// The caller has to clear it away.
Result<void> copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::create_directories(to, ec);
    if (ec) return std::unexpected(Error{fmt::format("could not create {}, {}", to.string(), ec.message())});
    std::filesystem::directory_iterator it(from, ec);
    if (ec) return std::unexpected(Error{fmt::format("could not read {}, {}", from.string(), ec.message())});
    for (const auto& entry : it) {
        const auto source = entry.path();
        const auto target = to / source.filename();
        // This status does not follow links, so a link to a folder is not recursed into and a link
        // to its own parent cannot cause endless descent. Such a link fails the regular file test
        // below instead.
        auto own = entry.symlink_status(ec);
        if (ec) return std::unexpected(Error{fmt::format("could not read {}, {}", source.string(), ec.message())});
        if (std::filesystem::is_directory(own)) {
            if (auto copied = copy_folder(source, target); !copied) return copied;
            continue;
        }
        // Links are followed to what they name; only regular files are copied.
        auto named = entry.status(ec);
        if (ec || !std::filesystem::is_regular_file(named)) {
            return std::unexpected(Error{fmt::format("could not copy {}, it is not a file or a folder", source.string())});
        }
        std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(Error{fmt::format("could not copy {}, {}", source.string(), ec.message())});
    }
    return {};
}

void move_old_saves(const std::filesystem::path& data, const std::filesystem::path& current_folder) {
    std::error_code ec;
    const auto destination = data / "user";
    // Whatever already has the final name, even a dangling link, ends the move here, so saves in
    // use are not overwritten.
    if (std::filesystem::exists(std::filesystem::symlink_status(destination, ec))) return;
    const auto source = current_folder / "user";
    if (!std::filesystem::is_directory(source, ec)) return;

    const auto staging = data / "user.copying";
    auto fail = [&](std::string_view why) {
        platform::log::warn(log_target, "could not copy the saves in ./user to {}, {}", destination.string(), why);
    };
    // Leftovers of an interrupted copy would otherwise mix with the new one. A missing staging
    // folder is no error.
    std::filesystem::remove_all(staging, ec);
    if (ec) return fail(fmt::format("could not remove {}, {}", staging.string(), ec.message()));
    if (auto copied = copy_folder(source, staging); !copied) {
        std::filesystem::remove_all(staging, ec);
        return fail(copied.error().message);
    }
    std::filesystem::rename(staging, destination, ec);
    if (ec) return fail(fmt::format("could not rename {}, {}", staging.string(), ec.message()));
    platform::log::info(log_target, "copied the saves in ./user to {}, the old ones stay as they were",
                        destination.string());
}

}  // namespace orvane
