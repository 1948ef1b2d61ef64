// The Vulkan presenter's loader, instance, GPU and device on a fake driver.
#include "orvane/present/vulkan_device.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_vulkan.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane::present;
using testkit::FakeGpu;
using testkit::FakeVulkan;

// The surface extension alone is enough for these tests, because the surface they choose a device
// for comes from FakeVulkan::surface() and not from a window system's own extension.
const char* const window_extensions[] = {"VK_KHR_surface"};

// Runs the presenter's start-up steps against a fake driver: make the instance, load its surface
// functions, choose a GPU and queue family, then open a device. A test sets the fake's answers
// first, takes the steps it needs and compares the handles, error texts, log records or teardown
// events. Both environment variables are held unset, so a value in the developer's shell cannot
// change how the device is opened.
struct PresentVulkanDevice : ::testing::Test {
    testkit::ScopedEnv copy_screens{"ORVANE_COPY_SCREENS", std::nullopt};
    testkit::ScopedEnv static_blend{"ORVANE_STATIC_BLEND", std::nullopt};
    testkit::LogCapture log{"info"};
    FakeVulkan vulkan;

    // A function that returns a value cannot use ASSERT_TRUE, so a failure is recorded with
    // EXPECT_TRUE and a null instance is returned.
    vulkan::SharedInstance instance() {
        auto made = create_presenter_instance(vulkan.loader(), window_extensions);
        EXPECT_TRUE(made) << made.error();
        return made ? *made : nullptr;
    }
    // Takes the whole path from instance to choice with the answers the fake holds at the time.
    // The instance must succeed, since the result is dereferenced at once; a test of a failing
    // instance calls create_presenter_instance itself.
    std::expected<PresentDeviceChoice, std::string> choose() {
        auto made = instance();
        auto functions = load_surface_functions(*made);
        EXPECT_TRUE(functions);
        return choose_present_device(*made, *functions, FakeVulkan::surface());
    }
};

// The two vectors run in parallel: presentable[i] says whether queue family i can present to the
// surface. The defaults give one family that does graphics, compute and presenting.
FakeGpu gpu(VkPhysicalDeviceType type, std::vector<VkQueueFlags> families = {VK_QUEUE_GRAPHICS_BIT |
                                                                              VK_QUEUE_COMPUTE_BIT},
            std::vector<bool> presentable = {true}) {
    FakeGpu made;
    made.type = type;
    made.families = std::move(families);
    made.presentable = std::move(presentable);
    return made;
}

// The expected pair is the physical device's index in the row's GPU list and the queue family's
// index on it; nullopt stands for the error text checked in the loop.
TEST_F(PresentVulkanDevice, ChoosesByRankAndTheFirstPresentingGraphicsFamily) {
    struct Case {
        const char* what;
        std::vector<FakeGpu> gpus;
        std::optional<PresentDeviceChoice> chosen;
    };
    const auto discrete = gpu(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    const auto integrated = gpu(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    const auto cpu = gpu(VK_PHYSICAL_DEVICE_TYPE_CPU);
    // Has the highest-ranked type in this table but cannot present, so being able to present has
    // to be weighed before the type.
    const auto mute = gpu(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {VK_QUEUE_GRAPHICS_BIT}, {false});
    // Family 0 presents but has no graphics, family 1 has graphics but does not present, and
    // family 2 does both, so the expected family is 2.
    const auto compute_presents =
        gpu(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {VK_QUEUE_COMPUTE_BIT, VK_QUEUE_GRAPHICS_BIT, VK_QUEUE_GRAPHICS_BIT},
            {true, false, true});
    auto vulkan12 = discrete;
    vulkan12.api_version = VK_API_VERSION_1_2;
    const std::vector<Case> cases{
        {"integrated before discrete", {integrated, discrete}, PresentDeviceChoice{FakeVulkan::physical(1), 0}},
        {"two discrete", {discrete, discrete}, PresentDeviceChoice{FakeVulkan::physical(0), 0}},
        {"a CPU device alone", {cpu}, PresentDeviceChoice{FakeVulkan::physical(0), 0}},
        {"a device that cannot present loses to a CPU device", {mute, cpu},
         PresentDeviceChoice{FakeVulkan::physical(1), 0}},
        {"the first graphics family that presents", {compute_presents},
         PresentDeviceChoice{FakeVulkan::physical(0), 2}},
        // The presenter asks nothing of the rasterizer's requirements.
        {"a Vulkan 1.2 device presents", {vulkan12}, PresentDeviceChoice{FakeVulkan::physical(0), 0}},
        {"nothing presents", {mute}, std::nullopt},
        {"no GPU", {}, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Each row needs its own fake, because physical(i) is matched against the position in that
        // row's list.
        FakeVulkan fake;
        fake.gpus = test.gpus;
        auto made = create_presenter_instance(fake.loader(), window_extensions);
        ASSERT_TRUE(made) << made.error();
        auto chosen = choose_present_device(**made, *load_surface_functions(**made), FakeVulkan::surface());
        // A failed choice holds no value to compare, so these rows check the text and skip the
        // rest of the loop.
        if (!test.chosen) {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error(), "no Vulkan device can present to this window");
            continue;
        }
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(chosen->physical, test.chosen->physical);
        EXPECT_EQ(chosen->family, test.chosen->family);
    }
}

// The failures are added without clearing the earlier ones. This works because each new one
// strikes an earlier step than the last: surface support, then listing devices, then making the
// instance. In the opposite order the first failure would hide the others.
TEST_F(PresentVulkanDevice, FailedQueriesAreNamed) {
    // A GPU whose surface query fails counts as one that cannot present, so the text is the
    // general one and not the name of the result.
    vulkan.surface_support_result = VK_ERROR_SURFACE_LOST_KHR;
    auto unsupported = choose();
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), "no Vulkan device can present to this window");
    vulkan.enumerate_devices_result = VK_ERROR_INITIALIZATION_FAILED;
    auto unlisted = choose();
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error(), "enumerating devices: ERROR_INITIALIZATION_FAILED");
    vulkan.create_instance_result = VK_ERROR_INCOMPATIBLE_DRIVER;
    auto no_instance = create_presenter_instance(vulkan.loader(), window_extensions);
    ASSERT_FALSE(no_instance);
    EXPECT_EQ(no_instance.error(), "creating the instance: ERROR_INCOMPATIBLE_DRIVER");
}

TEST_F(PresentVulkanDevice, InstanceTakesTheWindowsExtensionsAndSurfaceFunctions) {
    vulkan.instance_extensions = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
    const char* const extensions[] = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
    auto made = create_presenter_instance(vulkan.loader(), extensions);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(vulkan.enabled_instance_extensions, (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_xlib_surface"}));
    // The instance asks for 1.3 even though, as the table of choices shows, a 1.2 device may still
    // present.
    EXPECT_EQ(vulkan.application_api, VK_API_VERSION_1_3);
    EXPECT_TRUE(load_surface_functions(**made));
}

TEST_F(PresentVulkanDevice, MissingLoaderGivesTheSystemsText) {
    const char* name = "libvulkan-missing-for-tests.so.1";
    auto loader = load_presenter_loader(name);
    ASSERT_FALSE(loader);
    // Opening the same missing name directly gives the system's own wording to compare with, so
    // the test need not spell out the whole message.
    auto cause = vulkan::open_loader(name);
    ASSERT_FALSE(cause);
    EXPECT_EQ(loader.error(), "no Vulkan loader: " + cause.error());
    EXPECT_NE(cause.error().find("No such file or directory"), std::string::npos) << cause.error();
}

struct SharingCase {
    const char* what;
    FakeGpu gpu;
    // An unset variable and an empty one mean different things: nullopt allows sharing, while an
    // empty string already asks for copying.
    std::optional<std::string> copy_screens;
    bool shared;
    std::vector<std::string> warnings;
};

TEST_F(PresentVulkanDevice, SharesTheDeviceWhenTheRendererCanUseIt) {
    const FakeGpu full;
    auto no_compute = gpu(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {VK_QUEUE_GRAPHICS_BIT});
    auto unsuitable = full;
    // One missing feature is enough to make the GPU unfit for the renderer, while it can still
    // present.
    unsuitable.depth_clamp = false;
    auto refusing = full;
    refusing.create_device_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const std::vector<SharingCase> cases{
        {"a family that serves both", full, std::nullopt, true, {}},
        {"copying screens asked for with an empty value", full, "", false, {}},
        {"copying screens asked for", full, "1", false, {}},
        {"a presenting family without compute", no_compute, std::nullopt, false, {}},
        {"a device the renderer cannot use", unsuitable, std::nullopt, false, {}},
    };
    for (const SharingCase& test : cases) {
        SCOPED_TRACE(test.what);
        FakeVulkan fake;
        fake.gpus = {test.gpu};
        testkit::ScopedEnv variable("ORVANE_COPY_SCREENS", test.copy_screens);
        log.clear();
        auto made = create_presenter_instance(fake.loader(), window_extensions);
        ASSERT_TRUE(made);
        auto device = open_presenter_device(*made, {FakeVulkan::physical(0), 0});
        ASSERT_TRUE(device) << device.error();
        // The two are exclusive: the presenter either uses the renderer's context or owns a
        // device, and device() has to answer in both cases.
        EXPECT_EQ(device->shared_context != nullptr, test.shared);
        EXPECT_EQ(device->own.has_value(), !test.shared);
        EXPECT_NE(device->queue, VK_NULL_HANDLE);
        EXPECT_NE(device->device(), VK_NULL_HANDLE);
        // Sharing must not open a second device for presenting beside the renderer's.
        ASSERT_EQ(fake.devices.size(), 1u);
        const testkit::FakeDevice& made_device = fake.devices[0];
        if (test.shared) {
            // The swapchain extension comes second here because the shared device also enables
            // what the renderer asks for.
            EXPECT_EQ(made_device.extensions.at(1), "VK_KHR_swapchain");
            EXPECT_TRUE(made_device.core.depthClamp);
            EXPECT_EQ(log.messages("orvane_gpu::backend::vulkan"),
                      std::vector<std::string>{"Vulkan on Fake GPU, the renderer's device too"});
        } else {
            // Its own device: the swapchain and nothing else.
            EXPECT_EQ(made_device.extensions, std::vector<std::string>{"VK_KHR_swapchain"});
            EXPECT_FALSE(made_device.any_features);
            EXPECT_EQ(log.messages("orvane_gpu::backend::vulkan"), std::vector<std::string>{"Vulkan on Fake GPU"});
        }
    }
}

// With device_failures at 1 the first creation fails and the next succeeds. The first is the
// attempt to share, so the presenter warns and goes on with a device of its own.
TEST_F(PresentVulkanDevice, FailedSharingCostsOnlyTheSharing) {
    vulkan.gpus[0].create_device_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    vulkan.gpus[0].device_failures = 1;
    // Vulkan requires this extension to be enabled on a device that offers it, so even the
    // presenter's minimal device has to list it after the swapchain.
    vulkan.gpus[0].extensions.push_back("VK_KHR_portability_subset");
    auto device = open_presenter_device(instance(), {FakeVulkan::physical(0), 0});
    ASSERT_TRUE(device) << device.error();
    EXPECT_FALSE(device->shared_context);
    EXPECT_TRUE(device->own);
    ASSERT_EQ(vulkan.devices.size(), 1u);
    EXPECT_EQ(vulkan.devices[0].extensions,
              (std::vector<std::string>{"VK_KHR_swapchain", "VK_KHR_portability_subset"}));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, platform::log::Level::Warn);
    EXPECT_EQ(records[0].target, "orvane_gpu::backend::vulkan");
    EXPECT_EQ(records[0].message,
              "could not make a device to share with the renderer, could not create a device, a device memory "
              "allocation has failed");
    EXPECT_EQ(records[1].message, "Vulkan on Fake GPU");
}

TEST_F(PresentVulkanDevice, OwnDeviceFailureIsTheStepsText) {
    // Without a compute family no sharing is tried, so the failure strikes the presenter's own
    // device. There is nothing left to fall back on, and the error is returned.
    vulkan.gpus = {gpu(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {VK_QUEUE_GRAPHICS_BIT})};
    vulkan.gpus[0].create_device_result = VK_ERROR_DEVICE_LOST;
    auto device = open_presenter_device(instance(), {FakeVulkan::physical(0), 0});
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "creating the device: ERROR_DEVICE_LOST");
}

TEST_F(PresentVulkanDevice, OwnDeviceGoesBeforeTheInstance) {
    testkit::ScopedEnv variable("ORVANE_COPY_SCREENS", "");
    // The test keeps its own reference to the instance, so the events after the inner block show
    // the device's teardown alone. Dropping that reference then destroys the instance, which
    // Vulkan requires to outlive its devices.
    auto made = instance();
    {
        auto device = open_presenter_device(made, {FakeVulkan::physical(0), 0});
        ASSERT_TRUE(device) << device.error();
    }
    EXPECT_EQ(vulkan.events, (std::vector<std::string>{"wait device 0", "destroy device 0"}));
    made.reset();
    EXPECT_EQ(vulkan.events.back(), "destroy instance");
}

}  // namespace
