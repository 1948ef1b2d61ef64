// Pictures the presenters' window tests draw and the arithmetic of what they
// should show, shared by the Vulkan and OpenGL presenters' tests.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/present/frame.h"
#include "orvane/screens.h"
#include "orvane/settings/settings.h"
#include "testkit/golden.h"

namespace present_pictures {

using Rgb = std::array<int, 3>;

inline Rgb rgb_at(const testkit::Picture& picture, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* at = picture.at(x, y);
    return {at[0], at[1], at[2]};
}

// A picture of `width` x `height` whose pixel (x, y) is `colour(x, y)`.
template <class Colour>
orvane::ScreenImage screen_picture(std::uint32_t width, std::uint32_t height, Colour colour) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            std::uint8_t* at = pixels->data() + (std::size_t{y} * width + x) * 4;
            at[0] = static_cast<std::uint8_t>(c[0]);
            at[1] = static_cast<std::uint8_t>(c[1]);
            at[2] = static_cast<std::uint8_t>(c[2]);
            at[3] = 255;
        }
    }
    return orvane::ScreenImage{pixels, width, height, std::nullopt};
}
inline orvane::ScreenImage flat(std::uint32_t width, std::uint32_t height, Rgb colour) {
    return screen_picture(width, height, [colour](std::uint32_t, std::uint32_t) { return colour; });
}

inline constexpr Rgb checker_light{230, 200, 20};
inline constexpr Rgb checker_dark{20, 40, 160};
inline Rgb checker(std::uint32_t x, std::uint32_t y) { return (x + y) % 2 == 0 ? checker_light : checker_dark; }

// The 4 x 4 checker enlarged 2.5 times into 10 x 10, whose texel edges fall
// at window columns 2.5, 5 and 7.5 (and the same rows), as the pixels filter
// shows it.
inline void expect_pixels_enlarged(const testkit::Picture& pixels) {
    // Columns and rows 2 and 7 have their centres on a texel edge: either
    // neighbour is right there.
    const auto on_edge = [](std::uint32_t at) { return at == 2 || at == 7; };
    for (std::uint32_t y = 0; y < 10; ++y) {
        for (std::uint32_t x = 0; x < 10; ++x) {
            const Rgb seen = rgb_at(pixels, x, y);
            if (on_edge(x) || on_edge(y))
                EXPECT_TRUE(seen == checker_light || seen == checker_dark) << x << ", " << y;
            else
                EXPECT_EQ(seen, checker(x * 2 / 5, y * 2 / 5)) << x << ", " << y;
        }
    }
}

// The same as the sharp filter shows it: only the window column or row that
// an edge crosses is blended.
inline void expect_sharp_enlarged(const testkit::Picture& sharp) {
    for (std::uint32_t y = 0; y < 10; ++y) {
        for (std::uint32_t x = 0; x < 10; ++x) {
            const bool crossed = x == 2 || x == 7 || y == 2 || y == 7;
            const Rgb seen = rgb_at(sharp, x, y);
            const bool pure = seen == checker_light || seen == checker_dark;
            EXPECT_EQ(pure, !crossed) << x << ", " << y;
            if (pure) {
                EXPECT_EQ(seen, checker(x * 2 / 5, y * 2 / 5)) << x << ", " << y;
            }
        }
    }
}

// The top screen alone in a square block, so a picture fills a square
// window.
inline orvane::present::PresentOptions square_top(orvane::settings::ScreenFilter filter) {
    orvane::present::PresentOptions options;
    options.layout = orvane::settings::Layout::TopOnly;
    options.top_width = 240.0f;
    options.filter = filter;
    return options;
}

// Bilinear sampling of a picture with clamped edges, as the sampler does.
inline std::array<double, 3> bilinear(const orvane::ScreenImage& image, double u, double v) {
    const auto texel = [&](int x, int y) {
        x = std::clamp(x, 0, static_cast<int>(image.width) - 1);
        y = std::clamp(y, 0, static_cast<int>(image.height) - 1);
        const std::uint8_t* at = image.pixels->data() + (std::size_t(y) * image.width + std::size_t(x)) * 4;
        return std::array<double, 3>{at[0] / 255.0, at[1] / 255.0, at[2] / 255.0};
    };
    const double x = u * image.width - 0.5, y = v * image.height - 0.5;
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c)
        out[c] = (texel(x0, y0)[c] * (1 - fx) + texel(x0 + 1, y0)[c] * fx) * (1 - fy) +
                 (texel(x0, y0 + 1)[c] * (1 - fx) + texel(x0 + 1, y0 + 1)[c] * fx) * fy;
    return out;
}

// The Dubois product of flat colours, clamped, in 0 .. 255.
inline std::array<double, 3> anaglyph(Rgb l, Rgb r) {
    const double red[3][3] = {{0.437, 0.449, 0.164}, {-0.062, -0.062, -0.024}, {-0.048, -0.050, -0.017}};
    const double cyan[3][3] = {{-0.011, -0.032, -0.007}, {0.377, 0.761, 0.009}, {-0.026, -0.093, 1.234}};
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c) {
        double value = 0;
        for (int k = 0; k < 3; ++k) value += red[c][k] * l[k] / 255.0 + cyan[c][k] * r[k] / 255.0;
        out[c] = std::clamp(value, 0.0, 1.0) * 255.0;
    }
    return out;
}

// A textured quad of a mesh.
inline orvane::present::OverlayMesh quad(float x0, float y0, float x1, float y1, std::array<std::uint8_t, 4> colour,
                                         std::uint64_t texture, std::array<std::uint32_t, 4> clip) {
    orvane::present::OverlayMesh mesh;
    const float corners[4][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x1, y1, 1, 1}, {x0, y1, 0, 1}};
    for (const auto& corner : corners) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(corner);
        mesh.vertices.insert(mesh.vertices.end(), bytes, bytes + 16);
        mesh.vertices.insert(mesh.vertices.end(), colour.begin(), colour.end());
    }
    mesh.indices = {0, 1, 2, 0, 2, 3};
    mesh.texture = texture;
    mesh.clip = clip;
    return mesh;
}

inline constexpr std::array<std::uint8_t, 4> white{255, 255, 255, 255};
inline constexpr std::array<std::uint32_t, 4> whole_window{0, 0, 64, 64};

// Two textured quads over a grey screen, a half-transparent one, one cut by
// its clip rectangle and a mesh clipped away before the last, which still
// counts its vertices and indices.
inline orvane::present::OverlayFrame synthetic_overlay() {
    orvane::present::OverlayFrame overlay;
    // A 2 x 2 picture (red, green, blue, white), nearest; a 4 x 1 ramp,
    // linear; one white pixel.
    overlay.texture_sets.push_back({1, std::nullopt, 2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255,
                                                            255, 255, 255}, 0});
    overlay.texture_sets.push_back({2, std::nullopt, 4, 1, {0, 0, 0, 255, 80, 80, 80, 255, 160, 160, 160, 255, 240,
                                                            240, 240, 255}, 1});
    overlay.texture_sets.push_back({3, std::nullopt, 1, 1, {255, 255, 255, 255}, 0});
    overlay.meshes.push_back(quad(4, 4, 28, 28, white, 1, whole_window));
    overlay.meshes.push_back(quad(36, 4, 60, 28, white, 2, {0, 0, 48, 64}));
    overlay.meshes.push_back(quad(4, 36, 28, 60, {128, 0, 0, 128}, 3, whole_window));
    overlay.meshes.push_back(quad(0, 0, 64, 64, white, 3, {100, 100, 200, 200}));
    overlay.meshes.push_back(quad(36, 36, 60, 60, white, 1, whole_window));
    return overlay;
}

// The grey top screen the overlay is drawn over.
inline orvane::FrameScreens grey_screen() {
    orvane::FrameScreens screens;
    screens.top = flat(400, 240, {100, 100, 100});
    return screens;
}

}  // namespace present_pictures
