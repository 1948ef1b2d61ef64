#pragma once
// The library of game dumps: what a scan of the games folder found, and the
// state the App keeps of it between frames. Scans and the check of the
// installed native libraries run on short threads of their own and send
// one result each; the frame step takes the results in without waiting.
// Log target "orvane::library".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/library/channel.h"
#include "orvane/library/companions.h"

namespace orvane::library {

inline constexpr std::string_view log_target = "orvane::library";

inline constexpr std::string_view empty_status_text = "Empty, its download may not have finished";
inline constexpr std::string_view damaged_status_text = "Partly encrypted or damaged, it needs dumping again";
inline constexpr std::string_view lone_update_text = "An update for a game that isn't in this folder";
inline constexpr std::string_view lone_download_play_text =
    "A Download Play program, it plays from the Multiplayer window when a host offers its game";
inline constexpr std::string_view lone_dlc_text = "DLC for a game that isn't in this folder";

// One listed dump.
struct LibraryEntry {
    std::filesystem::path path;
    // From the SMDH, else the file name without its extension.
    std::string title;
    std::string publisher;  // from the SMDH, else empty
    std::vector<CompanionDump> dlc;
    // The SMDH's large icon: 48 x 48 RGBA pixels, rows top to bottom.
    std::optional<std::vector<std::uint8_t>> icon;
    // None for a playable game; else why it cannot be played.
    std::optional<std::string> status;
    std::optional<CompanionDump> update;  // the newest found
    std::optional<CompanionDump> download_play;
    std::uint64_t title_id = 0;  // 0 when none was found
    // A native library for the title is installed.
    bool recompiled = false;
    // That library is out of date (from the check after a scan).
    bool outdated = false;
    // The title's mods folder holds something usable.
    bool has_mods = false;
    bool operator==(const LibraryEntry&) const = default;
};

struct LibraryScan {
    std::vector<LibraryEntry> entries;
    // Every Download Play child found, whether its game is there or not.
    std::vector<CompanionDump> children;
    bool operator==(const LibraryScan&) const = default;
};

// The out-of-date titles among those asked about.
using OutdatedTitles = std::vector<std::uint64_t>;
// Starts a check of these titles' installed libraries.
using StartCheck = std::function<OneShotReceiver<OutdatedTitles>(std::vector<std::uint64_t> title_ids)>;

// The library as the App keeps it. The menus read `entries` and `children`,
// show a scan in progress while `pending_scan` is set, and clear `changed`
// once they have seen a new list.
struct LibraryState {
    std::vector<LibraryEntry> entries;
    std::vector<CompanionDump> children;
    std::optional<OneShotReceiver<LibraryScan>> pending_scan;
    std::optional<OneShotReceiver<OutdatedTitles>> pending_check;
    // Titles whose recompile finished during this run; a check answer never
    // marks them out of date.
    std::vector<std::uint64_t> recompiled_this_run;
    // A new scan result was taken in.
    bool changed = false;
};

// "3ds", "cci", "cxi" or "cia" in any case after the last dot, where the dot
// does not begin the name.
bool is_candidate(const std::filesystem::path& file_name);

// An entry for a file that cannot be played.
LibraryEntry make_status_entry(const std::filesystem::path& path, std::string status, std::uint64_t title_id);

// The game's dumps in `folder` with their companions matched, playable ones
// first, each group by title ignoring case; empty when the folder cannot be
// read. Mods are looked for only with a data folder.
LibraryScan scan_library(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& data_folder);

// Orders entries as the scan does (stable).
void sort_entries(std::vector<LibraryEntry>& entries);
// The title as the sort compares it: each character lower-cased.
std::string lower_case(std::string_view text);

// The scan thread's body, and a new thread running it.
void library_scan_thread(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& data_folder,
                         OneShotSender<LibraryScan> sender);
OneShotReceiver<LibraryScan> start_library_scan(const std::filesystem::path& folder,
                                                const std::optional<std::filesystem::path>& data_folder);

// The title ids of the entries marked recompiled, in list order.
std::vector<std::uint64_t> collect_recompiled_ids(std::span<const LibraryEntry> entries);

// The check thread's body: keeps the titles whose installed library is out of
// date; and a new thread running it.
void library_check_thread(const std::vector<std::uint64_t>& title_ids, OneShotSender<OutdatedTitles> sender);
OneShotReceiver<OutdatedTitles> start_library_check(std::vector<std::uint64_t> title_ids);

// Takes in what the scan and check threads sent, without waiting; a new scan
// result starts a check through `start_check`.
void poll_library(LibraryState& library, const StartCheck& start_check = start_library_check);

}  // namespace orvane::library
