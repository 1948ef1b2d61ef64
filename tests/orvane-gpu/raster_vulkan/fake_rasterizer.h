#pragma once
// The Vulkan rasterizer on the fake driver: a context made through the
// fake's loader, the environment switches cleared, and helpers to build a
// rasterizer and to read the fake's events.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_gpu/raster/vulkan/rasterizer.h"
#include "testkit/fake_vulkan.h"
#include "testkit/testkit.h"

namespace raster_vulkan_test {

using namespace orvane_gpu::raster::vulkan;
using orvane_gpu::backend::vulkan::SharedContext;

// Every switch the rasterizer or its context reads, unset for the test.
struct ClearedSwitches {
    testkit::ScopedEnv cpu{"ORVANE_CPU_SHADERS", std::nullopt};
    testkit::ScopedEnv gpu{"ORVANE_GPU_SHADERS", std::nullopt};
    testkit::ScopedEnv interpret{"ORVANE_INTERPRET_SHADERS", std::nullopt};
    testkit::ScopedEnv wait{"ORVANE_WAIT_FOR_SHADERS", std::nullopt};
    testkit::ScopedEnv generic{"ORVANE_GENERIC_SHADERS", std::nullopt};
    testkit::ScopedEnv depth_blits{"ORVANE_DEPTH_BLITS", std::nullopt};
    testkit::ScopedEnv float_depth{"ORVANE_FLOAT_DEPTH", std::nullopt};
    testkit::ScopedEnv static_blend{"ORVANE_STATIC_BLEND", std::nullopt};
    testkit::ScopedEnv times{"ORVANE_GPU_TIMES", std::nullopt};
    // The pipeline cache's files go to a folder of the test's own.
    testkit::TempDir cache_folder;
    testkit::ScopedEnv windows_cache{"LOCALAPPDATA", std::nullopt};
    testkit::ScopedEnv cache{"XDG_CACHE_HOME", cache_folder.path().string()};
};

class FakeRasterizer : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = orvane_gpu::backend::vulkan::create_vulkan_context(vulkan.loader());
        ASSERT_TRUE(made) << made.error();
        context = std::move(*made);
    }

    std::unique_ptr<VulkanRasterizer> build() {
        auto built = build_hardware_rasterizer(context, false, std::nullopt);
        EXPECT_TRUE(built) << built.error();
        return built ? std::move(*built) : nullptr;
    }

    // What object creation needs, from the fake's first GPU as it is now.
    GpuDevice device() const {
        GpuDevice made;
        made.device = DeviceRef{context->device.handle(), &context->device.functions()};
        made.memory = vulkan.gpus[0].memory;
        made.max_image_2d = vulkan.gpus[0].max_image_2d;
        made.max_image_cube = vulkan.gpus[0].max_image_cube;
        return made;
    }

    // The events from `first` on whose text starts with `prefix`.
    std::vector<std::string> events(std::string_view prefix, std::size_t first = 0) const {
        std::vector<std::string> found;
        for (std::size_t i = first; i < vulkan.events.size(); ++i)
            if (vulkan.events[i].starts_with(prefix)) found.push_back(vulkan.events[i]);
        return found;
    }

    ClearedSwitches switches;
    testkit::FakeVulkan vulkan;  // outlives the context and every rasterizer
    SharedContext context;
    // Any handle: the fake records nothing of a command buffer's commands
    // but the barriers.
    VkCommandBuffer commands = reinterpret_cast<VkCommandBuffer>(std::uintptr_t{0x9000});
};

}  // namespace raster_vulkan_test
