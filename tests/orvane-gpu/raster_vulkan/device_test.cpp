// The Vulkan rasterizer on Mesa's lavapipe under the validation layer
// (CTest fails the run on any of its messages). The suite makes one context:
// the first rasterizer makes its own, and the shared-device case uses that
// one as the presenter's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "fake_rasterizer.h"
#include "orvane_gpu/raster/vulkan/create.h"
#include "testkit/vulkan_driver.h"

namespace {

using namespace raster_vulkan_test;

// The first offset past the end of a batch buffer; a reservation may end here but not beyond.
constexpr std::uint64_t batch_end = batch_buffer_bytes;

// All tests share one rasterizer, so each has to hand it on as it found it: a batch open, its fill
// at 0, and three batches free. The first test checks for just that state, and the tests may run
// in another order or alone.
class VulkanRasterizerDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testkit::keep_vulkan_driver_loaded();
        // Made before the rasterizer, which reads its switches while it is built, and released
        // after it.
        switches = std::make_unique<ClearedSwitches>();
        gpu = std::make_unique<orvane_gpu::Gpu>(orvane_gpu::create_gpu());
        // The result is kept instead of checked here, so that SetUp can report its text for each
        // test. No context is passed, which makes the rasterizer create its own.
        status = std::make_unique<std::expected<std::string, std::string>>(
            create_hardware_rasterizer(*gpu, 2, nullptr, std::nullopt));
    }
    static void TearDownTestSuite() {
        // Released here and not left to the statics' destructors at program exit, with the
        // rasterizer going first.
        gpu.reset();
        status.reset();
        switches.reset();
    }
    // A fatal failure in SetUp skips the test's body, so rasterizer() is not reached when the
    // creation failed.
    void SetUp() override { ASSERT_TRUE(*status) << status->error(); }

    // The cast is unchecked and holds only after a successful creation, which SetUp has made sure
    // of.
    static VulkanRasterizer& rasterizer() { return static_cast<VulkanRasterizer&>(*gpu->rasterizer); }

    static std::unique_ptr<ClearedSwitches> switches;
    static std::unique_ptr<orvane_gpu::Gpu> gpu;
    static std::unique_ptr<std::expected<std::string, std::string>> status;
};

std::unique_ptr<ClearedSwitches> VulkanRasterizerDevice::switches;
std::unique_ptr<orvane_gpu::Gpu> VulkanRasterizerDevice::gpu;
std::unique_ptr<std::expected<std::string, std::string>> VulkanRasterizerDevice::status;

TEST_F(VulkanRasterizerDevice, OwnContextDrawsAtTheScaleWithVerticesShadedOnTheCpu) {
    const std::string& text = **status;
    EXPECT_TRUE(text.starts_with("llvmpipe (")) << text;
    EXPECT_TRUE(text.ends_with(") at 2x, vertices shaded on the CPU,")) << text;
    const VulkanRasterizer& r = rasterizer();
    EXPECT_EQ(r.resolution_scale(), 2u);
    // With a context of its own the rasterizer shares no device with a presenter; the next test
    // passes a context in and gets the opposite.
    EXPECT_FALSE(r.shows_screens());
    EXPECT_FALSE(r.vertices_on_gpu);
    // lavapipe is a CPU device, which the switches would shade on the GPU.
    EXPECT_EQ(r.device_type, VK_PHYSICAL_DEVICE_TYPE_CPU);
    // The device type alone would choose shading on the GPU, so the CPU shading seen here must
    // come from the switches.
    EXPECT_TRUE(shades_on_gpu(false, false, r.device_type));
    EXPECT_FALSE(r.switches.gpu_shading);
    EXPECT_TRUE(r.color_blits);
    EXPECT_EQ(r.depth_format, VK_FORMAT_D24_UNORM_S8_UINT);
    EXPECT_TRUE(r.batch_open);
    // Four batches in all: the open one in current and three free.
    EXPECT_EQ(r.free_batches.size(), 3u);
    EXPECT_EQ(r.current.buffer.size, batch_buffer_bytes);
    EXPECT_EQ(r.storage_buffer.size, storage_buffer_bytes);
    EXPECT_GE(r.uniform_alignment, 16u);
}

TEST_F(VulkanRasterizerDevice, SharedContextIsShownStraightFromTheGpu) {
    orvane_gpu::Gpu shared = orvane_gpu::create_gpu();
    // Takes the context of the suite's rasterizer, which outlives this test's Gpu, so two
    // rasterizers work on one device here.
    auto made = create_hardware_rasterizer(shared, 2, rasterizer().context, 0x0004000000F1A200);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->starts_with("llvmpipe (")) << *made;
    EXPECT_TRUE(made->ends_with(") at 2x, vertices shaded on the CPU,, shown straight from the GPU,")) << *made;
    EXPECT_TRUE(shared.rasterizer->shows_screens());
}

TEST_F(VulkanRasterizerDevice, ReservationsFitTheBatchBufferOrTakeNothing) {
    VulkanRasterizer& r = rasterizer();
    struct Case {
        std::uint64_t fill;
        std::uint64_t size;
        std::uint64_t alignment;
        std::optional<std::uint64_t> offset;  // none: refused
        std::uint64_t fill_after;
    };
    // The fill is rounded up to the alignment, which gives the offset, and the size is added. From
    // 5, 16 bytes aligned to 16 start at 16 and end at 32. From 8 bytes before the end, the same
    // alignment moves the start to the end itself, so 8 bytes no longer fit. A size of 0 still
    // moves the fill, from 100 to 256.
    const Case cases[] = {
        {0, batch_end, 16, 0, batch_end},                         // ends exactly at 64 MiB
        {batch_end, 1, 1, std::nullopt, batch_end},               // one byte more
        {batch_end - 99, 100, 1, std::nullopt, batch_end - 99},  // names the 100 asked for
        {batch_end - 100, 100, 1, batch_end - 100, batch_end},
        {5, 16, 16, 16, 32},
        {32, 16, 16, 32, 48},                                     // already aligned
        {batch_end - 8, 8, 16, std::nullopt, batch_end - 8},     // the alignment pushes it out
        {100, 0, 256, 256, 256},
    };
    for (const Case& c : cases) {
        // Set by hand to reach the edges without reserving 64 MiB first.
        r.fill = c.fill;
        auto reserved = reserve_batch_bytes(r, c.size, c.alignment);
        // Checked for both outcomes: a refused reservation must leave the fill where it was,
        // without even the alignment's padding.
        EXPECT_EQ(r.fill, c.fill_after) << c.fill << " + " << c.size;
        if (!c.offset) {
            ASSERT_FALSE(reserved) << c.fill << " + " << c.size;
            EXPECT_EQ(reserved.error(), fmt::format("a draw needs {} more bytes than a batch has", c.size));
            continue;
        }
        ASSERT_TRUE(reserved) << reserved.error();
        EXPECT_EQ(*reserved, *c.offset);
        // The whole reservation is mapped.
        if (c.size > 0) std::memset(r.current.buffer.mapped + *reserved + c.size - 1, 0xFF, 1);
    }
    // The values above stand for no real data, so the next user of the open batch starts from an
    // empty buffer.
    r.fill = 0;
}

TEST_F(VulkanRasterizerDevice, BatchesCycleThroughTheGpuAndRetire) {
    VulkanRasterizer& r = rasterizer();
    const std::uint64_t first = r.serial;
    std::vector<GpuImage> images;
    // Nine rounds over four batches, so each has to come back from the GPU and be used again.
    for (int i = 0; i < 9; ++i) {
        // In the first round a batch is already open, and the call must accept that; the serial
        // below still counts nine.
        ASSERT_TRUE(begin_batch(r));
        // Work in each batch: an image's transition and a buffer the batch
        // reads that must outlive it.
        auto image = create_image(r.gpu, r.current.command_buffer, 64, 32, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                  VK_IMAGE_ASPECT_COLOR_BIT);
        ASSERT_TRUE(image) << image.error();
        // The batch's commands refer to the image, so it has to live until the GPU is done with
        // them. The buffer below is handed to the rasterizer for the same reason.
        images.push_back(std::move(*image));
        auto buffer = create_buffer(r.gpu, 4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
        ASSERT_TRUE(buffer) << buffer.error();
        defer_buffer(r, std::move(*buffer));
        // Gives the batch a fill above 0, without which the check after the submit would show
        // nothing.
        ASSERT_TRUE(reserve_batch_bytes(r, 1632, r.uniform_alignment));
        ASSERT_TRUE(r.submit_batch());
        EXPECT_EQ(r.fill, 0u);
        // The fourth batch is the one in current, so none is lost whether the GPU has finished the
        // others or not.
        EXPECT_EQ(r.free_batches.size() + r.submitted.size(), 3u);
    }
    EXPECT_EQ(r.serial, first + 9);
    ASSERT_TRUE(r.submit_batch());  // nothing open: nothing to do
    EXPECT_EQ(r.serial, first + 9);
    // After this wait no batch is in flight, which empties the deferred buffers and makes it legal
    // to destroy the images.
    ASSERT_TRUE(r.wait_for_batches());
    EXPECT_TRUE(r.submitted.empty());
    EXPECT_EQ(r.free_batches.size(), 3u);
    EXPECT_TRUE(r.deferred.empty());
    images.clear();  // their batches are done
    ASSERT_TRUE(begin_batch(r));
}

TEST_F(VulkanRasterizerDevice, SurfaceAndCubeImagesAreMadeAndSizesRefused) {
    VulkanRasterizer& r = rasterizer();
    ASSERT_TRUE(begin_batch(r));
    // 800 x 480, a 400 x 240 surface at the suite's scale of 2.
    auto color = create_image(r.gpu, r.current.command_buffer, 400 * 2, 240 * 2, 1, VK_FORMAT_R8G8B8A8_UNORM, 0x1B,
                              VK_IMAGE_ASPECT_COLOR_BIT);
    ASSERT_TRUE(color) << color.error();
    auto depth = create_image(r.gpu, r.current.command_buffer, 400 * 2, 240 * 2, 1, r.depth_format, 0x23,
                              VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
    ASSERT_TRUE(depth) << depth.error();
    auto cube = create_cube_image(r.gpu, r.current.command_buffer, 128, 8, VK_IMAGE_USAGE_SAMPLED_BIT);
    ASSERT_TRUE(cube) << cube.error();
    // Refused for its width of 70000. The batch it was meant for stays usable and is submitted
    // below with the three good images.
    auto wide = create_image(r.gpu, r.current.command_buffer, 70000, 8, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error(), "could not create an image, 70000x8 is outside what the GPU allows");
    ASSERT_TRUE(r.submit_batch());
    // The images are destroyed when the test returns, so the batch that refers to them has to be
    // finished by then.
    ASSERT_TRUE(r.wait_for_batches());
    ASSERT_TRUE(begin_batch(r));
}

}  // namespace
