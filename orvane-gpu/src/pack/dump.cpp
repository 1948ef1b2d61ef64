// Dumping textures for pack authors: a list of every texture's two hashes
// and PNG files named the way packs name their pictures.
#include <bit>
#include <system_error>

#include <fmt/format.h>

#include "orvane_gpu/pack/texture_hash.h"
#include "platform/cityhash.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace orvane_gpu::pack {
namespace {

// Memory grows with the square of the scale: a 1024x1024 texture at 8 already needs 256 MiB of
// pixels.
constexpr std::uint32_t largest_dump_scale = 8;

// Callback for the PNG writer. It appends, so the output stays whole however many pieces it
// arrives in; context is the caller's vector.
void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// The texture enlarged `scale` times as an RGBA8 PNG.
std::expected<std::vector<std::uint8_t>, std::string> encode_dump(std::span<const std::uint32_t> texels,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t scale) {
    // Widened to 64 bits before multiplying, so a large size cannot wrap round and slip past the
    // check below.
    const std::uint64_t out_width = std::uint64_t{width} * scale;
    const std::uint64_t out_height = std::uint64_t{height} * scale;
    // The writer takes its sizes and its row stride as int. The stride is four times the width,
    // hence the tighter limit on width.
    if (out_width > 0x7FFFFFFF / 4 || out_height > 0x7FFFFFFF) return std::unexpected(std::string("it is too big"));
    std::vector<std::uint8_t> pixels(out_width * out_height * 4);
    std::uint8_t* to = pixels.data();
    for (std::uint64_t y = 0; y < out_height; ++y) {
        for (std::uint64_t x = 0; x < out_width; ++x, to += 4) {
            // Each texel becomes a block of scale x scale pixels without blending: at scale 2,
            // columns 0 and 1 both read texel 0. The scale must not be 0, and there must be width
            // * height texels.
            std::uint32_t word = texels[(y / scale) * width + x / scale];
            // Red is the lowest byte of the word, so 0xFF0000FF is written as opaque red. Shifting
            // keeps this independent of the host's byte order.
            to[0] = static_cast<std::uint8_t>(word);
            to[1] = static_cast<std::uint8_t>(word >> 8);
            to[2] = static_cast<std::uint8_t>(word >> 16);
            to[3] = static_cast<std::uint8_t>(word >> 24);
        }
    }
    std::vector<std::uint8_t> png;
    if (stbi_write_png_to_func(append_bytes, &png, static_cast<int>(out_width), static_cast<int>(out_height), 4,
                               pixels.data(), static_cast<int>(out_width * 4)) == 0) {
        return std::unexpected(std::string("the picture could not be encoded"));
    }
    return png;
}

// Failures end in a warning and go no further. The caller has already marked the texture as seen,
// so it is not tried again through the same state. The name carries the original size even when
// the picture is enlarged.
void save_dump(const std::filesystem::path& folder, std::span<const std::uint32_t> texels, std::uint32_t width,
               std::uint32_t height, std::uint32_t scale, std::uint64_t decoded, std::uint32_t format) {
    const std::filesystem::path path = folder / dump_file_name(width, height, decoded, format);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        platform::log::warn(log_target, "could not save {}, {}", path.string(), error.message());
        return;
    }
    auto png = encode_dump(texels, width, height, scale);
    if (!png) {
        platform::log::warn(log_target, "could not save {}, {}", path.string(), png.error());
        return;
    }
    if (auto written = platform::write_file_atomic(path, *png); !written) {
        const platform::Error& why = written.error();
        platform::log::warn(log_target, "could not save {}, {}", path.string(),
                            why.cause.empty() ? why.message : why.cause);
    }
}

}  // namespace

// Missing, unreadable or zero text gives 1, and larger values are capped, so the result is 1 to 8:
// "3" gives 3 and "20" gives 8.
std::uint32_t parse_dump_scale(std::optional<std::string_view> text) {
    if (!text) return 1;
    auto value = platform::parse_u32(*text);
    if (!value || *value == 0) return 1;
    return std::min(*value, largest_dump_scale);
}

DumpSettings dump_settings_from_environment() {
    DumpSettings settings;
    if (auto list = platform::env_var("ORVANE_TEXTURE_HASHES")) settings.hash_list = std::filesystem::path(*list);
    if (auto folder = platform::env_var("ORVANE_DUMP_TEXTURES")) settings.folder = std::filesystem::path(*folder);
    auto scale = platform::env_var("ORVANE_DUMP_SCALE");
    settings.scale = parse_dump_scale(scale ? std::optional<std::string_view>(*scale) : std::nullopt);
    return settings;
}

std::unique_ptr<DumpState> open_dump_state(const DumpSettings& settings) {
    auto state = std::make_unique<DumpState>();
    // If the file cannot be opened the handle stays null, and dump_new_texture then skips the list
    // but can still save pictures.
    if (settings.hash_list && !settings.hash_list->empty()) {
        // Appended to, never truncated: earlier runs' lines stay.
        state->hash_list.reset(std::fopen(settings.hash_list->c_str(), "ab"));
    }
    state->folder = settings.folder;
    state->scale = settings.scale;
    return state;
}

DumpState* process_dump_state() {
    // The environment is read once, on the first call, and C++ makes that initialisation
    // thread-safe. Changing the variables afterwards has no effect, and with dumping off every
    // call returns null.
    static const std::unique_ptr<DumpState> state = [] {
        DumpSettings settings = dump_settings_from_environment();
        return settings.on() ? open_dump_state(settings) : nullptr;
    }();
    return state.get();
}

std::string hash_list_line(std::uint32_t width, std::uint32_t height, std::uint32_t format, std::uint64_t raw,
                           std::uint64_t decoded) {
    return fmt::format("{}x{} {} {:016X} {:016X}\n", width, height, format, raw, decoded);
}

// Uses the decoded hash, not the raw one, so textures with equal size, format and decoded hash
// share one file name.
std::string dump_file_name(std::uint32_t width, std::uint32_t height, std::uint64_t decoded, std::uint32_t format) {
    return fmt::format("tex1_{}x{}_{:016X}_{}_mip0.png", width, height, decoded, format);
}

void dump_new_texture(DumpState& state, std::span<const std::uint8_t> raw, std::span<const std::uint32_t> texels,
                      TextureFormat format, std::uint32_t width, std::uint32_t height,
                      std::vector<std::uint8_t>& scratch) {
    format = format_kind(format);
    if (format == TextureFormat::Unknown) return;
    const std::uint64_t raw_size = raw_texture_size(format, width, height);
    // Both buffers must cover the whole texture, as the hashing and the enlarging index them by
    // its size.
    if (raw.size() < raw_size || texels.size() < std::uint64_t{width} * height) return;
    // Cuts off bytes past the texture, which would otherwise change the hash.
    raw = raw.first(raw_size);
    const std::uint64_t raw_hash = platform::cityhash64(raw);
    auto decoded = texture_hash(HashMode::Decoded, raw, format, width, height, scratch);
    if (!decoded) return;

    // Hashing is done before taking the lock. The lock then covers the seen set, the list and the
    // saving, so lines from several threads do not mix.
    std::lock_guard guard(state.lock);
    // The first insertion of a raw hash wins and repeats stop here. A texture whose decoding
    // failed returned earlier, so it is not marked as seen.
    if (!state.seen.insert(raw_hash).second) return;
    const auto format_number = static_cast<std::uint32_t>(format);
    if (state.hash_list) {
        std::string line = hash_list_line(width, height, format_number, raw_hash, *decoded);
        // A failed append is let be: the list is a help, not a record.
        if (std::fwrite(line.data(), 1, line.size(), state.hash_list.get()) == line.size()) {
            // Pushes each line out at once, so it is not left in the buffer if the process ends
            // abruptly.
            std::fflush(state.hash_list.get());
        }
    }
    // Other sizes still get their line in the list but no picture. A zero size fails this test
    // too.
    if (state.folder && std::has_single_bit(width) && std::has_single_bit(height)) {
        save_dump(*state.folder, texels, width, height, state.scale, *decoded, format_number);
    }
}

}  // namespace orvane_gpu::pack
