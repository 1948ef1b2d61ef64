// The register mirror, the screens' framebuffer registers, the address rules
// and the screen queries of the GPU record.
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "testkit/recording_rasterizer.h"

namespace {

using namespace orvane_gpu;
using gpu_test::GpuFixture;

// A new record is checked field by field because the restore tests measure table generations
// relative to a starting count. The three owned pointers are joined with || so that any one being
// set fails the last check.
TEST(GpuRecord, CreateGpuStartsWithDefaultAttributesAndEmptyTables) {
    Gpu gpu = create_gpu();
    for (const Vec4& attribute : gpu.default_attributes) EXPECT_EQ(attribute, (Vec4{0, 0, 0, 1}));
    EXPECT_EQ(gpu.lighting_luts.generation, 0u);
    EXPECT_EQ(gpu.fog_lut.generation, 0u);
    EXPECT_EQ(gpu.proctex_luts.generation, 0u);
    EXPECT_EQ(gpu.stats, CommandStats{});
    EXPECT_FALSE(gpu.rasterizer || gpu.interpolator || gpu.shadow);
}

TEST(GpuRegisters, WritesOutsideTheMirrorChangeNothing) {
    Gpu gpu = create_gpu();
    // The offsets sit on both sides of the mirror, which spans 0x400000 up to but not including
    // 0x404000 (4096 words of 4 bytes). 0x3FFFFC is the last word before it and 0x404000 the first
    // after it. Offset 0 would wrap to a huge index if the base were subtracted in 32 bits without
    // a range check.
    for (std::uint32_t offset : {0x3FFFFCu, 0x404000u, 0u, 0xFFFFFFFCu}) write_gpu_register(gpu, offset, 0x12345678);
    for (std::uint32_t word : gpu.mmio) EXPECT_EQ(word, 0u);
    EXPECT_EQ(gpu.framebuffers[0], FramebufferConfig{});
    EXPECT_EQ(read_gpu_register(gpu, 0x3FFFFC), 0u);
    EXPECT_EQ(read_gpu_register(gpu, 0x404000), 0u);
}

TEST(GpuRegisters, ScreenRegistersReachTheFramebufferConfiguration) {
    struct Case {
        std::uint32_t offset;
        // A pointer to member lets one loop check a different field of the configuration for each
        // row of the table.
        std::uint32_t FramebufferConfig::*field;
        std::uint32_t screen;
    };
    // The second screen's registers lie 0x100 bytes above the first's, so left0 is at 0x400468 for
    // screen 0 and 0x400568 for screen 1. The two buffers of a screen have separate left and right
    // registers but share stride and format.
    const Case cases[] = {
        {0x400468, &FramebufferConfig::left0, 0},  {0x40046C, &FramebufferConfig::right0, 0},
        {0x400494, &FramebufferConfig::left1, 0},  {0x400498, &FramebufferConfig::right1, 0},
        {0x400490, &FramebufferConfig::stride, 0}, {0x400470, &FramebufferConfig::format, 0},
        {0x400568, &FramebufferConfig::left0, 1},  {0x400598, &FramebufferConfig::right1, 1},
        {0x40046A, &FramebufferConfig::left0, 0},  // the two low bits are ignored
    };
    for (const Case& c : cases) {
        Gpu gpu = create_gpu();
        write_gpu_register(gpu, c.offset, 0x18123450);
        // The mirror index is the byte offset from 0x400000 divided by 4: 0x400468 gives 0x468 / 4
        // = 0x11A. The division drops the remainder, so 0x40046A lands on the same word.
        EXPECT_EQ(gpu.mmio[(c.offset - 0x400000) / 4], 0x18123450u) << std::hex << c.offset;
        EXPECT_EQ(gpu.framebuffers[c.screen].*c.field, 0x18123450u) << std::hex << c.offset;
        // The other screen must keep its defaults, which catches a write decoded to the right
        // field of the wrong screen.
        EXPECT_EQ(gpu.framebuffers[1 - c.screen], FramebufferConfig{});
    }
    Gpu gpu = create_gpu();
    write_gpu_register(gpu, 0x400468, 0x18000000);
    EXPECT_EQ(gpu.mmio[0x11A], 0x18000000u);
    // Active is reduced to 1 in the configuration, while the mirror keeps all 32 bits as written.
    // The two copies may therefore differ, and a reader of the mirror must not expect the reduced
    // value.
    write_gpu_register(gpu, 0x400478, 0xFFFFFFFF);
    EXPECT_EQ(gpu.framebuffers[0].active, 1u);
    EXPECT_EQ(gpu.mmio[0x11E], 0xFFFFFFFFu);
    // A register beside the screens' is mirrored only.
    write_gpu_register(gpu, 0x400474, 7);
    EXPECT_EQ(gpu.mmio[0x11D], 7u);
}

TEST(GpuRegisters, ScreenRegisterWritesAreTracedAndOthersAreNot) {
    // The capture is created before the writes so that it sees their messages. Comparing the whole
    // list, not just searching it, is what proves that the other two writes logged nothing.
    testkit::LogCapture capture;
    Gpu gpu = create_gpu();
    write_gpu_register(gpu, 0x400468, 0x18000000);
    write_gpu_register(gpu, 0x400600, 1);  // word 0x180: past the screens' registers
    write_gpu_register(gpu, 0x4003FC, 1);  // word 0xFF
    // The trace prints a bus address and not the offset passed in: 0x400468 is shown as
    // 0x1EF00468, which is 0x1EB00000 higher.
    EXPECT_EQ(capture.messages("orvane_gpu"), std::vector<std::string>{"GPU reg 0x1EF00468 = 0x18000000"});
}

TEST(GpuRegisters, SetBufferSwapWritesTheMirrorInOrderAndShowsTheBuffer) {
    Gpu gpu = create_gpu();
    // The arguments are screen, buffer, left address, right address, stride and format. Screen 1
    // adds 0x40 words to screen 0's indices, so its second left address goes to word 0x125 + 0x40
    // = 0x165.
    set_buffer_swap(gpu, 1, 1, 0x18100000, 0x18200000, 960, 0x42);
    EXPECT_EQ(gpu.mmio[0x165], 0x18100000u);
    EXPECT_EQ(gpu.mmio[0x166], 0x18200000u);
    EXPECT_EQ(gpu.mmio[0x164], 960u);
    EXPECT_EQ(gpu.mmio[0x15C], 0x42u);
    EXPECT_EQ(gpu.mmio[0x15E], 1u);
    // The fields are given by position: both addresses of buffer 0 stay 0, buffer 1 gets the two
    // new ones, then come stride, format and active. Reordering the struct would change what this
    // line means.
    FramebufferConfig expected{0, 0, 0x18100000, 0x18200000, 960, 0x42, 1};
    EXPECT_EQ(gpu.framebuffers[1], expected);
    EXPECT_EQ(gpu.framebuffers[0], FramebufferConfig{});

    set_buffer_swap(gpu, 0, 0, 0x18300000, 0x18400000, 720, 1);
    EXPECT_EQ(gpu.mmio[0x11A], 0x18300000u);
    EXPECT_EQ(gpu.mmio[0x11B], 0x18400000u);
    EXPECT_EQ(gpu.mmio[0x124], 720u);
    EXPECT_EQ(gpu.mmio[0x11C], 1u);
    // The shown buffer's number goes to this word, so buffer 0 leaves it 0, where buffer 1 left 1
    // in screen 1's word 0x15E.
    EXPECT_EQ(gpu.mmio[0x11E], 0u);

    Gpu untouched = create_gpu();
    // There is no screen 2, and the call has to stop before its first write. At the same spacing
    // its words would start around 0x11A + 0x80 = 0x19A, still inside the mirror, so the mirror's
    // own range check would not catch them.
    set_buffer_swap(untouched, 2, 1, 1, 2, 3, 4);
    for (std::uint32_t word : untouched.mmio) EXPECT_EQ(word, 0u);
    EXPECT_EQ(untouched.framebuffers[1], FramebufferConfig{});
}

TEST(GpuAddresses, PhysicalAddressesOfWhatTheGuestPasses) {
    GpuFixture f;
    struct Case {
        std::uint32_t linear_base;
        std::uint32_t virtual_address;
        std::uint32_t physical;
    };
    // The rows probe the edges of two windows. 0x1F000000 to 0x1F5FFFFF maps to 0x18000000
    // onwards, and the linear window maps to 0x20000000 onwards. That window is 0x08000000 bytes
    // long at base 0x14000000 and 0x10000000 bytes long at base 0x30000000. An address outside
    // both comes back unchanged.
    const Case cases[] = {
        {0x14000000, 0x1F000010, 0x18000010}, {0x14000000, 0x1F5FFFFF, 0x185FFFFF},
        {0x14000000, 0x1F600000, 0x1F600000}, {0x14000000, 0x1C000000, 0x1C000000},
        {0x14000000, 0x14000100, 0x20000100}, {0x14000000, 0x1BFFFFFF, 0x27FFFFFF},
        {0x30000000, 0x3FFFFFFF, 0x2FFFFFFF}, {0x30000000, 0x40000000, 0x40000000},
        {0x30000000, 0x20000000, 0x20000000}, {0x14000000, 0x06000010, 0x06000010},
    };
    for (const Case& c : cases) {
        // The linear base is fixed when the memory view is built, so each row builds its own view
        // over the same machine memory.
        orvane_core::MachineGpuMemory memory(f.machine.memory, c.linear_base);
        EXPECT_EQ(gpu_physical_address(memory, c.virtual_address), c.physical) << std::hex << c.virtual_address;
    }
    // The reverse direction takes the linear base as an argument: 0x20000100 - 0x20000000 +
    // 0x14000000 = 0x14000100. 0x18600000 is the first address past video memory and passes
    // through unchanged.
    EXPECT_EQ(gpu_virtual_address(0x20000100, 0x14000000), 0x14000100u);
    EXPECT_EQ(gpu_virtual_address(0x18000010, 0x14000000), 0x1F000010u);
    EXPECT_EQ(gpu_virtual_address(0x18600000, 0x14000000), 0x18600000u);
    EXPECT_EQ(gpu_virtual_address(0x10000000, 0x30000000), 0x10000000u);
}

TEST(GpuAddresses, ABlockMappedAtThePluginAddressTakesItsOwnPhysicalRange) {
    GpuFixture f;
    // This physical address is also inside the range that the linear window covers, so the block
    // and the linear form compete for it. The checks below show that the block wins for its own
    // bytes.
    const std::uint32_t p = 0x20400000;
    orvane_core::memory::map_range(f.machine.memory, 0x06000000, p, 0x1000, 3,
                                   orvane_core::memory::MemoryState::Private);
    EXPECT_EQ(gpu_physical_address(f.memory, 0x06000010), p + 0x10);
    // The mapping is 0x1000 bytes long, so this is the first address past it and it is returned as
    // it came.
    EXPECT_EQ(gpu_physical_address(f.memory, 0x06001000), 0x06001000u);
    EXPECT_EQ(gpu_virtual_address(f.memory, 0), 0u);
    EXPECT_EQ(gpu_virtual_address(f.memory, p + 4), 0x06000004u);
    // Past the block's window the command-list form applies.
    EXPECT_EQ(gpu_virtual_address(f.memory, p + 0xA9000), f.machine.kernel.linear_base + 0x4A9000);
}

TEST(GpuScreens, WithoutARasterizerTheScreenCallsFindNothing) {
    GpuFixture f;
    ScreenSurface screen;
    EXPECT_FALSE(locate_screen(f.gpu, screen));
    EXPECT_FALSE(locate_screen_in_between(f.gpu, screen));
    EXPECT_FALSE(screen_picture_from_gpu(f.gpu, screen));
    // The machine reaches the same three questions through its table of calls, and these must cope
    // with a missing rasterizer as the direct functions do.
    EXPECT_FALSE(f.machine.gpu_calls.locate_screen(f.gpu, screen));
    EXPECT_FALSE(f.machine.gpu_calls.locate_screen_in_between(f.gpu, screen));
    EXPECT_FALSE(f.machine.gpu_calls.screen_picture_from_gpu(f.gpu, screen));
    EXPECT_FALSE(set_texture_pack(f.gpu, std::make_shared<TexturePack>()));
    // A refused pack must not stay behind in the cache, or textures could be replaced although the
    // caller was told no.
    EXPECT_FALSE(f.gpu.texture_cache.pack);
}

TEST(GpuScreens, RasterizerFailuresAreLoggedAndAnswerNone) {
    testkit::LogCapture capture;
    GpuFixture f;
    auto owned = std::make_unique<testkit::RecordingRasterizer>();
    // The reference is taken before ownership moves to the GPU. It stays valid because moving a
    // unique_ptr does not move the object, but it would dangle once gpu.rasterizer is replaced.
    testkit::RecordingRasterizer& rasterizer = *owned;
    f.gpu.rasterizer = std::move(owned);
    // Failures are keyed by call name, so the single find_screen_surface entry makes both locate
    // calls fail. They differ in the flag they pass and in the message they log.
    for (const char* call : {"find_screen_surface", "screen_from_surface", "write_back_range"}) {
        rasterizer.failures[call] = "boom";
    }
    ScreenSurface screen;
    screen.address = 0x1F000000;
    EXPECT_FALSE(f.machine.gpu_calls.locate_screen(f.gpu, screen));
    EXPECT_FALSE(f.machine.gpu_calls.locate_screen_in_between(f.gpu, screen));
    EXPECT_FALSE(f.machine.gpu_calls.screen_picture_from_gpu(f.gpu, screen));
    orvane_core::gpu_write_back(f.machine, 0x14000000, 0x100);
    EXPECT_EQ(capture.messages("orvane_gpu"),
              (std::vector<std::string>{"the GPU could not show a screen, boom",
                                        "the GPU could not show a picture in between, boom",
                                        "the GPU could not show a screen, boom",
                                        "the GPU could not write back a buffer, boom"}));
    EXPECT_EQ(rasterizer.calls, (std::vector<std::string>{"find_screen_surface 0x1F000000 false",
                                                          "find_screen_surface 0x1F000000 true",
                                                          "screen_from_surface 0x1F000000",
                                                          "write_back_range 0x14000000 256"}));

    // With the failures cleared, the same rasterizer answers again, which shows that an earlier
    // failure does not switch the screen calls off.
    rasterizer.failures.clear();
    rasterizer.screen = GpuScreen{7, {}, {}};
    auto found = locate_screen(f.gpu, screen);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->view, 7u);
    EXPECT_TRUE(set_texture_pack(f.gpu, std::make_shared<TexturePack>()));
}

TEST(GpuRecord, NewMachineHoldsCreateGpusRecordAndSoftwareHooks) {
    GpuFixture f;
    for (const Vec4& attribute : f.gpu.default_attributes) EXPECT_EQ(attribute, (Vec4{0, 0, 0, 1}));
    // The counts are unsigned, so a zero sum stands for all three being zero.
    EXPECT_EQ(f.gpu.lighting_luts.generation + f.gpu.fog_lut.generation + f.gpu.proctex_luts.generation, 0u);
    ASSERT_TRUE(f.machine.gpu_hooks);
    EXPECT_EQ(f.machine.gpu_hooks->name(), "software");
}

TEST(GpuRecord, SavedImmediateVerticesReplaceTheQueuedOnes) {
    Gpu gpu = create_gpu();
    gpu.immediate_vertices.resize(3);
    std::vector<std::vector<Vec4>> saved(2, std::vector<Vec4>(16, Vec4{1, 2, 3, 4}));
    // The last attribute of the last vertex differs from the rest, so a copy that stops early or
    // repeats the first vertex is noticed. Three vertices were queued before, and the size of 2
    // proves they were replaced and not added to.
    saved[1][15] = Vec4{5, 6, 7, 8};
    vertex_lists_from_state(gpu, saved);
    ASSERT_EQ(gpu.immediate_vertices.size(), 2u);
    EXPECT_EQ(gpu.immediate_vertices[0].attributes[0], (Vec4{1, 2, 3, 4}));
    EXPECT_EQ(gpu.immediate_vertices[1].attributes[15], (Vec4{5, 6, 7, 8}));
}

}  // namespace
