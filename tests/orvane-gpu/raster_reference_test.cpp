// The software rasterizer's pictures held against an independent one: Mesa's
// llvmpipe, through the benchmark's reference program (OSMesa), draws the
// same triangles with the same depth test and blending, and the two pictures
// must agree but for rounding and the edge pixels where the two tie rules
// part. The scene is the benchmark's seeded one, about 20 layers deep.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../bench/raster_scene_drawing.h"

namespace {

using raster_bench::height;
using raster_bench::width;

constexpr std::size_t pixel_count = std::size_t{width} * height;

struct Case {
    const char* name;
    int triangle;  // the lone triangle of that number, or -1 for the scene
    bool blend;
    int below, above;            // how far a channel of ours may lie under and over llvmpipe's
    std::size_t beyond_allowed;  // pixels with a channel further off
};

// The scene within 2 on at least 99% of the pixels; a lone triangle within
// 1 on all but a few pixels of its edges (where the edges run through pixel
// centres, both rasterizers own the same ones). Blending truncates each result to
// a byte where OpenGL rounds it, and over the scene's 20 layers that lowers
// a channel of ours by up to one more.
const Case cases[] = {
    {"scene, blended", -1, true, 3, 2, pixel_count / 100},
    {"scene, opaque", -1, false, 2, 2, pixel_count / 100},
    {"a triangle with corners off the pixel grid", 0, false, 1, 1, 4},
    {"a triangle with edges through pixel centres", 1, false, 1, 1, 4},
};

// llvmpipe's picture, bottom row first; empty (with the failure recorded)
// when the reference program did not draw it.
std::vector<std::uint8_t> reference_picture([[maybe_unused]] const Case& c) {
#ifdef ORVANE_RASTER_REFERENCE
    std::filesystem::path file = std::filesystem::path(testing::TempDir()) /
                                 ("raster_reference_" + std::to_string(getpid()) + ".rgba");
    // The driver's own allocations are not ours to leak-check.
    std::string command = "ASAN_OPTIONS=detect_leaks=0 LP_NUM_THREADS=1 '" ORVANE_RASTER_REFERENCE "' --picture '" +
                          file.string() + "'" + (c.blend ? "" : " --opaque") +
                          (c.triangle >= 0 ? " --triangle " + std::to_string(c.triangle) : "");
    int status = std::system(command.c_str());
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> picture{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(file);
    EXPECT_EQ(status, 0) << command;
    EXPECT_EQ(picture.size(), pixel_count * 4) << command;
    if (status != 0 || picture.size() != pixel_count * 4) return {};
    return picture;
#else
    return {};
#endif
}

std::vector<std::uint8_t> our_picture(const Case& c) {
    raster_bench::HostMemory memory;
    orvane_gpu::Gpu gpu = orvane_gpu::create_gpu();
    raster_bench::set_up_target(gpu, c.blend);
    std::vector<raster_bench::SceneVertex> scene =
        c.triangle >= 0 ? raster_bench::lone_triangle(c.triangle) : raster_bench::scene();
    std::vector<orvane_gpu::ClipVertex> vertices = raster_bench::clip_vertices(scene);
    raster_bench::draw_scene(gpu, memory, vertices, nullptr);
    return raster_bench::scene_picture(memory);
}

TEST(RasterReference, PicturesAgreeWithLlvmpipe) {
#ifndef ORVANE_RASTER_REFERENCE
    GTEST_SKIP() << "llvmpipe's reference program (bench/reference) was not built: it needs OSMesa "
                    "(libosmesa6-dev, which scripts/setup.sh installs) and the benchmarks (ORVANE_BENCH)";
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> theirs = reference_picture(c);
        if (theirs.empty()) continue;
        std::vector<std::uint8_t> ours = our_picture(c);
        std::size_t beyond = 0, worst_at = 0;
        int worst = 0;
        for (std::size_t i = 0; i < pixel_count; ++i) {
            bool off = false;
            for (std::size_t k = 0; k < 4; ++k) {
                int difference = ours[i * 4 + k] - theirs[i * 4 + k];
                off = off || difference < -c.below || difference > c.above;
                if (std::abs(difference) > worst) {
                    worst = std::abs(difference);
                    worst_at = i;
                }
            }
            beyond += off ? 1 : 0;
        }
        const std::uint8_t* a = &ours[worst_at * 4];
        const std::uint8_t* b = &theirs[worst_at * 4];
        EXPECT_LE(beyond, c.beyond_allowed)
            << beyond << " of " << pixel_count << " pixels have a channel more than " << c.below << " under or "
            << c.above << " over llvmpipe's; the worst by " << worst << " at (" << worst_at % width << ", "
            << worst_at / width << " from the bottom): ours " << int{a[0]} << " " << int{a[1]} << " " << int{a[2]}
            << " " << int{a[3]} << ", llvmpipe's " << int{b[0]} << " " << int{b[1]} << " " << int{b[2]} << " "
            << int{b[3]};
        // Agreement on an empty picture would say nothing.
        std::size_t drawn = 0;
        for (std::size_t i = 0; i < pixel_count; ++i) {
            drawn += ours[i * 4] != 255 || ours[i * 4 + 1] != 255 || ours[i * 4 + 2] != 255 ? 1 : 0;
        }
        EXPECT_GT(drawn, pixel_count / (c.triangle >= 0 ? 10 : 2));
    }
}

}  // namespace
