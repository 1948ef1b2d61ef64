#pragma once
// The fs service's open files as a state saves them. A file read out of one
// of the game's images holds that image itself, which no state can; the
// saved form names the image, or the RomFS view, by its place in the lists
// `list_game_images` makes, and a load looks the places up again in the
// lists of the running game.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/error.h"
#include "orvane_core/loader/companions.h"
#include "orvane_core/services/fs.h"
#include "orvane_core/state/encoding.h"
#include "orvane_core/state/refusals.h"
#include "orvane_fs/rom_image.h"

namespace orvane_core::state {

namespace backing {
// A window on image `image`: where it starts and how long it is.
struct Image {
    std::uint32_t image = 0;
    std::uint64_t base = 0;
    std::uint64_t length = 0;
    bool operator==(const Image&) const = default;
};
struct HostFile {
    std::filesystem::path path;
    bool operator==(const HostFile&) const = default;
};
struct InMemory {
    std::vector<std::uint8_t> bytes;
    bool operator==(const InMemory&) const = default;
};
// The mods' RomFS view `view`, whose game bytes come from image `image`.
struct RomfsView {
    std::uint32_t view = 0;
    std::uint32_t image = 0;
    bool operator==(const RomfsView&) const = default;
};
}  // namespace backing

// In the order of the variants' indices.
using SavedBacking = std::variant<backing::Image, backing::HostFile, backing::InMemory, backing::RomfsView>;

struct SavedOpenFile {
    std::string path;  // as the guest opened it
    SavedBacking backing;
    bool operator==(const SavedOpenFile&) const = default;
};

// (file id, file) in the order of the running table.
using SavedOpenFiles = std::vector<std::pair<std::uint32_t, SavedOpenFile>>;

// The images: the game's dump, the update's, then each DLC's in the
// machine's order. The views: the game's RomFS with its mods, then the
// update's. Absent ones take no place.
struct GameImages {
    std::vector<orvane_fs::SharedDump> images;
    std::vector<std::shared_ptr<const orvane_fs::LayeredRomfs>> views;
};

GameImages list_game_images(const std::optional<orvane_fs::RomImage>& title, std::span<const loader::DlcImage> dlc);

// The saved form, naming images and views by their places; none when the
// file's image or view is in neither list.
std::optional<SavedOpenFile> save_open_file(const services::fs::OpenFile& file, const GameImages& images);
// The live file; none when a place is past its list, or a window runs past
// its image's end.
std::optional<services::fs::OpenFile> reopen_open_file(const SavedOpenFile& file, const GameImages& images);

// Every open file of the table, or "the open file {} reads from no image of
// the game's".
Result<SavedOpenFiles> save_open_files(const std::map<std::uint32_t, services::fs::OpenFile>& files,
                                       const GameImages& images);
// The new table, keyed by the saved ids (an id given twice keeps the later
// file). A file that reads from no image of the running game is refused
// with open_file_imageless_refused; a host file whose path does not lie
// inside `user_folder`, judged on the names alone, with
// open_file_outside_refused.
Result<std::map<std::uint32_t, services::fs::OpenFile>> reopen_open_files(const SavedOpenFiles& files,
                                                                          const GameImages& images,
                                                                          const std::filesystem::path& user_folder);

// WriteRefused for a host path that is not UTF-8.
Encoded<void> write_saved_open_file(Encoder& encoder, const SavedOpenFile& file);
Encoded<SavedOpenFile> read_saved_open_file(Decoder& decoder);
Encoded<void> write_open_files(Encoder& encoder, const SavedOpenFiles& files);
Encoded<SavedOpenFiles> read_open_files(Decoder& decoder);

}  // namespace orvane_core::state
