// The ARM translator's texts for multiplies, media instructions, loads and
// stores, the accesses the transfers report to span hoisting, and the same
// access list from a second translation with a plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "arm_text_fixture.h"
#include "probe_unit.h"
#include "testkit/c_frame.h"
#include "vantrel/codegen/hoist.h"

namespace vantrel::codegen {
namespace {

using namespace text_tests;

// Rows pair an instruction word with the C text expected for it, and the tests translate each word
// as if it sat at 0x00100000, then compare text, fall-through and interpreter use. Encodings that
// get no C text of their own expect a single INTERPRET line instead. Block transfers of several
// registers are checked by chosen lines rather than in full. The two-pass test strings the words
// of both large tables into one function, so a row added to either table also takes part there.
// The last test has no expected text and asks only that the C for random words compiles.
const Case multiply_and_media[] = {
    {"MULS r0, r1, r2", 0xE0100291,
     {"{ uint32_t r = ctx->r[1] * ctx->r[2]; ctx->r[0] = r; ctx->n = r >> 31; ctx->z = r == 0; }"}},
    {"MLA r0, r1, r2, r3", 0xE0203291, {"{ uint32_t r = ctx->r[1] * ctx->r[2] + ctx->r[3]; ctx->r[0] = r; }"}},
    {"MUL pc, r1, r2", 0xE00F0291, {interpret_line(0xE00F0291)}},
    {"UMULLS r0, r1, r2, r3", 0xE0910392,
     {"{ uint64_t r = (uint64_t)ctx->r[2] * ctx->r[3]; ctx->r[0] = (uint32_t)r; ctx->r[1] = (uint32_t)(r >> 32); "
      "ctx->n = r >> 63; ctx->z = r == 0; }"}},
    {"UMLAL r0, r1, r2, r3", 0xE0A10392,
     {"{ uint64_t r = (uint64_t)ctx->r[2] * ctx->r[3] + ((uint64_t)ctx->r[1] << 32 | ctx->r[0]); "
      "ctx->r[0] = (uint32_t)r; ctx->r[1] = (uint32_t)(r >> 32); }"}},
    {"SMLAL r0, r1, r2, r3", 0xE0E10392,
     {"{ uint64_t r = (uint64_t)((int64_t)(int32_t)ctx->r[2] * (int32_t)ctx->r[3]) + ((uint64_t)ctx->r[1] << 32 | "
      "ctx->r[0]); ctx->r[0] = (uint32_t)r; ctx->r[1] = (uint32_t)(r >> 32); }"}},
    {"UMAAL r0, r1, r2, r3", 0xE0410392,
     {"{ uint64_t r = (uint64_t)ctx->r[2] * ctx->r[3] + ctx->r[0] + ctx->r[1]; ctx->r[0] = (uint32_t)r; "
      "ctx->r[1] = (uint32_t)(r >> 32); }"}},
    {"UMAAL with S has no form", 0xE0510392, {interpret_line(0xE0510392)}},
    {"UMLAL with lo r15", 0xE0A1F392, {interpret_line(0xE0A1F392)}},
    {"long multiply 011", 0xE0610392, {interpret_line(0xE0610392)}},
    {"SMLABB r0, r1, r2, r3", 0xE1003281,
     {"ctx->r[0] = accumulate(ctx, HALF(ctx->r[1], 0) * HALF(ctx->r[2], 0) + (int32_t)ctx->r[3]);"}},
    {"SMULWT r0, r1, r2", 0xE12002E1,
     {"ctx->r[0] = (uint32_t)(((int64_t)(int32_t)ctx->r[1] * HALF(ctx->r[2], 1)) >> 16);"}},
    {"SMLAWB r0, r1, r2, r3", 0xE1203281,
     {"ctx->r[0] = accumulate(ctx, (((int64_t)(int32_t)ctx->r[1] * HALF(ctx->r[2], 0)) >> 16) + (int32_t)ctx->r[3]);"}},
    {"SMLALTB r0, r1, r2, r3", 0xE14102A3,
     {"{ uint64_t r = ((uint64_t)ctx->r[1] << 32 | ctx->r[0]) + (uint64_t)(HALF(ctx->r[3], 1) * HALF(ctx->r[2], 0)); "
      "ctx->r[0] = (uint32_t)r; ctx->r[1] = (uint32_t)(r >> 32); }"}},
    {"SMULBT r0, r1, r2", 0xE16002C1, {"ctx->r[0] = (uint32_t)(HALF(ctx->r[1], 0) * HALF(ctx->r[2], 1));"}},
    {"UADD8 r0, r1, r2", 0xE6510F92, {"ctx->r[0] = media_parallel(ctx, 5, 4, ctx->r[1], ctx->r[2]);"}},
    {"UADD8 pc, r1, r2", 0xE651FF92, {interpret_line(0xE651FF92)}},
    {"parallel op1 4", 0xE6410F92, {interpret_line(0xE6410F92)}},
    {"PKHBT r0, r1, r2, LSL #8", 0xE6810412, {"ctx->r[0] = (ctx->r[1] & 0xFFFF) | ((ctx->r[2] << 8) & 0xFFFF0000u);"}},
    {"PKHTB r0, r1, r2, ASR #32", 0xE6810052,
     {"ctx->r[0] = ((uint32_t)((int32_t)ctx->r[2] >> 31) & 0xFFFF) | (ctx->r[1] & 0xFFFF0000u);"}},
    {"SEL r0, r1, r2", 0xE6810FB2, {"ctx->r[0] = media_select(ctx, ctx->r[1], ctx->r[2]);"}},
    {"SXTAH r0, r1, r2, ROR #8", 0xE6B10472,
     {"ctx->r[0] = ctx->r[1] + (uint32_t)(int32_t)(int16_t)ror32(ctx->r[2], 8);"}},
    {"UXTB r0, r1", 0xE6EF0071, {"ctx->r[0] = (ctx->r[1] & 0xFF);"}},
    {"UXTAB16 r0, r1, r2", 0xE6C10072, {"ctx->r[0] = add_halves(ctx->r[1], (ctx->r[2] & 0x00FF00FFu));"}},
    {"UXTB pc, r1", 0xE6EFF071, {interpret_line(0xE6EFF071)}},
    {"USAT r0, #8, r1", 0xE6E80011, {"ctx->r[0] = media_saturate(ctx, (int64_t)(int32_t)(ctx->r[1] << 0), 8, 1);"}},
    {"SSAT r0, #8, r1", 0xE6A70011, {"ctx->r[0] = media_saturate(ctx, (int64_t)(int32_t)(ctx->r[1] << 0), 8, 0);"}},
    {"SSAT r0, #8, r1, ASR #32", 0xE6A70051,
     {"ctx->r[0] = media_saturate(ctx, (int64_t)((int32_t)ctx->r[1] >> 31), 8, 0);"}},
    {"SSAT16 r0, #16, r1", 0xE6AF0F31, {"ctx->r[0] = media_saturate16(ctx, ctx->r[1], 16, 0);"}},
    {"USAT16 r0, #15, r1", 0xE6EF0F31, {"ctx->r[0] = media_saturate16(ctx, ctx->r[1], 15, 1);"}},
    {"REV r0, r1", 0xE6BF0F31, {"ctx->r[0] = __builtin_bswap32(ctx->r[1]);"}},
    {"REV16 r0, r1", 0xE6BF0FB1,
     {"ctx->r[0] = (((ctx->r[1]) & 0x00FF00FFu) << 8) | (((ctx->r[1]) & 0xFF00FF00u) >> 8);"}},
    {"REVSH r0, r1", 0xE6FF0FB1,
     {"ctx->r[0] = (uint32_t)(int32_t)(int16_t)((((ctx->r[1]) & 0xFF) << 8) | (((ctx->r[1]) >> 8) & 0xFF));"}},
    {"SMUAD r0, r1, r2", 0xE700F211,
     {"ctx->r[0] = accumulate(ctx, ((int64_t)(int16_t)ctx->r[1] * (int16_t)ctx->r[2] + (int64_t)(int16_t)(ctx->r[1] "
      ">> 16) * (int16_t)(ctx->r[2] >> 16)));"}},
    {"SMLSLDX r0, r1, r2, r3", 0xE7410273,
     {"{ uint64_t r = ((uint64_t)ctx->r[1] << 32 | ctx->r[0]) + (uint64_t)((int64_t)(int16_t)ctx->r[3] * "
      "(int16_t)ror32(ctx->r[2], 16) - (int64_t)(int16_t)(ctx->r[3] >> 16) * (int16_t)(ror32(ctx->r[2], 16) >> 16)); "
      "ctx->r[0] = (uint32_t)r; ctx->r[1] = (uint32_t)(r >> 32); }"}},
    {"SMMULR r0, r1, r2", 0xE750F231,
     {"ctx->r[0] = (uint32_t)((0 + (uint64_t)((int64_t)(int32_t)ctx->r[1] * (int32_t)ctx->r[2]) + 0x80000000u) >> 32);"}},
    {"SMMLS r0, r1, r2, r3", 0xE75032D1,
     {"ctx->r[0] = (uint32_t)((((uint64_t)ctx->r[3] << 32) - (uint64_t)((int64_t)(int32_t)ctx->r[1] * "
      "(int32_t)ctx->r[2])) >> 32);"}},
    {"SMMUL pc, r1, r2", 0xE75FF231, {interpret_line(0xE75FF231)}},
    {"USADA8 r0, r1, r2, r3", 0xE7803211, {"ctx->r[0] = media_usad8(ctx->r[1], ctx->r[2]) + ctx->r[3];"}},
    {"USAD8 r0, r1, r2", 0xE780F211, {"ctx->r[0] = media_usad8(ctx->r[1], ctx->r[2]);"}},
    {"the permanently undefined word", 0xE7F000F0, {interpret_line(0xE7F000F0)}},
};

// The rows hold the exact text, so a change of spacing in the translator fails them too. Several
// pin how a field is decoded: SSAT stores its width less one, so field 7 in 0xE6A70011 must come
// out as 8, while USAT stores the width itself, so field 8 in 0xE6E80011 stays 8. A shift field of
// 0 with ASR means 32, which the text writes as >> 31: C leaves a 32-bit shift by 32 undefined,
// and 31 already fills the word with the sign bit.
TEST(TranslateArmMedia, MultipliesAndMediaInstructions) {
    // check opens its own trace with the row's name and uses non-fatal expectations, so a failing
    // row is named and the later rows still run.
    for (const auto& c : multiply_and_media) check(c);
}

// Builds an expected load entry in MemAccess's member order. base is a register number and offset
// is signed, taken from that register's value before any write-back: LDRB r0, [r1, #-0x10]! gives
// read(1, -16, 1), while the post-indexed LDR r0, [r1], #-8 gives read(1, 0, 4). The address
// defaults to the one translate uses.
MemAccess read(std::uint32_t base, std::int32_t offset, std::uint32_t size, std::uint32_t address = at) {
    return {address, base, offset, size, AccessKind::Read};
}
// The store counterpart of read. A doubleword store needs two of these, since STRD is reported as
// two words: STRD r4, [sp], #-16 expects write(13, 0, 4) and then write(13, 4, 4).
MemAccess write(std::uint32_t base, std::int32_t offset, std::uint32_t size, std::uint32_t address = at) {
    return {address, base, offset, size, AccessKind::Write};
}

// Adds the expected access list to a text row. The list is compared whole and in order, so an
// empty one is a claim of its own: the instruction must report nothing.
struct TransferCase {
    // Rows that load pc set falls_through to false here, because their text ends in a jump or a
    // return; the other rows keep the default of true.
    Case c;
    // Empty for a pc base, a register offset, swaps, exclusives, block transfers and interpreted
    // words. Filled only where the address is an ordinary register plus a constant.
    std::vector<MemAccess> accesses;
};

// Points the rows pin down: pc as a base reads as the instruction's address plus 8, 0x00100008,
// and STRH stores that value too, but STR stores plus 12, 0x0010000C. Write-back comes after the
// memory access, and LDR r1, [r1], #4 has none because the loaded value wins. LDR pc, [sp], #4 is
// a return, while LDR pc, [sp, #4] is a plain jump. A shift field of 0 means 32 for LSR and ASR
// and RRX for ROR, so LSR #32 adds 0. Block transfers of one register go through mem_read32 or
// mem_write32 rather than a span.
const TransferCase transfers[] = {
    {{"LDR r0, [r1, #4]", 0xE5910004,
      {"{ uint32_t base = ctx->r[1], oa = base + 0x4u;", "uint32_t v = mem_read32(ctx, oa);", "ctx->r[0] = v; }"}},
     {read(1, 4, 4)}},
    {{"LDR r0, [r1], #-8", 0xE4110008,
      {"{ uint32_t base = ctx->r[1], oa = base - 0x8u;", "uint32_t v = mem_read32(ctx, base);", "ctx->r[1] = oa;",
       "ctx->r[0] = v; }"}},
     {read(1, 0, 4)}},
    {{"LDR r1, [r1], #4", 0xE4911004,
      {"{ uint32_t base = ctx->r[1], oa = base + 0x4u;", "uint32_t v = mem_read32(ctx, base);", "ctx->r[1] = v; }"}},
     {read(1, 0, 4)}},
    {{"LDRB r0, [r1, #-0x10]!", 0xE5710010,
      {"{ uint32_t base = ctx->r[1], oa = base - 0x10u;", "uint32_t v = mem_read8(ctx, oa);", "ctx->r[1] = oa;",
       "ctx->r[0] = v; }"}},
     {read(1, -16, 1)}},
    {{"LDR r0, [pc, #8]", 0xE59F0008,
      {"{ uint32_t base = 0x00100008u, oa = base + 0x8u;", "uint32_t v = mem_read32(ctx, oa);", "ctx->r[0] = v; }"}},
     {}},
    {{"LDR r0, [pc, #8]!", 0xE5BF0008, {interpret_line(0xE5BF0008)}}, {}},
    {{"LDR pc, [sp], #4", 0xE49DF004,
      {"{ uint32_t base = ctx->r[13], oa = base + 0x4u;", "uint32_t v = mem_read32(ctx, base);", "ctx->r[13] = oa;",
       "RETURN_TO_A(v); }"},
      false},
     {read(13, 0, 4)}},
    {{"LDR pc, [sp, #4]", 0xE59DF004,
      {"{ uint32_t base = ctx->r[13], oa = base + 0x4u;", "uint32_t v = mem_read32(ctx, oa);", "JUMP_TO(v); }"},
      false},
     {read(13, 4, 4)}},
    {{"LDR pc, [r0, r1, LSL #2]", 0xE790F101,
      {"{ uint32_t base = ctx->r[0], oa = base + (ctx->r[1] << 2);", "uint32_t v = mem_read32(ctx, oa);",
       "JUMP_TO(v); }"},
      false},
     {}},
    {{"LDR r0, [r1, r2, LSR #32]", 0xE7910022,
      {"{ uint32_t base = ctx->r[1], oa = base + 0;", "uint32_t v = mem_read32(ctx, oa);", "ctx->r[0] = v; }"}},
     {}},
    {{"LDR r0, [r1, -r2, ASR #32]", 0xE7110042,
      {"{ uint32_t base = ctx->r[1], oa = base - (uint32_t)((int32_t)ctx->r[2] >> 31);",
       "uint32_t v = mem_read32(ctx, oa);", "ctx->r[0] = v; }"}},
     {}},
    {{"STR r0, [r1, r2, RRX]", 0xE7810062,
      {"{ uint32_t base = ctx->r[1], oa = base + (((uint32_t)ctx->c << 31) | (ctx->r[2] >> 1));",
       "mem_write32(ctx, oa, ctx->r[0]);", "}"}},
     {}},
    {{"STR r0, [r1, r2, LSL #0]", 0xE7810002,
      {"{ uint32_t base = ctx->r[1], oa = base + (ctx->r[2] << 0);", "mem_write32(ctx, oa, ctx->r[0]);", "}"}},
     {}},
    {{"STR pc, [r0]", 0xE580F000,
      {"{ uint32_t base = ctx->r[0], oa = base + 0x0u;", "mem_write32(ctx, oa, 0x0010000Cu);", "}"}},
     {write(0, 0, 4)}},
    {{"STRB r2, [r3, #1]", 0xE5C32001,
      {"{ uint32_t base = ctx->r[3], oa = base + 0x1u;", "mem_write8(ctx, oa, (uint8_t)ctx->r[2]);", "}"}},
     {write(3, 1, 1)}},
    {{"STR r0, [r1], #4", 0xE4810004,
      {"{ uint32_t base = ctx->r[1], oa = base + 0x4u;", "mem_write32(ctx, base, ctx->r[0]);", "ctx->r[1] = oa;", "}"}},
     {write(1, 0, 4)}},
    {{"STRH pc, [r0]", 0xE1C0F0B0,
      {"{ uint32_t base = ctx->r[0], oa = base + 0x0u;", "mem_write16(ctx, oa, (uint16_t)0x00100008u); }"}},
     {write(0, 0, 2)}},
    {{"LDRH r0, [r1, #-0x22]", 0xE15102B2,
      {"{ uint32_t base = ctx->r[1], oa = base - 0x22u;", "uint32_t v = mem_read16(ctx, oa); ctx->r[0] = v; }"}},
     {read(1, -0x22, 2)}},
    {{"LDRSH r0, [r1], #2", 0xE0D100F2,
      {"{ uint32_t base = ctx->r[1], oa = base + 0x2u;",
       "uint32_t v = (uint32_t)(int32_t)(int16_t)mem_read16(ctx, base); ctx->r[1] = oa; ctx->r[0] = v; }"}},
     {read(1, 0, 2)}},
    {{"LDRSB r0, [r1, r2]", 0xE19100D2,
      {"{ uint32_t base = ctx->r[1], oa = base + ctx->r[2];",
       "uint32_t v = (uint32_t)(int32_t)(int8_t)mem_read8(ctx, oa); ctx->r[0] = v; }"}},
     {}},
    {{"LDRH pc, [r1]", 0xE1D1F0B0, {interpret_line(0xE1D1F0B0)}}, {}},
    {{"LDRSB pc, [r1]", 0xE1D1F0D0, {interpret_line(0xE1D1F0D0)}}, {}},
    {{"LDRD r1, [r0]", 0xE1C010D0, {interpret_line(0xE1C010D0)}}, {}},
    {{"LDRD r14, [r0]", 0xE1C0E0D0, {interpret_line(0xE1C0E0D0)}}, {}},
    {{"LDRH r0, [pc, #4]!", 0xE1FF00B4, {interpret_line(0xE1FF00B4)}}, {}},
    {{"LDRD r2, [r0, #8]!", 0xE1E020D8,
      {"{ uint32_t base = ctx->r[0], oa = base + 0x8u;",
       "uint32_t lo = mem_read32(ctx, oa), hi = mem_read32(ctx, oa + 4); ctx->r[0] = oa; ctx->r[2] = lo; ctx->r[3] = hi; }"}},
     {read(0, 8, 4), read(0, 12, 4)}},
    {{"STRD r4, [sp], #-16", 0xE04D41F0,
      {"{ uint32_t base = ctx->r[13], oa = base - 0x10u;",
       "mem_write32(ctx, base, ctx->r[4]); mem_write32(ctx, base + 4, ctx->r[5]); ctx->r[13] = oa; }"}},
     {write(13, 0, 4), write(13, 4, 4)}},
    {{"SWP r0, r1, [r2]", 0xE1020091,
      {"{ uint32_t address = ctx->r[2], source = ctx->r[1], old = mem_read32(ctx, address); mem_write32(ctx, address, "
       "source); ctx->r[0] = old; }"}},
     {}},
    {{"SWPB r0, r1, [r2]", 0xE1420091,
      {"{ uint32_t address = ctx->r[2], source = ctx->r[1], old = mem_read8(ctx, address); mem_write8(ctx, address, "
       "(uint8_t)source); ctx->r[0] = old; }"}},
     {}},
    {{"SWP pc, r1, [r2]", 0xE102F091, {interpret_line(0xE102F091)}}, {}},
    {{"LDREX r0, [r1]", 0xE1910F9F,
      {"{ uint32_t address = ctx->r[1]; ctx->exclusive = 1; ctx->exclusive_address = address; "
       "ctx->r[0] = mem_read32(ctx, address); }"}},
     {}},
    {{"LDREXH r0, [r1]", 0xE1F10F9F,
      {"{ uint32_t address = ctx->r[1]; ctx->exclusive = 1; ctx->exclusive_address = address; "
       "ctx->r[0] = mem_read16(ctx, address); }"}},
     {}},
    {{"LDREXD r1, r2, [r3]", 0xE1B31F9F,
      {"{ uint32_t address = ctx->r[3]; ctx->exclusive = 1; ctx->exclusive_address = address; "
       "ctx->r[1] = mem_read32(ctx, address); ctx->r[2] = mem_read32(ctx, address + 4); }"}},
     {}},
    {{"STREX r0, r1, [r2]", 0xE1820F91,
      {"{ uint32_t address = ctx->r[2]; if (ctx->exclusive && ctx->exclusive_address == address) { "
       "mem_write32(ctx, address, ctx->r[1]); ctx->exclusive = 0; ctx->r[0] = 0; } else ctx->r[0] = 1; }"}},
     {}},
    {{"STREXB r0, r1, [r2]", 0xE1C20F91,
      {"{ uint32_t address = ctx->r[2]; if (ctx->exclusive && ctx->exclusive_address == address) { "
       "mem_write8(ctx, address, (uint8_t)ctx->r[1]); ctx->exclusive = 0; ctx->r[0] = 0; } else ctx->r[0] = 1; }"}},
     {}},
    {{"STREXD r0, r14, [r1]", 0xE1A10F9E, {interpret_line(0xE1A10F9E)}}, {}},
    {{"STREX pc, r1, [r2]", 0xE182FF91, {interpret_line(0xE182FF91)}}, {}},
    {{"LDM r0, {pc}^", 0xE8D08000, {interpret_line(0xE8D08000)}}, {}},
    {{"LDM r0, {}", 0xE8900000, {interpret_line(0xE8900000)}}, {}},
    {{"STMIA pc, {r0}", 0xE88F0001, {interpret_line(0xE88F0001)}}, {}},
    {{"LDMIB r2, {r3}", 0xE9920008,
      {"{ uint32_t base = ctx->r[2], p = base + 4, fin = base + 4;", "ctx->r[3] = mem_read32(ctx, p);",
       "(void)p; (void)fin; }"}},
     {}},
    {{"STMDA r2!, {r3}", 0xE8220008,
      {"{ uint32_t base = ctx->r[2], p = base - 0, fin = base - 4;", "mem_write32(ctx, p, ctx->r[3]);",
       "ctx->r[2] = fin;", "(void)p; (void)fin; }"}},
     {}},
};

// Runs each row twice through a fresh context, once in check for the text and once here for the
// accesses, so nothing reported by one row can leak into the next.
TEST(TranslateArmTransfers, SingleExtraSwapExclusiveAndBlockTexts) {
    for (const auto& t : transfers) {
        check(t.c);
        // The name is streamed in because the trace that check opened has already ended by this
        // point.
        EXPECT_EQ(translate(t.c.opcode).accesses, t.accesses) << t.c.name;
    }
}

// The lines of a block transfer that matter, with the span lines between
// them as write_span_access writes them.
struct BlockCase {
    const char* name;
    std::uint32_t opcode;
    // The first line fixes the address arithmetic: base is the register's old value, p the lowest
    // address touched and fin the value for write-back. The last line shows how the block ends, by
    // closing it or by leaving for the loaded pc.
    std::string first, last;
    // Each entry must equal a whole line, not part of one, and may stand anywhere in the text, so
    // the order of these lines is not checked.
    Lines present, absent;
    bool falls_through = true;
};

// Covers transfers of two or more registers, whose words are addressed as offsets from one span
// pointer.
TEST(TranslateArmTransfers, BlockTransfers) {
    // With n registers, p is base for IA, base - 4n for DB and base - 4n + 4 for DA: STMDA r0,
    // {r1, pc} has n = 2, so p = base - 4, fin = base - 8 and pc goes to span + 4. A stored base
    // that is written back has two cases: as the lowest register it stores its old value,
    // otherwise it stores fin. A loaded base keeps the loaded value, so LDMIA r0!, {r0, r1} must
    // not contain the write-back line.
    const BlockCase cases[] = {
        {"STMDB sp!, {r4, lr}", 0xE92D4010, "{ uint32_t base = ctx->r[13], p = base - 8, fin = base - 8;",
         "(void)p; (void)fin; }", {"store32(span + 0, ctx->r[4]);", "store32(span + 4, ctx->r[14]);", "ctx->r[13] = fin;"}},
        {"LDMIA sp!, {r4, pc}", 0xE8BD8010, "{ uint32_t base = ctx->r[13], p = base, fin = base + 8;",
         "RETURN_TO_A(next); }", {"ctx->r[4] = load32(span + 0);", "next = load32(span + 4);"}, {}, false},
        {"LDMIA r0, {r1, pc}", 0xE8908002, "{ uint32_t base = ctx->r[0], p = base, fin = base + 8;", "JUMP_TO(next); }",
         {"uint32_t next;"}, {"ctx->r[0] = fin;"}, false},
        {"LDMIA r0!, {r0, r1}", 0xE8B00003, "{ uint32_t base = ctx->r[0], p = base, fin = base + 8;",
         "(void)p; (void)fin; }", {"ctx->r[0] = load32(span + 0);"}, {"ctx->r[0] = fin;"}},
        {"STMIA r1!, {r0, r1}", 0xE8A10003, "{ uint32_t base = ctx->r[1], p = base, fin = base + 8;",
         "(void)p; (void)fin; }", {"store32(span + 0, ctx->r[0]);", "store32(span + 4, fin);", "ctx->r[1] = fin;"}},
        {"STMIA r0!, {r0, r1}: the lowest base stores itself", 0xE8A00003,
         "{ uint32_t base = ctx->r[0], p = base, fin = base + 8;", "(void)p; (void)fin; }",
         {"store32(span + 0, ctx->r[0]);", "ctx->r[0] = fin;"}},
        {"STMIA r0, {r0-r3}", 0xE880000F, "{ uint32_t base = ctx->r[0], p = base, fin = base + 16;",
         "(void)p; (void)fin; }", {"store32(span + 0, ctx->r[0]);", "store32(span + 12, ctx->r[3]);"}, {"ctx->r[0] = fin;"}},
        {"STMDA r0, {r1, pc}", 0xE8008002, "{ uint32_t base = ctx->r[0], p = base - 4, fin = base - 8;",
         "(void)p; (void)fin; }", {"store32(span + 4, 0x0010000Cu);"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = translate(c.opcode);
        // Stops the test on an empty translation, because front and back on an empty vector are
        // undefined.
        ASSERT_FALSE(t.lines.empty());
        EXPECT_EQ(t.lines.front(), c.first);
        EXPECT_EQ(t.lines.back(), c.last);
        for (const auto& l : c.present) EXPECT_NE(std::ranges::find(t.lines, l), t.lines.end()) << l;
        for (const auto& l : c.absent) EXPECT_EQ(std::ranges::find(t.lines, l), t.lines.end()) << l;
        EXPECT_EQ(t.falls_through, c.falls_through);
        // A block transfer manages its own span inside its text, so it must leave nothing in the
        // list that hoisting is planned from.
        EXPECT_TRUE(t.accesses.empty());
        EXPECT_TRUE(t.interpreted.empty());
    }
    // An LDM loading a listed base writes no early write-back; one that
    // does not list it writes the final base before loading.
    auto ldm = translate(0xE8BD8010);
    EXPECT_EQ(ldm.lines[1], "ctx->r[13] = fin;");
    // A loaded pc has no ctx->r[15] line; it waits in this local until the other registers are
    // loaded, and the closing RETURN_TO_A(next) then uses it.
    EXPECT_EQ(ldm.lines[2], "uint32_t next;");
}

// Checks the two helpers that name each register's C expression, listed from the lowest register
// up, as the words lie in memory.
TEST(TranslateArmTransfers, ValueAndDestinationLists) {
    TranslationContext context;
    // STMIA r1!, {r0, r1, r3, pc}: list 0x800B has bits 0, 1, 3 and 15 set. r1 is written back and
    // is not the lowest, so it stores fin; pc stores its address plus 12.
    EXPECT_EQ(stm_values(context, at, 0xE8A1800B), (Lines{"ctx->r[0]", "fin", "ctx->r[3]", "0x0010000Cu"}));
    // The same base without write-back, so r1 simply stores its own value.
    EXPECT_EQ(stm_values(context, at, 0xE881000B), (Lines{"ctx->r[0]", "ctx->r[1]", "ctx->r[3]"}));
    // List 0x8011 is r0, r4 and pc, and pc maps to the local next instead of a context register.
    EXPECT_EQ(ldm_destinations(0xE8BD8011), (Lines{"ctx->r[0]", "ctx->r[4]", "next"}));
}

// A table's words as one function, one instruction after another.
std::vector<InstructionText> first_pass(std::span<const std::uint32_t> words, TranslationContext& context) {
    std::vector<InstructionText> texts;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Every word needs its own address, since accesses and texts are both tied to it and
        // pc-relative values depend on it; word 3, for instance, sits at 0x0010000C.
        const std::uint32_t address = at + 4 * static_cast<std::uint32_t>(i);
        // A new string per word keeps the texts apart, so each can be paired with its address
        // below.
        std::string out;
        // The one context is shared by the whole run, so its access list grows in instruction
        // order. The fall-through result is ignored: words after a jump are still translated.
        translate_arm_instruction(out, context, address, words[i]);
        texts.push_back({address, std::move(out)});
    }
    return texts;
}

// The plan is made from the accesses of a translation without one. If translating with the plan
// reported a different list, the plan would no longer describe the code it is applied to.
TEST(TranslateArmTransfers, BothPassesReportTheSameAccesses) {
    std::vector<std::uint32_t> words;
    for (const auto& t : transfers) words.push_back(t.c.opcode);
    for (const auto& c : multiply_and_media) words.push_back(c.opcode);
    // Runs off one base, so that the plan has spans to give slots from.
    for (std::uint32_t word : {0xE5910004u, 0xE5912008u, 0xE1C130B0u, 0xE5C14003u, 0xE1C160D8u, 0xE5815010u})
        words.push_back(word);
    TranslationContext first;
    auto texts = first_pass(words, first);
    HoistPlan plan = hoist_spans({}, texts, first.accesses);
    // Guards the comparison below: with no slots the second pass would have nothing to apply, and
    // equal lists would prove little.
    EXPECT_FALSE(plan.slots.empty());
    TranslationContext second;
    // The plan must be in the context before the second pass begins, because the words are
    // translated one by one as the pass goes along.
    second.plan = plan;
    auto second_texts = first_pass(words, second);
    // Order, instruction address, base, offset, size and kind must all agree, even where the
    // second text reaches memory in another way.
    EXPECT_EQ(second.accesses, first.accesses);
    std::size_t spanned = 0;
    // The comparison yields 0 or 1, so this counts instructions that use a slot, not the number of
    // uses.
    for (const auto& t : second_texts) spanned += t.text.find("SPAN_") != std::string::npos;
    // Shows that the plan really changed some text, so the equality above was tested on hoisted
    // code.
    EXPECT_GT(spanned, 0u);
}

// Looks for words whose text is not valid C, such as an odd register or shift combination that no
// table row covers. It says nothing about whether the text computes the right value.
TEST(TranslateArmTransfers, RandomWordsOfTheMemoryAndMediaGroupsCompile) {
    // A fixed seed makes a failure repeat from run to run.
    std::mt19937 random(0x3E3);
    // Values for bits 27 to 25: 000 holds multiplies, swaps, exclusives and halfword transfers,
    // 010 transfers with an immediate offset, 011 register offsets and media, and 100 block
    // transfers.
    constexpr std::uint32_t groups[] = {0b000, 0b010, 0b011, 0b100};
    std::vector<testkit::CFunction> functions;
    // Twenty functions of 400 instructions give 8000 words. Many instructions share one body on
    // purpose: locals such as base and v recur, so a text that failed to keep them in its own
    // braces would clash with a neighbour.
    for (int f = 0; f < 20; ++f) {
        TranslationContext context;
        std::string body;
        for (int i = 0; i < 400; ++i) {
            // Clears bits 27 to 25 and puts in a chosen group, leaving the rest random, condition
            // included. A random 0xFFFFFFFF with group 010 becomes 0xF1FFFFFF and then 0xF5FFFFFF.
            const std::uint32_t word = (static_cast<std::uint32_t>(random()) & ~(7u << 25)) | groups[random() % 4] << 25;
            std::string text;
            translate_arm_instruction(text, context, at + 4 * static_cast<std::uint32_t>(i), word);
            // The texts are joined without a separator, so one lacking its final newline would run
            // into the next. The word is printed in hex so that it can be tried alone.
            ASSERT_TRUE(text.empty() || text.ends_with('\n')) << std::hex << word;
            body += text;
        }
        functions.push_back({fmt::format("f{}", f), body});
    }
    testkit::TempDir dir;
    testkit::CBuild build;
    // The generated unit is built together with the recompiler's header, since the texts use names
    // such as mem_read32 and INTERPRET without declaring them.
    build.files = {vantrel_tests::recomp_header_file(), {"memory.c", testkit::c_test_unit(functions)}};
    auto result = testkit::check_c_syntax(dir, build);
    // The message is evaluated only on failure, so error() is not called on a successful result;
    // substr keeps at most the first 4000 characters.
    EXPECT_TRUE(result.has_value()) << result.error().substr(0, 4000);
}

}  // namespace
}  // namespace vantrel::codegen
