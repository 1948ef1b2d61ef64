// Address texts, labels, the call and branch emitters, multi-word transfers
// and the code ranges of a function.
#include <gtest/gtest.h>

#include "vantrel/codegen/context.h"
#include "vantrel/codegen/text.h"

namespace vantrel::codegen {
namespace {

// Splits emitted text at its line ends and drops them, so "a;\nb;\n" gives {"a;", "b;"}. Empty
// text gives no lines, so a caller that takes back() or an index needs output first.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < out.size()) {
        auto end = out.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "every line ends with a line end";
        // A missing last line end has already failed the test; without this, npos + 1 would wrap
        // to 0 and the loop would start again for ever.
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

using Lines = std::vector<std::string>;

// hex8 pads to eight digits and hex does not pad. line appends, indents by four spaces and fills
// in the format arguments, if there are any.
TEST(TextHelpers, WriteUpperCaseHexadecimalAndIndentedLines) {
    EXPECT_EQ(hex8(0x1A4), "000001A4");
    EXPECT_EQ(hex8(0xFFFFFFFF), "FFFFFFFF");
    EXPECT_EQ(hex(0x1A4), "1A4");
    EXPECT_EQ(hex(0), "0");
    EXPECT_EQ(hex(0x80000000ull), "80000000");
    std::string out;
    line(out, "a;");
    line(out, "b = {};", 3);
    EXPECT_EQ(out, "    a;\n    b = 3;\n");
}

// Module addresses are offsets, so their text adds module_base when the generated code runs.
TEST(AddressTexts, ExecutableAndModuleForms) {
    TranslationContext executable, module;
    module.module = true;
    EXPECT_EQ(address_text(executable, 0x00100008), "0x00100008u");
    EXPECT_EQ(address_text(module, 0x1A4), "(module_base + 0x1A4u)");
    EXPECT_EQ(address_text(module, 0), "(module_base + 0x0u)");
    // An odd code address means Thumb: 0x0010000D is written as the even 0x0010000C with the bit
    // put back by "| 1".
    EXPECT_EQ(code_address_text(executable, 0x0010000D), "(0x0010000Cu | 1)");
    EXPECT_EQ(code_address_text(executable, 0x0010000C), "0x0010000Cu");
    EXPECT_EQ(code_address_text(module, 0x1A5), "((module_base + 0x1A4u) | 1)");
    // Labels are C identifiers inside one function, so they carry no module_base and look the same
    // in both forms.
    EXPECT_EQ(label_name(0x00100020), "L_00100020");
    EXPECT_EQ(label_name(0x1A4), "L_000001A4");
}

// The return address 0x00100014 is even, so the caller is ARM; the last argument, 1, is the
// target's state. As the two differ, a line that sets thumb comes before the call.
TEST(EmitCall, ArmBlxToThumbSwitchesStateAndCallsByName) {
    // Names are keyed by address with the state in bit 0, so Thumb code at 0x00200000 is found
    // under 0x00200001.
    NameMap names = {{0x00200001, "t_00200000"}};
    TranslationContext context;
    context.names = &names;
    std::string out;
    EXPECT_TRUE(emit_call(out, context, 0x00100014, 0x00200000, 1));
    EXPECT_EQ(lines_of(out), (Lines{"    ctx->r[14] = 0x00100014u; ctx->r[15] = 0x00200000u;", "    ctx->thumb = 1;",
                                    "    CALL_RETURNING(t_00200000, 0x00100014u);"}));

    // The ARM function of the same address is not the Thumb one: the host looks it up.
    NameMap arm_only = {{0x00200000, "f_00200000"}};
    context.names = &arm_only;
    out.clear();
    emit_call(out, context, 0x00100014, 0x00200000, 1);
    EXPECT_EQ(lines_of(out).back(), "    CALL_RETURNING(recomp_call, 0x00100014u);");
    // Having no name map at all is allowed and ends in the same recomp_call as a name that is not
    // found.
    context.names = nullptr;
    out.clear();
    emit_call(out, context, 0x00100014, 0x00200000, 1);
    EXPECT_EQ(lines_of(out).back(), "    CALL_RETURNING(recomp_call, 0x00100014u);");
}

// The odd return address 0x0010000D marks a Thumb caller. The target state is 1 too, so no thumb
// line is written and the output is two lines, not three.
TEST(EmitCall, ThumbBlKeepsStateAndLinksWithTheThumbBit) {
    TranslationContext context;
    std::string out;
    emit_call(out, context, 0x0010000D, 0x00100100, 1);
    EXPECT_EQ(lines_of(out), (Lines{"    ctx->r[14] = (0x0010000Cu | 1); ctx->r[15] = 0x00100100u;",
                                    "    CALL_RETURNING(recomp_call, (0x0010000Cu | 1));"}));
    // Thumb BLX to ARM: state 0 from a Thumb caller
    out.clear();
    emit_call(out, context, 0x0010000D, 0x00100200, 0);
    // Index 1 is the state switch, between the line that sets the registers and the call.
    EXPECT_EQ(lines_of(out)[1], "    ctx->thumb = 0;");
}

// Both the link value and the target get module_base, and only the link value carries the Thumb
// bit.
TEST(EmitCall, ModuleAddressesAreOffsets) {
    TranslationContext context;
    context.module = true;
    std::string out;
    emit_call(out, context, 0x1A5, 0x400, 1);
    EXPECT_EQ(lines_of(out), (Lines{"    ctx->r[14] = ((module_base + 0x1A4u) | 1); ctx->r[15] = (module_base + 0x400u);",
                                    "    CALL_RETURNING(recomp_call, ((module_base + 0x1A4u) | 1));"}));
}

// A label in the function wins, then a name found by address and state, and dispatch takes the
// rest. Only the named call sets r15 itself; dispatch gets the address in target.
TEST(EmitBranch, LabelThenNamedFunctionThenDispatch) {
    NameMap names = {{0x00100400, "f_00100400"}, {0x00100501, "t_00100500"}};
    TranslationContext context;
    context.labels = {0x00100000, 0x00100020};
    context.names = &names;
    struct Case {
        std::uint32_t target, state;
        const char* line;
    };
    const Case cases[] = {
        {0x00100020, 0, "    goto L_00100020;"},
        {0x00100400, 0, "    ctx->r[15] = 0x00100400u; TAIL_CALL(f_00100400);"},
        {0x00100500, 1, "    ctx->r[15] = 0x00100500u; TAIL_CALL(t_00100500);"},
        {0x00100500, 0, "    target = 0x00100500u; goto dispatch;"},  // the name is Thumb code's
        {0x00100024, 0, "    target = 0x00100024u; goto dispatch;"},  // inside, but no label
    };
    for (const auto& c : cases) {
        std::string out;
        // A branch returns false in all these cases, where emit_call returned true above.
        EXPECT_FALSE(emit_branch(out, context, c.target, c.state));
        // Comparing the whole text also proves that nothing else is written before or after the
        // one line.
        EXPECT_EQ(out, std::string(c.line) + "\n");
    }
}

// A single word goes straight through mem_read32 or mem_write32 at p, with no span and no fallback
// branch.
TEST(WriteSpanAccess, OneRegisterIsASingleAccess) {
    std::string out;
    std::vector<std::string> one = {"ctx->r[4]"};
    write_span_access(out, Transfer::Load, one);
    EXPECT_EQ(out, "    ctx->r[4] = mem_read32(ctx, p);\n");
    out.clear();
    write_span_access(out, Transfer::Store, one);
    EXPECT_EQ(out, "    mem_write32(ctx, p, ctx->r[4]);\n");
}

// The span covers four bytes per register, 8 for two and 12 for three. When the host gives no
// span, the else branch moves the same words one by one, so both branches must keep the same
// offsets.
TEST(WriteSpanAccess, SeveralRegistersShareOneSpan) {
    std::vector<std::string> registers = {"ctx->r[4]", "ctx->r[14]"};
    std::string out;
    write_span_access(out, Transfer::Store, registers);
    // Offsets follow the place in the list, not the register number: r14 is second and so lies at
    // 4. The last line closes both the if and the block that holds span.
    EXPECT_EQ(lines_of(out), (Lines{"    { uint8_t *span = mem_write_span(ctx, p, 8u);", "    if (LIKELY(span)) {",
                                    "    store32(span + 0, ctx->r[4]);", "    store32(span + 4, ctx->r[14]);",
                                    "    } else {", "    mem_write32(ctx, p + 0u, ctx->r[4]);",
                                    "    mem_write32(ctx, p + 4u, ctx->r[14]);", "    } }"}));
    registers.push_back("ctx->r[15]");
    out.clear();
    write_span_access(out, Transfer::Load, registers);
    EXPECT_EQ(lines_of(out), (Lines{"    { const uint8_t *span = mem_read_span(ctx, p, 12u);", "    if (LIKELY(span)) {",
                                    "    ctx->r[4] = load32(span + 0);", "    ctx->r[14] = load32(span + 4);",
                                    "    ctx->r[15] = load32(span + 8);", "    } else {",
                                    "    ctx->r[4] = mem_read32(ctx, p + 0u);",
                                    "    ctx->r[14] = mem_read32(ctx, p + 4u);",
                                    "    ctx->r[15] = mem_read32(ctx, p + 8u);", "    } }"}));
}

// Little-endian halfwords from `base`.
CodeImage thumb_image(std::uint32_t base, std::vector<std::uint16_t> halfwords) {
    CodeImage image;
    image.base = base;
    for (auto h : halfwords) {
        // The low byte goes first: 0xF802 is stored as 02, F8.
        image.code.push_back(static_cast<std::uint8_t>(h));
        image.code.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    return image;
}

// Spans are half-open, and the next instruction joins the current span only if it starts where
// that one ends.
TEST(DecodeInstructionList, MergesTouchingRangesAndSizesThumbPairs) {
    // 0x100: movs; 0x102: bl (pair); 0x106: movs; 0x10A: movs (a gap at 0x108)
    CodeImage image = thumb_image(0x100, {0x2000, 0xF000, 0xF802, 0x2001, 0x2002, 0x2003, 0xF7FF});
    FunctionInfo function;
    function.thumb = true;
    function.instructions = {0x100, 0x102, 0x106, 0x10A};
    // 0x100 + 2 reaches 0x102, the pair's 4 bytes reach 0x106 and 2 more reach 0x108. The image
    // has a halfword at 0x108, but the list does not name it, so 0x10A opens a new span.
    EXPECT_EQ(decode_instruction_list(image, function), (std::vector<CodeSpan>{{0x100, 0x108}, {0x10A, 0x10C}}));

    // A first half of BL as the image's last halfword has no second: 2 bytes.
    function.instructions = {0x10C};
    EXPECT_EQ(decode_instruction_list(image, function), (std::vector<CodeSpan>{{0x10C, 0x10E}}));
    // Outside the image everything reads as 0 (an ordinary 2-byte instruction).
    function.instructions = {0x200};
    EXPECT_EQ(decode_instruction_list(image, function), (std::vector<CodeSpan>{{0x200, 0x202}}));

    // thumb is left unset, so each instruction takes 4 bytes whatever the image holds. The last
    // span ends at 0x110 although the image ends at 0x10E: spans are not cut to the image.
    FunctionInfo arm;
    arm.instructions = {0x100, 0x104, 0x10C};
    EXPECT_EQ(decode_instruction_list(image, arm), (std::vector<CodeSpan>{{0x100, 0x108}, {0x10C, 0x110}}));
}

TEST(CollectCodeSpans, OneListPerFunctionInStartOrder) {
    // 32 halfwords cover 0x100 to 0x140, so both functions lie inside the image.
    CodeImage image = thumb_image(0x100, std::vector<std::uint16_t>(32, 0x2000));
    EXPECT_TRUE(collect_code_spans({}, image).empty());
    std::map<std::uint32_t, FunctionInfo> functions;
    // Added out of order on purpose: the map sorts by start, so 0x100 must still come first in the
    // result.
    functions[0x120].instructions = {0x120, 0x124};
    functions[0x100].instructions = {0x100, 0x104, 0x108};
    auto spans = collect_code_spans(functions, image);
    // An ASSERT, since the lines below index both lists.
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0], (std::vector<CodeSpan>{{0x100, 0x10C}}));
    // Two ARM instructions from 0x120 end at 0x128, in a list of their own.
    EXPECT_EQ(spans[1], (std::vector<CodeSpan>{{0x120, 0x128}}));
}

}  // namespace
}  // namespace vantrel::codegen
