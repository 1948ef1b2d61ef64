// The command-list parser: the format, masked writes, the registers that
// act, jumps, table uploads, immediate mode and the one-pass runs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "gpu_fixture.h"
#include "testkit/counting_allocator.h"

namespace {

using namespace orvane_gpu;
using gpu_test::GpuFixture;
using testkit::PicaListWriter;

// Hooks that remember what they saw.
class SeenHooks final : public GpuHooks {
public:
    std::string_view name() const override { return "seen"; }
    // Keeps only the flag, false for a write to 0x22E and true for 0x22F. The register span is not
    // kept, so nothing here refers to the register file after the call.
    void draw(std::span<const std::uint32_t, 768>, bool indexed) override { draws.push_back(indexed); }
    // Words arrive in upload order, so two runs can be compared by comparing these lists.
    void program_word(std::uint32_t word) override { program.push_back(word); }
    void descriptor_word(std::uint32_t word) override { descriptors.push_back(word); }
    void frame_end() override {}
    std::vector<bool> draws;
    std::vector<std::uint32_t> program;
    std::vector<std::uint32_t> descriptors;
};

TEST(CommandListFormat, HeadersWriteTheirRegistersAndFindTheNextCommand) {
    GpuFixture f;
    // 0x000F0041: parameter 5 to 0x041, the next command two words on.
    // 0x001F0041: one extra word to the same register and a padding word.
    f.run(PicaListWriter{}.raw({5, 0x000F0041, 6, 0x000F0042, 7, 0x001F0043, 8, 0, 9, 0x000F0044}));
    EXPECT_EQ(f.gpu.pica_regs[0x041], 5u);
    EXPECT_EQ(f.gpu.pica_regs[0x042], 6u);
    // This command writes 7 and then its extra word 8 to the same register, so 8 remains. The 0
    // after it fills the three words up to four, as each command starts at an even word.
    EXPECT_EQ(f.gpu.pica_regs[0x043], 8u);
    EXPECT_EQ(f.gpu.pica_regs[0x044], 9u);
}

TEST(CommandListFormat, MaskedConsecutiveWritesReplaceOnlyTheEnabledBytes) {
    GpuFixture f;
    // Gives every register a known pattern, so bytes that the mask should protect show up if they
    // change.
    for (std::uint32_t id : {0x080u, 0x081u, 0x082u, 0x083u}) f.gpu.pica_regs[id] = 0x11223344;
    // 0x80240080: mask 0x4 (byte 2), two extra words, consecutive; no padding.
    f.run(PicaListWriter{}.raw({0xAAAAAAAA, 0x80240080, 0xBBBBBBBB, 0xCCCCCCCC, 0x77, 0x000F0083}));
    // Mask 0x4 enables only byte 2: 0x22 becomes 0xAA and the other three bytes stay. The next two
    // registers get their byte 2 from the extra words in the same way.
    EXPECT_EQ(f.gpu.pica_regs[0x080], 0x11AA3344u);
    EXPECT_EQ(f.gpu.pica_regs[0x081], 0x11BB3344u);
    EXPECT_EQ(f.gpu.pica_regs[0x082], 0x11CC3344u);
    EXPECT_EQ(f.gpu.pica_regs[0x083], 0x77u);
}

TEST(CommandListFormat, ByteMasksCoverAllSixteenValues) {
    for (std::uint32_t mask = 0; mask < 16; ++mask) {
        std::uint32_t expected = 0;
        // Each set bit b becomes a full byte at bit 8 * b. Mask 5 has bits 0 and 2 and gives
        // 0x00FF00FF.
        for (std::uint32_t b = 0; b < 4; ++b) expected |= ((mask >> b) & 1) * (0xFFu << (8 * b));
        EXPECT_EQ(byte_mask(mask), expected) << mask;
    }
}

TEST(CommandListFormat, TheNextActingRegisterTableFollowsTheActingRegisters) {
    // For a plain register the table gives the next register whose write does something. From
    // 0x0AD that is 0x0B0, so a run may copy three words without looking at each. 768, one past
    // the last register, means that none follows.
    EXPECT_EQ(next_acting_register[0x000], 0x0B0);
    EXPECT_EQ(next_acting_register[0x0AD], 0x0B0);
    EXPECT_EQ(next_acting_register[0x0B8], 0x0E8);
    EXPECT_EQ(next_acting_register[0x22D], 0x22E);
    EXPECT_EQ(next_acting_register[0x236], 0x23C);
    EXPECT_EQ(next_acting_register[0x285], 0x28A);
    EXPECT_EQ(next_acting_register[0x2AE], 0x2B0);
    EXPECT_EQ(next_acting_register[0x2D4], 0x2D5);
    EXPECT_EQ(next_acting_register[0x2DE], 768);
    EXPECT_EQ(next_acting_register[0x2FF], 768);
}

TEST(CommandListFormat, APlainRunStopsCopyingAtTheFirstActingRegister) {
    GpuFixture f;
    f.gpu.pica_regs[0x0AF] = 0x00000005;  // noise table, index 5
    // The four words go to 0x0AD, 0x0AE, 0x0AF and 0x0B0, and only the last register acts. If its
    // upload ran before the copy reached 0x0AF, it would use the old index 5 instead of 7.
    f.run(PicaListWriter{}.write(0x0AD, {1, 2, 0x00000007, 0x00000FFF}, 0xF, true));
    EXPECT_EQ(f.gpu.pica_regs[0x0AD], 1u);
    EXPECT_EQ(f.gpu.pica_regs[0x0AE], 2u);
    EXPECT_EQ(f.gpu.pica_regs[0x0B0], 0xFFFu);
    // 0x0AF was written by the copy (index 7), then the upload advanced it.
    EXPECT_EQ(f.gpu.pica_regs[0x0AF], 8u);
    EXPECT_EQ(f.gpu.proctex_luts.noise[7].value, 1.0f);
    EXPECT_EQ(f.gpu.proctex_luts.generation, 1u);
}

TEST(CommandListFormat, ARegisterPastTheFileStopsTheList) {
    testkit::LogCapture capture;
    GpuFixture f;
    // 0x300 is 768, the first number past the register file. The command before it has already
    // taken effect, and the log names the word at which the bad command starts.
    f.run(PicaListWriter{}.raw({5, 0x000F0041, 6, 0x000F0300}));
    EXPECT_EQ(f.gpu.pica_regs[0x041], 5u);
    EXPECT_EQ(capture.messages("orvane_gpu"),
              std::vector<std::string>{"command list stops at word 2/4: register 0x0300"});
    EXPECT_EQ(f.gpu.stats.command_lists, 1u);
}

TEST(CommandListFormat, ATruncatedCommandUsesTheWordsThatAreThere) {
    GpuFixture f;
    // Promises three extra words, has one.
    f.run(PicaListWriter{}.raw({1, 0x803F0050, 2}));
    EXPECT_EQ(f.gpu.pica_regs[0x050], 1u);
    EXPECT_EQ(f.gpu.pica_regs[0x051], 2u);
    // The extra words are consecutive, so the 2 went to 0x051. The two words that are not there
    // must not be made up, so this register keeps its 0.
    EXPECT_EQ(f.gpu.pica_regs[0x052], 0u);
}

TEST(CommandListJumps, AJumpReadsTheListAtTheAddressTimesEight) {
    GpuFixture f;
    DrawContext context{f.memory, 0, f.memory.linear_base()};
    // Addresses and sizes are in units of eight bytes: 0x02000000 * 8 = 0x10000000 and 0x10 * 8 =
    // 128.
    f.gpu.pica_regs[0x23A] = 0x02000000;
    f.gpu.pica_regs[0x238] = 0x10;
    // Called outside a list, the write only records the jump in pending_jump, where it can be
    // inspected before anything follows it.
    write_pica_register(f.gpu, context, f.hooks, 0x23C, 1, 0xF);
    EXPECT_EQ(f.gpu.pending_jump, (PendingJump{true, 0x10000000, 128}));
    // Only bit 21 is set, and the resulting size is 0: that bit is not part of the size field.
    f.gpu.pica_regs[0x238] = 0x00200000;
    write_pica_register(f.gpu, context, f.hooks, 0x23C, 1, 0xF);
    EXPECT_EQ(f.gpu.pending_jump.size, 0u);
    // 0x23D uses the second pair of registers: address 3 * 8 = 24 and size 2 * 8 = 16.
    f.gpu.pica_regs[0x23B] = 3;
    f.gpu.pica_regs[0x239] = 2;
    write_pica_register(f.gpu, context, f.hooks, 0x23D, 1, 0xF);
    EXPECT_EQ(f.gpu.pending_jump, (PendingJump{true, 24, 16}));
}

TEST(CommandListJumps, AJumpAbandonsTheRestOfTheListAndRunsTheTarget) {
    GpuFixture f;
    const std::uint32_t target = GpuFixture::fcram(0x20000);
    PicaListWriter second;
    second.write(0x061, 0x61);
    f.put_words(target, second.words());
    PicaListWriter first;
    // The write to 0x060 comes after the jump in the same list. It is there to show that the
    // remaining commands are dropped, not run later.
    first.write(0x238, second.size_bytes() / 8).write(0x23A, target / 8).write(0x23C, 1).write(0x060, 0x60);
    f.run(first);
    EXPECT_EQ(f.gpu.pica_regs[0x061], 0x61u);
    EXPECT_EQ(f.gpu.pica_regs[0x060], 0u);
    // The jump is cleared once taken, or the target list would end by jumping again.
    EXPECT_FALSE(f.gpu.pending_jump.set);
}

TEST(CommandListJumps, ASelfJumpStopsAfterTheLimit) {
    testkit::LogCapture capture("warn");
    GpuFixture f;
    // The list has to know its own address before it is written, so the place is fixed here and
    // passed to run.
    const std::uint32_t at = GpuFixture::fcram(0x10000);
    PicaListWriter list;
    // Three commands of two words each are 24 bytes, which makes the size 3 in units of eight.
    list.write(0x238, 3).write(0x23A, at / 8).write(0x23C, 1);
    f.run(list, at);
    EXPECT_EQ(capture.messages("orvane_gpu"),
              std::vector<std::string>{"command list jumps more than 65537 times; stopping"});
    // However many jumps it takes, the list that was started counts once.
    EXPECT_EQ(f.gpu.stats.command_lists, 1u);
}

TEST(CommandListRuns, EachListCountsOnceWithItsClockTime) {
    GpuFixture f;
    f.clock.step = 250;
    f.run(PicaListWriter{}.write(0x041, 1));
    f.run(PicaListWriter{}.write(0x041, 2));
    EXPECT_EQ(f.gpu.stats.command_lists, 2u);
    // Each list adds one clock step of 250 ns, and the two times are summed.
    EXPECT_EQ(f.gpu.stats.command_list_time, std::chrono::nanoseconds(500));
    EXPECT_EQ(f.gpu.texture_cache.command_lists, 2u);
}

TEST(CommandListRuns, TheListStartsWithAnEmptyDrawnTargetLog) {
    GpuFixture f;
    // Left over as if from an earlier list. The list below draws nothing, so an empty log
    // afterwards means that it was cleared at the start.
    f.gpu.texture_cache.drawn_targets.push_back(DrawnTarget{1, 2, 3});
    f.gpu.texture_cache.draw_stamp = 9;
    f.run(PicaListWriter{}.write(0x041, 1));
    EXPECT_TRUE(f.gpu.texture_cache.drawn_targets.empty());
    EXPECT_EQ(f.gpu.texture_cache.draw_stamp, 0u);
}

TEST(CommandListRuns, DrawRegistersCountDrawsAndCallTheHooks) {
    GpuFixture f;
    SeenHooks hooks;
    PicaListWriter list;
    list.write(0x22E, 1).write(0x22F, 1);
    f.put_words(GpuFixture::fcram(0x10000), list.words());
    // Called directly instead of through f.run so that the test's own hooks are passed.
    process_command_list(f.gpu, f.memory, hooks, f.clock, GpuFixture::fcram(0x10000), list.size_bytes());
    EXPECT_EQ(hooks.draws, (std::vector<bool>{false, true}));
    EXPECT_EQ(f.gpu.stats.draws, 2u);
}

TEST(CommandListRuns, AnUnmappedListParsesAsZeroWords) {
    GpuFixture f;
    // A value other than 0, so that a stray write of 0 with any mask bit set would be noticed.
    f.gpu.pica_regs[0] = 0x55;
    process_command_list(f.gpu, f.memory, f.hooks, f.clock, 0x10000000, 64);
    // Zero words write 0 to register 0 with an empty mask.
    EXPECT_EQ(f.gpu.pica_regs[0], 0x55u);
    EXPECT_EQ(f.gpu.stats.command_lists, 1u);
}

TEST(CommandListRuns, AListRunningPastFcramIsCutAtItsEnd) {
    testkit::LogCapture capture("warn");
    GpuFixture f;
    std::uint32_t fcram_size = static_cast<std::uint32_t>(f.machine.memory.physical.fcram.size());
    // Leaves exactly 0x1000 bytes up to the end of FCRAM, while the size passed below claims
    // almost 4 GiB.
    std::uint32_t start = GpuFixture::fcram(fcram_size - 0x1000);
    f.put_words(start, PicaListWriter{}.write(0x041, 0x41).words());
    testkit::mark_allocations();
    process_command_list(f.gpu, f.memory, f.hooks, f.clock, start, 0xFFFFFFF8);
    // The buffer has to be sized by the bytes that exist, 4096, and not by the claimed size.
    EXPECT_LE(testkit::allocations_since_mark().largest, 0x1000u);
    EXPECT_EQ(f.gpu.pica_regs[0x041], 0x41u);
    EXPECT_EQ(capture.messages("orvane_gpu"),
              std::vector<std::string>{fmt::format(
                  "command list at 0x{:08X} of 4294967288 bytes runs past its memory; reading 4096", start)});
}

TEST(CommandListRuns, ListsInVramAndMappedMemoryReadTheSame) {
    GpuFixture f;
    PicaListWriter list;
    list.write(0x041, 0x41).write(0x042, {1, 2, 3}, 0xF, true);
    // VRAM, FCRAM, and a physical address seen through a mapping only.
    f.run(list, 0x18000100);
    EXPECT_EQ(f.gpu.pica_regs[0x044], 3u);
    // Without this the second run would pass on the values the first one left.
    f.gpu.pica_regs.fill(0);
    f.run(list, GpuFixture::fcram(0x3000));
    EXPECT_EQ(f.gpu.pica_regs[0x044], 3u);
}

TEST(ImmediateMode, DataWordsSetDefaultAttributesAndAdvanceTheSelection) {
    GpuFixture f;
    // 1.0, 2.0, 3.0, 4.0 as 24-bit floats.
    std::uint32_t x = 0x3F0000, y = 0x400000, z = 0x408000, w = 0x410000;
    // Four 24-bit values fill three words from the top, w first and x last: 0x41000040, 0x80004000
    // and 0x003F0000. z and y are each split over two words.
    std::uint32_t w0 = (w << 8) | (z >> 16), w1 = (z << 16) | (y >> 8), w2 = (y << 24) | x;
    f.run(PicaListWriter{}.write(0x232, 3).write(0x233, w0).write(0x234, w1).write(0x235, w2));
    EXPECT_EQ(f.gpu.default_attributes[3], (Vec4{1, 2, 3, 4}));
    // The third data word completes the attribute and moves the selection from 3 to 4.
    EXPECT_EQ(f.gpu.pica_regs[0x232] & 0xF, 4u);
}

TEST(ImmediateMode, VerticesQueueAndAreDrawnAtTheNextOtherRegister) {
    GpuFixture f;
    PicaListWriter list;
    // 0x242 holds the attribute count less one, so a vertex has two attributes. Selecting 0xF
    // turns the data words into vertices instead of default attributes.
    list.write(0x242, 1).write(0x232, 0xF);
    list.write(0x233, {0, 0, 0x3F0000, 0, 0, 0x400000});  // two attributes
    f.put_words(GpuFixture::fcram(0x10000), list.words());
    DrawContext context{f.memory, 0, f.memory.linear_base()};
    run_pica_command_list(f.gpu, context, f.hooks, GpuFixture::fcram(0x10000), list.size_bytes());
    // The list's end drew the vertex.
    EXPECT_TRUE(f.gpu.immediate_vertices.empty());
    EXPECT_EQ(f.gpu.stats.draws, 1u);
    EXPECT_EQ(f.gpu.stats.vertices, 1u);
    EXPECT_EQ(f.gpu.immediate_vertex.attributes[0][0], 1.0f);
    EXPECT_EQ(f.gpu.immediate_vertex.attributes[1][0], 2.0f);

    // Without the list's end: queued, then drawn by another register.
    for (int attribute = 0; attribute < 2; ++attribute) {
        // Two attributes of three words make one full vertex. Writing the registers directly
        // avoids the end of a list, which would draw it at once.
        for (std::uint32_t id : {0x233u, 0x234u, 0x235u}) write_pica_register(f.gpu, context, f.hooks, id, 0, 0xF);
    }
    EXPECT_EQ(f.gpu.immediate_vertices.size(), 1u);
    // The value does not matter: a write to a register other than the data words draws the queued
    // vertices first.
    write_pica_register(f.gpu, context, f.hooks, 0x041, 0, 0xF);
    EXPECT_TRUE(f.gpu.immediate_vertices.empty());
    EXPECT_EQ(f.gpu.stats.draws, 2u);
}

TEST(ImmediateMode, TwentyFourBitFloats) {
    struct Case {
        std::uint32_t bits;
        float expected;
    };
    // One sign bit, seven exponent bits with bias 63 and sixteen fraction bits: 0xBF8000 is minus,
    // exponent 63, fraction one half, so -1.5. An exponent of all ones gives infinity even with
    // fraction bits set, and an exponent of zero gives zero even with fraction bits set.
    const Case cases[] = {{0x7F0000, INFINITY}, {0xFF0000, -INFINITY}, {0x800000, -0.0f},
                          {0x3F0000, 1.0f},     {0x7FFFFF, INFINITY},  {0x000000, 0.0f},
                          {0x00FFFF, 0.0f},     {0xBF8000, -1.5f}};
    for (const Case& c : cases) {
        Vec4 v = immediate_floats(0, 0, c.bits);
        // Compared as bits because 0.0f == -0.0f, which would hide a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v[0]), std::bit_cast<std::uint32_t>(c.expected)) << std::hex << c.bits;
    }
}

TEST(TableUploads, FogFillsFromItsIndexAndIncrementsTheWholeRegister) {
    GpuFixture f;
    // The upload starts at entry 127 and its second word wraps to entry 0. In the first word the
    // low 13 bits are a signed -1 and the bits above them are 1, both in units of 1/2048.
    f.run(PicaListWriter{}.write(0x0E6, 0x7F).write(0x0E8, {0x00002000 | 0x1FFF, 0x00FFE000}));
    // The register itself does not wrap: 0x7F + 2 = 0x81. Only its low seven bits choose the
    // entry.
    EXPECT_EQ(f.gpu.pica_regs[0x0E6], 0x81u);
    EXPECT_EQ(f.gpu.fog_lut.entries[127], (LutEntry{1.0f / 2048, -1.0f / 2048}));
    EXPECT_EQ(f.gpu.fog_lut.entries[0], (LutEntry{2047.0f / 2048, 0}));
    EXPECT_EQ(f.gpu.fog_lut.generation, 2u);
}

TEST(TableUploads, LightingWrapsAtTheTableEndAndCountsChangedEntries) {
    GpuFixture f;
    std::uint32_t select = (3u << 8) | 255;
    // The first word has value 0xFFF, full scale, so 1.0. The second has the sign bit and a
    // magnitude of 2047, so its difference is -1.0.
    std::vector<std::uint32_t> words{0xFFF, 0x800000 | (2047u << 12), 0};
    write_lighting_lut(f.gpu.lighting_luts, select, words);
    // Three entries from 255 are 255, 0 and 1, so the index ends at 2. The carry must not reach
    // the table number in the bits above.
    EXPECT_EQ(select, (3u << 8) | 2);
    EXPECT_EQ(f.gpu.lighting_luts.tables[3][255], (LutEntry{1.0f, 0}));
    EXPECT_EQ(f.gpu.lighting_luts.tables[3][0], (LutEntry{0, -1.0f}));
    // Two entries changed (the third wrote the zero it held).
    EXPECT_EQ(f.gpu.lighting_luts.generation, 2u);
    EXPECT_EQ(f.gpu.lighting_luts.table_generations[3], 2u);

    // Table 24 does not exist. Its words are dropped and no generation changes, but the index
    // still moves on by three.
    std::uint32_t beyond = (24u << 8) | 10;
    write_lighting_lut(f.gpu.lighting_luts, beyond, words);
    EXPECT_EQ(beyond, (24u << 8) | 13);
    EXPECT_EQ(f.gpu.lighting_luts.generation, 2u);
}

TEST(TableUploads, ProctexTablesScaleEachTheirOwnWay) {
    GpuFixture f;
    ProctexLuts& luts = f.gpu.proctex_luts;
    std::uint32_t select = (0u << 8) | 4;
    write_proctex_lut(luts, select, 0x800FFF);  // value 4095, difference -2048
    EXPECT_EQ(luts.noise[4], (LutEntry{1.0f, -2048.0f / 4095}));
    EXPECT_EQ(select, 5u);
    select = (4u << 8) | 1;
    // The bytes are taken from the lowest up, giving 1, 2, 3, 4.
    write_proctex_lut(luts, select, 0x04030201);
    EXPECT_EQ(luts.color[1], (Vec4{1, 2, 3, 4}));
    select = (5u << 8) | 2;
    // The bytes 0x01, 0x7F, 0xFF and 0x80 are signed, 1, 127, -1 and -128, and are stored doubled.
    write_proctex_lut(luts, select, 0x80FF7F01);
    EXPECT_EQ(luts.color_difference[2], (Vec4{2, 254, -2, -256}));
    std::uint64_t generation = luts.generation;
    EXPECT_EQ(generation, 3u);
    // Entry 128 lies past the end of table 2: the word is not stored and the generation stays, yet
    // the index advances to 129.
    select = (2u << 8) | 128;
    write_proctex_lut(luts, select, 0xFFF);
    EXPECT_EQ(luts.generation, generation);
    EXPECT_EQ(select, (2u << 8) | 129);
    select = (0x123u << 8) | 255;  // table 3, bits above kept, index wraps
    write_proctex_lut(luts, select, 0);
    EXPECT_EQ(select, 0x12300u);
}

void expect_same_unit(const ShaderUnit& a, const ShaderUnit& b) {
    EXPECT_EQ(a.program, b.program);
    EXPECT_EQ(a.descriptors, b.descriptors);
    using UniformBits = std::array<std::uint32_t, 384>;
    // The random words can form NaNs, which never compare equal as floats, so the 96 vectors of
    // four are compared as raw bits.
    EXPECT_EQ(std::bit_cast<UniformBits>(a.float_uniforms), std::bit_cast<UniformBits>(b.float_uniforms));
    EXPECT_EQ(a.program_cursor, b.program_cursor);
    EXPECT_EQ(a.descriptor_cursor, b.descriptor_cursor);
    EXPECT_EQ(a.float_index, b.float_index);
    EXPECT_EQ(a.float_word_count, b.float_word_count);
    EXPECT_EQ(a.float_words, b.float_words);
    EXPECT_EQ(a.float32_mode, b.float32_mode);
}

// The state a list can change, for comparing two runs.
void expect_same_state(const Gpu& a, const Gpu& b) {
    // Both units are compared, since uploads to the vertex unit can also change the geometry unit.
    expect_same_unit(a.vertex_unit, b.vertex_unit);
    expect_same_unit(a.geometry_unit, b.geometry_unit);
    EXPECT_EQ(a.pica_regs, b.pica_regs);
    EXPECT_EQ(a.lighting_luts, b.lighting_luts);
    EXPECT_EQ(a.fog_lut, b.fog_lut);
    EXPECT_EQ(a.proctex_luts, b.proctex_luts);
    EXPECT_EQ(a.default_attributes, b.default_attributes);
}

TEST(CommandListRuns, OnePassRunsEqualSingleCommands) {
    // One base for each kind of upload, so that every one-pass path is held against the
    // word-by-word one.
    const std::uint32_t bases[] = {0x0B0, 0x0E8, 0x1C8, 0x2C1, 0x291, 0x2CC, 0x29C, 0x2D6, 0x2A6};
    // A fixed seed makes a failing case come back on the next run.
    std::mt19937 random(1234);
    for (std::uint32_t base : bases) {
        for (bool consecutive : {false, true}) {
            GpuFixture run, single;
            SeenHooks run_hooks, single_hooks;
            // Between 1 and 40 words. The highest base, 0x2D6, then reaches 0x2FD at most, still
            // inside the register file.
            std::vector<std::uint32_t> words(1 + random() % 40);
            for (std::uint32_t& word : words) word = random();
            // The upload indexes start at random places, so runs also wrap, and the lighting
            // select can name a table that does not exist.
            std::uint32_t select = random() & 0x1FFF;
            for (GpuFixture* f : {&run, &single}) {
                f->gpu.pica_regs[0x0AF] = select & 0x7FF;
                f->gpu.pica_regs[0x0E6] = select & 0x7F;
                f->gpu.pica_regs[0x1C5] = select;
            }
            PicaListWriter one, many;
            one.write(base, words, 0xF, consecutive);
            for (std::size_t i = 0; i < words.size(); ++i) {
                // The same words as one command each. In the consecutive case a long run leaves
                // the upload registers and goes on into their neighbours, so the change from
                // acting to plain registers is compared too.
                many.write(consecutive ? base + static_cast<std::uint32_t>(i) : base, words[i]);
            }
            run.put_words(GpuFixture::fcram(0x10000), one.words());
            single.put_words(GpuFixture::fcram(0x10000), many.words());
            process_command_list(run.gpu, run.memory, run_hooks, run.clock, GpuFixture::fcram(0x10000),
                                 one.size_bytes());
            process_command_list(single.gpu, single.memory, single_hooks, single.clock, GpuFixture::fcram(0x10000),
                                 many.size_bytes());
            SCOPED_TRACE(testing::Message() << std::hex << base << " consecutive " << consecutive);
            expect_same_state(run.gpu, single.gpu);
            // The state alone would not show a word reported twice or in another order.
            EXPECT_EQ(run_hooks.program, single_hooks.program);
            EXPECT_EQ(run_hooks.descriptors, single_hooks.descriptors);
        }
    }
}

TEST(ShaderRegisters, ProgramWordsReachTheGeometryUnitOnlyWhileItSharesTheProgram) {
    GpuFixture f;
    PicaListWriter list;
    // 0x244 is still 0 here, so program and descriptor words sent to the vertex unit go to both
    // units.
    list.write(0x2CB, 0).write(0x2CC, {0x11, 0x22}).write(0x2D5, 0).write(0x2D6, 0x33);
    // A 32-bit uniform upload to c1 and an entry point: the vertex unit's own.
    list.write(0x2C0, 0x80000001).write(0x2C1, {0x40000000, 0, 0, 0x3F800000}).write(0x2BA, 0x7FF);
    f.run(list);
    const ShaderUnit& vertex = f.gpu.vertex_unit;
    const ShaderUnit& geometry = f.gpu.geometry_unit;
    EXPECT_EQ(vertex.program[1], 0x22u);
    EXPECT_EQ(geometry.program[1], 0x22u);
    EXPECT_EQ(geometry.descriptors[0], 0x33u);
    // The four words arrive as w, z, y, x: 0x40000000 is w = 2 and 0x3F800000 is x = 1.
    EXPECT_EQ(vertex.float_uniforms[1], (Vec4{1, 0, 0, 2}));
    EXPECT_EQ(geometry.float_uniforms[1], (Vec4{0, 0, 0, 0}));
    EXPECT_EQ(vertex.entry_point, 0x7FFu);
    EXPECT_EQ(geometry.entry_point, 0u);

    // Writing 1 to 0x244 ends the sharing. What the geometry unit received earlier stays, as the
    // 0x11 and 0x33 below show.
    f.run(PicaListWriter{}.write(0x244, 1).write(0x2CB, 0).write(0x2CC, 0x44).write(0x2D5, 0).write(0x2D6, 0x55));
    EXPECT_EQ(vertex.program[0], 0x44u);
    EXPECT_EQ(geometry.program[0], 0x11u);
    EXPECT_EQ(geometry.descriptors[0], 0x33u);
    // The geometry unit's own block.
    f.run(PicaListWriter{}.write(0x29B, 5).write(0x29C, 0x66).write(0x28A, 9));
    EXPECT_EQ(geometry.program[5], 0x66u);
    EXPECT_EQ(geometry.entry_point, 9u);
    // The geometry unit's own registers never write back to the vertex unit.
    EXPECT_EQ(vertex.program[5], 0u);
}

TEST(CommandListRuns, OnlyVertexProgramAndDescriptorWordsReachTheHooks) {
    GpuFixture f;
    SeenHooks hooks;
    PicaListWriter list;
    // 0x29C is the geometry unit's program port and 0x2C1 a uniform port; the words 4 to 7 sent to
    // them must not appear in either list.
    list.write(0x2CC, {1, 2}).write(0x2D6, {3}).write(0x29C, {4}).write(0x2C1, {5, 6, 7});
    f.put_words(GpuFixture::fcram(0x10000), list.words());
    process_command_list(f.gpu, f.memory, hooks, f.clock, GpuFixture::fcram(0x10000), list.size_bytes());
    EXPECT_EQ(hooks.program, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(hooks.descriptors, (std::vector<std::uint32_t>{3}));
}

TEST(CommandListRuns, ParsingAllocatesNothingOnceTheBufferIsLargeEnough) {
    GpuFixture f;
    PicaListWriter list;
    for (std::uint32_t i = 0; i < 64; ++i) list.write(0x040 + i, i).write(0x0E8, {i, i + 1, i + 2});
    // The first run lets the parser's buffer grow to the size of this list; the second, of equal
    // length, has to manage with it.
    f.run(list);
    testkit::mark_allocations();
    f.run(list);
    EXPECT_EQ(testkit::allocations_since_mark().allocations, 0u);
}

}  // namespace
