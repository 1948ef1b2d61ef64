// Raw camera frames to 8-bit RGB, and the choice among a camera's formats.
#include "orvane/camera/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>

namespace orvane::camera {
namespace {

// Subtracts the smaller from the larger, since an unsigned difference would wrap around.
std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// Clamped before the cast, because converting a float outside the byte's range is undefined.
std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f)); }

// One pixel of YUV as the host's cameras encode it (studio range, BT.601).
void put_yuv(std::uint8_t* rgb, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    // Luma 16 is black and 235 comes out as 255 after rounding. With u and v at 128 both colour
    // terms vanish and the pixel is grey.
    const float luma = (static_cast<float>(y) - 16.0f) * 1.164f;
    const float cb = static_cast<float>(u) - 128.0f;
    const float cr = static_cast<float>(v) - 128.0f;
    rgb[0] = to_byte(luma + cr * 1.596f);
    rgb[1] = to_byte((luma - cb * 0.392f) - cr * 0.813f);
    rgb[2] = to_byte(luma + cb * 2.017f);
}

// The frame's pixel count when it has a size the converter takes.
std::optional<std::uint64_t> pixels_of(std::uint32_t width, std::uint32_t height) {
    // Widened before multiplying, so that a huge width and height cannot wrap to a small count
    // that passes the check.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels == 0 || pixels > max_frame_pixels) return std::nullopt;
    return pixels;
}

}  // namespace

std::string_view raw_format_name(RawFormat format) {
    switch (format) {
        case RawFormat::Yuyv: return "YUYV";
        case RawFormat::Nv12: return "NV12";
        case RawFormat::Mjpeg: return "MJPEG";
        case RawFormat::Rgb24: return "RGB24";
        case RawFormat::Bgr24: return "BGR24";
        case RawFormat::Grey: return "GREY";
    }
    return "?";
}

std::string format_text(const CaptureFormat& format) {
    return fmt::format("{}x{} at {} fps, {}", format.width, format.height, format.fps, raw_format_name(format.raw));
}

std::optional<CaptureFormat> choose_format(std::span<const CaptureFormat> formats) {
    auto key = [](const CaptureFormat& f) {
        // Compared in this order: distance from 640x480, then the raw format's place in its enum,
        // then distance from 30 fps. So 640x480 at 15 fps (0) beats 1280x720 at 30 fps (640 + 240
        // = 880).
        return std::tuple{distance(f.width, 640) + distance(f.height, 480), static_cast<int>(f.raw),
                          distance(f.fps, 30)};
    };
    // min_element keeps the first of equal keys.
    auto best = std::min_element(formats.begin(), formats.end(),
                                 [&](const CaptureFormat& a, const CaptureFormat& b) { return key(a) < key(b); });
    // An empty list has no best format.
    if (best == formats.end()) return std::nullopt;
    return *best;
}

std::optional<Rgb> yuyv_to_rgb(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height) {
    auto pixels = pixels_of(width, height);
    if (!pixels || raw.size() < *pixels * 2) return std::nullopt;
    Rgb rgb(*pixels * 3, 0);
    // Four bytes, Y0 U Y1 V, make two pixels that share one colour. With an odd pixel count the
    // last pixel has no full group and stays black.
    for (std::uint64_t group = 0; group < *pixels / 2; ++group) {
        const std::uint8_t* p = raw.data() + group * 4;
        put_yuv(rgb.data() + group * 6, p[0], p[1], p[3]);
        put_yuv(rgb.data() + group * 6 + 3, p[2], p[1], p[3]);
    }
    return rgb;
}

std::optional<Rgb> nv12_to_rgb(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height) {
    auto pixels = pixels_of(width, height);
    if (!pixels) return std::nullopt;
    // The last byte the chroma index reaches, so odd sizes read nothing past
    // the frame: (3 w h) / 2 for even sizes.
    const std::uint64_t needed =
        *pixels + std::uint64_t{(height - 1) / 2} * width + ((width - 1) & ~std::uint32_t{1}) + 2;
    // For 3x3 this is 9 + 3 + 2 + 2 = 16: the last pixel reads its second chroma byte at index 15.
    if (raw.size() < needed) return std::nullopt;
    Rgb rgb(*pixels * 3, 0);
    const std::uint8_t* chroma = raw.data() + *pixels;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Two rows of pixels share one row of chroma, which follows the whole luma plane.
        const std::uint8_t* row = chroma + std::uint64_t{y / 2} * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint64_t i = std::uint64_t{y} * width + x;
            // Rounded down to even, so pixels 2 and 3 both use the pair at bytes 2 and 3.
            const std::uint32_t k = x & ~std::uint32_t{1};
            put_yuv(rgb.data() + i * 3, raw[i], row[k], row[k + 1]);
        }
    }
    return rgb;
}

std::optional<Rgb> rgb24_to_rgb(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height) {
    auto pixels = pixels_of(width, height);
    if (!pixels || raw.size() < *pixels * 3) return std::nullopt;
    // Bytes past the last pixel are ignored.
    return Rgb(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(*pixels * 3));
}

std::optional<Rgb> bgr24_to_rgb(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height) {
    // The size checks and the copy are left to rgb24_to_rgb; after that just the first and third
    // byte of each pixel trade places.
    auto rgb = rgb24_to_rgb(raw, width, height);
    if (!rgb) return std::nullopt;
    for (std::size_t i = 0; i + 2 < rgb->size(); i += 3) std::swap((*rgb)[i], (*rgb)[i + 2]);
    return rgb;
}

std::optional<Rgb> grey_to_rgb(std::span<const std::uint8_t> raw, std::uint32_t width, std::uint32_t height) {
    auto pixels = pixels_of(width, height);
    if (!pixels || raw.size() < *pixels) return std::nullopt;
    Rgb rgb(*pixels * 3, 0);
    // Equal red, green and blue give the grey level, with no studio-range scaling as in put_yuv.
    for (std::uint64_t i = 0; i < *pixels; ++i) std::fill_n(rgb.data() + i * 3, 3, raw[i]);
    return rgb;
}

// Picks the converter by the frame's raw format and passes on its empty result when it cannot
// convert the frame.
std::optional<Rgb> frame_to_rgb(const RawFrame& frame) {
    switch (frame.raw) {
        case RawFormat::Yuyv: return yuyv_to_rgb(frame.bytes, frame.width, frame.height);
        case RawFormat::Nv12: return nv12_to_rgb(frame.bytes, frame.width, frame.height);
        case RawFormat::Mjpeg: return mjpeg_to_rgb(frame.bytes, frame.width, frame.height);
        case RawFormat::Rgb24: return rgb24_to_rgb(frame.bytes, frame.width, frame.height);
        case RawFormat::Bgr24: return bgr24_to_rgb(frame.bytes, frame.width, frame.height);
        case RawFormat::Grey: return grey_to_rgb(frame.bytes, frame.width, frame.height);
    }
    // Reached just by a value outside the enum.
    return std::nullopt;
}

}  // namespace orvane::camera
