// The Vulkan presenter's frames on the fake driver: what acquiring and
// presenting answer decides whether the frame counts as shown, whether a new
// swapchain is due, and whether presenting has failed.
#include "orvane/present/vulkan_presenter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "testkit/fake_vulkan.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane::present;
using testkit::FakeVulkan;

// A presenter put together on the fake's device with its first swapchain;
// the drawing objects the fake cannot make stay empty.
struct PresentVulkanFrames : ::testing::Test {
    testkit::ScopedEnv present_mode{"ORVANE_PRESENT_MODE", std::nullopt};
    testkit::ScopedEnv copy_screens{"ORVANE_COPY_SCREENS", ""};
    testkit::LogCapture log{"info"};
    FakeVulkan vulkan;
    std::optional<VulkanPresenter> p;

    void SetUp() override {
        vulkan.capabilities.currentExtent = {640, 480};
        vulkan.capabilities.minImageCount = 2;
        const char* const extensions[] = {"VK_KHR_surface"};
        auto instance = create_presenter_instance(vulkan.loader(), extensions);
        ASSERT_TRUE(instance) << instance.error();
        p.emplace();
        p->instance = *instance;
        p->surface_functions = *load_surface_functions(*p->instance);
        p->surface = FakeVulkan::surface();
        auto device = open_presenter_device(p->instance, {FakeVulkan::physical(0), 0});
        ASSERT_TRUE(device) << device.error();
        p->device.emplace(std::move(*device));
        p->surface_format = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
        p->render_pass = reinterpret_cast<VkRenderPass>(std::uintptr_t{0x777});
        p->swapchain.wanted_size = {640, 480};
        ASSERT_TRUE(choose_swapchain(p->swapchain, target()));
    }
    void TearDown() override {
        if (p) p->render_pass = VK_NULL_HANDLE;  // never made on the fake
    }
    SwapchainTarget target() const {
        return SwapchainTarget{p->surface_functions, p->device->physical, p->surface,   p->device->device(),
                               p->device->functions(), p->surface_format,  p->render_pass};
    }
    std::optional<PresentError> frame() { return present_frame(*p, orvane::FrameScreens{}, OverlayFrame{}); }
};

// The outcome of one frame, as text for the table.
std::string outcome(const std::optional<PresentError>& result) {
    if (!result) return "shown";
    if (std::holds_alternative<OutOfDate>(*result)) return "out of date";
    return "failed: " + std::get<PresentFailed>(*result).text;
}

TEST_F(PresentVulkanFrames, AcquireAndPresentAnswersDecideTheFrame) {
    struct Case {
        const char* name;
        std::vector<VkResult> acquire;
        std::vector<VkResult> present;
        std::uint32_t image;
        std::string expected;
        bool recreate;
        int presents;
    };
    const Case cases[] = {
        {"both succeed", {}, {}, 0, "shown", false, 1},
        {"acquire out of date", {VK_ERROR_OUT_OF_DATE_KHR}, {}, 0, "out of date", true, 0},
        {"acquire suboptimal, present succeeds", {VK_SUBOPTIMAL_KHR}, {}, 0, "shown", true, 1},
        {"present suboptimal", {}, {VK_SUBOPTIMAL_KHR}, 0, "shown", true, 1},
        {"present out of date", {}, {VK_ERROR_OUT_OF_DATE_KHR}, 0, "out of date", true, 1},
        {"acquire fails", {VK_ERROR_DEVICE_LOST}, {}, 0, "failed: acquiring an image: ERROR_DEVICE_LOST", false, 0},
        {"present fails", {}, {VK_ERROR_SURFACE_LOST_KHR}, 0, "failed: presenting: ERROR_SURFACE_LOST_KHR", false, 1},
        {"driver's image past the swapchain", {}, {}, 3, "failed: acquiring an image: ERROR_UNKNOWN", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p->swapchain.recreate_swapchain = false;
        vulkan.acquire_results.assign(c.acquire.begin(), c.acquire.end());
        vulkan.present_results.assign(c.present.begin(), c.present.end());
        vulkan.acquired_image = c.image;
        vulkan.presents = 0;
        vulkan.submits = 0;
        const std::uint32_t index = p->frame_index;
        EXPECT_EQ(outcome(frame()), c.expected);
        EXPECT_EQ(p->swapchain.recreate_swapchain, c.recreate);
        EXPECT_EQ(vulkan.presents, c.presents);
        EXPECT_EQ(vulkan.submits, c.presents);
        // The frame in flight moves on once presenting was asked, whatever
        // its answer.
        EXPECT_EQ(p->frame_index, c.presents == 1 ? 1 - index : index);
    }
}

TEST_F(PresentVulkanFrames, DueSwapchainIsMadeInPlaceOfTheFrame) {
    const std::size_t made = vulkan.swapchains.size();
    resize(*p, 800, 960);
    EXPECT_EQ(outcome(frame()), "out of date");
    EXPECT_EQ(vulkan.swapchains.size(), made + 1);
    EXPECT_EQ(vulkan.presents, 0);
    EXPECT_FALSE(p->swapchain.recreate_swapchain);
    EXPECT_EQ(outcome(frame()), "shown");

    // Minimised: the surface's extent is zero; the swapchain stays, the
    // frame draws nothing and the flag stays set for the window's return.
    vulkan.capabilities.currentExtent = {0, 0};
    resize(*p, 800, 960);
    EXPECT_EQ(outcome(frame()), "shown");
    EXPECT_EQ(vulkan.swapchains.size(), made + 1);
    EXPECT_TRUE(p->swapchain.recreate_swapchain);
    vulkan.presents = 0;
    p->swapchain.recreate_swapchain = false;
    EXPECT_EQ(outcome(frame()), "shown");
    EXPECT_EQ(vulkan.presents, 0);

    vulkan.capabilities.currentExtent = {800, 960};
    resize(*p, 800, 960);
    vulkan.create_swapchain_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    EXPECT_EQ(outcome(frame()), "failed: creating the swapchain: ERROR_OUT_OF_DEVICE_MEMORY");
}

TEST_F(PresentVulkanFrames, TeardownDestroysTheSwapchainThenTheSurface) {
    vulkan.events.clear();
    p->render_pass = VK_NULL_HANDLE;
    p.reset();
    std::vector<std::string> order;
    for (const std::string& event : vulkan.events)
        if (event.starts_with("destroy swapchain") || event == "destroy surface" || event.starts_with("destroy device"))
            order.push_back(event.substr(0, event.find_last_of(' ')) == "destroy swapchain" ? "destroy swapchain" : event);
    const std::vector<std::string> expected{"destroy swapchain", "destroy device 0", "destroy surface"};
    EXPECT_EQ(order, expected);
}

}  // namespace
