// The software rasterizer on host windows: coverage with the top-left rule,
// bands and threads, and the fragment pipeline's tests and writes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "orvane_gpu/raster/software.h"
#include "platform/worker_pool.h"

namespace {

using orvane_gpu::ColorFormat;
using orvane_gpu::CompareFunc;
using orvane_gpu::DrawStats;
using orvane_gpu::RasterState;
using orvane_gpu::Screen;
using orvane_gpu::ScreenTriangle;
using orvane_gpu::StencilOp;
using orvane_gpu::TileRows;

using Mask = std::set<std::pair<int, int>>;  // (x, y) in draw rows

// Colours are stored already multiplied by inv_w, as perspective-correct interpolation needs, so
// an inv_w of 0 also clears the colour.
Screen vertex(float x, float y, std::array<float, 4> color = {1, 0, 0, 1}, float z = 0.0f, float inv_w = 1.0f) {
    Screen s;
    s.x = x;
    s.y = y;
    s.z = z;
    s.inv_w = inv_w;
    for (unsigned c = 0; c < 4; ++c) s.color_over_w[c] = color[c] * inv_w;
    return s;
}

// A whole-buffer target of W x H pixels with stage 0 replacing the primary
// colour (every stage passes it through).
struct Target {
    std::uint32_t width;
    std::uint32_t height;
    orvane_gpu::CombinerConfig combiners;
    RasterState state;
    TileRows color;
    TileRows depth;
    // Until use_depth is called, draw passes no depth buffer at all.
    bool with_depth = false;
    DrawStats stats;

    Target(std::uint32_t w, std::uint32_t h, ColorFormat format = ColorFormat::Rgba8) : width(w), height(h) {
        orvane_gpu::CombinerWords words{};
        // Six stages lie five words apart, so this sets words 0, 5 and so on up to 25.
        for (std::size_t i = 0; i < 6; ++i) words[5 * i] = 0x000F000F;
        combiners = orvane_gpu::decode_combiners(words);
        // The state points at this object's own member, so a copied Target would still refer to
        // the combiners of the one it was copied from.
        state.combiners = &combiners;
        state.width = w;
        state.height = h;
        state.clip = {0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
        state.color_format = format;
        state.color_mask = {true, true, true, true};
        // Depth is z times the first value plus the second, so by default z passes through
        // unchanged.
        state.depth_map = {1.0f, 0.0f, false};
        color.bytes_per_pixel = orvane_gpu::bytes_per_pixel(format);
        color.bytes.assign(std::size_t{w} * h * color.bytes_per_pixel, 0);
    }
    // Fills each depth byte with the same value. With four bytes per pixel the fill therefore sets
    // the stencil byte as well as the depth.
    void use_depth(std::uint32_t bytes, std::uint8_t fill) {
        with_depth = true;
        state.depth_bytes = bytes;
        state.depth_buffer = true;
        depth.bytes_per_pixel = bytes;
        depth.bytes.assign(std::size_t{width} * height * bytes, fill);
    }
    // Draws over the full height. The stats add up over successive calls on one target.
    void draw(std::span<const ScreenTriangle> triangles, platform::WorkerPool* pool = nullptr) {
        orvane_gpu::rasterize_triangles(&color, with_depth ? &depth : nullptr, triangles, 0,
                                        static_cast<std::int32_t>(height), state, stats, pool);
    }
    void draw(const ScreenTriangle& triangle) { draw(std::span<const ScreenTriangle>(&triangle, 1)); }
    // Draw rows run opposite to buffer rows: in a target 8 high, draw row 0 is buffer row 7. The
    // pixel's place within the tiles follows from that.
    std::uint64_t index(int x, int y) const {
        return orvane_gpu::tiled_index(static_cast<std::uint32_t>(x), height - 1 - static_cast<std::uint32_t>(y), width);
    }
    std::uint8_t* color_at(int x, int y) { return &color.bytes[index(x, y) * color.bytes_per_pixel]; }
    std::uint8_t* depth_at(int x, int y) { return &depth.bytes[index(x, y) * depth.bytes_per_pixel]; }
    // Pixels whose red byte (Rgba8) is set.
    Mask red_mask() {
        Mask mask;
        for (int y = 0; y < static_cast<int>(height); ++y) {
            for (int x = 0; x < static_cast<int>(width); ++x) {
                // Rgba8 pixels are stored with alpha in byte 0 and red in byte 3.
                if (color_at(x, y)[3] != 0) mask.emplace(x, y);
            }
        }
        return mask;
    }
};

// Builds the expected pixels on a fixed 8 x 8 grid, so it suits targets of that size only.
Mask mask_where(auto&& inside) {
    Mask mask;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            if (inside(x, y)) mask.emplace(x, y);
        }
    }
    return mask;
}

TEST(Coverage, RightTriangleOnPixelCornersEitherWinding) {
    // Centres on the hypotenuse x + y = 4 lie on its right-hand edge.
    Mask want = mask_where([](int x, int y) { return x + y < 3; });
    for (bool clockwise : {false, true}) {
        Target t(8, 8);
        ScreenTriangle triangle{vertex(0, 0), vertex(4, 0), vertex(0, 4)};
        // Swapping two corners reverses the winding, which must change neither the pixels nor
        // their count.
        if (clockwise) std::swap(triangle[1], triangle[2]);
        t.draw(triangle);
        EXPECT_EQ(t.red_mask(), want) << (clockwise ? "clockwise" : "counter-clockwise");
        EXPECT_EQ(t.stats.pixels_written, want.size());
    }
    Target degenerate(8, 8);
    // The three corners lie on one line, so there is no area: nothing is drawn and no counter
    // moves.
    degenerate.draw(ScreenTriangle{vertex(0, 0), vertex(4, 4), vertex(2, 2)});
    EXPECT_TRUE(degenerate.red_mask().empty());
    EXPECT_EQ(degenerate.stats, DrawStats{});
}

TEST(Coverage, CentresOnTopAndLeftEdgesAreDrawnOnBottomAndRightNot) {
    // Top edge y = 0.5 and left edge x = 0.5 run through centres; so does
    // the right-hand edge x + y = 7.
    Target top_left(8, 8);
    // Row 0 and column 0 have their centres exactly on the top and left edges and are drawn.
    // Centres with x + y = 6 lie on the right-hand edge and are not.
    top_left.draw(ScreenTriangle{vertex(0.5f, 0.5f), vertex(6.5f, 0.5f), vertex(0.5f, 6.5f)});
    EXPECT_EQ(top_left.red_mask(), mask_where([](int x, int y) { return x + y < 6; }));
    // Bottom edge y = 6.5 and the right-hand diagonal from (0.5, 0.5).
    Target bottom_right(8, 8);
    // Row 6 on the bottom edge and the pixels with x = y on the diagonal are left out, while
    // column 0 on the left edge stays in.
    bottom_right.draw(ScreenTriangle{vertex(0.5f, 0.5f), vertex(6.5f, 6.5f), vertex(0.5f, 6.5f)});
    EXPECT_EQ(bottom_right.red_mask(), mask_where([](int x, int y) { return x < y && y < 6; }));
}

// Two triangles split the square along a diagonal that runs through pixel centres. Additive
// blending shows how often each pixel was hit: once leaves 127, twice would give 254 and a gap 0.
TEST(Coverage, TrianglesSharingADiagonalSetEachCentreOnce) {
    Target t(8, 8);
    orvane_gpu::BlendConfig add;
    add.destination_rgb = orvane_gpu::BlendFactor::One;
    add.destination_alpha = orvane_gpu::BlendFactor::One;
    t.state.blend = add;
    std::array<float, 4> half{0.5f, 0.5f, 0.5f, 0.5f};
    std::array<ScreenTriangle, 2> square{ScreenTriangle{vertex(0, 0, half), vertex(8, 0, half), vertex(8, 8, half)},
                                         ScreenTriangle{vertex(0, 0, half), vertex(8, 8, half), vertex(0, 8, half)}};
    t.draw(square);
    // The total alone is not enough, since a gap and a double hit would cancel out; the loop
    // checks each pixel.
    EXPECT_EQ(t.stats.pixels_written, 64u);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) EXPECT_EQ(t.color_at(x, y)[3], 127) << x << ", " << y;
    }
}

// With inv_w 0 at all three corners there is no value to divide the colour by, so the pixels are
// dropped before any counter sees them.
TEST(Coverage, PixelsWithoutInverseWAreSkippedUncounted) {
    Target t(8, 8);
    t.draw(ScreenTriangle{vertex(0, 0, {1, 0, 0, 1}, 0, 0), vertex(8, 0, {1, 0, 0, 1}, 0, 0),
                          vertex(0, 8, {1, 0, 0, 1}, 0, 0)});
    EXPECT_EQ(t.stats, DrawStats{});
    EXPECT_TRUE(t.red_mask().empty());
}

// Makes 60 triangles with corners on a 1/16 pixel grid, reaching up to 20 pixels outside the
// target so that clipping is covered too.
std::vector<ScreenTriangle> seeded_triangles(unsigned seed, float max_x) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> x(-20.0f, max_x + 20.0f), y(-20.0f, 260.0f), unit(0.0f, 1.0f);
    std::vector<ScreenTriangle> triangles(60);
    for (ScreenTriangle& t : triangles) {
        for (Screen& v : t) {
            v = vertex(std::round(x(random) * 16) / 16, std::round(y(random) * 16) / 16,
                       {unit(random), unit(random), unit(random), unit(random)}, unit(random));
        }
    }
    return triangles;
}

// Splitting the work over threads must not change a byte or a counter compared with drawing
// without a pool.
TEST(Bands, ThreadsAndTheSingleThreadGiveTheSameBytes) {
    // 400 is a whole number of 8-pixel tile columns; 404 leaves half a column over.
    for (std::uint32_t width : {400u, 404u}) {
        std::vector<ScreenTriangle> triangles = seeded_triangles(width, 395.0f);
        auto draw = [&](platform::WorkerPool* pool) {
            Target t(width, 240);
            t.use_depth(4, 0x80);
            // The depth test and the alpha blend both depend on the order of overlapping
            // triangles, so a band that drew them out of order would give other bytes.
            t.state.depth_func = CompareFunc::LessEqual;
            t.state.depth_write = true;
            orvane_gpu::BlendConfig blend;
            blend.source_rgb = orvane_gpu::BlendFactor::SourceAlpha;
            blend.destination_rgb = orvane_gpu::BlendFactor::OneMinusSourceAlpha;
            t.state.blend = blend;
            t.draw(triangles, pool);
            return std::make_tuple(t.color.bytes, t.depth.bytes, t.stats);
        };
        auto alone = draw(nullptr);
        // Makes sure the runs draw a fair amount, since two blank targets would also be equal.
        EXPECT_GT(std::get<2>(alone).pixels_written, 5000u);
        for (unsigned threads : {1u, 2u, 4u}) {
            platform::WorkerPool pool(threads);
            EXPECT_TRUE(draw(&pool) == alone) << "width " << width << ", " << threads << " threads";
        }
    }
}

TEST(Bands, RowsSelectTheirTileRows) {
    // Rows [100, 108) of H = 240 are buffer rows [132, 140): tile rows 16
    // and 17, each holding half of the rows.
    Target t(400, 240);
    // One tile row is 400 pixels by 8 rows by 4 bytes, or 12800 bytes. The window starts at tile
    // row 16 and holds two of them.
    std::uint64_t tile_row = 400 * 8 * 4;
    std::vector<std::uint8_t> bytes(2 * tile_row);
    orvane_gpu::WindowPart window{bytes, 16 * tile_row, 4};
    std::vector<orvane_gpu::Band> bands = orvane_gpu::collect_bands(window, std::nullopt, 100, 108, t.state);
    ASSERT_EQ(bands.size(), 2u);
    // Tile row 16 is buffer rows 128 to 135, which are draw rows 104 to 111, cut to [104, 108).
    // Tile row 17 covers draw rows 96 to 103, cut to [100, 104). Bands follow buffer order, so the
    // higher draw rows come first.
    EXPECT_EQ(bands[0].first, 104);
    EXPECT_EQ(bands[0].end, 108);
    EXPECT_EQ(bands[0].color->offset, 16 * tile_row);
    EXPECT_EQ(bands[1].first, 100);
    EXPECT_EQ(bands[1].end, 104);
    EXPECT_EQ(bands[1].color->offset, 17 * tile_row);
    EXPECT_EQ(bands[1].color->bytes.size(), tile_row);
    EXPECT_FALSE(bands[0].depth);
}

// Its long edge, x + y = 19, passes beyond the farthest centre of an 8 x 8 target, (7.5, 7.5), so
// all 64 pixels are covered. It is red with alpha 0.5 and z 0.5.
const ScreenTriangle cover_all{vertex(-1, -1, {1, 0, 0, 0.5f}, 0.5f), vertex(20, -1, {1, 0, 0, 0.5f}, 0.5f),
                               vertex(-1, 20, {1, 0, 0, 0.5f}, 0.5f)};

// Both tests would reject each pixel here: nothing is less than a stored depth of 0, and alpha
// never passes. The 64 failures must be counted under depth, the second counter, and not under
// alpha, the fourth.
TEST(Fragments, EarlyDepthCountsDepthBeforeAlpha) {
    Target t(8, 8);
    t.use_depth(2, 0);  // stored depth 0
    t.state.depth_func = CompareFunc::Less;
    t.state.alpha_func = CompareFunc::Never;
    t.draw(cover_all);
    EXPECT_EQ(t.stats, (DrawStats{0, 64, 0, 0}));
}

// Each stencil outcome would store 0x55, so bytes still at 0x11 show that a pixel failing the
// alpha test never reaches the stencil update.
TEST(Fragments, AlphaFailureLeavesTheStencil) {
    Target t(8, 8);
    t.use_depth(4, 0x11);
    t.state.stencil = orvane_gpu::StencilState{CompareFunc::Always, StencilOp::Replace, StencilOp::Replace,
                                               StencilOp::Replace, 0x55, 0xFF, 0xFF};
    t.state.alpha_func = CompareFunc::Never;
    t.draw(cover_all);
    EXPECT_EQ(t.stats, (DrawStats{0, 0, 0, 64}));
    EXPECT_EQ(t.depth.bytes, std::vector<std::uint8_t>(256, 0x11));
}

// Three-byte depth has no room for a stencil. The test reads 0, which equals the reference, so the
// pixels pass, and the inverted value 0xFF is stored nowhere.
TEST(Fragments, ThreeByteDepthReadsStencilZeroAndWritesNone) {
    Target t(8, 8);
    t.use_depth(3, 0);
    t.state.stencil = orvane_gpu::StencilState{CompareFunc::Equal, StencilOp::Keep, StencilOp::Keep,
                                               StencilOp::Invert, 0, 0xFF, 0xFF};
    t.draw(cover_all);
    EXPECT_EQ(t.stats.pixels_written, 64u);
    EXPECT_EQ(t.depth.bytes, std::vector<std::uint8_t>(192, 0));
}

TEST(Fragments, DepthOneWritesAllOnesAndKeepsTheStencil) {
    for (std::uint32_t bytes : {2u, 4u}) {
        Target t(8, 8);
        t.use_depth(bytes, 0x12);
        t.state.depth_write = true;
        // Multiplying z by 0 and adding 1 gives a depth of 1 at each pixel.
        t.state.depth_map = {0.0f, 1.0f, false};
        t.draw(cover_all);
        // The pixels should all be alike, so they can be read in storage order without working out
        // tile positions.
        for (int i = 0; i < 64; ++i) {
            const std::uint8_t* d = &t.depth.bytes[std::size_t(i) * bytes];
            EXPECT_EQ(d[0], 0xFF);
            EXPECT_EQ(d[1], 0xFF);
            if (bytes == 4) {
                EXPECT_EQ(d[2], 0xFF);
                // The fourth byte is the stencil, which a depth write must leave at its old 0x12.
                EXPECT_EQ(d[3], 0x12);
            }
        }
    }
}

// Checks each operation at the value where saturating and wrapping differ, with 0x42 as the
// reference that Replace stores.
TEST(Fragments, StencilOperationsSaturateOrWrap) {
    struct Case {
        StencilOp op;
        std::uint8_t stored, want;
    } cases[] = {
        {StencilOp::IncrementSaturate, 255, 255}, {StencilOp::IncrementWrap, 255, 0},
        {StencilOp::DecrementSaturate, 0, 0},     {StencilOp::DecrementWrap, 0, 255},
        {StencilOp::Invert, 0x0F, 0xF0},          {StencilOp::Replace, 3, 0x42},
        {StencilOp::Zero, 9, 0},                  {StencilOp::Keep, 9, 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane_gpu::stencil_operation(c.op, c.stored, 0x42), c.want) << static_cast<int>(c.op);
    }
    // Through the pipeline: a passing test increments a saturated stencil.
    Target t(8, 8);
    // The fill of 0xFF also puts 255 in each stencil byte, the value at which the increment wraps.
    t.use_depth(4, 0xFF);
    t.state.stencil = orvane_gpu::StencilState{CompareFunc::Always, StencilOp::Keep, StencilOp::Keep,
                                               StencilOp::IncrementWrap, 0, 0xFF, 0x0F};
    t.draw(cover_all);
    // The write mask lets only the low four bits change, so the upper four keep their stored ones.
    EXPECT_EQ(t.depth_at(3, 3)[3], 0xF0);  // 0xFF + 1 wraps to 0, through write mask 0x0F
}

// The zero depth map removes z, so each pixel has depth 0 and reads entry 127 at the far end of
// its slope. The fog colour is black, which leaves just the share k of the red.
TEST(Fragments, FogWithFlipAtDepthZeroReadsTheLastEntry) {
    Target t(8, 8);
    orvane_gpu::FogLut fog;
    fog.entries[127] = {0.25f, 0.5f};
    t.state.fog_table = &fog;
    t.state.fog = true;
    t.state.fog_color = {0, 0, 0};
    t.state.depth_map = {0.0f, 0.0f, false};
    t.draw(cover_all);
    // k = 0.25 + 1 * 0.5; red 255 * 0.75 = 191.25.
    EXPECT_EQ(t.color_at(2, 5)[3], 191);
}

// Alpha 0.5 is 127.5 out of 255 and counts as 127, so it fails against 128 and passes against 127.
TEST(Fragments, AlphaHalfFailsGreaterEqual128) {
    Target t(8, 8);
    t.state.alpha_func = CompareFunc::GreaterEqual;
    t.state.alpha_ref = 128;
    t.draw(cover_all);
    EXPECT_EQ(t.stats, (DrawStats{0, 0, 0, 64}));
    t.state.alpha_ref = 127;
    t.draw(cover_all);
    // The first draw wrote nothing, so the running total of 64 comes from the second draw alone.
    EXPECT_EQ(t.stats.pixels_written, 64u);
}

// With alpha masked off, the stored alpha byte must survive while blue is overwritten with 0 and
// red with 255.
TEST(Fragments, MaskWithoutAlphaKeepsTheStoredAlpha) {
    Target t(8, 8);
    std::fill(t.color.bytes.begin(), t.color.bytes.end(), 0x33);
    t.state.color_mask = {true, true, true, false};
    t.draw(cover_all);
    const std::uint8_t* p = t.color_at(4, 4);
    EXPECT_EQ(p[0], 0x33);  // alpha
    EXPECT_EQ(p[1], 0);     // blue
    EXPECT_EQ(p[3], 255);   // red
    // Rgb565 has no alpha to protect, so masking it must not stop the colour from being written.
    Target rgb565(8, 8, ColorFormat::Rgb565);
    rgb565.state.color_mask = {true, true, true, false};
    rgb565.draw(cover_all);
    EXPECT_EQ(rgb565.color_at(4, 4)[1], 0xF8);  // red in the top five bits
    EXPECT_EQ(rgb565.stats.pixels_written, 64u);
}

// Corners at 1e30 must still cover each pixel of the small target.
TEST(BadInput, HugeVerticesCoverTheTargetSafely) {
    Target t(8, 8);
    t.draw(ScreenTriangle{vertex(-1e30f, -1e30f), vertex(1e30f, 0), vertex(0, 1e30f)});
    EXPECT_EQ(t.stats.pixels_written + t.stats.failed_alpha, 64u);
    EXPECT_EQ(t.red_mask().size(), 64u);
    Target nan(8, 8);
    nan.draw(ScreenTriangle{vertex(NAN, 0), vertex(8, NAN), vertex(0, 8)});
    // With NaN corners the test does not fix which pixels are drawn, only that there are no more
    // than the target holds.
    EXPECT_LE(nan.stats.pixels_written, 64u);
}

TEST(BadInput, PixelsOutsideNarrowWindowsAreSkipped) {
    // A 12-wide buffer holds one full tile column per tile row: columns 8-11
    // index past the window's row and are skipped; a 4-wide one has none.
    for (std::uint32_t width : {12u, 4u}) {
        Target t(width, 8);
        // Cuts the buffer down to its full tile columns: 12 / 8 is one column of 64 pixels, and 4
        // / 8 is none, which leaves the buffer empty.
        t.color.bytes.assign(std::size_t{width / 8} * 64 * 4, 0);
        t.use_depth(2, 0);
        // This must follow use_depth, which sizes the depth buffer for the full width.
        t.depth.bytes.assign(std::size_t{width / 8} * 64 * 2, 0);
        t.draw(cover_all);
        // For width 12 the 64 pixels of the one full column are written, and for width 4 none;
        // skipped pixels do not count as written.
        EXPECT_EQ(t.stats.pixels_written, width / 8 * 64) << width;
    }
}

}  // namespace
