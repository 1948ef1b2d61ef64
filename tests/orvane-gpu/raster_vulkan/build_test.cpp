// Creating the Vulkan rasterizer on the fake driver: every step's failure
// with its text, nothing installed and everything made destroyed newest
// first; the status text; what the environment and the device decide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "fake_rasterizer.h"
#include "orvane_gpu/raster/vulkan/create.h"
#include "orvane_gpu/raster/vulkan/pipeline_cache.h"

namespace {

using namespace raster_vulkan_test;
using testkit::FakeVulkan;

// A rasterizer that only tells when it is gone.
class Placeholder final : public orvane_gpu::HardwareRasterizer {
public:
    // The flag belongs to the test, and the destructor sets it. It tells a replaced rasterizer
    // from a kept one even when the pointer in the Gpu looks unchanged.
    explicit Placeholder(bool* dropped) : dropped_(dropped) {}
    ~Placeholder() override { *dropped_ = true; }
    std::uint32_t resolution_scale() const override { return 1; }
    bool shows_screens() const override { return false; }
    void set_drawing_mode(bool) override {}
    orvane_gpu::ScreenSurface screen_surface(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                             std::span<const std::uint8_t>) override {
        return {};
    }
    orvane_gpu::RasterResult write_back_for_cpu(orvane_gpu::GpuMemory&, std::uint32_t, std::uint32_t,
                                                std::uint32_t) override {
        return {};
    }
    orvane_gpu::RasterResult write_back_range(orvane_gpu::GpuMemory&, std::uint32_t, std::uint32_t,
                                              std::uint32_t) override {
        return {};
    }

private:
    bool* dropped_;
};

// The objects of the events in the order they were made and in the order
// they were destroyed; memory is left out, it goes right after its buffer
// or image.
struct Lifetimes {
    std::vector<std::string> made;
    std::vector<std::string> destroyed;
};

// Splits each event at its first space into a verb and an object, so "create view 3" would add
// "view 3" to made. Other verbs, such as the "wait" of "wait device 0", land in neither list.
Lifetimes lifetimes(const std::vector<std::string>& events) {
    Lifetimes found;
    for (const std::string& event : events) {
        const auto space = event.find(' ');
        const std::string verb = event.substr(0, space);
        const std::string object = event.substr(space + 1);
        // Skipped before the verb is looked at, so both lists lose the same objects and can still
        // be compared one to one.
        if (object.starts_with("memory") || object.starts_with("device")) continue;
        if (verb == "create") found.made.push_back(object);
        if (verb == "destroy") found.destroyed.push_back(object);
    }
    return found;
}

// Needs the events from before the first creation on: an object whose creation was cleared away
// would stand in destroyed without a partner in made.
void expect_destroyed_newest_first(const FakeVulkan& vulkan, const std::string& name) {
    // The message is only evaluated when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(vulkan.live_objects().empty()) << name << ": " << vulkan.live_objects().front();
    Lifetimes found = lifetimes(vulkan.events);
    // Made A, B, C has to give destroyed C, B, A. If nothing was made, both lists are empty and
    // match.
    std::reverse(found.made.begin(), found.made.end());
    EXPECT_EQ(found.destroyed, found.made) << name;
}

using VulkanBuild = FakeRasterizer;

TEST_F(VulkanBuild, EachStepFailingLeavesTheGpuAsItWasAndNothingMade) {
    // Builds the arrange step of a case: the given call of one Vulkan function, counted from 0,
    // answers that device memory has run out. Call 3 of vkCreateFence is therefore the fourth
    // fence.
    const auto failing = [](std::string function, std::size_t call) {
        // Captured by copy, since the returned function runs long after the parameters of failing
        // are gone.
        return [=](FakeVulkan& vulkan) { vulkan.fail(function, VK_ERROR_OUT_OF_DEVICE_MEMORY, call); };
    };
    // The tail of each message whose step fails with VK_ERROR_OUT_OF_DEVICE_MEMORY; the two cases
    // that alter the device instead have texts of their own.
    const std::string memory = "a device memory allocation has failed";
    struct Case {
        const char* name;
        // Changes the fake just before the creation, either its answers or what its GPU offers.
        std::function<void(FakeVulkan&)> arrange;
        std::string error;
    };
    // The call numbers follow from what is made before. Four batches take buffers 0 to 3, so the
    // storage buffer is number 4; with one allocation for each buffer its memory is also number 4,
    // and the blank image's is number 5. Another number of batches, or a new buffer or image in
    // between, shifts these numbers and the cases would then hit a different step.
    const Case cases[] = {
        {"pool", failing("vkCreateCommandPool", 0), "could not create a command pool, " + memory},
        {"command buffers", failing("vkAllocateCommandBuffers", 0), "could not allocate a command buffer, " + memory},
        {"first fence", failing("vkCreateFence", 0), "could not create a fence, " + memory},
        {"last fence", failing("vkCreateFence", 3), "could not create a fence, " + memory},
        {"set layout", failing("vkCreateDescriptorSetLayout", 0), "could not create a descriptor set layout, " + memory},
        {"pipeline layout", failing("vkCreatePipelineLayout", 0), "could not create a pipeline layout, " + memory},
        {"first module", failing("vkCreateShaderModule", 0), "could not create a shader module, " + memory},
        {"last module", failing("vkCreateShaderModule", 3), "could not create a shader module, " + memory},
        {"depth format",
         [](FakeVulkan& vulkan) { vulkan.gpus[0].d24s8 = vulkan.gpus[0].d32s8 = false; },
         "the GPU can't draw into a depth and stencil format"},
        {"pipeline cache, with its data and empty",
         [](FakeVulkan& vulkan) {
             // Two failures are queued because one alone is survived: the creation tries again
             // with an empty cache, as PipelineCacheFallsBackToAnEmptyOne shows.
             vulkan.answers["vkCreatePipelineCache"].next = {VK_ERROR_OUT_OF_DEVICE_MEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY};
         },
         "could not create a pipeline cache, " + memory},
        {"first batch buffer", failing("vkCreateBuffer", 0), "could not create a buffer, " + memory},
        {"storage buffer", failing("vkCreateBuffer", 4), "could not create a buffer, " + memory},
        {"storage memory", failing("vkAllocateMemory", 4), "could not allocate memory, " + memory},
        {"no memory for buffers", [](FakeVulkan& vulkan) { vulkan.gpus[0].memory_type_bits = 0; },
         "no memory type fits"},
        {"binding a buffer", failing("vkBindBufferMemory", 2), "could not bind buffer memory, " + memory},
        {"mapping a buffer", failing("vkMapMemory", 3), "could not map memory, " + memory},
        {"first batch", failing("vkBeginCommandBuffer", 0), "could not begin a command buffer, " + memory},
        {"blank image", failing("vkCreateImage", 0), "could not create an image, " + memory},
        {"blank image memory", failing("vkAllocateMemory", 5), "could not allocate memory, " + memory},
        {"blank image view", failing("vkCreateImageView", 0), "could not create an image view, " + memory},
        {"blank cube", failing("vkCreateImage", 1), "could not create a cube image, " + memory},
        {"blank cube memory", failing("vkBindImageMemory", 1), "could not bind cube image memory, " + memory},
        {"blank cube view", failing("vkCreateImageView", 1), "could not create a cube image view, " + memory},
    };
    // Some cases change the GPU itself, so every round starts from this copy; otherwise the
    // missing depth formats would also fail the cases after it.
    const testkit::FakeGpu device_as_made = vulkan.gpus[0];
    for (const Case& c : cases) {
        vulkan.gpus[0] = device_as_made;
        // Cleared before arrange, which would otherwise lose the failure it has just set up. The
        // events go too, so that the order check sees this case alone.
        vulkan.answers.clear();
        vulkan.events.clear();
        c.arrange(vulkan);
        orvane_gpu::Gpu gpu = orvane_gpu::create_gpu();
        bool dropped = false;
        gpu.rasterizer = std::make_unique<Placeholder>(&dropped);
        // Kept to show that the same object is still installed. The pointer can't show whether
        // that object was destroyed, which is what dropped is for.
        const auto* before = gpu.rasterizer.get();
        auto created = create_hardware_rasterizer(gpu, 2, context, std::nullopt);
        // Stops the test here, because error() may not be called on a result that holds a value.
        ASSERT_FALSE(created) << c.name;
        EXPECT_EQ(created.error(), c.error) << c.name;
        EXPECT_EQ(gpu.rasterizer.get(), before) << c.name;
        EXPECT_FALSE(dropped) << c.name;
        // Runs while the Gpu and the context are still alive, so a failed creation has to clean up
        // before it returns and can't leave that to a later owner.
        expect_destroyed_newest_first(vulkan, c.name);
    }
}

// The successful counterpart of the failure cases: the same order check, over a complete
// rasterizer.
TEST_F(VulkanBuild, DroppedRasterizerDestroysEverythingNewestFirst) {
    auto built = build();
    ASSERT_TRUE(built);
    // The creation's events are its steps in order.
    const Lifetimes made = lifetimes(vulkan.events);
    // An assertion that ends the test, since front() and back() below need a filled list. It is a
    // lower bound, so further objects don't break it.
    ASSERT_GE(made.made.size(), 19u);
    EXPECT_TRUE(made.made.front().starts_with("command pool"));
    EXPECT_TRUE(made.made.back().starts_with("view"));  // the blank cube's
    // Creation destroys nothing on its way, so whatever it made is still there for the drop to
    // release.
    EXPECT_TRUE(made.destroyed.empty());
    built.reset();
    expect_destroyed_newest_first(vulkan, "dropped");
    // Vulkan forbids destroying objects the GPU still uses, hence the wait. The events reach back
    // to the creation, so the count of one also says that building didn't wait; where the wait
    // stands among them is not checked.
    EXPECT_EQ(std::count(vulkan.events.begin(), vulkan.events.end(), "wait device 0"), 1);
}

TEST_F(VulkanBuild, PipelineCacheFallsBackToAnEmptyOne) {
    // One failure only: the first call uses it up and the second succeeds, which gives the two
    // calls counted below.
    vulkan.fail("vkCreatePipelineCache", VK_ERROR_INITIALIZATION_FAILED);
    auto built = build();
    ASSERT_TRUE(built);
    EXPECT_EQ(vulkan.calls_of("vkCreatePipelineCache"), 2u);
    EXPECT_TRUE(built->pipeline_cache);
}

// Goes through create_hardware_rasterizer instead of the fixture's build, because the text and the
// replacing of the old rasterizer come from there.
TEST_F(VulkanBuild, StatusTextNamesTheGpuTheScaleAndWhatItDoes) {
    struct Case {
        std::uint32_t requested;
        std::uint32_t max_image;
        bool color_blits;
        std::uint32_t scale;
        std::string status;
    };
    // A request of 2 is kept. A request of 8 on a device with images of at most 2048 comes down to
    // 2, a device without colour blits stays at 1 whatever is asked, and 0 is raised to 1. The
    // text gives the scale in use, not the one requested.
    const Case cases[] = {
        {2, 8192, true, 2, "Fake GPU at 2x, vertices shaded on the CPU,, shown straight from the GPU,"},
        {8, 2048, true, 2, "Fake GPU at 2x, vertices shaded on the CPU,, shown straight from the GPU,"},
        {4, 8192, false, 1, "Fake GPU at 1x, vertices shaded on the CPU,, shown straight from the GPU,"},
        {0, 8192, true, 1, "Fake GPU at 1x, vertices shaded on the CPU,, shown straight from the GPU,"},
    };
    for (const Case& c : cases) {
        // Each row sets both properties, so nothing carries over from the row before and the GPU
        // needs no restoring.
        vulkan.gpus[0].max_image_2d = c.max_image;
        vulkan.gpus[0].color_blits = c.color_blits;
        orvane_gpu::Gpu gpu = orvane_gpu::create_gpu();
        bool dropped = false;
        gpu.rasterizer = std::make_unique<Placeholder>(&dropped);
        auto created = create_hardware_rasterizer(gpu, c.requested, context, 0x0004000000F1A300);
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(*created, c.status);
        // The opposite of the failure cases, where the placeholder has to survive.
        EXPECT_TRUE(dropped) << "the old rasterizer is torn down";
        ASSERT_NE(gpu.rasterizer, nullptr);
        EXPECT_EQ(gpu.rasterizer->resolution_scale(), c.scale);
        EXPECT_TRUE(gpu.rasterizer->shows_screens());
        EXPECT_FALSE(gpu.rasterizer->vertices_on_gpu);
    }
}

// A game's rasterizer starts its cache from the game's file when the file's
// header is this device's, and saves it again when it is dropped.
TEST_F(VulkanBuild, TheGamesPipelineFileIsReadWhenItIsThisDevicesAndSavedAtTheEnd) {
    const std::uint64_t title = 0x0004000000F1A200;
    const auto path = pipeline_cache_path(title);
    ASSERT_TRUE(path);
    VkPhysicalDeviceProperties properties{};
    // Asked from the driver rather than written out, so the header matches whatever device the
    // fake describes.
    context->instance->functions.vkGetPhysicalDeviceProperties(context->physical_device, &properties);
    // 40 bytes are a 32-byte header and 8 bytes of filler: four words in bytes 0 to 15, the cache
    // UUID in bytes 16 to 31, then 0xAB.
    std::vector<std::uint8_t> header(40, 0xAB);
    const std::uint32_t words[4] = {32, VK_PIPELINE_CACHE_HEADER_VERSION_ONE, properties.vendorID, properties.deviceID};
    std::memcpy(header.data(), words, sizeof(words));
    std::memcpy(header.data() + 16, properties.pipelineCacheUUID, VK_UUID_SIZE);
    // The Gpu is local, so the rasterizer is dropped and its file saved before the call returns.
    // The checks after made() rely on that.
    auto made = [&] {
        orvane_gpu::Gpu gpu = orvane_gpu::create_gpu();
        auto created = create_hardware_rasterizer(gpu, 1, context, title);
        EXPECT_TRUE(created) << created.error();
    };
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string line;
    };
    std::vector<std::uint8_t> other_device = header;
    // Byte 12 is the first of the device ID, the fourth word. One flipped bit makes it another
    // device while the length, version and vendor still agree.
    other_device[12] ^= 1;
    // The last case has 10 bytes, too few for the 32-byte header, and is refused with the same
    // line as a foreign device.
    const Case cases[] = {
        {header, fmt::format("read 40 bytes of pipelines from {}", path->string())},
        {other_device, fmt::format("the pipelines in {} are for another GPU or damaged, they are compiled again",
                                   path->string())},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         fmt::format("the pipelines in {} are for another GPU or damaged, they are compiled again", path->string())},
    };
    // The file is written anew in each round, because the previous round's drop replaced it.
    for (const Case& c : cases) {
        std::filesystem::create_directories(path->parent_path());
        // The stream is a temporary that closes at the end of this statement, so all the bytes are
        // in the file before the rasterizer reads it.
        std::ofstream(*path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        // Opened before made(), since one call logs both the reading and the saving.
        testkit::LogCapture log("debug");
        made();
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        // Dropped, the rasterizer saved what the driver keeps (nothing, on
        // the fake).
        EXPECT_TRUE(log.contains(fmt::format("kept 0 KB of pipelines in {}", path->string())));
        // An empty result is still written, so the bytes put there above are gone.
        EXPECT_EQ(std::filesystem::file_size(*path), 0u);
    }
    // Without a title there is no file to read or save.
    std::filesystem::remove(*path);
    orvane_gpu::Gpu gpu = orvane_gpu::create_gpu();
    ASSERT_TRUE(create_hardware_rasterizer(gpu, 1, context, std::nullopt));
    // Dropped by hand, because saving happens at the drop; a check before it would prove nothing.
    gpu.rasterizer.reset();
    EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST_F(VulkanBuild, DeviceAndEnvironmentShapeTheRecord) {
    struct Case {
        const char* variable;
        // None leaves the variable unset, which differs from an empty value: several switches are
        // turned on by an empty one.
        std::optional<std::string> value;
        std::function<void(testkit::FakeGpu&)> device;
        std::function<void(const VulkanRasterizer&)> check;
        // The complete list of messages expected from the hardware rasterizer's log target; an
        // empty list demands silence.
        std::vector<std::string> lines;
    };
    const std::string depth_line =
        "the GPU can't blit depth buffers, they are scaled on the CPU on their way to and from memory";
    const std::string float_line = "depth buffers are drawn in 32-bit floats standing for the console's 24 bits";
    const auto nothing = [](testkit::FakeGpu&) {};
    // ORVANE_DEPTH_BLITS turns the blits off only as exactly "0"; "00" leaves them on. The other
    // variables act when merely present. ORVANE_GPU_TIMES still gives no timing when the device
    // has no timestamp bits.
    const Case cases[] = {
        {"ORVANE_DEPTH_BLITS", std::nullopt, nothing,
         [](const VulkanRasterizer& r) {
             EXPECT_TRUE(r.depth_blits);
             EXPECT_TRUE(r.color_blits);
             EXPECT_EQ(r.depth_format, VK_FORMAT_D24_UNORM_S8_UINT);
             EXPECT_EQ(r.texture_limit, 2048u);
             EXPECT_EQ(r.memory_budget, std::uint64_t{512} << 20);  // half the 1 GiB heap
             EXPECT_EQ(r.uniform_alignment, 256u);
             EXPECT_EQ(r.storage_alignment, 64u);
             EXPECT_EQ(r.max_image_2d, 8192u);
             EXPECT_EQ(r.scale, 1u);
             EXPECT_FALSE(r.shared_device);
             EXPECT_FALSE(r.timing.wanted);
             EXPECT_TRUE(r.switches.translate_programs);
             EXPECT_NE(r.dynamic_state.set_blend_enable, nullptr);
         },
         {}},
        {"ORVANE_DEPTH_BLITS", "0", nothing, [](const VulkanRasterizer& r) { EXPECT_FALSE(r.depth_blits); },
         {depth_line}},
        {"ORVANE_DEPTH_BLITS", "00", nothing, [](const VulkanRasterizer& r) { EXPECT_TRUE(r.depth_blits); }, {}},
        {"ORVANE_DEPTH_BLITS", std::nullopt, [](testkit::FakeGpu& gpu) { gpu.depth_blits = false; },
         [](const VulkanRasterizer& r) { EXPECT_FALSE(r.depth_blits); }, {depth_line}},
        {"ORVANE_FLOAT_DEPTH", "", nothing,
         [](const VulkanRasterizer& r) { EXPECT_EQ(r.depth_format, VK_FORMAT_D32_SFLOAT_S8_UINT); }, {float_line}},
        {"ORVANE_INTERPRET_SHADERS", "", nothing,
         [](const VulkanRasterizer& r) { EXPECT_FALSE(r.switches.translate_programs); }, {}},
        {"ORVANE_GPU_SHADERS", "", nothing, [](const VulkanRasterizer& r) { EXPECT_FALSE(r.switches.gpu_shading); },
         {}},
        {"ORVANE_GPU_TIMES", "", nothing, [](const VulkanRasterizer& r) { EXPECT_TRUE(r.timing.wanted); }, {}},
        {"ORVANE_GPU_TIMES", "", [](testkit::FakeGpu& gpu) { gpu.timestamp_bits = 0; },
         [](const VulkanRasterizer& r) { EXPECT_FALSE(r.timing.wanted); }, {}},
        {"ORVANE_DEPTH_BLITS", std::nullopt,
         [](testkit::FakeGpu& gpu) {
             // Alignments of 4 and 1 are both raised to 16, while the 256 and 64 of the first row
             // pass unchanged. The 100 allocations allow 50 textures, half of them, and the
             // integrated type brings the memory budget from 512 MiB down to 256 MiB.
             gpu.uniform_alignment = 4;
             gpu.storage_alignment = 1;
             gpu.max_allocations = 100;
             gpu.type = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
         },
         [](const VulkanRasterizer& r) {
             EXPECT_EQ(r.uniform_alignment, 16u);
             EXPECT_EQ(r.storage_alignment, 16u);
             EXPECT_EQ(r.texture_limit, 50u);
             EXPECT_EQ(r.memory_budget, std::uint64_t{256} << 20);
         },
         {}},
    };
    const testkit::FakeGpu device_as_made = vulkan.gpus[0];
    for (const Case& c : cases) {
        // Restored first and changed after, so that a row sees its own change alone.
        vulkan.gpus[0] = device_as_made;
        c.device(vulkan.gpus[0]);
        // Has to be set before build() reads it, and lasts until the end of the round, when the
        // old value returns.
        testkit::ScopedEnv variable(c.variable, c.value);
        testkit::LogCapture log;
        auto built = build();
        ASSERT_TRUE(built) << c.variable;
        c.check(*built);
        EXPECT_EQ(log.messages("orvane_gpu::raster::hardware"), c.lines) << c.variable;
    }
}

}  // namespace
