// The VFP translator's texts: data processing, transfers, loads, stores and
// two-register moves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vantrel/codegen/vfp.h"
#include "vfp_words.h"

namespace vantrel::codegen {
namespace {

using namespace vantrel_tests::vfp_words;

// The expected strings repeat this address as literals: 0x00100000 in interpret() and 0x00100008,
// this plus 8, where r15 is read. Changing it means changing those too.
constexpr std::uint32_t at = 0x00100000;

// Runs one translator on a fresh context and gives back the text it appended. The check holds for
// interpreted words as well: the fallback also returns true, so tests tell the two apart by the
// text or by context.interpreted.
std::string translated(bool (*translate)(std::string&, TranslationContext&, std::uint32_t, std::uint32_t),
                       std::uint32_t word, TranslationContext* context_out = nullptr) {
    TranslationContext context;
    std::string out;
    EXPECT_TRUE(translate(out, context, at, word));
    if (context_out) *context_out = context;
    return out;
}

// Tables of interpreted words leave `text` empty, since interpret() works out the expected line
// from the word.
struct TextCase {
    const char* name;
    std::uint32_t word;
    std::string text;
};

std::string interpret(std::uint32_t word) { return fmt::format("    INTERPRET(0x00100000u, 0x{:08X}u);\n", word); }

// Pins the whole text, blanks and line ends included. The destination decides its shape: s0, s3,
// d1 and d3 give a plain block, while s8, d4 and d5 lie outside the first bank, where short
// vectors work, and so get a run-time test of FPSCR's LEN field. The compare of d8 has no such
// test, as compares are scalar in any bank.
TEST(TranslateVfp, DataProcessingTexts) {
    // vfp_vector() takes an operation number, a width flag, then d, n and m. For the dp() forms
    // the number is p q r s, such as 6 (0110) for VADD; VABS passes 10 and repeats d as n, having
    // one operand. Conversions mix sizes, so some register fields are patched by hand: a double d
    // of 1 sets Vd to 1, and bit 22 then makes the destination s3 (1 * 2 + 1).
    const TextCase cases[] = {
        {"VADD.F32 s0, s1, s2 is scalar", vadd_f32(0, 1, 2),
         "    { float a = vfp_s(ctx, 1), b = vfp_s(ctx, 2), acc = vfp_s(ctx, 0); vfp_set_s(ctx, 0, a + b); }\n"},
        {"VADD.F32 s8, s9, s10 tests LEN", vadd_f32(8, 9, 10),
         "    if (UNLIKELY(*ctx->fpscr & FPSCR_LEN)) vfp_vector(ctx, 6, 0, 8, 9, 10); else { float a = vfp_s(ctx, 9), "
         "b = vfp_s(ctx, 10), acc = vfp_s(ctx, 8); vfp_set_s(ctx, 8, a + b); }\n"},
        {"VMUL.F64 d3, d4, d5 is scalar", vmul_f64(3, 4, 5),
         "    { double a = vfp_d(ctx, 4), b = vfp_d(ctx, 5), acc = vfp_d(ctx, 3); vfp_set_d(ctx, 3, a * b); }\n"},
        {"VMUL.F64 d4, d4, d5 tests LEN, wide", vmul_f64(4, 4, 5),
         "    if (UNLIKELY(*ctx->fpscr & FPSCR_LEN)) vfp_vector(ctx, 4, 1, 4, 4, 5); else { double a = vfp_d(ctx, 4), "
         "b = vfp_d(ctx, 5), acc = vfp_d(ctx, 4); vfp_set_d(ctx, 4, a * b); }\n"},
        {"VNMLS.F32 s8, s0, s1", dp(false, 0b0010, 8, 0, 1),
         "    if (UNLIKELY(*ctx->fpscr & FPSCR_LEN)) vfp_vector(ctx, 2, 0, 8, 0, 1); else { float a = vfp_s(ctx, 0), "
         "b = vfp_s(ctx, 1), acc = vfp_s(ctx, 8); vfp_set_s(ctx, 8, -acc + a * b); }\n"},
        {"VMLS.F32", dp(false, 0b0001, 0, 1, 2),
         "    { float a = vfp_s(ctx, 1), b = vfp_s(ctx, 2), acc = vfp_s(ctx, 0); vfp_set_s(ctx, 0, acc - a * b); }\n"},
        {"VNMLA.F32", dp(false, 0b0011, 0, 1, 2),
         "    { float a = vfp_s(ctx, 1), b = vfp_s(ctx, 2), acc = vfp_s(ctx, 0); vfp_set_s(ctx, 0, -acc - a * b); }\n"},
        {"VNMUL.F32", dp(false, 0b0101, 0, 1, 2),
         "    { float a = vfp_s(ctx, 1), b = vfp_s(ctx, 2), acc = vfp_s(ctx, 0); vfp_set_s(ctx, 0, -(a * b)); }\n"},
        {"VSUB.F32", dp(false, 0b0111, 0, 1, 2),
         "    { float a = vfp_s(ctx, 1), b = vfp_s(ctx, 2), acc = vfp_s(ctx, 0); vfp_set_s(ctx, 0, a - b); }\n"},
        {"VDIV.F64 d1, d2, d3", dp(true, 0b1000, 1, 2, 3),
         "    { double a = vfp_d(ctx, 2), b = vfp_d(ctx, 3), acc = vfp_d(ctx, 1); vfp_set_d(ctx, 1, a / b); }\n"},
        {"VMOV.F64 d1, d2 moves words 4 and 5", ext(true, 0b0000, 0, 1, 2),
         "    { uint32_t low = ctx->vfp[4], high = ctx->vfp[5]; ctx->vfp[2] = low; ctx->vfp[3] = high; }\n"},
        {"VABS.F64 d5, d2 tests LEN with n = d", ext(true, 0b0000, 1, 5, 2),
         "    if (UNLIKELY(*ctx->fpscr & FPSCR_LEN)) vfp_vector(ctx, 10, 1, 5, 5, 2); else { uint32_t low = ctx->vfp[4], "
         "high = ctx->vfp[5] & 0x7FFFFFFFu; ctx->vfp[10] = low; ctx->vfp[11] = high; }\n"},
        {"VNEG.F32 s3, s4", ext(false, 0b0001, 0, 3, 4), "    { ctx->vfp[3] = ctx->vfp[4] ^ 0x80000000u; }\n"},
        {"VABS.F32 s3, s4", ext(false, 0b0000, 1, 3, 4), "    { ctx->vfp[3] = ctx->vfp[4] & 0x7FFFFFFFu; }\n"},
        {"VSQRT.F32 s3, s4", ext(false, 0b0001, 1, 3, 4), "    { vfp_set_s(ctx, 3, sqrtf(vfp_s(ctx, 4))); }\n"},
        {"VSQRT.F64 d1, d2", ext(true, 0b0001, 1, 1, 2), "    { double v = vfp_d(ctx, 2); vfp_set_d(ctx, 1, sqrt(v)); }\n"},
        {"VCMP.F32 s0, s1", ext(false, 0b0100, 0, 0, 1), "    vfp_compare(ctx, vfp_s(ctx, 0), vfp_s(ctx, 1));\n"},
        {"VCMPE.F32 s0, s1 is VCMP's line", ext(false, 0b0100, 1, 0, 1),
         "    vfp_compare(ctx, vfp_s(ctx, 0), vfp_s(ctx, 1));\n"},
        {"VCMP.F64 d8, #0", ext(true, 0b0101, 0, 8, 0), "    vfp_compare(ctx, vfp_d(ctx, 8), 0.0);\n"},
        {"VCVT.F64.F32 d1, s3", ext(false, 0b0111, 1, 2, 3), "    vfp_set_d(ctx, 1, (double)vfp_s(ctx, 3));\n"},
        {"VCVT.F32.F64 s3, d2", ext(true, 0b0111, 1, 1, 2) | (1u << 22) | (1u << 12),
         "    vfp_set_s(ctx, 3, (float)vfp_d(ctx, 2));\n"},
        {"VCVT.F32.U32 s2, s3", ext(false, 0b1000, 0, 2, 3), "    vfp_set_s(ctx, 2, (float)(double)ctx->vfp[3]);\n"},
        {"VCVT.F64.S32 d2, s3", ext(true, 0b1000, 1, 2, 0) | (1u << 5) | 1u,
         "    vfp_set_d(ctx, 2, (double)(int32_t)ctx->vfp[3]);\n"},
        {"VCVT.S32.F64 s0, d1", ext(true, 0b1101, 1, 0, 1), "    ctx->vfp[0] = vfp_to_s32(vfp_d(ctx, 1));\n"},
        {"VCVT.U32.F32 s1, s2", ext(false, 0b1100, 1, 1, 2), "    ctx->vfp[1] = vfp_to_u32((double)vfp_s(ctx, 2));\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranslationContext context;
        EXPECT_EQ(translated(translate_vfp, c.word, &context), c.text);
        EXPECT_TRUE(context.interpreted.empty());
    }
}

// Words without a translation become one INTERPRET line and leave their address in
// context.interpreted. Some are one bit away from a translated form: opc2 1101 with N clear is
// VCVTR, which rounds by FPSCR's mode, while N set gives VCVT and vfp_to_s32().
TEST(TranslateVfp, UntranslatedFormsAreInterpreted) {
    const TextCase cases[] = {
        {"VCVTR.S32.F64", ext(true, 0b1101, 0, 0, 1), ""},
        {"VCVTR.U32.F32", ext(false, 0b1100, 0, 0, 1), ""},
        {"VDIV with s set", dp(false, 0b1001, 0, 1, 2), ""},
        {"p q r = 1 0 1", dp(false, 0b1010, 0, 1, 2), ""},
        {"p q r = 1 1 0", dp(false, 0b1100, 0, 1, 2), ""},
        {"p q r s = 1 1 1 0", dp(false, 0b1110, 0, 1, 2), ""},
        {"opc2 0111 without N", ext(false, 0b0111, 0, 0, 1), ""},
        {"opc2 0010", ext(false, 0b0010, 0, 0, 1), ""},
        {"opc2 1111", ext(true, 0b1111, 1, 0, 1), ""},
        {"coprocessor 9", (vadd_f32(0, 1, 2) & ~0xF00u) | 0x900u, ""},
        {"coprocessor 15", (vadd_f32(0, 1, 2) & ~0xF00u) | 0xF00u, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranslationContext context;
        EXPECT_EQ(translated(translate_vfp, c.word, &context), interpret(c.word));
        EXPECT_EQ(context.interpreted, std::vector<std::uint32_t>{at});
    }
    // In module code the address is an offset.
    TranslationContext module;
    // interpret() can't serve here: the address becomes a sum with module_base, and the offset is
    // printed without leading zeros.
    module.module = true;
    std::string out;
    translate_vfp(out, module, 0x1A4, 0xEEB20A40);  // opc2 0010: no form
    EXPECT_EQ(out, "    INTERPRET((module_base + 0x1A4u), 0xEEB20A40u);\n");
}

// Moves between core registers and VFP words or FPSCR. Register 15 is special in three ways: as
// VMRS's target it stands for the flags, taken from bits 31 to 28; as VMSR's source it reads as
// the instruction's address plus 8; as VMOV's target it is interpreted.
TEST(TranslateVfpTransfer, FpscrAndSingleWordMoves) {
    // A single's number is Vn * 2 + N: 0xEE100A90 has Vn 0 and bit 7 set, so s1. Under coprocessor
    // 11 Vn names a double, and d3's low half is word 3 * 2 = 6.
    const TextCase cases[] = {
        {"VMRS r3, FPSCR", 0xEEF13A10, "    ctx->r[3] = *ctx->fpscr;\n"},
        {"VMRS APSR_nzcv, FPSCR", 0xEEF1FA10,
         "    { uint32_t f = *ctx->fpscr; ctx->n = f >> 31; ctx->z = (f >> 30) & 1; ctx->c = (f >> 29) & 1; ctx->v = "
         "(f >> 28) & 1; }\n"},
        {"VMSR FPSCR, r0", 0xEEE10A10, "    *ctx->fpscr = ctx->r[0];\n"},
        {"VMSR FPSCR from r15", 0xEEE1FA10, "    *ctx->fpscr = 0x00100008u;\n"},
        {"VMOV r0, s1", 0xEE100A90, "    ctx->r[0] = ctx->vfp[1];\n"},
        {"VMOV s1, r2", 0xEE002A90, "    ctx->vfp[1] = ctx->r[2];\n"},
        {"VMOV r4, s30", 0xEE1F4A10, "    ctx->r[4] = ctx->vfp[30];\n"},
        {"VMOV r5, d3 low word (cp 11)", 0xEE135B10, "    ctx->r[5] = ctx->vfp[6];\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(translated(translate_vfp_transfer, c.word), c.text);
    }
    const TextCase interpreted[] = {
        {"VMRS r0, FPEXC", 0xEEF80A10, ""},
        {"VMRS r0, FPSID", 0xEEF00A10, ""},
        {"VMOV d0[1], r0 (high word)", 0xEE200B10, ""},
        {"VMOV r15, s1", 0xEE10FA90, ""},
        {"MRC p15", 0xEE1D0F70, ""},
    };
    for (const auto& c : interpreted) {
        SCOPED_TRACE(c.name);
        TranslationContext context;
        EXPECT_EQ(translated(translate_vfp_transfer, c.word, &context), interpret(c.word));
        EXPECT_EQ(context.interpreted.size(), 1u);
    }
}

// A list asks once for a span over its full length and goes word by word when it gets none. The
// base is kept in a local, and write-back comes after the transfers, computed from that local;
// without write-back the line is absent.
TEST(TranslateVfpMemory, ListsAndWriteBack) {
    // VPUSH's imm8 of 4 counts words, so p is 16 bytes below r13 and d8 and d9 go out as words 16
    // to 19. VLDR's imm8 of 2 means 8 bytes, which from 0x00100008 gives address 0x00100010.
    const TextCase cases[] = {
        {"VPUSH {d8, d9}", 0xED2D8B04,
         "    { uint32_t base = ctx->r[13], p = base - 0x10u;\n"
         "    { uint8_t *span = mem_write_span(ctx, p, 16u);\n"
         "    if (LIKELY(span)) {\n"
         "    store32(span + 0, ctx->vfp[16]);\n    store32(span + 4, ctx->vfp[17]);\n"
         "    store32(span + 8, ctx->vfp[18]);\n    store32(span + 12, ctx->vfp[19]);\n"
         "    } else {\n"
         "    mem_write32(ctx, p + 0u, ctx->vfp[16]);\n    mem_write32(ctx, p + 4u, ctx->vfp[17]);\n"
         "    mem_write32(ctx, p + 8u, ctx->vfp[18]);\n    mem_write32(ctx, p + 12u, ctx->vfp[19]);\n"
         "    } }\n"
         "    ctx->r[13] = base - 0x10u;\n"
         "    (void)p; }\n"},
        {"VLDR s0, [pc, #8] reads at A + 8 + 8", 0xED9F0A02,
         "    { uint32_t base = 0x00100008u, p = base + 0x8u;\n    ctx->vfp[0] = mem_read32(ctx, p);\n    (void)p; }\n"},
        {"VSTR s5, [r2]", 0xEDC22A00,
         "    { uint32_t base = ctx->r[2], p = base + 0x0u;\n    mem_write32(ctx, p, ctx->vfp[5]);\n    (void)p; }\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(translated(translate_vfp_memory, c.word), c.text);
    }
}

// The lines of a translation that hold `needle`.
bool has_line(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

// Checks chosen lines of list transfers. In these cases the start follows from U, whatever P is: U
// 1 starts at the base, U 0 starts imm8 * 4 bytes below it.
TEST(TranslateVfpMemory, WordCountsStartsAndWraps) {
    struct Case {
        const char* name;
        std::uint32_t word;
        std::vector<std::string> lines;
    };
    // Doubles move imm8 / 2 registers but at least one, while the base changes by imm8 * 4. So 5
    // moves two doubles (16 bytes) and the base by 20; 1 moves one double (8 bytes) and the base
    // by 4. Register words count on modulo 32: four singles from s31 fill words 31, 0, 1 and 2.
    const Case cases[] = {
        {"VPOP {d8, d9} adds 0x10", 0xECBD8B04,
         {"    { uint32_t base = ctx->r[13], p = base;", "    ctx->vfp[19] = load32(span + 12);",
          "    ctx->r[13] = base + 0x10u;"}},
        {"imm8 5 moves two doubles and the base by 0x14", 0xECB00B05,
         {"    { const uint8_t *span = mem_read_span(ctx, p, 16u);", "    ctx->r[0] = base + 0x14u;"}},
        {"imm8 1 of doubles still moves one", 0xECB00B01,
         {"    { const uint8_t *span = mem_read_span(ctx, p, 8u);", "    ctx->r[0] = base + 0x4u;"}},
        {"s30 to s33 go on at word 0", 0xECFAFA04,  // vldmia r10!, {s31..}: Vd 15, D 1 -> s31, 4 words
         {"    ctx->vfp[31] = load32(span + 0);", "    ctx->vfp[0] = load32(span + 4);",
          "    ctx->vfp[2] = load32(span + 12);"}},
        {"d15 and on wrap too", 0xECB0FB04,
         {"    ctx->vfp[30] = load32(span + 0);", "    ctx->vfp[31] = load32(span + 4);",
          "    ctx->vfp[0] = load32(span + 8);"}},
        {"P 1 U 1 W 1 starts at base", 0xEDB00A02, {"    { uint32_t base = ctx->r[0], p = base;", "    ctx->r[0] = base + 0x8u;"}},
        {"P 0 U 0 starts below", 0xEC300A02, {"    { uint32_t base = ctx->r[0], p = base - 0x8u;", "    ctx->r[0] = base - 0x8u;"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = translated(translate_vfp_memory, c.word);
        for (const auto& l : c.lines) EXPECT_TRUE(has_line(text, l)) << l << "\nin\n" << text;
    }
}

// These moves go through translate_vfp_memory() though they touch no memory. Bit 20 gives the
// direction, set for VFP to core. A pair of singles begins at Vm * 2 + M, so 0xEC510A3F begins at
// s31 and goes on at word 0.
TEST(TranslateVfpMemory, TwoRegisterMoves) {
    const TextCase cases[] = {
        {"VMOV r0, r1, d5", 0xEC510B15, "    ctx->r[0] = ctx->vfp[10]; ctx->r[1] = ctx->vfp[11];\n"},
        {"VMOV d5, r2, r3", 0xEC432B15, "    ctx->vfp[10] = ctx->r[2]; ctx->vfp[11] = ctx->r[3];\n"},
        {"VMOV r0, r1, s31, s0 wraps", 0xEC510A3F, "    ctx->r[0] = ctx->vfp[31]; ctx->r[1] = ctx->vfp[0];\n"},
        {"VMOV s4, s5, r6, r7", 0xEC476A12, "    ctx->vfp[4] = ctx->r[6]; ctx->vfp[5] = ctx->r[7];\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(translated(translate_vfp_memory, c.word), c.text);
    }
    // A plain load off r15 is translated, as the VLDR from pc shows in ListsAndWriteBack; with
    // write-back the base update would change the program counter, so that form is interpreted.
    const TextCase interpreted[] = {
        {"r15 as the first register", 0xEC51FB15, ""},
        {"r15 as the second", 0xEC5F0B15, ""},
        {"off r15 with write-back", 0xECBF8B04, ""},
        {"coprocessor 12", 0xED911C00, ""},
    };
    for (const auto& c : interpreted) {
        SCOPED_TRACE(c.name);
        TranslationContext context;
        EXPECT_EQ(translated(translate_vfp_memory, c.word, &context), interpret(c.word));
        EXPECT_EQ(context.interpreted, std::vector<std::uint32_t>{at});
    }
}

TEST(TranslateVfpMemory, SingleRegistersReportTheirWordsAndUseTheirSpans) {
    // VLDR d0, [r1, #-8]: words at -8 and -4.
    TranslationContext context;
    std::string first;
    translate_vfp_memory(first, context, at, 0xED110B02);
    // The fields are instruction address, base register, signed byte offset, size and kind. A
    // double makes two entries of four bytes, so a plan can treat its halves apart.
    EXPECT_EQ(context.accesses, (std::vector<MemAccess>{{at, 1, -8, 4, AccessKind::Read}, {at, 1, -4, 4, AccessKind::Read}}));
    EXPECT_TRUE(has_line(first, "    { uint32_t base = ctx->r[1], p = base - 0x8u;"));
    EXPECT_TRUE(has_line(first, "    { const uint8_t *span = mem_read_span(ctx, p, 8u);"));

    // Second pass with a slot for the second word only: each word on its own.
    context.accesses.clear();
    context.plan = HoistPlan{};
    // The key pairs the instruction's address with the word's index inside it: 1 is the half at p
    // + 4. Once one half has a slot, the common 8-byte span is given up and the other half uses
    // mem_read32().
    context.plan->slots[{at, 1}] = SpanSlot{"hs0_", 12};
    std::string second;
    translate_vfp_memory(second, context, at, 0xED110B02);
    EXPECT_EQ(second,
              "    { uint32_t base = ctx->r[1], p = base - 0x8u;\n"
              "    ctx->vfp[0] = mem_read32(ctx, p + 0u);\n"
              "    ctx->vfp[1] = SPAN_READ32(hs0_, 12, p + 4u);\n"
              "    (void)p; }\n");

    // A store through its slot.
    TranslationContext store;
    store.plan = HoistPlan{};
    store.plan->slots[{at, 0}] = SpanSlot{"hs1_", 0};
    std::string text;
    translate_vfp_memory(text, store, at, 0xED812A01);  // VSTR s4, [r1, #4]
    // The offset 4 is already part of p, hence p + 0u. The access is recorded even while a plan is
    // set.
    EXPECT_TRUE(has_line(text, "    SPAN_WRITE32(hs1_, 0, p + 0u, ctx->vfp[4]);")) << text;
    EXPECT_EQ(store.accesses, (std::vector<MemAccess>{{at, 1, 4, 4, AccessKind::Write}}));

    // Off r15 nothing is reported; lists are never reported.
    TranslationContext none;
    std::string ignored;
    translate_vfp_memory(ignored, none, at, 0xED9F0A02);
    translate_vfp_memory(ignored, none, at, 0xED2D8B04);
    EXPECT_TRUE(none.accesses.empty());
}

// The count is in registers, not words, so a double gives two names. Three singles from s30 wrap
// to word 0.
TEST(VfpWordNames, ModuloThirtyTwo) {
    EXPECT_EQ(vfp_word_names(false, 30, 3), (std::vector<std::string>{"ctx->vfp[30]", "ctx->vfp[31]", "ctx->vfp[0]"}));
    EXPECT_EQ(vfp_word_names(true, 15, 2),
              (std::vector<std::string>{"ctx->vfp[30]", "ctx->vfp[31]", "ctx->vfp[0]", "ctx->vfp[1]"}));
    // d31 would start at word 62; modulo 32 that is 30, the same words as d15.
    EXPECT_EQ(vfp_word_names(true, 31, 1), (std::vector<std::string>{"ctx->vfp[30]", "ctx->vfp[31]"}));
}

}  // namespace
}  // namespace vantrel::codegen
