// The rasterizer's Vulkan context on Mesa's lavapipe, under the validation
// layer (CTest fails the run on any of its messages).
#include "orvane_gpu/backend/vulkan/context.h"

#include <gtest/gtest.h>

#include <optional>

#include "testkit/testkit.h"
#include "testkit/vulkan_driver.h"

namespace {

using namespace orvane_gpu::backend::vulkan;

// Builds contexts on an installed driver and checks what they report about themselves. The suite
// hook runs once before the first test, while the two ScopedEnv members are made anew for each
// test and clear the switches, so the caller's environment cannot change a result. A test that
// wants a switch on sets it with a ScopedEnv of its own in the body. Three tests let
// create_vulkan_context do everything; the last one goes through loader, instance and device by
// hand, as an owner with a surface would.
struct VulkanContextDevice : ::testing::Test {
    static void SetUpTestSuite() { testkit::keep_vulkan_driver_loaded(); }
    testkit::ScopedEnv float_depth{"ORVANE_FLOAT_DEPTH", std::nullopt};
    testkit::ScopedEnv static_blend{"ORVANE_STATIC_BLEND", std::nullopt};
};

TEST_F(VulkanContextDevice, LavapipeGivesDynamicBlendAndLogicOp) {
    auto context = create_vulkan_context();
    // The streamed error() is evaluated only when the assertion fails, which matters because
    // error() may not be called on a result that holds a value.
    ASSERT_TRUE(context) << context.error();
    // The first star unwraps the expected, the second the shared holder; the reference is valid
    // only while context keeps its hold.
    const VulkanContext& made = **context;
    EXPECT_TRUE(made.dynamic_blend);
    EXPECT_TRUE(made.dynamic_logic_op);
    EXPECT_TRUE(made.logic_op_feature);
    EXPECT_NE(made.queue, VK_NULL_HANDLE);
    VkPhysicalDeviceProperties properties{};
    made.instance->functions.vkGetPhysicalDeviceProperties(made.physical_device, &properties);
    // A match must start at position 0, so a name that merely contains llvmpipe further on fails.
    EXPECT_EQ(device_name(properties).rfind("llvmpipe", 0), 0u) << device_name(properties);
    // The device answers through its own table.
    EXPECT_EQ(made.device.functions().vkDeviceWaitIdle(made.device.handle()), VK_SUCCESS);
}

TEST_F(VulkanContextDevice, StaticBlendTurnsBothOff) {
    testkit::ScopedEnv variable("ORVANE_STATIC_BLEND", "");
    auto context = create_vulkan_context();
    ASSERT_TRUE(context) << context.error();
    EXPECT_FALSE((*context)->dynamic_blend);
    EXPECT_FALSE((*context)->dynamic_logic_op);
}

TEST_F(VulkanContextDevice, DepthFormatIs24BitsUnlessFloatDepthIsSet) {
    auto context = create_vulkan_context();
    ASSERT_TRUE(context) << context.error();
    auto read = (*context)->instance->functions.vkGetPhysicalDeviceFormatProperties;
    EXPECT_EQ(pick_depth_format(read, (*context)->physical_device), VK_FORMAT_D24_UNORM_S8_UINT);
    // Set after the context exists, yet the next call gives the other format: the switch is read
    // by each pick, not stored at creation.
    testkit::ScopedEnv variable("ORVANE_FLOAT_DEPTH", "1");
    EXPECT_EQ(pick_depth_format(read, (*context)->physical_device), VK_FORMAT_D32_SFLOAT_S8_UINT);
}

// As the presenter asks for it: its own instance, the family checked first,
// the swapchain extension on top; the context outlives the instance's other
// holder and the last holder destroys everything.
TEST_F(VulkanContextDevice, SharedDeviceWithTheSwapchainExtension) {
    auto loader = open_loader();
    ASSERT_TRUE(loader) << loader.error();
    VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    application.pApplicationName = "Orvane";
    application.applicationVersion = 0x1000;
    application.pEngineName = "Orvane";
    application.apiVersion = VK_API_VERSION_1_3;
    const char* surface[] = {"VK_KHR_surface"};
    auto instance = create_instance(*loader, application, surface);
    ASSERT_TRUE(instance);
    // In the call this is the capacity of the array, here one handle.
    std::uint32_t count = 1;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    // With more than one GPU the call returns VK_INCOMPLETE, which is positive, while errors are
    // negative; hence at least VK_SUCCESS instead of equal to it.
    ASSERT_GE((*instance)->functions.vkEnumeratePhysicalDevices((*instance)->handle, &count, &physical), VK_SUCCESS);
    ASSERT_TRUE(queue_family_suits_rasterizer(**instance, physical, 0));
    EXPECT_FALSE(device_has_extension(**instance, physical).has_value());
    const char* swapchain[] = {"VK_KHR_swapchain"};
    auto context = create_device(*instance, physical, 0, swapchain);
    ASSERT_TRUE(context) << context.error();
    // A device table has this pointer only if the extension was enabled on the device.
    EXPECT_NE((*context)->device.functions().vkCreateSwapchainKHR, nullptr);
    instance->reset();
    SharedContext holder = *context;
    // Empties the holder inside the expected, so the copy taken just before is the last owner of
    // the device.
    context->reset();
    EXPECT_EQ(holder->device.functions().vkDeviceWaitIdle(holder->device.handle()), VK_SUCCESS);
}

}  // namespace
