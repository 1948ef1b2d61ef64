// The rasterizer's buffers, images and modules on the fake driver: which
// memory they take, what a failure at each step leaves behind (nothing),
// and the sizes refused before the driver is asked.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "fake_rasterizer.h"

namespace {

using namespace raster_vulkan_test;

// A memory type in these tests is just a set of these flags. Its index in the list handed to
// types() is the number the driver later reports in allocated_types.
constexpr VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
constexpr VkImageUsageFlags sampled = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

// One 1 GiB device-local heap carries all the types, so a choice between them can rest on nothing
// but their flags and order. The list may hold at most VK_MAX_MEMORY_TYPES entries, the length of
// the fixed array it is copied into.
VkPhysicalDeviceMemoryProperties types(std::vector<VkMemoryPropertyFlags> list) {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = 1;
    memory.memoryHeaps[0] = {std::uint64_t{1} << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    memory.memoryTypeCount = static_cast<std::uint32_t>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) memory.memoryTypes[i] = {list[i], 0};
    return memory;
}

// Success becomes an empty string, so a creation that should have failed shows up as a text
// mismatch rather than a read of an error that is not there. Callers pass a temporary, so an
// object made against expectation is dropped again at once.
template <class T>
std::string error_of(const std::expected<T, std::string>& made) {
    return made ? std::string{} : made.error();
}

using VulkanObjects = FakeRasterizer;

// The chosen type is read back from the driver's record of allocations, and the buffer's
// non_coherent flag must agree with the flags of that type.
TEST_F(VulkanObjects, BufferMemoryPrefersCachedOnlyWhenAskedAndOffered) {
    struct Case {
        const char* name;
        std::vector<VkMemoryPropertyFlags> types;
        // Bit i stands for type i, as in VkMemoryRequirements: 0b100 leaves type 2 alone.
        std::uint32_t allowed;  // memory type bits
        bool prefer_cached;
        std::uint32_t type;
        bool non_coherent;
    };
    // The third and fourth cases share one list. With the preference, type 1 wins for being cached
    // although it lacks coherence, so the buffer is marked non_coherent; without it, type 2 is
    // taken for its coherence. In the last case type 0 has the right flags, but its bit is missing
    // from the mask, so the search goes on to type 2.
    const Case cases[] = {
        {"only coherent visible memory", {local, visible | coherent}, ~0u, true, 1, false},
        {"cached and coherent", {local, visible | coherent, visible | coherent | cached}, ~0u, true, 2, false},
        {"cached alone needs invalidating", {local, visible | cached, visible | coherent}, ~0u, true, 1, true},
        {"coherent when cached is not asked for", {local, visible | cached, visible | coherent}, ~0u, false, 2, false},
        {"the buffer's allowed types only", {visible | coherent, local, visible | coherent}, 0b100, false, 2, false},
    };
    for (const Case& c : cases) {
        vulkan.gpus[0].memory = types(c.types);
        vulkan.gpus[0].memory_type_bits = c.allowed;
        // The record grows across cases. Emptied here, its comparison with a one-element list also
        // shows that a single allocation was made.
        vulkan.allocated_types.clear();
        auto buffer = create_buffer(device(), 4096, storage, c.prefer_cached);
        ASSERT_TRUE(buffer) << c.name << ": " << buffer.error();
        EXPECT_EQ(vulkan.allocated_types, std::vector<std::uint32_t>{c.type}) << c.name;
        EXPECT_EQ(buffer->non_coherent, c.non_coherent) << c.name;
        EXPECT_EQ(buffer->size, 4096u);
        ASSERT_NE(buffer->mapped, nullptr);
        std::memset(buffer->mapped, 0xAB, 4096);  // mapped whole
    }
}

TEST_F(VulkanObjects, FirstFittingTypeThatFailsIsTheAnswer) {
    // Types 1 and 3 are both device-local, so a search that went on after a failure would have
    // somewhere to go. Since one armed failure is used up by one call, that second attempt would
    // even succeed and the test would notice.
    vulkan.gpus[0].memory = types({visible | coherent, local, visible | coherent, local});
    vulkan.fail("vkAllocateMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // The braces are the memory requirements: size, alignment and the mask of allowed types, here
    // all of them.
    auto memory = allocate_device_memory(device(), {4096, 256, ~0u}, local);
    ASSERT_FALSE(memory);
    EXPECT_EQ(memory.error(), "could not allocate memory, a device memory allocation has failed");
    EXPECT_EQ(vulkan.allocated_types, std::vector<std::uint32_t>{1});  // type 3 was not tried

    // Armed again because the allocation above used the first failure up. This time the whole
    // buffer path runs, where the VkBuffer already exists when its memory fails and has to be
    // destroyed.
    vulkan.fail("vkAllocateMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    auto buffer = create_buffer(device(), 4096, storage, false);
    ASSERT_FALSE(buffer);
    EXPECT_EQ(buffer.error(), "could not allocate memory, a device memory allocation has failed");
    // Failed attempts are recorded too, and the list was not cleared: 1 is from the direct
    // allocation, 0 is the first host-visible type, taken for the buffer.
    EXPECT_EQ(vulkan.allocated_types, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_TRUE(vulkan.live_objects().empty());
}

TEST_F(VulkanObjects, NoFittingTypeIsSaidSoWithoutAllocating) {
    struct Case {
        const char* name;
        std::vector<VkMemoryPropertyFlags> types;
        std::uint32_t allowed;
    };
    // In the second case the mask 0b01 allows type 0, which is not host-visible, while the visible
    // type 1 is shut out. In the third the mask has all its bits set but there are no types, so
    // the search has to stop at memoryTypeCount and not at the mask.
    const Case cases[] = {
        {"no host-visible memory", {local, local}, ~0u},
        {"visible memory the object does not allow", {local, visible | coherent}, 0b01},
        {"no memory types", {}, ~0u},
    };
    for (const Case& c : cases) {
        vulkan.gpus[0].memory = types(c.types);
        vulkan.gpus[0].memory_type_bits = c.allowed;
        auto buffer = create_buffer(device(), 64, storage, true);
        ASSERT_FALSE(buffer) << c.name;
        EXPECT_EQ(buffer.error(), "no memory type fits") << c.name;
        // The count is not reset between cases, so zero here covers the earlier ones as well.
        EXPECT_EQ(vulkan.calls_of("vkAllocateMemory"), 0u) << c.name;
        EXPECT_TRUE(vulkan.live_objects().empty()) << c.name;
    }
}

// Each maker is run once per driver call that can fail, with that call armed to fail, and has to
// undo whatever the earlier calls created.
TEST_F(VulkanObjects, FailureAtAnyStepLeavesNothingBehind) {
    // The makers return their error text and keep no object, so what is still alive after a case
    // was left behind by the failing path itself. One signature lets buffers, images and cubes
    // share the table.
    auto buffer = [&] { return error_of(create_buffer(device(), 256, storage, false)); };
    auto image = [&] {
        return error_of(
            create_image(device(), commands, 64, 32, 1, VK_FORMAT_R8G8B8A8_UNORM, sampled, VK_IMAGE_ASPECT_COLOR_BIT));
    };
    auto cube = [&] { return error_of(create_cube_image(device(), commands, 16, 1, sampled)); };
    struct Case {
        std::function<std::string()> make;
        const char* function;
        std::string error;
    };
    const std::string lost = "a device memory allocation has failed";
    // Rows follow the order of the calls within a maker: the object, its memory, the binding, then
    // the mapping or the view. The later the failing row, the more there is to release. Cube
    // images have their own texts except for the allocation, which shares the one used by buffers
    // and images.
    const Case cases[] = {
        {buffer, "vkCreateBuffer", "could not create a buffer, " + lost},
        {buffer, "vkAllocateMemory", "could not allocate memory, " + lost},
        {buffer, "vkBindBufferMemory", "could not bind buffer memory, " + lost},
        {buffer, "vkMapMemory", "could not map memory, " + lost},
        {image, "vkCreateImage", "could not create an image, " + lost},
        {image, "vkAllocateMemory", "could not allocate memory, " + lost},
        {image, "vkBindImageMemory", "could not bind image memory, " + lost},
        {image, "vkCreateImageView", "could not create an image view, " + lost},
        {cube, "vkCreateImage", "could not create a cube image, " + lost},
        {cube, "vkBindImageMemory", "could not bind cube image memory, " + lost},
        {cube, "vkCreateImageView", "could not create a cube image view, " + lost},
    };
    for (const Case& c : cases) {
        vulkan.events.clear();
        vulkan.fail(c.function, VK_ERROR_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(c.make(), c.error) << c.function;
        EXPECT_TRUE(vulkan.live_objects().empty()) << c.function;
        // The counter runs over all the cases. The layout transition has to be recorded after the
        // last step that can fail, since a barrier recorded earlier would leave the command buffer
        // naming an image that is destroyed again.
        EXPECT_EQ(vulkan.barriers, 0u) << "a half-made image records no transition";
    }
}

// The create info the driver received is compared field by field, then the order of destruction is
// read from the event record.
TEST_F(VulkanObjects, ImageIsMadeWholeAndMovedToGeneralOnce) {
    auto image = create_image(device(), commands, 240, 400, 3, VK_FORMAT_R8G8B8A8_UNORM, sampled,
                              VK_IMAGE_ASPECT_COLOR_BIT);
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(vulkan.images.size(), 1u);
    const VkImageCreateInfo& asked = vulkan.images[0];
    EXPECT_EQ(asked.extent.width, 240u);
    EXPECT_EQ(asked.extent.height, 400u);
    EXPECT_EQ(asked.mipLevels, 3u);
    EXPECT_EQ(asked.arrayLayers, 1u);
    EXPECT_EQ(asked.initialLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(asked.tiling, VK_IMAGE_TILING_OPTIMAL);
    EXPECT_EQ(vulkan.barriers, 1u);
    // Checked before the cube is made, whose own allocation would add a second entry.
    EXPECT_EQ(vulkan.allocated_types, std::vector<std::uint32_t>{0});  // device-local

    // A cube takes one side length and no format: the six layers, the cube flag and the RGBA8
    // format are filled in by the function.
    auto cube = create_cube_image(device(), commands, 8, 4, sampled);
    ASSERT_TRUE(cube) << cube.error();
    EXPECT_EQ(vulkan.images[1].arrayLayers, 6u);
    EXPECT_EQ(vulkan.images[1].flags, VkImageCreateFlags{VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT});
    EXPECT_EQ(vulkan.images[1].format, VK_FORMAT_R8G8B8A8_UNORM);
    // Dropped: view, image, memory.
    const std::size_t before = vulkan.events.size();
    // Assigning an error destroys the held image while the cube stays alive, so the events after
    // the remembered position belong to the image alone. A view refers to its image and the image
    // to its memory, hence this order of release.
    image = std::unexpected(std::string{});
    std::vector<std::string> dropped(vulkan.events.begin() + before, vulkan.events.end());
    // Asserted, since the three entries are indexed next.
    ASSERT_EQ(dropped.size(), 3u);
    EXPECT_TRUE(dropped[0].starts_with("destroy view"));
    EXPECT_TRUE(dropped[1].starts_with("destroy image"));
    EXPECT_TRUE(dropped[2].starts_with("free memory"));
}

// A refusal is the function's own check of the size against the GPU's limits, so the driver must
// have seen neither a create call nor any other event by the end of the table.
TEST_F(VulkanObjects, SizesTheGpuCannotTakeAreRefusedBeforeAnyCall) {
    vulkan.gpus[0].max_image_2d = 16384;
    vulkan.gpus[0].max_image_cube = 4096;
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t levels;
        const char* error;
    };
    // A full chain has floor(log2(longest side)) + 1 levels. An 8x8 image has 8, 4, 2 and 1, four
    // levels, so 5 is one too many; the 16384x1 image at the end has 15, counted from its long
    // side. 16385 is one above the limit set here, and a zero side is refused like one that is too
    // large.
    const Case cases[] = {
        {0, 240, 1, "could not create an image, 0x240 is outside what the GPU allows"},
        {240, 0, 1, "could not create an image, 240x0 is outside what the GPU allows"},
        {70000, 8, 1, "could not create an image, 70000x8 is outside what the GPU allows"},
        {16385, 16385, 1, "could not create an image, 16385x16385 is outside what the GPU allows"},
        {8, 8, 5, "could not create an image, 5 levels do not fit a 8x8 image"},
        {8, 8, 0, "could not create an image, 0 levels do not fit a 8x8 image"},
    };
    for (const Case& c : cases) {
        auto image = create_image(device(), commands, c.width, c.height, c.levels, VK_FORMAT_R8G8B8A8_UNORM, sampled,
                                  VK_IMAGE_ASPECT_COLOR_BIT);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error(), c.error);
    }
    // 4097 is well within the 2D limit of 16384, so the refusal shows that cubes are measured
    // against their own limit.
    auto cube = create_cube_image(device(), commands, 4097, 1, sampled);
    ASSERT_FALSE(cube);
    EXPECT_EQ(cube.error(), "could not create a cube image, 4097x4097 is outside what the GPU allows");
    // Both checks come before the image made at the end, which does reach the driver.
    EXPECT_EQ(vulkan.calls_of("vkCreateImage"), 0u);
    EXPECT_TRUE(vulkan.events.empty());
    // The largest allowed side and a full chain are made.
    EXPECT_TRUE(create_image(device(), commands, 16384, 1, 15, VK_FORMAT_R8G8B8A8_UNORM, sampled,
                             VK_IMAGE_ASPECT_COLOR_BIT));
}

TEST_F(VulkanObjects, ShaderBytesMustBeSpirvWords) {
    // The smallest module there can be, the five header words of SPIR-V: magic number, version
    // 1.0, generator, id bound and schema.
    const std::array<std::uint32_t, 5> module{0x07230203, 0x00010000, 0, 1, 0};
    const auto bytes = std::as_bytes(std::span(module));
    // An odd start: the stored module needs no alignment.
    std::array<std::byte, 24> shifted{};
    // Twenty bytes from offset 1 are not aligned for 32-bit reads, so the words have to be copied
    // out and not read through a cast pointer.
    std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
    auto words = spirv_words(std::span(shifted).subspan(1, bytes.size()));
    ASSERT_TRUE(words) << words.error();
    EXPECT_EQ(*words, std::vector<std::uint32_t>(module.begin(), module.end()));

    // 18 bytes are four words and two bytes over. Zero bytes would divide evenly, yet an empty
    // module is refused with the same text.
    EXPECT_EQ(spirv_words(bytes.first(18)).error(), "a SPIR-V module of 18 bytes is not a whole number of words");
    EXPECT_EQ(spirv_words({}).error(), "a SPIR-V module of 0 bytes is not a whole number of words");
    // The magic number with its bytes reversed, as in a module written in the other byte order.
    // Eight bytes pass the length check, so this reaches the check of the first word, and the
    // module is refused rather than swapped.
    const std::array<std::uint32_t, 2> text{0x03022307, 0};
    EXPECT_EQ(spirv_words(std::as_bytes(std::span(text))).error(),
              "a SPIR-V module starts with 0x03022307, not 0x07230203");

    // Six bytes fail the check of the words, which runs before the driver is asked. The call count
    // is read before the next creation, which does get as far as the driver.
    auto made = create_shader_module(device().device, bytes.first(6));
    ASSERT_FALSE(made);
    EXPECT_EQ(vulkan.calls_of("vkCreateShaderModule"), 0u);
    vulkan.fail("vkCreateShaderModule", VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(create_shader_module(device().device, bytes).error(),
              "could not create a shader module, a host memory allocation has failed");
}

// A program is built from four driver objects, and a failure at any of them must release the ones
// made before it.
TEST_F(VulkanObjects, ComputeProgramFailsAtEachStepWithItsText) {
    const std::array<std::uint32_t, 5> module{0x07230203, 0x00010000, 0, 1, 0};
    // Two storage images, then a storage buffer that may be left out: the first two bindings alone
    // also make a program.
    const std::array<VkDescriptorType, 3> bindings{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                                   VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    const auto make = [&](std::span<const VkDescriptorType> used) {
        return create_compute_program(device().device, VK_NULL_HANDLE, std::as_bytes(std::span(module)), used, 8);
    };
    // In order of creation, so a failure in the last row has a module, a set layout and a pipeline
    // layout to release.
    const std::pair<const char*, const char*> cases[] = {
        {"vkCreateShaderModule", "could not create a shader module, "},
        {"vkCreateDescriptorSetLayout", "could not create a descriptor set layout, "},
        {"vkCreatePipelineLayout", "could not create a pipeline layout, "},
        {"vkCreateComputePipelines", "could not create a pipeline, "},
    };
    for (const auto& [function, text] : cases) {
        vulkan.fail(function, VK_ERROR_DEVICE_LOST);
        auto program = make(bindings);
        ASSERT_FALSE(program) << function;
        EXPECT_EQ(program.error(), std::string(text) + "the logical or physical device has been lost") << function;
        EXPECT_TRUE(vulkan.live_objects().empty()) << function;
    }
    // The failure armed last was used up in the loop, so this succeeds, and the temporary program
    // is gone by the end of the statement. That is why nothing may be alive below.
    EXPECT_TRUE(make(std::span(bindings).first(2)));
    EXPECT_EQ(make(std::span(bindings).first(1)).error(), "a compute program takes two or three bindings, not 1");
    EXPECT_TRUE(vulkan.live_objects().empty());
}

}  // namespace
