/*
 * Builds what the menus show from the state of the app, then carries out what the player chose.
 * run_menus gathers the views, runs the GUI pass, moves the chosen actions out and gives them one
 * by one to run_menu_action after the views are gone. That function picks a branch by the action's
 * type and calls a helper here, a lifecycle function or a hook in app.calls. The helpers fetch the
 * machine from App afresh each time, because an earlier action of the same frame may have closed
 * the game. Texts for the player go to app.menus.notice, where a later one replaces an earlier
 * one.
 */
#include "orvane/menu_actions.h"

#include <algorithm>
#include <initializer_list>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "orvane/app.h"
#include "orvane/data_folder.h"
#include "orvane/download_guest.h"
#include "orvane/frame_input.h"
#include "orvane/game.h"
#include "orvane/library/smdh.h"
#include "orvane/lifecycle.h"
#include "orvane/menus/frame.h"
#include "orvane/settings/file.h"
#include "orvane/window/gui.h"
#include "orvane_core/cheats/cheat_list.h"
#include "orvane_core/machine.h"
#include "orvane_core/mods.h"
#include "orvane_core/room/net_message.h"
#include "orvane_core/services/keyboard.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane {
namespace {

constexpr char log_target[] = "orvane";
constexpr char no_data_folder_text[] = "The application data folder isn't available on this system.";
constexpr char copied_report_text[] =
    "The game's details and the end of the log are copied. Paste them in your report and fill in what happens.";
constexpr char skipped_lines_text[] = "Some of those lines aren't codes like 00000000 00000000, the cheat skips them.";
constexpr std::size_t most_room_members = 16;
constexpr std::size_t nickname_characters = 10;
constexpr char pictures_filter[] = "Pictures";
const std::string picture_extensions[] = {"png", "jpg", "jpeg", "webp", "bmp"};

// Sixteen upper-case hex digits with leading zeros: 0x1A2B gives 0000000000001A2B. Folder names
// and the keys of settings.enhancements are both made here, so another format would no longer find
// what is already stored.
std::string tid16(std::uint64_t title_id) { return fmt::format("{:016X}", title_id); }

orvane_core::Machine* machine_of(App& app) { return app.game ? app.game->machine.get() : nullptr; }

// A machine without a title gives the same empty answer as no machine, so callers need only one
// test before they build a path for a title.
std::optional<std::uint64_t> title_of(const orvane_core::Machine* machine) {
    if (machine == nullptr || !machine->title) return std::nullopt;
    return machine->title->program_id();
}

// The folder with its missing parents; a failure names it and the cause.
Result<void> make_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The folder has to exist afterwards, so a path that turns out to be something else is an
    // error even when create_directories reported none.
    if (!ec && !std::filesystem::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return std::unexpected(Error{fmt::format("could not make {}, {}", folder.string(), ec.message())});
    return {};
}

// Makes the folder and shows it; a failure becomes the notice after `lead`.
void show_folder(App& app, const std::filesystem::path& folder, std::string_view lead) {
    if (auto made = make_folder(folder); !made) {
        app.menus.notice = fmt::format("{}{}", lead, made.error().message);
        return;
    }
    app.calls.open_folder(folder);
}

// The folder below the data folder of a title, or the notice that there is
// no data folder.
void show_data_subfolder(App& app, std::initializer_list<std::string_view> parts, std::uint64_t title_id,
                         std::string_view lead) {
    if (!app.data_folder) {
        app.menus.notice = no_data_folder_text;
        return;
    }
    // The parts are joined in order and the title's folder comes last: "user" and "savedata" with
    // title 0x1A2B give user/savedata/0000000000001A2B below the data folder.
    std::filesystem::path folder = *app.data_folder;
    for (std::string_view part : parts) folder /= std::filesystem::path(std::string(part));
    show_folder(app, folder / tid16(title_id), lead);
}

// The first `count` characters of valid UTF-8 (its bytes as they are when
// it is not).
std::string_view first_characters(std::string_view text, std::size_t count) {
    // Each round steps over one lead byte and the continuation bytes after it, so the cut never
    // splits a character: from "éa" a count of 1 keeps two bytes. Code points are counted, so a
    // combining mark counts as a character of its own. The result points into `text`.
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

// White space off both ends; of text that is no valid UTF-8, ASCII white
// space only.
std::string_view trimmed(std::string_view text) {
    // The result is a view into the caller's text and must not outlive it.
    if (platform::utf8_valid(text)) return platform::trim_white_space(text);
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Step 1 of a frame: the slot's age, only while the game menu is open.
std::optional<std::string> selected_slot_age(App& app, std::optional<std::uint64_t> title) {
    // Without a menu to show the age in, the file system is left alone.
    if (!app.menus.menu_open || !app.data_folder || !title) return std::nullopt;
    // The present time comes from the file clock, the one last_write_time counts in, so the two
    // can be subtracted.
    return slot_age(slot_file(*app.data_folder, *title, app.menus.slot), std::filesystem::file_time_type::clock::now());
}

// Asked for on every pass of run_menus. The error_code form keeps a file system error from
// throwing, and such an error counts as no match.
bool last_match_exists(App& app, std::optional<std::uint64_t> title) {
    if (!app.data_folder || !title) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(last_match_file(*app.data_folder, *title), ec);
}

// A copy of the running game's state for one pass. Having a runner is what counts as recompiled,
// and recording and replaying are told by whether their optionals hold a value.
std::optional<menus::RunningGame> running_view(App& app) {
    orvane_core::Machine* machine = machine_of(app);
    if (machine == nullptr) return std::nullopt;
    return menus::RunningGame{.title = app.game->display_name,
                              .fps = machine->emulated_fps,
                              .recompiled = machine->runner != nullptr,
                              .recording = app.game->recording.has_value(),
                              .replaying = app.game->replay.has_value()};
}

// The Download Play children the last library scan found, with their title ids.
std::vector<std::pair<std::filesystem::path, std::uint64_t>> library_children(const App& app) {
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> children;
    for (const library::CompanionDump& child : app.library.children) children.emplace_back(child.path, child.title_id);
    return children;
}

// Passed to list_download_offers as the way to read a title from an offer's SMDH bytes. Bytes that
// read_smdh turns down give no titles, and the decoded icon is dropped.
std::optional<orvane_core::loader::SmdhTitles> offer_titles(std::span<const std::uint8_t> smdh) {
    auto info = library::read_smdh(smdh);
    if (!info) return std::nullopt;
    return orvane_core::loader::SmdhTitles{.short_title = std::move(info->title), .publisher = std::move(info->publisher)};
}

// Empty unless a room is connected, its shared state exists and the multiplayer menu is open, so
// the member list is not copied for a menu that is closed.
std::optional<menus::RoomView> room_view(App& app) {
    if (!app.room || !app.menus.multiplayer_open || !app.room->shared) return std::nullopt;
    menus::RoomView view;
    view.name = app.room->shared->room;
    // One snapshot serves both the member list and the download offers, so the two agree within a
    // frame.
    const std::vector<orvane_core::room::RoomMember> members = orvane_core::room::room_member_snapshot(*app.room->shared);
    for (const auto& member : members) view.members.push_back({member.name, member.playing});
    // The port is filled in only while this app hosts an open room. For a guest it stays unset.
    if (app.room_host && app.room_host->open()) view.hosted_port = app.room_host->port();
    if (app.dlp_guest) {
        menus::DownloadPlayView play;
        play.offers = list_download_offers(app.dlp_guest->offers, library_children(app), members, offer_titles);
        if (auto status = download_status(*app.dlp_guest)) {
            play.status = status->text;
            // Only the downloading state carries a fraction, so the bar is hidden in the others
            // and its value is then 0.
            play.show_progress = status->progress.has_value();
            play.progress = status->progress.value_or(0.0f);
        }
        view.download_play = std::move(play);
    }
    return view;
}

// One view for each cheat, in the order of the machine's list. set_cheat takes an index into that
// same list, so an entry left out or moved here would make the index mean another cheat.
std::optional<std::vector<menus::CheatView>> cheats_view(App& app) {
    orvane_core::Machine* machine = machine_of(app);
    if (machine == nullptr || !app.menus.cheats_open) return std::nullopt;
    std::vector<menus::CheatView> views;
    views.reserve(machine->cheats.size());
    for (const auto& cheat : machine->cheats) {
        std::string note;
        for (const std::string& line : cheat.notes) {
            // The line feed goes between notes, with none at the end. It depends on the text so
            // far, so empty notes at the start leave no blank lines.
            if (!note.empty()) note += '\n';
            note += line;
        }
        views.push_back({cheat.name, std::move(note), cheat.on, cheat.enhancement});
    }
    return views;
}

// Gives end() when there are no enhancements. That is also the right place to insert, since the
// player's cheats then make up the whole list.
std::vector<orvane_core::cheats::Cheat>::iterator first_enhancement(std::vector<orvane_core::cheats::Cheat>& cheats) {
    return std::ranges::find_if(cheats, [](const auto& cheat) { return cheat.enhancement; });
}

// Hosts the room first and then joins it as an ordinary member over the local machine, using the
// same connect_to_room as JoinRoom.
void open_room(App& app) {
    const std::string name = new_room_name(app.settings.room_name, app.settings.nickname);
    const std::uint16_t port = app.settings.room_port;
    auto hosted = app.calls.host_room(port, name, app.menus.room_password, most_room_members);
    // A failure returns before the present host is touched, so a room that is already open stays
    // open.
    if (!hosted) {
        app.menus.notice = fmt::format("The room could not be opened on port {}, {}", port, hosted.error().message);
        return;
    }
    if (app.room_host) orvane_core::room::close_room(*app.room_host);
    app.room_host = std::move(*hosted);
    app.calls.connect_to_room(app, fmt::format("127.0.0.1:{}", port));
    // Without a connection the player would be hosting a room they are not in, so the new host is
    // closed again.
    if (!app.room) {
        orvane_core::room::close_room(*app.room_host);
        app.room_host.reset();
    }
}

// The index counts in the guest's list of offers. One past its end, or no guest at all, is
// ignored.
void join_download(App& app, std::uint64_t index) {
    if (!app.dlp_guest || index >= app.dlp_guest->offers.size()) return;
    const OfferEntry& offer = app.dlp_guest->offers[static_cast<std::size_t>(index)];
    const orvane_core::room::NodeInfo node =
        orvane_core::room::make_node_info(app.settings.console_id, short_nickname(app.settings.nickname));
    // The library's dump of the offered child, when it has one.
    app.dlp_local_child.reset();
    for (const library::CompanionDump& child : app.library.children) {
        if (child.title_id == offer.offer.child) app.dlp_local_child = child.path;
    }
    // The last argument tells the guest whether a dump of the child is at hand here. The path
    // itself stays in app.dlp_local_child.
    dlp_guest_join(*app.dlp_guest, offer.host, node, app.dlp_local_child.has_value());
}

// The switch takes effect in the machine's list at once, then is stored in one of two places: the
// player's cheats in the title's cheats file, the enhancements by name in the settings. An index
// past the end is ignored.
void set_cheat(App& app, std::uint64_t index, bool on) {
    orvane_core::Machine* machine = machine_of(app);
    if (machine == nullptr || index >= machine->cheats.size()) return;
    auto& cheat = machine->cheats[static_cast<std::size_t>(index)];
    cheat.on = on;
    platform::log::info(log_target, "{} {} {}", cheat.enhancement ? "enhancement" : "cheat", cheat.name,
                        on ? "on" : "off");
    if (!cheat.enhancement) {
        save_game_cheats(app);
        return;
    }
    std::vector<std::string>& names = app.settings.enhancements[tid16(title_of(machine).value_or(0))];
    // Erasing before adding keeps each name in the list once at most: with A and B on, switching A
    // on again gives B, A. Switching off is the erase alone.
    std::erase(names, cheat.name);
    if (on) names.push_back(cheat.name);
    (void)settings::save_settings(app.settings);  // a failure is logged there
}

void add_cheat(App& app, std::string_view name, std::string_view codes) {
    std::vector<std::string> lines;
    bool skipped = false;
    std::size_t read = 0;
    while (!codes.empty() && !skipped) {
        const auto end = codes.find('\n');
        // At the last line find gives npos: substr then takes all that is left and the next step
        // empties the text, which ends the loop. For "A\nB" the rounds read "A", then "B".
        const std::string_view raw = codes.substr(0, end);
        codes.remove_prefix(end == std::string_view::npos ? codes.size() : end + 1);
        const std::string_view line = trimmed(raw);
        if (line.empty()) continue;
        // Blank lines were passed over above, so they don't count towards the limit on lines. The
        // length is tested before the line is parsed.
        if (++read > most_cheat_lines || line.size() > most_cheat_line_characters ||
            !orvane_core::cheats::parse_code_line(line)) {
            skipped = true;
            break;
        }
        lines.emplace_back(line);
    }
    if (skipped) app.menus.notice = skipped_lines_text;
    orvane_core::Machine* machine = machine_of(app);
    if (machine == nullptr) return;
    auto& cheats = machine->cheats;
    const auto at = first_enhancement(cheats);
    std::string own(trimmed(name));
    // The number is the new cheat's place among the player's own: after two of them it is "Cheat
    // 3". It has to be worked out before the insert, which makes `at` invalid.
    if (own.empty()) own = fmt::format("Cheat {}", (at - cheats.begin()) + 1);
    // The list keeps the player's cheats before the built-in enhancements.
    cheats.insert(at, orvane_core::cheats::new_cheat(std::move(own), std::move(lines), {}));
    save_game_cheats(app);
}

// Reads the title's cheats file again and puts that in place of the player's cheats. The
// enhancements are carried over from the old list with their on or off state.
void reload_cheats(App& app) {
    orvane_core::Machine* machine = machine_of(app);
    const auto title = title_of(machine);
    if (!title || !app.data_folder) return;
    auto cheats = orvane_core::cheats::parse_cheats(orvane_core::cheats::cheats_file(*app.data_folder, *title));
    // They are added after the parsed cheats, which keeps the order first_enhancement depends on.
    // The old list is left with moved-out entries, so it must be replaced right after this loop.
    for (auto& cheat : machine->cheats) {
        if (cheat.enhancement) cheats.push_back(std::move(cheat));
    }
    machine->cheats = std::move(cheats);
}

void open_cheats_folder(App& app) {
    const auto title = title_of(machine_of(app));
    if (!title || !app.data_folder) return;
    show_folder(app, orvane_core::cheats::cheats_file(*app.data_folder, *title).parent_path(),
                "The cheats folder can't be made: ");
}

void open_mods_folder(App& app, std::uint64_t title_id) {
    if (!app.data_folder) return;
    const std::filesystem::path folder = orvane_core::mods::mods_dir(*app.data_folder, title_id);
    // Making the two subfolders also makes the title's folder above them, so it exists by the time
    // it is opened. The first failure ends the action with a notice and nothing is opened.
    for (const char* part : {"romfs", "textures"}) {
        if (auto made = make_folder(folder / part); !made) {
            app.menus.notice = fmt::format("The mods folder can't be made: {}", made.error().message);
            return;
        }
    }
    app.calls.open_folder(folder);
}

// Waiting games simply leave the queue. A running job is only asked to stop through its flag, and
// its entry stays in recompile_jobs here.
void cancel_recompile(App& app, std::uint64_t title_id) {
    std::erase_if(app.recompile_queue, [&](const QueuedGame& game) { return game.title_id == title_id; });
    for (auto& job : app.recompile_jobs) {
        if (job.title_id == title_id && job.cancel) job.cancel->store(true);
    }
}

void reset_game(App& app) {
    if (!machine_of(app)) return;
    // A copy, because the path belongs to app.game, which open_game may replace while it still
    // needs the path.
    const std::filesystem::path dump = app.game->dump;
    if (auto opened = open_game(app, dump); !opened) app.menus.notice = opened.error().message;
}

void copy_report(App& app) {
    if (!machine_of(app) || !app.gui) return;
    window::copy_text(*app.gui, app.calls.report_text(app));
    app.menus.notice = copied_report_text;
}

// Leaves the game paused and asks for a single frame, due from this moment. close_game takes the
// request back, so it can't carry over to the next game.
void advance_frame(App& app) {
    if (!machine_of(app)) return;
    app.paused = true;
    app.advance_one_frame = true;
    clear_input(app.input);
    app.frame_deadline = shell_now(app);
}

}  // namespace

// Each band has its own wording, so "1 minutes" can't come up: 119 s is a minute ago, 150 s is 2
// minutes ago, 7199 s is an hour ago and 7200 s is 2 hours ago. Whole units are rounded down. A
// negative age, from a file dated ahead of the clock, falls in the first band.
std::string slot_age_text(std::chrono::seconds age) {
    const std::int64_t a = age.count();
    if (a < 60) return "saved just now";
    if (a < 120) return "saved a minute ago";
    if (a < 3600) return fmt::format("saved {} minutes ago", a / 60);
    if (a < 7200) return "saved an hour ago";
    if (a < 86400) return fmt::format("saved {} hours ago", a / 3600);
    if (a < 172800) return "saved yesterday";
    return fmt::format("saved {} days ago", a / 86400);
}

// `now` is passed in, so the result depends only on the file and the arguments. No file means no
// age, which is not an error.
std::optional<std::string> slot_age(const std::filesystem::path& file, std::filesystem::file_time_type now) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    const auto written = std::filesystem::last_write_time(file, ec);
    // The file can vanish between the two calls, so the time needs its own check.
    if (ec) return std::nullopt;
    return slot_age_text(std::chrono::floor<std::chrono::seconds>(now - written));
}

// Slot 3 of title 0x1A2B is states/0000000000001A2B/3.state. The OpenSaveStates action builds the
// same folder on its own, so the two have to change together.
std::filesystem::path slot_file(const std::filesystem::path& data, std::uint64_t title_id, std::uint8_t slot) {
    return data / "states" / tid16(title_id) / fmt::format("{}.state", slot);
}

// Lies in the folder the OpenRecordingsFolder action shows, since both ask replays_folder.
std::filesystem::path last_match_file(const std::filesystem::path& data, std::uint64_t title_id) {
    return replays_folder(data, title_id) / "latest.replay";
}

// The text for the state the guest's session is in, or nothing without a session. A fraction comes
// with it only while the game downloads.
std::optional<DownloadStatus> download_status(const DownloadGuest& guest) {
    if (!guest.session) return std::nullopt;
    return std::visit(
        [](const auto& state) -> DownloadStatus {
            using State = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<State, download::Asking>) {
                return {"Asking the host to join.", std::nullopt};
            } else if constexpr (std::is_same_v<State, download::Joined>) {
                return {"Joined. The game downloads once the host starts it.", std::nullopt};
            } else if constexpr (std::is_same_v<State, download::Downloading>) {
                // A total of 0 counts as 1, so the division is defined before the size is known.
                // 512 of 2048 bytes gives 0.25.
                const auto total = static_cast<float>(std::max<std::uint64_t>(state.total, 1));
                return {"Downloading the game.", static_cast<float>(state.received) / total};
            } else if constexpr (std::is_same_v<State, download::Ready>) {
                return {"Ready. Waiting for the host to start the game.", std::nullopt};
            } else if constexpr (std::is_same_v<State, download::Starting>) {
                return {"Starting the game.", std::nullopt};
            } else {
                // Every state not named above ends up here and must have a `text` member, or this
                // won't compile.
                return {state.text, std::nullopt};
            }
        },
        guest.session->state);
}

// Trimming comes before the cut, so blanks in front don't use up any of the ten characters. A name
// that is empty or all blanks becomes "Player".
std::string short_nickname(std::string_view nickname) {
    const std::string_view cut = first_characters(trimmed(nickname), nickname_characters);
    return cut.empty() ? std::string("Player") : std::string(cut);
}

// The room's own name is kept at full length. Only the name made from the nickname is shortened
// first: "Mia" gives "Mia's room", and with both empty it is "Player's room".
std::string new_room_name(std::string_view room_name, std::string_view nickname) {
    const std::string_view own = trimmed(room_name);
    if (!own.empty()) return std::string(own);
    return short_nickname(nickname) + "'s room";
}

// Takes the action by value, and the visitor gets it as a mutable reference, so the lists of games
// can be moved out of it. An action that needs a game checks for one itself, because the game may
// be gone since the menu was drawn.
void run_menu_action(App& app, MenuAction action) {
    namespace a = menu_action;
    std::visit(
        [&app](auto& act) {
            using Act = std::decay_t<decltype(act)>;
            if constexpr (std::is_same_v<Act, a::OpenGame>) {
                if (auto opened = open_game(app, act.dump_path); !opened) app.menus.notice = opened.error().message;
            } else if constexpr (std::is_same_v<Act, a::Recompile>) {
                app.calls.handle_recompile_prompt(app, std::move(act.games), false);
            } else if constexpr (std::is_same_v<Act, a::DownloadCompilerAndRecompile>) {
                app.calls.handle_recompile_prompt(app, std::move(act.games), true);
            } else if constexpr (std::is_same_v<Act, a::OpenModsFolder>) {
                open_mods_folder(app, act.title_id);
            } else if constexpr (std::is_same_v<Act, a::OpenDataFolder>) {
                if (!app.data_folder) {
                    app.menus.notice = no_data_folder_text;
                } else {
                    show_folder(app, *app.data_folder, "The data folder can't be opened: ");
                }
            } else if constexpr (std::is_same_v<Act, a::OpenSaveData>) {
                show_data_subfolder(app, {"user", "savedata"}, act.title_id,
                                    "Fennix Clash's save-data folder can't be opened: ");
            } else if constexpr (std::is_same_v<Act, a::OpenSaveStates>) {
                show_data_subfolder(app, {"states"}, act.title_id, "Fennix Clash's save-state folder can't be opened: ");
            } else if constexpr (std::is_same_v<Act, a::CancelRecompile>) {
                cancel_recompile(app, act.title_id);
            } else if constexpr (std::is_same_v<Act, a::ClearRecompileQueue>) {
                // Only the waiting games are dropped, jobs that already run go on.
                app.recompile_queue.clear();
            } else if constexpr (std::is_same_v<Act, a::ChooseGamesFolder>) {
                // A dialog closed without a choice gives nothing back, and then neither the
                // settings nor the library change. The same holds for the picture dialogs below.
                if (auto folder = app.calls.pick_folder(app, "Where your games are")) {
                    app.settings.games = *folder;
                    (void)settings::save_settings(app.settings);
                    app.calls.scan_library(app, *folder);
                }
            } else if constexpr (std::is_same_v<Act, a::ChooseLibraryPicture>) {
                if (auto file = app.calls.pick_file(app, "A picture for the library", pictures_filter,
                                                    picture_extensions)) {
                    app.settings.background = *file;
                    (void)settings::save_settings(app.settings);
                }
            } else if constexpr (std::is_same_v<Act, a::ChooseCameraPicture>) {
                if (auto file = app.calls.pick_file(app, "A picture for the cameras", pictures_filter,
                                                    picture_extensions)) {
                    // Choosing a picture also switches the cameras over to it. apply_settings then
                    // saves both values and attaches the picture to a running game.
                    app.settings.camera = settings::CameraSetting::Picture;
                    app.settings.camera_picture = *file;
                    apply_settings(app);
                }
            } else if constexpr (std::is_same_v<Act, a::SaveState>) {
                app.calls.save_state_slot(app);
            } else if constexpr (std::is_same_v<Act, a::LoadState>) {
                app.calls.load_state_slot(app);
            } else if constexpr (std::is_same_v<Act, a::StartRecording>) {
                // There is one toggle for both directions, so each action first checks the state.
                // Otherwise starting twice would end the recording.
                if (app.game && !app.game->recording) app.calls.toggle_recording(app);
            } else if constexpr (std::is_same_v<Act, a::FinishRecording>) {
                if (app.game && app.game->recording) app.calls.toggle_recording(app);
            } else if constexpr (std::is_same_v<Act, a::ReplayLastMatch>) {
                app.calls.play_last_match(app);
            } else if constexpr (std::is_same_v<Act, a::OpenRecordingsFolder>) {
                if (!app.data_folder) {
                    app.menus.notice = no_data_folder_text;
                } else {
                    show_folder(app, replays_folder(*app.data_folder, act.title_id),
                                "The recordings folder can't be opened: ");
                }
            } else if constexpr (std::is_same_v<Act, a::AdvanceFrame>) {
                advance_frame(app);
            } else if constexpr (std::is_same_v<Act, a::OpenRoom>) {
                open_room(app);
            } else if constexpr (std::is_same_v<Act, a::JoinRoom>) {
                app.calls.connect_to_room(app, app.settings.room_address);
            } else if constexpr (std::is_same_v<Act, a::LeaveRoom>) {
                app.calls.leave_room(app);
            } else if constexpr (std::is_same_v<Act, a::JoinDownload>) {
                join_download(app, act.offer);
            } else if constexpr (std::is_same_v<Act, a::LeaveDownload>) {
                if (app.dlp_guest) dlp_guest_leave(*app.dlp_guest);
                // Dropped even without a guest, so no child from an earlier offer is left behind.
                app.dlp_local_child.reset();
            } else if constexpr (std::is_same_v<Act, a::RefreshLibrary>) {
                if (app.settings.games) app.calls.scan_library(app, *app.settings.games);
            } else if constexpr (std::is_same_v<Act, a::Resume>) {
                app.menus.menu_open = false;
                // Clears the input gathered while the menu was open before the game goes on.
                clear_input(app.input);
            } else if constexpr (std::is_same_v<Act, a::Reset>) {
                reset_game(app);
            } else if constexpr (std::is_same_v<Act, a::BackToLibrary>) {
                close_game(app);
            } else if constexpr (std::is_same_v<Act, a::ToggleFullscreen>) {
                window::toggle_fullscreen(app);
            } else if constexpr (std::is_same_v<Act, a::CopyReport>) {
                copy_report(app);
            } else if constexpr (std::is_same_v<Act, a::Quit>) {
                app.calls.exit_event_loop(app, std::nullopt);
            } else if constexpr (std::is_same_v<Act, a::ApplySettings>) {
                apply_settings(app);
            } else if constexpr (std::is_same_v<Act, a::AnswerKeyboard>) {
                if (orvane_core::Machine* machine = machine_of(app)) {
                    // Limited before the cast, as the cast alone would wrap: 0x100000001 would
                    // turn into button 1.
                    const auto button = static_cast<std::uint32_t>(std::min<std::uint64_t>(act.button, UINT32_MAX));
                    orvane_core::services::finish_software_keyboard(*machine, act.text, button);
                }
            } else if constexpr (std::is_same_v<Act, a::SetCheat>) {
                set_cheat(app, act.index, act.on);
            } else if constexpr (std::is_same_v<Act, a::AddCheat>) {
                add_cheat(app, act.name, act.codes);
            } else if constexpr (std::is_same_v<Act, a::ReloadCheats>) {
                reload_cheats(app);
            } else if constexpr (std::is_same_v<Act, a::OpenCheatsFolder>) {
                open_cheats_folder(app);
            } else {
                // Reached at compile time only by a type that has no branch above. The last branch
                // has taken OpenCheatsFolder, so the condition is false here and a new action
                // without a branch stops the build.
                static_assert(std::is_same_v<Act, a::OpenCheatsFolder>, "every action is carried out");
            }
        },
        action);
}

// One pass of the menus, returning the overlay to draw. The order matters: state is read first,
// then shown, and changed only at the end.
present::OverlayFrame run_menus(App& app) {
    // 1.
    orvane_core::Machine* machine = machine_of(app);
    const std::optional<std::uint64_t> title = title_of(machine);
    std::optional<std::string> slot_age_now = selected_slot_age(app, title);
    const bool last_match = last_match_exists(app, title);

    // 2.
    if (!app.gui || !app.gui->context || !app.window) return {};

    // 3 to 5. The snapshots live only as long as the pass.
    std::vector<MenuAction> actions;
    present::OverlayFrame frame;
    {
        menus::MenuInputs inputs{.running = running_view(app),
                                 .actions = {},
                                 .menu = app.menus,
                                 .title_id = title,
                                 .show_fps = app.settings.show_fps,
                                 .last_match_available = last_match,
                                 .fast_forward = app.fast_forwarding,
                                 .recompile_jobs = app.recompile_jobs,
                                 .recompile_queue = app.recompile_queue,
                                 .slot_age = std::move(slot_age_now),
                                 .corner_text = std::nullopt,
                                 .settings = app.settings,
                                 .room = room_view(app),
                                 .cheats = cheats_view(app),
                                 .keyboard = std::nullopt,
                                 .now = shell_now(app)};
        // The keyboard is shown only while the game has a request pending. AnswerKeyboard is the
        // action that finishes it.
        if (machine != nullptr && machine->keyboard_request) inputs.keyboard = machine->keyboard_request->request;
        frame = window::gui_pass(*app.gui, app.calls.inner_size(app), [&] {
            // The hook may be unset. The pass then runs without menus and no actions come out of
            // it.
            if (app.calls.menu_frame) app.calls.menu_frame(*app.gui, inputs);
        });
        actions = std::move(inputs.actions);
    }
    // The menus have seen the newest library list.
    app.library.changed = false;

    // 6. In the order chosen; an action may close the game or the window.
    for (MenuAction& action : actions) run_menu_action(app, std::move(action));
    // Drawn before the actions ran, so what they change shows in the next frame.
    return frame;
}

}  // namespace orvane
