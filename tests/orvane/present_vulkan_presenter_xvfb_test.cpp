// The Vulkan presenter made as the window makes it, on Mesa's lavapipe on
// the virtual X server, under the validation layer: CTest fails the run on
// any of its messages.
#include "orvane/present/vulkan_presenter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "orvane/app.h"
#include "orvane/game.h"
#include "orvane/present/presenter.h"
#include "orvane_core/graphics_device.h"
#include "testkit/testkit.h"
#include "testkit/vulkan_driver.h"

namespace {

using namespace orvane::present;

struct PresentVulkanXvfbPresenter : ::testing::Test {
    static void SetUpTestSuite() { testkit::keep_vulkan_driver_loaded(); }
    testkit::ScopedEnv copy_screens{"ORVANE_COPY_SCREENS", std::nullopt};
    testkit::ScopedEnv present_mode{"ORVANE_PRESENT_MODE", std::nullopt};
    testkit::LogCapture log{"info"};
    const orvane::window::WindowAttributes attributes{640, 480, "vulkan presenter test",
                                                      orvane::window::class_name};

    static VulkanPresenter& vulkan(Presenter& presenter) { return *std::get<VulkanPresenterBox>(presenter); }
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
    EXPECT_EQ(lines_starting("presenting in "), 1u);

    // The machine is given the same device, and none once the presenter
    // draws nothing.
    orvane::App app = orvane::make_app({}, orvane::settings::default_settings(), std::nullopt, {});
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

}  // namespace
