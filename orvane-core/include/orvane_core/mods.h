#pragma once
// The title's mods folder: "mods/<title id>" under the data folder, one
// folder per title and that folder one mod. From it come a replacement
// extended header ("exheader.bin"), replacement or patched code ("code.bin",
// "code.ips", "code.bps", in "exefs" or the folder itself), the RomFS layers
// ("romfs", "romfs_ext") and the texture pack ("textures").
//
// Every call reads the disk again and keeps nothing; the data folder comes
// from the caller. A mod file that can't be used is a warning under
// "orvane_core::mods" and the game's own data stays.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "orvane_fs/error.h"
#include "orvane_fs/exheader.h"
#include "orvane_fs/rom_image.h"

namespace orvane_core::mods {

inline constexpr char log_target[] = "orvane_core::mods";

inline constexpr std::size_t exheader_size = 1024;
// Code files past the decoder's bound are skipped before they are read: no
// title's code can be larger.
inline constexpr std::uint64_t code_file_limit = 128 * 1024 * 1024;

// "mods/<16 upper-case hex digits>", else the lower-case spelling when only
// that one exists; the upper-case path when neither does.
std::filesystem::path mods_dir(const std::filesystem::path& data_folder, std::uint64_t title_id);
std::filesystem::path textures_dir(const std::filesystem::path& data_folder, std::uint64_t title_id);

// `name` in "exefs" when it is a file there, else in the folder itself.
std::optional<std::filesystem::path> find_code_file(const std::filesystem::path& mods_folder, std::string_view name);

// Whether the title's folder holds anything that changes the game: a
// non-empty "romfs" or "romfs_ext", a code file, or "exheader.bin". A texture
// pack alone does not count.
bool has_mods(const std::filesystem::path& data_folder, std::uint64_t title_id);

struct ModExheader {
    std::vector<std::uint8_t> bytes;  // exactly the first 1024 bytes of the file
    orvane_fs::Exheader exheader;
};

// The mod's "exheader.bin" when it is this game's; its compressed-code flag
// is always the game's, in the bytes and in the record.
std::optional<ModExheader> mod_exheader(const orvane_fs::RomImage& image, const std::filesystem::path& data_folder);

// Lays the title's mods over the image: the extended header, and the RomFS
// layers over the game's RomFS and the attached update's.
void lay_mods(orvane_fs::RomImage& image, const std::optional<std::filesystem::path>& data_folder);

// A title's code after its mods, and whether they changed it.
struct TitleCode {
    std::vector<std::uint8_t> code;
    bool changed = false;
};

// The newest image's ".code" (the update's when one is attached),
// decompressed, with the mods' code file and patches applied. Fails only
// when the game's own code is missing or can't be decompressed.
orvane_fs::FsResult<TitleCode> title_code(const orvane_fs::RomImage& image,
                                          const std::optional<std::filesystem::path>& data_folder);

}  // namespace orvane_core::mods
