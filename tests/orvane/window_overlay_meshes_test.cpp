// The step from a GUI pass to the overlay frame: meshes in pixels with whole
// clip rectangles, and a real ImGui frame's output turned into them with
// its atlas and premultiplied colours.
#include "orvane/window/overlay_meshes.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cstring>

#include "testkit/testkit.h"
#include "orvane/window/gui.h"

namespace {

using namespace orvane::window;

// Packs one vertex as the 20 bytes the meshes hold: position at 0, texture coordinates at 8,
// colour bytes at 16. The strides of 20 and the offset of 16 further down rest on this layout.
std::vector<std::uint8_t> vertex(float x, float y, float u, float v, std::array<std::uint8_t, 4> colour) {
    std::vector<std::uint8_t> bytes(20);
    const float values[] = {x, y, u, v};
    std::memcpy(bytes.data(), values, 16);
    std::memcpy(bytes.data() + 16, colour.data(), 4);
    return bytes;
}

TEST(OverlayMeshes, ClipRectanglesBecomeWholePixelsInsideTheTarget) {
    struct Case {
        float factor;
        std::array<float, 4> clip;
        std::array<std::uint32_t, 4> expected;
    };
    // Clip edges are scaled, rounded to the nearest pixel and held inside 640 x 480. 10.3 * 1.5 =
    // 15.45 gives 15; 20.5 gives 21 and 0.25 * 2 = 0.5 gives 1, so halves go up and not to the
    // even number. The 1e30 edges need limiting before they become integers, since converting a
    // float that far out of range is undefined. Each edge is limited on its own, so the last
    // rectangle may end above where it starts.
    const Case cases[] = {
        {1.5f, {10.3f, 0.0f, 100.0f, 50.0f}, {15, 0, 150, 75}},
        {1.0f, {-4.5f, -1.0f, 20.5f, 10.0f}, {0, 0, 21, 10}},
        {1.0f, {600.0f, 400.0f, 5000.0f, 900.5f}, {600, 400, 640, 480}},
        {2.0f, {0.25f, 0.75f, 1e30f, -1e30f}, {1, 2, 640, 0}},
    };
    for (const Case& c : cases) {
        // The mesh has no vertices or indices, yet it must still come out as one mesh.
        std::vector<ClippedPrimitive> input{ClippedMesh{c.clip, {}, {}, 0}};
        const auto meshes = overlay_meshes(std::move(input), c.factor, 640, 480);
        ASSERT_EQ(meshes.size(), 1u);
        EXPECT_EQ(meshes[0].clip, c.expected) << c.clip[0] << " x " << c.factor;
    }
}

TEST(OverlayMeshes, PositionsScaleTheRestStaysAndCallbacksGo) {
    ClippedMesh mesh;
    // The two vertices differ in every field, and the indices start with 1, so a swapped vertex or
    // a reordered index would show in the comparisons.
    mesh.clip = {0, 0, 10, 10};
    mesh.vertices = vertex(3.0f, 4.5f, 0.25f, 0.75f, {1, 2, 3, 4});
    const auto second = vertex(-2.0f, 8.0f, 1.0f, 0.0f, {250, 0, 9, 255});
    mesh.vertices.insert(mesh.vertices.end(), second.begin(), second.end());
    mesh.indices = {1, 0, 1};
    mesh.texture = 7;
    std::vector<ClippedPrimitive> input{PaintCallback{}, mesh, PaintCallback{}};
    const auto meshes = overlay_meshes(std::move(input), 2.0f, 640, 480);
    ASSERT_EQ(meshes.size(), 1u);
    // At a factor of 2 the position (3, 4.5) becomes (6, 9), while texture coordinates and colour
    // keep their bytes.
    std::vector<std::uint8_t> expected = vertex(6.0f, 9.0f, 0.25f, 0.75f, {1, 2, 3, 4});
    const auto second_scaled = vertex(-4.0f, 16.0f, 1.0f, 0.0f, {250, 0, 9, 255});
    expected.insert(expected.end(), second_scaled.begin(), second_scaled.end());
    EXPECT_EQ(meshes[0].vertices, expected);
    EXPECT_EQ(meshes[0].indices, (std::vector<std::uint32_t>{1, 0, 1}));
    EXPECT_EQ(meshes[0].texture, 7u);

    std::vector<ClippedPrimitive> callbacks{PaintCallback{}, PaintCallback{}};
    EXPECT_TRUE(overlay_meshes(std::move(callbacks), 1.0f, 640, 480).empty());
}

// A GUI context without a window, drawing at a fixed size.
struct GuiOverlay : ::testing::Test {
    Gui gui = make_gui(Window{}, 1.0, nullptr);
    std::vector<orvane::present::OverlayFrame> frames;

    // ImGui works on a global current context. The calls in pass() name no context, so this one
    // must be current before the first of them.
    void SetUp() override { ImGui::SetCurrentContext(gui.context.get()); }
    // One pass with two windows and a half-transparent red rectangle.
    orvane::present::OverlayFrame pass() {
        // The atlas is fetched before NewFrame, which needs built fonts, and is then handed on to
        // the frame made at the end.
        auto atlas = gui_atlas(gui, 16384);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(640, 480);
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::Begin("First");
        ImGui::Text("one");
        ImGui::End();
        ImGui::SetNextWindowPos(ImVec2(300, 200));
        ImGui::Begin("Second");
        ImGui::Text("two");
        ImGui::Button("three");
        ImGui::End();
        // The foreground list is drawn over both windows and adds a mesh whose colour the first
        // test looks for.
        ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(1, 1), ImVec2(5, 5), IM_COL32(255, 0, 0, 128));
        ImGui::Render();
        // ImGui's draw data holds only from Render to the next NewFrame, so the pass turns it into
        // a frame of its own here.
        return gui_overlay_frame(gui, *ImGui::GetDrawData(), std::move(atlas), 640, 480);
    }
};

TEST_F(GuiOverlay, AFrameOfImGuiBecomesMeshesCountingFromTheirOwnVertices) {
    // New windows show from their second frame on, once they are measured.
    const orvane::present::OverlayFrame first = pass();
    const orvane::present::OverlayFrame second = pass();
    EXPECT_TRUE(second.texture_sets.empty());
    // Two windows and the foreground rectangle make at least three meshes.
    ASSERT_GE(second.meshes.size(), 3u);
    for (const auto& mesh : second.meshes) {
        ASSERT_FALSE(mesh.indices.empty());
        ASSERT_EQ(mesh.vertices.size() % 20, 0u);
        const auto vertices = static_cast<std::uint32_t>(mesh.vertices.size() / 20);
        // ImGui lets the draw commands of one list share a vertex buffer. A mesh cut from the
        // middle of it must have its indices moved down: a lowest index above 0 would mean they
        // still count from the shared buffer, and a highest one at or past the vertex count would
        // read outside the mesh.
        EXPECT_EQ(*std::min_element(mesh.indices.begin(), mesh.indices.end()), 0u);
        EXPECT_LT(*std::max_element(mesh.indices.begin(), mesh.indices.end()), vertices);
        EXPECT_EQ(mesh.texture, 0u);
    }
    // The atlas comes once, premultiplied and linear.
    ASSERT_EQ(first.texture_sets.size(), 1u);
    const auto& atlas = first.texture_sets[0];
    EXPECT_EQ(atlas.id, 0u);
    EXPECT_FALSE(atlas.position);
    EXPECT_EQ(atlas.filter, 1);
    EXPECT_LE(std::max(atlas.width, atlas.height), largest_atlas_side);
    EXPECT_EQ(atlas.pixels.size(), std::size_t{atlas.width} * atlas.height * 4);
    // Glyph pixels are white with their coverage as alpha, so once premultiplied the colour bytes
    // equal alpha. Plain white at half coverage, 255 beside 128, would fail.
    bool premultiplied = true;
    for (std::size_t i = 0; i < atlas.pixels.size(); i += 4)
        premultiplied &= atlas.pixels[i] == atlas.pixels[i + 3] && atlas.pixels[i + 1] == atlas.pixels[i + 3];
    EXPECT_TRUE(premultiplied);

    // The red rectangle's colour arrives premultiplied.
    bool found = false;
    for (const auto& mesh : second.meshes)
        for (std::size_t at = 16; at < mesh.vertices.size(); at += 20)
            found |= mesh.vertices[at] == 128 && mesh.vertices[at + 1] == 0 && mesh.vertices[at + 2] == 0 &&
                     mesh.vertices[at + 3] == 128;
    EXPECT_TRUE(found);

    // A rebuilt atlas comes again.
    ImGui::GetIO().Fonts->Clear();
    ImGui::GetIO().Fonts->AddFontDefault();
    // The first pass after the rebuild carries the new atlas and the one after it carries nothing,
    // so the order of these two lines matters.
    ASSERT_EQ(pass().texture_sets.size(), 1u);
    EXPECT_TRUE(pass().texture_sets.empty());
}

TEST_F(GuiOverlay, TheMenusPicturesAndReleasesGoWithTheNextFrame) {
    // This is the fixture's first pass, so the font atlas comes along as id 0, ahead of the queued
    // picture. The following pass must find both queues emptied, or pictures would be sent and
    // freed again.
    gui.textures.created.push_back({.id = 5, .width = 1, .height = 1, .pixels = {1, 2, 3, 4}, .filter = 0});
    gui.textures.released.push_back(3);
    const auto frame = pass();
    ASSERT_EQ(frame.texture_sets.size(), 2u);
    EXPECT_EQ(frame.texture_sets[0].id, 0u);
    EXPECT_EQ(frame.texture_sets[1].id, 5u);
    EXPECT_EQ(frame.texture_frees, std::vector<std::uint64_t>{3});
    const auto next = pass();
    EXPECT_TRUE(next.texture_sets.empty());
    EXPECT_TRUE(next.texture_frees.empty());
}

TEST_F(GuiOverlay, AnAtlasTooLargeFallsBackToTheBuiltInFont) {
    // The default font merged with a Japanese one at the Japanese ranges.
    constexpr char japanese[] = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";
    // A lambda without a result, since ASSERT_NE returns from the function it stands in. It runs
    // before each gui_atlas call because an atlas is handed out once for each rebuild.
    const auto merged = [&] {
        ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
        fonts.Clear();
        fonts.AddFontDefault();
        ImFontConfig config;
        config.MergeMode = true;
        ASSERT_NE(fonts.AddFontFromFileTTF(japanese, 13.0f, &config, fonts.GetGlyphRangesJapanese()), nullptr);
    };
    testkit::LogCapture log{"warn"};
    merged();
    auto fits = gui_atlas(gui, 16384);
    ASSERT_TRUE(fits);
    EXPECT_TRUE(log.messages("orvane").empty());
    // Kept for the second half: the same fonts pack to the same size again, and the warning has to
    // quote that size, not the size of the fallback.
    const std::uint32_t merged_height = fits->height;

    merged();
    // A limit of 256 is below the merged picture's size, so the built-in font alone is packed and
    // one warning is logged.
    auto fallback = gui_atlas(gui, 256);
    ASSERT_TRUE(fallback);
    EXPECT_LT(fallback->height, merged_height);
    const auto warnings = log.messages("orvane");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "the overlay's fonts make a " + std::to_string(fits->width) + "x" +
                               std::to_string(merged_height) + " picture, larger than 256; using the built-in font");
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1);
}

}  // namespace
