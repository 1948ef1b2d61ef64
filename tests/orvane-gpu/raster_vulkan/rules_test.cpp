// The rules that shape a Vulkan rasterizer apart from its device objects:
// the drawing scale, the texture memory budget and picture limit, where
// vertices are shaded and whether depth surfaces are blitted.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane_gpu/raster/vulkan/rasterizer.h"

namespace {

using namespace orvane_gpu::raster::vulkan;

constexpr std::uint64_t gib = std::uint64_t{1} << 30;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

TEST(VulkanRules, ScaleFollowsTheRequestTheLargestImageAndTheBlits) {
    struct Case {
        std::uint32_t requested;
        std::uint32_t max_image_2d;
        bool color_blits;
        std::uint32_t scale;
    };
    const Case cases[] = {
        {0, 16384, true, 1},   // no request
        {3, 4096, true, 3},    // within both bounds
        {8, 2048, true, 2},    // two 1024 sides fit
        {12, 16384, true, 8},  // never above 8
        {4, 2047, true, 1},    // not even two console sides
        {2, 1024, true, 1},
        {5, 1023, true, 1},    // below the console's side still draws at 1
        {4, 8192, false, 1},   // no colour blits: no scaling
    };
    for (const Case& c : cases)
        EXPECT_EQ(drawing_scale(c.requested, c.max_image_2d, c.color_blits), c.scale)
            << c.requested << " at " << c.max_image_2d << (c.color_blits ? "" : " without blits");
}

VkPhysicalDeviceMemoryProperties heaps(std::vector<VkMemoryHeap> list) {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = static_cast<std::uint32_t>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) memory.memoryHeaps[i] = list[i];
    return memory;
}

TEST(VulkanRules, BudgetIsAShareOfTheLargestDeviceLocalHeap) {
    constexpr VkMemoryHeapFlags local = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
    struct Case {
        const char* name;
        VkPhysicalDeviceMemoryProperties memory;
        std::uint64_t discrete;
        std::uint64_t integrated;
    };
    const Case cases[] = {
        {"6 GiB", heaps({{6 * gib, local}}), 3 * gib, 3 * gib / 2},
        {"16 GiB", heaps({{16 * gib, local}}), 4 * gib, 2 * gib},
        {"no device-local heap", heaps({{32 * gib, 0}}), 512 * mib, 256 * mib},
        {"nothing at all", heaps({}), 512 * mib, 256 * mib},
        // The largest device-local heap counts, not the largest heap or the first.
        {"mixed", heaps({{64 * gib, 0}, {2 * gib, local}, {6 * gib, local}}), 3 * gib, 3 * gib / 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texture_memory_budget(c.memory, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), c.discrete) << c.name;
        EXPECT_EQ(texture_memory_budget(c.memory, VK_PHYSICAL_DEVICE_TYPE_CPU), c.discrete) << c.name;
        EXPECT_EQ(texture_memory_budget(c.memory, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU), c.integrated) << c.name;
    }
}

TEST(VulkanRules, PictureLimitIsHalfTheAllocationsUpTo4096) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {4096, 2048}, {8191, 4095}, {8192, 4096}, {4294967295u, 4096}, {1, 0}, {0, 0}};
    for (const auto& [allocations, limit] : cases) EXPECT_EQ(texture_limit_for(allocations), limit) << allocations;
}

TEST(VulkanRules, CpuShadersWinAndIntegratedGpusShadeOnTheCpu) {
    struct Case {
        bool cpu;
        bool gpu;
        VkPhysicalDeviceType type;
        bool on_gpu;
    };
    const Case cases[] = {
        {true, true, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false},
        {true, false, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false},
        {false, true, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, true},
        {false, false, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, false},
        {false, false, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true},
        {false, false, VK_PHYSICAL_DEVICE_TYPE_CPU, true},  // lavapipe
        {false, false, VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shades_on_gpu(c.cpu, c.gpu, c.type), c.on_gpu) << c.cpu << c.gpu << " type " << c.type;
}

TEST(VulkanRules, OnlyExactlyZeroRefusesDepthBlits) {
    constexpr VkFormatFeatureFlags both = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    struct Case {
        VkFormatFeatureFlags features;
        std::optional<std::string> variable;
        bool allowed;
    };
    const Case cases[] = {
        {both, std::nullopt, true},
        {both, "", true},
        {both, "00", true},
        {both, "1", true},
        {both, "0", false},
        {VK_FORMAT_FEATURE_BLIT_SRC_BIT, std::nullopt, false},
        {VK_FORMAT_FEATURE_BLIT_DST_BIT, std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(depth_blits_allowed(c.features, c.variable), c.allowed)
            << c.features << " " << c.variable.value_or("(unset)");
}

}  // namespace
