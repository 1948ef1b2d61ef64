// The Thumb translator's texts: every table of forms with its edge cases,
// the BL and BLX pairs, the forms left to the interpreter or to nothing,
// module addresses, and the accesses reported for span hoisting.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "arm_text_fixture.h"
#include "vantrel/codegen/hoist.h"
#include "vantrel/codegen/thumb.h"

namespace vantrel::codegen {

// The hoisting tests' printer.
void PrintTo(const MemAccess& a, std::ostream* os);

namespace {

// The address most cases are translated at. The tables' constants follow from it: the pc reads as
// 0x00100004, a 16-bit instruction is followed by 0x00100002, and a BL pair returns to 0x00100004,
// with bit 0 set for Thumb state.
constexpr std::uint32_t at = 0x00100000;
using text_tests::Lines;
using text_tests::split_lines;
using text_tests::Translation;

// Translates one instruction in a context of its own, so labels, accesses and interpreted
// addresses never leak between cases. No hoisting plan is set, so memory accesses come out as
// plain mem_ calls. second is the halfword after first, which decides whether a BL or BLX prefix
// has its suffix.
Translation translate(std::uint16_t first, std::uint16_t second = 0, std::uint32_t address = at,
                      bool module = false, const NameMap* names = nullptr) {
    TranslationContext context;
    context.module = module;
    context.names = names;
    std::string out;
    Translation t;
    t.falls_through = translate_thumb(out, context, address, first, second);
    t.lines = split_lines(out);
    t.interpreted = context.interpreted;
    t.accesses = context.accesses;
    return t;
}

// The line for an instruction handed to the interpreter: the address in eight hex digits, then the
// halfword in four, as in INTERPRET(0x00100000u, 0xBE01u);.
std::string interpret_line(std::uint16_t first, std::uint32_t address = at) {
    return fmt::format("INTERPRET(0x{:08X}u, 0x{:04X}u);", address, first);
}

// falls_through is false only where control can't reach the next instruction. Calls, supervisor
// calls and conditional branches keep it true, since execution can come back or go on there.
struct Case {
    const char* name;
    std::uint16_t first;
    Lines lines;
    bool falls_through = true;
    std::uint32_t address = at;
    std::uint16_t second = 0;
};

void check(const Case& c) {
    SCOPED_TRACE(fmt::format("{} (0x{:04X})", c.name, c.first));
    auto t = translate(c.first, c.second, c.address);
    EXPECT_EQ(t.lines, c.lines);
    EXPECT_EQ(t.falls_through, c.falls_through);
    // The expected list of interpreted addresses is derived from the expected text. If the last
    // line is an INTERPRET, the translator must have recorded this address; otherwise it must have
    // recorded nothing, so text and record can't drift apart unnoticed.
    const bool interprets = !c.lines.empty() && c.lines.back().starts_with("INTERPRET(");
    EXPECT_EQ(t.interpreted, interprets ? std::vector<std::uint32_t>{c.address} : std::vector<std::uint32_t>{});
}

// Held as std::string so that the tables below can join them to other text with +.
const std::string add_flags(thumb_add_flags);
const std::string subtract_flags(thumb_subtract_flags);
const std::string result_flags(thumb_result_flags);

TEST(TranslateThumb, FlagTextsAreTheFixedOnes) {
    // The other tables are built from these same constants and would follow a change in them
    // without failing. Only here are the texts written out.
    EXPECT_EQ(result_flags, "ctx->n = r >> 31; ctx->z = r == 0;");
    // An unsigned sum has wrapped exactly when it is below an operand: 0xFFFFFFFF + 1 gives 0, so
    // c is 1. v is set when the result's sign differs from both operands': 0x7FFFFFFF + 1 gives
    // 0x80000000, and the top bit of (a ^ r) & (b ^ r) is 1.
    EXPECT_EQ(add_flags, "ctx->n = r >> 31; ctx->z = r == 0; ctx->c = r < a; ctx->v = ((a ^ r) & (b ^ r)) >> 31;");
    // After a subtraction c means that no borrow was needed, hence a >= b. v needs operands of
    // different sign and a result whose sign differs from a: 0x80000000 - 1 gives 0x7FFFFFFF and
    // sets it.
    EXPECT_EQ(subtract_flags,
              "ctx->n = r >> 31; ctx->z = r == 0; ctx->c = a >= b; ctx->v = ((a ^ b) & (a ^ r)) >> 31;");
}

TEST(TranslateThumb, ShiftsAddSubtractAndImmediates) {
    // An empty carry leaves out the write to c altogether, as LSLS by 0 must. The source is read
    // into m first, so the text also holds when both registers are the same.
    auto shift = [](std::string expr, std::string carry, int rd = 0, int rm = 1) {
        return Lines{fmt::format("{{ uint32_t m = ctx->r[{}], r = {};{} ctx->r[{}] = r; ctx->n = r >> 31; ctx->z = r == 0; }}",
                                 rm, expr, carry.empty() ? "" : " ctx->c = " + carry + ";", rd)};
    };
    // A shift field of 0 means 32 for LSRS and ASRS. C leaves a 32-bit shift by 32 undefined, so
    // LSRS writes a plain 0 and ASRS shifts by 31, which gives the same copies of the sign, and
    // both take the carry from bit 31. Otherwise the carry is the last bit shifted out: for LSLS
    // by 3 that is bit 32 - 3 = 29. MOVS knows its flags while translating, and n is 0 because the
    // value fits in 8 bits.
    const Case cases[] = {
        {"LSLS r0, r1, #0 moves and leaves c", 0x0008, shift("m", "")},
        {"LSLS r0, r1, #3", 0x00C8, shift("m << 3", "(m >> 29) & 1")},
        {"LSLS r7, r6, #31", 0x07F7, shift("m << 31", "(m >> 1) & 1", 7, 6)},
        {"LSRS r0, r1, #32", 0x0808, shift("0", "m >> 31")},
        {"LSRS r0, r1, #1", 0x0848, shift("m >> 1", "(m >> 0) & 1")},
        {"ASRS r0, r1, #32", 0x1008, shift("(uint32_t)((int32_t)m >> 31)", "m >> 31")},
        {"ASRS r2, r3, #7", 0x11DA, shift("(uint32_t)((int32_t)m >> 7)", "(m >> 6) & 1", 2, 3)},
        {"ADDS r0, r1, #0 adds", 0x1C08, {"{ uint32_t a = ctx->r[1], b = 0u, r = a + b; ctx->r[0] = r; " + add_flags + " }"}},
        {"ADDS r0, r1, r2", 0x1888, {"{ uint32_t a = ctx->r[1], b = ctx->r[2], r = a + b; ctx->r[0] = r; " + add_flags + " }"}},
        {"SUBS r2, r3, r4", 0x1B1A,
         {"{ uint32_t a = ctx->r[3], b = ctx->r[4], r = a - b; ctx->r[2] = r; " + subtract_flags + " }"}},
        {"SUBS r5, r6, #7", 0x1FF5, {"{ uint32_t a = ctx->r[6], b = 7u, r = a - b; ctx->r[5] = r; " + subtract_flags + " }"}},
        {"MOVS r0, #0", 0x2000, {"ctx->r[0] = 0u; ctx->n = 0; ctx->z = 1;"}},
        {"MOVS r0, #5", 0x2005, {"ctx->r[0] = 5u; ctx->n = 0; ctx->z = 0;"}},
        {"MOVS r7, #255", 0x27FF, {"ctx->r[7] = 255u; ctx->n = 0; ctx->z = 0;"}},
        {"CMP r1, #255", 0x29FF, {"{ uint32_t a = ctx->r[1], b = 255u, r = a - b; " + subtract_flags + " }"}},
        {"ADDS r2, #1", 0x3201, {"{ uint32_t a = ctx->r[2], b = 1u, r = a + b; ctx->r[2] = r; " + add_flags + " }"}},
        {"SUBS r3, #128", 0x3B80, {"{ uint32_t a = ctx->r[3], b = 128u, r = a - b; ctx->r[3] = r; " + subtract_flags + " }"}},
    };
    for (const auto& c : cases) check(c);
    // MOVS writes n and z only.
    for (std::uint16_t imm8 : {0, 5}) {
        const auto t = translate(static_cast<std::uint16_t>(0x2000 | imm8));
        EXPECT_EQ(t.lines[0].find("ctx->c"), std::string::npos);
        EXPECT_EQ(t.lines[0].find("ctx->v"), std::string::npos);
    }
}

TEST(TranslateThumb, RegisterAlu) {
    // The step that stores the result. Operations 8, 10 and 11 lack it because they only set
    // flags.
    const std::string w = "ctx->r[0] = r;";
    // Indexed by bits 9 to 6 of the halfword, so the order is the encoding's. Add with carry needs
    // a 64-bit sum: with a and b both 0xFFFFFFFF and a carry in, r is 0xFFFFFFFF again and r < a
    // would miss the carry. Subtract with carry widens too, since b + 1 would wrap to 0 for b =
    // 0xFFFFFFFF. The shifts start sc from the present carry and store it last, so a helper that
    // leaves sc alone keeps the flag.
    const std::string body[16] = {
        "r = a & b; " + w + " " + result_flags,
        "r = a ^ b; " + w + " " + result_flags,
        "uint8_t sc = ctx->c; r = shift_lsl(a, b, &sc); " + w + " " + result_flags + " ctx->c = sc;",
        "uint8_t sc = ctx->c; r = shift_lsr(a, b, &sc); " + w + " " + result_flags + " ctx->c = sc;",
        "uint8_t sc = ctx->c; r = shift_asr(a, b, &sc); " + w + " " + result_flags + " ctx->c = sc;",
        "uint8_t ci = ctx->c; r = a + b + ci; " + w + " " + result_flags +
            " ctx->c = ((uint64_t)a + b + ci) >> 32; ctx->v = ((a ^ r) & (b ^ r)) >> 31;",
        "uint8_t ci = ctx->c; r = a - b - !ci; " + w + " " + result_flags +
            " ctx->c = (uint64_t)a >= (uint64_t)b + !ci; ctx->v = ((a ^ b) & (a ^ r)) >> 31;",
        "uint8_t sc = ctx->c; r = shift_ror(a, b, &sc); " + w + " " + result_flags + " ctx->c = sc;",
        "r = a & b; " + result_flags,
        "r = 0 - b; " + w + " " + result_flags + " ctx->c = b == 0; ctx->v = (b & r) >> 31;",
        "r = a - b; " + subtract_flags,
        "r = a + b; " + add_flags,
        "r = a | b; " + w + " " + result_flags,
        "r = a * b; " + w + " " + result_flags,
        "r = a & ~b; " + w + " " + result_flags,
        "r = ~b; " + w + " " + result_flags,
    };
    for (std::uint16_t op = 0; op < 16; ++op) {
        SCOPED_TRACE(op);
        // Puts the operation in bits 9 to 6, r1 in bits 5 to 3 and r0 in the low bits: operation
        // 13 gives 0x4348.
        const auto first = static_cast<std::uint16_t>(0x4000 | op << 6 | 1 << 3);
        auto t = translate(first);
        EXPECT_EQ(t.lines, (Lines{"{ uint32_t a = ctx->r[0], b = ctx->r[1], r; " + body[op] + " }"}));
        EXPECT_TRUE(t.falls_through);
        std::string direct;
        // The operation's own emitter must give the same text as the full translator, here with
        // the four-space indent and newline that split_lines takes off.
        translate_thumb_alu(direct, first);
        EXPECT_EQ(direct, "    " + t.lines[0] + "\n");
    }
}

TEST(TranslateThumb, HiRegisterFormsAndExchanges) {
    // Writing the pc with ADD or MOV stays in Thumb state, so bit 0 is just cleared. BX passes the
    // value on whole, because bit 0 chooses the state; the pc reads as an even address, so BX pc
    // goes to ARM. BLX copies its register to v before it writes the link, or BLX lr would jump to
    // its own return address. The mask then clears one bit for a Thumb target and two for an ARM
    // one.
    const Case cases[] = {
        {"ADD r1, pc reads A + 4", 0x4479, {"ctx->r[1] = ctx->r[1] + 0x00100004u;"}},
        {"ADD sp, r8", 0x44C5, {"ctx->r[13] = ctx->r[13] + ctx->r[8];"}},
        {"ADD pc, r1 jumps in Thumb state", 0x448F, {"target = (0x00100004u + ctx->r[1]) & ~1u; goto dispatch;"}, false},
        {"CMP r8, r9", 0x45C8, {"{ uint32_t a = ctx->r[8], b = ctx->r[9], r = a - b; " + subtract_flags + " }"}},
        {"CMP r0, pc", 0x4578, {"{ uint32_t a = ctx->r[0], b = 0x00100004u, r = a - b; " + subtract_flags + " }"}},
        {"MOV r8, r0", 0x4680, {"ctx->r[8] = ctx->r[0];"}},
        {"MOV r0, pc", 0x4678, {"ctx->r[0] = 0x00100004u;"}},
        {"MOV pc, lr returns in Thumb state", 0x46F7, {"ctx->r[15] = ctx->r[14] & ~1u; RETURN();"}, false},
        {"MOV pc, r3 dispatches with bit 0 cleared", 0x469F, {"target = ctx->r[3] & ~1u; goto dispatch;"}, false},
        {"BX lr", 0x4770, {"RETURN_TO_T(ctx->r[14]);"}, false},
        {"BX r3", 0x4718, {"JUMP_TO(ctx->r[3]);"}, false},
        {"BX pc goes to A + 4 in ARM state", 0x4778, {"JUMP_TO(0x00100004u);"}, false},
        {"BLX r3 at 0x1010 links A + 2 with bit 0", 0x4798,
         {"{ uint32_t v = ctx->r[3]; ctx->r[14] = 0x00001012u | 1; ctx->thumb = v & 1; ctx->r[15] = v & (ctx->thumb ? "
          "~1u : ~3u); }",
          "CALL_RETURNING(recomp_call, (0x00001012u | 1));"},
         true,
         0x1010},
        {"BLX lr reads the old lr", 0x47F0,
         {"{ uint32_t v = ctx->r[14]; ctx->r[14] = 0x00100002u | 1; ctx->thumb = v & 1; ctx->r[15] = v & (ctx->thumb ? "
          "~1u : ~3u); }",
          "CALL_RETURNING(recomp_call, (0x00100002u | 1));"}},
    };
    for (const auto& c : cases) check(c);
    TranslationContext context;
    std::string direct;
    // Called directly, the emitter must also report that a return does not fall through.
    EXPECT_FALSE(translate_thumb_hi(direct, context, at, 0x4770));
    EXPECT_EQ(direct, "    RETURN_TO_T(ctx->r[14]);\n");
}

TEST(TranslateThumb, LoadsAndStores) {
    // Addresses relative to the pc are worked out while translating, with the pc rounded down to a
    // multiple of 4: at 0x1002 it reads as 0x1006, becomes 0x1004, and an offset of 4 gives
    // 0x1008. Immediate offsets count in units of the access size, so a field of 31 means 124 for
    // words, 62 for halfwords and 31 for bytes. Signed loads go through the narrow signed type to
    // copy the sign into the upper bits.
    const Case cases[] = {
        {"LDR r0, [pc, #4] at 0x1002", 0x4801, {"ctx->r[0] = mem_read32(ctx, 0x00001008u);"}, true, 0x1002},
        {"LDR r7, [pc, #1020] at 0x1000", 0x4FFF, {"ctx->r[7] = mem_read32(ctx, 0x00001400u);"}, true, 0x1000},
        {"STR r0, [r1, r2]", 0x5088, {"mem_write32(ctx, ctx->r[1] + ctx->r[2], ctx->r[0]);"}},
        {"STRB r0, [r1, r2]", 0x5488, {"mem_write8(ctx, ctx->r[1] + ctx->r[2], (uint8_t)ctx->r[0]);"}},
        {"LDR r0, [r1, r2]", 0x5888, {"ctx->r[0] = mem_read32(ctx, ctx->r[1] + ctx->r[2]);"}},
        {"LDRB r0, [r1, r2]", 0x5C88, {"ctx->r[0] = mem_read8(ctx, ctx->r[1] + ctx->r[2]);"}},
        {"STRH r0, [r1, r2]", 0x5288, {"mem_write16(ctx, ctx->r[1] + ctx->r[2], (uint16_t)ctx->r[0]);"}},
        {"LDRSB r0, [r1, r2]", 0x5688, {"ctx->r[0] = (uint32_t)(int32_t)(int8_t)mem_read8(ctx, ctx->r[1] + ctx->r[2]);"}},
        {"LDRH r0, [r1, r2]", 0x5A88, {"ctx->r[0] = mem_read16(ctx, ctx->r[1] + ctx->r[2]);"}},
        {"LDRSH r0, [r1, r2]", 0x5E88,
         {"ctx->r[0] = (uint32_t)(int32_t)(int16_t)mem_read16(ctx, ctx->r[1] + ctx->r[2]);"}},
        {"LDR r1, [r2, #0] prints the offset", 0x6811, {"ctx->r[1] = mem_read32(ctx, ctx->r[2] + 0x0u);"}},
        {"STR r0, [r1, #124]", 0x67C8, {"mem_write32(ctx, ctx->r[1] + 0x7Cu, ctx->r[0]);"}},
        {"STRB r0, [r1, #1]", 0x7048, {"mem_write8(ctx, ctx->r[1] + 0x1u, (uint8_t)ctx->r[0]);"}},
        {"LDRB r0, [r1, #31]", 0x7FC8, {"ctx->r[0] = mem_read8(ctx, ctx->r[1] + 0x1Fu);"}},
        {"STRH r0, [r1, #62]", 0x87C8, {"mem_write16(ctx, ctx->r[1] + 0x3Eu, (uint16_t)ctx->r[0]);"}},
        {"LDRH r3, [r4, #2]", 0x8863, {"ctx->r[3] = mem_read16(ctx, ctx->r[4] + 0x2u);"}},
        {"STR r5, [sp, #0]", 0x9500, {"mem_write32(ctx, ctx->r[13] + 0x0u, ctx->r[5]);"}},
        {"LDR r2, [sp, #1020]", 0x9AFF, {"ctx->r[2] = mem_read32(ctx, ctx->r[13] + 0x3FCu);"}},
        {"ADD r0, pc, #8 at 0x1002", 0xA002, {"ctx->r[0] = 0x0000100Cu;"}, true, 0x1002},
        {"ADD r1, sp, #1020", 0xA9FF, {"ctx->r[1] = ctx->r[13] + 0x3FCu;"}},
    };
    for (const auto& c : cases) check(c);
    // Register offsets and literals report nothing; immediate offsets report themselves.
    EXPECT_TRUE(translate(0x5888).accesses.empty());
    EXPECT_TRUE(translate(0x4801).accesses.empty());
    // The fields are the instruction's address, the base register, the offset in bytes, the size
    // and the direction: 0x87C8 stores 2 bytes at r1 + 62.
    EXPECT_EQ(translate(0x87C8).accesses, (std::vector<MemAccess>{{at, 1, 62, 2, AccessKind::Write}}));
    EXPECT_EQ(translate(0x9AFF).accesses, (std::vector<MemAccess>{{at, 13, 1020, 4, AccessKind::Read}}));
    EXPECT_EQ(translate(0x7FC8).accesses, (std::vector<MemAccess>{{at, 1, 31, 1, AccessKind::Read}}));
}

// The lines of write_span_access for two registers.
Lines span_pair(bool load, const std::string& a, const std::string& b) {
    // The span covers both words at once. When it comes back null, the else branch makes the two
    // accesses one by one at the same addresses. The last line closes that branch and the block
    // that the first line opened to hold span.
    if (load)
        return {"{ const uint8_t *span = mem_read_span(ctx, p, 8u);", "if (LIKELY(span)) {",
                a + " = load32(span + 0);", b + " = load32(span + 4);", "} else {",
                a + " = mem_read32(ctx, p + 0u);", b + " = mem_read32(ctx, p + 4u);", "} }"};
    return {"{ uint8_t *span = mem_write_span(ctx, p, 8u);", "if (LIKELY(span)) {", "store32(span + 0, " + a + ");",
            "store32(span + 4, " + b + ");", "} else {", "mem_write32(ctx, p + 0u, " + a + ");",
            "mem_write32(ctx, p + 4u, " + b + ");", "} }"};
}

// Joins the opening lines, the span lines and the closing lines of a case into one list.
Lines concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(TranslateThumb, RegisterListsAndTheStack) {
    const Lines r0_r1_loads = span_pair(true, "ctx->r[0]", "ctx->r[1]");
    const Lines r0_r1_stores = span_pair(false, "ctx->r[0]", "ctx->r[1]");
    // The base is copied to p first, so loading r0 can't move the later addresses. A load that
    // includes its base skips the write-back, which would destroy the loaded value; a store writes
    // back after storing, so the old base goes to memory. An empty LDMIA or STMIA list only adds
    // 0x40, while an empty PUSH moves sp by 0. A single register uses a plain access instead of a
    // span. POP with pc keeps the loaded address in next and moves sp before returning, as nothing
    // after the return would run.
    const Case cases[] = {
        {"LDMIA r0!, {r0, r1} keeps the loaded base", 0xC803,
         concat({{"{ uint32_t p = ctx->r[0], fin = p + 8u;"}, r0_r1_loads, {"(void)fin; }"}})},
        {"LDMIA r2!, {r0, r1} writes back", 0xCA03,
         concat({{"{ uint32_t p = ctx->r[2], fin = p + 8u;"}, r0_r1_loads, {"ctx->r[2] = fin;", "(void)fin; }"}})},
        {"STMIA r0!, {r0, r1} writes back", 0xC003,
         concat({{"{ uint32_t p = ctx->r[0], fin = p + 8u;"}, r0_r1_stores, {"ctx->r[0] = fin;", "(void)fin; }"}})},
        {"STMIA r3!, {r7}", 0xC380,
         {"{ uint32_t p = ctx->r[3], fin = p + 4u;", "mem_write32(ctx, p, ctx->r[7]);", "ctx->r[3] = fin;",
          "(void)fin; }"}},
        {"STMIA r1!, {} adds 0x40", 0xC100, {"ctx->r[1] += 0x40u;"}},
        {"LDMIA r2!, {} adds 0x40", 0xCA00, {"ctx->r[2] += 0x40u;"}},
        {"PUSH {lr}", 0xB500,
         {"{ uint32_t start = ctx->r[13] - 4u, p = start;", "mem_write32(ctx, p, ctx->r[14]);",
          "ctx->r[13] = start; (void)p; }"}},
        {"PUSH {r4, lr}", 0xB510,
         concat({{"{ uint32_t start = ctx->r[13] - 8u, p = start;"}, span_pair(false, "ctx->r[4]", "ctx->r[14]"),
                 {"ctx->r[13] = start; (void)p; }"}})},
        {"PUSH {} moves nothing", 0xB400, {"{ uint32_t start = ctx->r[13] - 0u, p = start;", "ctx->r[13] = start; (void)p; }"}},
        {"POP {pc}", 0xBD00,
         {"{ uint32_t p = ctx->r[13];", "uint32_t next;", "next = mem_read32(ctx, p);", "ctx->r[13] += 4u;",
          "RETURN_TO_T(next); }"},
         false},
        {"POP {r1, r2}", 0xBC06,
         concat({{"{ uint32_t p = ctx->r[13];"}, span_pair(true, "ctx->r[1]", "ctx->r[2]"),
                 {"ctx->r[13] += 8u;", "(void)p; }"}})},
        {"POP {r7, pc}", 0xBD80,
         concat({{"{ uint32_t p = ctx->r[13];", "uint32_t next;"}, span_pair(true, "ctx->r[7]", "next"),
                 {"ctx->r[13] += 8u;", "RETURN_TO_T(next); }"}}),
         false},
    };
    for (const auto& c : cases) check(c);
    // Only bits 0 to 7 name registers. Bit 8 adds nothing here, so PUSH and POP have to add lr or
    // pc to the list themselves.
    EXPECT_EQ(thumb_register_names(0x81), (Lines{"ctx->r[0]", "ctx->r[7]"}));
    EXPECT_EQ(thumb_register_names(0x100), Lines{});
    EXPECT_EQ(thumb_register_names(0xFF).size(), 8u);
}

TEST(TranslateThumb, MiscellaneousForms) {
    // The sp forms count in words and bit 7 chooses subtraction: 0xB082 holds 2, so it takes 8
    // away. REV16 swaps the bytes within each half, turning 0x11223344 into 0x22114433. REVSH
    // swaps the low two bytes and then extends the sign, so 0x00000080 becomes 0xFFFF8000. The
    // groups without a form of their own go to the interpreter.
    const Case cases[] = {
        {"ADD sp, #508", 0xB07F, {"ctx->r[13] = ctx->r[13] + 0x1FCu;"}},
        {"SUB sp, #8", 0xB082, {"ctx->r[13] = ctx->r[13] - 0x8u;"}},
        {"ADD sp, #0", 0xB000, {"ctx->r[13] = ctx->r[13] + 0x0u;"}},
        {"SXTH r0, r1", 0xB208, {"ctx->r[0] = (uint32_t)(int32_t)(int16_t)ctx->r[1];"}},
        {"SXTB r0, r1", 0xB248, {"ctx->r[0] = (uint32_t)(int32_t)(int8_t)ctx->r[1];"}},
        {"UXTH r0, r1", 0xB288, {"ctx->r[0] = (ctx->r[1] & 0xFFFF);"}},
        {"UXTB r0, r1", 0xB2C8, {"ctx->r[0] = (ctx->r[1] & 0xFF);"}},
        {"REV r0, r1", 0xBA08, {"ctx->r[0] = __builtin_bswap32(ctx->r[1]);"}},
        {"REV16 r0, r1", 0xBA48, {"ctx->r[0] = ((ctx->r[1] & 0x00FF00FFu) << 8) | ((ctx->r[1] & 0xFF00FF00u) >> 8);"}},
        {"REVSH r0, r1", 0xBAC8,
         {"ctx->r[0] = (uint32_t)(int32_t)(int16_t)(((ctx->r[1] & 0xFF) << 8) | ((ctx->r[1] >> 8) & 0xFF));"}},
        {"REV with bits 7-6 = 10", 0xBA88, {interpret_line(0xBA88)}},
        {"BKPT", 0xBE01, {interpret_line(0xBE01)}},
        {"bits 11-8 = 0001", 0xB100, {interpret_line(0xB100)}},
        {"bits 11-8 = 1011", 0xBB00, {interpret_line(0xBB00)}},
    };
    for (const auto& c : cases) check(c);
    // SETEND, CPS and the hints leave no text at all; the other empty-list
    // groups of bits 11-8 go to the interpreter.
    for (std::uint32_t low = 0; low < 0x100; ++low) {
        // No text and no interpreted address together mean that the instruction does nothing and
        // control simply runs on. Every low byte is tried, so no operand bits can bring back a
        // line.
        for (std::uint16_t group : {0xB600, 0xBF00}) {
            auto t = translate(static_cast<std::uint16_t>(group | low));
            EXPECT_TRUE(t.lines.empty()) << std::hex << (group | low);
            EXPECT_TRUE(t.falls_through);
            EXPECT_TRUE(t.interpreted.empty());
        }
        // These groups must reach the interpreter whatever their low byte is, with the complete
        // halfword passed along.
        for (std::uint16_t group : {0xB100, 0xB300, 0xB700, 0xB800, 0xB900, 0xBB00, 0xBE00}) {
            const auto first = static_cast<std::uint16_t>(group | low);
            EXPECT_EQ(translate(first).lines, (Lines{interpret_line(first)})) << std::hex << first;
        }
    }
}

TEST(TranslateThumb, BranchesAndSupervisorCalls) {
    // Targets count from the address plus 4, in halfwords: 0xE7FE holds -2, so 4 - 4 leads back to
    // itself, and 0xE3FF holds 0x3FF, giving 0x00100004 + 0x7FE. A BL prefix adds its field
    // shifted left by 12: 0x3FF000 + 0xFFE + 0x00100004 is 0x00500002. BLX also clears bits 0 and
    // 1, taking 0x00100102 to 0x00100100. A prefix without its suffix, or a suffix reached alone,
    // goes to the interpreter.
    const Case cases[] = {
        {"B to itself", 0xE7FE, {"target = 0x00100000u; goto dispatch;"}, false},
        {"B forwards by 0x7FE", 0xE3FF, {"target = 0x00100802u; goto dispatch;"}, false},
        {"B backwards by 0x800", 0xE400, {"target = 0x000FF804u; goto dispatch;"}, false},
        {"BEQ to itself", 0xD0FE, {"if (C_EQ) {", "target = 0x00100000u; goto dispatch;", "}"}},
        {"BLE forwards", 0xDD7F, {"if (C_LE) {", "target = 0x00100102u; goto dispatch;", "}"}},
        {"BL forwards", 0xF000, {"ctx->r[14] = (0x00100004u | 1); ctx->r[15] = 0x00100100u;",
                                 "CALL_RETURNING(recomp_call, (0x00100004u | 1));"},
         true, at, 0xF87E},
        {"BL to itself", 0xF7FF, {"ctx->r[14] = (0x00100004u | 1); ctx->r[15] = 0x00100000u;",
                                  "CALL_RETURNING(recomp_call, (0x00100004u | 1));"},
         true, at, 0xFFFE},
        {"BL with the largest prefix", 0xF3FF, {"ctx->r[14] = (0x00100004u | 1); ctx->r[15] = 0x00500002u;",
                                                "CALL_RETURNING(recomp_call, (0x00100004u | 1));"},
         true, at, 0xFFFF},
        {"BLX clears the low bits and goes to ARM", 0xF000,
         {"ctx->r[14] = (0x00100004u | 1); ctx->r[15] = 0x00100100u;", "ctx->thumb = 0;",
          "CALL_RETURNING(recomp_call, (0x00100004u | 1));"},
         true, at, 0xE87F},
        {"a prefix alone", 0xF000, {interpret_line(0xF000)}, true, at, 0x4770},
        {"a prefix before another prefix", 0xF123, {interpret_line(0xF123)}, true, at, 0xF000},
        {"a BL suffix alone", 0xF87E, {interpret_line(0xF87E)}, true, at, 0xF87E},
        {"a BLX suffix alone", 0xE87E, {interpret_line(0xE87E)}, true, at, 0xF87E},
        {"GetSystemTick", 0xDF28, {"SVC_TICK(0x00100002u, 1u);"}},
        {"WaitSynchronizationN", 0xDF25, {"SVC_WAIT(0x00100002u, 1u);"}},
        {"ReleaseMutex", 0xDF14, {"SVC_RELEASE(0x00100002u, 1u);"}},
        {"another call", 0xDF32, {"SVC(0x00100002u, 0x32u);"}},
        {"SVC 0", 0xDF00, {"SVC(0x00100002u, 0x0u);"}},
    };
    for (const auto& c : cases) check(c);
    // Ordered by the condition field, which is the index in the loop below. The list ends at 13,
    // because 14 is the group checked next and 15 encodes supervisor calls.
    const char* macros[] = {"C_EQ", "C_NE", "C_CS", "C_CC", "C_MI", "C_PL", "C_VS",
                            "C_VC", "C_HI", "C_LS", "C_GE", "C_LT", "C_GT", "C_LE"};
    for (std::uint16_t cond = 0; cond < 14; ++cond)
        EXPECT_EQ(translate(static_cast<std::uint16_t>(0xD000 | cond << 8)).lines[0], fmt::format("if ({}) {{", macros[cond]));
    for (std::uint32_t low = 0; low < 0x100; ++low) {
        const auto first = static_cast<std::uint16_t>(0xDE00 | low);
        EXPECT_EQ(translate(first).lines, (Lines{interpret_line(first)})) << std::hex << first;
    }

    // Named targets and block labels: the emitters see the Thumb state.
    NameMap names = {{0x00100101, "t_00100100"}, {0x00100100, "f_00100100"}, {0x00100800, "f_00100800"}};
    // Thumb functions are listed under their address with bit 0 set. BL stays in Thumb state, so
    // 0x00100100 is looked up as 0x00100101 and finds the t_ name.
    EXPECT_EQ(translate(0xF000, 0xF87E, at, false, &names).lines.back(), "CALL_RETURNING(t_00100100, (0x00100004u | 1));");
    // BLX switches to ARM, so the same address is looked up even and finds the f_ name.
    EXPECT_EQ(translate(0xF000, 0xE87F, at, false, &names).lines.back(), "CALL_RETURNING(f_00100100, (0x00100004u | 1));");
    EXPECT_EQ(translate(0xE07E, 0, at, false, &names).lines, (Lines{"ctx->r[15] = 0x00100100u; TAIL_CALL(t_00100100);"}));
    // The target 0x00100800 is listed only as an ARM function. A Thumb branch must not call that
    // one, so it goes through dispatch.
    EXPECT_EQ(translate(0xE3FE, 0, at, false, &names).lines, (Lines{"target = 0x00100800u; goto dispatch;"}));
    TranslationContext local;
    // A target among the function's own labels becomes a direct goto: 0xD106 holds 6, and
    // 0x00100004 + 12 is 0x00100010.
    local.labels = {0x00100010};
    std::string out;
    EXPECT_TRUE(translate_thumb(out, local, at, 0xD106, 0));
    EXPECT_EQ(split_lines(out), (Lines{"if (C_NE) {", "goto L_00100010;", "}"}));
}

TEST(TranslateThumb, ModuleCodeWritesModuleOffsets) {
    // Module cases give the address as an offset from the load address, which is known only at run
    // time.
    struct ModuleCase {
        std::uint16_t first, second;
        std::uint32_t address;
        Lines lines;
    };
    // The text has to add module_base wherever an address appears, in links, targets, literals and
    // interpreter calls alike. The arithmetic is done on offsets while translating: at 0x1002 the
    // literal is at 0x1004 + 4 = 0x1008. Rounding the offset instead of the final address relies
    // on module_base being a multiple of 4.
    const ModuleCase cases[] = {
        {0x4801, 0, 0x1002, {"ctx->r[0] = mem_read32(ctx, (module_base + 0x1008u));"}},
        {0xA002, 0, 0x1002, {"ctx->r[0] = (module_base + 0x100Cu);"}},
        {0x4479, 0, 0x10, {"ctx->r[1] = ctx->r[1] + (module_base + 0x14u);"}},
        {0x448F, 0, 0x10, {"target = ((module_base + 0x14u) + ctx->r[1]) & ~1u; goto dispatch;"}},
        {0x4798, 0, 0x1010,
         {"{ uint32_t v = ctx->r[3]; ctx->r[14] = (module_base + 0x1012u) | 1; ctx->thumb = v & 1; ctx->r[15] = v & "
          "(ctx->thumb ? ~1u : ~3u); }",
          "CALL_RETURNING(recomp_call, ((module_base + 0x1012u) | 1));"}},
        {0xDF28, 0, 0x20, {"SVC_TICK((module_base + 0x22u), 1u);"}},
        {0xE7FE, 0, 0x20, {"target = (module_base + 0x20u); goto dispatch;"}},
        {0xF000, 0xF87E, 0x0, {"ctx->r[14] = ((module_base + 0x4u) | 1); ctx->r[15] = (module_base + 0x100u);",
                                "CALL_RETURNING(recomp_call, ((module_base + 0x4u) | 1));"}},
        {0xDE00, 0, 0x8, {"INTERPRET((module_base + 0x8u), 0xDE00u);"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("0x{:04X}", c.first));
        EXPECT_EQ(translate(c.first, c.second, c.address, true).lines, c.lines);
    }
}

// Every case of the tables above as one function at consecutive addresses,
// with runs of immediate-offset accesses that span hoisting groups.
std::vector<std::uint16_t> table_halfwords() {
    // The order matters: neighbouring loads and stores off the same base are what lets hoisting
    // find a shared span. There is no BL or BLX prefix in the list, so no halfword depends on the
    // one after it.
    return {0x0008, 0x00C8, 0x0808, 0x1008, 0x1C08, 0x1B1A, 0x2000, 0x29FF, 0x3201, 0x4000, 0x4340, 0x43C8,
            0x4479, 0x45C8, 0x4680, 0x4798, 0x4801, 0x5088, 0x5E88,
            // loads and stores off r1, then off sp: runs that share spans
            0x6808, 0x684A, 0x688B, 0x7048, 0x7FC8, 0x87C8, 0x8863, 0x9500, 0x9901, 0x9AFF, 0x9502,
            0xA002, 0xA9FF, 0xB082, 0xB208, 0xBA08, 0xB510, 0xBC06, 0xC803, 0xC003, 0xC100, 0xBF00, 0xB600,
            0xDE00, 0xD0FE, 0xDF28, 0xBE01, 0x6811, 0x6851};
}

// Translates the halfwords as one function in one context, so the accesses add up in address
// order. A null plan is the first pass, which only collects; with a plan the translator can use
// the spans it names. text, when given, receives the lines of each instruction apart, which
// hoist_spans takes as input.
std::vector<MemAccess> translate_function(const std::vector<std::uint16_t>& halfwords, const HoistPlan* plan,
                                          std::vector<InstructionText>* text = nullptr) {
    TranslationContext context;
    if (plan) context.plan = *plan;
    for (std::size_t i = 0; i < halfwords.size(); ++i) {
        const auto address = at + 2 * static_cast<std::uint32_t>(i);
        std::string out;
        // The last halfword has no successor and gets 0, which is no BL or BLX suffix.
        translate_thumb(out, context, address, halfwords[i], i + 1 < halfwords.size() ? halfwords[i + 1] : 0);
        if (text) text->push_back({address, out});
    }
    return context.accesses;
}

TEST(TranslateThumb, BothPassesReportTheSameAccesses) {
    const auto halfwords = table_halfwords();
    std::vector<InstructionText> text;
    const auto first_pass = translate_function(halfwords, nullptr, &text);
    // The plan is made from the first pass's text and accesses and then handed to a second
    // translation of the same halfwords.
    const HoistPlan plan = hoist_spans({}, text, first_pass);
    // Without a slot the second pass would be the first one again, and comparing them would prove
    // nothing.
    ASSERT_FALSE(plan.slots.empty()) << "the runs off r1 and sp share spans";
    const auto second_pass = translate_function(halfwords, &plan);
    // Text read through a span must still report the same base, offset, size and direction, so
    // that the plan keeps describing the code it was made for.
    EXPECT_EQ(second_pass, first_pass);
    // The second pass reads and writes through the spans.
    TranslationContext context;
    // Translates once more to look at the text, since equal accesses alone would also pass if the
    // plan were ignored. Passing 0 as the second halfword changes nothing here, because no entry
    // is a prefix.
    context.plan = plan;
    std::string all;
    for (std::size_t i = 0; i < halfwords.size(); ++i)
        translate_thumb(all, context, at + 2 * static_cast<std::uint32_t>(i), halfwords[i], 0);
    EXPECT_NE(all.find("SPAN_READ32("), std::string::npos) << all;
    // One case at a time too.
    for (std::uint16_t half : halfwords) {
        // A lone instruction has no neighbours to share a span with, so this covers the small or
        // empty plans that the long run above would hide.
        std::vector<InstructionText> one;
        const auto accesses = translate_function({half}, nullptr, &one);
        const HoistPlan single = hoist_spans({}, one, accesses);
        EXPECT_EQ(translate_function({half}, &single), accesses) << std::hex << half;
    }
}

}  // namespace
}  // namespace vantrel::codegen
