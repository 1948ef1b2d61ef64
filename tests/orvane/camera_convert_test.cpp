// The camera's format choice and its raw frames turned into RGB: the YUV
// formulas, the size each format needs, byte orders, and Motion-JPEG frames
// with and without their Huffman tables.
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include <algorithm>

#include "orvane/camera/convert.h"
#include "testkit/counting_allocator.h"

namespace {

namespace cam = orvane::camera;
using Bytes = std::vector<std::uint8_t>;
using cam::CaptureFormat;
using cam::RawFormat;

TEST(CameraFormat, ChoiceGoesBySizeThenRankThenRate) {
    struct Case {
        std::vector<CaptureFormat> offered;
        std::optional<CaptureFormat> chosen;
    };
    const Case cases[] = {
        {{{1280, 720, 30, RawFormat::Yuyv}, {640, 480, 30, RawFormat::Mjpeg}, {640, 480, 15, RawFormat::Yuyv}},
         CaptureFormat{640, 480, 15, RawFormat::Yuyv}},
        {{{640, 480, 60, RawFormat::Nv12}, {640, 480, 25, RawFormat::Nv12}, {648, 480, 30, RawFormat::Yuyv}},
         CaptureFormat{640, 480, 25, RawFormat::Nv12}},
        {{{320, 240, 30, RawFormat::Yuyv}, {800, 600, 30, RawFormat::Grey}},
         CaptureFormat{800, 600, 30, RawFormat::Grey}},  // 280 from VGA against 400
        {{{640, 480, 30, RawFormat::Bgr24}, {640, 480, 30, RawFormat::Rgb24}},
         CaptureFormat{640, 480, 30, RawFormat::Rgb24}},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cam::choose_format(c.offered), c.chosen);
}

TEST(CameraFormat, AFullTieTakesTheFirstListed) {
    // Equal keys: two cameras' worth of the same format, told apart by
    // nothing but their place; and equal distances either side.
    const std::vector<CaptureFormat> above_below{{640, 500, 30, RawFormat::Yuyv}, {640, 460, 30, RawFormat::Yuyv}};
    EXPECT_EQ(cam::choose_format(above_below), above_below[0]);
    const std::vector<CaptureFormat> rates{{640, 480, 20, RawFormat::Yuyv}, {640, 480, 40, RawFormat::Yuyv}};
    EXPECT_EQ(cam::choose_format(rates), rates[0]);
}

TEST(CameraFormat, Text) {
    EXPECT_EQ(cam::format_text({640, 480, 15, RawFormat::Yuyv}), "640x480 at 15 fps, YUYV");
    EXPECT_EQ(cam::format_text({1280, 720, 30, RawFormat::Mjpeg}), "1280x720 at 30 fps, MJPEG");
}

struct Pixel {
    int r, g, b;
    bool operator==(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Pixel& p) { return out << "(" << p.r << ", " << p.g << ", " << p.b << ")"; }
Pixel pixel(const Bytes& rgb, std::size_t i) { return {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]}; }

TEST(CameraConvert, YuyvColours) {
    struct Case {
        std::uint8_t y, u, v;
        Pixel expected;
    };
    const Case cases[] = {
        {16, 128, 128, {0, 0, 0}},
        {235, 128, 128, {255, 255, 255}},
        {255, 128, 128, {255, 255, 255}},
        {0, 128, 128, {0, 0, 0}},
        // (Y - 16) 1.164 = 130.368; V' 112 adds 178.752 to R, takes 91.056 from G.
        {128, 128, 240, {255, 39, 130}},
        // U' -112: B falls by 225.904, G rises by 43.904.
        {128, 16, 128, {130, 174, 0}},
        {81, 90, 240, {254, 0, 0}},  // G -0.5 rounds away from zero, then clamps
    };
    for (const Case& c : cases) {
        const Bytes raw{c.y, c.u, c.y, c.v};
        auto rgb = cam::yuyv_to_rgb(raw, 2, 1);
        ASSERT_TRUE(rgb);
        EXPECT_EQ(pixel(*rgb, 0), c.expected) << int{c.y} << " " << int{c.u} << " " << int{c.v};
        EXPECT_EQ(pixel(*rgb, 1), c.expected);
    }
}

TEST(CameraConvert, YuyvPairsShareTheirChroma) {
    const Bytes raw{16, 128, 235, 128, 235, 128, 16, 128};
    auto rgb = cam::yuyv_to_rgb(raw, 4, 1);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(*rgb, (Bytes{0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0}));
}

TEST(CameraConvert, FramesNeedTheirBytes) {
    struct Case {
        RawFormat raw;
        std::uint32_t width, height;
        std::size_t enough;
    };
    const Case cases[] = {
        {RawFormat::Yuyv, 640, 480, 614'400}, {RawFormat::Nv12, 640, 480, 460'800},
        {RawFormat::Nv12, 3, 3, 16},          {RawFormat::Nv12, 5, 4, 31},  // (5 x 4 x 3) / 2 + 1
        {RawFormat::Rgb24, 8, 2, 48},         {RawFormat::Bgr24, 8, 2, 48},
        {RawFormat::Grey, 8, 2, 16},
    };
    for (const Case& c : cases) {
        const Bytes raw(c.enough, 128);
        const std::span<const std::uint8_t> all(raw);
        const std::uint64_t rgb_size = std::uint64_t{c.width} * c.height * 3;
        auto converted = cam::frame_to_rgb({all, c.width, c.height, c.raw});
        ASSERT_TRUE(converted) << cam::raw_format_name(c.raw) << " " << c.width << "x" << c.height;
        EXPECT_EQ(converted->size(), rgb_size);
        EXPECT_FALSE(cam::frame_to_rgb({all.first(c.enough - 1), c.width, c.height, c.raw}))
            << cam::raw_format_name(c.raw) << " " << c.width << "x" << c.height;
        // More than enough is fine.
        const Bytes more(c.enough + 7, 128);
        EXPECT_TRUE(cam::frame_to_rgb({more, c.width, c.height, c.raw}));
    }
}

TEST(CameraConvert, FramesOfNoSizeOrHugeSizeAreNotRead) {
    const Bytes raw(64, 0);
    for (RawFormat format : cam::offered_formats) {
        EXPECT_FALSE(cam::frame_to_rgb({raw, 0, 4, format})) << cam::raw_format_name(format);
        EXPECT_FALSE(cam::frame_to_rgb({raw, 4, 0, format}));
        testkit::mark_allocations();
        EXPECT_FALSE(cam::frame_to_rgb({raw, 65536, 65536, format}));
        EXPECT_LT(testkit::allocations_since_mark().largest, std::size_t{1} << 20);
    }
}

TEST(CameraConvert, Nv12ChromaIsSharedByTwoByTwoPixels) {
    // 4 x 2: the Y plane, then one row of U, V pairs.
    const Bytes raw{16, 235, 16, 235, 235, 16, 235, 16, 128, 128, 128, 240};
    auto rgb = cam::nv12_to_rgb(raw, 4, 2);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(pixel(*rgb, 0), (Pixel{0, 0, 0}));
    EXPECT_EQ(pixel(*rgb, 1), (Pixel{255, 255, 255}));
    EXPECT_EQ(pixel(*rgb, 4), (Pixel{255, 255, 255}));
    EXPECT_EQ(pixel(*rgb, 2), (Pixel{179, 0, 0}));
    EXPECT_EQ(pixel(*rgb, 7), (Pixel{179, 0, 0}));
}

TEST(CameraConvert, Nv12OddSizesStayInsideTheFrame) {
    // 3 x 3: nine Y bytes, then chroma rows of three bytes; pixel (2, 2)
    // reads bytes 3 and 4 of the second chroma row, the frame's 16th byte.
    Bytes raw(16, 128);
    raw[9 + 3 + 2] = 16;    // U of the last pixel pair of the second row
    raw[9 + 3 + 3] = 240;   // its V
    auto rgb = cam::nv12_to_rgb(raw, 3, 3);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(pixel(*rgb, 8), (Pixel{255, 83, 0}));
    EXPECT_EQ(pixel(*rgb, 6), (Pixel{130, 130, 130}));
    // 13 bytes is (3 x 3 x 3) / 2 but one short of the last pair.
    EXPECT_FALSE(cam::nv12_to_rgb(std::span(raw).first(13), 3, 3));
    EXPECT_FALSE(cam::nv12_to_rgb(std::span(raw).first(15), 3, 3));
}

TEST(CameraConvert, PackedRgbGreyAndBgr) {
    const Bytes raw{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_EQ(cam::rgb24_to_rgb(raw, 2, 2), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(cam::bgr24_to_rgb(raw, 2, 2), (Bytes{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
    EXPECT_EQ(cam::grey_to_rgb(Bytes{0, 7, 255, 9}, 3, 1), (Bytes{0, 0, 0, 7, 7, 7, 255, 255, 255}));
    EXPECT_EQ(cam::grey_to_rgb(Bytes{1, 2, 3, 4}, 2, 2), (Bytes{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));
}

// A JPEG of the picture, made by stb_image_write.
Bytes encode_jpeg(const Bytes& rgb, int width, int height) {
    Bytes out;
    auto append = [](void* context, void* data, int size) {
        auto* bytes = static_cast<Bytes*>(context);
        bytes->insert(bytes->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    };
    EXPECT_NE(stbi_write_jpg_to_func(append, &out, width, height, 3, rgb.data(), 95), 0);
    return out;
}

// The JPEG without its DHT segments, as many webcams send their frames.
Bytes strip_huffman_tables(const Bytes& jpeg) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        if (jpeg[at + 1] != 0xC4) out.insert(out.end(), jpeg.begin() + at, jpeg.begin() + at + 2 + length);
        at += 2 + length;
    }
    out.insert(out.end(), jpeg.begin() + at, jpeg.end());
    return out;
}

// Four quarters of plain colours.
Bytes quarters(int width, int height) {
    Bytes rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool right = x >= width / 2, low = y >= height / 2;
            rgb.push_back(right ? 230 : 20);
            rgb.push_back(low ? 200 : 40);
            rgb.push_back(right == low ? 180 : 60);
        }
    }
    return rgb;
}

TEST(CameraConvert, MotionJpegDecodesWithOrWithoutItsTables) {
    const Bytes picture = quarters(64, 48);
    const Bytes jpeg = encode_jpeg(picture, 64, 48);
    const Bytes bare = strip_huffman_tables(jpeg);
    ASSERT_LT(bare.size(), jpeg.size());
    const Bytes dht{0xFF, 0xC4};
    ASSERT_EQ(std::search(bare.begin(), bare.end(), dht.begin(), dht.end()), bare.end())
        << "the stripped frame has no DHT segment";

    auto decoded = cam::mjpeg_to_rgb(jpeg, 64, 48);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), picture.size());
    // Away from the quarters' edges the colours come back within JPEG error.
    for (int y : {4, 40}) {
        for (int x : {4, 60}) {
            const std::size_t i = (static_cast<std::size_t>(y) * 64 + x) * 3;
            for (std::size_t ch = 0; ch < 3; ++ch) {
                EXPECT_NEAR((*decoded)[i + ch], picture[i + ch], 6) << x << "," << y << " channel " << ch;
            }
        }
    }
    EXPECT_EQ(cam::mjpeg_to_rgb(bare, 64, 48), decoded) << "the standard tables are the ones stb_image_write uses";
}

TEST(CameraConvert, MotionJpegOfAnotherSizeOrBrokenIsNotRead) {
    const Bytes jpeg = encode_jpeg(quarters(64, 48), 64, 48);
    EXPECT_FALSE(cam::mjpeg_to_rgb(jpeg, 640, 480));
    EXPECT_FALSE(cam::mjpeg_to_rgb(jpeg, 48, 64));
    EXPECT_FALSE(cam::mjpeg_to_rgb(Bytes(jpeg.begin(), jpeg.begin() + 100), 64, 48));
    EXPECT_FALSE(cam::mjpeg_to_rgb(Bytes{0xFF, 0xD8, 0xFF}, 64, 48));
    EXPECT_FALSE(cam::mjpeg_to_rgb(Bytes{}, 64, 48));
}

TEST(CameraConvert, AJpegClaimingAHugeSizeCostsNothingLarge) {
    // The frame's header says 4000 x 4000; the camera said 64 x 48.
    Bytes jpeg = encode_jpeg(quarters(64, 48), 64, 48);
    for (std::size_t at = 2; at + 9 < jpeg.size(); ++at) {
        if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0) {
            jpeg[at + 5] = 4000 >> 8;
            jpeg[at + 6] = 4000 & 0xFF;
            jpeg[at + 7] = 4000 >> 8;
            jpeg[at + 8] = 4000 & 0xFF;
            break;
        }
    }
    testkit::mark_allocations();
    EXPECT_FALSE(cam::mjpeg_to_rgb(jpeg, 64, 48));
    EXPECT_LT(testkit::allocations_since_mark().largest, std::size_t{1} << 20);
}

TEST(CameraConvert, HuffmanTablesGoBeforeTheScanOnlyWhenMissing) {
    const Bytes jpeg = encode_jpeg(quarters(16, 16), 16, 16);
    EXPECT_EQ(cam::with_huffman_tables(jpeg), jpeg);
    const Bytes bare = strip_huffman_tables(jpeg);
    const Bytes mended = cam::with_huffman_tables(bare);
    // One segment of four tables: marker and length, 4 x 17, then 12 + 162 + 12 + 162 values.
    EXPECT_EQ(mended.size(), bare.size() + 4 + 68 + 348);
    const Bytes not_jpeg{1, 2, 3, 4, 5};
    EXPECT_EQ(cam::with_huffman_tables(not_jpeg), not_jpeg);
    // A segment whose length runs past the end is left for the decoder.
    const Bytes cut{0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF};
    EXPECT_EQ(cam::with_huffman_tables(cut), cut);
}

}  // namespace
