#pragma once
// Turning a host picture into the bytes the console's cameras deliver:
// scaled to the context's size, flipped, converted to YUV 4:2:2 or RGB565
// with the context's effect, and cut to the port's trimming rectangle. All
// colour arithmetic is single-precision with the constants as written.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/camera_source.h"

namespace orvane_core::services {

// Luma and chroma of one pixel.
struct CameraYcc {
    float y = 0;
    float cb = 0;
    float cr = 0;
    bool operator==(const CameraYcc&) const = default;
};

struct CameraTrim {
    std::int16_t x0 = 0;
    std::int16_t y0 = 0;
    std::int16_t x1 = 0;  // end exclusive
    std::int16_t y1 = 0;
};

// width x height RGB pixels, bilinear: `fill` crops the frame evenly to
// fill the picture, otherwise the whole frame fits and the bands it leaves
// stay white. A frame of no size or with too few bytes gives white. The
// caller bounds width x height.
std::vector<std::uint8_t> scale_camera_frame(const CameraFrame& frame, std::uint32_t width, std::uint32_t height);

// In place on width x height RGB pixels: 1 mirrors the rows, 2 turns the
// picture upside down, 3 does both, any other code nothing.
void flip_camera_picture(std::span<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, std::uint8_t flip);

CameraYcc camera_ycc(float r, float g, float b);
// 1 mono, 2 and 5 sepia, 3 negative, 4 negafilm; other codes change nothing.
CameraYcc apply_camera_effect(CameraYcc ycc, std::uint8_t effect);

// Bytes per converted row: YUV 4:2:2 (any format but 1) gives whole pixel
// pairs, so an odd width ends with one more pixel; RGB565 two a pixel.
std::size_t camera_row_stride(std::uint32_t width, std::uint8_t format);

// Format 1 RGB565 (little-endian words), any other YUV 4:2:2 as Y0 U Y1 V.
std::vector<std::uint8_t> convert_camera_picture(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                 std::uint32_t height, std::uint8_t format, std::uint8_t effect);

// The rows and columns inside the rectangle, taken from a converted picture
// whose rows are `stride` bytes; an empty rectangle keeps the whole picture.
std::vector<std::uint8_t> trim_camera_picture(std::vector<std::uint8_t> converted, std::uint32_t width,
                                              std::uint32_t height, std::size_t stride, CameraTrim trim);

}  // namespace orvane_core::services
