// Display transfers and texture copies on a real machine's memory.
#include <gtest/gtest.h>

#include <random>

#include "gpu_fixture.h"
#include "orvane_gpu/transfer.h"
#include "testkit/counting_allocator.h"
#include "testkit/recording_rasterizer.h"

namespace {

using namespace orvane_gpu;
using gpu_test::GpuFixture;

// Guest buffers are filled with known patterns, run through display_transfer or texture_copy, and
// read back from the output and from the transfer counter. Display transfers may flip, scale,
// retile and convert colours, while texture copies move 16-byte blocks with optional gaps between
// lines. Some tests install a recording rasterizer, which can claim the work, fail, or just list
// the calls it gets. It has to be installed before the transfer, and a log capture must exist
// before the lines it is to catch.
constexpr std::uint32_t input_at = 0x18000000;
// These are physical addresses in video memory, 3 MiB apart. The rasterizer is given the virtual
// ones, so its recorded calls show 0x1F000000 and 0x1F300000 for the same two buffers.
constexpr std::uint32_t output_at = 0x18300000;

struct TransferFixture : GpuFixture {
    TransferFixture() {
        // Maps video memory at its virtual address, which the tests with a rasterizer expect to
        // see in its calls.
        orvane_core::memory::map_range(machine.memory, vram_virtual, vram_physical, vram_bytes, 3,
                                       orvane_core::memory::MemoryState::Io);
    }
    // An Rgba8 buffer whose pixel (x, y) holds R = x, G = y & 0xFF,
    // B = y >> 8, A = 0x80.
    void coordinates(std::uint32_t at, std::uint32_t width, std::uint32_t height, bool tiled) {
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                // The pattern is the same in both layouts and only its place differs. Splitting y
                // over two channels keeps the rows apart beyond 255: row 256 has G = 0 and B = 1.
                std::uint64_t index = tiled ? tiled_index(x, y, width) : std::uint64_t{y} * width + x;
                encode_color(ColorFormat::Rgba8, rgba_word(x & 0xFF, y & 0xFF, y >> 8, 0x80),
                             std::span(host(at) + index * 4, 4));
            }
        }
    }
    // The index counts pixels, not bytes, and for a tiled buffer the caller has to pass it through
    // tiled_index first.
    std::uint32_t pixel(std::uint32_t at, ColorFormat format, std::uint64_t index) {
        std::uint32_t bpp = bytes_per_pixel(format);
        return decode_color(format, std::span(host(at) + index * bpp, bpp));
    }
    void transfer(std::uint32_t in_dims, std::uint32_t out_dims, std::uint32_t flags) {
        display_transfer(gpu, memory, input_at, output_at, in_dims, out_dims, flags);
    }
    testkit::RecordingRasterizer& install_rasterizer() {
        auto owned = std::make_unique<testkit::RecordingRasterizer>();
        // The reference is taken before the pointer is moved into the GPU, which then owns the
        // object. It stays valid as long as the fixture lives and its rasterizer isn't replaced.
        testkit::RecordingRasterizer& rasterizer = *owned;
        gpu.rasterizer = std::move(owned);
        return rasterizer;
    }
};

// Height goes in the upper 16 bits and width in the lower 16, so a width above 0xFFFF would spill
// into the height.
constexpr std::uint32_t dims(std::uint32_t width, std::uint32_t height) { return (height << 16) | width; }

TEST(DisplayTransfer, TiledRgba8ToLinearRgb8ConvertsEveryPixel) {
    for (bool flip : {false, true}) {
        TransferFixture f;
        f.coordinates(input_at, 240, 400, true);
        // 0x1000 puts 1 (Rgb8) in the output format field at bit 12. The input format field at bit
        // 8 stays 0 (Rgba8), and bit 0 is the vertical flip.
        f.transfer(dims(240, 400), dims(240, 400), 0x00001000 | (flip ? 1 : 0));
        // The rows and columns sit on both sides of a tile edge (7 and 8), of the carry from G to
        // B (255 and 256), and at the far corner. Flipped, row 0 lands on row 399. Rgb8 stores no
        // alpha, so the 0x80 written reads back as 255.
        for (std::uint32_t r : {0u, 1u, 7u, 8u, 255u, 256u, 399u}) {
            for (std::uint32_t c : {0u, 5u, 8u, 239u}) {
                std::uint32_t y = flip ? 399 - r : r;
                EXPECT_EQ(f.pixel(output_at, ColorFormat::Rgb8, std::uint64_t{y} * 240 + c),
                          rgba_word(c, r & 0xFF, r >> 8, 255))
                    << c << "," << r << " flip " << flip;
            }
        }
        EXPECT_EQ(f.gpu.stats.display_transfers, 1u);
    }
}

TEST(DisplayTransfer, ScalingAveragesWithHalvesRoundedUp) {
    struct Case {
        std::uint32_t scaling;
        std::array<std::uint8_t, 4> block;  // (0,0), (1,0), (0,1), (1,1)
        std::uint8_t expected;
        std::uint32_t columns;
    };
    // Scaling 1 averages pairs along a row: (1 + 2) / 2 = 1.5 rounds up to 2. Scaling 2 averages 2
    // x 2 blocks: (1 + 1 + 1 + 2) / 4 = 1.25 rounds to 1.
    const Case cases[] = {{1, {1, 2, 1, 2}, 2, 200}, {2, {1, 1, 1, 2}, 1, 200}};
    for (const Case& c : cases) {
        TransferFixture f;
        for (std::uint32_t y = 0; y < 2; ++y) {
            for (std::uint32_t x = 0; x < 400; ++x) {
                std::uint8_t v = c.block[(y << 1) | (x & 1)];
                std::memset(f.host(input_at) + (y * 400 + x) * 4, v, 4);
            }
        }
        std::memset(f.host(output_at), 0xEE, 400 * 2 * 4);
        // Linear to linear, Rgba8.
        f.transfer(dims(400, 2), dims(400, 2), 0x22 | (c.scaling << 24));
        for (std::uint32_t x = 0; x < c.columns; ++x) {
            ASSERT_EQ(*(f.host(output_at) + x * 4), c.expected) << c.scaling << " " << x;
        }
        // Past the produced columns the output keeps its bytes.
        EXPECT_EQ(*(f.host(output_at) + c.columns * 4), c.scaling == 1 ? 2 : 0xEE) << c.scaling;
    }
}

TEST(DisplayTransfer, FlipWithBitTwoMovesTheOutputAddress) {
    TransferFixture f;
    testkit::RecordingRasterizer& rasterizer = f.install_rasterizer();
    rasterizer.transfer_done = true;
    f.transfer(dims(512, 240), dims(400, 240), 0x5);
    ASSERT_EQ(rasterizer.transfers.size(), 1u);
    // The shift is the width difference times the rows less one, at 4 bytes a pixel: (512 - 400) *
    // (240 - 1) * 4 = 107072.
    EXPECT_EQ(rasterizer.transfers[0].output_address, vram_virtual + 0x300000 + 107072);
    EXPECT_EQ(rasterizer.transfers[0].columns, 400u);
    EXPECT_EQ(rasterizer.transfers[0].rows, 240u);
}

TEST(DisplayTransfer, FlagLayoutsAndFormats) {
    struct Case {
        std::uint32_t flags;
        ColorFormat input, output;
        bool input_linear, output_tiled;
        std::uint32_t fx, fy;
    };
    // Bit 1 makes the input linear. The output is tiled when exactly one of bits 1 and 5 is set,
    // so bit 5 means that the layout is kept. Format values 5, 6 and 7 all give Rgba4, and scaling
    // value 3 behaves like 0.
    const Case cases[] = {
        {0x00000000, ColorFormat::Rgba8, ColorFormat::Rgba8, false, false, 1, 1},
        {0x00000002, ColorFormat::Rgba8, ColorFormat::Rgba8, true, true, 1, 1},
        {0x00000020, ColorFormat::Rgba8, ColorFormat::Rgba8, false, true, 1, 1},
        {0x00000022, ColorFormat::Rgba8, ColorFormat::Rgba8, true, false, 1, 1},
        {0x00000500, ColorFormat::Rgba4, ColorFormat::Rgba8, false, false, 1, 1},
        {0x00006600, ColorFormat::Rgba4, ColorFormat::Rgba4, false, false, 1, 1},
        {0x00007700, ColorFormat::Rgba4, ColorFormat::Rgba4, false, false, 1, 1},
        {0x00002300, ColorFormat::Rgb5A1, ColorFormat::Rgb565, false, false, 1, 1},
        {0x01000000, ColorFormat::Rgba8, ColorFormat::Rgba8, false, false, 2, 1},
        {0x02000000, ColorFormat::Rgba8, ColorFormat::Rgba8, false, false, 2, 2},
        {0x03000000, ColorFormat::Rgba8, ColorFormat::Rgba8, false, false, 1, 1},
    };
    for (const Case& c : cases) {
        TransferLayout layout = transfer_layout(c.flags);
        EXPECT_EQ(layout.input_format, c.input) << std::hex << c.flags;
        EXPECT_EQ(layout.output_format, c.output) << std::hex << c.flags;
        EXPECT_EQ(layout.input_linear, c.input_linear) << std::hex << c.flags;
        EXPECT_EQ(layout.output_tiled, c.output_tiled) << std::hex << c.flags;
        EXPECT_EQ(layout.fx, c.fx) << std::hex << c.flags;
        EXPECT_EQ(layout.fy, c.fy) << std::hex << c.flags;
    }
}

TEST(DisplayTransfer, RawTransfersKeepTheLayoutAndConvertTheFormat) {
    for (bool linear : {false, true}) {
        TransferFixture f;
        f.coordinates(input_at, 16, 16, !linear);
        // Rgba8 to Rgb8, raw.
        f.transfer(dims(16, 16), dims(16, 16), 0x1020 | (linear ? 2 : 0));
        for (std::uint32_t y = 0; y < 16; ++y) {
            for (std::uint32_t x = 0; x < 16; ++x) {
                // The same index serves for input and output, as neither the layout nor the width
                // changes.
                std::uint64_t index = linear ? y * 16 + x : tiled_index(x, y, 16);
                ASSERT_EQ(f.pixel(output_at, ColorFormat::Rgb8, index), rgba_word(x, y, 0, 255)) << linear;
            }
        }
    }
}

TEST(DisplayTransfer, AnOutputLargerThanTheInputKeepsItsOtherBytes) {
    TransferFixture f;
    f.coordinates(input_at, 8, 8, false);
    std::memset(f.host(output_at), 0xEE, 16 * 16 * 4);
    f.transfer(dims(8, 8), dims(16, 16), 0x22);
    // The output keeps its own row length of 16, so the last pixel copied is at 7 * 16 + 7. Index
    // 8 is just right of the copied square and 8 * 16 just below it; both must keep the fill.
    EXPECT_EQ(f.pixel(output_at, ColorFormat::Rgba8, 7 * 16 + 7), rgba_word(7, 7, 0, 0x80));
    EXPECT_EQ(f.pixel(output_at, ColorFormat::Rgba8, 8), 0xEEEEEEEEu);
    EXPECT_EQ(f.pixel(output_at, ColorFormat::Rgba8, 8 * 16), 0xEEEEEEEEu);
}

TEST(DisplayTransfer, TheTiledFastPathEqualsTheGeneralRule) {
    testkit::LogCapture capture;
    testkit::ScopedEnv trace("ORVANE_TRACE_PIXELS", "1");
    std::mt19937 random(5);
    for (auto [w, h] : {std::pair{16u, 16u}, {32u, 16u}, {64u, 48u}}) {
        TransferFixture f;
        for (std::uint32_t i = 0; i < w * h * 4; ++i) f.host(input_at)[i] = static_cast<std::uint8_t>(random());
        // Scaling 2 with bit 5 and a tiled input: tiled to tiled at half size in both directions.
        // The expected pixels are worked out here from single pixel reads, independently of how
        // the transfer goes through the tiles.
        f.transfer(dims(w, h), dims(w, h), 0x02000020);
        for (std::uint32_t r = 0; r < h / 2; ++r) {
            for (std::uint32_t c = 0; c < w / 2; ++c) {
                std::array<std::uint32_t, 4> sums{};
                // Bit 0 of s steps right and bit 1 steps down, so s = 3 is (2c + 1, 2r + 1).
                for (std::uint32_t s = 0; s < 4; ++s) {
                    std::uint32_t color = f.pixel(input_at, ColorFormat::Rgba8,
                                                  tiled_index(2 * c + (s & 1), 2 * r + (s >> 1), w));
                    for (std::uint32_t ch = 0; ch < 4; ++ch) sums[ch] += (color >> (8 * ch)) & 0xFF;
                }
                std::uint32_t expected = 0;
                // Adding 2 before dividing by 4 rounds halves up: a sum of 5 gives 1 and a sum of
                // 6 gives 2. Each channel is averaged alone, so nothing carries into its
                // neighbour.
                for (std::uint32_t ch = 0; ch < 4; ++ch) expected |= ((sums[ch] + 2) / 4) << (8 * ch);
                ASSERT_EQ(f.pixel(output_at, ColorFormat::Rgba8, tiled_index(c, r, w / 2)), expected)
                    << w << "x" << h << " " << c << "," << r;
            }
        }
    }
    // Tracing is on, yet no line about distinct colours may appear, unlike in the linear transfer
    // of the next test.
    for (const std::string& line : capture.messages("orvane_gpu")) EXPECT_EQ(line.find("distinct"), std::string::npos);
}

TEST(DisplayTransfer, TracingCountsTheDistinctColours) {
    testkit::LogCapture capture;
    // The variable counts as set even when its value is empty.
    testkit::ScopedEnv trace("ORVANE_TRACE_PIXELS", "");
    TransferFixture f;
    const std::uint32_t colors[] = {0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFFFFFF};
    for (std::uint32_t i = 0; i < 64; ++i) {
        encode_color(ColorFormat::Rgba8, colors[i % 4], std::span(f.host(input_at) + i * 4, 4));
    }
    f.transfer(dims(8, 8), dims(8, 8), 0x22);
    std::vector<std::string> traces;
    for (const std::string& line : capture.messages("orvane_gpu")) {
        // The capture holds other lines of the transfer too, so the trace is picked by its start.
        if (line.starts_with("display transfer input")) traces.push_back(line);
    }
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_TRUE(traces[0].starts_with("display transfer input 0x18000000: 4 distinct pixel(s), sample ["))
        << traces[0];
}

TEST(DisplayTransfer, TheDebugLineNamesFormatsAndLayouts) {
    testkit::LogCapture capture;
    TransferFixture f;
    f.transfer(dims(8, 8), dims(8, 8), 0x00002000);
    // Comparing the whole list also checks that without the trace variable no trace line is
    // written. Format field 2 at bit 12 is Rgb565.
    EXPECT_EQ(capture.messages("orvane_gpu"),
              std::vector<std::string>{"display transfer: 0x18000000 8x8 Rgba8 tiled -> 0x18300000 8x8 Rgb565 "
                                       "linear (flags 0x00002000)"});
}

TEST(DisplayTransfer, TheRasterizerMayDoItOrFailBackToMemory) {
    testkit::LogCapture capture("error");
    {
        TransferFixture f;
        testkit::RecordingRasterizer& rasterizer = f.install_rasterizer();
        // The rasterizer reports the transfer as done, so memory must stay untouched: pixel 9 is
        // still 0 although the input there isn't. The transfer is counted all the same, and no
        // write-back follows.
        rasterizer.transfer_done = true;
        f.coordinates(input_at, 8, 8, false);
        f.transfer(dims(8, 8), dims(8, 8), 0x22);
        EXPECT_EQ(f.pixel(output_at, ColorFormat::Rgba8, 9), 0u);
        EXPECT_EQ(f.gpu.stats.display_transfers, 1u);
        EXPECT_EQ(rasterizer.calls.size(), 1u);
    }
    TransferFixture f;
    testkit::RecordingRasterizer& rasterizer = f.install_rasterizer();
    // The failure is keyed by the name of the call, and its text ends up in the logged error.
    rasterizer.failures["gpu_display_transfer"] = "x";
    f.coordinates(input_at, 8, 8, false);
    f.transfer(dims(8, 8), dims(8, 8), 0x22);
    EXPECT_EQ(f.pixel(output_at, ColorFormat::Rgba8, 9), rgba_word(1, 1, 0, 0x80));
    EXPECT_EQ(f.gpu.stats.display_transfers, 1u);
    // After the failed call both buffers are written back before the copy in memory, each 8 * 8 *
    // 4 = 256 bytes. Pixel 9 is (1, 1) in a row of 8.
    EXPECT_EQ(rasterizer.calls,
              (std::vector<std::string>{"gpu_display_transfer 0x1F000000 0x1F300000", "write_back_range 0x1F000000 256",
                                        "write_back_range 0x1F300000 256"}));
    EXPECT_EQ(capture.messages("orvane_gpu"), std::vector<std::string>{"the GPU could not transfer a buffer, x"});
}

TEST(DisplayTransfer, ZeroColumnsOrRowsChangeNothing) {
    TransferFixture f;
    f.coordinates(input_at, 8, 8, false);
    std::memset(f.host(output_at), 0xEE, 256);
    f.transfer(dims(1, 8), dims(8, 8), 0x01000022);  // input width 1 halves to 0 columns
    // Here the output has no rows. Neither request may count as a transfer.
    f.transfer(dims(8, 8), dims(8, 0), 0x22);
    EXPECT_EQ(f.pixel(output_at, ColorFormat::Rgba8, 0), 0xEEEEEEEEu);
    EXPECT_EQ(f.gpu.stats.display_transfers, 0u);
}

TEST(DisplayTransfer, DimensionsBeyondGuestMemoryWarnAndDoNothing) {
    testkit::LogCapture capture("warn");
    TransferFixture f;
    // The mark is set after the fixture is built, so its own allocations don't count.
    testkit::mark_allocations();
    f.transfer(dims(0xFFFF, 0xFFFF), dims(0xFFFF, 0xFFFF), 0);
    // At 4 bytes a pixel the request needs about 17 GB, more than 32 bits can express. The small
    // limit shows that it is refused before a buffer of that size is allocated.
    EXPECT_LE(testkit::allocations_since_mark().largest, 4096u);
    EXPECT_EQ(f.gpu.stats.display_transfers, 0u);
    EXPECT_EQ(capture.messages("orvane_gpu"),
              std::vector<std::string>{"display transfer of 65535x65535 to 65535x65535 pixels does not fit in guest memory"});
}

TEST(DisplayTransfer, RandomRequestsStayInBounds) {
    std::mt19937 random(99);
    TransferFixture f;
    for (int i = 0; i < 200; ++i) {
        std::uint32_t in_dims = dims(random() % 1025, random() % 1025);
        std::uint32_t out_dims = dims(random() % 1025, random() % 1025);
        // About half of the addresses start within the first 6 MiB from 0x18000000 and the rest
        // are arbitrary 32-bit values, with random flags and sizes from 0 to 1024. There is
        // nothing to compare: the test passes if no request crashes. The fixture is shared, so
        // each request runs on what earlier ones left.
        std::uint32_t input = random() % 2 ? 0x18000000 + (random() % 0x600000) : random();
        std::uint32_t output = random() % 2 ? 0x18000000 + (random() % 0x600000) : random();
        display_transfer(f.gpu, f.memory, input, output, in_dims, out_dims, random());
    }
}

TEST(TextureCopy, SizesAndWidthsThatCannotCopyWarn) {
    testkit::LogCapture capture("warn");
    TransferFixture f;
    std::memset(f.host(input_at), 0x11, 0x100);
    texture_copy(f.gpu, f.memory, input_at, output_at, 0xF, 0, 0);
    // The line registers hold the width in the lower half and the gap in the upper half. A gap
    // with width 0 is refused, while 0 for the output means one line of the whole size, 0x60 = 96.
    texture_copy(f.gpu, f.memory, input_at, output_at, 0x60, 0x00010000, 0);
    EXPECT_EQ(*f.host(output_at), 0);
    EXPECT_EQ(f.gpu.stats.display_transfers, 0u);
    EXPECT_EQ(capture.messages("orvane_gpu"),
              (std::vector<std::string>{"texture copy: size 0xF is smaller than one 16-byte block",
                                        "texture copy: invalid line width (input 0, output 96)"}));
}

TEST(TextureCopy, LinesAndGapsOnEachSide) {
    struct Case {
        std::uint32_t size, input_line, output_line;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> output;  // (output offset, input offset) of 16-byte blocks
        std::uint32_t end;
    };
    // Widths and gaps are in 16-byte units. 0x00010002 reads 32 bytes and skips 16, so the third
    // output block comes from offset 48. A width without a gap copies straight through, and size
    // 0x61 is cut to 0x60. The two sides step separately: 0x00020001 writes 16 bytes and skips 32.
    const std::vector<Case> cases = {
        {0x61, 0, 0, {{0, 0}, {0x50, 0x50}}, 0x60},
        {0x60, 0x00010002, 0, {{0, 0}, {16, 16}, {32, 48}, {48, 64}, {64, 96}, {80, 112}}, 0x60},
        {0x60, 0x00000002, 0, {{0, 0}, {0x50, 0x50}}, 0x60},
        {0x40, 0, 0x00020001, {{0, 0}, {48, 16}, {96, 32}, {144, 48}}, 160},
    };
    for (const Case& c : cases) {
        TransferFixture f;
        // Each 16-byte block carries its number plus one, so a copied block is never mistaken for
        // untouched zeros.
        for (std::uint32_t i = 0; i < 0x200; ++i) f.host(input_at)[i] = static_cast<std::uint8_t>(i / 16 + 1);
        texture_copy(f.gpu, f.memory, input_at, output_at, c.size, c.input_line, c.output_line);
        for (auto [out, in] : c.output) {
            EXPECT_EQ(f.host(output_at)[out], in / 16 + 1) << std::hex << c.input_line << " " << out;
        }
        // The byte after the last block must stay 0, so neither the odd byte of 0x61 nor a further
        // line is written.
        EXPECT_EQ(f.host(output_at)[c.end], 0) << std::hex << c.input_line;
        EXPECT_EQ(f.gpu.stats.display_transfers, 1u);
    }
}

TEST(TextureCopy, WriteBackSpansCoverTheGaps) {
    testkit::LogCapture capture;
    TransferFixture f;
    testkit::RecordingRasterizer& rasterizer = f.install_rasterizer();
    texture_copy(f.gpu, f.memory, input_at, output_at, 0x60, 0x00010002, 0);
    // Three input lines of 32 bytes with two gaps of 16 between them span 96 + 32 = 128 bytes; the
    // gap after the last line isn't counted. The output has no gaps and spans 96.
    EXPECT_EQ(rasterizer.calls, (std::vector<std::string>{"write_back_range 0x1F000000 128",
                                                          "write_back_range 0x1F300000 96"}));
    EXPECT_EQ(capture.messages("orvane_gpu"),
              std::vector<std::string>{"texture copy: 0x18000000 -> 0x18300000 size 0x60, input 32+16, output 96+0"});
}

TEST(TextureCopy, AHugeCopyGoesThroughASmallBuffer) {
    TransferFixture f;
    testkit::mark_allocations();
    // Source and destination are adjacent blocks of 64 MiB that don't overlap. The limit of 64 KiB
    // on one allocation means that the copy has to go in pieces.
    texture_copy(f.gpu, f.memory, 0x20000000, 0x20000000 + (64u << 20), 64u << 20, 0, 0);
    EXPECT_LE(testkit::allocations_since_mark().largest, 64u * 1024);
    EXPECT_EQ(f.gpu.stats.display_transfers, 1u);
}

}  // namespace
