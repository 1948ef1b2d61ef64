// Vertex loading: loaders built from the attribute registers, the index
// buffer and its distinct vertices, and input records read from machine
// memory in FCRAM, VRAM and across unmapped pages.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "attribute_registers.h"
#include "gpu_fixture.h"
#include "orvane_gpu/raster/vertex_loader.h"

namespace {

using orvane_gpu::Component;
using orvane_gpu::InputRecord;
using orvane_gpu::Vec4;

using gpu_test::identity_inputs;
using gpu_test::RegisterFile;
using gpu_test::set_buffer;
using gpu_test::set_format;

// Passed by the tests that don't check the value of a fixed attribute.
const std::array<Vec4, 16> no_defaults{};

// Each case lays out the attributes named by the nibbles in order and checks both the offsets and
// the end of the last one. In the first, three floats end at 12, nibble 12 is already on a
// multiple of 4 and adds 4, so the next attribute starts at 16 and ends at 28. In the last, three
// bytes end at 3, the float moves up to 4 and the size is 8.
TEST(BufferComponents, OffsetsFollowPaddingAndAlignment) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> formats;  // (type, count) of attributes 0..
        std::vector<std::uint32_t> nibbles;
        std::vector<std::uint32_t> offsets;
        std::uint32_t size;
    };
    const std::vector<Case> cases{
        {"padding nibble rounds to 4 then adds 4", {{3, 3}, {3, 3}}, {0, 12, 1}, {0, 16}, 28},
        {"short after byte aligns to 2", {{0, 1}, {2, 1}}, {0, 1}, {0, 2}, 4},
        {"padding 15 adds 16, no final rounding", {{0, 1}}, {15, 0}, {16}, 17},
        {"float after odd bytes aligns to 4", {{1, 3}, {3, 1}}, {0, 1}, {0, 4}, 8},
    };
    for (const Case& c : cases) {
        RegisterFile regs{};
        for (std::uint32_t a = 0; a < c.formats.size(); ++a) set_format(regs, a, c.formats[a].first, c.formats[a].second);
        // The stride of 32 is larger than every expected size, so the size checked below has to
        // come from the components and can't be the stride handed back.
        set_buffer(regs, 2, 0, c.nibbles, 32);
        auto result = orvane_gpu::buffer_components(regs, 2);
        ASSERT_TRUE(result) << c.name;
        std::vector<std::uint32_t> offsets;
        for (const Component& component : result->first) offsets.push_back(component.offset);
        EXPECT_EQ(offsets, c.offsets) << c.name;
        EXPECT_EQ(result->second, c.size) << c.name;
    }
    // With all registers zero the buffer has no components, and the result is empty instead of a
    // layout of size 0.
    RegisterFile unused{};
    EXPECT_FALSE(orvane_gpu::buffer_components(unused, 0));
}

TEST(LoaderForState, InputsReadBufferFixedOrDefaultValues) {
    RegisterFile regs{};
    set_format(regs, 0, 3, 4);
    set_buffer(regs, 0, 0x40, {0}, 16);
    // Attribute 1: nowhere; attribute 2: fixed; input 3 is fed by nothing.
    regs[0x202] = 1u << (16 + 2);
    // The value is one less than the number of attributes mapped. Here 2 covers attributes 0 to 2,
    // so the zero nibbles of later attributes in 0x2BB don't count as further mappings to input 0.
    regs[0x2B9] = 2;
    regs[0x2BB] = 0x210;  // attributes 0, 1, 2 to inputs 0, 1, 2
    std::array<Vec4, 16> defaults{};
    defaults[2] = {7.0f, 8.0f, 9.0f, 10.0f};
    orvane_gpu::LoaderCache cache;
    const auto& loader = orvane_gpu::loader_for_state(cache, regs, defaults);
    ASSERT_EQ(loader.buffers.size(), 1u);
    EXPECT_EQ(loader.buffers[0].offset, 0x40u);
    // An attribute that is mapped but has neither a buffer nor a fixed bit reads as (0, 0, 0, 1),
    // not as the entry in defaults. An input that no attribute names stays all zero, w included,
    // as input 3 shows below.
    EXPECT_EQ(loader.defaults[1], (Vec4{0, 0, 0, 1}));
    EXPECT_EQ(loader.defaults[2], defaults[2]);
    EXPECT_EQ(loader.defaults[3], (Vec4{0, 0, 0, 0}));
}

TEST(LoaderForState, OnlyTwelveAttributesMapAndTheHigherWinsARegister) {
    RegisterFile regs{};
    // Every attribute is one byte, so its offset in the element equals its number and the offsets
    // below tell which attribute feeds each input.
    for (std::uint32_t a = 0; a < 12; ++a) set_format(regs, a, 1, 1);
    set_buffer(regs, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12);
    regs[0x2B9] = 15;
    // Attributes 0-11 to inputs 0-11 except attribute 4, which names input 2
    // as attribute 2 does; nibbles 12-15 name input 15 and must be ignored.
    regs[0x2BB] = 0x76523210;
    // The low four nibbles send attributes 8 to 11 to inputs 8 to 11; the four F nibbles belong to
    // attributes 12 to 15.
    regs[0x2BC] = 0xFFFFBA98;
    orvane_gpu::LoaderCache cache;
    const auto& loader = orvane_gpu::loader_for_state(cache, regs, no_defaults);
    ASSERT_EQ(loader.buffers.size(), 1u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> inputs;  // (register, offset)
    for (const Component& component : loader.buffers[0].components) inputs.emplace_back(component.input, component.offset);
    // Components come out in input order, not offset order: input 2 takes offset 4 from attribute
    // 4, ahead of input 3 at offset 3. Input 4 is missing because attribute 4 was sent elsewhere.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{0, 0}, {1, 1}, {2, 4}, {3, 3}, {5, 5}, {6, 6},
                                                                  {7, 7}, {8, 8}, {9, 9}, {10, 10}, {11, 11}};
    EXPECT_EQ(inputs, expected);
    // Had attributes 12 to 15 been mapped, input 15 would count as fed by an attribute without
    // data and end in w = 1.
    EXPECT_EQ(loader.defaults[15], (Vec4{0, 0, 0, 0}));
}

TEST(LoaderForState, CacheReusesStatesAndReplacesFromSlotZero) {
    RegisterFile regs{};
    set_format(regs, 0, 3, 4);
    set_buffer(regs, 0, 0, {0}, 16);
    identity_inputs(regs, 1);
    orvane_gpu::LoaderCache cache;
    // Fills all 32 slots in order, so slot n holds the state whose 0x2BC is n. The checks on
    // cache.last below rely on this.
    for (std::uint32_t state = 0; state < 32; ++state) {
        regs[0x2BC] = state;  // part of the key, feeds no input
        orvane_gpu::loader_for_state(cache, regs, no_defaults);
    }
    EXPECT_EQ(cache.builds, 32u);
    regs[0x2BC] = 5;
    orvane_gpu::loader_for_state(cache, regs, no_defaults);
    EXPECT_EQ(cache.builds, 32u) << "a known state builds nothing";
    EXPECT_EQ(cache.last, 5u);

    regs[0x203] = 0x123;  // offsets are not in the key
    // A hit still has to refresh the buffer offsets in the cached loader, since a change to them
    // alone doesn't cause a build. Without that, the loader would keep the offset of an earlier
    // draw.
    const auto& moved = orvane_gpu::loader_for_state(cache, regs, no_defaults);
    EXPECT_EQ(cache.builds, 32u);
    EXPECT_EQ(moved.buffers[0].offset, 0x123u);

    // The value lies outside 0 to 31, so it misses. Replacement follows the cursor and not recent
    // use: the hits on slot 5 didn't move it, and it had wrapped to 0 after the 32nd build.
    regs[0x2BC] = 1000;
    orvane_gpu::loader_for_state(cache, regs, no_defaults);
    EXPECT_EQ(cache.builds, 33u);
    EXPECT_EQ(cache.keys.size(), 32u);
    EXPECT_EQ(cache.last, 0u) << "the 33rd state overwrites slot 0";
    EXPECT_EQ(cache.keys[0][28], 1000u);
    EXPECT_EQ(cache.cursor, 1u);
}

TEST(UniqueVertices, IndicesLoadEachVertexOnceInFirstUse) {
    for (bool wide : {false, true}) {
        gpu_test::GpuFixture f;
        f.map_linear(0, 0x10000);
        RegisterFile regs{};
        regs[0x200] = gpu_test::GpuFixture::fcram(0) / 8;
        // The low bits are the offset of the indices from the base in 0x200, and bit 31 selects
        // 16-bit indices over 8-bit ones. Both widths encode 5, 3, 5, 7.
        regs[0x227] = 0x100 | (wide ? 0x80000000u : 0);
        regs[0x228] = 4;
        std::vector<std::uint8_t> bytes = wide ? std::vector<std::uint8_t>{5, 0, 3, 0, 5, 0, 7, 0}
                                               : std::vector<std::uint8_t>{5, 3, 5, 7};
        f.put(gpu_test::GpuFixture::fcram(0x100), bytes);
        orvane_gpu::DrawContext context{f.memory, 0, f.machine.kernel.linear_base};
        orvane_gpu::DrawScratch scratch;
        // This has to run before load_vertices, which takes the loader it selected from the
        // scratch. No buffer is configured here, yet there is still one record for each distinct
        // vertex.
        orvane_gpu::loader_for_state(scratch.loaders, regs, no_defaults);
        orvane_gpu::read_index_buffer(regs, context, scratch, true);
        orvane_gpu::load_vertices(regs, context, scratch, true);
        EXPECT_EQ(scratch.vertices, (std::vector<std::uint32_t>{5, 3, 7})) << wide;
        // One entry for each index, giving the position of its vertex in the list: the second 5
        // points back to slot 0, and 7 gets slot 2.
        EXPECT_EQ(scratch.remapped, (std::vector<std::uint64_t>{0, 1, 0, 2})) << wide;
        EXPECT_EQ(scratch.records.size(), 3u);
    }
}

TEST(UniqueVertices, GenerationWrapClearsStamps) {
    orvane_gpu::DrawScratch scratch;
    scratch.indices = {1, 2};
    // The first call sizes the stamp table, so stamps[1] exists when it is written below, and
    // leaves a mark on vertex 2 that the wrap has to clear.
    orvane_gpu::unique_vertices(scratch);
    scratch.generation = 0xFFFFFFFF;
    scratch.stamps[1] = 1;  // would look current after a wrap to 1 without the clear
    scratch.indices = {1, 1};
    orvane_gpu::unique_vertices(scratch);
    // The generation restarts at 1 and skips 0, because a cleared stamp is 0 and would otherwise
    // pass for a vertex already seen.
    EXPECT_EQ(scratch.generation, 1u);
    EXPECT_EQ(scratch.vertices, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(scratch.remapped, (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(scratch.stamps[2], 0u);
}

// Four attributes of types 0-3 in one 24-byte element.
struct TypedVertices {
    RegisterFile regs{};
    std::vector<std::uint8_t> bytes;

    // Builds the registers and the bytes of three vertices. The base must be a multiple of 8,
    // since the register holds it divided by 8 and a remainder would be lost.
    explicit TypedVertices(std::uint32_t physical_base) {
        set_format(regs, 0, 0, 4);
        set_format(regs, 1, 1, 4);
        set_format(regs, 2, 2, 2);
        set_format(regs, 3, 3, 3);
        set_buffer(regs, 0, 0, {0, 1, 2, 3}, 24);
        identity_inputs(regs, 4);
        regs[0x200] = physical_base / 8;
        regs[0x228] = 3;
        for (std::uint32_t v = 0; v < 3; ++v) {
            auto b = static_cast<std::uint8_t>(v);
            // The first four bytes are read as signed, giving -128, 127, v and -1; the next four
            // as unsigned, giving 255, 0, v and 2. The last four are the little-endian shorts
            // -32768 and 32767.
            std::vector<std::uint8_t> element{0x80, 0x7F, b, 0xFF, 0xFF, 0, b, 2, 0x00, 0x80, 0xFF, 0x7F};
            // A NaN whose payload differs for each vertex, then 1.5 and negative zero. The first
            // and last show whether a float's bits survive loading unchanged.
            for (std::uint32_t bits : {0x7FC00001u + v, std::bit_cast<std::uint32_t>(1.5f), 0x80000000u}) {
                for (int i = 0; i < 4; ++i) element.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
            }
            bytes.insert(bytes.end(), element.begin(), element.end());
        }
    }

    static void expect_records(const std::vector<InputRecord>& records, const char* where) {
        // A failed size check leaves only this helper, but that is enough to keep the loop from
        // indexing past the end.
        ASSERT_EQ(records.size(), 3u) << where;
        for (std::uint32_t v = 0; v < 3; ++v) {
            const InputRecord& r = records[v];
            auto f = static_cast<float>(v);
            EXPECT_EQ(r[0], (Vec4{-128, 127, f, -1})) << where;
            EXPECT_EQ(r[1], (Vec4{255, 0, f, 2})) << where;
            // Components the format doesn't supply are filled from (0, 0, 0, 1), so two shorts get
            // z = 0 and w = 1, and three floats get w = 1.
            EXPECT_EQ(r[2], (Vec4{-32768, 32767, 0, 1})) << where;
            // Compared as bits because a NaN is unequal to itself, while negative zero would
            // compare equal to plain zero.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(r[3][0]), 0x7FC00001u + v) << where;
            EXPECT_EQ(r[3][1], 1.5f) << where;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(r[3][2]), 0x80000000u) << where;
            EXPECT_EQ(r[3][3], 1.0f) << where;
        }
    }
};

TEST(LoadVertices, ArrayDrawReadsExactRecordsFromFcramAndVram) {
    struct Case {
        const char* where;
        std::uint32_t physical;
    };
    for (const Case& c : {Case{"fcram", gpu_test::GpuFixture::fcram(0x2000)}, Case{"vram", 0x18100000}}) {
        gpu_test::GpuFixture f;
        f.map_linear(0, 0x10000);
        TypedVertices data(c.physical);
        f.put(c.physical, data.bytes);
        orvane_gpu::DrawContext context{f.memory, 0, f.machine.kernel.linear_base};
        orvane_gpu::DrawScratch scratch;
        orvane_gpu::loader_for_state(scratch.loaders, data.regs, no_defaults);
        orvane_gpu::load_vertices(data.regs, context, scratch, false);
        TypedVertices::expect_records(scratch.records, c.where);

        // The same bytes copied ahead decode to the same records.
        std::vector<std::vector<std::uint8_t>> copies{data.bytes};
        // Reuses the loader selected for this draw and the vertex list left in the scratch by
        // load_vertices, so it has to come after both calls.
        auto copied = orvane_gpu::load_from_copies(scratch.loaders.loaders[scratch.loaders.last], copies, 0,
                                                   scratch.vertices);
        TypedVertices::expect_records(copied, c.where);
    }
}

TEST(LoadVertices, BufferAcrossAnUnmappedPageReadsZerosThere) {
    gpu_test::GpuFixture f;
    // One page mapped at 0x08000000; the buffer's last vertex lies on the
    // unmapped page after it. Outside VRAM and FCRAM, so read page by page.
    orvane_core::memory::map_range(f.machine.memory, 0x08000000, gpu_test::GpuFixture::fcram(0x40000), 0x1000, 3,
                                   orvane_core::memory::MemoryState::Continuous);
    // Two 24-byte elements fill the last 48 bytes of the page, from 0x08000FD0, and the third
    // starts exactly at 0x08001000.
    TypedVertices data(0x08000000 + 0x1000 - 48);
    f.put(gpu_test::GpuFixture::fcram(0x40000 + 0x1000 - 48), std::span(data.bytes).first(48));
    orvane_gpu::DrawContext context{f.memory, 0, f.machine.kernel.linear_base};
    orvane_gpu::DrawScratch scratch;
    testkit::LogCapture capture("warn");
    orvane_gpu::loader_for_state(scratch.loaders, data.regs, no_defaults);
    orvane_gpu::load_vertices(data.regs, context, scratch, false);
    // The second load meets the same unmapped page again, so the count below shows that it is
    // reported once and not on each load.
    orvane_gpu::load_vertices(data.regs, context, scratch, false);
    ASSERT_EQ(scratch.records.size(), 3u);
    EXPECT_EQ(scratch.records[1][0], (Vec4{-128, 127, 1, -1}));
    EXPECT_EQ(scratch.records[2][0], (Vec4{0, 0, 0, 0}));
    // The zeros come from the unmapped bytes, but w is still 1 because the three-float format
    // doesn't read it from memory.
    EXPECT_EQ(scratch.records[2][3], (Vec4{0, 0, 0, 1}));
    std::size_t warnings = 0;
    for (const std::string& message : capture.messages()) warnings += message.find("0x08001000") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
}

// Random attribute state over memory partly mapped: loading never reads out
// of bounds (the sanitizers watch) and unmapped bytes read as zero.
TEST(LoadVertices, RandomStateOverPartlyMappedMemoryLoadsSafely) {
    gpu_test::GpuFixture f;
    f.map_linear(0, 0x20000);
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    orvane_gpu::DrawContext context{f.memory, 0, f.machine.kernel.linear_base};
    // Shared by all rounds, so loader replacement and leftovers from earlier draws of other sizes
    // are exercised too.
    orvane_gpu::DrawScratch scratch;
    // The first base is 0x1000 bytes before the end of the mapped range, and the last is 0x100
    // bytes below the top of the 32-bit space, where adding an offset can wrap.
    const std::array<std::uint32_t, 5> bases{gpu_test::GpuFixture::fcram(0x1F000), 0x185FFF00, 0x08000000,
                                             gpu_test::GpuFixture::fcram(0x7FFFF00), 0xFFFFFF00};
    for (int round = 0; round < 300; ++round) {
        RegisterFile regs{};
        regs[0x200] = bases[random() % bases.size()] / 8;
        regs[0x201] = random();
        regs[0x202] = random();
        // Covers 0x203 to 0x226, the buffer registers up to the index buffer's at 0x227, so
        // offsets, component nibbles and strides are all arbitrary.
        for (std::uint32_t i = 0; i < 36; ++i) regs[0x203 + i] = random();
        regs[0x2B9] = random();
        regs[0x2BB] = random();
        regs[0x2BC] = random();
        regs[0x227] = random();
        // Between 1 and 200 vertices, so a round is never empty and stays quick.
        regs[0x228] = 1 + random() % 200;
        // About one round in four takes a value from the full 32-bit range to reach overflowing
        // sums; the others stay below 100.
        regs[0x22A] = random() % 4 == 0 ? random() : random() % 100;
        bool indexed = random() % 2 == 0;
        orvane_gpu::loader_for_state(scratch.loaders, regs, no_defaults);
        orvane_gpu::read_index_buffer(regs, context, scratch, indexed);
        orvane_gpu::load_vertices(regs, context, scratch, indexed);
        ASSERT_EQ(scratch.records.size(), scratch.vertices.size());
        if (indexed) {
            ASSERT_EQ(scratch.remapped.size(), regs[0x228]);
            // Later code can index the records with these slots only if each one is in range,
            // whatever the random indices were.
            for (std::uint64_t slot : scratch.remapped) ASSERT_LT(slot, scratch.records.size());
        }
    }
}

}  // namespace
