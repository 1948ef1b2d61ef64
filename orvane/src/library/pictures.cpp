/*
 * Reads picture files into RGBA pixels, using libwebp for WebP and stb_image for the other
 * formats, and shrinks those above a side limit. decode_picture is the common path: map the file,
 * check the size in the header, decode, then scale. load_picture runs it on the calling thread and
 * hands out a shared picture. start_picture_thread runs it on a detached thread, which also
 * multiplies the colours by alpha and passes the result or the error through a one-shot channel.
 */
#include "orvane/library/pictures.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <webp/decode.h>

#include "platform/log.h"
#include "platform/mapped_file.h"
#include "platform/thread.h"

namespace orvane::library {
namespace {

constexpr char log_target[] = "orvane::library";

// A WebP file starts with "RIFF", four bytes of length and then "WEBP", so 12 bytes must be there
// before either is compared.
bool is_webp(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
           std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

Result<Picture> fail(std::string cause) { return std::unexpected(Error{std::move(cause)}); }

// The size the header states, refused when past what is read.
Result<void> check_size(std::uint64_t width, std::uint64_t height) {
    // The product is taken in 64 bits, where two sides that passed their own limit can't wrap
    // around.
    if (width > largest_picture_side || height > largest_picture_side || width * height > largest_picture_pixels) {
        return std::unexpected(Error{fmt::format("it is {}x{}, larger than Orvane reads", width, height)});
    }
    return {};
}

Result<Picture> decode_whole(std::span<const std::uint8_t> bytes) {
    // stb_image takes the length as an int, so a larger file must be turned away before the cast.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("the file is larger than Orvane reads");
    const int length = static_cast<int>(bytes.size());
    Picture picture;
    if (is_webp(bytes)) {
        int width = 0;
        int height = 0;
        // Reads the header alone. The size is checked before decoding, because the decoder
        // allocates width * height * 4 bytes on the header's word.
        if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) == 0) return fail("the WebP header is damaged");
        if (auto fits = check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)); !fits) {
            return std::unexpected(fits.error());
        }
        std::uint8_t* pixels = WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height);
        if (pixels == nullptr) return fail("the WebP picture is damaged");
        picture.width = static_cast<std::uint32_t>(width);
        picture.height = static_cast<std::uint32_t>(height);
        // The sides are widened before multiplying, since the product could overflow an int. The
        // pixels are copied out because libwebp's buffer has to go back through WebPFree.
        picture.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        WebPFree(pixels);
        return picture;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    // The same order as for WebP: header, size check, and only then the decoding that allocates.
    if (stbi_info_from_memory(bytes.data(), length, &width, &height, &channels) == 0) {
        return fail(stbi_failure_reason() != nullptr ? stbi_failure_reason() : "unknown picture format");
    }
    if (auto fits = check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)); !fits) {
        return std::unexpected(fits.error());
    }
    // The final 4 asks for RGBA whatever the file holds; channels receives the file's own count
    // and isn't used.
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 4);
    if (pixels == nullptr) {
        return fail(stbi_failure_reason() != nullptr ? stbi_failure_reason() : "the picture is damaged");
    }
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    picture.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    stbi_image_free(pixels);
    return picture;
}

Picture scaled_down(const Picture& picture, std::uint32_t limit) {
    // The smaller factor keeps the proportions and fits both sides. 4000x3000 with a limit of 1000
    // gives 0.25 and 0.333, so the result is 1000x750.
    const double factor = std::min(static_cast<double>(limit) / picture.width,
                                   static_cast<double>(limit) / picture.height);
    const auto side = [factor](std::uint32_t old) {
        // A very thin picture must not lose a side: 5000x2 at a factor of 0.2 would round 0.4 down
        // to 0, and becomes 1000x1.
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(old * factor)));
    };
    Picture out;
    out.width = side(picture.width);
    out.height = side(picture.height);
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    // A stride of 0 means tightly packed rows. Channel 3 is named as alpha with no premultiplied
    // flag, so stb weights the colours by alpha and transparent pixels don't bleed into the edges.
    // The linear setting filters the stored values without an sRGB conversion.
    stbir_resize_uint8_generic(picture.rgba.data(), static_cast<int>(picture.width), static_cast<int>(picture.height),
                               0, out.rgba.data(), static_cast<int>(out.width), static_cast<int>(out.height), 0, 4, 3,
                               0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    return out;
}

std::string open_failure(const std::filesystem::path& path, const Error& cause) {
    return fmt::format("could not open {}, {}", path.string(), cause.message);
}

}  // namespace

Result<Picture> decode_picture(const std::filesystem::path& path, std::uint32_t limit) {
    // Only regular files are mapped, so a FIFO or a device never blocks here.
    auto file = platform::MappedFile::open(path);
    if (!file) return fail(file.error().message);
    auto picture = decode_whole(file->bytes());
    if (!picture) return picture;
    // Asked after decoding, because the file can shrink while the decoder is still reading the
    // mapping; pixels decoded from it are then thrown away.
    if (file->truncated()) return fail("the file shrank while it was read");
    // Smaller pictures are returned as they are and never enlarged.
    if (std::max(picture->width, picture->height) <= limit) return picture;
    return scaled_down(*picture, limit);
}

Result<SharedPicture> load_picture(const std::filesystem::path& path) {
    auto picture = decode_picture(path, camera_picture_limit);
    if (!picture) return std::unexpected(Error{open_failure(path, picture.error())});
    return std::make_shared<const Picture>(std::move(*picture));
}

// Sends once on either path, so a picture that fails to decode reaches the receiver as an error
// with its path.
void picture_thread(const std::filesystem::path& path, OneShotSender<BackgroundPicture> sender) {
    auto picture = decode_picture(path, background_picture_limit);
    if (!picture) {
        sender.send(std::unexpected(Error{open_failure(path, picture.error())}));
        return;
    }
    // Multiplies the colours by alpha, after any scaling, since scaled_down expects them
    // unmultiplied.
    for (std::size_t at = 0; at + 4 <= picture->rgba.size(); at += 4) {
        const unsigned alpha = picture->rgba[at + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            // Adding 127 rounds to nearest. A colour of 200 at alpha 128 gives (25600 + 127) / 255
            // = 100, and at alpha 255 it stays 200.
            picture->rgba[at + c] = static_cast<std::uint8_t>((picture->rgba[at + c] * alpha + 127) / 255);
        }
    }
    sender.send(std::move(*picture));
}

OneShotReceiver<BackgroundPicture> start_picture_thread(const std::filesystem::path& path) {
    auto [sender, receiver] = one_shot_channel<BackgroundPicture>();
    try {
        // The thread is detached and can outlive the caller, so it takes its own copy of the path
        // and owns the sender.
        std::thread([path, sender = std::move(sender)]() mutable {
            platform::set_current_thread_name("library picture");
            picture_thread(path, std::move(sender));
        }).detach();
    } catch (const std::system_error& error) {
        // The lambda that held the sender is gone by now, so no picture will arrive through the
        // receiver returned below.
        platform::log::error(log_target, "could not start the library picture's thread, {}", error.code().message());
    }
    return receiver;
}

}  // namespace orvane::library
