/*
 * Finds the update, download play and DLC packages that belong to a game by reading the title ids
 * inside ".cia" files. identify_dump sorts a single file into companion, encrypted companion or
 * neither, using companion_kind on the id's upper half. find_companion_dumps opens the game's own
 * dump, then runs identify_dump over its folder and keeps the companions whose lower half matches
 * the game's.
 */
#include "orvane/library/companions.h"

#include <algorithm>
#include <system_error>

#include "orvane/game.h"
#include "orvane_fs/cia.h"
#include "orvane_fs/mapped_dump.h"
#include "orvane_fs/open_dump.h"

namespace orvane::library {
namespace {

namespace fs = std::filesystem;

bool has_cia_extension(const fs::path& path) {
    // extension() is empty for ".cia" itself and for "..", as wanted.
    const std::string extension = path.filename().extension().string();
    // The length test spares the loop for longer names. Only ASCII letters are folded, so ".CIA"
    // and ".Cia" pass whatever the locale.
    if (extension.size() != 4) return false;
    std::string lower;
    for (char c : extension) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return lower == ".cia";
}

bool is_supported(std::uint64_t title_id) {
    return std::find(std::begin(supported_titles), std::end(supported_titles), title_id) != std::end(supported_titles);
}

}  // namespace

// The upper 32 bits of a title id give its category and the lower 32 the title itself. A plain
// game's category gives nullopt.
std::optional<CompanionKind> companion_kind(std::uint64_t title_id) {
    switch (static_cast<std::uint32_t>(title_id >> 32)) {
        case orvane_fs::title_high_dlp_child: return CompanionKind::DownloadPlay;
        case orvane_fs::title_high_update: return CompanionKind::Update;
        case orvane_fs::title_high_dlc: return CompanionKind::Dlc;
        default: return std::nullopt;
    }
}

DumpIdentity identify_dump(const std::filesystem::path& path) {
    if (!has_cia_extension(path)) return NotCompanion{};
    auto mapped = orvane_fs::MappedDump::map(path);
    // A file that can't be mapped or parsed is no error here; it counts as no companion, and the
    // caller may still try it as a game.
    if (!mapped) return NotCompanion{};
    auto cia = orvane_fs::parse_cia((*mapped)->bytes());
    if (!cia || !companion_kind(cia->title_id)) return NotCompanion{};
    // Bit 0 of a content's type marks it as encrypted, and a single such content is enough to
    // refuse the package.
    const bool encrypted = std::any_of(cia->contents.begin(), cia->contents.end(),
                                       [](const orvane_fs::ContentRecord& record) { return record.content_type & 1; });
    if (encrypted) return CompanionError{std::string(encrypted_status_text)};
    return CompanionDump{path, cia->title_id, cia->title_version};
}

// Gives nullopt when the dump doesn't open, isn't a supported title or its folder can't be listed.
// A folder without companions gives an empty result instead.
std::optional<CompanionDumps> find_companion_dumps(const std::filesystem::path& dump) {
    auto image = orvane_fs::open_dump_mapped(dump);
    if (!image || !is_supported(image->program_id())) return std::nullopt;
    const std::uint32_t game = static_cast<std::uint32_t>(image->program_id());

    // A bare file name such as "game.3ds" has no parent path, and an empty path can't be listed.
    const fs::path folder = dump.has_parent_path() ? dump.parent_path() : fs::path(".");
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return std::nullopt;

    CompanionDumps found;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that breaks off midway keeps what was found up to there.
        if (ec) break;
        auto identity = identify_dump(it->path());
        auto* companion = std::get_if<CompanionDump>(&identity);
        if (companion == nullptr || static_cast<std::uint32_t>(companion->title_id) != game) continue;
        // The kind is always present here, since identify_dump returns a CompanionDump only for
        // ids that have one.
        switch (*companion_kind(companion->title_id)) {
            case CompanionKind::DownloadPlay: found.download_play = std::move(*companion); break;
            case CompanionKind::Update:
                // The highest version wins, and of two equal ones the first listed stays.
                if (!found.update || companion->title_version > found.update->title_version) {
                    found.update = std::move(*companion);
                }
                break;
            case CompanionKind::Dlc: found.dlc.push_back(std::move(*companion)); break;
        }
    }
    // Directories are listed in no fixed order; sorting by path gives the same DLC order every
    // time.
    std::sort(found.dlc.begin(), found.dlc.end(),
              [](const CompanionDump& a, const CompanionDump& b) { return a.path < b.path; });
    return found;
}

}  // namespace orvane::library
