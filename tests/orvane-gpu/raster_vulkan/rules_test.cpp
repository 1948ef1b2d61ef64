// The rules that shape a Vulkan rasterizer apart from its device objects:
// the drawing scale, the texture memory budget and picture limit, where
// vertices are shaded and whether depth surfaces are blitted; and the
// pipeline cache's file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane_gpu/raster/vulkan/pipeline_cache.h"
#include "orvane_gpu/raster/vulkan/rasterizer.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::raster::vulkan;

// 64-bit units, since a product such as 64 * gib is 2^36 and would not fit 32 bits.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// The expected scale is the smallest of the request, the number of 1024-pixel sides that fit the
// largest image, and 8, but at least 1.
TEST(VulkanRules, ScaleFollowsTheRequestTheLargestImageAndTheBlits) {
    struct Case {
        std::uint32_t requested;
        std::uint32_t max_image_2d;
        bool color_blits;
        std::uint32_t scale;
    };
    // Worked through: 12 requested at 16384 has room for 16 sides and is held at 8; 4 at 2047 gets
    // 2047 / 1024 = 1; 5 at 1023 comes to 0 and is raised to 1. Without colour blits the result is
    // 1 although 8192 has room for the 4 asked for.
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

// Describes heaps alone and leaves the memory types empty, so a budget that looked at types would
// find none. The list may hold at most VK_MAX_MEMORY_HEAPS entries.
VkPhysicalDeviceMemoryProperties heaps(std::vector<VkMemoryHeap> list) {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = static_cast<std::uint32_t>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) memory.memoryHeaps[i] = list[i];
    return memory;
}

// The discrete budget is half the heap up to 4 GiB, the integrated one a quarter up to 2 GiB.
TEST(VulkanRules, BudgetIsAShareOfTheLargestDeviceLocalHeap) {
    constexpr VkMemoryHeapFlags local = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
    struct Case {
        const char* name;
        VkPhysicalDeviceMemoryProperties memory;
        std::uint64_t discrete;
        std::uint64_t integrated;
    };
    // 6 GiB gives 3 GiB, or 1.5 GiB when integrated, written 3 * gib / 2 to stay in whole numbers.
    // 16 GiB would give 8 and 4, so both caps apply. Without a device-local heap, fixed amounts of
    // 512 and 256 MiB are used, however large the other heaps are.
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
        // A CPU device such as lavapipe gets the discrete share; of the types tried, the
        // integrated one alone gets less.
        EXPECT_EQ(texture_memory_budget(c.memory, VK_PHYSICAL_DEVICE_TYPE_CPU), c.discrete) << c.name;
        EXPECT_EQ(texture_memory_budget(c.memory, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU), c.integrated) << c.name;
    }
}

TEST(VulkanRules, PictureLimitIsHalfTheAllocationsUpTo4096) {
    // Whole-number halves: 8191 gives 4095, and 8192 is the first to reach the cap. A single
    // allocation gives a limit of 0, and the largest 32-bit count still ends at 4096.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {4096, 2048}, {8191, 4095}, {8192, 4096}, {4294967295u, 4096}, {1, 0}, {0, 0}};
    for (const auto& [allocations, limit] : cases) EXPECT_EQ(texture_limit_for(allocations), limit) << allocations;
}

// The two flags are explicit requests and the device type decides when neither is set.
TEST(VulkanRules, CpuShadersWinAndIntegratedGpusShadeOnTheCpu) {
    struct Case {
        bool cpu;
        bool gpu;
        VkPhysicalDeviceType type;
        bool on_gpu;
    };
    // The first row has both requests set and the CPU wins. The third shows a request for the GPU
    // overriding the default of an integrated device. In the last four rows nothing is requested,
    // and of the four types tried there only the integrated one shades on the CPU.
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

// Blitting needs both format features, as source and as destination, and the variable can only
// take the permission away.
TEST(VulkanRules, OnlyExactlyZeroRefusesDepthBlits) {
    constexpr VkFormatFeatureFlags both = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    struct Case {
        VkFormatFeatureFlags features;
        // Nullopt is a variable that is not set, which is different from one set to nothing; both
        // leave blits allowed.
        std::optional<std::string> variable;
        bool allowed;
    };
    // The value is compared as text: "00" is zero as a number, yet it does not refuse. The last
    // two rows lack one feature each and are refused with no variable set.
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


// ---- The pipeline cache's file ----

struct CacheFolder {
    // The folder has to be declared first, because xdg reads its path while the members are
    // initialised in order. They are destroyed in reverse, so the folder outlives both variables.
    testkit::TempDir folder;
    // Unset so that a machine which defines it cannot draw the cache away from the temporary
    // folder.
    testkit::ScopedEnv windows{"LOCALAPPDATA", std::nullopt};
    testkit::ScopedEnv xdg{"XDG_CACHE_HOME", folder.path().string()};
};

// The sixteen UUID bytes all differ, 0 to 45 in steps of 3, so a UUID read from the wrong offset
// does not match by chance.
VkPhysicalDeviceProperties a_device() {
    VkPhysicalDeviceProperties device{};
    device.vendorID = 0x10005;
    device.deviceID = 7;
    for (std::uint32_t i = 0; i < VK_UUID_SIZE; ++i) device.pipelineCacheUUID[i] = static_cast<std::uint8_t>(i * 3);
    return device;
}

// Builds the header Vulkan defines for version one of pipeline cache data: its length of 32, the
// version, vendor and device, then the UUID. Bytes after it stay zero. A size below 32 would let
// the copies run past the vector.
std::vector<std::byte> header_for(const VkPhysicalDeviceProperties& device, std::size_t size = 32) {
    std::vector<std::byte> bytes(size);
    const std::uint32_t words[4] = {32, VK_PIPELINE_CACHE_HEADER_VERSION_ONE, device.vendorID, device.deviceID};
    std::memcpy(bytes.data(), words, sizeof(words));
    // The four words before it fill bytes 0 to 15, so the UUID starts at 16 and ends the header at
    // 32.
    std::memcpy(bytes.data() + 16, device.pipelineCacheUUID, VK_UUID_SIZE);
    return bytes;
}

void write_bytes(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed when the statement ends and can
    // be read at once. A file already there is replaced.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

TEST(VulkanPipelineCache, EachGameHasItsFileAndTheSharedOneGoes) {
    CacheFolder cache;
    testkit::LogCapture log("debug");
    // The name is the id as sixteen upper-case hexadecimal digits, leading zeros kept.
    auto path = pipeline_cache_path(0x0004000000F1A200);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, cache.folder / "orvane/pipelines/0004000000F1A200.bin");
    EXPECT_FALSE(std::filesystem::exists(cache.folder / "orvane"));  // no folder made here
    // The old shared file lies beside the pipelines folder. Asking for any game's path is what
    // removes it, so the second call uses another id and its result matters less than this side
    // effect.
    const auto old = cache.folder.write("orvane/pipelines.bin", "old");
    EXPECT_TRUE(pipeline_cache_path(0x2A));
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(log.contains(fmt::format("removed {}, each game keeps its own pipelines now", old.string())));
    // Without any such folder, no file.
    testkit::ScopedEnv no_xdg("XDG_CACHE_HOME", "");
    // HOME has to go as well, because the XDG convention falls back to a folder below it.
    // LOCALAPPDATA is already unset by the CacheFolder.
    testkit::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(pipeline_cache_path(0x2A));
}

// The limit is inclusive: a file of exactly that size is read and fits the device, one byte more
// and it is deleted and reported as absent.
TEST(VulkanPipelineCache, FilesAboveTheLimitAreDeleted) {
    testkit::TempDir folder;
    const auto path = folder / "cache.bin";
    const VkPhysicalDeviceProperties device = a_device();
    write_bytes(path, header_for(device, pipeline_cache_limit));
    auto read = read_pipeline_cache(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), pipeline_cache_limit);
    EXPECT_TRUE(pipeline_cache_fits(*read, device));
    write_bytes(path, header_for(device, pipeline_cache_limit + 1));
    // Opened after the accepted read, so the message found below comes from the oversized file.
    testkit::LogCapture log("info");
    EXPECT_FALSE(read_pipeline_cache(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(log.contains(fmt::format("the 64 MB of pipelines in {} are compiled again", path.string())));
    // A missing file gives the same empty answer as a deleted one, so callers have one case to
    // handle.
    EXPECT_FALSE(read_pipeline_cache(folder / "absent.bin"));
}

TEST(VulkanPipelineCache, OnlyAHeaderOfThisDeviceIsHandedOn) {
    const VkPhysicalDeviceProperties device = a_device();
    // The bytes after the header are not judged: here they are 968 zeros.
    EXPECT_TRUE(pipeline_cache_fits(header_for(device, 1000), device));
    // Ten bytes end inside the vendor id, so the length has to be checked before any field is
    // read.
    std::vector<std::byte> truncated = header_for(device);
    truncated.resize(10);
    VkPhysicalDeviceProperties other = device;
    other.deviceID = 8;
    VkPhysicalDeviceProperties other_uuid = device;
    // One bit of the last UUID byte, which a comparison stopping short of all sixteen would miss.
    other_uuid.pipelineCacheUUID[15] ^= 1;
    std::vector<std::byte> random_bytes(4096);
    // A fixed seed gives the same noise on each run.
    std::mt19937 random(115);
    for (std::byte& b : random_bytes) b = static_cast<std::byte>(random());
    std::vector<std::byte> long_header = header_for(device);
    // The low byte of the first word: a header length of 33 instead of 32. The next case changes
    // the version in the second word the same way.
    long_header[0] = std::byte{33};
    std::vector<std::byte> version_two = header_for(device);
    version_two[4] = std::byte{2};
    const std::vector<std::byte> refused[] = {truncated, header_for(other), header_for(other_uuid), random_bytes,
                                              long_header, version_two, {}};
    for (std::size_t i = 0; i < std::size(refused); ++i) EXPECT_FALSE(pipeline_cache_fits(refused[i], device)) << i;
}

// The driver's bytes, 1 MiB behind a header, as a fake vkGetPipelineCacheData
// answers them.
std::vector<std::byte>& driver_bytes() {
    // Built once and shared, so the fake driver's answer and the test's expectation are the same
    // bytes.
    static std::vector<std::byte> bytes = [] {
        std::vector<std::byte> b = header_for(a_device(), 1 << 20);
        for (std::size_t i = 32; i < b.size(); ++i) b[i] = static_cast<std::byte>(i * 7);
        return b;
    }();
    return bytes;
}

// Follows Vulkan's two-call pattern: without a buffer it reports the size, with one it fills it
// and reports how much was written.
VKAPI_ATTR VkResult VKAPI_CALL cache_data(VkDevice, VkPipelineCache, std::size_t* size, void* data) {
    const auto& bytes = driver_bytes();
    if (data == nullptr) {
        *size = bytes.size();
        return VK_SUCCESS;
    }
    // Never more than the caller has room for. A short buffer gets a truncated copy and
    // VK_INCOMPLETE, as the real function does.
    const std::size_t n = std::min(*size, bytes.size());
    std::memcpy(data, bytes.data(), n);
    *size = n;
    return n < bytes.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL no_cache_data(VkDevice, VkPipelineCache, std::size_t*, void*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// One save that works, one that cannot put its file in place and one that gets no data from the
// driver, checked in turn for what they leave on disk.
TEST(VulkanPipelineCache, SavesGoThroughAFileOfTheProcessAndLeaveNoneBehind) {
    CacheFolder cache;
    // All the other entries stay null, so a save that called any other device function would crash
    // here. The null device and cache handles suffice because the fakes ignore them.
    VolkDeviceTable functions{};
    functions.vkGetPipelineCacheData = cache_data;
    // No folder exists yet at this point, so the save has to create it.
    const auto path = *pipeline_cache_path(0x0004000000F1A200);
    testkit::LogCapture log("debug");
    save_pipeline_cache(functions, VK_NULL_HANDLE, VK_NULL_HANDLE, path);
    auto saved = read_pipeline_cache(path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, driver_bytes());
    EXPECT_TRUE(log.contains(fmt::format("kept 1024 KB of pipelines in {}", path.string())));
    // Counts the entries with the temporary extension beside the cache file. Each comparison adds
    // 0 or 1.
    auto leftovers = [&] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
            n += entry.path().extension() == ".partial";
        return n;
    };
    EXPECT_EQ(leftovers(), 0u);
    // A folder where the file should be: the save fails, and its temporary
    // file goes.
    std::filesystem::remove(path);
    // The regular file was removed first, since no directory could be made in its place. The inner
    // folder keeps the directory from being empty, so a file cannot be renamed over it.
    std::filesystem::create_directories(path / "in the way");
    save_pipeline_cache(functions, VK_NULL_HANDLE, VK_NULL_HANDLE, path);
    // The text is checked up to the comma, as the system's reason after it varies.
    EXPECT_TRUE(log.contains(fmt::format("could not save the pipeline cache to {}, ", path.string())));
    EXPECT_EQ(leftovers(), 0u);
    // The driver's failure ends the save before any file.
    functions.vkGetPipelineCacheData = no_cache_data;
    // A different id, whose file was never written, so its absence afterwards shows that the
    // failed save created nothing.
    const auto other = *pipeline_cache_path(1);
    save_pipeline_cache(functions, VK_NULL_HANDLE, VK_NULL_HANDLE, other);
    EXPECT_TRUE(log.contains("could not read the pipeline cache, "));
    EXPECT_FALSE(std::filesystem::exists(other));
}

}  // namespace
