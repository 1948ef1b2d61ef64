#pragma once
// The fixed scene of the rasterizer benchmarks: 260 seeded triangles of
// about a thirteenth of the 400 x 240 target each (about 20 layers deep), in
// clip space with w = 1, depths inside the clip volume, Gouraud colours and
// alphas from 0.3 to 1. And two opaque Gouraud triangles drawn alone: one
// with its corners off the pixel grid (on the sixteenths of a pixel both
// rasterizers snap to), one whose edges run through pixel centres, where
// the rule for an edge's own pixels decides.
#include <array>
#include <random>
#include <vector>

namespace raster_bench {

inline constexpr unsigned width = 400;
inline constexpr unsigned height = 240;

struct SceneVertex {
    std::array<float, 4> position;  // x, y, z, w
    std::array<float, 4> color;     // r, g, b, a
};

inline std::vector<SceneVertex> scene() {
    std::mt19937 random(2026);
    std::uniform_real_distribution<float> centre(-1.2f, 1.2f), depth(-0.95f, -0.05f), unit(0.0f, 1.0f);
    std::vector<SceneVertex> vertices;
    for (int t = 0; t < 260; ++t) {
        float cx = centre(random);
        float cy = centre(random);
        for (int k = 0; k < 3; ++k) {
            float x = cx + 2.0f * (unit(random) - 0.5f);
            float y = cy + 2.0f * (unit(random) - 0.5f);
            float z = depth(random);
            float r = unit(random), g = unit(random), b = unit(random);
            float a = 0.3f + 0.7f * unit(random);
            vertices.push_back({{x, y, z, 1.0f}, {r, g, b, a}});
        }
    }
    return vertices;
}

inline constexpr int lone_triangles = 2;

inline std::vector<SceneVertex> lone_triangle(int which) {
    // Corners in pixels, from the bottom left.
    auto at = [](float x, float y, float z, std::array<float, 4> color) {
        return SceneVertex{{x / (width / 2.0f) - 1.0f, y / (height / 2.0f) - 1.0f, z, 1.0f}, color};
    };
    if (which == 0) {
        return {at(57.3125f, 31.0625f, -0.3f, {1, 0, 0, 1}), at(351.6875f, 97.4375f, -0.6f, {0, 1, 0, 1}),
                at(171.1875f, 214.8125f, -0.5f, {0, 0, 1, 1})};
    }
    // A bottom edge, a left edge and a slope of 3 in 5, each through centres.
    return {at(50.5f, 30.5f, -0.3f, {1, 0, 0, 1}), at(350.5f, 30.5f, -0.6f, {0, 1, 0, 1}),
            at(50.5f, 210.5f, -0.5f, {0, 0, 1, 1})};
}

}  // namespace raster_bench
