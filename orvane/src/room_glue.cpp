#include "orvane/room_glue.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "orvane/game.h"
#include "orvane/menu_actions.h"
#include "orvane_fs/cia.h"
#include "platform/file.h"
#include "platform/text.h"

namespace orvane {
namespace {

namespace room = orvane_core::room;

constexpr char room_lost_text[] = "The room closed, or the connection to it was lost.";
constexpr char not_a_game_text[] = "the host sent something that isn't a game";
constexpr char child_missing_text[] = "the game to download went missing";

bool still_receiving(const room::RoomConnection& connection) {
    return connection.shared && connection.shared->connected.load();
}

// Where received children are kept: the data folder's "dlp", else a folder
// of this run's own under the temporary folder that nobody else can write
// to or guess.
Result<std::filesystem::path> children_folder(const App& app) {
    std::error_code ec;
    if (app.data_folder) {
        std::filesystem::path folder = *app.data_folder / "dlp";
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(Error{fmt::format("could not create {}, {}", folder.string(), ec.message())});
        return folder;
    }
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(Error{fmt::format("there is no folder for temporary files, {}", ec.message())});
    std::string name = (temporary / "fennix-clash-dlp-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        return std::unexpected(Error{fmt::format("could not create {}, {}", name, std::strerror(errno))});
    }
    return std::filesystem::path(name);
}

// The child's bytes in "<title id>.cia"; its path.
Result<std::filesystem::path> write_child(const App& app, std::span<const std::uint8_t> child) {
    auto cia = orvane_fs::parse_cia(child);
    if (!cia) return std::unexpected(Error{not_a_game_text});
    auto folder = children_folder(app);
    if (!folder) return std::unexpected(folder.error());
    std::filesystem::path path = *folder / fmt::format("{:016X}.cia", cia->title_id);
    if (auto written = platform::write_file_atomic(path, child); !written) {
        return std::unexpected(Error{written.error().message});
    }
    return path;
}

// The host has begun its game: the child is written (or this computer's
// copy taken) and opened as that host's guest.
Result<void> start_child(App& app, download::Starting starting) {
    const std::optional<std::filesystem::path> local = std::exchange(app.dlp_local_child, std::nullopt);
    std::filesystem::path path;
    if (starting.child) {
        auto written = write_child(app, *starting.child);
        if (!written) return std::unexpected(written.error());
        path = std::move(*written);
    } else if (local) {
        path = *local;
    } else {
        return std::unexpected(Error{child_missing_text});
    }
    std::array<std::uint8_t, 16> host{};
    std::copy(starting.host.bytes.begin(), starting.host.bytes.end(), host.begin());
    std::copy(starting.passphrase.begin(), starting.passphrase.end(), host.begin() + starting.host.bytes.size());
    app.dlp_child_host = host;
    if (auto opened = open_game(app, path); !opened) {
        app.dlp_child_host.reset();
        return opened;
    }
    return {};
}

// The guest says goodbye to a host it is in a session with.
void drop_guest(App& app) {
    if (app.dlp_guest) dlp_guest_leave(*app.dlp_guest);
    app.dlp_guest.reset();
}

}  // namespace

void connect_to_room(App& app, const std::string& address) {
    const std::string password = app.menus.room_password;
    const std::string nickname = short_nickname(app.settings.nickname);
    auto joined = app.calls.join_room(platform::trim_white_space(address), nickname, password);
    if (!joined) {
        app.menus.notice = fmt::format("Could not join the room, {}.", joined.error().message);
        return;
    }
    // A guest of the room left behind would listen to nobody.
    drop_guest(app);
    app.room.reset();
    app.room = std::move(*joined);
    attach_room(app);
}

void attach_room(App& app) {
    if (!app.game || !app.game->machine) return;
    std::optional<room::RoomLink> link;
    if (app.room) link = app.calls.room_clear_received(*app.room);
    app.game->machine->room_link.reset();
    app.game->machine->room_link = std::move(link);
    // The member list shows what this computer plays; a send that fails
    // changes nothing else.
    if (app.room) app.room->sender.send(room::member::Playing{app.game->display_name});
}

void leave_room(App& app) {
    drop_guest(app);
    app.room.reset();
    app.room_host.reset();
    if (app.game && app.game->machine) app.game->machine->room_link.reset();
}

void pump_room(App& app) {
    if (app.room && !still_receiving(*app.room)) {
        leave_room(app);
        app.menus.notice = room_lost_text;
    }
    if (!app.room || app.game) {
        drop_guest(app);
        return;
    }
    if (!app.dlp_guest) app.dlp_guest = new_download_guest(app.calls.room_clear_received(*app.room), *app.calls.clock);
    app.calls.dlp_guest_poll(*app.dlp_guest);
    auto& session = app.dlp_guest->session;
    if (!session) return;
    if (auto* failed = std::get_if<download::Failed>(&session->state)) {
        app.menus.notice = fmt::format("Download Play stopped, {}.", failed->text);
        app.dlp_local_child.reset();
        session.reset();
    } else if (auto* starting = std::get_if<download::Starting>(&session->state)) {
        download::Starting taken = std::move(*starting);
        session.reset();
        // Opening the game drops the guest, so nothing of it is held here.
        if (auto started = start_child(app, std::move(taken)); !started) {
            app.menus.notice = fmt::format("Download Play could not start the game, {}.", started.error().message);
        }
    }
}

}  // namespace orvane
