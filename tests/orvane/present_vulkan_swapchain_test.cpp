// The Vulkan presenter's swapchain decisions over a surface's answers.
#include "orvane/present/vulkan_swapchain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_vulkan.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane::present;
using testkit::FakeVulkan;

constexpr VkPresentModeKHR immediate = VK_PRESENT_MODE_IMMEDIATE_KHR;
constexpr VkPresentModeKHR mailbox = VK_PRESENT_MODE_MAILBOX_KHR;
constexpr VkPresentModeKHR fifo = VK_PRESENT_MODE_FIFO_KHR;
constexpr VkPresentModeKHR relaxed = VK_PRESENT_MODE_FIFO_RELAXED_KHR;

// A variable naming a known mode is honoured when the surface supports that mode, and otherwise
// gives fifo, not the default: "immediate" on {mailbox, fifo} picks fifo although mailbox is
// there. An unset or unrecognised variable prefers mailbox and then fifo, so {immediate, relaxed}
// without a variable still gives fifo.
TEST(PresentVulkanSwapchain, PresentModeFollowsTheVariableAndTheSurface) {
    struct Case {
        // Unset and empty are separate inputs here, though both lead to the default choice.
        std::optional<std::string> variable;
        std::vector<VkPresentModeKHR> supported;
        VkPresentModeKHR chosen;
    };
    // The odd rows keep unusual input from failing: a lone 0xff byte, which is not valid UTF-8,
    // counts as unrecognised, and an empty supported list still yields fifo, the mode Vulkan
    // requires a surface to support.
    const std::vector<Case> cases{
        {std::nullopt, {immediate, mailbox, fifo, relaxed}, mailbox},
        {std::nullopt, {fifo}, fifo},
        {std::nullopt, {immediate, relaxed}, fifo},
        {"immediate", {immediate, mailbox, fifo}, immediate},
        {"immediate", {mailbox, fifo}, fifo},
        {"mailbox", {immediate, mailbox, fifo}, mailbox},
        {"fifo", {immediate, mailbox, fifo}, fifo},
        // Letter case matters: the default list applies.
        {"Mailbox", {immediate, fifo}, fifo},
        {"Mailbox", {immediate, mailbox, fifo}, mailbox},
        {"IMMEDIATE", {immediate, mailbox, fifo}, mailbox},
        {"", {immediate, mailbox, fifo}, mailbox},
        {"fifo relaxed", {relaxed, fifo}, fifo},
        {"\xff", {immediate, mailbox, fifo}, mailbox},
        {"mailbox", {}, fifo},
    };
    for (const Case& test : cases) {
        // Names the failing row in the test output; an unset variable has no text of its own, so
        // it is shown as "unset".
        SCOPED_TRACE(test.variable.value_or("unset"));
        EXPECT_EQ(pick_present_mode(test.supported, test.variable), test.chosen);
    }
}

TEST(PresentVulkanSwapchain, ModeTextsAndTheLogLine) {
    // The modes are listed in the order the surface gave them, with the chosen one named first.
    EXPECT_EQ(present_modes_line(mailbox, std::vector{immediate, mailbox, fifo, relaxed}),
              "presenting in mailbox mode, of immediate, mailbox, fifo, fifo relaxed");
    EXPECT_EQ(present_modes_line(fifo, std::vector{fifo}), "presenting in fifo mode, of fifo");
    // A mode without a text of its own is shown by its enum number, so the log line can still be
    // written for it.
    EXPECT_EQ(present_mode_text(VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR), "mode 1000111000");
}

// One image more than the minimum is asked for, unless the maximum forbids it: min 3 and max 8
// give 4, min 2 and max 2 stay at 2. A maximum of 0 is Vulkan's way of saying there is no limit,
// so min 2 and max 0 give 3. The last row guards the addition: a minimum of 0xFFFFFFFF stays put
// instead of wrapping to 0.
TEST(PresentVulkanSwapchain, ImageCountIsOneAboveTheMinimumWithinTheMaximum) {
    struct Case {
        std::uint32_t min, max, count;
    };
    const Case cases[] = {{2, 2, 2}, {2, 0, 3}, {3, 0, 4}, {3, 8, 4}, {1, 3, 2}, {0xFFFFFFFFu, 0, 0xFFFFFFFFu}};
    for (const Case& test : cases) {
        VkSurfaceCapabilitiesKHR capabilities{};
        capabilities.minImageCount = test.min;
        capabilities.maxImageCount = test.max;
        EXPECT_EQ(swapchain_image_count(capabilities), test.count) << test.min << " " << test.max;
    }
}

// A current extent of 0xFFFFFFFF on both sides is how Vulkan says the swapchain decides the size,
// and then the wanted size is fitted into the limits. Any other current extent in the table is
// taken as it is, whatever was wanted, including the 0 by 0 of a minimised window.
TEST(PresentVulkanSwapchain, ExtentIsTheSurfacesOrTheWantedSizeClamped) {
    struct Case {
        const char* what;
        VkExtent2D current, min, max, wanted, extent;
    };
    // When the limits contradict each other the minimum wins: 640 is cut to 300 and then raised to
    // 500. This order matters because std::clamp has undefined behaviour when its low bound
    // exceeds its high one. A wanted side of 0 becomes 1 even with a minimum of 0, so a zero
    // result is left to mean that the surface itself has no area.
    const std::vector<Case> cases{
        {"the surface's own", {800, 600}, {1, 1}, {4096, 4096}, {1024, 768}, {800, 600}},
        {"a minimised window", {0, 0}, {0, 0}, {0, 0}, {640, 480}, {0, 0}},
        {"left to the presenter", {0xFFFFFFFFu, 0xFFFFFFFFu}, {1, 1}, {4096, 4096}, {640, 480}, {640, 480}},
        {"clamped to the maximum", {0xFFFFFFFFu, 0xFFFFFFFFu}, {1, 1}, {1000, 300}, {1280, 720}, {1000, 300}},
        {"raised to the minimum", {0xFFFFFFFFu, 0xFFFFFFFFu}, {100, 200}, {4096, 4096}, {40, 40}, {100, 200}},
        {"a minimum above the maximum", {0xFFFFFFFFu, 0xFFFFFFFFu}, {500, 500}, {300, 300}, {640, 480}, {500, 500}},
        {"a zero wanted side counts as 1", {0xFFFFFFFFu, 0xFFFFFFFFu}, {0, 0}, {4096, 4096}, {0, 0}, {1, 1}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        VkSurfaceCapabilitiesKHR capabilities{};
        capabilities.currentExtent = test.current;
        capabilities.minImageExtent = test.min;
        capabilities.maxImageExtent = test.max;
        const VkExtent2D extent = swapchain_extent(capabilities, test.wanted);
        EXPECT_EQ(extent.width, test.extent.width);
        EXPECT_EQ(extent.height, test.extent.height);
    }
}

// The exact pair of UNORM BGRA and the sRGB colour space wins wherever it stands in the list, as
// in the last row where it comes third. Without that pair the rows expect the first format
// offered, so {srgb} alone gives srgb. Matching the format but not the colour space is not enough
// to beat the full pair.
TEST(PresentVulkanSwapchain, SurfaceFormatPrefersUnormBgraInSrgbSpace) {
    const VkSurfaceFormatKHR srgb{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR unorm{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR unorm_hdr{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_HDR10_ST2084_EXT};
    const VkSurfaceFormatKHR rgba{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    struct Case {
        std::vector<VkSurfaceFormatKHR> offered;
        VkSurfaceFormatKHR chosen;
    };
    const std::vector<Case> cases{
        {{srgb, unorm}, unorm},
        {{srgb}, srgb},
        {{unorm_hdr, rgba}, unorm_hdr},
        {{rgba, unorm_hdr, unorm}, unorm},
    };
    for (const Case& test : cases) {
        auto chosen = pick_surface_format(test.offered);
        // Stops the test before the result is dereferenced, since it holds an error when no format
        // was chosen.
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->format, test.chosen.format);
        EXPECT_EQ(chosen->colorSpace, test.chosen.colorSpace);
    }
    // An empty list is reported as an error because there is no first entry to fall back on.
    auto none = pick_surface_format({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "the surface reports no formats");
}

// The surface's answers through the instance's functions, as creation and
// each new swapchain read them.
struct PresentVulkanSurface : ::testing::Test {
    // Keeps a value set in the developer's own environment from steering the plans. Tests that
    // need a mode set their own narrower scope over this one.
    testkit::ScopedEnv present_mode{"ORVANE_PRESENT_MODE", std::nullopt};
    testkit::LogCapture log{"info"};
    // Declared before the instance, so that the instance, destroyed first, still has its driver
    // while it is torn down.
    FakeVulkan vulkan;
    vulkan::SharedInstance instance;
    SurfaceFunctions functions;

    // The functions are loaded from the instance, so the instance has to exist first.
    void SetUp() override {
        const char* const extensions[] = {"VK_KHR_surface"};
        auto made = create_presenter_instance(vulkan.loader(), extensions);
        ASSERT_TRUE(made) << made.error();
        instance = *made;
        functions = *load_surface_functions(*instance);
    }
    // The last argument tells the planner whether this is the first plan, which is the one that
    // logs the modes. The surface's answers come from the fake, so tests set those before calling.
    std::expected<SwapchainPlan, std::string> plan(VkExtent2D wanted = {640, 480}, bool first = true) {
        return plan_swapchain(functions, FakeVulkan::physical(0), FakeVulkan::surface(), wanted, first);
    }
};

TEST_F(PresentVulkanSurface, FirstPlanLogsTheModesOnceAndLaterPlansDoNot) {
    vulkan.present_modes = {immediate, mailbox, fifo, relaxed};
    vulkan.capabilities.minImageCount = 3;
    auto first = plan();
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->zero_extent);
    EXPECT_EQ(first->present_mode, mailbox);
    EXPECT_FALSE(first->paced_by_fifo);
    // The minimum of 3 set above plus one.
    EXPECT_EQ(first->image_count, 4u);
    EXPECT_EQ(first->extent.width, 640u);
    auto later = plan({800, 600}, false);
    ASSERT_TRUE(later) << later.error();
    // The whole list of messages is compared, so a second line from the later plan would fail
    // here.
    EXPECT_EQ(log.messages("orvane_gpu::backend::vulkan"),
              std::vector<std::string>{"presenting in mailbox mode, of immediate, mailbox, fifo, fifo relaxed"});
}

// No mode is passed to the planner; it reads the environment itself. The pacing flag follows the
// mode that was chosen, not the one asked for: "immediate" on a fifo-only surface falls back to
// fifo and is paced by it, while the same request on {immediate, fifo} is not.
TEST_F(PresentVulkanSurface, VariableIsReadAtEveryPlan) {
    vulkan.present_modes = {fifo};
    {
        testkit::ScopedEnv variable("ORVANE_PRESENT_MODE", "immediate");
        auto fallback = plan();
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->present_mode, fifo);
        EXPECT_TRUE(fallback->paced_by_fifo);
    }
    vulkan.present_modes = {immediate, fifo};
    testkit::ScopedEnv variable("ORVANE_PRESENT_MODE", "immediate");
    auto asked = plan({640, 480}, false);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->present_mode, immediate);
    EXPECT_FALSE(asked->paced_by_fifo);
}

// One zero side is enough, and the outcome is a success carrying a zero extent, not an error. The
// present mode query is set to fail, so a successful plan shows that it was not consulted. Nothing
// is logged either, although this is a first plan.
TEST_F(PresentVulkanSurface, ZeroExtentPlansNothingAndAsksNoModes) {
    vulkan.capabilities.currentExtent = {0, 480};
    vulkan.present_modes_result = VK_ERROR_SURFACE_LOST_KHR;
    auto kept = plan();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_TRUE(kept->zero_extent);
    EXPECT_EQ(kept->extent.width, 0u);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(PresentVulkanSurface, FailedQueriesNameTheirStep) {
    vulkan.present_modes_result = VK_ERROR_SURFACE_LOST_KHR;
    auto no_modes = plan();
    ASSERT_FALSE(no_modes);
    EXPECT_EQ(no_modes.error(), "querying present modes: ERROR_SURFACE_LOST_KHR");
    // The present mode failure is still in force, so an error naming the capabilities also shows
    // that they are queried before the modes.
    vulkan.surface_capabilities_result = VK_ERROR_SURFACE_LOST_KHR;
    auto no_capabilities = plan();
    ASSERT_FALSE(no_capabilities);
    EXPECT_EQ(no_capabilities.error(), "querying surface capabilities: ERROR_SURFACE_LOST_KHR");
    vulkan.surface_formats_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    auto no_formats = choose_surface_format(functions, FakeVulkan::physical(0), FakeVulkan::surface());
    ASSERT_FALSE(no_formats);
    EXPECT_EQ(no_formats.error(), "querying surface formats: ERROR_OUT_OF_HOST_MEMORY");
    // The query now succeeds with nothing in it, which gives the plain message of the format
    // choice, without the prefix of a failed query.
    vulkan.surface_formats_result = VK_SUCCESS;
    vulkan.surface_formats.clear();
    auto empty = choose_surface_format(functions, FakeVulkan::physical(0), FakeVulkan::surface());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "the surface reports no formats");
}

}  // namespace

namespace {

// Swapchains made and replaced on the fake driver's device.
struct PresentVulkanSwapchainLife : PresentVulkanSurface {
    // Optional because the device can be opened only once the base set-up has made the instance.
    // Members of the derived fixture are destroyed before those of the base, so the device goes
    // before the instance and the fake driver.
    std::optional<PresenterDevice> device;
    SwapchainState state;
    // The cast needs Vulkan handles to be pointer types, as they are on 64-bit platforms. The
    // event texts below rely on the same thing when they print handles as numbers.
    const VkRenderPass pass = reinterpret_cast<VkRenderPass>(std::uintptr_t{0x777});

    void SetUp() override {
        PresentVulkanSurface::SetUp();
        auto made = open_presenter_device(instance, {FakeVulkan::physical(0), 0});
        ASSERT_TRUE(made) << made.error();
        device.emplace(std::move(*made));
        state.wanted_size = {640, 480};
    }
    // The target is built afresh for each call, so what carries over from one swapchain to the
    // next is the state. The format is fixed here, which keeps the format query out of these
    // tests.
    std::expected<void, std::string> choose() {
        const SwapchainTarget target{functions,
                                     FakeVulkan::physical(0),
                                     FakeVulkan::surface(),
                                     device->device(),
                                     device->functions(),
                                     {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                     pass};
        return choose_swapchain(state, target);
    }
    // Leaves out waits, view creation and the device's destruction, so that comparisons cover the
    // order in which swapchains are made and their parts destroyed.
    std::vector<std::string> swapchain_events() const {
        std::vector<std::string> found;
        for (const std::string& event : vulkan.events)
            if (!event.starts_with("wait") && !event.starts_with("create view") && event != "destroy device 0")
                found.push_back(event);
        return found;
    }
};

TEST_F(PresentVulkanSwapchainLife, FirstSwapchainAsksWhatThePlanSays) {
    vulkan.present_modes = {immediate, mailbox, fifo};
    vulkan.capabilities.minImageCount = 2;
    vulkan.capabilities.currentTransform = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    ASSERT_TRUE(choose());
    ASSERT_EQ(vulkan.swapchains.size(), 1u);
    // The reference stays valid because no further swapchain is added to the vector in this test.
    const VkSwapchainCreateInfoKHR& asked = vulkan.swapchains[0];
    EXPECT_EQ(asked.minImageCount, 3u);
    EXPECT_EQ(asked.presentMode, mailbox);
    EXPECT_EQ(asked.imageExtent.width, 640u);
    EXPECT_EQ(asked.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
    // The surface's current transform is passed on unchanged.
    EXPECT_EQ(asked.preTransform, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR);
    EXPECT_EQ(asked.compositeAlpha, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
    EXPECT_EQ(asked.imageUsage, VkImageUsageFlags{VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT});
    EXPECT_EQ(asked.oldSwapchain, VK_NULL_HANDLE);
    // One view and one framebuffer per image, and three images from a minimum of 2 plus one.
    EXPECT_EQ(state.views.size(), 3u);
    EXPECT_EQ(state.framebuffers.size(), 3u);
    EXPECT_FALSE(state.paced_by_fifo);
}

// The old swapchain must outlive the creation of the new one, which receives it as oldSwapchain.
// Its parts then go in reverse order of dependence: framebuffers refer to views, and views to the
// swapchain's images, so the swapchain itself is last.
TEST_F(PresentVulkanSwapchainLife, NewSwapchainReplacesTheOldInOrder) {
    ASSERT_TRUE(choose());
    const VkSwapchainKHR old = state.swapchain;
    // Copied before the second call, which overwrites these lists with the new handles.
    const auto views = state.views;
    const auto framebuffers = state.framebuffers;
    vulkan.events.clear();
    state.recreate_swapchain = true;
    ASSERT_TRUE(choose());
    EXPECT_EQ(vulkan.swapchains.at(1).oldSwapchain, old);
    EXPECT_FALSE(state.recreate_swapchain);
    // Built after the call because the first expected event contains the new swapchain's handle.
    std::vector<std::string> expected{"create swapchain " + std::to_string(reinterpret_cast<std::uintptr_t>(
                                                               state.swapchain))};
    for (VkFramebuffer framebuffer : framebuffers)
        expected.push_back("destroy framebuffer " + std::to_string(reinterpret_cast<std::uintptr_t>(framebuffer)));
    for (VkImageView view : views)
        expected.push_back("destroy view " + std::to_string(reinterpret_cast<std::uintptr_t>(view)));
    expected.push_back("destroy swapchain " + std::to_string(reinterpret_cast<std::uintptr_t>(old)));
    EXPECT_EQ(swapchain_events(), expected);
    EXPECT_EQ(state.views.size(), 3u);
}

// A zero extent is recorded in the state while the swapchain and its parts stay as they were. The
// flag remains set, so the request to recreate is not lost while the window has no area.
TEST_F(PresentVulkanSwapchainLife, ZeroExtentKeepsTheSwapchainAndTheFlag) {
    ASSERT_TRUE(choose());
    const SwapchainState before = state;
    vulkan.events.clear();
    vulkan.capabilities.currentExtent = {0, 0};
    state.recreate_swapchain = true;
    ASSERT_TRUE(choose());
    EXPECT_EQ(state.swapchain, before.swapchain);
    EXPECT_EQ(state.views, before.views);
    EXPECT_EQ(state.framebuffers, before.framebuffers);
    EXPECT_EQ(state.extent.width, 0u);
    EXPECT_TRUE(state.recreate_swapchain);
    EXPECT_TRUE(swapchain_events().empty());
    EXPECT_EQ(vulkan.swapchains.size(), 1u);
}

// Creation comes before any destruction, so a failure there has nothing to undo. Unlike the zero
// case, the recorded extent also keeps its earlier value.
TEST_F(PresentVulkanSwapchainLife, FailedSwapchainLeavesTheCurrentOne) {
    ASSERT_TRUE(choose());
    const SwapchainState before = state;
    vulkan.events.clear();
    vulkan.create_swapchain_result = VK_ERROR_SURFACE_LOST_KHR;
    state.recreate_swapchain = true;
    auto failed = choose();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "creating the swapchain: ERROR_SURFACE_LOST_KHR");
    EXPECT_EQ(state.swapchain, before.swapchain);
    EXPECT_EQ(state.views, before.views);
    EXPECT_EQ(state.framebuffers, before.framebuffers);
    EXPECT_EQ(state.extent.width, before.extent.width);
    EXPECT_TRUE(swapchain_events().empty());
}

// The second view fails after the first succeeded. Finding one view and one framebuffer shows that
// each image gets both before the next image is started, and that they enter the state at once. A
// later clean-up can therefore find them even though the call returned an error.
TEST_F(PresentVulkanSwapchainLife, ViewsAndFramebuffersAreKeptAsSoonAsTheyExist) {
    vulkan.image_view_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    vulkan.image_views_before_failure = 1;
    auto failed = choose();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "creating a swapchain image view: ERROR_OUT_OF_DEVICE_MEMORY");
    EXPECT_NE(state.swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(state.views.size(), 1u);
    EXPECT_EQ(state.framebuffers.size(), 1u);
    // Works on the half-built state and leaves it empty with a null swapchain. The device has to
    // be alive still, since its functions do the destroying.
    destroy_swapchain(state, device->device(), device->functions());
    EXPECT_TRUE(state.views.empty() && state.framebuffers.empty() && state.swapchain == VK_NULL_HANDLE);
    EXPECT_EQ(swapchain_events().size(), 4u);  // created, then framebuffer, view, swapchain destroyed
}

}  // namespace
