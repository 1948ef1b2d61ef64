// The ARM translator's texts: conditions, the decode into the translators,
// status transfers, branches, supervisor calls, coprocessor transfers and
// data processing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "arm_text_fixture.h"

namespace vantrel::codegen {
namespace {

using namespace text_tests;

// Shared by the plain ADDS case and the conditional one. Carry is found as r < a, since an
// unsigned sum that wraps ends below its operands: 0xFFFFFFFF + 1 gives r = 0 and C = 1. Overflow
// needs both operands to differ in sign from the result: 0x7FFFFFFF + 1 gives 0x80000000, so V =
// 1. The flags are written before r[0], and the text works on the copy in a, so the destination
// may also be a source.
const Lines adds_r0_r1_1 = {"{",
                            "uint32_t b = 0x00000001u;",
                            "uint32_t a = ctx->r[1];",
                            "uint32_t r = a + b;",
                            "ctx->n = r >> 31; ctx->z = r == 0;",
                            "ctx->c = r < a; ctx->v = ((a ^ r) & (b ^ r)) >> 31;",
                            "ctx->r[0] = r;",
                            "}"};

TEST(TranslateArm, ConditionsAndTheUnconditionalSpace) {
    // The condition wraps the unconditional text unchanged: the same lines go between the guard
    // and its closing brace, so the two cases can't drift apart.
    Lines addeq = {"if (C_EQ) {"};
    addeq.insert(addeq.end(), adds_r0_r1_1.begin(), adds_r0_r1_1.end());
    addeq.push_back("}");
    // Branch targets count from A + 8. The offset field 0xFFFFFE is -2 words, so 0x00100000 + 8 -
    // 8 comes back to the instruction itself. H adds a halfword to a BLX target: 0x00100000 + 8 +
    // 2 = 0x0010000A. The trailing false stands on cases whose text leaves without reaching the
    // next instruction; BNE has none because it goes on when its condition fails. A hint that
    // emits nothing still gets its guard when conditional.
    const Case cases[] = {
        {"ADDSEQ r0, r1, #1", 0x02910001, addeq},
        {"BNE back to itself", 0x1AFFFFFE, {"if (C_NE) {", "target = 0x00100000u; goto dispatch;", "}"}},
        {"B is emit_branch's own result", 0xEAFFFFFE, {"target = 0x00100000u; goto dispatch;"}, false},
        {"BLX with H = 1 calls Thumb at 0x10000A", 0xFB000000,
         {"ctx->r[14] = 0x00100004u; ctx->r[15] = 0x0010000Au;", "ctx->thumb = 1;",
          "CALL_RETURNING(recomp_call, 0x00100004u);"}},
        {"BLX backwards without H", 0xFAFFFFFE,
         {"ctx->r[14] = 0x00100004u; ctx->r[15] = 0x00100000u;", "ctx->thumb = 1;",
          "CALL_RETURNING(recomp_call, 0x00100004u);"}},
        {"CLREX", 0xF57FF01F, {"ctx->exclusive = 0;"}},
        {"PLD", 0xF5D1F000, {}},
        {"CPS", 0xF1080080, {interpret_line(0xF1080080)}},
        {"SETEND", 0xF1010200, {interpret_line(0xF1010200)}},
        {"NOP hint", 0xE320F000, {}},
        {"WFI hint", 0xE320F003, {}},
        {"YIELD under a condition", 0x0320F001, {"if (C_EQ) {", "}"}},
    };
    for (const auto& c : cases) check(c);
    // Every condition macro by its field.
    const char* macros[] = {"C_EQ", "C_NE", "C_CS", "C_CC", "C_MI", "C_PL", "C_VS",
                            "C_VC", "C_HI", "C_LS", "C_GE", "C_LT", "C_GT", "C_LE"};
    // The loop stops at 13 because condition 14 is "always" and takes no guard, while 15 selects
    // the unconditional space tested above.
    for (std::uint32_t cond = 0; cond < 14; ++cond) {
        // 0x0320F000 is the NOP hint with its condition field clear, so the body is empty and the
        // guard is what is left to compare. With cond = 1 the word is 0x1320F000 and the guard is
        // C_NE.
        auto t = translate((cond << 28) | 0x0320F000);
        EXPECT_EQ(t.lines, (Lines{fmt::format("if ({}) {{", macros[cond]), "}"}));
    }
}

TEST(TranslateArm, BranchesAndCalls) {
    // A Thumb function is keyed by its address with bit 0 set, an ARM one by the plain address.
    // The name itself carries the even address, so 0x00100101 maps to t_00100100.
    NameMap names = {{0x00100400, "f_00100400"}, {0x00100101, "t_00100100"}};
    // The field 0xFE is 254 words, or 0x3F8 bytes, and 0x00100000 + 8 + 0x3F8 = 0x00100400. As the
    // target has a name, the call goes straight to that function instead of through recomp_call.
    auto bl = translate(0xEB0000FE, at, false, &names);  // bl 0x00100400
    EXPECT_EQ(bl.lines, (Lines{"ctx->r[14] = 0x00100004u; ctx->r[15] = 0x00100400u;",
                               "CALL_RETURNING(f_00100400, 0x00100004u);"}));
    // A call comes back to the next instruction, so translation must go on after it, unlike the
    // plain branches below.
    EXPECT_TRUE(bl.falls_through);
    // The same target as the call above, but without a link. It is a known function and not one of
    // the local labels, so the branch becomes a tail call; r[15] is still set to the target first.
    auto b = translate(0xEA0000FE, at, false, &names, {});
    EXPECT_EQ(b.lines, (Lines{"ctx->r[15] = 0x00100400u; TAIL_CALL(f_00100400);"}));
    // The last argument gives the labels inside the function being translated. The target is
    // 0x00100000 + 8 + 6 * 4 = 0x00100020, which is among them, so a plain goto is enough and
    // r[15] is left alone.
    auto local = translate(0xEA000006, at, false, nullptr, {0x00100020});
    EXPECT_EQ(local.lines, (Lines{"goto L_00100020;"}));
    // The encoded target is the even address 0x00100100. The name is found under 0x00100101, which
    // shows that the lookup for BLX adds the Thumb bit.
    auto blx = translate(0xFA00003E, at, false, &names);  // blx 0x00100100 (Thumb)
    EXPECT_EQ(blx.lines.back(), "CALL_RETURNING(t_00100100, 0x00100004u);");
    // A branch below address 0 wraps modulo 2^32.
    auto wrap = translate(0xEAFFFFF0, 0x10);
    EXPECT_EQ(wrap.lines, (Lines{"target = 0xFFFFFFD8u; goto dispatch;"}));

    // BX through r14 is taken as a return and through other registers as a jump. BLX copies its
    // register into v before writing the link, as BLX r14 would otherwise jump to its own return
    // address. Bit 0 of v picks the state and is then cleared: 0x00100101 gives thumb = 1 and
    // r[15] = 0x00100100. An ARM target loses two bits because ARM instructions are word aligned.
    const Case cases[] = {
        {"BX r14 returns", 0xE12FFF1E, {"RETURN_TO_A(ctx->r[14]);"}, false},
        {"BX r3 jumps", 0xE12FFF13, {"JUMP_TO(ctx->r[3]);"}, false},
        {"BX r15 jumps to A + 8", 0xE12FFF1F, {"JUMP_TO(0x00100008u);"}, false},
        {"BLX r2 links A + 4", 0xE12FFF32,
         {"{ uint32_t v = ctx->r[2]; ctx->r[14] = 0x00100004u; ctx->thumb = v & 1; ctx->r[15] = v & (ctx->thumb ? ~1u : "
          "~3u); }",
          "CALL_RETURNING(recomp_call, 0x00100004u);"}},
        {"BLX r14 reads the old lr", 0xE12FFF3E,
         {"{ uint32_t v = ctx->r[14]; ctx->r[14] = 0x00100004u; ctx->thumb = v & 1; ctx->r[15] = v & (ctx->thumb ? ~1u "
          ": ~3u); }",
          "CALL_RETURNING(recomp_call, 0x00100004u);"}},
        {"BXJ", 0xE12FFF23, {interpret_line(0xE12FFF23)}},
        {"BKPT", 0xE1200070, {interpret_line(0xE1200070)}},
        {"op 0001 with bits 22-21 = 00 is undefined", 0xE10FFF10, {interpret_line(0xE10FFF10)}},
    };
    for (const auto& c : cases) check(c);

    // In a module the load address is unknown at translation time, so addresses are emitted as
    // offsets added to module_base. The instruction at 0x10 links to 0x10 + 4 = 0x14 and, with a
    // zero offset field, calls 0x10 + 8 = 0x18.
    TranslationContext module;
    module.module = true;
    std::string out;
    // This calls the translator directly, so the raw text is compared, with the four-space indent
    // and the newline that end up in generated code.
    translate_arm_instruction(out, module, 0x10, 0xEB000000);
    EXPECT_EQ(out, "    ctx->r[14] = (module_base + 0x14u); ctx->r[15] = (module_base + 0x18u);\n"
                   "    CALL_RETURNING(recomp_call, (module_base + 0x14u));\n");
}

TEST(TranslateArm, SupervisorCalls) {
    // The 24-bit comment field picks the macro. Three of these calls have macros of their own and
    // the rest pass the number to SVC in hexadecimal. The first argument is the address to go on
    // from, and the second is 0 for ARM code.
    const Case cases[] = {
        {"GetSystemTick", 0xEF000028, {"SVC_TICK(0x00100014u, 0u);"}},
        {"WaitSynchronizationN", 0xEF000025, {"SVC_WAIT(0x00100014u, 0u);"}},
        {"ReleaseMutex", 0xEF000014, {"SVC_RELEASE(0x00100014u, 0u);"}},
        {"SendSyncRequest", 0xEF000032, {"SVC(0x00100014u, 0x32u);"}},
        {"a wide comment field", 0xEFABCDEF, {"SVC(0x00100014u, 0xABCDEFu);"}},
        {"SVC 0", 0xEF000000, {"SVC(0x00100014u, 0x0u);"}},
    };
    // Translating at 0x00100010 makes the address after the call 0x00100014, a value that can't be
    // confused with the default start address.
    for (const auto& c : cases) check(c, 0x00100010);
    // The same tick call inside a module: its next address must be relative to module_base too,
    // 0x10 + 4 = 0x14.
    auto module = [] {
        TranslationContext context;
        context.module = true;
        std::string out;
        translate_arm_instruction(out, context, 0x10, 0xEF000028);
        return out;
    }();
    EXPECT_EQ(module, "    SVC_TICK((module_base + 0x14u), 0u);\n");
}

TEST(TranslateArm, StatusTransfers) {
    // The flags live in separate Context fields, so MRS has to assemble the word: N to Q in bits
    // 31 to 27, GE in bits 19 to 16 and the fixed mode 0x1F at the bottom. With N and C set and
    // the rest clear the result is 0x80000000 | 0x20000000 | 0x1F = 0xA000001F. The uint32_t casts
    // come before the shifts because shifting a 1 into bit 31 of an int is undefined in C.
    const std::string mrs =
        "ctx->r[0] = ((uint32_t)ctx->n << 31) | ((uint32_t)ctx->z << 30) | ((uint32_t)ctx->c << 29) | "
        "((uint32_t)ctx->v << 28) | ((uint32_t)ctx->q << 27) | ((uint32_t)(ctx->ge & 0xF) << 16) | 0x1Fu;";
    // Bits 19 to 16 of MSR select the fields to write: 8 is f, 4 is s, 2 is x and 1 is c. The f
    // and s fields are expanded, together or alone, and a field that isn't selected keeps its
    // flags. The x, c and SPSR forms go to the interpreter. The immediate 0x20F is 0xF rotated
    // right by 4, or 0xF0000000, which sets N, Z, C and V and clears Q and GE.
    const Case cases[] = {
        {"MRS r0, CPSR ends in System mode", 0xE10F0000, {mrs}},
        {"MRS r0, SPSR", 0xE14F0000, {interpret_line(0xE14F0000)}},
        {"MRS r15, CPSR", 0xE10FF000, {interpret_line(0xE10FF000)}},
        {"MSR CPSR_f, r1", 0xE128F001,
         {"{", "uint32_t value = ctx->r[1];", "ctx->n = value >> 31; ctx->z = (value >> 30) & 1; ctx->c = (value >> 29) & 1;",
          "ctx->v = (value >> 28) & 1; ctx->q = (value >> 27) & 1;", "}"}},
        {"MSR CPSR_s, r1", 0xE124F001, {"{", "uint32_t value = ctx->r[1];", "ctx->ge = (value >> 16) & 0xF;", "}"}},
        {"MSR CPSR_fs, #0xF0000000", 0xE32CF20F,
         {"{", "uint32_t value = 0xF0000000u;",
          "ctx->n = value >> 31; ctx->z = (value >> 30) & 1; ctx->c = (value >> 29) & 1;",
          "ctx->v = (value >> 28) & 1; ctx->q = (value >> 27) & 1;", "ctx->ge = (value >> 16) & 0xF;", "}"}},
        {"MSR CPSR_c, r1", 0xE121F001, {interpret_line(0xE121F001)}},
        {"MSR CPSR_x, r1", 0xE122F001, {interpret_line(0xE122F001)}},
        {"MSR SPSR_f, r1", 0xE168F001, {interpret_line(0xE168F001)}},
        {"group 001 with bit 21 clear (no such form here)", 0xE3001234, {interpret_line(0xE3001234)}},
    };
    for (const auto& c : cases) check(c);
}

TEST(TranslateArm, CoprocessorTransfers) {
    // Two of the c7 operations emit no text at all, while their neighbours go to the interpreter,
    // so the decode has to compare both CRm and the last opcode field. Reading the thread register
    // into r15 isn't a plain register write and is interpreted as well. Coprocessors 10 and 11
    // belong to the VFP translator. VPOP of four words asks for one 16-byte span and falls back to
    // single reads when there is none; r[13] moves up by 0x10 after the loads on either path.
    const Case cases[] = {
        {"MCR p15 c7, c10, 5 (a barrier)", 0xEE070FBA, {}},
        {"MCR p15 c7, c10, 4", 0xEE070F9A, {}},
        {"MCR p15 c7, c5, 0 (the instruction cache)", 0xEE070F15, {interpret_line(0xEE070F15)}},
        {"MCR p15 c7, c7, 0", 0xEE070F17, {interpret_line(0xEE070F17)}},
        {"MCR p15 c7, c13, 1", 0xEE070F3D, {interpret_line(0xEE070F3D)}},
        {"MRC p15 c13, c0, 3 into r3", 0xEE1D3F70, {"ctx->r[3] = ctx->tls;"}},
        {"MRC p15 c13, c0, 3 into r15", 0xEE1DFF70, {interpret_line(0xEE1DFF70)}},
        {"MRC p15 c13, c0, 2", 0xEE1D3F50, {interpret_line(0xEE1D3F50)}},
        {"VMRS goes to the VFP translator", 0xEEF13A10, {"ctx->r[3] = *ctx->fpscr;"}},
        {"VADD goes to the VFP translator", 0xEE300A81,
         {"{ float a = vfp_s(ctx, 1), b = vfp_s(ctx, 2), acc = vfp_s(ctx, 0); vfp_set_s(ctx, 0, a + b); }"}},
        {"VPOP goes to the VFP translator", 0xECBD8B04,
         {"{ uint32_t base = ctx->r[13], p = base;", "{ const uint8_t *span = mem_read_span(ctx, p, 16u);",
          "if (LIKELY(span)) {", "ctx->vfp[16] = load32(span + 0);", "ctx->vfp[17] = load32(span + 4);",
          "ctx->vfp[18] = load32(span + 8);", "ctx->vfp[19] = load32(span + 12);", "} else {",
          "ctx->vfp[16] = mem_read32(ctx, p + 0u);", "ctx->vfp[17] = mem_read32(ctx, p + 4u);",
          "ctx->vfp[18] = mem_read32(ctx, p + 8u);", "ctx->vfp[19] = mem_read32(ctx, p + 12u);", "} }",
          "ctx->r[13] = base + 0x10u;", "(void)p; }"}},
        {"CDP p14", 0xEE000E00, {interpret_line(0xEE000E00)}},
    };
    for (const auto& c : cases) check(c);
}

// The texts share one order: operand b with its shifter carry sc, then operand a, the result r,
// the flags and last the destination. Compares stop before the destination. The variable sc
// appears when a logical operation sets flags or when a shift helper needs somewhere to put the
// carry.
TEST(TranslateArmData, ShifterOperandsAndFlags) {
    // A shift amount field of 0 means 32 for LSR and ASR, RRX for ROR and no shift for LSL. C
    // leaves a shift by 32 undefined, so ASR #32 is written as >> 31, which gives the same sign
    // fill. A rotated immediate sets the carry from bit 31, an unrotated one keeps it. ADCS needs
    // the 64-bit sum: 0xFFFFFFFF + 0xFFFFFFFF + 1 gives r = 0xFFFFFFFF, where r < a would miss the
    // carry. Writing r15 with S set is left to the interpreter, but a compare has no destination
    // and stays a compare.
    const Case cases[] = {
        {"ADDS r0, r1, #1", 0xE2910001, adds_r0_r1_1},
        {"ANDS r0, r1, #0xFF000000", 0xE21104FF,
         {"{", "uint32_t b = 0xFF000000u;", "uint8_t sc = 1;", "uint32_t a = ctx->r[1];", "uint32_t r = a & b;",
          "ctx->n = r >> 31; ctx->z = r == 0;", "ctx->c = sc;", "ctx->r[0] = r;", "}"}},
        {"ANDS r0, r1, #0xFF (rotation 0)", 0xE21100FF,
         {"{", "uint32_t b = 0x000000FFu;", "uint8_t sc = ctx->c;", "uint32_t a = ctx->r[1];", "uint32_t r = a & b;",
          "ctx->n = r >> 31; ctx->z = r == 0;", "ctx->c = sc;", "ctx->r[0] = r;", "}"}},
        {"MOVS r0, r1, LSR #32", 0xE1B00021,
         {"{", "uint32_t m = ctx->r[1];", "uint32_t b = 0;", "uint8_t sc = m >> 31;", "uint32_t r = b;",
          "ctx->n = r >> 31; ctx->z = r == 0;", "ctx->c = sc;", "ctx->r[0] = r;", "}"}},
        {"MOV r0, r1, LSR #32 has no sc", 0xE1A00021,
         {"{", "uint32_t m = ctx->r[1];", "uint32_t b = 0;", "uint32_t r = b;", "ctx->r[0] = r;", "}"}},
        {"MOVS r0, r1, RRX", 0xE1B00061,
         {"{", "uint32_t m = ctx->r[1];", "uint32_t b = ((uint32_t)ctx->c << 31) | (m >> 1);", "uint8_t sc = m & 1;",
          "uint32_t r = b;", "ctx->n = r >> 31; ctx->z = r == 0;", "ctx->c = sc;", "ctx->r[0] = r;", "}"}},
        {"MOVS r0, r1, LSL #0", 0xE1B00001,
         {"{", "uint32_t m = ctx->r[1];", "uint32_t b = m;", "uint8_t sc = ctx->c;", "uint32_t r = b;",
          "ctx->n = r >> 31; ctx->z = r == 0;", "ctx->c = sc;", "ctx->r[0] = r;", "}"}},
        {"MVNS r2, r3, ASR #32", 0xE1F02043,
         {"{", "uint32_t m = ctx->r[3];", "uint32_t b = (uint32_t)((int32_t)m >> 31);", "uint8_t sc = m >> 31;",
          "uint32_t r = ~b;", "ctx->n = r >> 31; ctx->z = r == 0;", "ctx->c = sc;", "ctx->r[2] = r;", "}"}},
        {"EORS r0, r1, r2, ROR #8", 0xE0310462,
         {"{", "uint32_t m = ctx->r[2];", "uint32_t b = (m >> 8) | (m << 24);", "uint8_t sc = (m >> 7) & 1;",
          "uint32_t a = ctx->r[1];", "uint32_t r = a ^ b;", "ctx->n = r >> 31; ctx->z = r == 0;", "ctx->c = sc;",
          "ctx->r[0] = r;", "}"}},
        {"ORR r0, r0, r1, LSL r2 keeps sc", 0xE1800211,
         {"{", "uint8_t sc = ctx->c;", "uint32_t b = shift_lsl(ctx->r[1], ctx->r[2], &sc);", "uint32_t a = ctx->r[0];",
          "uint32_t r = a | b;", "ctx->r[0] = r;", "}"}},
        {"ADD r0, pc, r1, LSL r2 reads pc as A + 12", 0xE08F0211,
         {"{", "uint8_t sc = ctx->c;", "uint32_t b = shift_lsl(ctx->r[1], ctx->r[2], &sc);", "uint32_t a = 0x0010000Cu;",
          "uint32_t r = a + b;", "ctx->r[0] = r;", "}"}},
        {"ADD r0, pc, #4 reads pc as A + 8", 0xE28F0004,
         {"{", "uint32_t b = 0x00000004u;", "uint32_t a = 0x00100008u;", "uint32_t r = a + b;", "ctx->r[0] = r;", "}"}},
        {"CMP r0, r1", 0xE1500001,
         {"{", "uint32_t m = ctx->r[1];", "uint32_t b = m;", "uint32_t a = ctx->r[0];", "uint32_t r = a - b;",
          "ctx->n = r >> 31; ctx->z = r == 0;", "ctx->c = a >= b; ctx->v = ((a ^ b) & (a ^ r)) >> 31;", "}"}},
        {"TEQ r0, #1", 0xE3300001,
         {"{", "uint32_t b = 0x00000001u;", "uint8_t sc = ctx->c;", "uint32_t a = ctx->r[0];", "uint32_t r = a ^ b;",
          "ctx->n = r >> 31; ctx->z = r == 0;", "ctx->c = sc;", "}"}},
        {"ADCS r0, r1, r2", 0xE0B10002,
         {"{", "uint32_t m = ctx->r[2];", "uint32_t b = m;", "uint32_t a = ctx->r[1];", "uint8_t ci = ctx->c;",
          "uint32_t r = a + b + ci;", "ctx->n = r >> 31; ctx->z = r == 0;",
          "ctx->c = ((uint64_t)a + b + ci) >> 32; ctx->v = ((a ^ r) & (b ^ r)) >> 31;", "ctx->r[0] = r;", "}"}},
        {"SBCS r0, r1, r2", 0xE0D10002,
         {"{", "uint32_t m = ctx->r[2];", "uint32_t b = m;", "uint32_t a = ctx->r[1];", "uint8_t ci = ctx->c;",
          "uint32_t r = a - b - !ci;", "ctx->n = r >> 31; ctx->z = r == 0;",
          "ctx->c = (uint64_t)a >= (uint64_t)b + !ci; ctx->v = ((a ^ b) & (a ^ r)) >> 31;", "ctx->r[0] = r;", "}"}},
        {"RSCS r0, r1, #0", 0xE2F10000,
         {"{", "uint32_t b = 0x00000000u;", "uint32_t a = ctx->r[1];", "uint8_t ci = ctx->c;", "uint32_t r = b - a - !ci;",
          "ctx->n = r >> 31; ctx->z = r == 0;",
          "ctx->c = (uint64_t)b >= (uint64_t)a + !ci; ctx->v = ((b ^ a) & (b ^ r)) >> 31;", "ctx->r[0] = r;", "}"}},
        {"RSBS r0, r1, #0", 0xE2710000,
         {"{", "uint32_t b = 0x00000000u;", "uint32_t a = ctx->r[1];", "uint32_t r = b - a;",
          "ctx->n = r >> 31; ctx->z = r == 0;", "ctx->c = b >= a; ctx->v = ((b ^ a) & (b ^ r)) >> 31;", "ctx->r[0] = r;",
          "}"}},
        {"MOV pc, lr returns", 0xE1A0F00E,
         {"{", "uint32_t m = ctx->r[14];", "uint32_t b = m;", "uint32_t r = b;", "ctx->r[15] = r & ~3u; RETURN();", "}"},
         false},
        {"MOV pc, r3 dispatches", 0xE1A0F003,
         {"{", "uint32_t m = ctx->r[3];", "uint32_t b = m;", "uint32_t r = b;", "target = r & ~3u; goto dispatch;", "}"},
         false},
        {"ADD pc, pc, r0, LSL #2 dispatches", 0xE08FF100,
         {"{", "uint32_t m = ctx->r[0];", "uint32_t b = m << 2;", "uint32_t a = 0x00100008u;", "uint32_t r = a + b;",
          "target = r & ~3u; goto dispatch;", "}"},
         false},
        {"MOVS pc, lr", 0xE1B0F00E, {interpret_line(0xE1B0F00E)}},
        {"SUBS pc, lr, #4", 0xE25EF004, {interpret_line(0xE25EF004)}},
        {"CMP with Rd = 15 is still a compare", 0xE150F001,
         {"{", "uint32_t m = ctx->r[1];", "uint32_t b = m;", "uint32_t a = ctx->r[0];", "uint32_t r = a - b;",
          "ctx->n = r >> 31; ctx->z = r == 0;", "ctx->c = a >= b; ctx->v = ((a ^ b) & (a ^ r)) >> 31;", "}"}},
    };
    for (const auto& c : cases) check(c);
}

TEST(TranslateArmData, ClzAndTheSaturatingFamily) {
    // The zero test is needed because __builtin_clz(0) is undefined, while CLZ of 0 is 32. The
    // sums are formed in 64 bits so that two large operands can't overflow before saturation. The
    // doubling forms saturate twice, as the architecture asks: r2 = 0x40000000 doubles to
    // 0x80000000, which is clamped to 0x7FFFFFFF before r1 comes in. A destination of r15 is
    // interpreted.
    const Case cases[] = {
        {"CLZ r0, r1", 0xE16F0F11, {"{ uint32_t m = ctx->r[1]; ctx->r[0] = m ? __builtin_clz(m) : 32; }"}},
        {"CLZ r15, r1", 0xE16FFF11, {interpret_line(0xE16FFF11)}},
        {"QADD r0, r1, r2", 0xE1020051, {"ctx->r[0] = saturate(ctx, (int64_t)(int32_t)ctx->r[1] + (int32_t)ctx->r[2]);"}},
        {"QSUB r0, r1, r2", 0xE1220051, {"ctx->r[0] = saturate(ctx, (int64_t)(int32_t)ctx->r[1] - (int32_t)ctx->r[2]);"}},
        {"QDADD r0, r1, r2", 0xE1420051,
         {"ctx->r[0] = saturate(ctx, (int64_t)(int32_t)ctx->r[1] + (int32_t)saturate(ctx, (int64_t)(int32_t)ctx->r[2] * "
          "2));"}},
        {"QDSUB r0, r1, r2", 0xE1620051,
         {"ctx->r[0] = saturate(ctx, (int64_t)(int32_t)ctx->r[1] - (int32_t)saturate(ctx, (int64_t)(int32_t)ctx->r[2] * "
          "2));"}},
        {"QADD r15", 0xE102F051, {interpret_line(0xE102F051)}},
    };
    for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace vantrel::codegen
