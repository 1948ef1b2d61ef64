// The Vulkan overlay painter on the fake driver: its mesh buffers grow by
// powers of two and never shrink, texture changes are applied, skipped or
// kept for a later drawn frame, releases retire textures at the frame's
// end, and the draws follow the meshes' clip rectangles.
#include "orvane/present/vulkan_overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "orvane/present/vulkan_device.h"
#include "orvane/present/vulkan_swapchain.h"
#include "testkit/fake_vulkan.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane::present;
using testkit::FakeVulkan;

// The fake driver writes objects into its event and command strings as decimal numbers, so a
// handle is turned into the same form before it is searched for there.
template <class Handle>
std::string handle(Handle object) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(object));
}

// A mesh of `vertices` vertices and `indices` indices (all 0) on a texture.
OverlayMesh mesh(std::size_t vertices, std::size_t indices, std::uint64_t texture,
                 std::array<std::uint32_t, 4> clip = {0, 0, 640, 480}) {
    // A vertex takes 20 bytes and an index 4, which is what the buffer sizes below are reckoned
    // from: mesh(3, 7, 0) needs 3 * 20 + 7 * 4 = 88 bytes.
    return OverlayMesh{std::vector<std::uint8_t>(vertices * 20), std::vector<std::uint32_t>(indices), texture, clip};
}

// Without a position the change makes the whole texture; with one it writes a rectangle into a
// texture that exists. The huge default for `bytes` lets std::min settle on width * height * 4, so
// a smaller value gives a set with too little data.
TextureSet texture(std::uint64_t id, std::uint32_t width, std::uint32_t height,
                   std::optional<std::array<std::uint32_t, 2>> position = std::nullopt, std::size_t bytes = ~0u) {
    return TextureSet{id, position, width, height,
                      std::vector<std::uint8_t>(std::min<std::size_t>(bytes, std::size_t{width} * height * 4), 9), 1};
}

struct PresentVulkanOverlay : ::testing::Test {
    testkit::ScopedEnv copy_screens{"ORVANE_COPY_SCREENS", ""};
    testkit::LogCapture log{"info"};
    // Declared before the instance and the device, so it is destroyed after them: both are made
    // through its loader.
    FakeVulkan vulkan;
    vulkan::SharedInstance instance;
    std::optional<PresenterDevice> device;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    OverlayPainter painter;
    // An invented value, not a command buffer. It can be handed about because the fake driver is
    // what receives it.
    const VkCommandBuffer commands = reinterpret_cast<VkCommandBuffer>(std::uintptr_t{0x9999});

    // Each step needs the one before it: the device comes from the instance, the render pass from
    // the device, and the painter from both device and pass. A failed assertion leaves the later
    // members empty, and TearDown still runs.
    void SetUp() override {
        const char* const extensions[] = {"VK_KHR_surface"};
        auto made = create_presenter_instance(vulkan.loader(), extensions);
        ASSERT_TRUE(made) << made.error();
        instance = *made;
        auto opened = open_presenter_device(instance, {FakeVulkan::physical(0), 0});
        ASSERT_TRUE(opened) << opened.error();
        device.emplace(std::move(*opened));
        auto pass = create_render_pass(device->device(), device->functions(), VK_FORMAT_B8G8R8A8_UNORM);
        ASSERT_TRUE(pass) << pass.error();
        render_pass = *pass;
        auto created = create_overlay_painter(target(), render_pass, 2, false);
        ASSERT_TRUE(created) << created.error();
        painter = std::move(*created);
    }
    // The painter and the render pass go while the device still exists. The leak checks come
    // before the device and instance are reset, so any object listed then was left by the painter
    // or the test.
    void TearDown() override {
        destroy_overlay_painter(painter);
        if (device) device->functions().vkDestroyRenderPass(device->device(), render_pass, nullptr);
        EXPECT_EQ(vulkan.live_objects(), std::vector<std::string>{});
        EXPECT_EQ(vulkan.live_sets, 0);
        device.reset();
        instance.reset();
    }
    // Holds a pointer to the device's function table, so the result must not be used once `device`
    // is reset.
    OverlayDevice target() const { return OverlayDevice{device->device(), &device->functions(), device->memory}; }

    // One drawn frame of the overlay; its commands are in `vulkan.commands`.
    void drawn(std::uint32_t frame, const OverlayFrame& overlay, std::uint32_t width = 640,
               std::uint32_t height = 480) {
        // The commands are emptied first so that a test sees this frame's alone. Then the order
        // matters: beginning destroys what the frame's last use left behind, uploading records the
        // copies before the draws that read them, and ending retires the released textures after
        // they were drawn.
        vulkan.commands.clear();
        begin_overlay_frame(painter, frame);
        auto uploaded = upload_overlay(painter, commands, frame, overlay);
        ASSERT_TRUE(uploaded) << uploaded.error();
        draw_overlay(painter, commands, frame, overlay, width, height);
        end_overlay_frame(painter, frame, overlay);
    }
    std::vector<std::string> commands_starting(std::string_view start) const {
        std::vector<std::string> found;
        for (const std::string& command : vulkan.commands)
            if (command.starts_with(start)) found.push_back(command);
        return found;
    }
    VkDeviceSize made_size(VkBuffer buffer) const {
        // A buffer the fake driver has no size for makes at() throw, which fails the test.
        return vulkan.sizes.at(reinterpret_cast<std::uintptr_t>(buffer));
    }
};

// An exact power stays as it is, and one byte more doubles it: 65536 gives 65536, 65537 gives
// 131072. Anything smaller gets the 64 KiB minimum.
TEST(PresentVulkanOverlaySizes, MeshBuffersArePowersOfTwoFrom64KiB) {
    const std::pair<VkDeviceSize, VkDeviceSize> cases[] = {
        {1, 65536}, {100, 65536}, {65536, 65536}, {65537, 131072}, {(1u << 20) + 1, 1u << 21},
    };
    for (const auto& [needed, size] : cases) EXPECT_EQ(mesh_buffer_size(needed), size) << needed;
}

TEST_F(PresentVulkanOverlay, MeshBuffersGrowAndNeverShrink) {
    OverlayFrame overlay;
    overlay.texture_sets.push_back(texture(0, 4, 4));
    overlay.meshes.push_back(mesh(3, 7, 0));  // 60 + 28 bytes
    drawn(0, overlay);
    const VkBuffer small = painter.frames[0].mesh.buffer;
    EXPECT_EQ(made_size(small), 65536u);
    // The indices follow the vertices in the same buffer, directly after 3 * 20 = 60 bytes.
    EXPECT_EQ(painter.index_offset, 60u);

    // 3277 vertices and 1 index need 65544 bytes.
    OverlayFrame large;
    // 3277 * 20 + 4 is 8 bytes over 65536, so the buffer must double. Texture 0 is still held from
    // the frame before and is not set again.
    large.meshes.push_back(mesh(3277, 1, 0));
    drawn(0, large);
    const VkBuffer grown = painter.frames[0].mesh.buffer;
    EXPECT_NE(grown, small);
    EXPECT_EQ(made_size(grown), 131072u);
    // The outgrown buffer goes when the frame begins again.
    vulkan.events.clear();
    drawn(0, overlay);
    EXPECT_NE(std::find(vulkan.events.begin(), vulkan.events.end(), "destroy buffer " + handle(small)),
              vulkan.events.end());
    // The 88 bytes of this frame would fit the smallest size, yet the larger buffer stays.
    EXPECT_EQ(painter.frames[0].mesh.buffer, grown);
    // Each frame in flight has its own.
    drawn(1, overlay);
    EXPECT_NE(painter.frames[1].mesh.buffer, grown);
}

// A skipped mesh still moves the offsets of those after it, because its vertices and indices are
// in the buffer all the same. Before the second mesh there are 6 indices and 4 vertices; before
// the last there are 6 + 3 + 3 + 0 + 9 = 21 and 4 + 3 + 3 + 2 + 5 = 17.
TEST_F(PresentVulkanOverlay, MeshesAreDrawnInTheirClipWithRunningCounts) {
    OverlayFrame overlay;
    overlay.texture_sets.push_back(texture(0, 4, 4));
    overlay.meshes = {
        mesh(4, 6, 0, {700, 0, 800, 10}),   // wholly outside: not drawn, still counted
        mesh(3, 3, 0, {10, 20, 900, 30}),   // cut at the right edge
        mesh(3, 3, 42, {0, 0, 10, 10}),     // no such texture
        mesh(2, 0, 0, {0, 0, 10, 10}),      // no indices
        mesh(5, 9, 0, {1, 2, 3, 4}),
    };
    // Valid indices of this mesh are 0 to 4. With one out of range the whole mesh is left out, not
    // just the triangle that uses it.
    overlay.meshes[4].indices.back() = 5;  // past its own five vertices
    overlay.meshes.push_back(mesh(5, 6, 0, {1, 2, 3, 4}));
    drawn(0, overlay);
    EXPECT_EQ(commands_starting("draw indexed"),
              (std::vector<std::string>{"draw indexed 3 6 4", "draw indexed 6 21 17"}));
    // Clips are given as left, top, right, bottom, and scissors as origin and size: {10, 20, 900,
    // 30} is cut to 640 on the right, giving 630 by 10.
    EXPECT_EQ(commands_starting("scissor"), (std::vector<std::string>{"scissor 10 20 630 10", "scissor 1 2 2 2"}));
    const std::string buffer = handle(painter.frames[0].mesh.buffer);
    // The index offset counts the vertices of skipped meshes too: 4 + 3 + 3 + 2 + 5 + 5 = 22.
    EXPECT_EQ(commands_starting("bind index buffer"),
              std::vector<std::string>{"bind index buffer " + buffer + " at " + std::to_string(22 * 20)});

    // Nothing is drawn into a zero extent.
    drawn(0, overlay, 0, 480);
    EXPECT_TRUE(commands_starting("draw indexed").empty());
}

// The update at {4, 6} ends at column 8 and row 8, the texture's very edge; at {5, 6} it would end
// at column 9. A 4 x 4 texture needs 64 bytes and gets 63. A skipped change is no error: the
// upload still succeeds.
TEST_F(PresentVulkanOverlay, TextureChangesAreAppliedOrSkipped) {
    OverlayFrame overlay;
    overlay.texture_sets = {
        texture(1, 8, 8),
        texture(1, 4, 2, std::array<std::uint32_t, 2>{4, 6}),   // fits exactly
        texture(1, 4, 2, std::array<std::uint32_t, 2>{5, 6}),   // one column past the edge
        texture(9, 2, 2, std::array<std::uint32_t, 2>{0, 0}),   // no such texture
        texture(1, 4, 4, std::nullopt, 63),                     // too short
        texture(2, 0, 4),                                       // empty
    };
    drawn(0, overlay);
    const std::vector<std::string> copies = commands_starting("copy buffer");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_TRUE(copies[0].ends_with(" 8x8"));
    EXPECT_TRUE(copies[1].ends_with(" 4x2"));
    // The first copy comes from the undefined layout, the second from
    // read-only.
    const std::vector<std::string> barriers = commands_starting("barrier image");
    // Two barriers surround each copy, one into the layout for copying and one back to read-only,
    // so index 2 is the first barrier of the second copy.
    ASSERT_EQ(barriers.size(), 4u);
    EXPECT_TRUE(barriers[0].find(" from 0 to ") != std::string::npos);
    EXPECT_TRUE(barriers[2].find(" from " + std::to_string(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)) !=
                std::string::npos);
    EXPECT_EQ(painter.textures.size(), 1u);

    // A texture made anew under the same id retires the old one.
    const VkImage first = painter.textures.at(1).image;
    OverlayFrame again;
    again.texture_sets.push_back(texture(1, 2, 2));
    drawn(1, again);
    EXPECT_NE(painter.textures.at(1).image, first);
    // Cleared after the replacement, so the destruction found below must come from frame 1
    // beginning again. Had the old image gone at once, its event would be lost here and the check
    // would fail.
    vulkan.events.clear();
    drawn(1, OverlayFrame{});
    EXPECT_NE(std::find(vulkan.events.begin(), vulkan.events.end(), "destroy image " + handle(first)),
              vulkan.events.end());
}

TEST_F(PresentVulkanOverlay, ATextureReleasedInItsOwnFrameIsDrawnThenRetired) {
    OverlayFrame overlay;
    overlay.texture_sets.push_back(texture(3, 2, 2));
    overlay.meshes.push_back(mesh(3, 3, 3));
    overlay.texture_frees.push_back(3);
    drawn(0, overlay);
    EXPECT_EQ(commands_starting("draw indexed").size(), 1u);
    EXPECT_TRUE(painter.textures.empty());
    // The order is that of the frame: the staging buffer is put away first, the texture when the
    // frame ends, after its draw was recorded.
    ASSERT_EQ(painter.frames[0].garbage.size(), 2u);  // its staging buffer and itself
    EXPECT_TRUE(std::holds_alternative<OverlayTexture>(painter.frames[0].garbage[1]));
}

TEST_F(PresentVulkanOverlay, AFrameNotDrawnKeepsItsChangesForTheNextDrawnOne) {
    OverlayFrame skipped;
    skipped.texture_sets.push_back(texture(0, 16, 16));
    // No texture 77 exists; a release of an unknown id is kept and later dropped without harm.
    skipped.texture_frees.push_back(77);
    queue_overlay_changes(painter, skipped);
    EXPECT_EQ(painter.pending_sets.size(), 1u);

    OverlayFrame next;
    next.texture_sets.push_back(texture(4, 2, 2));
    // Draws with texture 0, which this frame does not set, so the draw succeeds only if the kept
    // change was applied before it.
    next.meshes.push_back(mesh(3, 3, 0));
    drawn(0, next);
    const std::vector<std::string> copies = commands_starting("copy buffer");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_TRUE(copies[0].ends_with(" 16x16"));
    EXPECT_TRUE(copies[1].ends_with(" 2x2"));
    EXPECT_EQ(commands_starting("draw indexed").size(), 1u);
    EXPECT_TRUE(painter.pending_sets.empty());
    EXPECT_TRUE(painter.pending_frees.empty());
}

// The failure is used up by one call, so the retry from the new pool succeeds. The texture
// remembers which pool its set came from.
TEST_F(PresentVulkanOverlay, AFullDescriptorPoolIsJoinedByAnother) {
    vulkan.fail("vkAllocateDescriptorSets", VK_ERROR_OUT_OF_POOL_MEMORY);
    OverlayFrame overlay;
    overlay.texture_sets.push_back(texture(1, 2, 2));
    drawn(0, overlay);
    EXPECT_EQ(painter.pools.size(), 2u);
    EXPECT_EQ(painter.textures.at(1).pool, painter.pools[1]);

    vulkan.fail("vkAllocateDescriptorSets", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // A new id makes the upload allocate another descriptor set. This error is not about a full
    // pool, so it is returned to the caller.
    overlay.texture_sets[0].id = 2;
    auto failed = upload_overlay(painter, commands, 0, overlay);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "allocating an overlay descriptor: ERROR_OUT_OF_DEVICE_MEMORY");
}

TEST_F(PresentVulkanOverlay, CreationFailuresAreNamedAndLeaveNothing) {
    struct Case {
        const char* call;
        // The call to fail, counted from 0. With 1 the first sampler or shader module has been
        // made already and has to be destroyed again.
        std::size_t which;
        std::string expected;
    };
    const Case cases[] = {
        {"vkCreateDescriptorSetLayout", 0, "creating the overlay descriptor layout: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkCreateDescriptorPool", 0, "creating the overlay descriptor pool: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkCreateSampler", 1, "creating an overlay sampler: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkCreateShaderModule", 1, "creating a shader module: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkCreatePipelineLayout", 0, "creating the overlay pipeline layout: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkCreateGraphicsPipelines", 0, "creating the overlay pipeline: ERROR_OUT_OF_HOST_MEMORY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The fixture's own painter and render pass are alive here, so the list is compared with
        // its earlier state and not with an empty one.
        const std::vector<std::string> before = vulkan.live_objects();
        vulkan.fail(c.call, VK_ERROR_OUT_OF_HOST_MEMORY, c.which);
        auto made = create_overlay_painter(target(), render_pass, 2, false);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.expected);
        EXPECT_EQ(vulkan.live_objects(), before);
        // Takes back the scripted failure so that it cannot reach the next case.
        vulkan.answers.clear();
    }
}

}  // namespace
