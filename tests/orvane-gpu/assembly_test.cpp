// Primitive assembly: topologies, the viewport and flip, snapping and
// clipping worked out by hand, culling, the quaternion copies, and random
// vertices that must never index outside the screens.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "orvane_gpu/raster/assembly.h"

namespace {

using orvane_gpu::ClipVertex;
using orvane_gpu::Viewport;
namespace clip = orvane_gpu::clip;
using RegisterFile = std::array<std::uint32_t, orvane_gpu::pica_register_count>;
using Triangles = std::vector<std::array<std::uint32_t, 3>>;

// With this viewport a position maps to (value / w + 1) * 120 pixels on both axes: 0 gives 120,
// 0.25 gives 150 and 0.5 gives 180. The expected coordinates below rest on this.
const Viewport square{0, 0, 240, 240};

// Without a quaternion argument all four parts are zero. Values other than the position and
// quaternion keep whatever ClipVertex starts with.
ClipVertex at(float x, float y, float z, float w, std::array<float, 4> quaternion = {}) {
    ClipVertex v;
    v.values[clip::position] = x;
    v.values[clip::position + 1] = y;
    v.values[clip::position + 2] = z;
    v.values[clip::position + 3] = w;
    for (std::size_t i = 0; i < 4; ++i) v.values[clip::quaternion + i] = quaternion[i];
    return v;
}

// No flip, no culling, the given topology.
RegisterFile plain(std::uint32_t topology = 0) {
    RegisterFile regs{};
    // Setting bit 24 turns the flip off. The flip tests leave it clear and put the framebuffer
    // height minus one in the field from bit 12, 239 for a height of 240.
    regs[0x11E] = 1u << 24;
    regs[0x25E] = topology << 8;
    return regs;
}

TEST(AssembleTriangles, TopologiesMakeTheirTriangles) {
    struct Case {
        const char* name;
        std::uint32_t topology;
        std::size_t vertices;
        Triangles expected;
    };
    // Every second triangle of a strip swaps its first two vertices, {2, 1, 3} and not {1, 2, 3},
    // so that all keep the same winding. A fan repeats vertex 0. Lists and geometry primitives
    // take vertices in threes, so the seventh vertex of a list is left over.
    const std::vector<Case> cases{
        {"strip of 5", 1, 5, {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}},
        {"fan of 5", 2, 5, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
        {"list of 7", 0, 7, {{0, 1, 2}, {3, 4, 5}}},
        {"geometry primitives of 6", 3, 6, {{0, 1, 2}, {3, 4, 5}}},
        {"two vertices", 1, 2, {}},
    };
    for (const Case& c : cases) {
        std::vector<ClipVertex> vertices;
        // The points lie on a parabola, so no three are in line and no triangle is degenerate.
        // Vertex 5 has y 1.25, beyond w, yet its triangle is expected whole: the sides of the view
        // do not clip.
        for (std::size_t i = 0; i < c.vertices; ++i) vertices.push_back(at(0.1f * float(i), 0.05f * float(i * i), -0.5f, 1));
        // Without an index list the vertices are used in order.
        auto list = orvane_gpu::assemble_triangles(plain(c.topology), vertices, std::nullopt, square);
        EXPECT_EQ(list.triangles, c.expected) << c.name;
        EXPECT_EQ(list.assembled, c.expected.size()) << c.name;
        EXPECT_EQ(list.clipped + list.culled, 0u) << c.name;
    }
}

TEST(AssembleTriangles, NearFarPlaneIsSnappedOrClipped) {
    struct Case {
        const char* name;
        float far_z;  // z/w of the third vertex
        std::size_t triangles;
    };
    for (const Case& c : {Case{"-1.000005 snaps onto the far plane", -1.000005f, 1},
                          Case{"-1.0001 is clipped into a quad", -1.0001f, 2}}) {
        // The third vertex has w 2, so its z is doubled to give the intended z/w. Cutting that one
        // corner off leaves four corners, hence two triangles.
        std::vector<ClipVertex> vertices{at(0, 0, -0.5f, 1), at(0.5f, 0, -0.5f, 1), at(0, 0.5f, 2 * c.far_z, 2)};
        auto list = orvane_gpu::assemble_triangles(plain(), vertices, std::nullopt, square);
        EXPECT_EQ(list.triangles.size(), c.triangles) << c.name;
        // This counts triangles that vanish entirely; one that is only cut does not add to it.
        EXPECT_EQ(list.clipped, 0u) << c.name;
        for (const auto& screen : list.screens) EXPECT_GE(screen.z, -1.00001f) << c.name;
    }
}

TEST(AssembleTriangles, VerticesBehindTheEyeAreClippedAway) {
    // The first two w values are positive but still below the plane at w = 0.00001, and the third
    // is negative, so no corner is left.
    std::vector<ClipVertex> vertices{at(0, 0, 0, 0.000005f), at(1, 0, 0, 0.000001f), at(0, 1, 0, -1)};
    auto list = orvane_gpu::assemble_triangles(plain(), vertices, std::nullopt, square);
    EXPECT_TRUE(list.triangles.empty());
    EXPECT_EQ(list.clipped, 1u);
}

TEST(AssembleTriangles, CrossingTheDepthPlaneGivesTheHandClippedFan) {
    // Against -z: A (z -0.5) and C keep, B (z 0.5) goes; t = 0.5 / (0.5 + 0.5)
    // on both crossing edges, giving (0.25, 0, 0, 1) and (0.25, 0.25, 0, 1).
    std::vector<ClipVertex> vertices{at(0, 0, -0.5f, 1), at(0.5f, 0, 0.5f, 1), at(0, 0.5f, -0.5f, 1)};
    auto list = orvane_gpu::assemble_triangles(plain(), vertices, std::nullopt, square);
    ASSERT_EQ(list.screens.size(), 6u);  // A and C shared, then the polygon of four
    std::vector<std::array<float, 3>> polygon;
    // Screens 0 and 1 are the shared A and C; the clipped polygon gets its own copies from index 2
    // on.
    for (std::size_t i = 2; i < 6; ++i) polygon.push_back({list.screens[i].x, list.screens[i].y, list.screens[i].z});
    EXPECT_EQ(polygon, (std::vector<std::array<float, 3>>{{120, 120, -0.5f}, {150, 120, 0}, {150, 150, 0},
                                                          {120, 180, -0.5f}}));
    // The polygon becomes a fan around its first corner.
    EXPECT_EQ(list.triangles, (Triangles{{2, 3, 4}, {2, 4, 5}}));
}

TEST(AssembleTriangles, CrossingTheNearPlaneInterpolatesEveryValue) {
    // Against w - 0.00001: P(A) = 0.99999, P(B) = -1.00001, so t = 0.99999 / 2
    // = 0.499995 on A-B and 1 - t on B-C. z = -w / 2 along both edges keeps
    // the new vertices inside the depth planes.
    ClipVertex a = at(0, 0, -0.5f, 1, {1, 0, 0, 0});
    // Behind the eye. Its quaternion is at right angles to the others, with a dot product of 0, so
    // it does not count as opposite and no further copies are added to the six screens.
    ClipVertex b = at(0.5f, 0, 0.5f, -1, {0, 1, 0, 0});
    ClipVertex c = at(0, 0.5f, -0.5f, 1, {1, 0, 0, 0});
    a.values[clip::color] = 0.2f;
    b.values[clip::color] = 0.8f;
    auto list = orvane_gpu::assemble_triangles(plain(), std::vector{a, b, c}, std::nullopt, square);
    ASSERT_EQ(list.triangles.size(), 2u);
    ASSERT_EQ(list.screens.size(), 6u);
    // The polygon starts at index 2 with A, so index 3 is the new point on A-B.
    const auto& ab = list.screens[3];
    double t = 0.499995;
    double w = 1 - 2 * t;
    // Screen values are stored divided by w, so dividing by inv_w gives the plain value back. Here
    // w is 1 - 0.99999 = 0.00001.
    EXPECT_NEAR(1 / ab.inv_w, w, 1e-7);  // f32 steps near 1 are about 6e-8
    // The colour runs from 0.2 to 0.8, giving about 0.499997 at t. The quaternion part checked
    // next runs from 0 to 1, so it equals t itself.
    EXPECT_NEAR(ab.color_over_w[0] / ab.inv_w, 0.2 + 0.6 * t, 1e-5);
    EXPECT_NEAR(ab.quaternion_over_w[1] / ab.inv_w, t, 1e-5);
    EXPECT_NEAR(ab.z, -0.5, 0.05);  // both near 0: z/w amplifies their rounding
}

TEST(InsideClipVolume, NanFails) {
    float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(orvane_gpu::inside_clip_volume(at(0, 0, -0.5f, 1)));
    // Comparisons with NaN are false, so a check that only looks for values outside the limits
    // would let NaN through. It must count as outside.
    EXPECT_FALSE(orvane_gpu::inside_clip_volume(at(0, 0, nan, 1)));
    EXPECT_FALSE(orvane_gpu::inside_clip_volume(at(0, 0, -0.5f, nan)));
}

TEST(ReadViewport, OriginIsSignedAndZeroSizeDrawsNothing) {
    RegisterFile regs{};
    regs[0x041] = 0x3F0000;  // 24-bit 1.0: half width 1
    regs[0x043] = 0x3F0000;
    // Both origin halves are 10-bit values with all bits set, which read as -1 when signed and
    // would be 1023 otherwise.
    regs[0x068] = 0x03FF03FF;
    EXPECT_EQ(orvane_gpu::read_viewport(regs), (Viewport{-1, -1, 2, 2}));
    regs[0x041] = 0;
    // Only the width is zero here, and that alone is enough for no viewport.
    EXPECT_EQ(orvane_gpu::read_viewport(regs), std::nullopt);
}

TEST(ToScreen, MapsToTheSixteenthPixelGrid) {
    auto screen = orvane_gpu::to_screen(at(0.1f, 0, 0, 1), Viewport{0, 0, 400, 240});
    ASSERT_TRUE(screen);
    // (0.1 + 1) * 200 is 220. Rounding to sixteenths removes the float error of 0.1, so an exact
    // comparison holds.
    EXPECT_EQ(screen->x, 220.0f);
    // With a w this close to zero the vertex gets no screen position at all.
    EXPECT_FALSE(orvane_gpu::to_screen(at(0, 0, 0, 0.000000001f), square));
}

TEST(AssembleTriangles, FlipMirrorsAtTheFramebufferHeight) {
    RegisterFile regs{};
    regs[0x11E] = 239u << 12;
    // One vertex makes no triangle but is still mapped to the screen, which is all this test
    // needs.
    auto list = orvane_gpu::assemble_triangles(regs, std::vector{at(0, 0.5f, -0.5f, 1)}, std::nullopt, square);
    ASSERT_EQ(list.screens.size(), 1u);
    EXPECT_EQ(list.screens[0].y, 60.0f);  // 240 - 180
}

TEST(AssembleTriangles, CullModeXorsOrderAndFlip) {
    struct Case {
        std::uint32_t mode;
        bool flip;
        bool degenerate;
        bool culled;
    };
    // Mode 1 culls when exactly one of "A > B" and "flip" holds, and mode 2 culls in the opposite
    // cases. A degenerate triangle has A = B and so falls on the "not greater" side: mode 2 culls
    // it without the flip, mode 1 with it. Mode 0 culls nothing, not even a degenerate triangle.
    const std::vector<Case> cases{
        {1, false, false, true}, {1, false, true, false}, {2, false, false, false}, {2, false, true, true},
        {1, true, false, false}, {1, true, true, true},   {2, true, false, true},   {2, true, true, false},
        {0, false, false, false}, {0, true, true, false},
    };
    for (const Case& c : cases) {
        RegisterFile regs = plain();
        regs[0x040] = c.mode;
        if (c.flip) regs[0x11E] = 239u << 12;
        // Mirrored in y when flipped, so the screen positions are the same:
        // (120, 120), (180, 120), then (120, 180) (A > B) or (150, 120) (A = B).
        float s = c.flip ? -1.0f : 1.0f;
        std::vector<ClipVertex> vertices{at(0, 0, -0.5f, 1), at(0.5f, 0, -0.5f, 1),
                                         c.degenerate ? at(0.25f, 0, -0.5f, 1) : at(0, s * 0.5f, -0.5f, 1)};
        auto list = orvane_gpu::assemble_triangles(regs, vertices, std::nullopt, square);
        EXPECT_EQ(list.culled, c.culled ? 1u : 0u) << c.mode << " flip " << c.flip << " degenerate " << c.degenerate;
        EXPECT_EQ(list.triangles.size(), c.culled ? 0u : 1u);
    }
}

TEST(AssembleTriangles, OppositeQuaternionGetsCopiesForItsTriangleOnly) {
    std::array<float, 4> plus{1, 0, 0, 0};
    std::array<float, 4> minus{-1, 0, 0, 0};
    std::vector<ClipVertex> vertices{at(0, 0, -0.5f, 1, plus), at(0.5f, 0, -0.5f, 1, plus),
                                     at(0, 0.5f, -0.5f, 1, minus), at(-0.5f, 0, -0.5f, 1, minus),
                                     at(-0.5f, 0.5f, -0.5f, 1, minus)};
    // The triangles are {0, 1, 2} and {3, 2, 4}, sharing vertex 2. The first mixes both signs, so
    // all its corners are copied to 5, 6 and 7; the second has one sign throughout and keeps its
    // own vertices.
    std::vector<std::uint64_t> indices{0, 1, 2, 3, 2, 4};
    auto list = orvane_gpu::assemble_triangles(plain(), vertices, indices, square);
    EXPECT_EQ(list.triangles, (Triangles{{5, 6, 7}, {3, 2, 4}}));
    ASSERT_EQ(list.screens.size(), 8u);
    // The copy of vertex 2 has its sign turned to match the first corner, while the original stays
    // negative for the second triangle. With w 1 the stored value is the quaternion part itself.
    EXPECT_EQ(list.screens[7].quaternion_over_w[0], 1.0f);
    EXPECT_EQ(list.screens[2].quaternion_over_w[0], -1.0f);
    EXPECT_EQ(list.screens[6].quaternion_over_w[0], 1.0f);
}

// Random vertices with NaN, infinities, huge and denormal values: every
// triangle indexes the screens, and the counters stay consistent.
TEST(AssembleTriangles, HostileVerticesStayInBounds) {
    // The fixed seed keeps the engine's sequence the same from run to run.
    std::mt19937 random(77);
    // 3e38 is close to the largest float, so doubling it overflows, and 1e-40 is too small for a
    // normal float.
    const std::array<float, 10> specials{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(), 3e38f, -3e38f, 1e-40f, -1e-40f,
                                         0.0f, 1.0f, -0.5f};
    std::uniform_real_distribution<float> ordinary(-2.0f, 2.0f);
    for (int round = 0; round < 200; ++round) {
        // From 3 to 14 vertices, so there is always enough for one triangle.
        std::vector<ClipVertex> vertices(3 + random() % 12);
        for (ClipVertex& v : vertices) {
            for (float& value : v.values) value = random() % 3 == 0 ? specials[random() % specials.size()] : ordinary(random);
        }
        RegisterFile regs{};
        regs[0x040] = random() % 4;
        // Random bits vary both the flip switch and the framebuffer height.
        regs[0x11E] = random();
        regs[0x25E] = (random() % 4) << 8;
        // The height comes from the special values too, so it can be NaN, infinite, zero or
        // negative.
        Viewport viewport{float(int(random() % 100) - 50), 0, 400, specials[random() % specials.size()]};
        auto list = orvane_gpu::assemble_triangles(regs, vertices, std::nullopt, viewport);
        for (const auto& triangle : list.triangles) {
            for (std::uint32_t index : triangle) ASSERT_LT(index, list.screens.size());
        }
        // A triangle is counted as clipped or culled, not both, and the rest survive, so the sum
        // may be smaller. Adding in 64 bits keeps it from wrapping.
        ASSERT_LE(std::uint64_t{list.clipped} + list.culled, list.assembled);
    }
}

}  // namespace
