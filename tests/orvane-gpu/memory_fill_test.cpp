// Memory fills: patterns, the direct and page paths, the rasterizer calls
// and fills far past the end of memory.
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "orvane_gpu/memory_fill.h"
#include "testkit/counting_allocator.h"
#include "testkit/recording_rasterizer.h"

namespace {

using namespace orvane_gpu;
using gpu_test::GpuFixture;

// Copies the bytes out, so a later fill cannot change the result. Only the first address is
// translated, so the whole range has to be contiguous in host memory.
std::vector<std::uint8_t> bytes_at(GpuFixture& f, std::uint32_t physical, std::size_t count) {
    const std::uint8_t* host = f.host(physical);
    return {host, host + count};
}

TEST(MemoryFill, EmptyOrReversedRangesDoNothing) {
    testkit::LogCapture capture;
    GpuFixture f;
    // An end equal to the start and an end below it are both empty. The value is all ones so that
    // a single written byte would stand out against the zeros.
    memory_fill(f.gpu, f.memory, 0x18000010, 0x18000010, 0xFFFFFFFF, 4);
    memory_fill(f.gpu, f.memory, 0x18000010, 0x18000000, 0xFFFFFFFF, 4);
    EXPECT_EQ(bytes_at(f, 0x18000000, 32), std::vector<std::uint8_t>(32, 0));
    EXPECT_EQ(f.gpu.stats.memory_fills, 0u);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(MemoryFill, PatternsRepeatTheLowBytesOfTheValue) {
    struct Case {
        std::uint32_t value;
        std::uint32_t width;
        std::vector<std::uint8_t> first;
    };
    // Widths 2 and 3 take that many low bytes, least significant first: 0x00AABBCC at width 3
    // gives CC BB AA and drops the top byte. Widths 0, 1 and 5 act as 4. The range is six bytes,
    // so a four-byte pattern is cut in the middle of its second repeat.
    const std::vector<Case> cases = {
        {0x12345678, 2, {0x78, 0x56, 0x78, 0x56, 0x78, 0x56}},
        {0x00AABBCC, 3, {0xCC, 0xBB, 0xAA, 0xCC, 0xBB, 0xAA}},
        {0x12345678, 4, {0x78, 0x56, 0x34, 0x12, 0x78, 0x56}},
        {0x12345678, 0, {0x78, 0x56, 0x34, 0x12, 0x78, 0x56}},
        {0x12345678, 1, {0x78, 0x56, 0x34, 0x12, 0x78, 0x56}},
        {0x12345678, 5, {0x78, 0x56, 0x34, 0x12, 0x78, 0x56}},
    };
    for (const Case& c : cases) {
        // A new fixture for each case starts with zeroed memory and a zero counter, which the two
        // checks after the pattern rely on.
        GpuFixture f;
        memory_fill(f.gpu, f.memory, 0x18000000, 0x18000006, c.value, c.width);
        EXPECT_EQ(bytes_at(f, 0x18000000, 6), c.first) << c.width;
        // The end address is exclusive: the byte at it keeps its zero.
        EXPECT_EQ(*f.host(0x18000006), 0) << c.width;
        EXPECT_EQ(f.gpu.stats.memory_fills, 1u);
    }
}

TEST(MemoryFill, TheDebugLineNamesTheWidthAsPassed) {
    testkit::LogCapture capture;
    GpuFixture f;
    // Width 5 fills with four bytes, as the pattern cases show, yet the message reports the 5 it
    // was given.
    memory_fill(f.gpu, f.memory, 0x18000000, 0x18000010, 0x12345678, 5);
    EXPECT_EQ(capture.messages("orvane_gpu"),
              std::vector<std::string>{"memory fill: 0x18000000..0x18000010 with 0x12345678 (5-byte pattern)"});
}

TEST(MemoryFill, ATwentyFourBitFillStaysInPhaseAcrossChunks) {
    GpuFixture f;
    const std::uint32_t size = 3072 * 2 + 2;
    // The pattern's phase counts from the start of the fill, not from the address. The range
    // crosses a 4096-byte page boundary, and 4096 is 1 mod 3, so restarting the pattern at each
    // page would put 0x11 where 0x22 belongs.
    memory_fill(f.gpu, f.memory, GpuFixture::fcram(0x1000), GpuFixture::fcram(0x1000 + size), 0x00332211, 3);
    // One byte more than the fill is read, to see that it stops at its end.
    std::vector<std::uint8_t> got = bytes_at(f, GpuFixture::fcram(0x1000), size + 1);
    for (std::uint32_t i = 0; i < size; ++i) ASSERT_EQ(got[i], 0x11 + 0x11 * (i % 3)) << i;
    EXPECT_EQ(got[size], 0);
    // The size is 2 mod 3: the last pattern is cut after 0x11, 0x22.
    EXPECT_EQ(got[size - 2], 0x11);
    EXPECT_EQ(got[size - 1], 0x22);
}

TEST(MemoryFill, AFillPastVramTakesThePagePathOverMappedPagesOnly) {
    GpuFixture f;
    // The last VRAM page and two pages beyond; only VRAM is mapped there.
    orvane_core::memory::map_range(f.machine.memory, 0x1F000000, 0x18000000, 0x600000, 3,
                                   orvane_core::memory::MemoryState::Io);
    // VRAM ends at 0x18000000 + 0x600000 = 0x18600000, so the first of these three pages is mapped
    // and the other two are not. The unmapped pages are counted as accesses and do not stop the
    // fill, which still counts once.
    memory_fill(f.gpu, f.memory, 0x185FF000, 0x18602000, 0xA1B2C3D4, 4);
    std::vector<std::uint8_t> last = bytes_at(f, 0x185FF000, 0x1000);
    // Only the lowest byte of each word is compared; 0xD4 comes first in memory.
    for (std::size_t i = 0; i < last.size(); i += 4) ASSERT_EQ(last[i], 0xD4) << i;
    EXPECT_EQ(f.gpu.stats.memory_fills, 1u);
    EXPECT_GT(f.machine.memory.unmapped_accesses, 0u);
}

TEST(MemoryFill, AFillOverThePatternStillNotesTheRangeAndCounts) {
    GpuFixture f;
    memory_fill(f.gpu, f.memory, GpuFixture::fcram(0x8000), GpuFixture::fcram(0x9000), 0, 4);
    // The generation is taken after the first fill, so only the second can outdate it. That one
    // writes zeros over zeros: leaving out the note because no byte changes would let a cached
    // copy pass as unchanged.
    std::uint64_t generation = f.memory.track_physical_range(GpuFixture::fcram(0x8000), 0x1000);
    memory_fill(f.gpu, f.memory, GpuFixture::fcram(0x8000), GpuFixture::fcram(0x9000), 0, 4);
    EXPECT_FALSE(f.memory.physical_range_unchanged(GpuFixture::fcram(0x8000), 0x1000, generation));
    EXPECT_EQ(f.gpu.stats.memory_fills, 2u);
}

TEST(MemoryFill, TheRasterizerIsAskedBeforeAndToldAfter) {
    // At error level the fill's own debug line stays out of the capture, so the list below holds
    // the two failures alone.
    testkit::LogCapture capture("error");
    GpuFixture f;
    auto owned = std::make_unique<testkit::RecordingRasterizer>();
    // The reference is taken before ownership moves to the GPU, and it is valid for as long as the
    // GPU keeps this rasterizer.
    testkit::RecordingRasterizer& rasterizer = *owned;
    f.gpu.rasterizer = std::move(owned);
    // Both calls are made to fail. Neither failure may end the fill: memory is still written, the
    // second call still happens, and each failure is logged.
    rasterizer.failures["write_back_ranges"] = "x";
    rasterizer.failures["gpu_memory_fill"] = "x";
    memory_fill(f.gpu, f.memory, 0x18000000, 0x18000010, 0x11223344, 7);
    // The rasterizer gets virtual addresses: physical 0x18000000 reaches it as 0x1F000000.
    EXPECT_EQ(rasterizer.calls, (std::vector<std::string>{"write_back_ranges 0x1F000000 16 4",
                                                          "gpu_memory_fill 0x1F000000 16"}));
    ASSERT_EQ(rasterizer.filled.size(), 1u);
    EXPECT_EQ(rasterizer.filled[0], bytes_at(f, 0x18000000, 16));
    EXPECT_EQ(*f.host(0x18000000), 0x44);
    EXPECT_EQ(capture.messages("orvane_gpu"),
              (std::vector<std::string>{"the GPU could not write back a buffer, x",
                                        "the GPU could not clear a buffer, x"}));
}

TEST(MemoryFill, AFillFarPastVramFinishesWithSmallBuffers) {
    GpuFixture f;
    auto owned = std::make_unique<testkit::RecordingRasterizer>();
    testkit::RecordingRasterizer& rasterizer = *owned;
    f.gpu.rasterizer = std::move(owned);
    // The mark comes after the setup, so the allocations of the fixture and the rasterizer do not
    // count.
    testkit::mark_allocations();
    // The range is 16 MiB and one 4 KiB page long. A single buffer for all of it would break the 1
    // MiB limit checked next.
    memory_fill(f.gpu, f.memory, 0x185FF000, 0x18600000 + (16u << 20), 0x55, 2);
    EXPECT_LE(testkit::allocations_since_mark().largest, 1u << 20);
    EXPECT_EQ(f.gpu.stats.memory_fills, 1u);
    // Each piece reaches the rasterizer with its own address.
    ASSERT_GE(rasterizer.calls.size(), 3u);
    // A piece is 49152 bytes, or 0xC000, so the second starts at 0x1F5FF000 + 0xC000 = 0x1F60B000.
    // That size divides by 2, 3 and 4, so each full piece ends on a whole pattern.
    EXPECT_EQ(rasterizer.calls[1], "gpu_memory_fill 0x1F5FF000 49152");
    EXPECT_EQ(rasterizer.calls[2], "gpu_memory_fill 0x1F60B000 49152");
}

}  // namespace
