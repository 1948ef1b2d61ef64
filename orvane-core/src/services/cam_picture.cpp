// Camera picture conversion: bilinear scaling, flips, the colour space and
// its effects, packing and trimming.
#include "orvane_core/services/cam_picture.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace orvane_core::services {

namespace {

// Rounded half away from zero, clamped to 0..255, truncated.
std::uint8_t to_byte(float value) {
    float rounded = std::round(value);
    return static_cast<std::uint8_t>(std::clamp(rounded, 0.0f, 255.0f));
}

// The low bits of each channel are dropped: red keeps five bits at the top of the word, green six
// in the middle, blue five at the bottom. For example 255, 128, 8 becomes 31, 32, 1 and packs to
// 0xFC01.
std::uint16_t pack_rgb565(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

// `pixel` counts pixels, not bytes, and is not checked here; convert_camera_picture compares the
// buffer size with the dimensions before it calls this.
CameraYcc pixel_ycc(std::span<const std::uint8_t> rgb, std::size_t pixel, std::uint8_t effect) {
    const std::uint8_t* p = rgb.data() + pixel * 3;
    return apply_camera_effect(camera_ycc(p[0], p[1], p[2]), effect);
}

// The two source rows (or columns) an output row (or column) blends, and
// the second one's weight; none when it falls outside the frame.
struct Tap {
    std::uint32_t first;
    std::uint32_t second;
    float weight;
};

// Maps the centre of an output pixel to a source position. With scale 2 and offset 0, index 0
// lands at 0.5 * 2 - 0.5 = 0.5, so sources 0 and 1 are blended half and half. `extent` must not be
// zero, because extent - 1 would wrap.
std::optional<Tap> tap(std::uint32_t index, float scale, float offset, std::uint32_t extent) {
    float at = ((static_cast<float>(index) + 0.5f) * scale + offset) - 0.5f;
    // A source pixel reaches half a pixel either side of its centre, so positions up to that far
    // beyond the outer centres still count as inside. The clamp below then pulls them onto the
    // edge pixel.
    if (at < -0.5f || at > static_cast<float>(extent) - 0.5f) return std::nullopt;
    at = std::clamp(at, 0.0f, static_cast<float>(extent - 1));
    const float whole = std::floor(at);
    const auto first = static_cast<std::uint32_t>(whole);
    // At the last row or column there is no next one, so the second index repeats the first
    // instead of reading past the frame.
    return Tap{first, std::min(first + 1, extent - 1), at - whole};
}

}  // namespace

// The result always holds width * height * 3 bytes and starts out white. An empty or too short
// frame therefore gives a white picture, and areas the frame does not reach stay white.
std::vector<std::uint8_t> scale_camera_frame(const CameraFrame& frame, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out(std::size_t{width} * height * 3, 255);
    if (out.empty()) return out;
    const std::uint32_t f = frame.width;
    const std::uint32_t d = frame.height;
    if (f == 0 || d == 0 || frame.pixels.size() / 3 / f < d) return out;

    const float sx = static_cast<float>(f) / static_cast<float>(width);
    const float sy = static_cast<float>(d) / static_cast<float>(height);
    // `s` is source pixels per output pixel, the same on both axes to keep the proportions. For
    // 640x480 into 400x240 the ratios are 1.6 and 2. Filling takes 1.6 and crops the source to 384
    // rows, starting at 48; fitting takes 2 and leaves 40 white columns on each side.
    const float s = frame.fill ? std::min(sx, sy) : std::max(sx, sy);
    const float ox = (static_cast<float>(f) - static_cast<float>(width) * s) * 0.5f;
    const float oy = (static_cast<float>(d) - static_cast<float>(height) * s) * 0.5f;
    auto at = [&](std::uint32_t y, std::uint32_t x, int c) {
        return static_cast<float>(frame.pixels[(std::size_t{y} * f + x) * 3 + c]);
    };

    for (std::uint32_t j = 0; j < height; ++j) {
        const std::optional<Tap> row = tap(j, s, oy, d);
        if (!row) continue;
        for (std::uint32_t i = 0; i < width; ++i) {
            const std::optional<Tap> column = tap(i, s, ox, f);
            if (!column) continue;
            const auto [x0, x1, fx] = *column;
            const auto [y0, y1, fy] = *row;
            std::uint8_t* pixel = out.data() + (std::size_t{j} * width + i) * 3;
            for (int c = 0; c < 3; ++c) {
                // Blends along x in both rows, then between the rows along y. The values stay
                // floats until to_byte, so rounding happens once.
                const float top = (at(y0, x1, c) - at(y0, x0, c)) * fx + at(y0, x0, c);
                const float bottom = (at(y1, x1, c) - at(y1, x0, c)) * fx + at(y1, x0, c);
                pixel[c] = to_byte((bottom - top) * fy + top);
            }
        }
    }
    return out;
}

// Works in place: 1 mirrors left to right, 2 top to bottom, 3 does both, which is a half turn.
// Other values, or a buffer too small for the dimensions, leave the picture untouched.
void flip_camera_picture(std::span<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, std::uint8_t flip) {
    if (width == 0 || (flip != 1 && flip != 2 && flip != 3)) return;
    const std::size_t row = std::size_t{width} * 3;
    if (rgb.size() < row * height) return;
    if (flip == 1 || flip == 3) {
        for (std::uint32_t y = 0; y < height; ++y) {
            std::uint8_t* line = rgb.data() + y * row;
            // Going only halfway matters, since a full pass would swap each pair back. The middle
            // column of an odd width stays put.
            for (std::uint32_t x = 0; x < width / 2; ++x) {
                std::swap_ranges(line + std::size_t{x} * 3, line + std::size_t{x} * 3 + 3,
                                 line + std::size_t{width - 1 - x} * 3);
            }
        }
    }
    if (flip == 2 || flip == 3) {
        for (std::uint32_t y = 0; y < height / 2; ++y) {
            std::swap_ranges(rgb.data() + y * row, rgb.data() + (y + 1) * row,
                             rgb.data() + std::size_t{height - 1 - y} * row);
        }
    }
}

// The luma weights add up to 1, so a grey has both chroma values at 128. Results are not clamped:
// pure red gives a cr of about 255.45, which to_byte limits later.
CameraYcc camera_ycc(float r, float g, float b) {
    const float y = 0.114f * b + (0.299f * r + 0.587f * g);
    return CameraYcc{y, (b - y) * 0.564f + 128.0f, (r - y) * 0.713f + 128.0f};
}

CameraYcc apply_camera_effect(CameraYcc ycc, std::uint8_t effect) {
    // 128 is neutral chroma, so effect 1 yields grey. Effects 2 and 5 put one fixed tint over the
    // luma, 3 inverts all three components, and 4 inverts brightness but keeps the colours.
    switch (effect) {
        case 1: return CameraYcc{ycc.y, 128.0f, 128.0f};
        case 2:
        case 5: return CameraYcc{ycc.y, 114.0f, 144.0f};
        case 3: return CameraYcc{255.0f - ycc.y, 255.0f - ycc.cb, 255.0f - ycc.cr};
        case 4: return CameraYcc{255.0f - ycc.y, ycc.cb, ycc.cr};
        default: return ycc;
    }
}

std::size_t camera_row_stride(std::uint32_t width, std::uint8_t format) {
    if (format == 1) return std::size_t{width} * 2;
    // Two pixels share four bytes, so an odd width is rounded up to a whole pair: width 5 takes 12
    // bytes.
    return (std::size_t{width} + 1) / 2 * 4;
}

std::vector<std::uint8_t> convert_camera_picture(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                 std::uint32_t height, std::uint8_t format, std::uint8_t effect) {
    const std::size_t stride = camera_row_stride(width, format);
    std::vector<std::uint8_t> out;
    if (rgb.size() < std::size_t{width} * height * 3) return out;
    out.resize(stride * height);
    if (format == 1) {
        for (std::size_t pixel = 0; pixel < std::size_t{width} * height; ++pixel) {
            const std::uint8_t* p = rgb.data() + pixel * 3;
            std::uint16_t word = 0;
            if (effect == 0) {
                // Without an effect the bytes are packed directly, which avoids rounding errors
                // from a trip through luma and chroma.
                word = pack_rgb565(p[0], p[1], p[2]);
            } else {
                const CameraYcc c = pixel_ycc(rgb, pixel, effect);
                const float cb = c.cb - 128.0f;
                const float cr = c.cr - 128.0f;
                word = pack_rgb565(to_byte(cr * 1.402f + c.y), to_byte((cb * -0.344f + c.y) + cr * -0.714f),
                                   to_byte(cb * 1.772f + c.y));
            }
            out[pixel * 2] = static_cast<std::uint8_t>(word);
            out[pixel * 2 + 1] = static_cast<std::uint8_t>(word >> 8);
        }
        return out;
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* line = out.data() + std::size_t{y} * stride;
        const std::size_t first_pixel = std::size_t{y} * width;
        for (std::uint32_t x = 0; x < width; x += 2) {
            const CameraYcc a = pixel_ycc(rgb, first_pixel + x, effect);
            // In an odd width the last pixel is paired with itself, so the read never runs into
            // the next row.
            const CameraYcc b = pixel_ycc(rgb, first_pixel + std::min(x + 1, width - 1), effect);
            std::uint8_t* pair = line + std::size_t{x} * 2;
            pair[0] = to_byte(a.y);
            pair[1] = to_byte((a.cb + b.cb) * 0.5f);
            pair[2] = to_byte(b.y);
            pair[3] = to_byte((a.cr + b.cr) * 0.5f);
        }
    }
    return out;
}

// Cuts out a rectangle whose right and bottom edges are exclusive, and packs its rows without
// padding. Offsets use two bytes per pixel. An empty rectangle or a short buffer returns the
// picture whole.
std::vector<std::uint8_t> trim_camera_picture(std::vector<std::uint8_t> converted, std::uint32_t width,
                                              std::uint32_t height, std::size_t stride, CameraTrim trim) {
    const std::int64_t x0 = std::max<std::int64_t>(trim.x0, 0);
    const std::int64_t y0 = std::max<std::int64_t>(trim.y0, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::max<std::int64_t>(trim.x1, 0), width);
    const std::int64_t y1 = std::min<std::int64_t>(std::max<std::int64_t>(trim.y1, 0), height);
    if (x0 >= x1 || y0 >= y1 || converted.size() < stride * height) return converted;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>((x1 - x0) * 2 * (y1 - y0)));
    for (std::int64_t y = y0; y < y1; ++y) {
        const std::int64_t first = y * static_cast<std::int64_t>(stride) + x0 * 2;
        const auto begin = converted.begin() + static_cast<std::ptrdiff_t>(first);
        out.insert(out.end(), begin, begin + (x1 - x0) * 2);
    }
    return out;
}

}  // namespace orvane_core::services
