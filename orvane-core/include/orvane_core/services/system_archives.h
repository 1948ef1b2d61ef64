#pragma once
// The console's shared system archives that no dump carries, built in memory
// when the fs service opens them: the bad word list, the region manifest and
// the Mii data. Each is a RomFS level-3 image made from a flat list of files.
// Nothing is cached; every open builds its image again.
//
// Log target "orvane_core::services::system_archives".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvane_core::services::system_archives {

inline constexpr char log_target[] = "orvane_core::services::system_archives";

// A country name in UTF-16LE fitted to 128 bytes (zero padded, or cut with
// no terminator), sixteen times over.
inline constexpr std::size_t name_block_size = 128;
inline constexpr std::size_t name_set_size = 16 * name_block_size;
void name_blocks(std::string_view name, std::vector<std::uint8_t>& out);

// LZ11 with nothing compressed: 0x11, the size in 24 bits, then a zero flag
// byte before every run of up to eight literal bytes.
std::vector<std::uint8_t> lz11_literal(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> build_bad_word_list();
std::vector<std::uint8_t> build_region_manifest();
// "sysdata/CFL_Res.dat", then "CFL_Res.dat", in the working folder and then
// in the data folder; the first readable one that is not empty, else 4,096
// zero bytes.
std::vector<std::uint8_t> build_mii_data(const std::filesystem::path& working_folder,
                                         const std::optional<std::filesystem::path>& data_folder);

}  // namespace orvane_core::services::system_archives
