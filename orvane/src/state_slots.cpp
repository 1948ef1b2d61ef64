/*
 * Saves and loads the running game's numbered state slots, and records its input or plays it back,
 * with the files kept in the data folder by title id. Paths are worked out anew from the App on
 * each use, and there is none without a titled game and a data folder. Recording and playback both
 * reopen the game: one of record_to and replay_from is set and the other cleared before open_game,
 * and the one set is cleared again if opening fails. Success shows as a toast, failure as a notice
 * in the menus.
 */
#include "orvane/state_slots.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "orvane/data_folder.h"
#include "orvane/frame_input.h"
#include "orvane/game.h"
#include "platform/file.h"
#include "platform/log.h"

namespace orvane {
namespace {

constexpr char log_target[] = "orvane";

// A game can be there without a machine, and a machine without a title, so each step is tested
// before the next is followed.
std::optional<std::uint64_t> running_title(const App& app) {
    if (!app.game || !app.game->machine || !app.game->machine->title) return std::nullopt;
    return app.game->machine->title->program_id();
}

// There is room for one toast, so a new one replaces the last and starts its time afresh.
void toast(App& app, std::string text) { app.menus.toast = {std::move(text), shell_now(app)}; }

// "12.3ms", "850.0µs", "1.20s".
std::string duration_text(std::chrono::nanoseconds taken) {
    // The unit is chosen before rounding. 12,300,000 ns is below 1e9 and at least 1e6, so it is
    // divided by 1e6 and gives "12.3ms"; 850,000 ns falls through to "850.0µs".
    const double ns = static_cast<double>(taken.count());
    if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.1f}ms", ns / 1e6);
    return fmt::format("{:.1f}µs", ns / 1e3);
}

// The start must be an earlier reading of this same clock, as the subtraction is unsigned.
std::chrono::nanoseconds since(const App& app, std::uint64_t start_ns) {
    return std::chrono::nanoseconds(app.calls.clock->monotonic_ns() - start_ns);
}

// The path as it stands, links not followed; whether it exists at all.
std::optional<std::filesystem::file_status> status_of(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    // A path that cannot be examined is treated like a missing one. A link whose target is gone
    // still counts as existing, because the link itself is looked at.
    if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    return status;
}

Result<void> create_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Only the error code tells of failure. Folders that exist already set none, so saving a
    // second time passes here.
    if (ec) return std::unexpected(Error{fmt::format("could not create {}, {}", folder.string(), ec.message())});
    return {};
}

}  // namespace

std::optional<std::filesystem::path> state_slot_path(const App& app, std::uint8_t slot) {
    const auto title = running_title(app);
    if (!title || !app.data_folder) return std::nullopt;
    // For id 0xABC and slot 3 this gives states/0000000000000ABC/3.state under the data folder.
    return *app.data_folder / "states" / fmt::format("{:016X}", *title) / fmt::format("{}.state", slot);
}

std::optional<std::filesystem::path> replay_path(const App& app) {
    const auto title = running_title(app);
    if (!title || !app.data_folder) return std::nullopt;
    // There is one file name for each title, so a new recording takes the place of the last.
    return replays_folder(*app.data_folder, *title) / "latest.replay";
}

Result<void> write_slot_file(const std::filesystem::path& slot, std::span<const std::uint8_t> bytes, SyncFile sync) {
    auto written = platform::write_file_atomic(slot, bytes, platform::AtomicWrite{"state.new", sync});
    if (!written) return std::unexpected(Error{std::move(written.error().message)});
    return {};
}

void save_state_slot(App& app) {
    const std::uint8_t slot = app.menus.slot;
    const auto path = state_slot_path(app, slot);
    if (!path || !app.game) return;
    const std::uint64_t started = app.calls.clock->monotonic_ns();
    // The lambda gathers three steps that can fail into one result. The image is taken first, so a
    // machine that cannot be saved leaves the folders and the old slot file untouched.
    auto saved = [&]() -> Result<void> {
        auto bytes = app.calls.save_state(*app.game->machine);
        if (!bytes) return std::unexpected(bytes.error());
        if (auto made = create_folders(path->parent_path()); !made) return made;
        return write_slot_file(*path, *bytes);
    }();
    if (saved) {
        platform::log::info(log_target, "saved the state to {} in {}", path->string(),
                            duration_text(since(app, started)));
        toast(app, fmt::format("Saved to slot {}", slot));
    } else {
        app.menus.notice = fmt::format("The state could not be saved, {}", saved.error().message);
    }
    // The time spent saving is not made up.
    app.frame_deadline = shell_now(app);
}

void load_state_slot(App& app) {
    const std::uint8_t slot = app.menus.slot;
    const auto path = state_slot_path(app, slot);
    if (!path || !app.game) return;
    // Asked before reading, so that an empty slot gets a message of its own instead of a read
    // error.
    if (!status_of(*path)) {
        app.menus.notice = fmt::format("Slot {} has no state saved.", slot);
    } else if (auto bytes = platform::read_regular_file(*path, max_state_file_size); !bytes) {
        app.menus.notice = fmt::format("The state could not be read, {}", bytes.error().message);
    } else if (auto loaded = app.calls.load_state(*app.game->machine, *bytes); !loaded) {
        app.menus.notice = fmt::format("The state could not be loaded, {}.", loaded.error().message);
    } else {
        platform::log::info(log_target, "loaded the state from {}", path->string());
        toast(app, fmt::format("Loaded slot {}", slot));
        // Only a load that worked closes the menu; after a failure it stays as it was, beside the
        // notice.
        app.menus.menu_open = false;
        // Sound still queued was made before the load and does not belong to the restored state.
        if (app.audio) app.calls.clear_audio(*app.audio);
    }
    // As after saving, the pace starts again from now, also when the load failed.
    app.frame_deadline = shell_now(app);
}

void start_recording(App& app) {
    if (!app.game) return;
    // Copied, so that the path does not depend on the current game once open_game works on the
    // App.
    const std::filesystem::path dump = app.game->dump;
    const auto path = replay_path(app);
    if (!path) {
        app.menus.notice = "Match recording needs the application's data folder.";
        return;
    }
    if (auto made = create_folders(path->parent_path()); !made) {
        app.menus.notice = fmt::format("The recordings folder can't be created: {}", made.error().message);
        return;
    }
    // The recording replaces a file of the player's, never what a folder,
    // a FIFO or a link stands for.
    if (auto status = status_of(*path); status && status->type() != std::filesystem::file_type::regular) {
        app.menus.notice = fmt::format("The recordings folder can't be created: {} is not a regular file", path->string());
        return;
    }
    app.record_to = *path;
    app.replay_from.reset();
    if (auto opened = open_game(app, dump); !opened) {
        // Taken back so that a later open does not find the request still standing.
        app.record_to.reset();
        app.menus.notice = fmt::format("The match recording couldn't start: {}", opened.error().message);
        return;
    }
    toast(app, "Recording match — F6 stops and saves");
}

void finish_recording(App& app) {
    if (!app.game || !app.game->recording) {
        app.menus.notice = "There isn't a match being recorded.";
        return;
    }
    // Must come before the reset below, since finishing works on the recording the game still
    // holds.
    auto finished = app.calls.finish_input_recording(*app.game);
    // The machine records no more, whatever the outcome.
    app.game->recording.reset();
    if (finished) {
        toast(app, "Match recording saved");
    } else {
        app.menus.notice = fmt::format("The match recording couldn't be finished: {}", finished.error().message);
    }
}

void toggle_recording(App& app) {
    if (app.game && app.game->recording) {
        finish_recording(app);
    } else {
        start_recording(app);
    }
}

void play_last_match(App& app) {
    if (!app.game) return;
    if (app.game->replay) {
        // Dropping the replay does not reopen the game. The machine stays where the playback had
        // brought it, paused and with the menu open.
        app.game->replay.reset();
        app.paused = true;
        app.menus.menu_open = true;
        toast(app, "Replay stopped");
        return;
    }
    if (app.game->recording) {
        // The file about to be played is the one being recorded, so it is finished first. If
        // finishing fails, its notice is set and playback is still tried.
        finish_recording(app);
        if (!app.game) return;
    }
    const std::filesystem::path dump = app.game->dump;
    const auto path = replay_path(app);
    if (!path) {
        app.menus.notice = "Replay playback needs the application's data folder.";
        return;
    }
    // A folder or a link under this name is answered like a missing file.
    if (auto status = status_of(*path); !status || status->type() != std::filesystem::file_type::regular) {
        app.menus.notice = "There is no recorded match to replay yet.";
        return;
    }
    app.record_to.reset();
    app.replay_from = *path;
    if (auto opened = open_game(app, dump); !opened) {
        app.replay_from.reset();
        app.menus.notice = fmt::format("The match replay couldn't start: {}", opened.error().message);
        return;
    }
    toast(app, "Playing back the last match — F7 restarts it");
}

}  // namespace orvane
