// The function writer's text and the per-function pipeline: entry test,
// dispatch, blocks, the labels interpreted instructions add, and the cached
// body that keeps no guest register in the Context.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "probe_unit.h"
#include "testkit/c_compile.h"
#include "vantrel/codegen/function.h"
#include "vantrel/codegen/locals.h"

namespace vantrel_tests {
namespace {

using vantrel::CodeImage;
using vantrel::FunctionInfo;
using namespace vantrel::codegen;

// Guest address where most of the test images start. Expected strings spell it out as 00100000, so
// changing it means changing those strings too.
constexpr std::uint32_t at = 0x00100000;

// Puts offset zero bytes in front of the words, so word i sits at base + offset + 4 * i. Each word
// is stored low byte first: 0xE3A00001 becomes 01 00 A0 E3.
CodeImage arm_image(std::uint32_t base, std::uint32_t offset, std::initializer_list<std::uint32_t> words) {
    CodeImage image;
    image.base = base;
    image.code.resize(offset);
    for (std::uint32_t word : words)
        for (int k = 0; k < 4; ++k) image.code.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
    return image;
}

// Lists count addresses, step bytes apart, with the start as the only label. Tests that need more
// labels or a gap overwrite those fields afterwards. Thumb callers must pass step 2 along with the
// flag, because the flag does not change the spacing.
FunctionInfo function_of(std::uint32_t start, std::size_t count, bool thumb = false, std::uint32_t step = 4) {
    FunctionInfo function;
    for (std::size_t i = 0; i < count; ++i) function.instructions.push_back(start + step * static_cast<std::uint32_t>(i));
    function.labels = {start};
    function.thumb = thumb;
    return function;
}

// Runs one write_function pass with no line map. The labels are copied into the context first
// because the writer takes them from there. The entry is the first listed instruction, so the list
// must not be empty.
std::string written(const CodeImage& image, TranslationContext& context, const FunctionInfo& function,
                    std::size_t index = 0) {
    std::string out;
    context.labels = function.labels;
    write_function(out, image, context, function.instructions.front(), function, index, nullptr);
    return out;
}

// MOV r0, #1; ADD r0, r0, #2; BX lr. Cutting at the first instruction comment leaves the entry
// test, dispatch and block header to compare exactly. Index 2 must show up in recomp_starts[2] and
// recomp_stale[2], and the only label makes one block of all 3 instructions.
TEST(WriteFunction, AnArmFunctionOfThreeInstructions) {
    const CodeImage image = arm_image(at, 0, {0xE3A00001, 0xE2800002, 0xE12FFF1E});
    TranslationContext context;
    const std::string out = written(image, context, function_of(at, 3), 2);
    EXPECT_EQ(out.substr(0, out.find("    /* ")),
              "    uint32_t target = ctx->r[15], resume = 0;\n"
              "    if (LIKELY(target == recomp_starts[2])) goto L_00100000;\n"
              "    STALE_CHECK(recomp_stale[2])\n"
              "dispatch:\n"
              "    if (!ctx->thumb) switch (target) {\n"
              "    case 0x00100000u: goto L_00100000;\n"
              "    }\n"
              "    ctx->r[15] = target;\n"
              "    TAIL_CALL(recomp_call);\n"
              "    RETURNED_ELSEWHERE();\n"
              "L_00100000:\n"
              "    BLOCK(0x00100000u, 3);\n");
    EXPECT_NE(out.find("    /* 00100000 E3A00001 */\n"), std::string::npos);
    EXPECT_NE(out.find("    /* 00100008 E12FFF1E */\n    RETURN_TO_A(ctx->r[14]);\n    OUT_OF_BUDGET();\n"),
              std::string::npos);
    EXPECT_EQ(out.find("goto dispatch;"), std::string::npos);  // the return does not fall through
}

TEST(WriteFunction, AModuleFunction) {
    // With base 0 and 0x120 bytes of padding, the function's addresses are offsets from the
    // module's start, and the generated code adds module_base to them at run time.
    const CodeImage image = arm_image(0, 0x120, {0xE3A00001, 0xE12FFF1E});
    TranslationContext context;
    context.module = true;
    context.prefix = "m001_";
    const std::string out = written(image, context, function_of(0x120, 2), 5);
    EXPECT_EQ(out.substr(0, out.find("dispatch:")),
              "    const uint32_t module_base = m001_base;\n"
              "    uint32_t target = ctx->r[15], resume = 0;\n"
              "    if (LIKELY(target == (module_base + m001_recomp_starts[5]))) goto L_00000120;\n"
              "    STALE_CHECK(m001_recomp_stale[5])\n");
    // The base is subtracted from the target instead of being added to each case, since C case
    // labels must be constants and module_base is only known at run time.
    EXPECT_NE(out.find("    if (!ctx->thumb) switch (target - module_base) {\n    case 0x00000120u: goto L_00000120;\n"),
              std::string::npos);
    EXPECT_NE(out.find("    BLOCK((module_base + 0x120u), 2);\n"), std::string::npos);
}

// Labels at +0, +8 and +16 cut five instructions into blocks of 2, 2 and 1. Each label also needs
// its own case in the dispatch switch, or a jump arriving through dispatch could not reach it.
TEST(WriteFunction, BlocksRunToTheNextLabel) {
    const CodeImage image = arm_image(at, 0, {0xE3A00001, 0xE2800002, 0xE2800003, 0xE2800004, 0xE12FFF1E});
    TranslationContext context;
    FunctionInfo function = function_of(at, 5);
    function.labels = {at, at + 8, at + 16};
    const std::string out = written(image, context, function);
    EXPECT_NE(out.find("L_00100000:\n    BLOCK(0x00100000u, 2);\n"), std::string::npos);
    EXPECT_NE(out.find("L_00100008:\n    BLOCK(0x00100008u, 2);\n"), std::string::npos);
    EXPECT_NE(out.find("L_00100010:\n    BLOCK(0x00100010u, 1);\n"), std::string::npos);
    EXPECT_NE(out.find("    case 0x00100008u: goto L_00100008;\n"), std::string::npos);
}

TEST(WriteFunction, AThumbFunctionDispatchesOnThumb) {
    CodeImage image;
    image.base = at;
    image.code = {0x70, 0x47};  // BX lr
    TranslationContext context;
    // Step 2 matches the halfword size. The two bytes read back low byte first as 4770, printed
    // with four digits where an ARM word has eight.
    const std::string out = written(image, context, function_of(at, 1, true, 2));
    EXPECT_NE(out.find("    if (ctx->thumb) switch (target) {\n"), std::string::npos);
    EXPECT_NE(out.find("    /* 00100000 4770 */\n"), std::string::npos);
}

TEST(WriteFunction, FallingOffTheEndGoesThroughDispatch) {
    // BNE to itself as the last instruction: the condition may fail.
    const CodeImage image = arm_image(at, 0, {0x1AFFFFFE});
    TranslationContext context;
    const std::string out = written(image, context, function_of(at, 1));
    // The brace closes the condition. When it fails, control continues at at + 4, which has no
    // label in this function, so the address goes into target and through dispatch.
    EXPECT_NE(out.find("    }\n    target = 0x00100004u; goto dispatch;\n    OUT_OF_BUDGET();\n"), std::string::npos);
}

TEST(WriteFunction, AGapGoesThroughDispatch) {
    const CodeImage image = arm_image(at, 0, {0xE3A00001, 0xE3A00002, 0xE12FFF1E});
    TranslationContext context;
    FunctionInfo function = function_of(at, 3);
    // The image still holds a word at at + 4, but the function does not list it. After the first
    // instruction control must go to 0x00100004 through dispatch; running straight on into the
    // text for 0x00100008 would skip a guest instruction.
    function.instructions = {at, at + 8};
    const std::string out = written(image, context, function);
    EXPECT_NE(out.find("    target = 0x00100004u; goto dispatch;\n    /* 00100008 E12FFF1E */"), std::string::npos);
}

TEST(WriteFunction, WordsOutsideTheImageReadAsZero) {
    const CodeImage image = arm_image(at, 0, {0xE12FFF1E});
    TranslationContext context;
    // The function starts one word below the image, at 0x000FFFFC, so its first instruction has no
    // bytes behind it.
    FunctionInfo function = function_of(at - 4, 2);
    const std::string out = written(image, context, function);
    EXPECT_NE(out.find("    /* 000FFFFC 00000000 */\n"), std::string::npos);
}

// Each range is a start and end offset into out, with the end exclusive. The second range stops
// before the OUT_OF_BUDGET line that closes the function, as that line belongs to no instruction.
// The ranges touch here because no label or block header lies between the two instructions.
TEST(WriteFunction, LineMapCoversEachInstructionOnly) {
    const CodeImage image = arm_image(at, 0, {0xE3A00001, 0xE12FFF1E});
    TranslationContext context;
    FunctionInfo function = function_of(at, 2);
    context.labels = function.labels;
    std::string out;
    std::vector<LineRange> map;
    write_function(out, image, context, at, function, 0, &map);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].address, at);
    EXPECT_TRUE(out.substr(map[0].start, map[0].end - map[0].start).starts_with("    /* 00100000 E3A00001 */\n"));
    EXPECT_EQ(out.substr(map[1].start, map[1].end - map[1].start),
              "    /* 00100004 E12FFF1E */\n    RETURN_TO_A(ctx->r[14]);\n");
    EXPECT_EQ(map[0].end, map[1].start);
}

// Spans are keyed by instruction address, so both a missing plan and a plan with nothing at that
// address write no text. Offset 0 leaves the bare register, -8 becomes a subtraction of 0x8u, and
// the access kind picks the call and whether the pointer is const.
TEST(WriteSpanDecls, WritesThePlansDeclarationsAtTheirAddress) {
    TranslationContext context;
    std::string out;
    write_span_decls(out, context, at);
    EXPECT_EQ(out, "");
    context.plan = HoistPlan{};
    context.plan->spans[at] = {{"hs0_", 4, 0, 8, AccessKind::Read}, {"hs1_", 13, -8, 8, AccessKind::Write}};
    write_span_decls(out, context, at + 4);
    EXPECT_EQ(out, "");
    write_span_decls(out, context, at);
    EXPECT_EQ(out,
              "    const uint8_t *hs0_ = mem_read_span(ctx, ctx->r[4], 8u);\n"
              "    uint8_t *hs1_ = mem_write_span(ctx, ctx->r[13] - 0x8u, 8u);\n");
}

// The second word is BKPT, which is interpreted. A single write_function pass keeps the labels it
// was given, so at + 8 gets neither label nor case. emit_function adds that label and returns the
// enlarged set, and the one block of 4 becomes two blocks of 2.
TEST(EmitFunction, CodeAfterAnInterpretedInstructionStartsABlock) {
    const CodeImage image = arm_image(at, 0, {0xE3A00001, 0xE1200070, 0xE2800002, 0xE12FFF1E});
    TranslationContext context;
    const FunctionInfo function = function_of(at, 4);
    const std::string first = written(image, context, function);
    EXPECT_EQ(first.find("L_00100008:"), std::string::npos);
    EXPECT_EQ(first.find("case 0x00100008u"), std::string::npos);

    std::string unit;
    auto labels = emit_function(unit, image, context, at, function, 0, "f_00100000", {.caching = false});
    ASSERT_TRUE(labels.has_value());
    EXPECT_EQ(*labels, (std::set<std::uint32_t>{at, at + 8}));
    EXPECT_TRUE(unit.starts_with("uint32_t f_00100000(Context *ctx) {\n    STACK_CHECK();\n"));
    EXPECT_NE(unit.find("    case 0x00100008u: goto L_00100008;\n"), std::string::npos);
    EXPECT_NE(unit.find("    INTERPRET(0x00100004u, 0xE1200070u);\nL_00100008:\n    BLOCK(0x00100008u, 2);\n"),
              std::string::npos);
    EXPECT_NE(unit.find("L_00100000:\n    BLOCK(0x00100000u, 2);\n"), std::string::npos);
    EXPECT_TRUE(unit.ends_with("}\n" + std::string(restore_defaults()) + "\n"));
    // The same context went through written() and then emit_function, yet it ends with one
    // interpreted entry, so repeated passes must not pile up. None of the four instructions loads
    // or stores, hence no accesses.
    EXPECT_TRUE(context.interpreted.size() == 1 && context.accesses.empty());
}

// The loads read 4 bytes at r4 + 0 and r4 + 4, which merge into one span of 8. Both calls share a
// context and the hoisted one runs first, so a plan left over from it would show up in the plain
// text.
TEST(EmitFunction, HoistingOffGivesTheSecondPassNoPlan) {
    // Two VFP loads off r4: one span with hoisting, none without.
    const CodeImage image = arm_image(at, 0, {0xED940A00, 0xED940A01, 0xE12FFF1E});
    TranslationContext context;
    std::string hoisted, plain;
    ASSERT_TRUE(emit_function(hoisted, image, context, at, function_of(at, 3), 0, "f", {}).has_value());
    ASSERT_TRUE(emit_function(plain, image, context, at, function_of(at, 3), 0, "f", {.hoisting = false}).has_value());
    EXPECT_NE(hoisted.find("mem_read_span(ctx, reg4_, 8u)"), std::string::npos);
    EXPECT_EQ(plain.find("mem_read_span"), std::string::npos);
}

// Guest registers, flags, VFP words and fpscr only in the prologue and the
// #define lines once a body is cached.
void expect_no_context_forms(const std::string& unit) {
    // The flag entries are plain prefixes, so they match any Context member whose name begins with
    // that letter.
    static constexpr std::string_view forms[] = {"ctx->r[", "ctx->n", "ctx->z", "ctx->c",
                                                 "ctx->v", "ctx->vfp[", "*ctx->fpscr"};
    // The SYNC_OUT define marks the end of the prologue; checking starts on the line after it. The
    // unit should hold a single function, because only the first define is found and the scan ends
    // at the first closing brace.
    const auto prologue_end = unit.find("#define SYNC_OUT()");
    ASSERT_NE(prologue_end, std::string::npos);
    std::size_t pos = unit.find('\n', prologue_end) + 1;
    while (pos < unit.size()) {
        const auto end = unit.find('\n', pos);
        const std::string_view text(unit.data() + pos, end - pos);
        pos = end + 1;
        // Only a brace in the first column ends the function; indented ones close inner blocks.
        // Lines starting with # are skipped because the macros are where Context fields may still
        // be named.
        if (text == "}") break;
        if (text.starts_with("#")) continue;
        for (auto form : forms) EXPECT_EQ(text.find(form), std::string_view::npos) << form << " in: " << text;
    }
}

// Random instruction words of every ARM space, conditions included; random
// labels; functions that gcc must accept with the cached body.
TEST(EmitFunction, CachedBodiesOfRandomWordsKeepNothingInTheContext) {
    // The fixed seed gives the same words on every run, so a failure can be repeated.
    std::mt19937 random(35);
    // The generated entry tests index these arrays by function number, so their size of 8 must
    // keep up with the loop count.
    std::string unit = "#include \"recomp.h\"\nuint32_t recomp_starts[8];\nuint8_t recomp_stale[8];\n";
    for (std::size_t f = 0; f < 8; ++f) {
        CodeImage image;
        image.base = at;
        FunctionInfo function = function_of(at, 48);
        for (std::size_t i = 0; i < 48; ++i) {
            std::uint32_t word = random();
            // Even-numbered functions get a condition from 0 to 14, which keeps them out of the
            // unconditional space at 0xF. Odd-numbered ones keep the raw word, so that space is
            // covered too.
            if (f % 2 == 0) word = (word & 0x0FFFFFFF) | (random() % 15) << 28;
            for (int k = 0; k < 4; ++k) image.code.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
            if (random() % 5 == 0) function.labels.insert(at + 4 * static_cast<std::uint32_t>(i));
        }
        TranslationContext context;
        std::string text;
        // The default options are used here, and they must leave caching on for the check below to
        // hold. Each function has its own context and text, so nothing carries over from the one
        // before.
        auto labels = emit_function(text, image, context, at, function, f, fmt::format("f{}", f));
        ASSERT_TRUE(labels.has_value()) << labels.error().message;
        expect_no_context_forms(text);
        unit += text;
    }
    testkit::TempDir dir;
    testkit::CBuild build;
    // All eight functions are compiled as one file, so a macro that one of them left defined would
    // still be in force for the next.
    build.files = {recomp_header_file(), {"random.c", unit}};
    auto checked = testkit::check_c_syntax(dir, build);
    EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error());
}

}  // namespace
}  // namespace vantrel_tests
