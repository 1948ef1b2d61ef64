// The Vulkan presenter made as the window makes it, on Mesa's lavapipe on
// the virtual X server, under the validation layer: CTest fails the run on
// any of its messages. The screen programs' pictures are drawn offscreen on
// the presenter's own objects and read back.
#include "orvane/present/vulkan_presenter.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "orvane/app.h"
#include "orvane/game.h"
#include "orvane/present/presenter.h"
#include "orvane/window/overlay_meshes.h"
#include "orvane_core/graphics_device.h"
#include "orvane_gpu/backend/vulkan/enumerate.h"
#include "testkit/golden.h"
#include "testkit/testkit.h"
#include "testkit/vulkan_driver.h"
#include "present_pictures.h"
#include "window_pixels.h"
#include "orvane/window/gui.h"

namespace {

using namespace orvane::present;
using namespace present_pictures;

// Both variables are unset for the fixture's life, so the settings of the machine running the
// tests do not change the presenter. A test that wants them set declares its own, before it makes
// the presenter.
struct PresentVulkanXvfbPresenter : ::testing::Test {
    static void SetUpTestSuite() { testkit::keep_vulkan_driver_loaded(); }
    testkit::ScopedEnv copy_screens{"ORVANE_COPY_SCREENS", std::nullopt};
    testkit::ScopedEnv present_mode{"ORVANE_PRESENT_MODE", std::nullopt};
    testkit::LogCapture log{"info"};
    const orvane::window::WindowAttributes attributes{640, 480, "vulkan presenter test",
                                                      orvane::window::class_name};

    // Throws, and so fails the test, when the presenter holds another backend.
    static VulkanPresenter& vulkan(Presenter& presenter) { return *std::get<VulkanPresenterBox>(presenter); }
    // An empty result means the frame was presented; otherwise it says why not.
    static std::optional<PresentError> present_once(Presenter& presenter) {
        return present(presenter, orvane::FrameScreens{}, OverlayFrame{});
    }
    std::size_t lines_starting(std::string_view start) const {
        std::size_t found = 0;
        for (const std::string& message : log.messages("orvane_gpu::backend::vulkan"))
            if (message.starts_with(start)) ++found;
        return found;
    }
};

TEST_F(PresentVulkanXvfbPresenter, PresentsFollowsResizesAndSharesItsDevice) {
    auto made = create_presenter(attributes, orvane::cli::Renderer::Vulkan);
    ASSERT_TRUE(made) << made.error().message;
    // Kept in an optional so that the test can lend the presenter to an App, take it back and
    // destroy it at a chosen moment. `made` still owns the window and, being declared earlier,
    // outlives the presenter.
    std::optional<Presenter> held = std::move(made->presenter);
    Presenter& presenter = *held;
    EXPECT_EQ(backend_name(presenter), "vulkan");
    VulkanPresenter& p = vulkan(presenter);
    EXPECT_EQ(p.surface_format.format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(p.swapchain.extent.width, 640u);
    EXPECT_EQ(p.swapchain.extent.height, 480u);
    EXPECT_FALSE(paced_by_fifo(presenter));
    ASSERT_NE(present_options(presenter), nullptr);
    EXPECT_EQ(*present_options(presenter), PresentOptions{});

    auto device = shared_device(presenter);
    ASSERT_TRUE(device);
    // The very same VkDevice handle, so the rasterizer and the presenter work on one device and
    // not on two of the same hardware.
    EXPECT_EQ(device->context->device.handle(), p.device->device());

    // Both frames in flight, and once more on the first's fence.
    for (int frame = 0; frame < 3; ++frame) EXPECT_FALSE(present_once(presenter)) << frame;
    EXPECT_EQ(p.frame_index, 1u);

    // A resize makes the next frame a new swapchain, not a picture; the
    // frame after it is drawn.
    resize(presenter, 0, 0);
    EXPECT_EQ(p.swapchain.wanted_size.width, 1u);
    EXPECT_EQ(p.swapchain.wanted_size.height, 1u);
    const VkSwapchainKHR before = p.swapchain.swapchain;
    auto recreated = present_once(presenter);
    ASSERT_TRUE(recreated);
    EXPECT_TRUE(std::holds_alternative<OutOfDate>(*recreated));
    EXPECT_NE(p.swapchain.swapchain, before);
    EXPECT_FALSE(p.swapchain.recreate_swapchain);
    EXPECT_FALSE(present_once(presenter));
    // The swapchain has been made twice by now, but the line about the present mode is logged
    // once.
    EXPECT_EQ(lines_starting("presenting in "), 1u);

    // The machine is given the same device, and none once the presenter
    // draws nothing.
    orvane::App app = orvane::make_app({}, orvane::settings::default_settings(), std::nullopt, {});
    // Moving the presenter into the app leaves `*held`, and so the references `presenter` and `p`,
    // without a usable presenter until it is moved back.
    app.presenter = std::move(held);
    auto config = orvane::machine_config_from_settings(app, app.settings);
    ASSERT_TRUE(config.shared_device);
    EXPECT_EQ(config.shared_device->context, device->context);
    held = std::move(app.presenter);
    app.presenter = NonePresenter{};
    EXPECT_FALSE(orvane::machine_config_from_settings(app, app.settings).shared_device);

    // The rasterizer's reference outlives the presenter's teardown.
    held.reset();
    EXPECT_NE(device->context->device.handle(), VK_NULL_HANDLE);
}

// With copied screens the machine is offered no device of the presenter's, so it makes its own.
// The log must agree with that and not call the presenter's device the renderer's too.
TEST_F(PresentVulkanXvfbPresenter, CopiedScreensAndFifoKeepTheirOwnDevice) {
    testkit::ScopedEnv copy("ORVANE_COPY_SCREENS", "");
    testkit::ScopedEnv fifo("ORVANE_PRESENT_MODE", "fifo");
    auto made = create_presenter(attributes, orvane::cli::Renderer::Vulkan);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_FALSE(shared_device(made->presenter));
    EXPECT_TRUE(paced_by_fifo(made->presenter));
    EXPECT_EQ(lines_starting("presenting in fifo mode, of "), 1u);
    for (const std::string& message : log.messages("orvane_gpu::backend::vulkan"))
        if (message.starts_with("Vulkan on ")) EXPECT_FALSE(message.ends_with(", the renderer's device too"));
    EXPECT_FALSE(present_once(made->presenter));
}

// The presenter's drawing objects on lavapipe without a window, drawing
// into an image of its format that is read back after each frame.
struct PresentVulkanXvfbPictures : ::testing::Test {
    static void SetUpTestSuite() { testkit::keep_vulkan_driver_loaded(); }
    testkit::ScopedEnv copy_screens{"ORVANE_COPY_SCREENS", ""};
    testkit::LogCapture log{"info"};
    // Holds the real presenter's state but no surface or swapchain. `d` and `f` below are taken
    // from its device and are valid only until it is reset.
    std::optional<VulkanPresenter> p;
    VkDevice d = VK_NULL_HANDLE;
    const VolkDeviceTable* f = nullptr;
    VkImage target = VK_NULL_HANDLE;
    VkDeviceMemory target_memory = VK_NULL_HANDLE;
    VkImageView target_view = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    StagingBuffer readback;
    VkExtent2D extent{};

    // Goes through the presenter's own steps without the window. The surface format has to be set
    // before the drawing objects are made, because the render pass and the overlay painter are
    // built for it.
    void SetUp() override {
        auto loader = load_presenter_loader();
        ASSERT_TRUE(loader) << loader.error();
        auto instance = create_presenter_instance(*loader, std::array<const char*, 1>{"VK_KHR_surface"});
        ASSERT_TRUE(instance) << instance.error();
        p.emplace();
        p->instance = *instance;
        auto devices = vulkan::enumerate<VkPhysicalDevice>([&](std::uint32_t* count, VkPhysicalDevice* items) {
            return p->instance->functions.vkEnumeratePhysicalDevices(p->instance->handle, count, items);
        });
        ASSERT_TRUE(devices && !devices->empty());
        // The first device the driver lists, with queue family 0.
        auto device = open_presenter_device(p->instance, {devices->front(), 0});
        ASSERT_TRUE(device) << device.error();
        p->device.emplace(std::move(*device));
        d = p->device->device();
        f = &p->device->functions();
        p->surface_format = {format(), VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
        auto made = create_drawing_objects(*p);
        ASSERT_TRUE(made) << made.error();
    }
    // Called from SetUp, when the whole object is constructed, so a derived fixture's override
    // takes effect.
    virtual VkFormat format() const { return VK_FORMAT_B8G8R8A8_UNORM; }
    // The target's objects belong to the device and go before it, once the device is idle. The
    // condition covers a SetUp that failed before a device was opened.
    void TearDown() override {
        if (p && p->device) {
            f->vkDeviceWaitIdle(d);
            drop_target();
        }
        p.reset();
    }
    // Copes with a target that is missing or half made, since each handle is tested first. All are
    // set back to null, so a second call destroys nothing twice. The caller must have waited for
    // the device to be idle.
    void drop_target() {
        if (framebuffer) f->vkDestroyFramebuffer(d, framebuffer, nullptr);
        if (target_view) f->vkDestroyImageView(d, target_view, nullptr);
        if (target) f->vkDestroyImage(d, target, nullptr);
        if (target_memory) f->vkFreeMemory(d, target_memory, nullptr);
        if (readback.mapped) f->vkUnmapMemory(d, readback.memory);
        if (readback.buffer) f->vkDestroyBuffer(d, readback.buffer, nullptr);
        if (readback.memory) f->vkFreeMemory(d, readback.memory, nullptr);
        framebuffer = VK_NULL_HANDLE;
        target_view = VK_NULL_HANDLE;
        target = VK_NULL_HANDLE;
        target_memory = VK_NULL_HANDLE;
        readback = {};
    }
    // The memory type must be among those the resource allows and have the wanted properties. When
    // there is none the test is marked failed but goes on with type 0. The caller owns the memory;
    // drop_target frees it.
    VkDeviceMemory allocate(VkMemoryRequirements needs, VkMemoryPropertyFlags wanted) {
        auto type = find_memory_type(p->device->memory, needs.memoryTypeBits, wanted);
        EXPECT_TRUE(type);
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type.value_or(0)};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(f->vkAllocateMemory(d, &info, nullptr, &memory), VK_SUCCESS);
        return memory;
    }
    // The image the frame is drawn into, of the presenter's format.
    void make_target(std::uint32_t width, std::uint32_t height) {
        // A test may call this several times for different sizes. The earlier target can go only
        // when no submitted work uses it.
        f->vkDeviceWaitIdle(d);
        drop_target();
        extent = {width, height};
        VkImageCreateInfo image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageType = VK_IMAGE_TYPE_2D;
        // The framebuffer's image must have the format the render pass was made for, or the two
        // are not compatible.
        image.format = p->surface_format.format;
        image.extent = {width, height, 1};
        image.mipLevels = 1;
        image.arrayLayers = 1;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Drawn into by the render pass, then copied from for the readback; Vulkan requires both
        // uses to be declared here.
        image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        ASSERT_EQ(f->vkCreateImage(d, &image, nullptr, &target), VK_SUCCESS);
        VkMemoryRequirements needs{};
        f->vkGetImageMemoryRequirements(d, target, &needs);
        target_memory = allocate(needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        ASSERT_EQ(f->vkBindImageMemory(d, target, target_memory, 0), VK_SUCCESS);
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = target;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = image.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ASSERT_EQ(f->vkCreateImageView(d, &view, nullptr, &target_view), VK_SUCCESS);
        VkFramebufferCreateInfo frame{};
        frame.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        frame.renderPass = p->render_pass;
        frame.attachmentCount = 1;
        frame.pAttachments = &target_view;
        frame.width = width;
        frame.height = height;
        frame.layers = 1;
        ASSERT_EQ(f->vkCreateFramebuffer(d, &frame, nullptr, &framebuffer), VK_SUCCESS);
        VkBufferCreateInfo buffer{};
        buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // Four bytes a pixel with no padding between rows. Width is widened before multiplying so
        // that the product is not formed in 32 bits.
        buffer.size = VkDeviceSize{width} * height * 4;
        buffer.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        ASSERT_EQ(f->vkCreateBuffer(d, &buffer, nullptr, &readback.buffer), VK_SUCCESS);
        f->vkGetBufferMemoryRequirements(d, readback.buffer, &needs);
        // Coherent memory lets the CPU read what the copy wrote without invalidating the mapping
        // first.
        readback.memory = allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        ASSERT_EQ(f->vkBindBufferMemory(d, readback.buffer, readback.memory, 0), VK_SUCCESS);
        // Stays mapped for the target's life; draw reads the pixels through this pointer after
        // each copy.
        ASSERT_EQ(f->vkMapMemory(d, readback.memory, 0, needs.size, 0, &readback.mapped), VK_SUCCESS);
    }
    // No semaphores are needed, because nothing is acquired or presented. Waiting for the queue
    // makes the work complete on return, and the fence is signalled as well, so the next wait on
    // it ends at once.
    void submit_and_wait(VkCommandBuffer commands, VkFence fence) {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commands;
        ASSERT_EQ(f->vkQueueSubmit(p->device->queue, 1, &submit, fence), VK_SUCCESS);
        ASSERT_EQ(f->vkQueueWaitIdle(p->device->queue), VK_SUCCESS);
    }
    // One frame of the screens with the options, as the window shows it.
    testkit::Picture draw(const orvane::FrameScreens& screens, const PresentOptions& options,
                          const OverlayFrame& overlay = {}) {
        p->options = options;
        // There is no swapchain to set the extent, so the target's size is put in its place for
        // the recording.
        p->swapchain.extent = extent;
        FrameObjects& frame = p->frames[p->frame_index];
        // The wait has no time limit, so the very first frame relies on the fence having been
        // created signalled.
        EXPECT_EQ(f->vkWaitForFences(d, 1, &frame.fence, VK_TRUE, std::numeric_limits<std::uint64_t>::max()),
                  VK_SUCCESS);
        EXPECT_EQ(f->vkResetFences(d, 1, &frame.fence), VK_SUCCESS);
        auto prepared = prepare_screens(*p, screens);
        EXPECT_TRUE(prepared) << prepared.error();
        if (!prepared) return {};
        EXPECT_EQ(f->vkResetCommandBuffer(frame.commands, 0), VK_SUCCESS);
        // The overlay's begin and end enclose the recording, with the same frame index, so that
        // what the frame retires is kept under the frame that used it.
        begin_overlay_frame(*p->overlay, p->frame_index);
        auto recorded = record_present(*p, frame.commands, framebuffer, &*p->overlay, overlay, prepared->sources,
                                       prepared->right_eye_present);
        end_overlay_frame(*p->overlay, p->frame_index, overlay);
        EXPECT_TRUE(recorded) << recorded.error();
        mark_copied(*p);
        submit_and_wait(frame.commands, frame.fence);
        // Switches between 0 and 1. The readback below therefore borrows the frame that the next
        // draw will use.
        p->frame_index = 1 - p->frame_index;

        // The picture, read back through the other frame's command buffer.
        VkCommandBuffer copy = p->frames[p->frame_index].commands;
        VkFence fence = p->frames[p->frame_index].fence;
        // Waits until the borrowed command buffer is no longer in use. It is signalled by that
        // frame's last submission, or from its creation when there was none.
        f->vkWaitForFences(d, 1, &fence, VK_TRUE, std::numeric_limits<std::uint64_t>::max());
        f->vkResetCommandBuffer(copy, 0);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        f->vkBeginCommandBuffer(copy, &begin);
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        // The presenter's render pass leaves the image ready for presenting. Naming that layout
        // here keeps the contents; a transition from the undefined layout would allow the driver
        // to discard them.
        barrier.oldLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = target;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        f->vkCmdPipelineBarrier(copy, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                0, 0, nullptr, 0, nullptr, 1, &barrier);
        // Row length and image height stay 0, which in Vulkan means rows packed without gaps,
        // matching the buffer's size of width * height * 4.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {extent.width, extent.height, 1};
        f->vkCmdCopyImageToBuffer(copy, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
        f->vkEndCommandBuffer(copy);
        f->vkResetFences(d, 1, &fence);
        // Also signals the borrowed fence again after its reset, without which the next draw would
        // wait on it for ever.
        submit_and_wait(copy, fence);

        testkit::Picture picture{extent.width, extent.height, {}};
        picture.rgba.resize(std::size_t{extent.width} * extent.height * 4);
        const auto* bgra = static_cast<const std::uint8_t*>(readback.mapped);
        // The target stores blue first and the picture wants red first, so bytes 0 and 2 of each
        // pixel change places; green and alpha stay.
        for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
            picture.rgba[i] = bgra[i + 2];
            picture.rgba[i + 1] = bgra[i + 1];
            picture.rgba[i + 2] = bgra[i];
            picture.rgba[i + 3] = bgra[i + 3];
        }
        return picture;
    }
};

TEST_F(PresentVulkanXvfbPictures, PixelsAndSharpEnlargeWithHardOrNarrowEdges) {
    // A 4 x 4 checker at 2.5 times: texel edges fall at window columns 2.5,
    // 5 and 7.5 (and the same rows).
    make_target(10, 10);
    orvane::FrameScreens screens;
    screens.top = screen_picture(4, 4, checker);
    const testkit::Picture pixels = draw(screens, square_top(orvane::settings::ScreenFilter::Pixels));
    expect_pixels_enlarged(pixels);

    // Sharp: only the window column or row that an edge crosses is blended.
    screens.top = screen_picture(4, 4, checker);
    const testkit::Picture sharp = draw(screens, square_top(orvane::settings::ScreenFilter::Sharp));
    expect_sharp_enlarged(sharp);
}

TEST_F(PresentVulkanXvfbPictures, SmoothShrinkingAveragesFourByFourTaps) {
    // 40 x 40 into 12 x 12: each window pixel spans 3.33 picture pixels, so
    // ceil gives 4 taps a side, the cap.
    make_target(12, 12);
    orvane::FrameScreens screens;
    // Reaches at most 39 * 6 = 234 in red and green and 39 * 3 + 39 * 2 = 195 in blue, so the
    // remainder never wraps and the gradient has no jump in it.
    const auto gradient = [](std::uint32_t x, std::uint32_t y) {
        return Rgb{static_cast<int>(x * 6), static_cast<int>(y * 6), static_cast<int>((x * 3 + y * 2) % 256)};
    };
    screens.top = screen_picture(40, 40, gradient);
    // A copy of the source for working out the expected values on the CPU.
    const orvane::ScreenImage source = screens.top;
    const testkit::Picture shrunk = draw(screens, square_top(orvane::settings::ScreenFilter::Smooth));
    const double covered = 40.0 / 12.0;
    for (std::uint32_t y = 0; y < 12; ++y) {
        for (std::uint32_t x = 0; x < 12; ++x) {
            // The centre of the window pixel as a fraction of the picture: x = 0 gives 0.5 / 12,
            // which is 1.67 picture pixels from the left.
            const double u = (x + 0.5) / 12.0, v = (y + 0.5) / 12.0;
            std::array<double, 3> sum{};
            for (int ty = 0; ty < 4; ++ty) {
                for (int tx = 0; tx < 4; ++tx) {
                    // Spreads the four taps evenly over the span of one window pixel. For tx = 0
                    // this is (0.125 - 0.5) * 3.33 / 40, or 1.25 picture pixels to the left; the
                    // next lies 0.42 to the left, and the other two mirror them.
                    const double du = ((tx + 0.5) / 4 - 0.5) * covered / 40.0;
                    const double dv = ((ty + 0.5) / 4 - 0.5) * covered / 40.0;
                    const auto tap = bilinear(source, std::clamp(u + du, 0.0, 1.0), std::clamp(v + dv, 0.0, 1.0));
                    for (int c = 0; c < 3; ++c) sum[c] += tap[c];
                }
            }
            const Rgb seen = rgb_at(shrunk, x, y);
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(seen[c], sum[c] / 16.0 * 255.0, 1.0) << x << ", " << y << " channel " << c;
        }
    }
}

// The turned picture fills the target at one to one, so its 8 x 8 white corner covers columns 232
// to 239 of rows 0 to 7. Column 231 is the first outside it. The picture's bottom left lands at
// the target's top left, and its top right at the bottom right.
TEST_F(PresentVulkanXvfbPictures, TurningEastPutsThePicturesTopLeftAtTheQuadsTopRight) {
    make_target(240, 400);
    orvane::FrameScreens screens;
    screens.top = screen_picture(400, 240, [](std::uint32_t x, std::uint32_t y) {
        return x < 8 && y < 8 ? Rgb{255, 255, 255} : Rgb{0, 80, 0};
    });
    PresentOptions options;
    options.layout = orvane::settings::Layout::TopOnly;
    options.orientation = orvane::settings::Orientation::East;
    options.filter = orvane::settings::ScreenFilter::Pixels;
    const testkit::Picture turned = draw(screens, options);
    EXPECT_EQ(rgb_at(turned, 239, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(rgb_at(turned, 232, 7), (Rgb{255, 255, 255}));
    EXPECT_EQ(rgb_at(turned, 231, 0), (Rgb{0, 80, 0}));
    EXPECT_EQ(rgb_at(turned, 0, 0), (Rgb{0, 80, 0}));
    EXPECT_EQ(rgb_at(turned, 239, 399), (Rgb{0, 80, 0}));
}

TEST_F(PresentVulkanXvfbPictures, StereoMixesBothEyes) {
    // A tenth of the top screen's 400 x 240. Each eye is one flat colour, so the shrinking cannot
    // change it and only the mixing is measured.
    make_target(40, 24);
    const Rgb left{200, 100, 50}, right{30, 60, 90};
    orvane::FrameScreens screens;
    struct Case {
        const char* name;
        bool swap;
        std::array<double, 3> expected;
    };
    const Case cases[] = {
        {"anaglyph", false, anaglyph(left, right)},
        {"anaglyph, eyes swapped", true, anaglyph(right, left)},
    };
    PresentOptions options;
    options.layout = orvane::settings::Layout::TopOnly;
    options.stereo = orvane::settings::StereoMode::Anaglyph;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screens.top = flat(400, 240, left);
        screens.right_eye = flat(400, 240, right);
        options.swap_eyes = c.swap;
        const testkit::Picture mixed = draw(screens, options);
        // The first row, one near the middle and the last, even and odd: anaglyph mixing must not
        // depend on the row.
        for (std::uint32_t y : {0u, 11u, 23u}) {
            const Rgb seen = rgb_at(mixed, 20, y);
            for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(seen[channel], c.expected[channel], 1.0);
        }
    }

    options.stereo = orvane::settings::StereoMode::Interlaced;
    options.swap_eyes = false;
    screens.top = flat(400, 240, left);
    screens.right_eye = flat(400, 240, right);
    const testkit::Picture rows = draw(screens, options);
    // Rows are those of the target and not of the picture: even ones show the left eye, odd ones
    // the right.
    for (std::uint32_t y = 0; y < 24; ++y) EXPECT_EQ(rgb_at(rows, 5, y), y % 2 == 0 ? left : right) << y;

    // Without a right-eye picture the top screen is the left eye alone.
    options.stereo = orvane::settings::StereoMode::Anaglyph;
    screens.top = flat(400, 240, left);
    // An empty picture stands for no right eye. The left colour must then come through exactly,
    // although the anaglyph mode is still chosen.
    screens.right_eye = orvane::ScreenImage{};
    EXPECT_EQ(rgb_at(draw(screens, options), 20, 12), left);
}

TEST_F(PresentVulkanXvfbPictures, TheTestPatternInTheWindowsLayouts) {
    // The two screens' colours as the program's window shows them, black
    // around; the window checks compare their screenshots with these.
    orvane::FrameScreens screens;
    screens.top = screen_picture(400, 240, [](std::uint32_t, std::uint32_t) { return Rgb{220, 40, 40}; });
    screens.bottom = screen_picture(320, 240, [](std::uint32_t, std::uint32_t) { return Rgb{40, 90, 220}; });
    struct Case {
        const char* golden;
        orvane::settings::Layout layout;
        VkExtent2D window;
    };
    // Both windows fit the screens at twice their size. Stacked, 800 x 480 lies above 640 x 480,
    // which leaves 160 columns beside the lower one; side by side, 800 + 640 = 1440 fills the
    // width.
    const Case cases[] = {
        {"window-test-pattern-stacked", orvane::settings::Layout::Stacked, {800, 960}},
        {"window-test-pattern-side-by-side", orvane::settings::Layout::SideBySide, {1440, 480}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        make_target(c.window.width, c.window.height);
        PresentOptions options;
        options.layout = c.layout;
        EXPECT_TRUE(testkit::matches_golden(c.golden, draw(screens, options)));
    }
}

TEST_F(PresentVulkanXvfbPictures, TheOverlayIsDrawnOverTheScreens) {
    make_target(64, 64);
    const testkit::Picture picture =
        draw(grey_screen(), square_top(orvane::settings::ScreenFilter::Pixels), synthetic_overlay());
    EXPECT_TRUE(testkit::matches_golden("overlay-synthetic", picture));
    // Points picked from the golden picture, so that a wrong colour, texture or clip is named
    // directly when the comparison fails.
    EXPECT_EQ(rgb_at(picture, 6, 6), (Rgb{255, 0, 0}));
    EXPECT_EQ(rgb_at(picture, 26, 26), (Rgb{255, 255, 255}));
    EXPECT_EQ(rgb_at(picture, 50, 10), (Rgb{100, 100, 100}));  // cut by the clip
    EXPECT_EQ(rgb_at(picture, 38, 38), (Rgb{255, 0, 0}));
    // Premultiplied red at half alpha over the grey: 128 + 100 x 127 / 255.
    const Rgb blended = rgb_at(picture, 16, 48);
    // The overlay's colour is already multiplied by its alpha of 128 / 255, so it is added as it
    // is and the grey keeps 127 / 255: 128 + 49.8 is about 178. Multiplying by alpha once more
    // would give only about 114.
    EXPECT_NEAR(blended[0], 128 + 100.0 * 127 / 255, 1.0);
    EXPECT_NEAR(blended[1], 100.0 * 127 / 255, 1.0);
    EXPECT_NEAR(blended[2], 100.0 * 127 / 255, 1.0);

    // A second frame draws the same without its texture changes again.
    OverlayFrame again = synthetic_overlay();
    // The textures of the first frame stay with the painter. The second draw uses the other
    // frame's mesh buffer, and must still match to the byte.
    again.texture_sets.clear();
    const testkit::Picture repeated = draw(grey_screen(), square_top(orvane::settings::ScreenFilter::Pixels), again);
    EXPECT_EQ(repeated.rgba, picture.rgba);
}

// The same presenter drawing into an sRGB format.
struct PresentVulkanXvfbSrgbPictures : PresentVulkanXvfbPictures {
    VkFormat format() const override { return VK_FORMAT_B8G8R8A8_SRGB; }
};

TEST_F(PresentVulkanXvfbSrgbPictures, TheOverlayKeepsItsColoursOnAnSrgbTarget) {
    // The painter learns of the sRGB format when it is created and keeps it as a flag.
    EXPECT_EQ(p->overlay->srgb_target, 1u);
    make_target(64, 64);
    const testkit::Picture picture =
        draw(grey_screen(), square_top(orvane::settings::ScreenFilter::Pixels), synthetic_overlay());
    // The stored values are the overlay's own colours, as on a plain target.
    for (const auto& [x, y, colour] : {std::tuple{6u, 6u, Rgb{255, 0, 0}}, std::tuple{26u, 6u, Rgb{0, 255, 0}},
                                       std::tuple{6u, 26u, Rgb{0, 0, 255}}, std::tuple{26u, 26u, Rgb{255, 255, 255}},
                                       std::tuple{37u, 16u, Rgb{0, 0, 0}}})
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb_at(picture, x, y)[c], colour[c], 1.0) << x << ", " << y;
}

// The test pattern's screens and ImGui's own demo window, through the GUI's
// overlay step and the painter, in a window.
struct PresentVulkanXvfbOverlay : PresentVulkanXvfbPresenter {
    std::optional<WindowAndPresenter> made;
    orvane::window::Gui gui;
    orvane::FrameScreens screens;

    void SetUp() override {
        auto created = create_presenter({1280, 720, "overlay test", orvane::window::class_name},
                                        orvane::cli::Renderer::Vulkan);
        ASSERT_TRUE(created) << created.error().message;
        made.emplace(std::move(*created));
        // The GUI is made from the window, so the window has to exist first and, in TearDown, to
        // go last.
        gui = orvane::window::make_gui(made->window, 1.0, nullptr);
        screens.top = screen_picture(400, 240, [](std::uint32_t, std::uint32_t) { return Rgb{220, 40, 40}; });
        screens.bottom = screen_picture(320, 240, [](std::uint32_t, std::uint32_t) { return Rgb{40, 90, 220}; });
    }
    void TearDown() override {
        gui = {};
        made.reset();
    }
    // One GUI pass at a fixed size and frame time, no input given, and the
    // frame presented.
    std::optional<PresentError> frame() {
        VulkanPresenter& p = vulkan(made->presenter);
        // ImGui works on one current context, so this GUI's own is chosen before any other ImGui
        // call.
        ImGui::SetCurrentContext(gui.context.get());
        // The atlas may be no larger than the device's limit for a 2D image. It is moved into the
        // overlay frame below, which carries it to the painter as a texture change.
        auto atlas = orvane::window::gui_atlas(gui, p.device->properties.limits.maxImageDimension2D);
        ImGuiIO& io = ImGui::GetIO();
        // The wanted size is used, so after a resize the GUI is already laid out for the new size
        // in the pass that finds the swapchain due.
        io.DisplaySize = ImVec2(static_cast<float>(p.swapchain.wanted_size.width),
                                static_cast<float>(p.swapchain.wanted_size.height));
        // A fixed step in place of the real clock, so that the demo window reaches the same state
        // in each run and can be compared with a golden picture.
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::ShowDemoWindow();
        ImGui::Render();
        // ImGui's draw data holds good only until its next NewFrame, so it is turned into an
        // overlay frame of its own at once.
        const OverlayFrame overlay =
            orvane::window::gui_overlay_frame(gui, *ImGui::GetDrawData(), std::move(atlas),
                                              p.swapchain.wanted_size.width, p.swapchain.wanted_size.height);
        return present(made->presenter, screens, overlay);
    }
};

TEST_F(PresentVulkanXvfbOverlay, TheDemoWindowIsDrawnOverTheScreens) {
    // The first pass, with the atlas, meets a due swapchain and is not
    // drawn; its texture is kept for the next.
    resize(made->presenter, 1280, 720);
    auto first = frame();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<OutOfDate>(*first));
    // These frames can show the GUI's text only with the atlas that the undrawn first pass left
    // with the painter. At a sixtieth of a second each they make half a second of GUI time.
    for (int i = 0; i < 30; ++i) ASSERT_FALSE(frame()) << i;
    VulkanPresenter& p = vulkan(made->presenter);
    p.device->functions().vkDeviceWaitIdle(p.device->device());
    // An idle device has finished drawing, but the X server may still have to put the last frame
    // on the screen that is read next.
    SDL_Delay(300);
    EXPECT_TRUE(testkit::matches_golden("window-overlay-demo", window_pixels(made->window.handle.get())));
}

// The assertion on the result is a small part of this test: 300 frames reuse both frames' objects
// many times, with a change of swapchain between, for the validation layer to watch.
TEST_F(PresentVulkanXvfbOverlay, ManyFramesAndAResizeLeaveNothingToComplainAbout) {
    for (int i = 0; i < 300; ++i) {
        if (i == 150) {
            // The window and the presenter are told of the size separately, since the test runs no
            // event loop to pass it on.
            SDL_SetWindowSize(made->window.handle.get(), 900, 700);
            resize(made->presenter, 900, 700);
        }
        auto shown = frame();
        if (shown) {
            // A swapchain that is due costs a frame and may do so at any point here, so the loop
            // carries on. Any other error ends the test.
            ASSERT_TRUE(std::holds_alternative<OutOfDate>(*shown)) << i;
        }
    }
}

}  // namespace
