// Camera picture conversion: scaling, flips, colour vectors, effects,
// packing and trimming.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "orvane_core/services/cam_picture.h"

namespace {

namespace core = orvane_core;
namespace svc = orvane_core::services;
using Bytes = std::vector<std::uint8_t>;
using Rgb = std::array<std::uint8_t, 3>;

// The loop counter is 64 bits wide, so width times height cannot wrap in 32 bits. A zero side
// gives an empty picture.
Bytes solid(std::uint32_t width, std::uint32_t height, Rgb colour) {
    Bytes out;
    for (std::uint64_t i = 0; i < std::uint64_t{width} * height; ++i) {
        out.insert(out.end(), colour.begin(), colour.end());
    }
    return out;
}

// The YUV 4:2:2 bytes of a 2 x 1 picture of one colour.
Bytes yuv_of(Rgb colour, std::uint8_t effect) {
    // The fourth argument picks the output format: 0 for the YUV bytes wanted here, 1 for RGB565.
    // Two pixels are the smallest group that carries a full Y U Y V set.
    return svc::convert_camera_picture(solid(2, 1, colour), 2, 1, 0, effect);
}

TEST(CameraConversion, YuvVectors) {
    struct Case {
        Rgb colour;
        std::uint8_t effect;
        Bytes expected;  // Y0 U Y1 V
    };
    // Plain red gives Y 76 (0.299 x 255), U 85 and V held at 255. Effects 2 and 5 keep Y but put
    // the fixed pair 114 and 144 in place of the chroma, and effect 1 puts 128 there. Effect 3
    // turns each byte into 255 minus itself, so neutral 128 becomes 127, while effect 4 inverts Y
    // and still leaves 128 for black. Code 9 behaves like 0.
    const Case cases[] = {
        {{255, 255, 255}, 0, {255, 128, 255, 128}},
        {{0, 0, 0}, 0, {0, 128, 0, 128}},
        {{255, 0, 0}, 0, {76, 85, 76, 255}},
        {{255, 0, 0}, 2, {76, 114, 76, 144}},
        {{10, 200, 30}, 5, {124, 114, 124, 144}},
        {{0, 0, 0}, 4, {255, 128, 255, 128}},
        {{255, 255, 255}, 3, {0, 127, 0, 127}},
        {{255, 0, 0}, 1, {76, 128, 76, 128}},
        {{255, 0, 0}, 9, {76, 85, 76, 255}},
    };
    for (const Case& c : cases) {
        // The bytes are widened to int because a stream would print them as characters.
        EXPECT_EQ(yuv_of(c.colour, c.effect), c.expected)
            << int{c.colour[0]} << "," << int{c.colour[1]} << "," << int{c.colour[2]} << " effect " << int{c.effect};
    }
}

TEST(CameraConversion, PairsAverageTheirChroma) {
    // White and black are both neutral, so the shared pair stays at 128 while each pixel keeps its
    // own Y.
    Bytes rgb = {255, 255, 255, 0, 0, 0};
    EXPECT_EQ(svc::convert_camera_picture(rgb, 2, 1, 0, 0), (Bytes{255, 128, 0, 128}));
    // An odd row ends with its last pixel twice.
    Bytes odd = {0, 0, 0, 0, 0, 0, 255, 255, 255};
    EXPECT_EQ(svc::convert_camera_picture(odd, 3, 1, 0, 0), (Bytes{0, 128, 0, 128, 255, 128, 255, 128}));
    // Three YUV pixels are padded to four at two bytes each, hence 8. RGB565 shares nothing
    // between neighbours and needs no padding, hence 6.
    EXPECT_EQ(svc::camera_row_stride(3, 0), 8u);
    EXPECT_EQ(svc::camera_row_stride(3, 1), 6u);
}

TEST(CameraConversion, Rgb565) {
    auto word = [](Rgb colour, std::uint8_t effect) {
        Bytes out = svc::convert_camera_picture(solid(1, 1, colour), 1, 1, 1, effect);
        // The words are stored low byte first.
        return static_cast<std::uint16_t>(out.at(0) | (out.at(1) << 8));
    };
    EXPECT_EQ(word({255, 255, 255}, 0), 0xFFFF);
    EXPECT_EQ(word({255, 0, 0}, 0), 0xF800);
    EXPECT_EQ(word({0, 0, 255}, 0), 0x001F);
    // Mono red: Y 76 on every channel.
    const std::uint16_t grey = word({255, 0, 0}, 1);
    // 76 >> 3 is 9 and 76 >> 2 is 19, so the word is 0x4A69. Green has six bits and so drops only
    // two.
    EXPECT_EQ(grey, ((76 >> 3) << 11) | ((76 >> 2) << 5) | (76 >> 3));
    // Any effect code but 0 goes through the colour space and back.
    EXPECT_EQ(word({0, 0, 0}, 7), 0x0000);
}

TEST(CameraConversion, Flips) {
    // A 2 x 2 picture whose pixels are numbered in their red byte.
    const Bytes picture = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
    // The flip works in place, so each call starts from a fresh copy. Bytes 0, 3, 6 and 9 are the
    // red bytes of the four pixels in row order.
    auto reds = [&](std::uint8_t flip) {
        Bytes copy = picture;
        svc::flip_camera_picture(copy, 2, 2, flip);
        return Bytes{copy[0], copy[3], copy[6], copy[9]};
    };
    EXPECT_EQ(reds(0), (Bytes{1, 2, 3, 4}));
    // Code 1 mirrors the columns, 2 the rows and 3 both. Code 7 changes nothing although its two
    // low bits are set, so the value is compared whole and not read as a bit mask.
    EXPECT_EQ(reds(1), (Bytes{2, 1, 4, 3}));
    EXPECT_EQ(reds(2), (Bytes{3, 4, 1, 2}));
    EXPECT_EQ(reds(3), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(reds(7), (Bytes{1, 2, 3, 4}));
    Bytes empty;
    // With no columns there is nothing to swap, even though five rows are asked for.
    svc::flip_camera_picture(empty, 0, 5, 3);
    EXPECT_TRUE(empty.empty());
}

TEST(CameraConversion, Trimming) {
    // An 8 x 8 converted picture whose bytes count up.
    Bytes picture(8 * 8 * 2);
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i);
    // The rectangle is x0, y0, x1, y1 in pixels with exclusive ends. Edges outside the picture are
    // pulled in to it, so this one covers everything.
    EXPECT_EQ(svc::trim_camera_picture(picture, 8, 8, 16, {-5, -5, 700, 500}), picture);
    // A rectangle with nothing left in it returns the whole picture, not an empty one.
    EXPECT_EQ(svc::trim_camera_picture(picture, 8, 8, 16, {10, 10, 10, 20}), picture);
    EXPECT_EQ(svc::trim_camera_picture(picture, 8, 8, 16, {3, 3, 3, 6}), picture) << "empty width";
    // Columns 2 to 5 of rows 2 and 3 remain: 4 x 2 pixels of two bytes. The first byte kept is row
    // 2 x 16 + column 2 x 2 = 36, and byte 8 starts the next row at 52.
    const Bytes kept = svc::trim_camera_picture(picture, 8, 8, 16, {2, 2, 6, 4});
    ASSERT_EQ(kept.size(), 4u * 2 * 2);
    EXPECT_EQ(kept[0], 2 * 16 + 4);
    EXPECT_EQ(kept[8], 3 * 16 + 4);
    EXPECT_EQ(kept[15], 3 * 16 + 11);
    // A negative start counts from the edge.
    EXPECT_EQ(svc::trim_camera_picture(picture, 8, 8, 16, {-3, 0, 1, 1}), (Bytes{0, 1}));
}

TEST(CameraConversion, OddRowsTrimWhole) {
    // Three pixels a row make YUV rows of eight bytes.
    Bytes rgb = solid(3, 2, {0, 0, 0});
    for (int c = 0; c < 3; ++c) rgb[9 + 2 * 3 + c] = 255;  // the second row's last pixel white
    Bytes converted = svc::convert_camera_picture(rgb, 3, 2, 0, 0);
    ASSERT_EQ(converted.size(), 16u);
    // The second row starts at byte 8 and its third pixel at 8 + 4 = 12. A stride of 3 x 2 = 6
    // would land on byte 10 and read black.
    Bytes trimmed = svc::trim_camera_picture(converted, 3, 2, svc::camera_row_stride(3, 0), {2, 1, 3, 2});
    EXPECT_EQ(trimmed, (Bytes{255, 128})) << "the second row's third pixel, not bytes of the first row";
}

struct Scaled {
    Bytes pixels;
    std::uint32_t width;
    Rgb at(std::uint32_t x, std::uint32_t y) const {
        // The caller must keep x and y inside the picture, as nothing here checks them.
        const std::size_t i = (std::size_t{y} * width + x) * 3;
        return {pixels[i], pixels[i + 1], pixels[i + 2]};
    }
};

// 1280 x 720 with red bands of 160 columns on the left and right, green
// between.
core::CameraFrame banded(bool fill) {
    Bytes row = solid(1280, 1, {0, 255, 0});
    for (std::uint32_t x = 0; x < 1280; ++x) {
        if (x < 160 || x >= 1120) {
            row[x * 3] = 255;
            row[x * 3 + 1] = 0;
        }
    }
    core::CameraFrame frame{{}, 1280, 720, fill};
    frame.pixels.reserve(row.size() * 720);
    for (int y = 0; y < 720; ++y) frame.pixels.insert(frame.pixels.end(), row.begin(), row.end());
    return frame;
}

TEST(CameraScaling, FillCropsTheLongAxis) {
    // Filling 640 x 480 takes the larger scale, 480 / 720, so only 960 of the 1280 columns fit.
    // The 160 cut from each side are exactly the red bands, and any red left over means the crop
    // is off.
    const Scaled out{svc::scale_camera_frame(banded(true), 640, 480), 640};
    ASSERT_EQ(out.pixels.size(), 640u * 480 * 3);
    for (std::uint32_t y = 0; y < 480; y += 7) {
        for (std::uint32_t x = 0; x < 640; ++x) ASSERT_EQ(out.at(x, y), (Rgb{0, 255, 0})) << x << "," << y;
    }
}

TEST(CameraScaling, FitLeavesWhiteBands) {
    const Scaled out{svc::scale_camera_frame(banded(false), 640, 480), 640};
    // Fitting takes the smaller scale, 640 / 1280, which makes 640 x 360 and leaves 60 rows above
    // and below. Rows 59 and 420 are the last white ones next to the picture, 60 and 419 its first
    // and last.
    for (std::uint32_t y : {0u, 30u, 59u, 420u, 479u}) EXPECT_EQ(out.at(320, y), (Rgb{255, 255, 255})) << y;
    for (std::uint32_t y : {60u, 240u, 419u}) {
        EXPECT_EQ(out.at(320, y), (Rgb{0, 255, 0})) << y;
        EXPECT_EQ(out.at(0, y), (Rgb{255, 0, 0})) << y;
    }
}

TEST(CameraScaling, BilinearBetweenTwoColumns) {
    // 2 x 1 black and white into 4 x 1: u = -0.25, 0.25, 0.75, 1.25.
    core::CameraFrame frame{{0, 0, 0, 255, 255, 255}, 2, 1, true};
    const Bytes out = svc::scale_camera_frame(frame, 4, 1);
    // The weights 0.25 and 0.75 give 63.75 and 191.25, rounded to 64 and 191. Positions outside
    // the two columns take the nearest edge pixel.
    EXPECT_EQ(out, (Bytes{0, 0, 0, 64, 64, 64, 191, 191, 191, 255, 255, 255}));
}

TEST(CameraScaling, NothingToScaleGivesWhite) {
    const Bytes white = solid(4, 2, {255, 255, 255});
    struct Case {
        core::CameraFrame frame;
        const char* what;
    };
    // A frame is used only if both sides are non-zero and it has enough bytes for them. In the
    // last case the sides times three bytes do not fit in 64 bits, so a wrapped size must not pass
    // as a match.
    const Case cases[] = {
        {{solid(4, 2, {1, 2, 3}), 4, 0, true}, "no rows"},
        {{solid(4, 2, {1, 2, 3}), 0, 2, true}, "no columns"},
        {{Bytes(4 * 2 * 3 - 1, 7), 4, 2, true}, "one byte short"},
        {{Bytes(10, 7), 0xFFFFFFFF, 0xFFFFFFFF, false}, "a size whose product overflows"},
    };
    for (const Case& c : cases) EXPECT_EQ(svc::scale_camera_frame(c.frame, 4, 2), white) << c.what;
    // An empty target gives no bytes at all, not a white picture.
    EXPECT_TRUE(svc::scale_camera_frame(cases[0].frame, 0, 9).empty());
}

}  // namespace
