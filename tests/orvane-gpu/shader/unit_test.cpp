// Register writes, float uploads, program memory, hashes, the prepared-program
// cache and decoding.
#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "orvane_gpu/shader/unit.h"
#include "support/encoder.h"
#include "support/random.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

// Comparing bits tells -0.0 from 0.0 and lets a NaN equal itself, which a float comparison would
// not.
std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

void expect_vector(const Vec4& got, const Vec4& want) {
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(bits_of(got[k]), bits_of(want[k])) << "component " << k;
}

// Checks that a full group of words becomes one vector, stored last component first, in the packed
// 24-bit mode (three words) and the 32-bit mode (four words).
TEST(ShaderUpload, WordGroupsStoreVectorsInBothModes) {
    struct Case {
        const char* name;
        bool float32;
        std::vector<std::uint32_t> words;
        Vec4 want;
    };
    // In the 24-bit row, w is the top 24 bits of the first word, 0x3F0000 or 1.0, and x is the low
    // 24 bits of the third. In the 32-bit row the first word, 1.0, is w and the fourth, 2.0, is x.
    const Case cases[] = {
        {"24-bit", false, {0x3F000000, 0, 0x003F0000}, {1.0f, 0.0f, 0.0f, 1.0f}},
        {"32-bit", true, {0x3F800000, 0, 0, 0x40000000}, {2.0f, 0.0f, 0.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShaderUnit unit = create_shader_unit();
        // Bit 31 of the index register selects 32-bit mode, and the low bits give the vector to
        // fill, here 7.
        write_shader_register(unit, reg::float_index, 7 | (c.float32 ? 0x80000000u : 0));
        for (std::uint32_t w : c.words) write_shader_register(unit, reg::float_data0 + 3, w);
        expect_vector(unit.float_uniforms[7], c.want);
        // Completing a vector steps the index from 7 to 8 and empties the pending words, so the
        // next upload carries on without another index write.
        EXPECT_EQ(unit.float_index, 8u);
        EXPECT_EQ(unit.float_word_count, 0u);
        EXPECT_TRUE(unit.float32_mode == c.float32);
    }
}

// A 24-bit float has a sign bit, 7 exponent bits and 16 mantissa bits. For 0xBF8000 the exponent
// 63 becomes 63 + 64 = 127 and the mantissa 0x8000 << 7 becomes 0x400000, which with the sign
// gives 0xBFC00000, or -1.5. Exponents 0 and 127 are special: they give a signed zero and a signed
// infinity whatever the mantissa.
TEST(ShaderUpload, Float24Conversion) {
    struct Case {
        std::uint32_t value;
        std::uint32_t want_bits;
    };
    const Case cases[] = {
        {0x3F0000, 0x3F800000},  // 1.0
        {0xBF8000, 0xBFC00000},  // -1.5
        {0x800000, 0x80000000},  // -0.0
        {0x000000, 0x00000000},
        {0x7F0000, 0x7F800000},  // exponent 127: +inf
        {0x7FFFFF, 0x7F800000},  // any mantissa, never a NaN
        {0xFF1234, 0xFF800000},  // -inf
        {0x00ABCD, 0x00000000},  // exponent 0 drops the mantissa
        {0x80ABCD, 0x80000000},
        {0x3E8001, 0x3F400080},  // exponent 62 + 64, mantissa << 7
    };
    for (const Case& c : cases) EXPECT_EQ(bits_of(float24_to_f32(c.value)), c.want_bits) << std::hex << c.value;
}

// Two words are pending when the index is written again. If they were kept, they would take the
// places of w and z, and the vector would complete after two of the four new words.
TEST(ShaderUpload, IndexWriteMidUploadDiscardsWords) {
    ShaderUnit unit = create_shader_unit();
    write_shader_register(unit, reg::float_index, 0x80000002);
    write_float_uniform(unit, 0x11111111);
    write_float_uniform(unit, 0x22222222);
    write_shader_register(unit, reg::float_index, 0x80000002);
    for (std::uint32_t w : {0x3F800000u, 0u, 0u, 0x40000000u}) write_float_uniform(unit, w);
    expect_vector(unit.float_uniforms[2], {2.0f, 0.0f, 0.0f, 1.0f});
}

// Nine words make three 24-bit vectors, aimed at 95, 96 and 97. Vector 95 is the last that exists,
// so the other two are dropped, yet the index still counts them and ends at 98.
TEST(ShaderUpload, IndexPastTheEndStoresNothingAndAdvances) {
    ShaderUnit unit = create_shader_unit();
    write_shader_register(unit, reg::float_index, 95);
    for (int i = 0; i < 3 * 3; ++i) write_float_uniform(unit, 0x3F0000);
    EXPECT_EQ(unit.float_index, 98u);
    ShaderUnit fresh = create_shader_unit();
    // A dropped vector must not wrap round to the start either, so vectors 0 to 94 are compared
    // with those of a new unit.
    for (std::size_t i = 0; i < 95; ++i) expect_vector(unit.float_uniforms[i], fresh.float_uniforms[i]);
    EXPECT_NE(unit.float_uniforms[95][0], 0.0f);
}

// The NaN is the fourth word sent, so it lands in x: the message lists the vector from x to w but
// the raw words in upload order. The capture has to exist before the upload to catch the line.
TEST(ShaderUpload, NaNUploadLogsAtTrace) {
    testkit::LogCapture capture("orvane_gpu::shader::nan=trace");
    ShaderUnit unit = create_shader_unit();
    write_shader_register(unit, reg::float_index, 0x80000005);
    for (std::uint32_t w : {0x3F800000u, 0u, 0u, 0x7FC00000u}) write_float_uniform(unit, w);
    ASSERT_EQ(capture.messages("orvane_gpu::shader::nan").size(), 1u);
    EXPECT_EQ(capture.messages()[0],
              "uniform c5 set to NaN [NaN, 0.0, 0.0, 1.0] from [3F800000, 00000000, 00000000, 7FC00000] (32 bit)");
    EXPECT_TRUE(std::isnan(unit.float_uniforms[5][0]));
}

// Sends the same random words to two equal units, one word at a time and as one run, and expects
// the same state and the same log lines.
TEST(ShaderUpload, RunOfWordsEqualsWordByWord) {
    Rng rng(11);
    for (int round = 0; round < 40; ++round) {
        bool float32 = round % 2 != 0;
        std::vector<std::uint32_t> words(rng.u32() % 40);
        // About one word in five is a NaN pattern, so that in 32-bit mode the NaN log lines are
        // compared as well.
        for (auto& w : words) w = rng.u32() % 5 == 0 ? 0x7FC00001u + rng.u32() % 16 : rng.u32();
        // Up to three words go in first, so the run can begin in the middle of a vector.
        std::uint32_t lead = rng.u32() % 4;
        ShaderUnit one = create_shader_unit();
        // Start indexes reach 99, past the last vector at 95, so some rounds cover dropped vectors
        // too.
        write_shader_register(one, reg::float_index, (rng.u32() % 100) | (float32 ? 0x80000000u : 0));
        // Random held words make stale slots visible: both ways must leave the same values even in
        // slots that no upload overwrote.
        one.float_words = {rng.u32(), rng.u32(), rng.u32(), rng.u32()};
        for (std::uint32_t i = 0; i < lead; ++i) write_float_uniform(one, rng.u32());
        // The copy is made after the leading words, so both units start from the same half-filled
        // vector.
        ShaderUnit run = one;
        testkit::LogCapture capture_one("orvane_gpu::shader::nan=trace");
        for (std::uint32_t w : words) write_float_uniform(one, w);
        auto lines_one = capture_one.messages();
        // Clearing here leaves only the second unit's lines for the next read.
        capture_one.clear();
        write_float_uniforms(run, words);
        auto lines_run = capture_one.messages();
        SCOPED_TRACE(round);
        EXPECT_EQ(lines_one, lines_run);
        EXPECT_EQ(one.float_words, run.float_words);
        EXPECT_EQ(one.float_word_count, run.float_word_count);
        EXPECT_EQ(one.float_index, run.float_index);
        // Bytes are compared because the uniforms may hold NaNs, which would not compare equal as
        // floats.
        EXPECT_EQ(0, std::memcmp(one.float_uniforms.data(), run.float_uniforms.data(), sizeof(one.float_uniforms)));
    }
}

// A count of 9 leaves no slot for the new word. The four held words complete vector 3 as they
// stand, 0xDEADBEEF appears nowhere in it, the count returns to 0 and the index steps to 4.
TEST(ShaderUpload, RestoredCountOfFourCompletesWithTheHeldWords) {
    ShaderUnit unit = create_shader_unit();
    unit.float32_mode = true;
    unit.float_index = 3;
    unit.float_word_count = 9;
    unit.float_words = {0x3F800000, 0, 0, 0x40000000};
    write_float_uniform(unit, 0xDEADBEEF);
    expect_vector(unit.float_uniforms[3], {2.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(unit.float_word_count, 0u);
    EXPECT_EQ(unit.float_index, 4u);
    EXPECT_EQ(unit.float_words[0], 0x3F800000u);
}

// Each register keeps only the bits it has room for: the bool uniforms 16, so 0xABCD1234 becomes
// 0x1234, the program cursor 12 and the descriptor cursor 7. The int uniform is stored whole.
TEST(ShaderRegisters, UniformsEntryAndCursors) {
    ShaderUnit unit = create_shader_unit();
    write_shader_register(unit, reg::bool_uniforms, 0xABCD1234);
    write_shader_register(unit, reg::int_uniform0 + 2, 0x00FF0102);
    write_shader_register(unit, reg::entry_point, 0x12345);
    write_shader_register(unit, reg::program_cursor, 0x1FFF);
    write_shader_register(unit, reg::descriptor_cursor, 0xFF);
    write_shader_register(unit, 0x05, 99);  // no meaning
    EXPECT_EQ(unit.bool_uniforms, 0x1234);
    EXPECT_EQ(unit.int_uniforms[2], 0x00FF0102u);
    EXPECT_EQ(unit.entry_point, 0x345u);
    EXPECT_EQ(unit.program_cursor, 0xFFFu);
    EXPECT_EQ(unit.descriptor_cursor, 0x7Fu);
}

// Writing the value a slot already holds must keep the prepared program, while a different value
// must drop it. This is checked for program memory and for descriptors.
TEST(ShaderMemory, RewritingAWordKeepsPreparedAndAChangeDropsIt) {
    struct Case {
        std::uint32_t cursor_reg, data_reg;
    };
    for (Case c : {Case{reg::program_cursor, reg::program_data0}, Case{reg::descriptor_cursor, reg::descriptor_data0 + 7}}) {
        ShaderUnit unit = create_shader_unit();
        write_shader_register(unit, c.cursor_reg, 5);
        write_shader_register(unit, c.data_reg, 0x1234);
        prepare_program(unit);
        ASSERT_TRUE(unit.prepared);
        // A data write moves the cursor on, so it is set back to 5 before each write to hit the
        // same slot again.
        write_shader_register(unit, c.cursor_reg, 5);
        write_shader_register(unit, c.data_reg, 0x1234);
        EXPECT_TRUE(unit.prepared);
        write_shader_register(unit, c.cursor_reg, 5);
        write_shader_register(unit, c.data_reg, 0x1235);
        EXPECT_FALSE(unit.prepared);
    }
}

// The cursor stops one past the end and does not wrap. Write 4097 finds it at 4096 and is dropped,
// so slot 4095 keeps 4096 and slot 0 is not overwritten.
TEST(ShaderMemory, UploadsStopAtTheEnd) {
    ShaderUnit unit = create_shader_unit();
    write_shader_register(unit, reg::program_cursor, 0);
    for (std::uint32_t i = 0; i < 4097; ++i) write_shader_register(unit, reg::program_data0 + (i % 8), i + 1);
    EXPECT_EQ(unit.program[4095], 4096u);
    EXPECT_EQ(unit.program_cursor, 4096u);
    // From slot 120 only eight of the twenty writes fit, which puts 100 + 7 = 107 in slot 127; the
    // other twelve are dropped.
    write_shader_register(unit, reg::descriptor_cursor, 120);
    for (std::uint32_t i = 0; i < 20; ++i) write_shader_register(unit, reg::descriptor_data0, 100 + i);
    EXPECT_EQ(unit.descriptors[127], 107u);
    EXPECT_EQ(unit.descriptor_cursor, 128u);
}

// Fixes the hash to exact values, so a change to the algorithm shows here. Memory that is all zero
// hashes to 0, as does a zero block.
TEST(ShaderHash, KnownValues) {
    ShaderUnit unit = create_shader_unit();
    EXPECT_EQ(program_hash(unit.program, unit.descriptors, 0), 0u);
    unit.program[0] = 0x88000000;
    EXPECT_EQ(program_hash(unit.program, unit.descriptors, 0), 0x0DB76FC5C2FE7F5Eull);
    // Back to zero, so the next value depends on the descriptor word alone.
    unit.program[0] = 0;
    unit.descriptors[0] = 0xF;
    EXPECT_EQ(program_hash(unit.program, unit.descriptors, 0), 0xF77BC6CAB754261Full);
    std::array<std::uint32_t, 64> zero{};
    EXPECT_EQ(block_hash(zero), 0u);
}

// After each round of random edits, the hash kept up to date by prepare_program must equal one
// computed from the whole memory.
TEST(ShaderHash, IncrementalHashFollowsSeededEdits) {
    Rng rng(5);
    ShaderUnit unit = create_shader_unit();
    for (int round = 0; round < 60; ++round) {
        int edits = 1 + static_cast<int>(rng.u32() % 8);
        for (int e = 0; e < edits; ++e) {
            if (rng.u32() % 4 == 0) unit.descriptors[rng.u32() % 128] = rng.u32();
            else unit.program[rng.u32() % 4096] = rng.u32() % 3 == 0 ? 0 : rng.u32();
        }
        // The edits go straight into the arrays and bypass the register writes that would drop the
        // prepared program, so it is dropped by hand.
        unit.prepared.reset();
        prepare_program(unit);
        ASSERT_TRUE(unit.prepared);
        EXPECT_EQ(unit.prepared->hash, program_hash(unit.program, unit.descriptors, 0)) << round;
        EXPECT_EQ(unit_program_hash(unit), unit.prepared->hash);
    }
}

// With 64 words to a block, word 700 lies in block 10 and word 3000 in block 46. Each prepare
// therefore meets one block that differs from its copy.
TEST(ShaderPrepare, OneChangedWordRehashesOneBlock) {
    ShaderUnit unit = create_shader_unit();
    unit.program[700] = 0x12345678;
    PrepareCounters first;
    prepare_program(unit, &first);
    EXPECT_EQ(first.blocks_hashed, 1u);  // the zero blocks match the zero-filled copies
    // Written through the registers this time, because the changed word must drop the prepared
    // program before the second prepare.
    write_shader_register(unit, reg::program_cursor, 3000);
    write_shader_register(unit, reg::program_data0, 0x88000000);
    PrepareCounters second;
    prepare_program(unit, &second);
    EXPECT_EQ(second.blocks_hashed, 1u);
    EXPECT_EQ(second.programs_decoded, 1u);
}

// Ten draws switch between two programs. Each switch drops the prepared program, but from the
// third draw on the cache supplies it, so the summed counter stays at two decodes.
TEST(ShaderPrepare, AlternatingProgramsDecodeOnceEach) {
    ShaderUnit unit = create_shader_unit();
    PrepareCounters counters;
    for (int draw = 0; draw < 10; ++draw) {
        write_shader_register(unit, reg::program_cursor, 0);
        write_shader_register(unit, reg::program_data0, draw % 2 == 0 ? 0x88000000 : 0x4C000000);
        prepare_program(unit, &counters);
        ASSERT_TRUE(unit.prepared);
        EXPECT_EQ(unit.prepared->instructions[0].word, draw % 2 == 0 ? 0x88000000u : 0x4C000000u);
    }
    EXPECT_EQ(counters.programs_decoded, 2u);
    EXPECT_EQ(unit.program_cache.size(), 2u);
}

// The cache holds 64 programs. One more clears it entirely instead of evicting a single entry,
// which leaves a size of 1.
TEST(ShaderPrepare, SixtyFifthProgramEmptiesTheCacheAndHoldersKeepTheirs) {
    ShaderUnit unit = create_shader_unit();
    SharedProgram first;
    for (std::uint32_t n = 0; n < 64; ++n) {
        write_shader_register(unit, reg::program_cursor, 1);
        write_shader_register(unit, reg::program_data0, 0x4C000000 + n);
        prepare_program(unit);
        if (n == 0) first = unit.prepared;
    }
    EXPECT_EQ(unit.program_cache.size(), 64u);
    write_shader_register(unit, reg::program_cursor, 1);
    write_shader_register(unit, reg::program_data0, 0x4D000000);
    prepare_program(unit);
    EXPECT_EQ(unit.program_cache.size(), 1u);
    // The shared pointer taken in round 0 keeps its program alive and unchanged after the cache
    // has let go of it.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->instructions[1].word, 0x4C000000u);
    EXPECT_EQ(first->instructions.size(), 4096u);
}

// Tries each of the 64 values of the top six bits, with the lower 26 bits all set to show that
// they do not affect the kind.
TEST(ShaderDecode, OpcodeKindOfEveryField) {
    for (std::uint32_t field = 0; field < 64; ++field) {
        Opcode kind = opcode_kind(field << 26 | 0x3FFFFFF);
        Opcode want;
        if (field <= 0x0F) want = static_cast<Opcode>(field);
        else if (field == 0x12) want = Opcode::Mova;
        else if (field == 0x13) want = Opcode::Mov;
        else if (field >= 0x18 && field <= 0x1B) want = static_cast<Opcode>(18 + field - 0x18);
        else if (field >= 0x20 && field <= 0x2D) want = static_cast<Opcode>(22 + field - 0x20);
        else if (field == 0x2E || field == 0x2F) want = Opcode::Cmp;
        else if (field >= 0x30 && field <= 0x37) want = Opcode::MadI;
        else if (field >= 0x38) want = Opcode::Mad;
        else want = Opcode::Unknown;
        EXPECT_EQ(kind, want) << field;
    }
    // An unknown kind prints its raw field in decimal, 0x14 as 20; a named kind ignores the field.
    EXPECT_EQ(opcode_text(opcode_kind(0x14u << 26), 0x14), "Unknown(20)");
    EXPECT_EQ(opcode_text(Opcode::SetEmit, 0x2B), "SetEmit");
    EXPECT_EQ(opcode_name(Opcode::LitP), "LitP");
    EXPECT_EQ(opcode_name(Opcode::Mad), "Mad");
}

// Decodes one word of each format, all through descriptor 5, and checks the operands, the mask and
// which source the relative field applies to.
TEST(ShaderDecode, OneWordPerFormat) {
    std::array<std::uint32_t, 128> descriptors{};
    // mask 0b1010, negate 1, swizzle1 wzyx, swizzle2 yyyy with negate, swizzle3 xxxx with negate
    descriptors[5] = encode(Descriptor{0xA, swizzle(3, 2, 1, 0), true, swizzle(1, 1, 1, 1), true, swizzle(0, 0, 0, 0), true});
    struct Case {
        std::uint32_t word;
        Opcode kind;
        std::uint32_t dest;
        std::array<std::uint32_t, 3> index;
        std::array<std::uint32_t, 3> relative;
    };
    // The relative field goes with the operand that carries the large index: source 1 for Dp4
    // (100), source 2 for DphI (127) and Mad (90), source 3 for MadI (127).
    const Case cases[] = {
        {encode(Arith{Opcode::Dp4, 17, 100, 9, 2, 5}), Opcode::Dp4, 17, {100, 9, 0}, {2, 0, 0}},
        {encode(Arith{Opcode::DphI, 3, 20, 127, 3, 5}), Opcode::DphI, 3, {20, 127, 0}, {0, 3, 0}},
        {encode(MadFields{Opcode::Mad, 30, 7, 90, 21, 1, 5}), Opcode::Mad, 30, {7, 90, 21}, {0, 1, 0}},
        {encode(MadFields{Opcode::MadI, 2, 31, 4, 127, 2, 5}), Opcode::MadI, 2, {31, 4, 127}, {0, 0, 2}},
    };
    for (const Case& c : cases) {
        DecodedInstruction in = decode_instruction(c.word, descriptors);
        SCOPED_TRACE(opcode_name(c.kind));
        EXPECT_EQ(in.kind, c.kind);
        EXPECT_EQ(in.opcode, c.word >> 26);
        EXPECT_EQ(in.word, c.word);
        EXPECT_EQ(in.dest, c.dest);
        EXPECT_EQ(in.mask, 0xAu);
        EXPECT_EQ(in.source1.index, c.index[0]);
        EXPECT_EQ(in.source2.index, c.index[1]);
        EXPECT_EQ(in.source3.index, c.index[2]);
        EXPECT_EQ(in.source1.relative, c.relative[0]);
        EXPECT_EQ(in.source2.relative, c.relative[1]);
        EXPECT_EQ(in.source3.relative, c.relative[2]);
        EXPECT_TRUE(in.source1.negate);
        EXPECT_EQ(in.source1.swizzle, (std::array<std::uint8_t, 4>{3, 2, 1, 0}));
        EXPECT_EQ(in.source2.swizzle, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
        // The descriptor negates source 3 in each case, but only the Mad forms have a third source
        // to apply it to. The xxxx swizzle is all zeros, so it reads the same either way.
        bool three = c.kind == Opcode::Mad || c.kind == Opcode::MadI;
        EXPECT_EQ(in.source3.negate, three);
        EXPECT_EQ(in.source3.swizzle, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    }
}

// Checks which input and output registers a program is recorded as using, one bit for each
// register.
TEST(ShaderDecode, Masks) {
    Assembler a;
    // Mov o0, v0 with source 2 field 3: one-source operations count source 2.
    a.add(encode(Arith{Opcode::Mov, o(0), v(0), v(3), 0, 0}));
    a.add(encode(Arith{Opcode::Mova, o(5), v(4), r(0), 0, 0}));
    a.add(encode(Compare{0, 0, r(1), r(2), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    // Bits 0 and 3 come from the Mov and bit 4 from the Mova, together 0x19. The temporaries read
    // by the compare add nothing, and o5 of the Mova is left out of the output mask.
    EXPECT_EQ(unit.prepared->input_mask, 0x0019);  // v4 read by Mova counts; it writes nothing
    EXPECT_EQ(unit.prepared->output_mask, 0x0001);

    Assembler b;
    b.add(encode(Arith{Opcode::Mov, o(0), v(0), v(3), 0, 0}));
    EXPECT_EQ(unit_with(b).prepared->input_mask, 0x0009);
    Assembler m;
    m.add(encode(MadFields{Opcode::Mad, o(15), v(1), c(0), v(2), 0, 0}));
    m.add(encode(MadFields{Opcode::MadI, r(3), v(5), v(6), c(4), 0, 0}));
    ShaderUnit mu = unit_with(m);
    // v1 and v2 of the Mad and v5 and v6 of the MadI set bits 1, 2, 5 and 6, which is 0x66.
    // Constants and the temporary r3 set no bit, and o15 is 0x8000.
    EXPECT_EQ(mu.prepared->input_mask, 0x0066);
    EXPECT_EQ(mu.prepared->output_mask, 0x8000);
}

}  // namespace
