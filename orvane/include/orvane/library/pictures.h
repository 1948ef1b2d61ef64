#pragma once
// Picture files turned into RGBA pixels: the still picture that can stand in
// for the cameras, and the library's background, decoded on a thread of its
// own. PNG, JPEG, BMP and WebP are told apart by their content, never by the
// file name. Pictures larger than the use needs are scaled down with a
// triangle filter; pictures whose header names a size past what any screen
// shows are refused before anything is decoded.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvane/error.h"
#include "orvane/library/channel.h"

namespace orvane::library {

inline constexpr std::uint32_t camera_picture_limit = 1280;
inline constexpr std::uint32_t background_picture_limit = 2560;
// Past either, a picture is refused from its header alone.
inline constexpr std::uint32_t largest_picture_side = 16'384;
inline constexpr std::uint64_t largest_picture_pixels = 268'435'456;

// RGBA pixels, 4 bytes each, rows top to bottom.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const Picture&) const = default;
};
using SharedPicture = std::shared_ptr<const Picture>;

// The picture at `path` with its longer side at most `limit`: as decoded when
// it fits, else scaled by min(limit / width, limit / height), each side
// rounded and at least 1. The error is the cause alone ("it is 20000x10,
// larger than Orvane reads").
Result<Picture> decode_picture(const std::filesystem::path& path, std::uint32_t limit);

// The cameras' still picture; "could not open <path>, <cause>" on failure.
Result<SharedPicture> load_picture(const std::filesystem::path& path);

// The library's background as the GUI draws colour pictures: alpha
// premultiplied into the colours.
using BackgroundPicture = Result<Picture>;

// The background thread's body: decodes `path` (longer side at most 2560),
// premultiplies it and sends it, or "could not open <path>, <cause>".
void picture_thread(const std::filesystem::path& path, OneShotSender<BackgroundPicture> sender);
// Starts that thread; the channel's receiving end.
OneShotReceiver<BackgroundPicture> start_picture_thread(const std::filesystem::path& path);

}  // namespace orvane::library
