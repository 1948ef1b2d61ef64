/*
 * Opens a title and gives the boot code what it needs from the App. open_game closes the old game,
 * checks the title, works out the settings for it and runs boot_title with an AppBootShell.
 * Through that shell the boot reads the configuration and library, takes pending requests, and
 * installs the finished game in the App. The effective settings must be in place before the boot,
 * because the shell builds the machine's configuration from them.
 */
#include "orvane/game.h"

#include <algorithm>

#include "orvane/enhancements.h"
#include "orvane/frame_input.h"
#include "orvane/library/companions.h"
#include "orvane/library/smdh.h"
#include "orvane/lifecycle.h"
#include "orvane/room_glue.h"
#include "orvane/settings/per_game.h"
#include "orvane_core/hints.h"
#include "orvane_core/loader/boot.h"
#include "orvane_fs/cia.h"
#include "orvane_fs/open_dump.h"
#include "platform/text.h"

namespace orvane {
namespace {

// The first `count` characters of valid UTF-8.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        // One step takes a lead byte and the continuation bytes after it, which have the form
        // 10xxxxxx. For C3 A9 the first byte is counted and the second joins it, so a character is
        // not cut in half.
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

}  // namespace

// Combines the settings with the command line, which wins where it names a choice: the interpreter
// flag turns recompiled code off, and a given rasterizer overrides the setting.
orvane_core::MachineConfig machine_config_from_settings(const App& app, const settings::Settings& s) {
    orvane_core::MachineConfig config = orvane_core::default_machine_config();
    // Invalid bytes are replaced first, since the cut needs valid UTF-8. Trimming before the cut
    // keeps leading spaces from using up the ten characters.
    std::string name = first_characters(platform::trim_white_space(platform::utf8_lossy(s.nickname)), 10);
    config.user_name = name.empty() ? "Player" : name;
    config.console_id = s.console_id;
    config.language = static_cast<std::uint8_t>(s.language);
    // The depth is a percentage capped at 100, so 50 gives 0.5 and 150 gives 1.0. With stereo off
    // it is 0 whatever the slider says.
    config.depth_3d = s.stereo == settings::StereoMode::Off ? 0.0f : static_cast<float>(std::min(s.depth_3d, 100u)) / 100.0f;
    config.new_3ds = app.command_line.new3ds;
    config.recompiled = !app.command_line.interpreter && s.recompiled;
    if (config.recompiled && app.command_line.recompiled) config.recompiled_path = *app.command_line.recompiled;
    config.hardware_rasterizer = app.command_line.rasterizer
                                     ? *app.command_line.rasterizer == cli::RasterizerChoice::Hardware
                                     : s.hardware_rasterizer;
    config.resolution = s.resolution;
    config.mods_enabled = s.mods_enabled;
    config.plugins_3gx_enabled = s.plugins_3gx_enabled;
    config.texture_packs = s.texture_packs;
    config.frame_interpolation = s.frame_interpolation;
    config.enhancements = enhancements_by_title(s.enhancements);
    config.data_folder = app.data_folder;
    config.load_hints = orvane_core::hints::load_interpreted_hints;
    // The hardware rasterizer draws on the presenter's device when it shares it.
    if (app.presenter) config.shared_device = present::shared_device(*app.presenter);
    return config;
}

// The old game and any download session end before the new title is checked, so a failed open
// leaves no game running.
Result<void> open_game(App& app, const std::filesystem::path& dump) {
    app.game.reset();
    if (app.audio) app.calls.clear_audio(*app.audio);
    if (app.dlp_guest) dlp_guest_leave(*app.dlp_guest);
    app.dlp_guest.reset();

    std::optional<std::uint64_t> title;
    if (auto image = orvane_fs::open_dump_mapped(dump)) title = image->program_id();
    // The launch parameter must still be set here, because it is what allows a download child. The
    // boot takes it later through take_launch_parameter.
    if (title && !supported_title(*title, app.dlp_child_host.has_value())) {
        return std::unexpected(Error{unsupported_release_text});
    }
    app.effective_settings = settings::effective_settings(app.settings, title);
    AppBootShell shell(app);
    auto booted = orvane_core::loader::boot_title(shell, dump);
    // After a failed boot the title's own settings are dropped for the general ones, before the
    // window is fitted.
    if (!booted) app.effective_settings = app.settings;
    fit_window(app);
    if (!booted) return std::unexpected(Error{booted.error().message});
    return {};
}

// A listed id is accepted directly. A download child is accepted only when the caller allows it
// and the application with the same lower half is listed.
bool supported_title(std::uint64_t title_id, bool download_child) {
    const auto is = [](std::uint64_t id) {
        return std::find(std::begin(supported_titles), std::end(supported_titles), id) != std::end(supported_titles);
    };
    if (is(title_id)) return true;
    // The upper half is swapped for the application one: a child whose lower half is 00012300 is
    // looked up as 0004000000012300.
    constexpr std::uint64_t application_high = std::uint64_t{0x00040000} << 32;
    return download_child && (title_id >> 32) == orvane_fs::title_high_dlp_child &&
           is(application_high | (title_id & 0xFFFFFFFF));
}

orvane_core::MachineConfig AppBootShell::machine_config_from_settings() {
    // The qualified name is needed, because inside the class the plain name finds this method and
    // not the free function. The attach methods below do the same.
    return orvane::machine_config_from_settings(app_, app_.effective_settings);
}

namespace {

// Only the paths are passed on. A companion that was not found leaves its field as it was built.
orvane_core::loader::CompanionDumps boot_companions(const library::CompanionDumps& found) {
    orvane_core::loader::CompanionDumps dumps;
    if (found.update) dumps.update = found.update->path;
    for (const library::CompanionDump& dlc : found.dlc) dumps.dlc.push_back(dlc.path);
    if (found.download_play) dumps.dlp_child = found.download_play->path;
    return dumps;
}

}  // namespace

std::vector<orvane_core::loader::BootLibraryEntry> AppBootShell::library_entries() {
    std::vector<orvane_core::loader::BootLibraryEntry> entries;
    entries.reserve(app_.library.entries.size());
    for (const library::LibraryEntry& entry : app_.library.entries) {
        entries.push_back({entry.path, entry.title,
                           boot_companions({entry.dlc, entry.update, entry.download_play})});
    }
    return entries;
}

// An empty result means the search itself gave nothing, which differs from a result with no
// companions in it.
std::optional<orvane_core::loader::CompanionDumps> AppBootShell::find_companion_dumps(
    const std::filesystem::path& dump) {
    auto found = library::find_companion_dumps(dump);
    if (!found) return std::nullopt;
    return boot_companions(*found);
}

std::optional<orvane_core::loader::SmdhTitles> AppBootShell::read_smdh(std::span<const std::uint8_t> icon) {
    auto info = library::read_smdh(icon);
    if (!info) return std::nullopt;
    return orvane_core::loader::SmdhTitles{.short_title = std::move(info->title), .publisher = std::move(info->publisher)};
}

// The exchange hands the request over once and clears it, so the next title does not start
// recording to the same path. The replay and launch parameter below work the same way.
std::optional<std::filesystem::path> AppBootShell::take_pending_recording() {
    return std::exchange(app_.record_to, std::nullopt);
}

std::optional<std::filesystem::path> AppBootShell::take_pending_replay() {
    return std::exchange(app_.replay_from, std::nullopt);
}

std::optional<std::array<std::uint8_t, 16>> AppBootShell::take_launch_parameter() {
    return std::exchange(app_.dlp_child_host, std::nullopt);
}

void AppBootShell::install_running_game(orvane_core::loader::RunningGame game) {
    // Destroys the old game before the new one moves in. Assigning straight over it would move the
    // parts in while the old game still existed.
    app_.game.reset();
    app_.game = std::move(game);
}

void AppBootShell::forget_capture_sources() {
    app_.attached_camera.reset();
    app_.attached_microphone.reset();
}

void AppBootShell::attach_camera(orvane_core::Machine&) { orvane::attach_camera(app_); }

void AppBootShell::attach_microphone(orvane_core::Machine&) { orvane::attach_microphone(app_); }

void AppBootShell::attach_room(orvane_core::Machine&) { orvane::attach_room(app_); }

// Closes the menus, lifts a pause and drops held input, so nothing from the last game holds the
// new one or presses its buttons.
void AppBootShell::reset_play_state() {
    app_.menus.menu_open = false;
    app_.menus.bindings_open = false;
    app_.menus.settings_open = false;
    app_.menus.menu_text.reset();
    app_.paused = false;
    app_.advance_one_frame = false;
    clear_input(app_.input);
    // Booting takes time, and restarting the deadline keeps frame_step from treating that time as
    // frames to catch up.
    app_.frame_deadline = shell_now(app_);
}

}  // namespace orvane
