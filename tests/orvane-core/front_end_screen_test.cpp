// The screens as the shell reads them: framebuffer places, surfaces,
// decoding from memory, captures and the stereoscopic screen query.
#include <gtest/gtest.h>

#include <cstring>

#include "orvane_core/front_end.h"
#include "orvane_gpu/format.h"
#include "run_loop_fixture.h"

namespace {

using namespace run_test;
using core::Screen;
using orvane_gpu::ColorFormat;

// Checks the way from a screen's framebuffer registers to the picture shown. A register set gives
// a place (address, stride, pixel size), which is either offered to the rasterizer as a surface or
// decoded from guest memory into top-down RGBA rows. Captures ask the GPU for a picture first and
// fall back to memory, remembering the surface that answered in a slot per screen and eye. The
// tests set the registers and VRAM bytes directly and use a fake rasterizer that records its
// surface calls, so they can tell which path was taken.
constexpr std::uint32_t vram_virtual = 0x1F000000;

// A machine with VRAM mapped where the kernel puts it.
struct ScreenMachine : RunMachine {
    ScreenMachine() {
        mem::map_range(machine.memory, vram_virtual, mem::vram_base, mem::vram_size, 3, mem::MemoryState::Static);
    }
    core::FramebufferConfig& top() { return machine.gpu.framebuffers[0]; }
    core::FramebufferConfig& bottom() { return machine.gpu.framebuffers[1]; }
    // Writes to the physical block, bypassing the page table; the offset counts from the start of
    // VRAM, not from the current framebuffer.
    void put_vram(std::uint32_t offset, std::vector<std::uint8_t> bytes) {
        std::memcpy(mem::physical_pointer(machine.memory.physical, mem::vram_base + offset, bytes.size()),
                    bytes.data(), bytes.size());
    }
    // The machine owns the rasterizer. The returned reference stays valid until the machine is
    // destroyed or its rasterizer is replaced.
    FakeRasterizer& add_rasterizer() {
        auto owned = std::make_unique<FakeRasterizer>();
        FakeRasterizer& fake = *owned;
        machine.gpu.rasterizer = std::move(owned);
        return fake;
    }
};

// Reads one RGBA pixel from rows stored top to bottom. The width must be that of the picture,
// enlarged or not, and nothing checks that x and y lie inside it.
std::array<std::uint8_t, 4> pixel(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t x,
                                  std::uint32_t y) {
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), pixels.data() + (std::size_t{y} * width + x) * 4, 4);
    return out;
}

using Rgba = std::array<std::uint8_t, 4>;

TEST(DecodeColor, EachFormatWidensItsChannels) {
    struct Case {
        ColorFormat format;
        std::vector<std::uint8_t> bytes;
        std::uint32_t rgba;
    };
    // The result holds red in its lowest byte and alpha in its highest, so 0xFF0000FF is opaque
    // red. Narrow channels repeat their top bits: 0xCB26 in RGB565 has red 25, green 25 and blue
    // 6, which widen to 206, 101 and 49. Formats without alpha come out opaque, while RGB5A1 takes
    // alpha from bit 0.
    const Case cases[] = {
        {ColorFormat::Rgba8, {0x44, 0x33, 0x22, 0x11}, 0x44332211},
        {ColorFormat::Rgb8, {0x33, 0x22, 0x11}, 0xFF332211},
        {ColorFormat::Rgb565, {0x00, 0xF8}, 0xFF0000FF},
        {ColorFormat::Rgb565, {0xE0, 0x07}, 0xFF00FF00},
        {ColorFormat::Rgb565, {0x1F, 0x00}, 0xFFFF0000},
        {ColorFormat::Rgb565, {0x26, 0xCB}, orvane_gpu::rgba_word(206, 101, 49, 255)},
        {ColorFormat::Rgb5A1, {0x01, 0x00}, 0xFF000000},
        {ColorFormat::Rgb5A1, {0x00, 0xF8}, 0x000000FF},
        {ColorFormat::Rgba4, {0x34, 0x12}, orvane_gpu::rgba_word(0x11, 0x22, 0x33, 0x44)},
    };
    for (const Case& c : cases) {
        // The trace reads two bytes, so a new case needs at least that many, as all the present
        // formats have.
        SCOPED_TRACE(testing::Message() << orvane_gpu::color_format_name(c.format) << " " << std::hex
                                        << int{c.bytes[0]} << " " << int{c.bytes[1]});
        EXPECT_EQ(orvane_gpu::decode_color(c.format, c.bytes), c.rgba);
    }
}

TEST(FramebufferPlace, PhysicalAddressesTurnIntoTheMachinesVirtualOnes) {
    struct Case {
        const char* name;
        std::uint32_t physical;
        bool framebuffer_mapping;  // VRAM 0x18100000 mapped at 0x06000000
        std::uint32_t address;
    };
    // VRAM and FCRAM addresses move by a fixed distance, and others pass through unchanged. With
    // the extra mapping present, its window wins over the usual VRAM address: 0x181A8FFF is
    // 0xA8FFF into it and becomes 0x060A8FFF, while the next byte falls back to 0x1F1A9000.
    const Case cases[] = {
        {"vram", 0x18000000, false, 0x1F000000},
        {"vram's last byte", 0x185FFFFF, false, 0x1F5FFFFF},
        {"past vram", 0x18600000, false, 0x18600000},
        {"fcram", 0x20001000, false, 0x14001000},
        {"other", 0x10000000, false, 0x10000000},
        {"in the framebuffer mapping", 0x18100000, true, 0x06000000},
        {"the mapping's last byte", 0x181A8FFF, true, 0x060A8FFF},
        {"past the mapping's window", 0x181A9000, true, 0x1F1A9000},
        {"below the mapping", 0x180FFFFF, true, 0x1F0FFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenMachine m;
        if (c.framebuffer_mapping) {
            // The mapping is larger than the 0xA9000-byte window, so the case just past the window
            // tests the window's limit rather than an unmapped page.
            mem::map_range(m.machine.memory, 0x06000000, 0x18100000, 0x100000, 3, mem::MemoryState::Io);
        }
        m.top().left0 = c.physical;
        EXPECT_EQ(core::framebuffer_place(m.machine, Screen::Top, false).address, c.address);
    }
}

TEST(FramebufferPlace, TheActiveBufferAndTheEyePickTheAddress) {
    ScreenMachine m;
    // Four distinct addresses, so that a mix-up of buffer and eye cannot pass by chance.
    m.top() = {.left0 = 0x18000000, .right0 = 0x18100000, .left1 = 0x18200000, .right1 = 0x18300000};
    struct Case {
        std::uint32_t active;
        bool right;
        std::uint32_t physical;
    };
    for (Case c : {Case{0, false, 0x18000000}, Case{0, true, 0x18100000}, Case{1, false, 0x18200000},
                   Case{1, true, 0x18300000}}) {
        m.top().active = c.active;
        EXPECT_EQ(core::framebuffer_place(m.machine, Screen::Top, c.right).physical, c.physical);
    }
}

TEST(FramebufferPlace, FormatsAndStrides) {
    struct Case {
        std::uint32_t format;
        std::uint32_t stride;
        Screen screen;
        std::uint32_t bpp;
        std::uint32_t expected_stride;
        std::uint32_t width;
    };
    // The low three bits choose the format. A zero stride becomes 240 pixels times the pixel size,
    // as in 240 x 3 = 720, while a given stride such as 512 is kept even though a column needs
    // just 480 bytes.
    const Case cases[] = {
        {1, 0, Screen::Top, 3, 720, 400},  // RGB8, a stride of 0 counts as a column of 240 pixels
        {0, 0, Screen::Bottom, 4, 960, 320},
        {2, 512, Screen::Top, 2, 512, 400},
        {7 | 0x40, 0, Screen::Top, 2, 480, 400},  // 5 to 7 count as RGBA4; other bits ignored
    };
    for (const Case& c : cases) {
        ScreenMachine m;
        // This must be a reference, since assigning to a copy would leave the machine's registers
        // untouched.
        auto& config = c.screen == Screen::Top ? m.top() : m.bottom();
        config = {.left0 = 0x18000000, .stride = c.stride, .format = c.format};
        core::FramebufferPlace place = core::framebuffer_place(m.machine, c.screen, false);
        EXPECT_EQ(place.bytes_per_pixel, c.bpp);
        EXPECT_EQ(place.stride, c.expected_stride);
        EXPECT_EQ(place.width, c.width);
    }
}

TEST(DecodeScreen, ColumnsAreStoredBottomRowFirstOneStrideApart) {
    ScreenMachine m;
    m.top() = {.left0 = 0x18000000, .stride = 0, .format = 1};  // RGB8: 720 bytes a column
    // Pixel (x, y) lies at stride * x + (239 - y) * pixel size. The top row of column 1 is
    // therefore at 720 + 717 = 1437, and its bytes are stored blue, green, red.
    m.put_vram(720 * 1 + 239 * 3, {0x01, 0x02, 0x03});           // column 1, top row
    m.put_vram(720 * 2 + 0 * 3, {0x04, 0x05, 0x06});             // column 2, bottom row

    std::vector<std::uint8_t> pixels = core::decode_screen(m.machine, Screen::Top, false);

    ASSERT_EQ(pixels.size(), 400u * 240 * 4);
    EXPECT_EQ(pixel(pixels, 400, 1, 0), (Rgba{3, 2, 1, 255}));
    EXPECT_EQ(pixel(pixels, 400, 2, 239), (Rgba{6, 5, 4, 255}));
    // Untouched memory is zero, yet alpha is 255 because RGB8 stores none.
    EXPECT_EQ(pixel(pixels, 400, 0, 0), (Rgba{0, 0, 0, 255}));
}

TEST(DecodeScreen, AStrideNoSurfaceCanUseStillDecodes) {
    ScreenMachine m;
    FakeRasterizer& rasterizer = m.add_rasterizer();
    // The rasterizer takes strides in pixels, and 700 / 3 is not whole. Decoding works in bytes,
    // so it can still step from column to column.
    m.bottom() = {.left0 = 0x18000000, .stride = 700, .format = 1};  // not a whole number of RGB8 pixels
    m.put_vram(700 * 3 + 239 * 3, {0x0A, 0x0B, 0x0C});

    EXPECT_EQ(core::screen_framebuffer(m.machine, Screen::Bottom, false).format, core::no_surface_format);
    EXPECT_TRUE(rasterizer.surface_calls.empty());
    std::vector<std::uint8_t> pixels = core::decode_screen(m.machine, Screen::Bottom, false);
    EXPECT_EQ(pixel(pixels, 320, 3, 0), (Rgba{0x0C, 0x0B, 0x0A, 255}));
}

TEST(DecodeScreen, AStrideShorterThanAColumnLeavesTheLastColumnsTailBlack) {
    ScreenMachine m;
    m.bottom() = {.left0 = 0x18000000, .stride = 4, .format = 0};  // every column overlaps the next
    // The last column starts at 4 x 319; its rows above the framebuffer's
    // 4 x 320 bytes read nothing.
    std::vector<std::uint8_t> all(4 * 320 + 960, 0xFF);
    m.put_vram(0, all);
    std::vector<std::uint8_t> pixels = core::decode_screen(m.machine, Screen::Bottom, false);
    // The last column starts at 4 x 319 = 1276. Its bottom pixel fills bytes 1276 to 1279, and the
    // pixel above would start at 1280, just outside.
    EXPECT_EQ(pixel(pixels, 320, 319, 239), (Rgba{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pixel(pixels, 320, 319, 238), (Rgba{0, 0, 0, 0}));
}

TEST(DecodeScreen, AFramebufferOnUnmappedMemoryIsBlackAndEachPageLoggedOnce) {
    testkit::LogCapture log;
    ScreenMachine m;
    // The address is 0x07000000 into FCRAM, which translates to 0x14000000 + 0x07000000 =
    // 0x1B000000.
    m.top() = {.left0 = 0x27000000, .format = 0};  // FCRAM, but nothing mapped at 0x1B000000

    std::vector<std::uint8_t> pixels = core::decode_screen(m.machine, Screen::Top, false);
    EXPECT_EQ(pixels, std::vector<std::uint8_t>(400 * 240 * 4, 0));
    // The framebuffer takes 400 x 960 = 384,000 bytes, or 93.75 pages, rounded up to 94 log lines.
    std::size_t pages = (400 * 960 + 0xFFF) / 0x1000;
    EXPECT_EQ(log.messages("orvane_core::memory").size(), pages);
    EXPECT_TRUE(log.contains("access to unmapped guest address 0x1B000000"));

    log.clear();
    // A second decode of the same pages must stay silent, so a screen read again and again does
    // not flood the log.
    core::decode_screen(m.machine, Screen::Top, false);
    EXPECT_TRUE(log.messages("orvane_core::memory").empty());
}

TEST(ScreenFramebuffer, TheRasterizerSeesBytesInPlaceOnlyInsideAWindow) {
    struct Case {
        const char* name;
        std::uint32_t physical;
        bool in_place;
    };
    // A picture takes 384,000 bytes (0x5DC00). The second case starts 0x10000 bytes before the end
    // of VRAM and so cannot be one contiguous range there, but it must still give a surface.
    const Case cases[] = {
        {"inside vram", 0x18000000, true},
        {"running past vram's end", 0x18600000 - 0x10000, false},
        {"inside fcram's linear window", 0x20100000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenMachine m;
        FakeRasterizer& rasterizer = m.add_rasterizer();
        // Covers 2 MiB of FCRAM, enough for the third case's start at 1 MiB plus the whole
        // picture.
        mem::map_range(m.machine.memory, 0x14000000, 0x20000000, 0x200000, 3, mem::MemoryState::Continuous);
        m.top() = {.left0 = c.physical, .format = 0};
        core::FramebufferPlace place = core::framebuffer_place(m.machine, Screen::Top, false);
        // Written through the virtual address, so the first bytes the rasterizer sees, D4 C3 B2 A1
        // in little-endian order, also confirm the translation.
        mem::interp_write32(m.machine.memory, place.address, 0xA1B2C3D4);

        core::ScreenSurface surface = core::screen_framebuffer(m.machine, Screen::Top, false);

        EXPECT_NE(surface.format, core::no_surface_format);
        ASSERT_EQ(rasterizer.surface_calls.size(), 1u);
        const auto& call = rasterizer.surface_calls[0];
        EXPECT_EQ(call.address, place.address);
        EXPECT_EQ(call.size, 400u * 960);
        EXPECT_EQ(call.stride_pixels, 240u);
        EXPECT_EQ(call.format, 0u);
        EXPECT_EQ((std::vector<std::uint8_t>(call.first_bytes.begin(), call.first_bytes.begin() + 4)),
                  (std::vector<std::uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
        const std::uint8_t* in_block = mem::physical_pointer(m.machine.memory.physical, c.physical, 1);
        // Comparing pointers tells a view of the physical block from a copy; the contents alone
        // would look the same in both cases.
        EXPECT_EQ(call.data == in_block, c.in_place);
    }
}

TEST(ScreenFramebuffer, AGarbageStrideGivesNoSurfaceAndDecodesWithoutAHugeCopy) {
    ScreenMachine m;
    FakeRasterizer& rasterizer = m.add_rasterizer();
    // This stride is a multiple of four, so it passes as a whole number of pixels and must be
    // refused for its size: 400 columns would span more than a terabyte.
    m.top() = {.left0 = 0x18000000, .stride = 0xFFFFFFF0, .format = 0};
    m.put_vram(0, {0x40, 0x30, 0x20, 0x10});

    EXPECT_EQ(core::screen_framebuffer(m.machine, Screen::Top, false).format, core::no_surface_format);
    EXPECT_TRUE(rasterizer.surface_calls.empty());
    std::vector<std::uint8_t> pixels = core::decode_screen(m.machine, Screen::Top, false);
    // Column 0 starts at offset 0 whatever the stride, so its bottom pixel can still be read.
    EXPECT_EQ(pixel(pixels, 400, 0, 239), (Rgba{0x10, 0x20, 0x30, 0x40}));
}

TEST(ScreenFramebuffer, NoSurfaceWithoutAFramebufferARasterizerOrWhenForcedBlack) {
    struct Case {
        const char* name;
        std::uint32_t address;
        bool rasterizer;
        bool black;
        std::uint32_t stride;
    };
    // An RGBA8 column takes 960 bytes, so 956 is one pixel too short and 964, or 241 pixels, is
    // accepted. The zero strides stand for the default of 960, leaving the named condition as the
    // reason for refusal.
    const Case cases[] = {
        {"no address", 0, true, false, 0},
        {"no rasterizer", 0x18000000, false, false, 0},
        {"forced black", 0x18000000, true, true, 0},
        {"a stride below a column", 0x18000000, true, false, 956},
        {"usable", 0x18000000, true, false, 964},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenMachine m;
        if (c.rasterizer) m.add_rasterizer();
        m.machine.gsp_force_black = c.black;
        m.top() = {.left0 = c.address, .stride = c.stride, .format = 0};
        // The expectation hangs on the case's name, so renaming that entry would change what is
        // tested.
        bool usable = std::string_view{c.name} == "usable";
        EXPECT_EQ(core::screen_framebuffer(m.machine, Screen::Top, false).format != core::no_surface_format, usable);
    }
}

TEST(CaptureScreen, ForcedBlackGivesABlackPictureOfTheScreensSize) {
    ScreenMachine m;
    m.top() = {.left0 = 0x18000000, .format = 0};
    // Bytes other than zero in the framebuffer show that the black picture does not come from
    // memory. Black here means alpha 0 as well.
    m.put_vram(0, std::vector<std::uint8_t>(4096, 0x7F));
    m.machine.gsp_force_black = true;

    core::ScreenPicture picture = core::capture_screen(m.machine, Screen::Top, false);

    EXPECT_EQ(picture.width, 400u);
    EXPECT_EQ(picture.height, 240u);
    EXPECT_EQ(*picture.pixels, std::vector<std::uint8_t>(400 * 240 * 4, 0));
}

TEST(CaptureScreen, WithoutASurfaceThePictureIsEnlargedByTheRasterizersScale) {
    ScreenMachine m;
    FakeRasterizer& rasterizer = m.add_rasterizer();
    rasterizer.scale = 3;
    rasterizer.holds_surfaces = false;
    m.top() = {.left0 = 0x18000000, .format = 0};
    // Pixel (1, 0) is at 960 + 956 = 1916, stored as alpha, blue, green, red, and decodes to 1, 2,
    // 3, 0xFF.
    m.put_vram(960 * 1 + 239 * 4, {0xFF, 0x03, 0x02, 0x01});  // pixel (1, 0)

    core::ScreenPicture picture = core::capture_screen(m.machine, Screen::Top, false);

    ASSERT_EQ(picture.width, 1200u);
    ASSERT_EQ(picture.height, 720u);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 2; x < 7; ++x) {
            // At scale 3 source pixel (1, 0) fills columns 3 to 5 and rows 0 to 2. The loop also
            // visits one pixel to the left, right and below, to catch smoothing or an offset.
            bool inside = x >= 3 && x < 6 && y < 3;
            Rgba expected = inside ? Rgba{1, 2, 3, 0xFF} : Rgba{0, 0, 0, 0};
            EXPECT_EQ(pixel(*picture.pixels, 1200, x, y), expected)
                << x << "," << y;
        }
    }
    EXPECT_EQ(m.machine.kept_screens[0].format, core::no_surface_format);
}

TEST(CaptureScreen, TheGpuIsAskedForThePreviousSurfaceFirstThenTheNewOne) {
    ScreenMachine m;
    FakeRasterizer& rasterizer = m.add_rasterizer();
    std::vector<std::uint64_t> asked;
    // Captured by reference, so changing it between captures changes the next answers. While
    // empty, the GPU answers for whichever surface it is asked about.
    std::optional<std::uint64_t> answers_for;  // the GPU has a picture only of this surface
    m.machine.gpu_calls.screen_picture_from_gpu = [&](core::Gpu&, const core::ScreenSurface& surface)
        -> std::optional<core::GpuPicture> {
        asked.push_back(surface.identity_low);
        if (answers_for && surface.identity_low != *answers_for) return std::nullopt;
        // The picture itself is 1 x 1; the trailing 2 is the scale that makes the expected size
        // 400 x 2 by 240 x 2.
        return core::GpuPicture{{std::make_shared<const std::vector<std::uint8_t>>(4, 9), 1, 1}, 2};
    };
    m.top() = {.left0 = 0x18000000, .right0 = 0x18100000, .format = 0};

    core::ScreenPicture first = core::capture_screen(m.machine, Screen::Top, true);
    // No earlier surface is kept yet, so the new one, with identity 1, is the first and last asked
    // about.
    EXPECT_EQ(asked, std::vector<std::uint64_t>{1});
    EXPECT_EQ(first.width, 800u);
    EXPECT_EQ(first.height, 480u);
    // Slot 2 belongs to the top screen's right eye and slot 0 to its left, so capturing one eye
    // must not disturb the other.
    EXPECT_EQ(m.machine.kept_screens[2].identity_low, 1u);

    answers_for = 2;  // only the new surface has a picture
    asked.clear();
    core::capture_screen(m.machine, Screen::Top, true);
    // The kept surface 1 is tried first and fails, then surface 2 answers and takes over the slot.
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(m.machine.kept_screens[2].identity_low, 2u);
    EXPECT_EQ(m.machine.kept_screens[0].format, core::no_surface_format);

    // Neither the kept surface nor the new one has identity 0, so both requests fail.
    answers_for = 0;  // nothing: from memory, and the slot forgets its surface
    core::ScreenPicture from_memory = core::capture_screen(m.machine, Screen::Top, true);
    EXPECT_EQ(from_memory.width, 400u);
    EXPECT_EQ(m.machine.kept_screens[2].format, core::no_surface_format);
    // One surface request per capture, including the one that ended up decoding from memory.
    EXPECT_EQ(rasterizer.surface_calls.size(), 3u);
}

TEST(CurrentScreenPicture, OnlyStereoscopicScreensShownFromTheRasterizerAreLocated) {
    struct Case {
        const char* name;
        std::uint32_t format;
        std::uint32_t right;
        bool shows;
        bool interpolate;
        bool in_between_found;
        std::optional<std::uint64_t> view;  // 1 locate_screen, 2 in between
    };
    // A screen counts as stereoscopic when format bit 5 is set, bit 6 is clear and there is a
    // right-eye address. An in-between view is used when interpolating, with the plain view as the
    // fallback if none is found.
    const Case cases[] = {
        {"stereo", 0x20, 0x18100000, true, false, true, 1},
        {"stereo in between", 0x20, 0x18100000, true, true, true, 2},
        {"in between not found", 0x20, 0x18100000, true, true, false, 1},
        {"not stereo", 0x00, 0x18100000, true, false, true, std::nullopt},
        {"bit 6 set", 0x60, 0x18100000, true, false, true, std::nullopt},
        {"no right eye", 0x20, 0, true, false, true, std::nullopt},
        {"not shown from the rasterizer", 0x20, 0x18100000, false, false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenMachine m;
        m.add_rasterizer().shows = c.shows;
        m.machine.interpolate_now = c.interpolate;
        m.top() = {.left0 = 0x18000000, .right0 = c.right, .format = c.format};
        // The two callbacks return different view numbers, so the result reveals which one
        // supplied the picture.
        m.machine.gpu_calls.locate_screen = [](core::Gpu&, const core::ScreenSurface&) {
            return std::optional<core::GpuScreen>{core::GpuScreen{.view = 1}};
        };
        bool found = c.in_between_found;
        m.machine.gpu_calls.locate_screen_in_between = [found](core::Gpu&, const core::ScreenSurface&) {
            return found ? std::optional<core::GpuScreen>{core::GpuScreen{.view = 2}} : std::nullopt;
        };
        std::optional<core::GpuScreen> located = core::current_screen_picture(m.machine);
        EXPECT_EQ(located ? std::optional<std::uint64_t>{located->view} : std::nullopt, c.view);
    }
}

}  // namespace
