// The rasterizer's Vulkan context on a fake driver: which GPU is chosen,
// what the device is made with, and who destroys what when.
#include "orvane_gpu/backend/vulkan/context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane_gpu/backend/vulkan/result.h"
#include "testkit/fake_vulkan.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::backend::vulkan;
using testkit::FakeGpu;
using testkit::FakeVulkan;

// Runs context creation against a scripted driver and compares the choice made, the data recorded
// for each created device and the log of waits and destructions. GPUs, extensions and results have
// to be set up before the creation call that reads them. Most table tests build a new FakeVulkan
// for every case, so its device list and event log start empty; the others use the one in the
// fixture. That fake must outlive the contexts made from it, as their destruction is written to
// its log. The last two tests need no fake: they cover a missing loader library and the texts for
// result codes.
constexpr char no_gpu[] = "no GPU with Vulkan 1.3, push descriptors and a D24S8 depth format";

// The fake driver with every switch of the context unset.
struct VulkanContextFake : ::testing::Test {
    testkit::ScopedEnv float_depth{"ORVANE_FLOAT_DEPTH", std::nullopt};
    testkit::ScopedEnv static_blend{"ORVANE_STATIC_BLEND", std::nullopt};
    // With this variable set the device also gets pipeline statistics, so it is cleared for the
    // tests that compare features.
    testkit::ScopedEnv gpu_times{"ORVANE_GPU_TIMES", std::nullopt};
    FakeVulkan vulkan;

    // Repeated calls share the fixture's fake, so a second context in the same test is found at
    // devices[1], even after the first is gone.
    std::expected<SharedContext, std::string> create() { return create_vulkan_context(vulkan.loader()); }
};

// Starts from the default FakeGpu, which passes every suitability check, so a test changes only
// the property it is about.
FakeGpu gpu(VkPhysicalDeviceType type, std::string name = "Fake GPU") {
    FakeGpu made;
    made.type = type;
    made.name = std::move(name);
    return made;
}

// Works on its own copy, so the GPU passed in can be reused for other cases. An extension that is
// not listed leaves the copy unchanged.
FakeGpu without(FakeGpu made, std::string_view extension) {
    std::erase(made.extensions, std::string(extension));
    return made;
}

// The position in gpus is also the number given to FakeVulkan::physical, and chosen is such a
// position.
struct ChoiceCase {
    const char* what;
    std::vector<FakeGpu> gpus;
    std::optional<std::size_t> chosen;  // none: no GPU is left
};

// Discrete beats integrated, integrated beats a CPU device, and the lower index wins a tie.
// Unsuitable GPUs drop out before this ranking counts.
TEST_F(VulkanContextFake, ChoosesTheBestSuitableGpu) {
    const auto discrete = gpu(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    const auto integrated = gpu(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    const auto cpu = gpu(VK_PHYSICAL_DEVICE_TYPE_CPU);
    // The unsuitable GPUs are copies of the discrete one, so they would win by type. In {vulkan12,
    // integrated} the answer 1 can therefore only come from index 0 being rejected.
    auto vulkan12 = discrete;
    vulkan12.api_version = VK_API_VERSION_1_2;
    auto no_clamp = discrete;
    no_clamp.depth_clamp = false;
    auto no_depth = discrete;
    // Both formats have to go, since either one alone makes a GPU suitable.
    no_depth.d24s8 = no_depth.d32s8 = false;
    auto compute_only = discrete;
    compute_only.families = {VK_QUEUE_COMPUTE_BIT};
    const std::vector<ChoiceCase> cases{
        {"integrated before discrete", {integrated, discrete}, 1},
        {"two discrete", {discrete, discrete}, 0},
        {"a CPU device alone", {cpu}, 0},
        {"integrated over a CPU device", {cpu, integrated}, 1},
        {"a Vulkan 1.2 device is skipped", {vulkan12, integrated}, 1},
        {"a device without depthClamp is skipped", {no_clamp, integrated}, 1},
        {"a device without push descriptors is skipped", {without(discrete, "VK_KHR_push_descriptor"), cpu}, 1},
        {"a device without a depth format is skipped", {no_depth, cpu}, 1},
        {"a device without a graphics family is skipped", {compute_only, cpu}, 1},
        {"nothing left", {vulkan12, no_clamp, without(discrete, "VK_KHR_push_descriptor")}, std::nullopt},
        {"no GPU at all", {}, std::nullopt},
    };
    for (const ChoiceCase& test : cases) {
        SCOPED_TRACE(test.what);
        // A new driver per case keeps the checks on the number of devices and the event list
        // exact.
        FakeVulkan fake;
        fake.gpus = test.gpus;
        auto context = create_vulkan_context(fake.loader());
        if (!test.chosen) {
            ASSERT_FALSE(context);
            EXPECT_EQ(context.error(), no_gpu);
            EXPECT_TRUE(fake.devices.empty());
            // The instance is already destroyed when the error comes back, and no device was ever
            // made, so this is the whole log.
            EXPECT_EQ(fake.events, std::vector<std::string>{"destroy instance"});
            continue;
        }
        ASSERT_TRUE(context) << context.error();
        EXPECT_EQ((*context)->physical_device, FakeVulkan::physical(*test.chosen));
        ASSERT_EQ(fake.devices.size(), 1u);
        // The context's own report is checked above; this checks that the driver was asked to make
        // the device on the same GPU.
        EXPECT_EQ(fake.devices[0].gpu, *test.chosen);
    }
}

TEST_F(VulkanContextFake, TakesTheFirstGraphicsFamilyAndItsFirstQueue) {
    // Index 2 is graphics alone and index 3 is graphics with compute. The expected 2 shows that
    // the first graphics family is taken, without looking for one that also computes.
    vulkan.gpus[0].families = {VK_QUEUE_TRANSFER_BIT, VK_QUEUE_COMPUTE_BIT, VK_QUEUE_GRAPHICS_BIT,
                               VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT};
    auto context = create();
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ((*context)->queue_family, 2u);
    EXPECT_EQ(vulkan.devices[0].family, 2u);
    EXPECT_EQ(vulkan.devices[0].queue_count, 1u);
    EXPECT_NE((*context)->queue, VK_NULL_HANDLE);
}

TEST_F(VulkanContextFake, InstanceAsksForVulkan13AndPortabilityWhenOffered) {
    {
        auto context = create();
        ASSERT_TRUE(context) << context.error();
        EXPECT_EQ(vulkan.application_api, VK_API_VERSION_1_3);
        EXPECT_TRUE(vulkan.enabled_instance_extensions.empty());
        EXPECT_EQ(vulkan.instance_flags, 0u);
    }
    // The default fake above offers no portability enumeration and gets neither extension nor
    // flag. This one offers it, so create_instance adds the extension after the caller's and sets
    // the flag, which Vulkan allows only together with the extension.
    FakeVulkan portable;
    portable.instance_extensions = {"VK_KHR_surface", "VK_KHR_portability_enumeration"};
    auto loader = portable.loader();
    VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    application.apiVersion = VK_API_VERSION_1_3;
    const char* extensions[] = {"VK_KHR_surface"};
    auto instance = create_instance(loader, application, extensions);
    ASSERT_TRUE(instance);
    EXPECT_EQ(portable.enabled_instance_extensions,
              (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_portability_enumeration"}));
    EXPECT_EQ(portable.instance_flags, VkInstanceCreateFlags{VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR});
}

TEST_F(VulkanContextFake, DepthFormatFollowsUsabilityAndTheFloatSwitch) {
    // The first three fields are the input: which formats the GPU can use and the value of the
    // variable, where nullopt leaves it unset. An empty format means that none is usable.
    struct Case {
        bool d24, d32;
        std::optional<std::string> float_depth;
        std::optional<VkFormat> format;
    };
    // D24 comes first by default and D32 when the variable is set, but each is only a preference:
    // {true, false, "1"} still gives D24, and {false, true} gives D32 without the variable.
    const std::vector<Case> cases{
        {true, true, std::nullopt, VK_FORMAT_D24_UNORM_S8_UINT},
        {false, true, std::nullopt, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {true, false, std::nullopt, VK_FORMAT_D24_UNORM_S8_UINT},
        {true, true, "1", VK_FORMAT_D32_SFLOAT_S8_UINT},
        {true, true, "", VK_FORMAT_D32_SFLOAT_S8_UINT},
        {true, false, "1", VK_FORMAT_D24_UNORM_S8_UINT},
        {false, false, std::nullopt, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.d24 << test.d32 << test.float_depth.value_or("unset"));
        vulkan.gpus[0].d24s8 = test.d24;
        vulkan.gpus[0].d32s8 = test.d32;
        // Lives for one pass of the loop and has to be in place before pick_depth_format reads the
        // variable.
        testkit::ScopedEnv variable("ORVANE_FLOAT_DEPTH", test.float_depth);
        auto instance = create_instance(vulkan.loader(), VkApplicationInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO}, {});
        ASSERT_TRUE(instance);
        EXPECT_EQ(pick_depth_format((*instance)->functions.vkGetPhysicalDeviceFormatProperties, FakeVulkan::physical(0)),
                  test.format);
        // The rest of the GPU is at its suitable defaults, so suitability here depends on nothing
        // but a depth format being found.
        EXPECT_EQ(device_is_suitable(**instance, FakeVulkan::physical(0)), test.format.has_value());
    }
}

// gpu and static_blend are the input, the other fields the expected outcome. The extensions are
// compared as a list, so their order counts.
struct DynamicCase {
    const char* what;
    FakeGpu gpu;
    bool static_blend = false;
    bool blend;
    bool logic_op;
    std::vector<std::string> extensions;
};

// Dynamic blending needs state 3 with its write mask. The dynamic logic op needs that too, and on
// top of it the core logic op, the logic-op enable and the logic op of state 2. So a missing write
// mask turns both off, while a missing logic-op part leaves blending dynamic and drops only the
// state 2 extension.
TEST_F(VulkanContextFake, ExtendedDynamicStatesNeedEveryFeature) {
    const FakeGpu full;
    auto no_write_mask = full;
    no_write_mask.write_mask = false;
    auto no_core_logic_op = full;
    no_core_logic_op.logic_op = false;
    auto no_logic_op_enable = full;
    no_logic_op_enable.logic_op_enable = false;
    auto no_state2_logic_op = full;
    no_state2_logic_op.state2_logic_op = false;
    const std::string push = "VK_KHR_push_descriptor";
    const std::string state3 = testkit::extended_dynamic_state3;
    const std::string state2 = testkit::extended_dynamic_state2;
    const std::vector<DynamicCase> cases{
        {"everything offered", full, false, true, true, {push, state3, state2}},
        {"no colour write mask", no_write_mask, false, false, false, {push}},
        {"static blend asked for", full, true, false, false, {push}},
        {"state 2 not offered", without(full, state2), false, true, false, {push, state3}},
        {"state 3 not offered", without(full, state3), false, false, false, {push}},
        {"no core logic op", no_core_logic_op, false, true, false, {push, state3}},
        {"no logic-op enable", no_logic_op_enable, false, true, false, {push, state3}},
        {"no state 2 logic op", no_state2_logic_op, false, true, false, {push, state3}},
    };
    for (const DynamicCase& test : cases) {
        SCOPED_TRACE(test.what);
        FakeVulkan fake;
        fake.gpus = {test.gpu};
        testkit::ScopedEnv variable("ORVANE_STATIC_BLEND",
                                    test.static_blend ? std::optional<std::string>("") : std::nullopt);
        auto context = create_vulkan_context(fake.loader());
        ASSERT_TRUE(context) << context.error();
        EXPECT_EQ((*context)->dynamic_blend, test.blend);
        EXPECT_EQ((*context)->dynamic_logic_op, test.logic_op);
        const testkit::FakeDevice& made = fake.devices.at(0);
        EXPECT_EQ(made.extensions, test.extensions);
        // The flags promise states that a command buffer may set, so the matching features must
        // have been enabled on the device; blending counts only with all three of them.
        EXPECT_EQ(made.blend_enable && made.blend_equation && made.write_mask, test.blend);
        EXPECT_EQ(made.logic_op_enable, test.logic_op);
        EXPECT_EQ(made.state2_logic_op, test.logic_op);
        // Only the logic op of state 2, never the state itself.
        EXPECT_FALSE(made.state2);
    }
}

TEST_F(VulkanContextFake, DeviceFeaturesAreTheOnesTheRasterizerUses) {
    {
        auto context = create();
        ASSERT_TRUE(context) << context.error();
        // The fake keeps the record after this block has destroyed its context, which is why the
        // second device below has index 1.
        const testkit::FakeDevice& made = vulkan.devices.at(0);
        EXPECT_TRUE(made.core.depthClamp);
        EXPECT_TRUE(made.core.logicOp);
        EXPECT_TRUE((*context)->logic_op_feature);
        EXPECT_FALSE(made.core.pipelineStatisticsQuery);
        EXPECT_FALSE((*context)->pipeline_statistics);
        // Stands for the features the rasterizer has no use for: they are not requested.
        EXPECT_FALSE(made.core.geometryShader);
        EXPECT_TRUE(made.dynamic_rendering && made.synchronization2 && made.cache_control);
    }
    testkit::ScopedEnv times("ORVANE_GPU_TIMES", "");
    // Unlike depthClamp, a missing logicOp does not rule the GPU out. The context is still made
    // and records the lack in logic_op_feature.
    vulkan.gpus[0].logic_op = false;
    auto context = create();
    ASSERT_TRUE(context) << context.error();
    EXPECT_TRUE(vulkan.devices.at(1).core.pipelineStatisticsQuery);
    EXPECT_TRUE((*context)->pipeline_statistics);
    EXPECT_FALSE(vulkan.devices.at(1).core.logicOp);
    EXPECT_FALSE((*context)->logic_op_feature);
}

TEST_F(VulkanContextFake, PortabilitySubsetComesLastWhenListed) {
    // Vulkan requires this extension to be enabled on any device that lists it, so create_device
    // must add it without being asked.
    vulkan.gpus[0].extensions.push_back("VK_KHR_portability_subset");
    auto instance = create_instance(vulkan.loader(), VkApplicationInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO}, {});
    ASSERT_TRUE(instance);
    EXPECT_EQ(device_has_extension(**instance, FakeVulkan::physical(0)), std::optional<std::string_view>(
                                                                             "VK_KHR_portability_subset"));
    const char* extra[] = {"VK_KHR_swapchain"};
    // Skips the choice of a GPU: the caller names GPU 0 and family 0 itself.
    auto context = create_device(*instance, FakeVulkan::physical(0), 0, extra);
    ASSERT_TRUE(context) << context.error();
    // The order is the required extension, the caller's, the portability subset, and then the
    // optional dynamic states, 3 before 2.
    EXPECT_EQ(vulkan.devices.at(0).extensions,
              (std::vector<std::string>{"VK_KHR_push_descriptor", "VK_KHR_swapchain", "VK_KHR_portability_subset",
                                        testkit::extended_dynamic_state3, testkit::extended_dynamic_state2}));
}

TEST_F(VulkanContextFake, FailuresNameTheOperationAndDestroyTheInstance) {
    // Each case fails exactly one of the three calls; the other two keep VK_SUCCESS.
    struct Case {
        const char* what;
        VkResult create_instance = VK_SUCCESS;
        VkResult enumerate = VK_SUCCESS;
        VkResult create_device = VK_SUCCESS;
        std::string error;
        std::vector<std::string> events;
    };
    // The text is the failed operation, a comma and the description of the result code. A failed
    // instance leaves nothing to destroy, hence the empty log, while the two later failures must
    // release the instance but have no device to wait for.
    const std::vector<Case> cases{
        {"instance", VK_ERROR_INCOMPATIBLE_DRIVER, VK_SUCCESS, VK_SUCCESS,
         "could not create an instance, the requested version of Vulkan is not supported by the driver or is "
         "otherwise incompatible",
         {}},
        {"listing", VK_SUCCESS, VK_ERROR_INITIALIZATION_FAILED, VK_SUCCESS,
         "could not list the GPUs, initialization of an object could not be completed for implementation-specific "
         "reasons",
         {"destroy instance"}},
        {"device", VK_SUCCESS, VK_SUCCESS, VK_ERROR_OUT_OF_DEVICE_MEMORY,
         "could not create a device, a device memory allocation has failed", {"destroy instance"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        FakeVulkan fake;
        fake.create_instance_result = test.create_instance;
        fake.enumerate_devices_result = test.enumerate;
        // Device creation fails per GPU, so this result sits on the GPU and not on the driver like
        // the two above.
        fake.gpus[0].create_device_result = test.create_device;
        auto context = create_vulkan_context(fake.loader());
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error(), test.error);
        EXPECT_EQ(fake.events, test.events);
    }
}

TEST_F(VulkanContextFake, LastHolderWaitsThenDestroysDeviceThenInstance) {
    auto context = create();
    ASSERT_TRUE(context) << context.error();
    SharedContext second = *context;
    context->reset();
    // One holder is left, so letting go of the first must not even wait for the device.
    EXPECT_TRUE(vulkan.events.empty());
    second.reset();
    // The wait comes first because a device may not be destroyed while it has work pending, and
    // the instance goes last because the device was made from it.
    EXPECT_EQ(vulkan.events, (std::vector<std::string>{"wait device 0", "destroy device 0", "destroy instance"}));
}

TEST_F(VulkanContextFake, InstanceHeldElsewhereOutlivesTheContext) {
    auto instance = create_instance(vulkan.loader(), VkApplicationInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO}, {});
    ASSERT_TRUE(instance);
    // From here the test and the context both hold the instance.
    auto context = create_device(*instance, FakeVulkan::physical(0), 0, {});
    ASSERT_TRUE(context) << context.error();
    context->reset();
    // The context took its device down, but the instance stays because the test still holds it.
    EXPECT_EQ(vulkan.events, (std::vector<std::string>{"wait device 0", "destroy device 0"}));
    instance->reset();
    EXPECT_EQ(vulkan.events.back(), "destroy instance");
}

TEST_F(VulkanContextFake, QueueFamilySuitsTheRasterizerWithGraphicsAndCompute) {
    // Only index 1 has both graphics and compute. Index 0 lacks compute and index 2 lacks
    // graphics.
    vulkan.gpus[0].families = {VK_QUEUE_GRAPHICS_BIT, VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT,
                               VK_QUEUE_COMPUTE_BIT};
    // Copied after the families are set, so GPU 1 differs from GPU 0 in its Vulkan version alone.
    auto unsuitable = vulkan.gpus[0];
    unsuitable.api_version = VK_API_VERSION_1_2;
    vulkan.gpus.push_back(unsuitable);
    auto instance = create_instance(vulkan.loader(), VkApplicationInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO}, {});
    ASSERT_TRUE(instance);
    EXPECT_FALSE(queue_family_suits_rasterizer(**instance, FakeVulkan::physical(0), 0));
    EXPECT_TRUE(queue_family_suits_rasterizer(**instance, FakeVulkan::physical(0), 1));
    EXPECT_FALSE(queue_family_suits_rasterizer(**instance, FakeVulkan::physical(0), 2));
    // There are three families, so index 3 is past the end and must give false instead of being
    // read.
    EXPECT_FALSE(queue_family_suits_rasterizer(**instance, FakeVulkan::physical(0), 3));
    // Family 1 would do by its flags; the unsuitable GPU makes the answer false.
    EXPECT_FALSE(queue_family_suits_rasterizer(**instance, FakeVulkan::physical(1), 1));
}

TEST(VulkanLoader, MissingLibraryGivesTheSystemsText) {
    const char* name = "libvulkan-missing-for-tests.so.1";
    auto loader = open_loader(name);
    ASSERT_FALSE(loader);
    EXPECT_NE(loader.error().find(name), std::string::npos) << loader.error();
    EXPECT_NE(loader.error().find("No such file or directory"), std::string::npos) << loader.error();
    auto context = create_vulkan_context(name);
    ASSERT_FALSE(context);
    // create_vulkan_context puts its own words in front and passes the loader's text on unchanged.
    EXPECT_EQ(context.error(), "no Vulkan loader, " + loader.error());
}

TEST(VulkanResult, NamesAndDescriptions) {
    struct Case {
        VkResult result;
        const char* name;
        const char* description;
    };
    // Names lose their VK_ prefix. The fragmentation code also loses EXT, since that constant is
    // an alias of the core one and has the same value. A code with a name but no description gives
    // the name for both, and an unknown code gives its decimal number for both.
    const Case cases[] = {
        {VK_SUCCESS, "SUCCESS", "command successfully completed"},
        {VK_ERROR_INITIALIZATION_FAILED, "ERROR_INITIALIZATION_FAILED",
         "initialization of an object could not be completed for implementation-specific reasons"},
        {VK_ERROR_OUT_OF_DATE_KHR, "ERROR_OUT_OF_DATE_KHR",
         "a surface has changed in such a way that it is no longer compatible with the swapchain"},
        {VK_SUBOPTIMAL_KHR, "SUBOPTIMAL_KHR",
         "a swapchain no longer matches the surface properties exactly, but can still present"},
        {VK_ERROR_FRAGMENTATION_EXT, "ERROR_FRAGMENTATION", "a descriptor pool creation has failed due to fragmentation"},
        {VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT, "ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT",
         "ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT"},
        {static_cast<VkResult>(-1234567), "-1234567", "-1234567"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(result_name(test.result), test.name);
        EXPECT_EQ(result_description(test.result), test.description);
    }
}

}  // namespace
