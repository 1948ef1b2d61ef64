#include "orvane/settings/file.h"

#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "orvane/settings/compare.h"
#include "orvane/settings/document.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/log.h"

namespace orvane::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "orvane::settings";

// Links are followed at most this many times, as the kernel does, so a loop
// of links ends in an error.
constexpr int max_link_hops = 40;

// The platform's file errors read "could not read <path>, <cause>"; inside a
// message that names the file already, the cause alone reads better.
std::string cause_of(const platform::Error& error, std::string_view action, const fs::path& path) {
    if (!error.cause.empty()) return error.cause;
    std::string prefix = fmt::format("could not {} {}, ", action, path.string());
    if (error.message.starts_with(prefix)) return error.message.substr(prefix.size());
    return error.message;
}

// The file that writing to `path` replaces: the end of the chain of symbolic
// links starting at `path` (relative links count from the link's folder),
// so that a link the player made stays a link.
Result<fs::path> link_target(const fs::path& path) {
    fs::path current = path;
    for (int hop = 0; hop < max_link_hops; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
        fs::path next = fs::read_symlink(current, ec);
        if (ec) return std::unexpected(Error{fmt::format("link {}, {}", current.string(), ec.message())});
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return std::unexpected(Error{fmt::format("link {}, too many levels of symbolic links", path.string())});
}

Result<void> make_parent(const fs::path& file) {
    fs::path parent = file.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(Error{fmt::format("could not create the folder {}, {}", parent.string(), ec.message())});
    return {};
}

// Replaces the whole file at `path` (or the file a link there names) through
// "<file>.new", synced and renamed, making missing folders first.
Result<void> replace_file(const fs::path& path, std::string_view bytes) {
    auto target = link_target(path);
    if (!target) return std::unexpected(target.error());
    // A folder, a pipe or a device there is no settings file: renaming over
    // it would destroy it (or fail half-way), so nothing is written.
    std::error_code ec;
    fs::file_status status = fs::symlink_status(*target, ec);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        return std::unexpected(Error{fmt::format("{}, not a regular file", target->string())});
    }
    if (auto made = make_parent(*target); !made) return made;
    if (auto written = platform::write_file_atomic(*target, bytes); !written) {
        return std::unexpected(Error{written.error().message});
    }
    return {};
}

// The one-time copy of the default file to the place the variable names.
void migrate(const fs::path& from, const fs::path& to) {
    auto failed = [&](std::string_view cause) {
        platform::log::warn(log_target, "could not migrate settings from {} to {}, {}", from.string(), to.string(), cause);
    };
    auto bytes = platform::read_text_file(from);
    if (!bytes) return failed(bytes.error().message);
    // Through a temporary file like every save: a crash mid-copy must not
    // leave a half file that the next start would take for the settings.
    if (auto copied = replace_file(to, *bytes); !copied) failed(copied.error().message);
}

// Keeps an unusable file as its bad copy (replacing an older one, whole or
// not at all) and says so. The warning is given whether or not the copy
// worked: the next save replaces the file, and the player should know.
void keep_aside(const fs::path& path, const std::string* bytes, std::string_view cause) {
    fs::path bad = bad_copy_path(path);
    if (bytes != nullptr) {
        (void)platform::write_file_atomic(bad, *bytes);
    } else {
        // The file could not be read; a copy may still get further than we did.
        std::error_code ec;
        fs::copy_file(path, bad, fs::copy_options::overwrite_existing, ec);
    }
    platform::log::warn(log_target, "could not read {}, {}, using the defaults, it is kept as {}", path.string(), cause,
                        bad.string());
}

}  // namespace

std::optional<fs::path> default_settings_path() {
    auto folder = platform::app_data_dir();
    if (!folder) return std::nullopt;
    return *folder / "fennix-clash" / "settings.toml";
}

std::optional<fs::path> settings_path() {
    auto chosen_text = platform::env_var_nonempty(settings_path_variable);
    if (!chosen_text) return default_settings_path();
    fs::path chosen(*chosen_text);
    std::error_code ec;
    // Whatever it is, once something is there it is the player's choice.
    if (fs::exists(fs::status(chosen, ec))) return chosen;
    auto fallback = default_settings_path();
    if (!fallback || paths_equal(*fallback, chosen)) return chosen;
    // Only a plain file is carried over; a link or a folder is not.
    if (!fs::is_regular_file(fs::symlink_status(*fallback, ec))) return chosen;
    migrate(*fallback, chosen);
    return chosen;
}

fs::path bad_copy_path(const fs::path& settings_file) {
    fs::path bad = settings_file;
    bad.replace_extension("toml.bad");
    return bad;
}

Settings load_settings() {
    auto path = settings_path();
    if (!path) return default_settings();
    std::error_code ec;
    // Missing, a folder, or something that is no plain file (a pipe would
    // block the start): nothing to keep aside, nothing to say.
    if (!fs::is_regular_file(fs::status(*path, ec))) return default_settings();
    auto bytes = platform::read_text_file(*path);
    if (!bytes) {
        // Gone since the look above: as missing.
        if (!fs::exists(fs::status(*path, ec))) return default_settings();
        keep_aside(*path, nullptr, cause_of(bytes.error(), "read", *path));
        return default_settings();
    }
    // Text that is not UTF-8 fails here too, with the offending byte's place.
    auto settings = read_settings_text(*bytes);
    if (!settings) {
        keep_aside(*path, &*bytes, settings.error().message);
        return default_settings();
    }
    return std::move(*settings);
}

Result<std::optional<fs::path>> save_settings(const Settings& settings) {
    auto path = settings_path();
    if (!path) return std::optional<fs::path>{};
    auto failed = [&](const Error& error) {
        platform::log::warn(log_target, "could not save the settings to {}, {}", path->string(), error.message);
        return std::unexpected(error);
    };
    auto text = serialize_settings(settings);
    if (!text) return failed(text.error());
    if (auto written = replace_file(*path, *text); !written) return failed(written.error());
    return path;
}

}  // namespace orvane::settings
