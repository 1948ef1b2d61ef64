#pragma once
// Choosing a camera's format and turning its raw frames into 8-bit RGB
// (R, G, B per pixel, rows top to bottom). All colour arithmetic is
// single-precision with the constants as written; a frame with too few
// bytes, of no size or larger than `max_frame_pixels`, or a JPEG that does
// not decode to the frame's size, gives none.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane/camera/capture.h"

namespace orvane::camera {

// Frames larger than this are not converted (a 4096 x 4096 picture).
inline constexpr std::uint64_t max_frame_pixels = std::uint64_t{4096} * 4096;

// The format closest to 640 x 480 in width plus height, then of the best
// rank, then closest to 30 frames a second; on a full tie the first listed.
std::optional<CaptureFormat> choose_format(std::span<const CaptureFormat> formats);

using Rgb = std::vector<std::uint8_t>;

std::optional<Rgb> yuyv_to_rgb(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height);
std::optional<Rgb> nv12_to_rgb(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height);
std::optional<Rgb> rgb24_to_rgb(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height);
std::optional<Rgb> bgr24_to_rgb(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height);
std::optional<Rgb> grey_to_rgb(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height);
// A JPEG picture; one without Huffman tables (as webcams send them) is
// decoded with the standard tables.
std::optional<Rgb> mjpeg_to_rgb(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height);

// By the frame's raw format.
std::optional<Rgb> frame_to_rgb(const RawFrame& frame);

// The JPEG with the standard Huffman tables put before its scan when it has
// none of its own; otherwise (or when it is not a JPEG) unchanged.
std::vector<std::uint8_t> with_huffman_tables(std::span<const std::uint8_t> jpeg);

}  // namespace orvane::camera
