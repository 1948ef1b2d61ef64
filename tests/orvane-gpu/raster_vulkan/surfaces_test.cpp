// Surfaces, write-back and draw recording on the fake driver, over a real
// machine's memory: which surface a buffer finds, what a reload skips,
// how write-back merges with the CPU's bytes, and which commands a draw
// records. The fake GPU's images read back as zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "../gpu_fixture.h"
#include "fake_rasterizer.h"
#include "orvane_core/front_end.h"
#include "orvane_core/memory/memory.h"
#include "orvane_core/memory/watch.h"
#include "orvane_gpu/raster/vulkan/write_back.h"
#include "testkit/counting_allocator.h"

namespace {

using namespace raster_vulkan_test;
using orvane_gpu::ColorFormat;

// Tests surface lookup, loading, write-back and draw recording against a fake Vulkan driver,
// judging by the events and calls it logged and by the bytes in guest memory. A test usually loads
// surfaces with load, which yields an index valid in both surface_objects and surfaces, marks rows
// as drawn, then triggers a write-back or records draws. Event checks take the length of
// vulkan.events first, so that setup commands aren't counted. Loads are skipped while a surface
// still counts as loaded, so next_batch must come between two loads that should compare contents.
class VulkanSurfaces : public FakeRasterizer {
protected:
    void SetUp() override {
        FakeRasterizer::SetUp();
        r = build();
        // A fatal failure in SetUp keeps the test body from running, so tests may use r without
        // checking it.
        ASSERT_TRUE(r);
        base = f.machine.kernel.linear_base;
        // The buffers that tests load start at offset 0x20000 at the highest and take 4096 bytes
        // at most, so they fit in this range. A test with larger offsets must widen it.
        f.map_linear(0, 0x100000);
    }

    // The address the guest's CPU uses. The same byte's physical address is fcram(offset), and
    // helpers must pick the right one of the two.
    std::uint32_t at(std::uint32_t offset) const { return base + offset; }

    // The generator and seed are fixed, so a run always sees the same bytes. Mostly nonzero input
    // lets a test tell old memory from the fake GPU's zeros.
    void put_random(std::uint32_t offset, std::size_t size, std::uint32_t seed) {
        std::mt19937 random(seed);
        std::vector<std::uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        f.put(gpu_test::GpuFixture::fcram(offset), bytes);
    }
    std::vector<std::uint8_t> guest(std::uint32_t offset, std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        f.memory.read_bytes(at(offset), bytes);
        return bytes;
    }
    // A CPU store the page generations see.
    void cpu_write(std::uint32_t offset, std::uint8_t value) {
        f.memory.write_bytes(at(offset), std::span(&value, 1));
        // The store goes by the CPU's address but the note by the physical one. Without the note
        // the page's generation would stay the same, and a later load could take the buffer for
        // unchanged without reading it.
        f.memory.note_physical_write(gpu_test::GpuFixture::fcram(offset), 1);
    }

    std::size_t load(std::uint32_t offset, std::uint32_t width, std::uint32_t height, SurfaceKind kind,
                     bool tiled = true) {
        auto loaded = load_surface_from_memory(*r, f.memory, at(offset), width, height, kind, tiled, std::nullopt);
        // The message is only evaluated when the expectation fails, so error() isn't called on a
        // successful result.
        EXPECT_TRUE(loaded) << loaded.error();
        // A failed load still returns 0 and the test goes on, so later failures in the same test
        // may only follow from this one.
        return loaded ? *loaded : 0;
    }

    // Matches by prefix: "record vkCmdSetColorBlend" counts both the enable and the equation
    // command. Use recorded where one name begins another.
    std::size_t count(std::string_view prefix, std::size_t first) const { return events(prefix, first).size(); }
    // A batch submitted, so that nothing counts as loaded.
    void next_batch() {
        // An ASSERT in a helper only leaves the helper, so a failure here is reported but the
        // calling test continues.
        ASSERT_TRUE(begin_batch(*r));
        ASSERT_TRUE(submit_batch(*r));
    }
    // Recorded commands of exactly this name.
    std::size_t recorded(std::string_view name, std::size_t first) const {
        // Events carry their arguments after a space. Accepting only the bare name or the name and
        // a space keeps vkCmdCopyImage from also counting vkCmdCopyImageToBuffer.
        const std::string bare = "record " + std::string(name);
        std::size_t n = 0;
        for (const std::string& event : events(bare, first))
            if (event == bare || event.starts_with(bare + " ")) n += 1;
        return n;
    }
    // The sum over every driver function, so an unchanged total shows that no call at all was
    // made, recorded or not.
    std::size_t all_calls() const {
        std::size_t n = 0;
        for (const auto& [name, calls] : vulkan.calls) n += calls;
        return n;
    }

    gpu_test::GpuFixture f;
    // Declared after f and therefore destroyed before it, while the machine still exists. A test
    // that moves it into f.gpu must take it back to keep that order.
    std::unique_ptr<VulkanRasterizer> r;
    std::uint32_t base = 0;
};

// A surface record alone, for the lookups that need no image.
struct Spec {
    std::uint32_t address = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    SurfaceKind kind;
    // Rows from the first up to but not including the second; no value means nothing was drawn.
    std::optional<RowRange> drawn;
    bool tiled = true;
};

// Fills only what the lookups read. There is no image and no matching entry in surfaces, so such a
// record can't be loaded or drawn to.
VulkanSurface record(const Spec& spec) {
    VulkanSurface s;
    s.address = spec.address;
    s.width = spec.width;
    s.height = spec.height;
    s.kind = spec.kind;
    s.tiled = spec.tiled;
    s.drawn_rows = spec.drawn;
    return s;
}

VulkanSurface record(std::uint32_t address, std::uint32_t width, std::uint32_t height, SurfaceKind kind,
                     std::optional<RowRange> drawn = std::nullopt, bool tiled = true) {
    return record(Spec{address, width, height, kind, drawn, tiled});
}

// Gives the plain description instead of the surface, so that the case tables can list it in
// braces and copy it.
Spec spec(std::uint32_t address, std::uint32_t width, std::uint32_t height, SurfaceKind kind,
          std::optional<RowRange> drawn = std::nullopt, bool tiled = true) {
    return Spec{address, width, height, kind, drawn, tiled};
}

// A match needs a tiled surface of the same width and a fitting format, starting at the query's
// address or whole tile rows before it.
TEST_F(VulkanSurfaces, BuffersFindTheTiledSurfaceThatHoldsTheirRows) {
    constexpr std::uint32_t a = 0x1F000000;
    struct Case {
        const char* name;
        std::vector<Spec> surfaces;
        SurfaceQuery query;
        // The index in surfaces and the surface row where the query begins; no value means that no
        // surface may be used.
        std::optional<std::pair<std::size_t, std::uint32_t>> found;
    };
    // 2048 bytes. Tiles are 8 rows high, so only multiples of this are row starts in tiled memory:
    // a + 2048 is row 8, a + 256 lies inside the first tile row, and a + 8 * 2048 is already the
    // end of 64 rows.
    const std::uint32_t tile_row4 = 4 * 64 * 8;  // 8 rows of a 64-wide Rgba8 buffer
    // Several candidates are ranked: holding every row asked for comes first, then having drawn
    // rows that meet the query, and between equals the later entry wins. So for 48 rows an undrawn
    // 64-row surface beats a 32-row one drawn in rows 0 to 8, but for 32 rows a 64-row surface
    // drawn in rows 0 to 16 beats an undrawn 128-row one.
    const Case cases[] = {
        {"Rgba8 over 24-bit depth with stencil", {spec(a, 64, 64, depth_kind(4))}, {a, 64, 64, ColorFormat::Rgba8},
         std::pair{std::size_t{0}, 0u}},
        {"Rgb8 over 24-bit depth", {spec(a, 64, 64, depth_kind(3))}, {a, 64, 64, ColorFormat::Rgb8},
         std::pair{std::size_t{0}, 0u}},
        {"Rgb565 never over depth", {spec(a, 64, 64, depth_kind(2))}, {a, 64, 64, ColorFormat::Rgb565}, std::nullopt},
        {"Rgba8 not over 24-bit depth", {spec(a, 64, 64, depth_kind(3))}, {a, 64, 64, ColorFormat::Rgba8},
         std::nullopt},
        {"another format", {spec(a, 64, 64, color_kind(ColorFormat::Rgb8))}, {a, 64, 64, ColorFormat::Rgba8},
         std::nullopt},
        {"another width", {spec(a, 64, 64, color_kind(ColorFormat::Rgba8))}, {a, 32, 64, ColorFormat::Rgba8},
         std::nullopt},
        {"linear surfaces are not render targets",
         {spec(a, 64, 64, color_kind(ColorFormat::Rgba8), std::nullopt, false)},
         {a, 64, 64, ColorFormat::Rgba8},
         std::nullopt},
        {"a taller colour query still finds it", {spec(a, 64, 32, color_kind(ColorFormat::Rgba8))},
         {a, 64, 64, ColorFormat::Rgba8}, std::pair{std::size_t{0}, 0u}},
        {"a depth surface must hold every row", {spec(a, 64, 32, depth_kind(4))}, {a, 64, 64, ColorFormat::Rgba8},
         std::nullopt},
        {"one tile row in", {spec(a, 64, 64, color_kind(ColorFormat::Rgba8))},
         {a + tile_row4, 64, 32, ColorFormat::Rgba8}, std::pair{std::size_t{0}, 8u}},
        {"one row, not a tile row, in", {spec(a, 64, 64, color_kind(ColorFormat::Rgba8))},
         {a + 4 * 64, 64, 32, ColorFormat::Rgba8}, std::nullopt},
        {"before the start", {spec(a, 64, 64, color_kind(ColorFormat::Rgba8))},
         {a - tile_row4, 64, 32, ColorFormat::Rgba8}, std::nullopt},
        {"past the last row", {spec(a, 64, 64, color_kind(ColorFormat::Rgba8))},
         {a + 8 * tile_row4, 64, 8, ColorFormat::Rgba8}, std::nullopt},
        {"equal keys: the later one",
         {spec(a, 64, 64, color_kind(ColorFormat::Rgba8)), spec(a, 64, 64, color_kind(ColorFormat::Rgba8))},
         {a, 64, 64, ColorFormat::Rgba8},
         std::pair{std::size_t{1}, 0u}},
        {"holding every row beats drawn rows",
         {spec(a, 64, 64, color_kind(ColorFormat::Rgba8)),
          spec(a, 64, 32, color_kind(ColorFormat::Rgba8), RowRange{0, 8})},
         {a, 64, 48, ColorFormat::Rgba8},
         std::pair{std::size_t{0}, 0u}},
        {"drawn rows meeting the query beat a taller surface",
         {spec(a, 64, 64, color_kind(ColorFormat::Rgba8), RowRange{0, 16}),
          spec(a, 64, 128, color_kind(ColorFormat::Rgba8))},
         {a, 64, 32, ColorFormat::Rgba8},
         std::pair{std::size_t{0}, 0u}},
        {"drawn rows away from the query count for nothing",
         {spec(a, 64, 64, color_kind(ColorFormat::Rgba8), RowRange{40, 64}),
          spec(a, 64, 128, color_kind(ColorFormat::Rgba8))},
         {a, 64, 32, ColorFormat::Rgba8},
         std::pair{std::size_t{1}, 0u}},
        {"width 0 finds nothing", {spec(a, 64, 64, color_kind(ColorFormat::Rgba8))}, {a, 0, 64, ColorFormat::Rgba8},
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Expected indices count from 0 in each case, so the last case's records must go first.
        r->surface_objects.clear();
        for (const Spec& s : c.surfaces) r->surface_objects.push_back(record(s));
        EXPECT_EQ(find_surface(*r, c.query), c.found) << c.name;
    }
    // These records have no partner in surfaces, so they must not outlive the test body.
    r->surface_objects.clear();
}

// A buffer whose pixels are all the same is remembered as one fill pattern with an empty shadow,
// any other as a full copy of its bytes. Here the buffer is 4 * 2 * 3 = 24 bytes.
TEST_F(VulkanSurfaces, KnownContentsCompareWithTheShadowOrThePattern) {
    VulkanSurface s = record(0, 4, 2, color_kind(ColorFormat::Rgb8));
    const std::vector<std::uint8_t> pattern{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
    remember_contents(s, pattern);
    ASSERT_TRUE(s.fill_pattern);
    EXPECT_TRUE(s.shadow.empty());
    EXPECT_TRUE(matches_known_contents(s, 0, 24, pattern));
    EXPECT_TRUE(matches_known_contents(s, 5, 5, {}));  // an empty range
    // The pattern is compared from its first byte whatever the start.
    EXPECT_TRUE(matches_known_contents(s, 3, 9, std::span(pattern).first(6)));
    // These are the surface's own bytes 1 to 6, yet they fail: the comparison starts at the
    // pattern's first byte, so 2 meets 1. With a pattern, ranges have to start on a pixel.
    EXPECT_FALSE(matches_known_contents(s, 1, 7, std::span(pattern).subspan(1, 6)));
    EXPECT_FALSE(matches_known_contents(s, 0, 27, std::vector<std::uint8_t>(27, 1)));  // past the buffer
    // The bytes given must cover the range exactly; 23 bytes for a range of 24 don't match, even
    // though each of them is right.
    EXPECT_FALSE(matches_known_contents(s, 0, 24, std::span(pattern).first(23)));

    // Writes the pattern out as all 24 bytes and drops it, which is needed before single bytes may
    // differ from pixel to pixel.
    std::vector<std::uint8_t>& shadow = expand_known_contents(s);
    EXPECT_EQ(shadow, pattern);
    EXPECT_FALSE(s.fill_pattern);

    std::vector<std::uint8_t> varied = pattern;
    // Only the very last byte differs, so the search for a pattern has to reach the end of the
    // buffer to reject it.
    varied[23] = 9;
    remember_contents(s, varied);
    EXPECT_FALSE(s.fill_pattern);
    EXPECT_EQ(s.shadow, varied);
    EXPECT_TRUE(matches_known_contents(s, 20, 24, std::span(varied).subspan(20)));
    EXPECT_FALSE(matches_known_contents(s, 0, 24, pattern));
    // A range that ends before it starts is refused, unlike the empty range 5 to 5 above.
    EXPECT_FALSE(matches_known_contents(s, 4, 2, {}));
    // A list of another length is never a pattern.
    remember_contents(s, std::span(pattern).first(12));
    EXPECT_FALSE(s.fill_pattern);
}

// A reload asks in order of cost: the page generations, then the bytes, and only a real difference
// costs an upload. The version rises once per upload.
TEST_F(VulkanSurfaces, AnUnchangedBufferIsNotUploadedAgain) {
    constexpr std::uint32_t width = 32, height = 16;
    std::vector<std::uint8_t> pattern(width * height * 3);
    // Each pixel is 0x40, 0x41, 0x42, so the load can remember a pattern instead of 1536 bytes.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(0x40 + i % 3);
    f.put(gpu_test::GpuFixture::fcram(0), pattern);
    const std::size_t s = load(0, width, height, color_kind(ColorFormat::Rgb8));
    VulkanSurface& surface = r->surface_objects[s];
    EXPECT_TRUE(surface.fill_pattern);
    EXPECT_TRUE(surface.memory_generation);
    EXPECT_EQ(surface.version, 1u);
    EXPECT_EQ(count("record vkCmdCopyBufferToImage", 0), 1u);

    // The next batch compares again; the page generations answer first.
    struct CountingMemory final : gpu_test::WatchedMemory {
        using WatchedMemory::WatchedMemory;
        // Counts the reads that go through this wrapper, so zero shows that the generations alone
        // settled the question.
        void on_read() override { reads += 1; }
        int reads = 0;
    } watched(f.memory);
    next_batch();
    EXPECT_FALSE(surface.loaded);
    ASSERT_TRUE(load_surface_from_memory(*r, watched, at(0), width, height, color_kind(ColorFormat::Rgb8), true,
                                         std::nullopt));
    EXPECT_EQ(watched.reads, 0);
    EXPECT_EQ(r->surface_objects[s].version, 1u);

    // A write that leaves the bytes as they were: compared, not uploaded.
    next_batch();
    // Byte 4 already holds 0x40 + 4 % 3 = 0x41, so only the page's generation changes.
    cpu_write(4, 0x41);
    ASSERT_TRUE(load_surface_from_memory(*r, watched, at(0), width, height, color_kind(ColorFormat::Rgb8), true,
                                         std::nullopt));
    EXPECT_GT(watched.reads, 0);
    EXPECT_EQ(r->surface_objects[s].version, 1u);

    // One that changes them uploads.
    next_batch();
    cpu_write(4, 0x99);
    const std::size_t again = load(0, width, height, color_kind(ColorFormat::Rgb8));
    // The changed buffer goes into the surface it already had, not into a second one at the same
    // address.
    EXPECT_EQ(again, s);
    EXPECT_EQ(r->surface_objects[s].version, 2u);
    EXPECT_FALSE(r->surface_objects[s].fill_pattern);
    EXPECT_EQ(count("record vkCmdCopyBufferToImage", 0), 2u);
}

// Sizes come from the guest, so they have to be refused before anything is allocated or any driver
// call is made.
TEST_F(VulkanSurfaces, GuestSizesTheGpuCannotHoldAreRefusedFirst) {
    struct Case {
        std::uint32_t address;
        std::uint32_t width;
        std::uint32_t height;
        const char* error;
    };
    // The last case has an ordinary size, but 64 * 64 * 4 = 16384 bytes from 0xFFFFF000 run past
    // the end of the 32-bit address space, where only 4096 are left.
    const Case cases[] = {
        {at(0), 0, 240, "the GPU can't hold a 0x240 buffer"},
        {at(0), 2048, 8, "the GPU can't hold a 2048x8 buffer"},
        {at(0), 8, 1025, "the GPU can't hold a 8x1025 buffer"},
        {0xFFFFF000, 64, 64, "the GPU can't hold a 64x64 buffer"},
    };
    for (const Case& c : cases) {
        const std::size_t events_before = vulkan.events.size();
        const std::size_t calls_before = all_calls();
        testkit::mark_allocations();
        auto loaded = load_surface_from_memory(*r, f.memory, c.address, c.width, c.height, depth_kind(4), true,
                                               std::nullopt);
        // Read before the expectations, because they may allocate too and would spoil the counts.
        const testkit::AllocationCounts counts = testkit::allocations_since_mark();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.error);
        // The smallest nonempty buffer here, 8x1025 at 4 bytes a pixel, would need 32800 bytes, so
        // an allocation made for its pixels would show up.
        EXPECT_LT(counts.largest, 256u) << "only the text";
        EXPECT_EQ(vulkan.events.size(), events_before);
        EXPECT_EQ(all_calls(), calls_before);
    }
    EXPECT_TRUE(r->surface_objects.empty());
    EXPECT_TRUE(r->surfaces.empty());
}

// Write-back compares guest memory with the shadow from the last load. Bytes that differ were
// changed by the CPU since then and are kept; the others take the GPU's value.
TEST_F(VulkanSurfaces, ACpuByteWrittenBeforeDrawingSurvivesTheWriteBack) {
    constexpr std::uint32_t width = 32, height = 32, size = width * height * 4;
    put_random(0, size, 7);
    const std::size_t s = load(0, width, height, color_kind(ColorFormat::Rgba8));
    cpu_write(100, 0x5A);  // no watch was registered yet
    mark_rows_drawn(*r, s, 0, height);
    EXPECT_TRUE(r->surfaces[s].drawing_pending);
    ASSERT_TRUE(write_back_range(*r, f.memory, at(0), size));
    const std::vector<std::uint8_t> bytes = guest(0, size);
    EXPECT_EQ(bytes[100], 0x5A);
    // The rest is the fake GPU's picture.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), size - 1);
    EXPECT_FALSE(r->surfaces[s].drawing_pending);
    EXPECT_EQ(r->surfaces_written_back, 1u);
    // The shadow holds the GPU's bytes, so the next load sees the CPU's
    // byte and uploads again.
    const std::uint64_t version = r->surface_objects[s].version;
    // Byte 100 is 0 in the shadow but 0x5A in memory. Had the shadow taken the merged bytes, this
    // load would find no difference and the image would never get the CPU's byte.
    load(0, width, height, color_kind(ColorFormat::Rgba8));
    EXPECT_EQ(r->surface_objects[s].version, version + 1);
}

// Reads and writes by the CPU differ: a read brings back only drawn depth, while a write to
// watched memory brings back drawn colour too.
TEST_F(VulkanSurfaces, CpuAccessesWriteBackWhatTheyMeet) {
    constexpr std::uint32_t width = 32, height = 32;
    const std::size_t color = load(0, width, height, color_kind(ColorFormat::Rgba8));
    // Far beyond the 4096 bytes of the colour surface, so that each access below meets one surface
    // only.
    const std::size_t depth = load(0x10000, width, height, depth_kind(4));
    mark_all_drawn(*r, color);
    mark_all_drawn(*r, depth);
    const int submits = vulkan.submits;
    // A read over colour rows triggers nothing.
    ASSERT_TRUE(r->write_back_for_cpu(f.memory, base, at(64), 16));
    EXPECT_EQ(r->surfaces_written_back, 0u);
    EXPECT_EQ(vulkan.submits, submits);
    EXPECT_TRUE(r->surfaces[color].drawing_pending);
    // One over depth rows writes the depth surface back.
    ASSERT_TRUE(r->write_back_for_cpu(f.memory, base, at(0x10000 + 64), 16));
    EXPECT_EQ(r->surfaces_written_back, 1u);
    EXPECT_FALSE(r->surfaces[depth].drawing_pending);
    EXPECT_EQ(vulkan.submits, submits + 1);

    // A watched CPU write over drawn colour rows writes the colour back
    // before the store lands.
    f.gpu.rasterizer = std::move(r);
    auto& held = static_cast<VulkanRasterizer&>(*f.gpu.rasterizer);
    auto& memory = f.machine.memory;
    memory.watch_hooks = orvane_core::machine_watch_hooks(f.machine);
    orvane_core::memory::take_overlapping_ranges(memory.write_watches, memory.write_pages, at(0), width * height * 4);
    orvane_core::memory::write_guest(memory, at(200), 4, 0xDEADBEEF);
    EXPECT_EQ(held.surfaces_written_back, 2u);
    EXPECT_FALSE(held.surfaces[color].drawing_pending);
    // The store's bytes stand, lowest first. If the write-back came after the store, it could put
    // the fake GPU's zeros over them.
    EXPECT_EQ(guest(200, 4), (std::vector<std::uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
    // Hooks go before the rasterizer is taken out of f.gpu, so that no store can call into an
    // empty slot.
    memory.watch_hooks.reset();
    r.reset(static_cast<VulkanRasterizer*>(f.gpu.rasterizer.release()));
}

// A fill over drawn rows is noted as one overwritten byte range and the write-back is put off. A
// single range is all a surface keeps, so a fill that doesn't touch it forces the drawing back to
// memory.
TEST_F(VulkanSurfaces, FillsOverDrawingAreKeptAsOverwrittenBytes) {
    constexpr std::uint32_t width = 32, height = 32, size = width * height * 4;
    put_random(0, size, 11);
    const std::size_t s = load(0, width, height, color_kind(ColorFormat::Rgba8));
    mark_all_drawn(*r, s);
    const int submits = vulkan.submits;

    // The first fill costs no GPU work.
    ASSERT_TRUE(r->write_back_ranges(f.memory, at(256), 128, 4));
    EXPECT_EQ(vulkan.submits, submits);
    // The end isn't included: 256 + 128 = 384. The next fill starts exactly there, so the two join
    // into 256 to 448.
    EXPECT_EQ(r->surface_objects[s].overwritten, (ByteRange{256, 384}));
    EXPECT_EQ(r->surfaces[s].excluded, (std::pair<std::uint32_t, std::uint32_t>{256, 384}));
    EXPECT_FALSE(r->surface_objects[s].loaded);
    // Touching it widens it.
    ASSERT_TRUE(r->write_back_ranges(f.memory, at(384), 64, 4));
    EXPECT_EQ(r->surface_objects[s].overwritten, (ByteRange{256, 448}));
    EXPECT_EQ(vulkan.submits, submits);

    // The CPU fills the range; a second fill apart from it writes the
    // drawing back, keeping the first fill's bytes.
    std::vector<std::uint8_t> filled(192, 0xAB);
    f.memory.write_bytes(at(256), filled);
    // One range from 256 to 2112 would also cover the drawn bytes between 448 and 2048 and lose
    // them, so the drawing is written back first.
    ASSERT_TRUE(r->write_back_ranges(f.memory, at(2048), 64, 4));
    EXPECT_EQ(vulkan.submits, submits + 1);
    const std::vector<std::uint8_t> bytes = guest(0, size);
    EXPECT_TRUE(std::all_of(bytes.begin() + 256, bytes.begin() + 448, [](std::uint8_t b) { return b == 0xAB; }));
    // This byte and byte 448 lie just outside the kept range on either side and have to come from
    // the image.
    EXPECT_EQ(bytes[255], 0);
    EXPECT_EQ(bytes[448], 0);
    const VulkanSurface& after = r->surface_objects[s];
    EXPECT_FALSE(after.drawn_rows);
    EXPECT_FALSE(after.overwritten);
    EXPECT_FALSE(after.loaded);
    // The fill is about to change memory again, so no contents are kept that a later load could
    // wrongly match.
    EXPECT_TRUE(after.shadow.empty());

    // A fill over a whole drawn surface writes nothing back.
    mark_all_drawn(*r, s);
    // All 4096 bytes are about to be replaced, so nothing drawn is worth reading back and no
    // submission is made.
    ASSERT_TRUE(r->write_back_ranges(f.memory, at(0), size, 4));
    EXPECT_EQ(vulkan.submits, submits + 1);
    EXPECT_EQ(r->surface_objects[s].overwritten, (ByteRange{0, size}));
}

TEST_F(VulkanSurfaces, TileRowsOfAFillAreFoundOnlyWhole) {
    const VulkanSurface s = record(0x1000, 16, 32, color_kind(ColorFormat::Rgb565));
    // 256 bytes for 8 rows of 16 two-byte pixels. The surface has 4 such tile rows, 1024 bytes in
    // all.
    const std::uint32_t tile_row = 8 * 16 * 2;
    EXPECT_EQ(filled_tile_rows(s, 0x1000 + tile_row, tile_row), (RowRange{8, 16}));
    // Starts 64 bytes early and is 64 bytes longer, so it still ends exactly after the first tile
    // row.
    EXPECT_EQ(filled_tile_rows(s, 0x1000 - 64, tile_row + 64), (RowRange{0, 8}));  // clipped to the surface
    EXPECT_FALSE(filled_tile_rows(s, 0x1000, 4 * tile_row));                    // the whole surface
    EXPECT_FALSE(filled_tile_rows(s, 0x1000 + 32, tile_row));                   // not on a tile row
    EXPECT_FALSE(filled_tile_rows(s, 0x1000 + 4 * tile_row, 64));               // past it
    // In a linear surface the same bytes are rows and not tiles, so a range that would give rows 0
    // to 8 when tiled gives nothing.
    EXPECT_FALSE(filled_tile_rows(record(0x1000, 16, 32, color_kind(ColorFormat::Rgb565), std::nullopt, false),
                                  0x1000, tile_row));
}

// The read-back holds depth words first and stencil bytes after them. The write-back turns them
// into 2, 3 or 4 bytes a pixel, lowest byte first, with stencil as the fourth.
TEST_F(VulkanSurfaces, DepthWritesBackInTheConsoleFormats) {
    // Depth words as the image gives them, then stencil bytes, image rows.
    struct Case {
        VkFormat format;
        std::uint32_t bytes;
        std::uint32_t word;
        std::uint8_t stencil;
        std::vector<std::uint8_t> written;
    };
    auto bits = [](float value) {
        std::uint32_t word = 0;
        std::memcpy(&word, &value, 4);
        return word;
    };
    // The top byte of a 24-bit depth word is ignored, as 0xAA is in the first case. With 2 bytes,
    // 0x800080 becomes 0x8000. Float depth is clamped and scaled to 24 bits: 0.5 gives 0x800000,
    // 1.5 gives 0xFFFFFF and -0.25 gives 0.
    const Case cases[] = {
        {VK_FORMAT_D24_UNORM_S8_UINT, 4, 0xAA123456, 0x7E, {0x56, 0x34, 0x12, 0x7E}},
        {VK_FORMAT_D24_UNORM_S8_UINT, 3, 0xFF123456, 0, {0x56, 0x34, 0x12}},
        {VK_FORMAT_D24_UNORM_S8_UINT, 2, 0xFFFFFF, 0, {0xFF, 0xFF}},
        {VK_FORMAT_D24_UNORM_S8_UINT, 2, 0x800080, 0, {0x00, 0x80}},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 3, bits(1.0f), 0, {0xFF, 0xFF, 0xFF}},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 3, bits(0.5f), 0, {0x00, 0x00, 0x80}},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 3, bits(1.5f), 0, {0xFF, 0xFF, 0xFF}},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 4, bits(-0.25f), 9, {0, 0, 0, 9}},
    };
    std::uint32_t offset = 0;
    for (const Case& c : cases) {
        // The conversion follows the rasterizer's depth format, so each case sets it before
        // writing.
        r->depth_format = c.format;
        r->surface_objects.push_back(record(at(offset), 8, 8, depth_kind(c.bytes), RowRange{0, 8}));
        // The two lists share their indices, so a record added to one needs an entry in the other.
        r->surfaces.push_back(orvane_gpu::Surface{});
        // 64 words of 4 bytes, then 64 stencil bytes from offset 256. Every pixel gets the same
        // value, so the order of the tiles doesn't matter to the check.
        std::vector<std::byte> pixels(64 * 5);
        for (std::size_t i = 0; i < 64; ++i) {
            std::memcpy(pixels.data() + i * 4, &c.word, 4);
            pixels[256 + i] = static_cast<std::byte>(c.stencil);
        }
        write_surface_to_memory(*r, f.memory, r->surface_objects.size() - 1, pixels);
        const std::vector<std::uint8_t> bytes = guest(offset, 64 * c.bytes);
        for (std::size_t i = 0; i < 64; ++i)
            ASSERT_TRUE(std::equal(c.written.begin(), c.written.end(), bytes.begin() + i * c.bytes))
                << c.bytes << " bytes, word " << std::hex << c.word << " at pixel " << std::dec << i;
        // A case writes at most 256 bytes, so no case can pass on what an earlier one left.
        offset += 0x1000;
    }
}

// A CPU-shaded draw into the colour and depth surfaces.
QueuedDraw a_draw(std::size_t color, std::size_t depth) {
    QueuedDraw draw;
    draw.color = color;
    draw.has_depth = true;
    draw.depth = depth;
    // A made-up handle that only has to be the same from draw to draw; the driver is fake, so no
    // pipeline is built.
    draw.pipeline = reinterpret_cast<VkPipeline>(std::uintptr_t{0x7700});
    draw.viewport = {0, 0, 32, 32, 0, 1};
    draw.scissor = {{0, 0}, {32, 32}};
    draw.depth_test = true;
    draw.depth_compare = VK_COMPARE_OP_LESS;
    draw.depth_write = true;
    draw.depth_writes_allowed = true;
    // Function 1, always, sits in bits 4 to 6. The write mask 0xFF, the reference 0x80 and the
    // compare mask 0xFF follow in one byte each.
    draw.stencil_test_word = 0x10 | (0xFFu << 8) | (0x80u << 16) | (0xFFu << 24);
    draw.count = 6;
    return draw;
}

// The rasterizer remembers what it has set in the current batch and leaves out commands that would
// repeat it. Only the vertex buffers and the draw itself are recorded each time.
TEST_F(VulkanSurfaces, ADrawSetsOnlyWhatChangedInItsBatch) {
    const std::size_t color = load(0, 32, 32, color_kind(ColorFormat::Rgba8));
    const std::size_t depth = load(0x10000, 32, 32, depth_kind(4));
    // The list below includes the blend and logic op commands of an extension, so the test means
    // nothing unless the device offers both.
    ASSERT_TRUE(r->dynamic_blend);
    ASSERT_TRUE(r->dynamic_logic_op);
    end_render_pass(*r);
    pipeline_barrier(*r);
    begin_rendering(*r, color, true, depth);
    const QueuedDraw draw = a_draw(color, depth);
    std::size_t mark = vulkan.events.size();
    record_draw(*r, draw);
    record_draw(*r, draw);
    const char* once[] = {"vkCmdBindPipeline",        "vkCmdSetViewport",          "vkCmdSetCullMode",
                          "vkCmdSetPrimitiveTopology", "vkCmdSetScissor",           "vkCmdSetDepthTestEnable",
                          "vkCmdSetDepthCompareOp",    "vkCmdSetDepthWriteEnable",  "vkCmdSetBlendConstants",
                          "vkCmdSetStencilTestEnable", "vkCmdSetStencilOp",         "vkCmdSetStencilWriteMask",
                          "vkCmdSetColorBlendEnableEXT", "vkCmdSetColorBlendEquationEXT", "vkCmdSetColorWriteMaskEXT",
                          "vkCmdSetLogicOpEnableEXT",  "vkCmdSetLogicOpEXT",        "vkCmdPushDescriptorSetKHR"};
    for (const char* name : once) EXPECT_EQ(recorded(name, mark), 1u) << name;
    EXPECT_EQ(recorded("vkCmdBindVertexBuffers", mark), 2u);
    // The first number is how many descriptors are written, the rest are their bindings.
    EXPECT_EQ(events("record vkCmdPushDescriptorSetKHR", mark),
              std::vector<std::string>{"record vkCmdPushDescriptorSetKHR 6 0 1 2 3 4 8"});
    EXPECT_EQ(events("record vkCmdDrawIndexed", mark),
              (std::vector<std::string>{"record vkCmdDrawIndexed 6", "record vkCmdDrawIndexed 6"}));
    EXPECT_EQ(r->current.counts.draws, 2u);

    // A new uniform block is the one descriptor written again.
    QueuedDraw next = draw;
    next.draw_offset = 1792;
    mark = vulkan.events.size();
    record_draw(*r, next);
    // One descriptor, at binding 3. The other five pushed earlier stay in force, so they needn't
    // be written again.
    EXPECT_EQ(events("record vkCmdPushDescriptorSetKHR", mark),
              std::vector<std::string>{"record vkCmdPushDescriptorSetKHR 1 3"});
    EXPECT_EQ(count("record vkCmdBindPipeline", mark), 0u);

    // After a submission everything is set again.
    ASSERT_TRUE(submit_batch(*r));
    ASSERT_TRUE(begin_batch(*r));
    // Vulkan state doesn't carry over to a new command buffer, nor does the render pass, so the
    // remembered state has to be forgotten with the submission. Otherwise the draw would run
    // without a pipeline or viewport.
    begin_rendering(*r, color, true, depth);
    mark = vulkan.events.size();
    record_draw(*r, next);
    for (const char* name : once) EXPECT_EQ(recorded(name, mark), 1u) << name;
}

TEST_F(VulkanSurfaces, StencilBlendAndLogicOpComeFromTheRegisterWords) {
    const std::size_t color = load(0, 32, 32, color_kind(ColorFormat::Rgba8));
    const std::size_t depth = load(0x10000, 32, 32, depth_kind(4));
    begin_rendering(*r, color, true, depth);
    QueuedDraw draw = a_draw(color, depth);
    draw.stencil_test = true;
    // Test word: function 5 (less or equal), write mask 0x3C, reference
    // 0x80, compare mask 0xF0; operations fail 1, depth-fail 2, pass 3.
    draw.stencil_test_word = 0x51 | (0x3Cu << 8) | (0x80u << 16) | (0xF0u << 24);
    draw.stencil_operation_word = 1 | (2u << 4) | (3u << 8);
    draw.depth_writes_allowed = false;
    std::size_t mark = vulkan.events.size();
    record_draw(*r, draw);
    // The operations come out as fail 1, pass 3, depth-fail 2, in Vulkan's order and not the
    // word's. The last 3 is VK_COMPARE_OP_LESS_OR_EQUAL. The write mask is 0 and not 0x3C because
    // depth_writes_allowed is off.
    EXPECT_EQ(events("record vkCmdSetStencil", mark),
              (std::vector<std::string>{"record vkCmdSetStencilTestEnable 1", "record vkCmdSetStencilOp 1 3 2 3",
                                        "record vkCmdSetStencilCompareMask 240", "record vkCmdSetStencilWriteMask 0",
                                        "record vkCmdSetStencilReference 128"}));
    draw.depth_writes_allowed = true;
    mark = vulkan.events.size();
    record_draw(*r, draw);
    // 0x3C is 60: allowing depth writes again brings the word's own mask back.
    EXPECT_EQ(events("record vkCmdSetStencilWriteMask", mark),
              std::vector<std::string>{"record vkCmdSetStencilWriteMask 60"});

    // Factor 15 is ONE, operations 5 to 7 add; the word is 0 while
    // blending is off.
    struct BlendCase {
        bool blend;
        std::uint32_t word;
        const char* equation;
    };
    // The low two bytes hold the colour and alpha operations, then come four bits each for colour
    // source, colour destination, alpha source and alpha destination. 0x32100403 gives 0 1 with
    // operation 3 and 2 3 with operation 4. An equation lists source, destination and operation,
    // colour first.
    const BlendCase blends[] = {
        {true, 0xFFFF0505, "record vkCmdSetColorBlendEquationEXT 1 1 0 1 1 0"},
        {true, 0x76540706, "record vkCmdSetColorBlendEquationEXT 4 5 0 6 7 0"},
        {true, 0x32100403, "record vkCmdSetColorBlendEquationEXT 0 1 3 2 3 4"},
        {false, 0x32100403, "record vkCmdSetColorBlendEquationEXT 0 0 0 0 0 0"},
    };
    for (const BlendCase& c : blends) {
        draw.blend = c.blend;
        draw.blend_word = c.word;
        mark = vulkan.events.size();
        record_draw(*r, draw);
        EXPECT_EQ(events("record vkCmdSetColorBlendEquationEXT", mark), std::vector<std::string>{c.equation})
            << std::hex << c.word;
    }
    // The same blend again sets nothing; another write mask sets all three.
    mark = vulkan.events.size();
    record_draw(*r, draw);
    EXPECT_EQ(count("record vkCmdSetColorBlend", mark), 0u);
    draw.color_write_mask = 0x7;
    record_draw(*r, draw);
    // The prefix finds the enable and the equation; the write mask, checked next, is the third.
    // The mark is still the one from before the repeated draw, which added nothing.
    EXPECT_EQ(count("record vkCmdSetColorBlend", mark), 2u);
    EXPECT_EQ(events("record vkCmdSetColorWriteMaskEXT", mark),
              std::vector<std::string>{"record vkCmdSetColorWriteMaskEXT 7"});

    draw.logic_op = 11;  // xor
    mark = vulkan.events.size();
    record_draw(*r, draw);
    EXPECT_EQ(events("record vkCmdSetLogicOp", mark),
              (std::vector<std::string>{"record vkCmdSetLogicOpEnableEXT 1", "record vkCmdSetLogicOpEXT 6"}));
    draw.logic_op = 255;
    mark = vulkan.events.size();
    record_draw(*r, draw);
    // 255 means no logic operation: the test is switched off and the operation goes back to 3,
    // copy.
    EXPECT_EQ(events("record vkCmdSetLogicOp", mark),
              (std::vector<std::string>{"record vkCmdSetLogicOpEnableEXT 0", "record vkCmdSetLogicOpEXT 3"}));
}

TEST_F(VulkanSurfaces, TablesOfTheConsoleCodes) {
    const VkLogicOp logic[16] = {
        VK_LOGIC_OP_CLEAR,      VK_LOGIC_OP_AND,          VK_LOGIC_OP_AND_REVERSE,  VK_LOGIC_OP_COPY,
        VK_LOGIC_OP_SET,        VK_LOGIC_OP_COPY_INVERTED, VK_LOGIC_OP_NO_OP,       VK_LOGIC_OP_INVERT,
        VK_LOGIC_OP_NAND,       VK_LOGIC_OP_OR,           VK_LOGIC_OP_NOR,          VK_LOGIC_OP_XOR,
        VK_LOGIC_OP_EQUIVALENT, VK_LOGIC_OP_AND_INVERTED, VK_LOGIC_OP_OR_REVERSE,   VK_LOGIC_OP_OR_INVERTED,
    };
    for (std::uint32_t code = 0; code < 16; ++code) EXPECT_EQ(logic_operation(code), logic[code]) << code;
    EXPECT_EQ(logic_operation(255), VK_LOGIC_OP_COPY);
    // Vulkan orders its comparisons differently, with always last and not second, so a plain cast
    // of the code would be wrong.
    const VkCompareOp stencil[8] = {VK_COMPARE_OP_NEVER,     VK_COMPARE_OP_ALWAYS,  VK_COMPARE_OP_EQUAL,
                                    VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_LESS,    VK_COMPARE_OP_LESS_OR_EQUAL,
                                    VK_COMPARE_OP_GREATER,   VK_COMPARE_OP_GREATER_OR_EQUAL};
    for (std::uint32_t code = 0; code < 8; ++code) EXPECT_EQ(stencil_compare(code), stencil[code]) << code;
    for (std::uint32_t code = 0; code < 15; ++code) EXPECT_EQ(blend_factor(code), static_cast<VkBlendFactor>(code));
    // In Vulkan the value 15 is a factor of the second colour output, so this code can't be cast
    // like the fourteen and zero before it.
    EXPECT_EQ(blend_factor(15), VK_BLEND_FACTOR_ONE);
    for (std::uint32_t code = 0; code < 5; ++code) EXPECT_EQ(blend_operation(code), static_cast<VkBlendOp>(code));
    // Vulkan's core blend operations end at 4, so the remaining codes need a value of their own.
    for (std::uint32_t code = 5; code < 8; ++code) EXPECT_EQ(blend_operation(code), VK_BLEND_OP_ADD);
}

// Queued in-between draws are replayed into copies of the surfaces when the real pass ends.
// Neighbouring draws with the same targets share a pass, and draws whose target has no copy are
// dropped.
TEST_F(VulkanSurfaces, InBetweenDrawsGoIntoTheCopiesAndSkipTargetsWithout) {
    const std::size_t color = load(0, 32, 32, color_kind(ColorFormat::Rgba8));
    const std::size_t depth = load(0x10000, 32, 32, depth_kind(4));
    const std::size_t bare = load(0x20000, 32, 32, color_kind(ColorFormat::Rgba8));
    ASSERT_TRUE(sync_surface_copy(*r, color));
    ASSERT_TRUE(sync_surface_copy(*r, depth));
    EXPECT_TRUE(r->surface_objects[color].copy_current);
    // The copy records the version it was made from, so a later upload can be told apart from a
    // copy that is still current.
    EXPECT_EQ(r->surface_objects[color].copy_version, 1u);
    const std::size_t copies = recorded("vkCmdCopyImage", 0);
    ASSERT_TRUE(sync_surface_copy(*r, color));  // current: nothing to do
    EXPECT_EQ(recorded("vkCmdCopyImage", 0), copies);

    begin_rendering(*r, color, true, depth);
    QueuedDraw draw = a_draw(color, depth);
    QueuedDraw orphan = a_draw(bare, depth);
    // The orphan's colour surface was never copied, so it is skipped and splits the rest into
    // groups of one and two draws: two passes and three draws.
    r->in_between_draws = {draw, orphan, draw, draw};
    const std::size_t mark = vulkan.events.size();
    // Ending the pass is what replays the queue, so the mark has to be taken before it.
    end_render_pass(*r);
    EXPECT_TRUE(r->in_between_draws.empty());
    // The fake driver logs handles as decimal numbers, so the view is turned into the same text.
    // It shows that the draws went to the copies and not to the real surfaces.
    const std::string copy_view = std::to_string(reinterpret_cast<std::uintptr_t>(
        r->surface_objects[color].copy->view.get()));
    const std::string depth_view = std::to_string(reinterpret_cast<std::uintptr_t>(
        r->surface_objects[depth].copy->view.get()));
    const std::vector<std::string> passes = events("record vkCmdBeginRendering", mark);
    ASSERT_EQ(passes.size(), 2u);
    for (const std::string& pass : passes)
        EXPECT_EQ(pass, "record vkCmdBeginRendering " + copy_view + " " + depth_view + " 32 32");
    EXPECT_EQ(count("record vkCmdDrawIndexed", mark), 3u);
    // The real pass, then each group, ended.
    EXPECT_EQ(count("record vkCmdEndRendering", mark), 3u);
    EXPECT_FALSE(r->recording.pass);
}

}  // namespace
