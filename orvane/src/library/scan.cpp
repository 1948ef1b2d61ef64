/*
 * Builds the list of games in a folder and keeps it up to date from background threads.
 * scan_library turns each candidate file into an entry or a companion, drops unsupported titles,
 * attaches the companions to their games and sorts the result. start_library_scan and
 * start_library_check run their work on detached threads that answer through one-shot channels.
 * poll_library collects those answers for the caller: a finished scan replaces the entries and
 * starts a check of the recompiled libraries, whose answer then sets the outdated marks.
 */
#include "orvane/library/library.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <locale.h>

#include "orvane/game.h"
#include "orvane/library/smdh.h"
#include "orvane_core/mods.h"
#include "orvane_fs/cia.h"
#include "orvane_fs/mapped_dump.h"
#include "orvane_fs/open_dump.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "vantrel/abi/native_library.h"

namespace orvane::library {
namespace {

namespace fs = std::filesystem;

// Folds A to Z only, so the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool has_cia_extension(const fs::path& path) { return ascii_lower(path.filename().extension().string()) == ".cia"; }

// Compares the full id, category included, so it accepts games and not their companions;
// is_supported_game below compares just the half they share.
bool is_supported(std::uint64_t title_id) {
    return std::ranges::find(supported_titles, title_id) != std::end(supported_titles);
}

// The low 32 bits of one of the game's releases.
bool is_supported_game(std::uint32_t low) {
    return std::ranges::any_of(supported_titles,
                               [low](std::uint64_t id) { return static_cast<std::uint32_t>(id) == low; });
}

std::string stem_of(const fs::path& path) { return path.stem().string(); }

// Step 3's status text for a dump that did not open.
std::string open_failure_status(const orvane_fs::FsError& error) {
    using E = orvane_fs::FsError;
    // Encryption, the wrong kind of package and damaged data get their own texts; other errors are
    // spelled out after "Can't be read".
    if (error.is<E::NcchEncrypted>() || error.is<E::CiaEncrypted>()) return std::string(encrypted_status_text);
    if (const auto* not_game = error.get<E::CiaNotGame>()) {
        std::string kind(not_game->kind);
        // The kind opens the sentence, so its first letter is raised: "update" becomes "Update
        // cannot be opened".
        if (!kind.empty() && kind[0] >= 'a' && kind[0] <= 'z') kind[0] = static_cast<char>(kind[0] - 'a' + 'A');
        return kind + " cannot be opened by the Fennix Clash build";
    }
    if (error.is<E::RomfsUnreadable>()) return std::string(damaged_status_text);
    return "Can't be read, " + orvane_fs::to_string(error);
}

// The TMD's title id of a ".cia" that did not open as a game; 0 for a
// companion's, for other names and when the TMD cannot be read.
std::uint64_t status_title_id(const fs::path& path) {
    if (!has_cia_extension(path)) return 0;
    auto mapped = orvane_fs::MappedDump::map(path);
    if (!mapped) return 0;
    auto cia = orvane_fs::parse_cia((*mapped)->bytes());
    // A companion is reported as 0 so that its id isn't taken for a game's.
    if (!cia || companion_kind(cia->title_id)) return 0;
    return cia->title_id;
}

// One candidate file: a companion set aside, or an entry, or nothing.
void take_file(const fs::path& path, const std::optional<fs::path>& data_folder, std::vector<LibraryEntry>& entries,
               std::vector<CompanionDump>& companions) {
    // Companions are looked for first, because one opened as a game would only give an error
    // entry.
    DumpIdentity identity = identify_dump(path);
    if (auto* companion = std::get_if<CompanionDump>(&identity)) {
        companions.push_back(std::move(*companion));
        return;
    }
    if (auto* error = std::get_if<CompanionError>(&identity)) {
        entries.push_back(make_status_entry(path, std::move(error->text), 0));
        return;
    }

    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    std::optional<std::string> status;
    std::optional<orvane_fs::RomImage> image;
    // An empty file gets its own text without being opened. If the size can't be read, the file is
    // opened anyway and the error from that is shown.
    if (!ec && size == 0) {
        status = std::string(empty_status_text);
    } else if (auto opened = orvane_fs::open_dump_mapped(path); !opened) {
        status = open_failure_status(opened.error());
    } else {
        image = std::move(*opened);
    }
    // Past this block the image is always set, since each branch above fills either the status or
    // the image.
    if (status) {
        platform::log::debug(log_target, "can't play {}", path.string());
        // The title id is kept where it can be read, because scan_library later removes entries
        // whose id isn't supported.
        entries.push_back(make_status_entry(path, std::move(*status), status_title_id(path)));
        return;
    }

    LibraryEntry entry;
    entry.path = path;
    entry.title_id = image->program_id();
    std::optional<SmdhInfo> smdh;
    if (auto icon = orvane_fs::exefs_section(*image, "icon")) smdh = read_smdh(*icon);
    // A dump without a readable icon section, or with an empty title in it, is listed under its
    // file name without the extension.
    entry.title = smdh && !smdh->title.empty() ? smdh->title : stem_of(path);
    if (smdh) {
        entry.publisher = smdh->publisher;
        entry.icon = std::move(smdh->icon);
    }
    entry.recompiled = vantrel::abi::library_path(entry.title_id).has_value();
    // Without a data folder there is no place to look for mods, so the mark stays off.
    entry.has_mods = data_folder && orvane_core::mods::has_mods(*data_folder, entry.title_id);
    entries.push_back(std::move(entry));
}

// Step 4: each companion of the game goes to its entry, or stands alone.
void match_companions(std::vector<CompanionDump> companions, LibraryScan& scan) {
    // Goes by the lower half of the id, because a companion's upper half differs from its game's.
    std::erase_if(companions,
                  [](const CompanionDump& c) { return !is_supported_game(static_cast<std::uint32_t>(c.title_id)); });
    for (CompanionDump& companion : companions) {
        const CompanionKind kind = *companion_kind(companion.title_id);
        // Copied, not moved, since the companion itself is moved into an entry further down. The
        // children therefore include those that also match a game.
        if (kind == CompanionKind::DownloadPlay) scan.children.push_back(companion);
        const auto entry = std::ranges::find_if(scan.entries, [&](const LibraryEntry& e) {
            const auto low = [](std::uint64_t id) { return static_cast<std::uint32_t>(id); };
            // Entries with a status are passed over, so a companion never attaches to an
            // unreadable dump or to the lone companion entries this loop adds. If a game is there
            // twice, the first entry gets the companions.
            return !e.status && low(e.title_id) == low(companion.title_id);
        });
        if (entry == scan.entries.end()) {
            const std::string_view text =
                kind == CompanionKind::Update ? lone_update_text
                : kind == CompanionKind::DownloadPlay ? lone_download_play_text
                                                      : lone_dlc_text;
            // Adding to the entries can move them in memory, so the iterator found above must not
            // be used past this point.
            scan.entries.push_back(make_status_entry(companion.path, std::string(text), 0));
            continue;
        }
        switch (kind) {
            case CompanionKind::Update:
                // The highest version wins whatever order the files were listed in; of two equal
                // ones the first stays.
                if (!entry->update || companion.title_version > entry->update->title_version) {
                    entry->update = std::move(companion);
                }
                break;
            case CompanionKind::DownloadPlay: entry->download_play = std::move(companion); break;
            case CompanionKind::Dlc: entry->dlc.push_back(std::move(companion)); break;
        }
    }
}

// The C.UTF-8 locale's simple case mapping; none when the system lacks it.
locale_t utf8_locale() {
    // Created once, at the first call, and kept for the rest of the program, so callers must not
    // free it.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// The code point at `at` of UTF-8 text and its length; a byte that starts no
// valid sequence stands for itself, as length 1 and no code point.
std::pair<std::optional<char32_t>, std::size_t> next_code_point(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    // The number of leading one bits gives the length. A continuation byte such as 0x89 matches
    // none of the patterns and gives 0.
    const std::size_t length = lead < 0x80            ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    // Covers bytes that can't start a character and text that ends in the middle of one. The
    // length of 1 lets the caller step on and never stand still.
    if (length == 0 || at + length > text.size()) return {std::nullopt, 1};
    // The loop below takes six bits from each following byte without looking at the others, so the
    // sequence has to be checked first.
    if (!platform::utf8_valid(text.substr(at, length))) return {std::nullopt, 1};
    char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // For the bytes C3 89, the lead leaves 3, and 3 << 6 | 9 gives 0xC9, the letter É.
    for (std::size_t i = 1; i < length; ++i) point = point << 6 | (byte(at + i) & 0x3F);
    return {point, length};
}

}  // namespace

// Goes by the name alone; scan_library tests separately that it is a regular file.
bool is_candidate(const fs::path& file_name) {
    // extension() is empty for ".3ds" itself and for "..", as wanted.
    const std::string extension = ascii_lower(file_name.filename().extension().string());
    return extension == ".3ds" || extension == ".cci" || extension == ".cxi" || extension == ".cia";
}

// An entry with a status stands for a file that can't be played, so it shows the file name as its
// title and the reason as its status.
LibraryEntry make_status_entry(const fs::path& path, std::string status, std::uint64_t title_id) {
    LibraryEntry entry;
    entry.path = path;
    entry.title = stem_of(path);
    entry.status = std::move(status);
    entry.title_id = title_id;
    return entry;
}

// Used for sorting keys. The mapping is one code point to one code point, though the lowered one
// may take a different number of bytes.
std::string lower_case(std::string_view text) {
    const locale_t locale = utf8_locale();
    // Without the locale only ASCII letters are lowered, so É and é then sort as different
    // letters.
    if (locale == static_cast<locale_t>(nullptr)) return ascii_lower(text);
    std::string lower;
    lower.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [point, length] = next_code_point(text, at);
        if (point) {
            platform::append_utf8(lower, static_cast<char32_t>(towlower_l(static_cast<wint_t>(*point), locale)));
        } else {
            // A byte that isn't valid UTF-8 is kept as it is, so a damaged title still gets a
            // usable key.
            lower.push_back(text[at]);
        }
        at += length;
    }
    return lower;
}

// Playable entries come first, then those with a status, each group by lowered title. The key is
// made once per entry, as lowering the title at every comparison would repeat the work.
void sort_entries(std::vector<LibraryEntry>& entries) {
    struct Keyed {
        bool has_status;
        std::string key;
        LibraryEntry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (LibraryEntry& entry : entries) {
        // Read before the entry is moved into the keyed list.
        const bool has_status = entry.status.has_value();
        std::string key = lower_case(entry.title);
        keyed.push_back({has_status, std::move(key), std::move(entry)});
    }
    // std::string compares its bytes as unsigned values, a prefix first.
    std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
        if (a.has_status != b.has_status) return !a.has_status;
        return a.key < b.key;
    });
    entries.clear();
    for (Keyed& k : keyed) entries.push_back(std::move(k.entry));
}

// A folder that can't be opened gives an empty scan. One whose listing fails midway gives the
// entries read so far.
LibraryScan scan_library(const fs::path& folder, const std::optional<fs::path>& data_folder) {
    LibraryScan scan;
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec) return scan;

    std::vector<LibraryEntry> entries;
    std::vector<CompanionDump> companions;
    for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (!is_candidate(path.filename())) continue;
        // Folders, FIFOs and devices are never opened; a link to a file is
        // read as the file.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        // The sizes are noted so that an exception costs only the file that raised it: whatever
        // take_file had added is cut off again and the loop goes on.
        const std::size_t entries_before = entries.size();
        const std::size_t companions_before = companions.size();
        try {
            take_file(path, data_folder, entries, companions);
        } catch (...) {
            platform::log::error(log_target, "reading {} failed", path.string());
            entries.resize(entries_before);
            companions.resize(companions_before);
        }
    }

    // Has to come before match_companions, which adds entries for lone companions under title id
    // 0; this filter looks at that id.
    std::erase_if(entries, [](const LibraryEntry& e) { return !is_supported(e.title_id); });
    scan.entries = std::move(entries);
    match_companions(std::move(companions), scan);
    // Sorted last, because matching may have appended entries at the end.
    sort_entries(scan.entries);
    return scan;
}

void library_scan_thread(const fs::path& folder, const std::optional<fs::path>& data_folder,
                         OneShotSender<LibraryScan> sender) {
    sender.send(scan_library(folder, data_folder));
}

OneShotReceiver<LibraryScan> start_library_scan(const fs::path& folder, const std::optional<fs::path>& data_folder) {
    auto [sender, receiver] = one_shot_channel<LibraryScan>();
    try {
        // Folder and data folder are copied into the lambda, since the detached thread may run on
        // after the caller's references are gone.
        std::thread([folder, data_folder, sender = std::move(sender)]() mutable {
            platform::set_current_thread_name("library scan");
            library_scan_thread(folder, data_folder, std::move(sender));
        }).detach();
    } catch (const std::system_error& error) {
        platform::log::error(log_target, "could not start the library scan, {}", error.code().message());
    }
    return receiver;
}

// Two dumps of one title give its id twice, which only makes the check look at it twice.
std::vector<std::uint64_t> collect_recompiled_ids(std::span<const LibraryEntry> entries) {
    std::vector<std::uint64_t> ids;
    for (const LibraryEntry& entry : entries) {
        if (entry.recompiled) ids.push_back(entry.title_id);
    }
    return ids;
}

void library_check_thread(const std::vector<std::uint64_t>& title_ids, OneShotSender<OutdatedTitles> sender) {
    OutdatedTitles outdated;
    for (std::uint64_t id : title_ids) {
        auto path = vantrel::abi::library_path(id);
        // The path is looked up again because the library may have gone since the scan.
        if (path && vantrel::abi::library_outdated(*path)) outdated.push_back(id);
    }
    // Sent even when empty, so that poll_library can clear old marks and end the wait.
    sender.send(std::move(outdated));
}

OneShotReceiver<OutdatedTitles> start_library_check(std::vector<std::uint64_t> title_ids) {
    auto [sender, receiver] = one_shot_channel<OutdatedTitles>();
    try {
        std::thread([ids = std::move(title_ids), sender = std::move(sender)]() mutable {
            platform::set_current_thread_name("library check");
            library_check_thread(ids, std::move(sender));
        }).detach();
    } catch (const std::system_error& error) {
        platform::log::error(log_target, "could not start the library check, {}", error.code().message());
    }
    return receiver;
}

// Meant to be called again and again: each call takes whatever has arrived and leaves a pending
// answer for the next one.
void poll_library(LibraryState& library, const StartCheck& start_check) {
    if (library.pending_scan) {
        Received<LibraryScan> got = library.pending_scan->try_receive();
        if (got.value) {
            library.entries = std::move(got.value->entries);
            library.children = std::move(got.value->children);
            library.pending_scan.reset();
            library.changed = true;
            // These ids only correct a check that was running while a title was recompiled. The
            // check started on the next line looks at the libraries afresh.
            library.recompiled_this_run.clear();
            // Replaces a check still pending from an earlier scan, whose answer would be about the
            // old entries.
            library.pending_check = start_check(collect_recompiled_ids(library.entries));
        } else if (got.gone) {
            // The thread ended without an answer, so the wait is given up and the entries of the
            // last scan stay.
            library.pending_scan.reset();
        }
    }
    if (library.pending_check) {
        Received<OutdatedTitles> got = library.pending_check->try_receive();
        if (got.value) {
            const auto in = [](const std::vector<std::uint64_t>& ids, std::uint64_t id) {
                return std::ranges::find(ids, id) != ids.end();
            };
            for (LibraryEntry& entry : library.entries) {
                // A title recompiled while the check ran may still be on its list, so it isn't
                // marked. Every entry is written, which also takes the mark off titles no longer
                // outdated.
                entry.outdated = in(*got.value, entry.title_id) && !in(library.recompiled_this_run, entry.title_id);
            }
            library.pending_check.reset();
        } else if (got.gone) {
            library.pending_check.reset();
        }
    }
}

}  // namespace orvane::library
