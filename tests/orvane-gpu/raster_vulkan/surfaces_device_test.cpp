// Surfaces on Mesa's lavapipe under the validation layer (CTest fails the
// run on any of its messages): guest bytes through the GPU and back, at
// every format, layout and scale. The suite makes one context; each test
// builds the rasterizers it needs on it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "../gpu_fixture.h"
#include "orvane_gpu/gpu_state.h"
#include "orvane_gpu/transfer.h"
#include "orvane_gpu/raster/hardware.h"
#include "fake_rasterizer.h"
#include "orvane_gpu/raster/vulkan/write_back.h"
#include "testkit/vulkan_driver.h"

namespace {

using namespace raster_vulkan_test;
using orvane_gpu::ColorFormat;

// The context is shared by the whole suite, while each test gets its own guest machine in f and
// builds its own rasterizers. Tests write guest bytes, load them as a surface, mark it drawn and
// write it back, then compare guest memory.
class VulkanSurfacesDevice : public ::testing::Test {
protected:
    // The switches are put in place before the context is created and released after it, so it is
    // made and destroyed while they stand.
    static void SetUpTestSuite() {
        testkit::keep_vulkan_driver_loaded();
        switches = std::make_unique<ClearedSwitches>();
        auto made = orvane_gpu::backend::vulkan::create_vulkan_context();
        ASSERT_TRUE(made) << made.error();
        context = std::move(*made);
    }
    static void TearDownTestSuite() {
        context.reset();
        switches.reset();
    }
    void SetUp() override {
        // A failed suite set-up leaves the context empty, and each test then stops here instead of
        // building on nothing.
        ASSERT_TRUE(context);
        base = f.machine.kernel.linear_base;
        // 2 MiB of linear memory are mapped; offsets used by the tests count from its start and
        // have to stay inside it.
        f.map_linear(0, 0x200000);
    }

    // A rasterizer at `scale`, blitting depth surfaces only when asked.
    static std::unique_ptr<VulkanRasterizer> build(std::uint32_t scale, bool depth_blits) {
        // Scale and blits are changed right after building, before any surface exists to depend on
        // them. The blit flag can be turned off but not on, so on a device without depth blits it
        // stays false whatever is asked; tests therefore read it back from the rasterizer.
        auto built = build_hardware_rasterizer(context, false, std::nullopt);
        // A function that returns a value cannot use ASSERT, so the failure is noted and null
        // returned, which the callers assert on.
        EXPECT_TRUE(built) << built.error();
        if (!built) return nullptr;
        (*built)->scale = scale;
        (*built)->depth_blits = (*built)->depth_blits && depth_blits;
        return std::move(*built);
    }

    std::uint32_t at(std::uint32_t offset) const { return base + offset; }
    std::vector<std::uint8_t> guest(std::uint32_t offset, std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        f.memory.read_bytes(at(offset), bytes);
        return bytes;
    }
    // A store takes two steps: the bytes go in through the linear address, then the same range is
    // announced by its physical address. Without the note the rasterizer would not be told that
    // guest memory changed under its surfaces.
    void put(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
        f.memory.write_bytes(at(offset), bytes);
        f.memory.note_physical_write(gpu_test::GpuFixture::fcram(offset), bytes.size());
    }
    // The generator's output is fixed by the C++ standard, so a seed names the same bytes on each
    // run and platform.
    std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
        std::mt19937 random(seed);
        std::vector<std::uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        return bytes;
    }

    static std::unique_ptr<ClearedSwitches> switches;
    static SharedContext context;
    gpu_test::GpuFixture f;
    std::uint32_t base = 0;
};

std::unique_ptr<ClearedSwitches> VulkanSurfacesDevice::switches;
SharedContext VulkanSurfacesDevice::context;

struct KindCase {
    SurfaceKind kind;
    const char* name;
};
// Five colour formats and the three depth sizes, where depth_kind takes the bytes per pixel: 2 and
// 3 are depth alone, 4 has a stencil byte on top.
const KindCase every_kind[] = {
    {color_kind(ColorFormat::Rgba8), "Rgba8"},   {color_kind(ColorFormat::Rgb8), "Rgb8"},
    {color_kind(ColorFormat::Rgb565), "Rgb565"}, {color_kind(ColorFormat::Rgb5A1), "Rgb5A1"},
    {color_kind(ColorFormat::Rgba4), "Rgba4"},   {depth_kind(2), "depth 2"},
    {depth_kind(3), "depth 3"},                  {depth_kind(4), "depth 4"},
};

// lavapipe blits depth through floats: a blitted 24-bit depth may come
// back a few steps off, and the stencil with it; 16-bit depth is exact.
void expect_depth_near(const std::vector<std::uint8_t>& back, const std::vector<std::uint8_t>& bytes,
                       std::uint32_t bpp, const std::string& name) {
    // The worst differences are collected over all pixels and judged once, so a bad surface gives
    // one message and not one per pixel.
    int worst_depth = 0, worst_stencil = 0;
    for (std::size_t at = 0; at + bpp <= bytes.size(); at += bpp) {
        // Depth is the low three bytes, least significant first, or both bytes of a 16-bit pixel.
        // The fourth byte of a 4-byte pixel is stencil and is compared apart.
        auto value = [&](const std::vector<std::uint8_t>& b) {
            std::uint32_t v = 0;
            for (std::uint32_t i = 0; i < std::min(bpp, 3u); ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
            return static_cast<int>(v);
        };
        worst_depth = std::max(worst_depth, std::abs(value(back) - value(bytes)));
        if (bpp == 4) worst_stencil = std::max(worst_stencil, std::abs(back[at + 3] - bytes[at + 3]));
    }
    // Two steps of tolerance for 24-bit depth and none for 16-bit. The stencil gets no tolerance
    // either.
    EXPECT_LE(worst_depth, bpp == 2 ? 0 : 2) << name;
    EXPECT_EQ(worst_stencil, 0) << name;
}

// Runs the full round trip for each kind in both layouts, on a new rasterizer for each pair of
// scale and blit setting, so no surface is carried over from one setting to the next.
TEST_F(VulkanSurfacesDevice, GuestBytesComeBackUnchanged) {
    constexpr std::uint32_t width = 32, height = 16;
    for (std::uint32_t scale : {1u, 2u, 3u}) {
        for (bool blits : {true, false}) {
            auto r = build(scale, blits);
            ASSERT_TRUE(r);
            std::uint32_t offset = 0;
            // The seed goes up by one per surface, so neighbouring surfaces hold different bytes
            // and a mix-up between them would show.
            std::uint32_t seed = scale * 100 + (blits ? 1 : 0);
            for (const KindCase& k : every_kind) {
                for (bool tiled : {true, false}) {
                    const std::string name =
                        fmt::format("{} {} at {}x, depth blits {}", k.name, tiled ? "tiled" : "linear", scale,
                                    r->depth_blits ? "on" : "off");
                    const std::size_t size = std::size_t{width} * height * kind_bytes(k.kind);
                    const std::vector<std::uint8_t> bytes = random_bytes(size, seed++);
                    put(offset, bytes);
                    auto loaded =
                        load_surface_from_memory(*r, f.memory, at(offset), width, height, k.kind, tiled, std::nullopt);
                    ASSERT_TRUE(loaded) << name << ": " << loaded.error();
                    // The extra native-size image is expected when the surface is scaled and can
                    // be blitted: colour above 1x, and depth above 1x only with depth blits.
                    // Otherwise the scaling is done another way.
                    EXPECT_EQ(r->surface_objects[*loaded].native_image.has_value(),
                              scale > 1 && (!k.kind.depth || r->depth_blits))
                        << name;
                    // Marked before the guest bytes are spoiled. A surface with nothing drawn has
                    // nothing to write back, and the 0xEE bytes would stay.
                    mark_all_drawn(*r, *loaded);
                    // The GPU's bytes, not the shadow's: the guest copy is
                    // spoiled first, then the shadow forgotten.
                    put(offset, std::vector<std::uint8_t>(size, 0xEE));
                    r->surface_objects[*loaded].shadow.clear();
                    // A remembered fill could also supply bytes without the GPU, so it is dropped
                    // along with the shadow.
                    r->surface_objects[*loaded].fill_pattern.reset();
                    ASSERT_TRUE(write_back_range(*r, f.memory, at(offset), static_cast<std::uint32_t>(size))) << name;
                    const std::vector<std::uint8_t> back = guest(offset, size);
                    // Depth that went through a blit is the one case allowed to be slightly off;
                    // all other paths have to be exact.
                    if (k.kind.depth && r->surface_objects[*loaded].native_image) {
                        expect_depth_near(back, bytes, k.kind.depth_bytes, name);
                    } else {
                        EXPECT_EQ(back, bytes) << name;
                    }
                    EXPECT_FALSE(r->surfaces[*loaded].drawing_pending) << name;
                    // The largest surface is 32 * 16 * 4 = 0x800 bytes, so steps of 0x4000 keep
                    // the surfaces apart and a write-back touches one of them.
                    offset += 0x4000;
                }
            }
        }
    }
}

// A 16-bit depth v is stored in 24 bits as v << 8 | v >> 8. 0x8000 becomes 0x800080 and 0xFFFF
// becomes 0xFFFFFF; a plain shift would give 0xFFFF00, and the farthest depth would fall short of
// 1.0.
TEST_F(VulkanSurfacesDevice, SixteenBitDepthIsWidenedOnUpload) {
    auto r = build(1, true);
    ASSERT_TRUE(r);
    constexpr std::uint32_t width = 8, height = 8;
    std::vector<std::uint8_t> bytes(width * height * 2);
    for (std::uint32_t i = 0; i < width * height; ++i) {
        // The width is even, so all rows have the same pattern and the check below does not depend
        // on the order in which rows lie in the image.
        const std::uint16_t value = i % 2 == 0 ? 0xFFFF : 0x8000;
        bytes[2 * i] = static_cast<std::uint8_t>(value);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    put(0, bytes);
    auto loaded = load_surface_from_memory(*r, f.memory, at(0), width, height, depth_kind(2), false, std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error();
    mark_all_drawn(*r, *loaded);
    // Written back by surface index rather than by range, at scale 1, so the read-back buffer
    // holds one word per guest pixel from its start.
    const std::size_t list[] = {*loaded};
    ASSERT_TRUE(write_back_surfaces(*r, f.memory, list));
    // The read-back copy holds the image's depth words.
    for (std::uint32_t i = 0; i < width * height; ++i) {
        std::uint32_t word = 0;
        std::memcpy(&word, r->readback.mapped + 4 * i, 4);
        // The mask leaves the 24 depth bits; the top byte is no part of the depth.
        EXPECT_EQ(word & 0xFFFFFF, i % 2 == 0 ? 0xFFFFFFu : 0x800080u) << "pixel " << i;
    }
    // Narrowing on the way back has to return the 16 bits that went in.
    EXPECT_EQ(guest(0, bytes.size()), bytes);
}

TEST_F(VulkanSurfacesDevice, FloatDepthStandsForTheConsoleBits) {
    // Set before any rasterizer is built, since the depth format is settled by the time build()
    // returns; the assertion below makes sure the float format is really in use.
    testkit::ScopedEnv float_depth{"ORVANE_FLOAT_DEPTH", "1"};
    for (std::uint32_t scale : {1u, 2u}) {
        // Blits are off at 2x, where they would be used, so both rounds can demand exact bytes. A
        // 32-bit float has 24 significant bits, enough for each 24-bit depth to be recovered by
        // rounding.
        auto r = build(scale, scale == 1);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->depth_format, VK_FORMAT_D32_SFLOAT_S8_UINT);
        std::uint32_t offset = 0;
        for (std::uint32_t bytes_per_pixel : {2u, 3u, 4u}) {
            const std::size_t size = 16 * 16 * bytes_per_pixel;
            std::vector<std::uint8_t> bytes = random_bytes(size, bytes_per_pixel);
            // 1.0 and 0.5 of the 24 bits among them.
            for (std::uint8_t& b : std::span(bytes).first(bytes_per_pixel)) b = 0xFF;
            // Writes the second pixel's depth as 0x800000, low byte first; a fourth byte keeps its
            // random stencil. Pixels of 2 bytes are left out because three bytes would spill into
            // the next one.
            if (bytes_per_pixel > 2) {
                std::memcpy(&bytes[bytes_per_pixel], "\x00\x00\x80", 3);
            }
            put(offset, bytes);
            auto loaded = load_surface_from_memory(*r, f.memory, at(offset), 16, 16, depth_kind(bytes_per_pixel),
                                                   true, std::nullopt);
            ASSERT_TRUE(loaded) << loaded.error();
            mark_all_drawn(*r, *loaded);
            put(offset, std::vector<std::uint8_t>(size, 0));
            r->surface_objects[*loaded].shadow.clear();
            ASSERT_TRUE(write_back_range(*r, f.memory, at(offset), static_cast<std::uint32_t>(size)));
            EXPECT_EQ(guest(offset, size), bytes) << bytes_per_pixel << " bytes at " << scale << "x";
            // The largest surface here is 16 * 16 * 4 = 0x400 bytes, so the surfaces do not touch.
            offset += 0x1000;
        }
    }
}

// The scaled image is filled directly with a different depth in each pixel, so the value that
// returns tells which of the nine pixels of a block was picked.
TEST_F(VulkanSurfacesDevice, DepthScaledOnTheCpuComesBackFromEachBlocksCentre) {
    auto r = build(3, false);
    ASSERT_TRUE(r);
    constexpr std::uint32_t width = 8, height = 8, scale = 3, side = width * scale;
    auto loaded = load_surface_from_memory(*r, f.memory, at(0), width, height, depth_kind(4), true, std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error();
    const VulkanSurface& s = r->surface_objects[*loaded];
    // Without a native-size image the write-back has to reduce the scaled image itself, the path
    // this test is about.
    ASSERT_FALSE(s.native_image);

    // Every pixel of the scaled image its own depth and stencil.
    constexpr std::uint32_t pixels = side * side;
    // 576 pixels at 5 bytes: four for depth, then one for stencil in a separate plane after all
    // the depths, at 4 * 576 = 2304. Both planes start on a multiple of 4, as Vulkan asks of depth
    // and stencil copies.
    auto staged = reserve_batch_bytes(*r, pixels * 5, 16);
    ASSERT_TRUE(staged) << staged.error();
    // Taken after the reservation, because the offset it returned counts within the current
    // batch's buffer.
    std::byte* out = r->current.buffer.mapped + *staged;
    for (std::uint32_t i = 0; i < pixels; ++i) {
        // The largest value is 575 * 1000 + 7 = 575007, which fits 24 bits, so no two pixels share
        // a depth.
        const std::uint32_t depth = i * 1000 + 7;
        std::memcpy(out + 4 * i, &depth, 4);
        out[4 * pixels + i] = static_cast<std::byte>(i * 7);
    }
    // Orders the copy after what the load has already recorded for this image.
    pipeline_barrier(*r);
    std::array<VkBufferImageCopy, 2> regions{};
    // Vulkan copies one aspect per region, so depth and stencil need one each. The row length is
    // left at zero, which means tightly packed rows.
    regions[0].bufferOffset = *staged;
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    regions[0].imageExtent = {side, side, 1};
    regions[1] = regions[0];
    regions[1].bufferOffset = *staged + 4 * pixels;
    regions[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    r->gpu.device.functions->vkCmdCopyBufferToImage(r->current.command_buffer, r->current.buffer.buffer.get(),
                                                    s.image.image.get(), VK_IMAGE_LAYOUT_GENERAL, 2, regions.data());
    // The copy was recorded directly, past the rasterizer's own functions, so it has to be told
    // that the next use of the image must wait for this write.
    r->barrier_needed = true;
    mark_all_drawn(*r, *loaded);
    ASSERT_TRUE(write_back_range(*r, f.memory, at(0), width * height * 4));

    const std::vector<std::uint8_t> bytes = guest(0, width * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {      // image rows
        for (std::uint32_t x = 0; x < width; ++x) {
            // The centre of a 3x3 block is one pixel in and one row down. Pixel (0, 0) reads i = 1
            // * 24 + 1 = 25, so depth 25007 and stencil 175 are expected.
            const std::uint32_t i = (3 * y + 1) * side + 3 * x + 1;
            const std::uint32_t want = ((i * 1000 + 7) & 0xFFFFFF) | ((i * 7) & 0xFF) << 24;
            // Image rows run opposite to guest rows: image row 0 is guest row height - 1. The
            // tiled index counts pixels, hence the 4 bytes each.
            const std::uint64_t place = orvane_gpu::tiled_index(x, height - 1 - y, width) * 4;
            std::uint32_t got = 0;
            std::memcpy(&got, bytes.data() + place, 4);
            EXPECT_EQ(got, want) << "pixel " << x << ", " << y;
        }
    }
}

// Loads, drawing marks, CPU stores, fills and write-backs over four
// overlapping buffers never leave guest memory other than plain memory
// would be: the images only ever hold what was loaded.
TEST_F(VulkanSurfacesDevice, RandomSequencesKeepGuestMemoryAsPlainMemoryWouldBe) {
    struct Buffer {
        std::uint32_t offset;
        std::uint32_t width;
        std::uint32_t height;
        SurfaceKind kind;
    };
    // The first buffer covers 0 to 0x1000, the second its first half and the fourth its second
    // half in another format. The depth buffer takes 0x1000 to 0x2000 beside them, so together
    // they fill the span exactly.
    const Buffer buffers[] = {
        {0, 32, 32, color_kind(ColorFormat::Rgba8)},
        {0, 32, 16, color_kind(ColorFormat::Rgba8)},
        {0x1000, 32, 32, depth_kind(4)},
        {0x800, 32, 32, color_kind(ColorFormat::Rgb565)},
    };
    constexpr std::uint32_t span = 0x2000;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        // Depth blits are not exact on every device (see above).
        auto r = build(seed % 3 + 1, false);
        ASSERT_TRUE(r);
        std::mt19937 random(seed);
        // The model is what plain memory would hold. It changes only where the test stores bytes
        // itself, never for loads, draws or write-backs.
        std::vector<std::uint8_t> model = random_bytes(span, seed + 50);
        put(0, model);
        // The count must be above zero, as it is the divisor; the ranges below are built to keep
        // it so.
        auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
        for (int step = 0; step < 60; ++step) {
            const Buffer& b = buffers[pick(4)];
            const std::string where = fmt::format("seed {} step {}", seed, step);
            switch (pick(5)) {
            case 0: {  // a load
                auto loaded = load_surface_from_memory(*r, f.memory, at(b.offset), b.width, b.height, b.kind, true,
                                                       std::nullopt);
                ASSERT_TRUE(loaded) << where << ": " << loaded.error();
                break;
            }
            case 1: {  // a draw: loaded, then rows marked
                // first is below the height, so at least one row remains and end lies between
                // first + 1 and the height. With first = 31 of 32, end can only be 32.
                const std::uint32_t first = pick(b.height);
                const std::uint32_t end = first + 1 + pick(b.height - first);
                auto loaded = load_surface_from_memory(*r, f.memory, at(b.offset), b.width, b.height, b.kind, true,
                                                       RowRange{first, end});
                ASSERT_TRUE(loaded) << where << ": " << loaded.error();
                // No pixel is really changed, so the image still holds what was loaded and writing
                // it back must not alter guest memory. The model therefore stays as it is. After
                // the marking, the other surfaces over the same rows are dealt with.
                mark_rows_drawn(*r, *loaded, first, end);
                invalidate_overlapping(*r, *loaded, first, end, std::nullopt);
                break;
            }
            case 2: {  // CPU stores
                // At most 8 bytes from an offset below span - 8, so the store ends inside the
                // span. There is no write-back before it: the note made by put() has to be enough
                // to keep pending drawing from overwriting these bytes later.
                const std::uint32_t offset = pick(span - 8);
                const std::vector<std::uint8_t> bytes = random_bytes(1 + pick(8), seed * 1000 + step);
                put(offset, bytes);
                std::copy(bytes.begin(), bytes.end(), model.begin() + offset);
                break;
            }
            case 3: {  // a memory fill
                const std::uint32_t unit = 2 + pick(3);
                // Rounded down to a whole unit. The offset is below 0x1000 and the size at most
                // 0x800, so a fill ends within the span.
                const std::uint32_t offset = pick(span / 2) / unit * unit;
                const std::uint32_t size = (1 + pick(span / 4 / unit)) * unit;
                // Has to come before the bytes change: pending drawing under the range is settled
                // first, so that it cannot land on top of the fill afterwards.
                ASSERT_TRUE(r->write_back_ranges(f.memory, at(offset), size, unit)) << where;
                std::vector<std::uint8_t> bytes(size);
                // A pattern that repeats every unit and shifts with the step: unit 3 at step 5
                // gives 0x35, 0x36, 0x37.
                for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0x30 + i % unit + step);
                put(offset, bytes);
                std::copy(bytes.begin(), bytes.end(), model.begin() + offset);
                break;
            }
            default: {  // something else reads a range
                const std::uint32_t offset = pick(span - 64);
                // The length is between 1 and what is left of the span, so the range need not line
                // up with any surface, row or pixel.
                ASSERT_TRUE(write_back_range(*r, f.memory, at(offset), 1 + pick(span - offset))) << where;
                break;
            }
            }
            // Compared after each step and fatal, so the message names the step that did the
            // damage and not a later one that merely shows it.
            ASSERT_EQ(guest(0, span), model) << where;
        }
        ASSERT_TRUE(write_back_range(*r, f.memory, at(0), span));
        EXPECT_EQ(guest(0, span), model) << "seed " << seed;
        // What is left pending lies under fills only, which are never written back.
        for (const orvane_gpu::Surface& surface : r->surfaces)
            EXPECT_FALSE(orvane_gpu::surface_overlap(surface, at(0), span)) << "seed " << seed;
    }
}

// A state loaded over a surface holding drawing guest memory lacks: the
// drawing is forgotten, the restored bytes stay and are what the next
// display transfer reads, and the surface's next use loads them.
TEST_F(VulkanSurfacesDevice, DrawingFromBeforeALoadNeverReachesTheRestoredMemory) {
    constexpr std::uint32_t width = 32, height = 32;
    constexpr std::size_t size = std::size_t{width} * height * 4;
    // The transfer takes width in the low half and height in the high half, here 0x00200020 for
    // both its input and its output.
    constexpr std::uint32_t dimensions = width | (height << 16);
    constexpr std::uint32_t output = 0x10000;
    auto built = build(1, true);
    ASSERT_TRUE(built);
    // The object stays where it is when the unique_ptr is moved into the GPU below, so this
    // reference remains good until the rasterizer is reset at the end.
    VulkanRasterizer& r = *built;
    const std::vector<std::uint8_t> loaded_bytes = random_bytes(size, 11);
    put(0, loaded_bytes);
    auto surface = load_surface_from_memory(r, f.memory, at(0), width, height, color_kind(ColorFormat::Rgba8), true,
                                            std::nullopt);
    ASSERT_TRUE(surface) << surface.error();
    // The GPU draws into it: the image changes, guest memory does not.
    ASSERT_TRUE(upload_surface(r, *surface, random_bytes(size, 12)));
    // From here the surface owes guest memory the bytes of seed 12, which must never arrive there.
    mark_all_drawn(r, *surface);
    f.gpu.rasterizer = std::move(built);
    // Taken while that drawing is still pending.
    const orvane_gpu::GpuSnapshot saved = orvane_gpu::snapshot_gpu(f.gpu);

    // The load writes the state's memory, half of it as it was, then puts
    // the GPU back.
    std::vector<std::uint8_t> restored = loaded_bytes;
    // The first half differs from what the surface was loaded from, the second half is identical.
    // Both must survive, so the drawing has to be dropped as a whole and not just where the
    // restored bytes differ.
    const std::vector<std::uint8_t> changed = random_bytes(size / 2, 13);
    std::copy(changed.begin(), changed.end(), restored.begin());
    put(0, restored);
    ASSERT_TRUE(orvane_gpu::restore_gpu(f.gpu, saved));
    // Cleared by the restore without a write-back; otherwise the display transfer would first
    // write the old drawing over the restored bytes.
    EXPECT_FALSE(r.surfaces[*surface].drawing_pending);
    EXPECT_FALSE(r.surface_objects[*surface].drawn_rows);

    orvane_gpu::display_transfer(f.gpu, f.memory, gpu_test::GpuFixture::fcram(0),
                                 gpu_test::GpuFixture::fcram(output), dimensions, dimensions, 0);
    EXPECT_EQ(guest(0, size), restored);
    // A second machine with the same memory and no hardware rasterizer put in gives the reference
    // output, so the transfer's format is not worked out again here.
    gpu_test::GpuFixture plain;
    plain.map_linear(0, 0x20000);
    plain.put(gpu_test::GpuFixture::fcram(0), restored);
    orvane_gpu::display_transfer(plain.gpu, plain.memory, gpu_test::GpuFixture::fcram(0),
                                 gpu_test::GpuFixture::fcram(output), dimensions, dimensions, 0);
    std::vector<std::uint8_t> want(size);
    plain.memory.read_bytes(plain.machine.kernel.linear_base + output, want);
    EXPECT_EQ(guest(output, size), want);

    // The next use loads the restored bytes: drawn over and written back,
    // they come back as they are.
    auto again = load_surface_from_memory(r, f.memory, at(0), width, height, color_kind(ColorFormat::Rgba8), true,
                                          std::nullopt);
    ASSERT_TRUE(again) << again.error();
    // The surface is reused and not made anew, so its old image has to be loaded again and not
    // taken as current.
    EXPECT_EQ(*again, *surface);
    mark_all_drawn(r, *again);
    // With guest memory spoiled and both the shadow and the fill gone, the bytes written back can
    // only come from the image. The drawing of seed 12 would show here had the reload been
    // skipped.
    put(0, std::vector<std::uint8_t>(size, 0xEE));
    r.surface_objects[*again].shadow.clear();
    r.surface_objects[*again].fill_pattern.reset();
    ASSERT_TRUE(write_back_range(r, f.memory, at(0), static_cast<std::uint32_t>(size)));
    EXPECT_EQ(guest(0, size), restored);
    // Ends the rasterizer that r refers to, so nothing may use r after this.
    f.gpu.rasterizer.reset();
}

}  // namespace
