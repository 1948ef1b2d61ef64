#pragma once
// The dumps that go with a game without being one (its updates, its
// downloadable content, its Download Play child), told apart by their
// title ids, and found for one game beside its dump.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::library {

// What a title id's high 32 bits make a companion.
enum class CompanionKind { DownloadPlay, Update, Dlc };
std::optional<CompanionKind> companion_kind(std::uint64_t title_id);

struct CompanionDump {
    std::filesystem::path path;
    std::uint64_t title_id = 0;
    std::uint16_t title_version = 0;  // from the TMD
    bool operator==(const CompanionDump&) const = default;
};

struct CompanionDumps {
    std::vector<CompanionDump> dlc;  // by path
    std::optional<CompanionDump> update;
    std::optional<CompanionDump> download_play;
    bool operator==(const CompanionDumps&) const = default;
};

inline constexpr std::string_view encrypted_status_text = "Encrypted, this build needs a decrypted Fennix Clash dump";

// A file that is no companion (a game, something else, unreadable).
struct NotCompanion {
    bool operator==(const NotCompanion&) const = default;
};
// A companion that cannot be used, with the text that says why.
struct CompanionError {
    std::string text;
    bool operator==(const CompanionError&) const = default;
};
using DumpIdentity = std::variant<NotCompanion, CompanionDump, CompanionError>;

// Only ".cia" files (any case) are looked into; their TMD's title id decides.
DumpIdentity identify_dump(const std::filesystem::path& path);

// The newest update, the downloadable content and the Download Play child
// lying beside a dump of one of the game's releases; none when the dump
// cannot be opened, is another title, or its folder cannot be read.
std::optional<CompanionDumps> find_companion_dumps(const std::filesystem::path& dump);

}  // namespace orvane::library
