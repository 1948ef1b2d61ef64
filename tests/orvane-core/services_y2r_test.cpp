// The y2r:u converter: its command table, the conversion's colour vectors,
// output formats and layouts, the transfers in pieces, and guest-sized
// requests that must stay bounded.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/handlers.h"
#include "orvane_core/services/y2r.h"
#include "services_fixture.h"
#include "testkit/counting_allocator.h"
#include "testkit/recording_rasterizer.h"

namespace {

using namespace services_test;
namespace k = orvane_core::kernel;
using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;
using platform::log::Level;

constexpr char y2r_target[] = "orvane_core::services::y2r";
// A megabyte of guest memory: the planes from `planes`, the output from
// `output_at`.
constexpr std::uint32_t area = 0x10000000;
constexpr std::uint32_t area_size = 0x100000;
constexpr std::uint32_t y_at = area;
constexpr std::uint32_t u_at = area + 0x20000;
constexpr std::uint32_t v_at = area + 0x40000;
constexpr std::uint32_t yuyv_at = area + 0x60000;
constexpr std::uint32_t output_at = area + 0x80000;
constexpr std::uint8_t unwritten = 0xEE;

// Coefficients that turn Y into R = G = B = Y whatever the chroma.
constexpr svc::Y2rCoefficients luma_only{256, 0, 0, 0, 0, -24, -24, -24};

struct RGB {
    int r, g, b;
    bool operator==(const RGB&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RGB& c) {
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

struct Y2rMachine : ServiceMachine {
    Y2rMachine() {
        mem::map_range(memory(), area, 0x20100000, area_size, 3, mem::MemoryState::Private);
        put(output_at, Bytes(0x40000, unwritten));
    }

    svc::Y2rState& state() { return machine.y2r; }

    Words command(std::uint32_t id, std::initializer_list<std::uint32_t> args, std::uint32_t count = 2) {
        fill(20, untouched);
        set_words({id << 16});
        std::uint32_t i = 1;
        for (std::uint32_t arg : args) svc::write_command_word(buffer(), memory(), i++, arg);
        request("y2r:u");
        return words(count);
    }
    void put(std::uint32_t address, const Bytes& bytes) { mem::write_bytes(memory(), address, bytes); }

    // A picture of the given size and formats, every transfer contiguous.
    void picture(std::uint32_t width, std::uint32_t lines, std::uint32_t input_format, std::uint32_t output_format) {
        command(0x01, {input_format});
        command(0x03, {output_format});
        command(0x1A, {width});
        command(0x1C, {lines});
        command(0x10, {y_at, 0, 0, 0});
        command(0x11, {u_at, 0, 0, 0});
        command(0x12, {v_at, 0, 0, 0});
        command(0x13, {yuyv_at, 0, 0, 0});
        command(0x18, {output_at, 0, 0, 0});
    }
    // A 4:2:2 picture of one colour.
    void solid(std::uint32_t width, std::uint32_t lines, std::uint8_t y, std::uint8_t u, std::uint8_t v,
               std::uint32_t output_format) {
        picture(width, lines, 0, output_format);
        put(y_at, Bytes(std::size_t{width} * lines, y));
        put(u_at, Bytes(std::size_t{width} * lines / 2, u));
        put(v_at, Bytes(std::size_t{width} * lines / 2, v));
    }
    Words convert() { return command(0x26, {}); }
    Bytes output(std::uint32_t count) { return bytes(output_at, count); }
    // Pixel i of RGB24 output (B, G, R in memory).
    RGB rgb24(const Bytes& out, std::size_t i) { return {out[3 * i + 2], out[3 * i + 1], out[3 * i]}; }
    bool end_signalled() {
        return state().end_event && k::object_as<k::Event>(machine.kernel, *state().end_event)->signalled;
    }
    void set_coefficients(const svc::Y2rCoefficients& c) {
        auto pack = [&](std::size_t k) {
            return (static_cast<std::uint32_t>(c[2 * k + 1]) << 16) | (static_cast<std::uint32_t>(c[2 * k]) & 0xFFFF);
        };
        command(0x1E, {pack(0), pack(1), pack(2), pack(3)});
    }
};

TEST(Y2r, SettersAndGettersKeepTheirWidths) {
    struct Case {
        std::uint32_t set;
        std::uint32_t value;
        std::uint32_t get;
        std::uint32_t read_back;
    };
    const Case cases[] = {
        {0x01, 0x1204, 0x02, 0x04},   {0x03, 0x0302, 0x04, 0x02},  {0x05, 0xFF01, 0x06, 0x01},
        {0x07, 0x0100, 0x08, 0},      {0x07, 0x0002, 0x08, 1},     {0x09, 0x1FF, 0x0A, 0xFF},
        {0x0B, 0x203, 0x0C, 0x03},    {0x0D, 0x0100, 0x0E, 0},     {0x0D, 0x0001, 0x0E, 1},
        {0x1A, 0x12345, 0x1B, 0x2345}, {0x1C, 0xF00F0, 0x1D, 0xF0}, {0x22, 0x1FFFF, 0x23, 0xFFFF},
    };
    for (const Case& c : cases) {
        Y2rMachine m;
        EXPECT_EQ(m.command(c.set, {c.value}), (Words{(c.set << 16) | 0x40, 0})) << std::hex << c.set;
        EXPECT_EQ(m.command(c.get, {}, 3), (Words{(c.get << 16) | 0x80, 0, c.read_back})) << std::hex << c.get;
    }
}

TEST(Y2r, FixedAnswers) {
    struct Case {
        std::uint32_t command;
        Words reply;
    };
    const Case cases[] = {
        {0x14, {0x00140080, 0, 1}}, {0x15, {0x00150080, 0, 1}}, {0x16, {0x00160080, 0, 1}},
        {0x17, {0x00170080, 0, 1}}, {0x19, {0x00190080, 0, 1}}, {0x28, {0x00280080, 0, 0}},
        {0x2A, {0x002A0080, 0, 0}}, {0x24, {0x00240040, 0}},    {0x27, {0x00270040, 0}},
        {0x25, {0x00250240, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Y2rMachine m;
        EXPECT_EQ(m.command(c.command, {1, 2, 3}, static_cast<std::uint32_t>(c.reply.size())), c.reply)
            << std::hex << c.command;
    }
}

TEST(Y2r, CommandsOutsideTheTableAreNotServed) {
    for (std::uint32_t id : {0x00u, 0x2Eu, 0x40u}) {
        Y2rMachine m;
        m.set_words({id << 16});
        EXPECT_FALSE(svc::handle_y2r_request(m.machine, m.buffer(), id << 16)) << std::hex << id;
    }
}

TEST(Y2r, TransfersKeepAddressUnitAndGap) {
    Y2rMachine m;
    const std::pair<std::uint32_t, std::size_t> commands[] = {
        {0x10, svc::y2r_input_y}, {0x11, svc::y2r_input_u}, {0x12, svc::y2r_input_v},
        {0x13, svc::y2r_input_yuyv}, {0x18, svc::y2r_output},
    };
    for (auto [id, index] : commands) {
        EXPECT_EQ(m.command(id, {0x1234500 + id, 999, 0x10008 + id, 0x20004}), (Words{(id << 16) | 0x40, 0}));
        EXPECT_EQ(m.state().transfers[index],
                  (svc::Y2rTransfer{0x1234500 + id, static_cast<std::uint16_t>(8 + id), 4}))
            << std::hex << id;
    }
}

TEST(Y2r, CustomCoefficientsAreSignedHalves) {
    Y2rMachine m;
    const Words words{0x01660100, 0x005800B6, 0xE99101C5, 0xE3A510EE};
    m.command(0x1E, {words[0], words[1], words[2], words[3]});
    EXPECT_EQ(m.state().coefficients, svc::y2r_standard_coefficients[0]);
    Words expected{0x001F0140, 0};
    expected.insert(expected.end(), words.begin(), words.end());
    EXPECT_EQ(m.command(0x1F, {}, 6), expected);
}

TEST(Y2r, StandardSetsAreChosenByTheLowTwoBits) {
    Y2rMachine m;
    m.command(0x20, {6});
    EXPECT_EQ(m.state().coefficients, svc::y2r_standard_coefficients[2]);
    EXPECT_EQ(m.state().standard_coefficient, 6u);
    EXPECT_EQ(m.command(0x2D, {}, 5)[4] & 0xFF, 6u);
    // 0x21 answers a set without choosing it.
    EXPECT_EQ(m.command(0x21, {7}, 6), (Words{0x00210140, 0, 0x01CA012A, 0x00360088, 0xE0FC021C, 0xDBDF099C}));
    EXPECT_EQ(m.state().coefficients, svc::y2r_standard_coefficients[2]);
}

TEST(Y2r, OneCommandSetsEverythingAndAnotherReadsItBack) {
    Y2rMachine m;
    m.command(0x29, {0x01030201, (240u << 16) | 320, 0x00800006});
    const svc::Y2rState& s = m.state();
    EXPECT_EQ(s.input_format, 1u);
    EXPECT_EQ(s.output_format, 2u);
    EXPECT_EQ(s.rotation, 3u);
    EXPECT_TRUE(s.block_alignment);
    EXPECT_EQ(s.line_width, 320u);
    EXPECT_EQ(s.lines, 240u);
    EXPECT_EQ(s.standard_coefficient, 6u);
    EXPECT_EQ(s.coefficients, svc::y2r_standard_coefficients[2]);
    EXPECT_EQ(s.alpha, 0x80u);
    EXPECT_EQ(m.command(0x2D, {}, 5), (Words{0x002D0100, 0, 0x01030201, (240u << 16) | 320, 0x00800006}));
    // Any top byte counts as block alignment; 0x2D says 1.
    m.command(0x29, {0x7F000000, 0, 0});
    EXPECT_TRUE(m.state().block_alignment);
    EXPECT_EQ(m.command(0x2D, {}, 3)[2], 0x01000000u);
}

TEST(Y2r, TheEndEventIsMadeOnceAndHandedOut) {
    Y2rMachine m;
    const Words first = m.command(0x0F, {}, 4);
    EXPECT_EQ((Words{first[0], first[1], first[2]}), (Words{0x000F0042, 0, 0}));
    ASSERT_TRUE(m.state().end_event);
    const std::uint32_t id = *m.state().end_event;
    const auto* event = k::object_as<k::Event>(m.machine.kernel, id);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->name, "y2r:u end");
    EXPECT_FALSE(event->signalled);
    const Words second = m.command(0x0F, {}, 4);
    EXPECT_NE(second[3], first[3]);
    EXPECT_EQ(m.state().end_event, id);
}

TEST(Y2r, ResetRestoresTheStartButKeepsTheEndEvent) {
    for (std::uint32_t reset : {0x2Bu, 0x2Cu}) {
        Y2rMachine m;
        m.solid(8, 1, 128, 128, 128, 1);
        m.command(0x29, {0x01030201, (240u << 16) | 320, 0x00800006});
        m.command(0x09, {3});
        m.command(0x0D, {1});
        m.convert();
        ASSERT_TRUE(m.state().end_event);
        const auto event = m.state().end_event;
        EXPECT_EQ(m.command(reset, {}), (Words{(reset << 16) | 0x40, 0}));
        svc::Y2rState fresh;
        fresh.end_event = event;
        EXPECT_EQ(m.state(), fresh);
        EXPECT_EQ(m.state().coefficients, svc::y2r_standard_coefficients[0]);
        EXPECT_EQ(m.state().alpha, 0xFFu);
        EXPECT_EQ(m.state().scratch.output.capacity(), 0u) << "the working buffers are released";
    }
}

TEST(Y2r, ColourVectors) {
    struct Case {
        std::uint32_t set;
        std::uint8_t y;
        RGB expected;
        std::uint32_t reset = 0;  // a reset command after choosing the set
    };
    const Case cases[] = {
        {0, 128, {128, 129, 128}}, {0, 255, {255, 255, 255}}, {0, 0, {0, 1, 0}},
        {2, 16, {0, 0, 0}},        {2, 235, {255, 255, 255}}, {2, 128, {128, 129, 128}, 0x2B},
        {3, 128, {128, 129, 128}, 0x2C},
    };
    for (const Case& c : cases) {
        Y2rMachine m;
        m.command(0x20, {c.set});
        if (c.reset != 0) m.command(c.reset, {});
        m.solid(8, 2, c.y, 128, 128, 1);
        EXPECT_EQ(m.convert(), (Words{0x00260040, 0}));
        const Bytes out = m.output(8 * 2 * 3);
        for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(m.rgb24(out, i), c.expected) << "set " << c.set << " y " << int{c.y};
        EXPECT_TRUE(m.end_signalled());
    }
}

TEST(Y2r, ChromaMovesTheChannelsByTheirCoefficients) {
    // Set 0 with Y 128: R follows V, B follows U, G falls with both.
    struct Case {
        std::uint8_t u, v;
        RGB expected;
    };
    const Case cases[] = {
        {128, 255, {255, 38, 128}},  // R = (32768 - 45944 + 192 + 358 * 255) >> 8 is 305, clamped
        {255, 128, {128, 85, 255}},
        {0, 0, {0, 255, 0}},
        {128, 0, {0, 220, 128}},
    };
    for (const Case& c : cases) {
        Y2rMachine m;
        m.solid(8, 1, 128, c.u, c.v, 1);
        m.convert();
        EXPECT_EQ(m.rgb24(m.output(3), 0), c.expected) << int{c.u} << " " << int{c.v};
    }
}

TEST(Y2r, SizesItCannotConvertWriteNothingButEndAllTheSame) {
    struct Case {
        std::uint32_t width, lines;
        std::string message;
    };
    const Case cases[] = {
        {12, 240, "y2r: nothing to convert, 12x240"},
        {0, 8, "y2r: nothing to convert, 0x8"},
        {8, 0, "y2r: nothing to convert, 8x0"},
        {1032, 8, "y2r: a 1032x8 picture is more than the converter takes"},
        {8, 1025, "y2r: a 8x1025 picture is more than the converter takes"},
    };
    for (const Case& c : cases) {
        Y2rMachine m;
        testkit::LogCapture log;
        m.solid(16, 16, 128, 128, 128, 1);
        m.command(0x1A, {c.width});
        m.command(0x1C, {c.lines});
        EXPECT_EQ(m.convert(), (Words{0x00260040, 0}));
        EXPECT_EQ(messages_at(log, Level::Warn, y2r_target), std::vector<std::string>{c.message});
        EXPECT_EQ(m.output(64), Bytes(64, unwritten));
        EXPECT_TRUE(m.end_signalled()) << c.message;
    }
}

TEST(Y2r, RotationIsReportedAndTheImageComesOutUpright) {
    auto run = [](std::uint32_t rotation, testkit::LogCapture& log) {
        Y2rMachine m;
        m.picture(16, 8, 0, 1);
        m.set_coefficients(luma_only);
        Bytes luma(16 * 8);
        for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<std::uint8_t>(i);
        m.put(y_at, luma);
        m.command(0x05, {rotation});
        log.clear();
        m.convert();
        return m.output(16 * 8 * 3);
    };
    testkit::LogCapture log;
    const Bytes upright = run(0, log);
    EXPECT_TRUE(messages_at(log, Level::Warn, y2r_target).empty());
    const Bytes rotated = run(1, log);
    EXPECT_EQ(messages_at(log, Level::Warn, y2r_target),
              std::vector<std::string>{"y2r: rotation 1 is not done, the image comes out upright"});
    EXPECT_EQ(rotated, upright);
    EXPECT_EQ(upright[3 * 17], 17);
}

TEST(Y2r, OutputFormatsAndAlpha) {
    struct Case {
        std::uint32_t format;
        std::uint32_t alpha;
        Bytes pixel;  // Y 255 U = V = 128 with set 0 is white
    };
    const Case cases[] = {
        {0, 0x1FF, {0xFF, 255, 255, 255}}, {0, 0x42, {0x42, 255, 255, 255}},
        {1, 0x00, {255, 255, 255}},
        {2, 0x80, {0xFF, 0xFF}},  {2, 0x7F, {0xFE, 0xFF}},
        {3, 0x80, {0xFF, 0xFF}},  {7, 0x00, {0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        Y2rMachine m;
        m.solid(8, 1, 255, 128, 128, c.format);
        m.command(0x22, {c.alpha});
        m.convert();
        const Bytes out = m.output(static_cast<std::uint32_t>(8 * c.pixel.size() + 1));
        for (std::size_t i = 0; i < 8; ++i) {
            ASSERT_EQ(Bytes(out.begin() + i * c.pixel.size(), out.begin() + (i + 1) * c.pixel.size()), c.pixel)
                << "format " << c.format << " alpha " << c.alpha;
        }
        EXPECT_EQ(out.back(), unwritten);
    }
}

TEST(Y2r, PackedFormatsPutTheChannelsInTheirBits) {
    // Set 0 with Y 128 and V 255: R 255, G 38, B 128.
    struct Case {
        std::uint32_t format;
        std::uint16_t word;
    };
    const Case cases[] = {
        {2, (31 << 11) | (4 << 6) | (16 << 1) | 1},
        {3, (31 << 11) | (9 << 5) | 16},
        {7, (31 << 11) | (9 << 5) | 16},
    };
    for (const Case& c : cases) {
        Y2rMachine m;
        m.solid(8, 1, 128, 128, 255, c.format);
        m.convert();
        const Bytes out = m.output(2);
        EXPECT_EQ(out[0] | out[1] << 8, c.word) << c.format;
    }
}

TEST(Y2r, FourTwoZeroLinesShareChromaRowsInPairs) {
    Y2rMachine m;
    m.picture(8, 4, 1, 1);
    m.put(y_at, Bytes(8 * 4, 128));
    m.put(u_at, Bytes{128, 128, 128, 128, 255, 255, 255, 255});
    m.put(v_at, Bytes{0, 0, 0, 0, 255, 255, 255, 255});
    m.convert();
    const Bytes out = m.output(8 * 4 * 3);
    EXPECT_EQ(m.rgb24(out, 0), (RGB{0, 220, 128}));
    EXPECT_EQ(m.rgb24(out, 8), (RGB{0, 220, 128}));
    EXPECT_EQ(m.rgb24(out, 16), (RGB{255, 0, 255}));
    EXPECT_EQ(m.rgb24(out, 31), (RGB{255, 0, 255}));
}

TEST(Y2r, SixteenBitPlanesTakeTheLowBytes) {
    for (std::uint32_t format : {2u, 3u}) {
        Y2rMachine m;
        m.picture(8, 2, format, 1);
        m.set_coefficients(luma_only);
        Bytes luma;
        for (std::uint8_t i = 0; i < 16; ++i) luma.insert(luma.end(), {static_cast<std::uint8_t>(i * 10), 0x77});
        m.put(y_at, luma);
        m.convert();
        const Bytes out = m.output(16 * 3);
        for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(m.rgb24(out, i).r, static_cast<int>(i * 10)) << format;
    }
}

TEST(Y2r, InterleavedInputSplitsIntoLumaAndChroma) {
    for (std::uint32_t format : {4u, 9u}) {
        Y2rMachine m;
        m.picture(8, 1, format, 1);
        // Pixel pair 0 white (Y 255), pair 1 red-ish (V 255), the rest grey.
        Bytes yuyv{255, 128, 255, 128, 128, 128, 128, 255};
        for (int i = 0; i < 2; ++i) yuyv.insert(yuyv.end(), {128, 128, 128, 128});
        m.put(yuyv_at, yuyv);
        m.convert();
        const Bytes out = m.output(8 * 3);
        EXPECT_EQ(m.rgb24(out, 0), (RGB{255, 255, 255})) << format;
        EXPECT_EQ(m.rgb24(out, 1), (RGB{255, 255, 255}));
        EXPECT_EQ(m.rgb24(out, 2), (RGB{255, 38, 128}));
        EXPECT_EQ(m.rgb24(out, 3), (RGB{255, 38, 128}));
        EXPECT_EQ(m.rgb24(out, 4), (RGB{128, 129, 128}));
    }
}

TEST(Y2r, TilesFollowTheGpuOrder) {
    Y2rMachine m;
    m.picture(16, 8, 0, 1);
    m.set_coefficients(luma_only);
    m.command(0x07, {1});
    Bytes luma(16 * 8);
    for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<std::uint8_t>(i);  // 16 y + x
    m.put(y_at, luma);
    m.convert();
    const Bytes out = m.output(16 * 8 * 3);
    struct Case {
        int x, y;
        std::size_t position;
    };
    const Case cases[] = {
        {0, 0, 0},  {1, 0, 1},  {0, 1, 2},   {2, 0, 4},   {0, 2, 8},    {4, 0, 16},
        {0, 4, 32}, {7, 7, 63}, {3, 5, 39},  {8, 0, 64},  {9, 1, 67},   {15, 7, 127},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m.rgb24(out, c.position).r, 16 * c.y + c.x) << c.x << "," << c.y;
    }
}

TEST(Y2r, InputPiecesAndGapsAreFollowed) {
    struct Case {
        std::uint16_t unit, gap;
        std::uint32_t sample_size;
        Bytes memory;
        Bytes samples;
    };
    const Case cases[] = {
        {0, 0, 1, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5}},
        {2, 2, 1, {1, 2, 9, 9, 3, 4, 9, 9, 5, 6}, {1, 2, 3, 4, 5}},
        {0, 1, 1, {1, 9, 2, 9, 3, 9, 4, 9, 5}, {1, 2, 3, 4, 5}},
        {0, 0, 2, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0}, {1, 2, 3, 4, 5}},
        {4, 2, 2, {1, 0, 2, 0, 9, 9, 3, 0, 4, 0, 9, 9, 5, 0}, {1, 2, 3, 4, 5}},
        {1, 2, 2, {1, 0, 9, 9, 2, 0, 9, 9, 3, 0, 9, 9, 4, 0, 9, 9, 5, 0}, {1, 2, 3, 4, 5}},
        {3, 0, 2, {1, 0, 2, 3, 0, 4, 5, 0, 9}, {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        Y2rMachine m;
        m.put(y_at, c.memory);
        Bytes out(c.samples.size(), 0);
        std::vector<std::uint8_t> piece;
        svc::read_transfer(m.memory(), svc::Y2rTransfer{y_at, c.unit, c.gap}, c.sample_size, out, piece);
        EXPECT_EQ(out, c.samples) << c.unit << " " << c.gap << " " << c.sample_size;
    }
}

TEST(Y2r, OutputPiecesSkipTheGapAndTheGpuWritesBackTheirSpan) {
    Y2rMachine m;
    auto owned = std::make_unique<testkit::RecordingRasterizer>();
    testkit::RecordingRasterizer& rasterizer = *owned;
    m.machine.gpu.rasterizer = std::move(owned);
    m.solid(8, 2, 255, 128, 128, 1);  // 48 bytes of 0xFF
    m.command(0x18, {output_at, 0, 8, 8});
    m.convert();
    const Bytes out = m.output(96 + 8);
    for (std::size_t piece = 0; piece < 6; ++piece) {
        EXPECT_EQ(Bytes(out.begin() + 16 * piece, out.begin() + 16 * piece + 8), Bytes(8, 0xFF)) << piece;
        EXPECT_EQ(Bytes(out.begin() + 16 * piece + 8, out.begin() + 16 * piece + 16), Bytes(8, unwritten)) << piece;
    }
    EXPECT_EQ(Bytes(out.begin() + 96, out.end()), Bytes(8, unwritten));
    EXPECT_EQ(rasterizer.calls, std::vector<std::string>{fmt::format("write_back_range 0x{:08X} 96", output_at)});
}

TEST(Y2r, ALastShortPieceIsWritten) {
    Y2rMachine m;
    m.solid(8, 1, 255, 128, 128, 1);  // 24 bytes
    m.command(0x18, {output_at, 0, 10, 6});
    m.convert();
    const Bytes out = m.output(48);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Bytes(10, 0xFF));
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 26), Bytes(10, 0xFF));
    EXPECT_EQ(Bytes(out.begin() + 32, out.begin() + 36), Bytes(4, 0xFF));
    EXPECT_EQ(Bytes(out.begin() + 36, out.end()), Bytes(12, unwritten));
}

TEST(Y2r, RepeatedConversionsOfOneSizeAllocateNothing) {
    Y2rMachine m;
    m.solid(320, 240, 100, 90, 80, 0);
    m.command(0x07, {1});
    svc::convert_yuv_to_rgb(m.machine);
    const Bytes first = m.output(320 * 240 * 4);
    testkit::mark_allocations();
    svc::convert_yuv_to_rgb(m.machine);
    EXPECT_EQ(testkit::allocations_since_mark().allocations, 0u);
    EXPECT_EQ(m.output(320 * 240 * 4), first);
}

// Guest-sized requests: nothing past a buffer, nothing large allocated.
constexpr std::size_t allocation_cap = 32u << 20;

TEST(Y2rBounds, TheLargestSizeIsRefusedWithoutAllocating) {
    Y2rMachine m;
    testkit::LogCapture log;
    m.solid(8, 8, 128, 128, 128, 0);
    m.command(0x1A, {65528});
    m.command(0x1C, {65535});
    testkit::mark_allocations();
    m.convert();
    EXPECT_LT(testkit::allocations_since_mark().largest, allocation_cap);
    EXPECT_EQ(messages_at(log, Level::Warn, y2r_target),
              std::vector<std::string>{"y2r: a 65528x65535 picture is more than the converter takes"});
    EXPECT_TRUE(m.end_signalled());
}

TEST(Y2rBounds, TilesOfAPartialBandStopAtThePicture) {
    Y2rMachine m;
    m.solid(16, 13, 255, 128, 128, 0);
    m.command(0x07, {1});
    testkit::mark_allocations();
    m.convert();
    EXPECT_LT(testkit::allocations_since_mark().largest, allocation_cap);
    const Bytes out = m.output(16 * 13 * 4 + 4);
    // The first band is whole tiles of white.
    for (std::size_t i = 0; i < 16 * 8; ++i) ASSERT_EQ(out[4 * i + 1], 255) << i;
    EXPECT_EQ((Bytes(out.end() - 4, out.end())), Bytes(4, unwritten));
}

TEST(Y2rBounds, FourTwoZeroWithAnOddLineCountReadsItsLastChromaRow) {
    Y2rMachine m;
    m.picture(8, 7, 1, 1);
    m.put(y_at, Bytes(8 * 7, 128));
    Bytes u(16, 128), v(16, 128);
    for (std::size_t i = 12; i < 16; ++i) v[i] = 255;  // row 3 serves line 6 alone
    m.put(u_at, u);
    m.put(v_at, v);
    m.put(v_at + 16, Bytes(64, 0));
    m.convert();
    const Bytes out = m.output(8 * 7 * 3 + 1);
    EXPECT_EQ(m.rgb24(out, 8 * 5), (RGB{128, 129, 128}));
    EXPECT_EQ(m.rgb24(out, 8 * 6), (RGB{255, 38, 128}));
    EXPECT_EQ(out.back(), unwritten);
}

TEST(Y2rBounds, AGapPastTheEndOfTheAddressSpaceStopsTheOutput) {
    Y2rMachine m;
    auto owned = std::make_unique<testkit::RecordingRasterizer>();
    testkit::RecordingRasterizer& rasterizer = *owned;
    m.machine.gpu.rasterizer = std::move(owned);
    m.solid(64, 64, 128, 128, 128, 0);
    m.command(0x18, {0xFFFF0000, 0, 1, 0xFFFF});
    testkit::mark_allocations();
    m.convert();
    EXPECT_LT(testkit::allocations_since_mark().largest, allocation_cap);
    EXPECT_EQ(rasterizer.calls, std::vector<std::string>{"write_back_range 0xFFFF0000 65536"});
    EXPECT_TRUE(m.end_signalled());
}

TEST(Y2rBounds, InputPastTheEndOfTheAddressSpaceReadsAsZero) {
    Y2rMachine m;
    m.picture(8, 1, 0, 1);
    m.set_coefficients(luma_only);
    m.command(0x10, {0xFFFFFFFC, 0, 1, 0xFFFF});
    m.convert();
    EXPECT_EQ(m.output(24), Bytes(24, 0));
}

}  // namespace
