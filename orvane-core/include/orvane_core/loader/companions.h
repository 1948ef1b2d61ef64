#pragma once
// A game's update and downloadable content: each a CIA dump of its own,
// opened beside the game. Neither ever stops a boot: a dump that does not fit
// is a warning and is left out. Log target "orvane_core::loader".
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_fs/cia.h"
#include "orvane_fs/mapped_dump.h"
#include "orvane_fs/rom_image.h"

namespace orvane_core::loader {

inline constexpr char log_target[] = "orvane_core::loader";

// The reasons a companion dump is refused as "malformed CIA: {}".
namespace reason {
inline constexpr std::string_view update_not_cia = "an update comes as a CIA";
inline constexpr std::string_view not_update = "it is not an update";
inline constexpr std::string_view dlc_not_cia = "DLC comes as a CIA";
inline constexpr std::string_view not_dlc = "it is not DLC";
}  // namespace reason

// One attached downloadable-content title: the file's own mapping and its
// CIA content records, which the file service serves to the game.
struct DlcImage {
    orvane_fs::SharedDump mapping;
    std::vector<orvane_fs::ContentRecord> contents;
    std::uint64_t title_id = 0;
    std::uint16_t title_version = 0;
};

// "7.2.0" for 0x1C20: bits 10-15, 4-9 and 0-3.
std::string version_text(std::uint16_t version);

// An update or DLC belongs to the game when the low 32 bits of the ids agree.
constexpr bool same_title(std::uint64_t title_id, std::uint64_t program_id) {
    return static_cast<std::uint32_t>(title_id) == static_cast<std::uint32_t>(program_id);
}

// Opens the update CIA at `path` and attaches it to `game`; whether one is
// attached now. On false the game is as it was.
bool attach_update(orvane_fs::RomImage& game, const std::filesystem::path& path);

// Opens every DLC CIA of `paths`; the ones that fit, in the order of the paths.
std::vector<DlcImage> attach_dlc(const orvane_fs::RomImage& game, std::span<const std::filesystem::path> paths);

}  // namespace orvane_core::loader
