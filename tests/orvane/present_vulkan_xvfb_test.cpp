// The Vulkan presenter's device and swapchain on Mesa's lavapipe, on the
// surface of a bare SDL window on the virtual X server, under the
// validation layer: CTest fails the run on any of its messages.
// The Vulkan declarations come first, so SDL does not declare its own.
#include "orvane/present/vulkan_device.h"
#include "orvane/present/vulkan_swapchain.h"

#include <SDL.h>
#include <SDL_vulkan.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "testkit/vulkan_driver.h"

namespace {

using namespace orvane::present;

// Both environment guards are fields, so they are in place before SetUp runs and are undone after
// TearDown: a variable set in the shell that starts the tests cannot change the device or the mode
// expected here.
struct PresentVulkanXvfb : ::testing::Test {
    static void SetUpTestSuite() { testkit::keep_vulkan_driver_loaded(); }
    testkit::ScopedEnv copy_screens{"ORVANE_COPY_SCREENS", std::nullopt};
    testkit::ScopedEnv present_mode{"ORVANE_PRESENT_MODE", std::nullopt};
    // Captures from construction on, so what SetUp logs is held as well; a test that counts lines
    // counts from there.
    testkit::LogCapture log{"info"};

    SDL_Window* window = nullptr;
    vulkan::SharedInstance instance;
    SurfaceFunctions surface_functions;
    VkSurfaceKHR surface = VK_NULL_HANDLE;

    void SetUp() override {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window = SDL_CreateWindow("vulkan test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 640, 480,
                                  SDL_WINDOW_VULKAN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        // SDL is asked twice: with a null array it gives the number of extensions, then it fills
        // an array of that size. The instance must be made with these extensions, or no surface
        // for this window could be created on it.
        unsigned count = 0;
        ASSERT_TRUE(SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) << SDL_GetError();
        std::vector<const char*> extensions(count);
        ASSERT_TRUE(SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data())) << SDL_GetError();
        auto loader = load_presenter_loader();
        ASSERT_TRUE(loader) << loader.error();
        auto made = create_presenter_instance(*loader, extensions);
        ASSERT_TRUE(made) << made.error();
        instance = *made;
        auto functions = load_surface_functions(*instance);
        ASSERT_TRUE(functions);
        surface_functions = *functions;
        ASSERT_TRUE(SDL_Vulkan_CreateSurface(window, instance->handle, &surface)) << SDL_GetError();
    }
    // GoogleTest calls this even after a failed assertion in SetUp, so each step must cope with
    // what was not made. The surface is non-null only once the instance exists, which makes the
    // dereference valid. Vulkan wants the surface destroyed before its instance, and the window it
    // was made for goes after both.
    void TearDown() override {
        if (surface != VK_NULL_HANDLE) surface_functions.vkDestroySurfaceKHR(instance->handle, surface, nullptr);
        instance.reset();
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // Keeps the messages of the one log target whose text begins with `start`, in the order
    // logged, so a test can count a kind of line and index into it.
    std::vector<std::string> lines_starting(std::string_view start) const {
        std::vector<std::string> found;
        for (const std::string& message : log.messages("orvane_gpu::backend::vulkan"))
            if (message.starts_with(start)) found.push_back(message);
        return found;
    }
};

TEST_F(PresentVulkanXvfb, SharedDeviceAndSwapchainsFollowingTheWindow) {
    auto choice = choose_present_device(*instance, surface_functions, surface);
    ASSERT_TRUE(choice) << choice.error();
    EXPECT_EQ(choice->family, 0u);
    {
        auto device = open_presenter_device(instance, *choice);
        ASSERT_TRUE(device) << device.error();
        ASSERT_TRUE(device->shared_context);
        const auto vulkan_on = lines_starting("Vulkan on ");
        // An assertion, not an expectation, because the next lines index the first element.
        ASSERT_EQ(vulkan_on.size(), 1u);
        EXPECT_TRUE(vulkan_on[0].starts_with("Vulkan on llvmpipe (LLVM ")) << vulkan_on[0];
        // The log's counterpart of shared_context: the suffix must be there when the device is
        // shared, and the test below expects it gone when it is not.
        EXPECT_TRUE(vulkan_on[0].ends_with(", the renderer's device too")) << vulkan_on[0];

        auto format = choose_surface_format(surface_functions, choice->physical, surface);
        ASSERT_TRUE(format) << format.error();
        auto pass = create_render_pass(device->device(), device->functions(), format->format);
        ASSERT_TRUE(pass) << pass.error();
        const SwapchainTarget target{surface_functions, choice->physical, surface, device->device(),
                                     device->functions(), *format, *pass};

        // The state starts without a swapchain, so the first call has to make one. The same state
        // goes through all three calls, which is what lets the later ones replace it.
        SwapchainState state;
        state.wanted_size = {640, 480};
        ASSERT_TRUE(choose_swapchain(state, target));
        EXPECT_NE(state.swapchain, VK_NULL_HANDLE);
        // X11 surfaces report the window's own size.
        EXPECT_EQ(state.extent.width, 640u);
        EXPECT_EQ(state.extent.height, 480u);
        EXPECT_FALSE(state.views.empty());
        // One framebuffer for each image view.
        EXPECT_EQ(state.views.size(), state.framebuffers.size());
        EXPECT_EQ(format->format, VK_FORMAT_B8G8R8A8_UNORM);

        // A new swapchain replaces the old, then one in another mode; the
        // mode line stays the first one.
        state.recreate_swapchain = true;
        // Kept because the call overwrites the handle in the state, and the new one has to be
        // compared with it.
        const VkSwapchainKHR first = state.swapchain;
        ASSERT_TRUE(choose_swapchain(state, target));
        EXPECT_NE(state.swapchain, first);
        // The call takes back the request it has carried out; left set, the flag would ask for
        // another swapchain at the next call.
        EXPECT_FALSE(state.recreate_swapchain);
        EXPECT_FALSE(state.paced_by_fifo);
        const auto modes = lines_starting("presenting in ");
        ASSERT_EQ(modes.size(), 1u);
        EXPECT_EQ(modes[0], "presenting in mailbox mode, of immediate, mailbox, fifo, fifo relaxed");
        {
            // Hides the fixture's unset variable for this block. recreate_swapchain is false by
            // now, so the changed mode alone must bring about the switch to fifo.
            testkit::ScopedEnv fifo("ORVANE_PRESENT_MODE", "fifo");
            ASSERT_TRUE(choose_swapchain(state, target));
            EXPECT_TRUE(state.paced_by_fifo);
        }
        EXPECT_EQ(lines_starting("presenting in ").size(), 1u);

        // The device must be idle before what it may still use is destroyed. The framebuffers in
        // the state go before the render pass they were made with, and both go before the device,
        // which closes with the block; another order would draw messages from the validation
        // layer.
        device->functions().vkDeviceWaitIdle(device->device());
        destroy_swapchain(state, device->device(), device->functions());
        device->functions().vkDestroyRenderPass(device->device(), *pass, nullptr);
    }
}

TEST_F(PresentVulkanXvfb, CopyingScreensKeepsAnOwnDevice) {
    testkit::ScopedEnv copy("ORVANE_COPY_SCREENS", "");
    auto choice = choose_present_device(*instance, surface_functions, surface);
    ASSERT_TRUE(choice) << choice.error();
    auto device = open_presenter_device(instance, *choice);
    ASSERT_TRUE(device) << device.error();
    EXPECT_FALSE(device->shared_context);
    const auto vulkan_on = lines_starting("Vulkan on ");
    ASSERT_EQ(vulkan_on.size(), 1u);
    EXPECT_EQ(vulkan_on[0].find(", the renderer's device too"), std::string::npos) << vulkan_on[0];
    // A device of the presenter's own must still come with the swapchain functions loaded; no
    // swapchain is made here.
    EXPECT_NE(device->functions().vkCreateSwapchainKHR, nullptr);
}

}  // namespace
