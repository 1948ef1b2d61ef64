#pragma once
// Textures' 64-bit hashes, a pack's picture for a texture, and the dump of
// textures pack authors work from (a hash list and PNG files).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orvane_gpu/pack/texture_pack.h"
#include "orvane_gpu/texture.h"

namespace orvane_gpu::pack {

// The bytes a texture's hash covers: width x height x bits / 8, one more
// when a 4-bit texture has an odd pixel count. Unknown formats count 32 bits.
std::uint64_t raw_texture_size(TextureFormat format, std::uint32_t width, std::uint32_t height);

// The texture's hash in the mode; none for an unknown format, and in
// Decoded mode for sides that are not multiples of 8 or too few bytes.
// `scratch` is cleared and holds the untiled texels.
std::optional<std::uint64_t> texture_hash(HashMode mode, std::span<const std::uint8_t> raw, TextureFormat format,
                                          std::uint32_t width, std::uint32_t height,
                                          std::vector<std::uint8_t>& scratch);

// The pack's slot for the texture, hashed in the pack's mode, then the other.
std::shared_ptr<PictureSlot> pack_lookup(const TexturePack& pack, std::span<const std::uint8_t> raw,
                                         TextureFormat format, std::uint32_t width, std::uint32_t height,
                                         std::vector<std::uint8_t>& scratch);

// What the environment asks of dumping.
struct DumpSettings {
    std::optional<std::filesystem::path> hash_list;  // ORVANE_TEXTURE_HASHES
    std::optional<std::filesystem::path> folder;     // ORVANE_DUMP_TEXTURES
    std::uint32_t scale = 1;                         // ORVANE_DUMP_SCALE, 1 to 8
    bool on() const { return hash_list || folder; }
};

// 1 when missing, unparsable or 0; at most 8.
std::uint32_t parse_dump_scale(std::optional<std::string_view> text);
DumpSettings dump_settings_from_environment();

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The textures handled in one run, with the open hash list.
struct DumpState {
    std::mutex lock;
    std::unique_ptr<std::FILE, FileCloser> hash_list;  // none when it could not be opened
    std::optional<std::filesystem::path> folder;
    std::uint32_t scale = 1;
    std::unordered_set<std::uint64_t> seen;  // Raw hashes
};

std::unique_ptr<DumpState> open_dump_state(const DumpSettings& settings);
// The process's state, from the environment, read once; none when dumping is off.
DumpState* process_dump_state();

// "{w}x{h} {format} {raw:016X} {decoded:016X}".
std::string hash_list_line(std::uint32_t width, std::uint32_t height, std::uint32_t format, std::uint64_t raw,
                           std::uint64_t decoded);
// "tex1_{w}x{h}_{decoded:016X}_{format}_mip0.png".
std::string dump_file_name(std::uint32_t width, std::uint32_t height, std::uint64_t decoded, std::uint32_t format);

// Lists and saves a texture not handled before in this state. `texels` are
// the decoded RGBA words, at least width x height of them.
void dump_new_texture(DumpState& state, std::span<const std::uint8_t> raw, std::span<const std::uint32_t> texels,
                      TextureFormat format, std::uint32_t width, std::uint32_t height,
                      std::vector<std::uint8_t>& scratch);

}  // namespace orvane_gpu::pack
