// The register-caching line scanner: the forms it rewrites, the events it
// reports and what it leaves alone.
#include <gtest/gtest.h>

#include "vantrel/codegen/locals.h"

namespace vantrel_tests {
namespace {

using namespace vantrel::codegen;
using Kind = LocalEvent::Kind;

// Expected events are compared with == against the scanner's, so a read has to leave whole false
// and the label empty, just as the scanner does.
LocalEvent read(std::uint32_t id, bool conditional = false) { return {Kind::Read, id, false, conditional, {}}; }
// whole is true for a plain assignment, which replaces the old value, and false for an update such
// as += or ++ or for an address that is passed on. Those also report a read first, since the old
// value still matters.
LocalEvent write(std::uint32_t id, bool whole, bool conditional = false) {
    return {Kind::Write, id, whole, conditional, {}};
}
// Marks the end of a statement. In the table below, one comes from each semicolon outside a
// comment, even when the statement names no local.
LocalEvent boundary() { return {Kind::Boundary, 0, false, false, {}}; }
LocalEvent event(Kind kind, bool conditional = false) { return {kind, 0, false, conditional, {}}; }

// Starts from a fresh state, so a brace or condition left open by one text can't make the next one
// conditional. Tests about carrying over call scan_line with a state of their own.
LineScan scan(std::string_view text) {
    ScanState state;
    return scan_line(text, state);
}

// One input line with its whole rewritten text and its events in order. The indentation is part of
// the text.
struct ScanCase {
    const char* name;
    const char* line;
    const char* text;
    std::vector<LocalEvent> events;
};

class ScanLine : public ::testing::TestWithParam<ScanCase> {};

// Both comparisons are exact, so an extra, missing or reordered event fails just like a wrong
// rewrite.
TEST_P(ScanLine, RewritesTheFormsAndReportsTheEvents) {
    const ScanCase& c = GetParam();
    const LineScan result = scan(c.line);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.events, c.events);
}

// Ids are fixed numbers: r0 to r15 are 0 to 15, n, z, c and v are 16 to 19, VFP word k is 20 + k
// and the FPSCR is 52. Double d covers words 2d and 2d + 1, so vfp_d(ctx, 2) reads 24 and 25.
// Events follow the text rather than the evaluation: r3 = r3 + 1 gives its write before its read.
// The flags that a condition macro reads count as conditional too. A goto dispatch gets braces
// around its sync, so the pair remains one statement after an if.
INSTANTIATE_TEST_SUITE_P(
    Forms, ScanLine,
    ::testing::Values(
        ScanCase{"self_increment", "    ctx->r[3] = ctx->r[3] + 1;", "    reg3_ = reg3_ + 1;",
                 {write(3, true), read(3), boundary()}},
        ScanCase{"compound", "    ctx->r[2] += 4;", "    reg2_ += 4;", {read(2), write(2, false), boundary()}},
        ScanCase{"address_taken", "    f(&ctx->r[2]);", "    f(&reg2_);", {read(2), write(2, false), boundary()}},
        ScanCase{"logical_and_reads", "    x = a && ctx->r[2];", "    x = a && reg2_;", {read(2), boundary()}},
        ScanCase{"comparison_reads", "    x = ctx->r[2] == 1;", "    x = reg2_ == 1;", {read(2), boundary()}},
        ScanCase{"shift_update", "    ctx->r[7] <<= 1;", "    reg7_ <<= 1;", {read(7), write(7, false), boundary()}},
        ScanCase{"pre_increment", "    ++ctx->r[1];", "    ++reg1_;", {read(1), write(1, false), boundary()}},
        ScanCase{"flags", "    ctx->n = ctx->r[0] >> 31; ctx->z = ctx->c;",
                 "    flag_n_ = reg0_ >> 31; flag_z_ = flag_c_;",
                 {write(16, true), read(0), boundary(), write(17, true), read(18), boundary()}},
        ScanCase{"other_fields_stay", "    ctx->thumb = ctx->q | ctx->ge | ctx->nx;",
                 "    ctx->thumb = ctx->q | ctx->ge | ctx->nx;", {boundary()}},
        ScanCase{"vfp_word_and_fpscr", "    ctx->vfp[31] = *ctx->fpscr;", "    vfp31_ = fpscr_;",
                 {write(51, true), read(52), boundary()}},
        ScanCase{"fpscr_needs_its_end", "    x = *ctx->fpscrx;", "    x = *ctx->fpscrx;", {boundary()}},
        ScanCase{"vfp_reads", "    x = vfp_s(ctx, 5) + vfp_d(ctx, 2);", "    x = vfp_from_s(vfp5_) + vfp_from_d(vfp4_, vfp5_);",
                 {read(25), read(24), read(25), boundary()}},
        ScanCase{"vfp_set_s", "    vfp_set_s(ctx, 1, 2.0f);", "    vfp1_ = vfp_to_s(ctx, 2.0f);",
                 {read(52), write(21, true), boundary()}},
        ScanCase{"vfp_set_d", "    vfp_set_d(ctx, 3, x);", "    VFP_SET_D(vfp6_, vfp7_, x);",
                 {read(52), write(26, true), write(27, true), boundary()}},
        ScanCase{"vfp_compare", "    vfp_compare(ctx, a, b);", "    vfp_compare(ctx, a, b);",
                 {read(52), write(52, false), boundary()}},
        ScanCase{"vfp_vector", "    vfp_vector(ctx, 1, 2);", "    VFP_VECTOR(ctx, 1, 2);",
                 {event(Kind::Sync), boundary()}},
        ScanCase{"condition_macro", "    if (C_GT) ctx->r[0] = 1;", "    if ((!flag_z_ && flag_n_ == flag_v_)) reg0_ = 1;",
                 {read(17, true), read(16, true), read(19, true), write(0, true, true), boundary()}},
        ScanCase{"goto_dispatch", "        goto dispatch;", "        { SYNC_OUT(); goto dispatch; }",
                 {event(Kind::Dispatch), boundary()}},
        ScanCase{"macros", "    SVC(0x1u, 0x2u); RETURN_TO_A(x); JUMP_TO(y); BLOCK(0x1u, 2); OUT_OF_BUDGET();",
                 "    SVC(0x1u, 0x2u); RETURN_TO_A(x); JUMP_TO(y); BLOCK(0x1u, 2); OUT_OF_BUDGET();",
                 {event(Kind::Sync), boundary(), event(Kind::Exit), boundary(), event(Kind::Dispatch), boundary(),
                  event(Kind::Block), boundary(), boundary()}},
        ScanCase{"macro_names_are_whole_words", "    MY_SVC(x); SVCX(y); RETURNED_ELSEWHERE();",
                 "    MY_SVC(x); SVCX(y); RETURNED_ELSEWHERE();", {boundary(), boundary(), boundary()}},
        ScanCase{"comments_add_nothing", "    /* ctx->r[1] = ctx->n; SVC( */ ctx->r[2] = 0;",
                 "    /* ctx->r[1] = ctx->n; SVC( */ reg2_ = 0;", {write(2, true), boundary()}},
        ScanCase{"ternary_is_conditional", "    x = a ? ctx->r[1] : 0;", "    x = a ? reg1_ : 0;",
                 {read(1, true), boundary()}}),
    [](const auto& info) { return std::string(info.param.name); });

// Broken forms are copied as they are and name no local.
TEST(ScanLine, LeavesBrokenFormsUnchanged) {
    // These fail for different reasons: a missing bracket, an index that is no number, one past
    // the last register (r 16, VFP word 32, or double 16, which would need words 32 and 33), one
    // too large for 32 bits, and a comment that never closes.
    for (const char* line : {"    x = ctx->r[;", "    x = ctx->r[4;", "    x = vfp_s(ctx, x);", "    x = ctx->r[16];",
                             "    x = ctx->r[99999999999];", "    x = vfp_d(ctx, 16);", "    /* ctx->r[1] = 0;",
                             "    x = ctx->vfp[32];"}) {
        ScanState state;
        const LineScan result = scan_line(line, state);
        EXPECT_EQ(result.text, line);
        // used is a mask with one bit per local, so zero shows that no half-recognised form asked
        // for a local to be declared.
        EXPECT_EQ(state.used, 0u) << line;
        // Boundaries are still allowed, because the semicolon ends the statement whether or not
        // its contents were understood.
        for (const LocalEvent& e : result.events) EXPECT_EQ(e.kind, Kind::Boundary) << line;
    }
}

TEST(ScanLine, AGotoNamesItsLabel) {
    // Unlike goto dispatch, a jump to a block label keeps its text. The event carries the label
    // without the semicolon, and the second event is the boundary.
    const LineScan result = scan("    goto L_0010ABcd;");
    ASSERT_EQ(result.events.size(), 2u);
    EXPECT_EQ(result.events[0].kind, Kind::Goto);
    EXPECT_EQ(result.events[0].label, "L_0010ABcd");
    EXPECT_EQ(result.text, "    goto L_0010ABcd;");
}

TEST(ScanLine, FindsLabelLines) {
    // A label line may have spaces around it, but the name has to be unbroken and stand alone with
    // its colon. A goto mentions a label without defining one.
    EXPECT_EQ(scan("L_00100000:").label, "L_00100000");
    EXPECT_EQ(scan("  dispatch:  ").label, "dispatch");
    EXPECT_EQ(scan("L_0010 0000:").label, std::nullopt);
    EXPECT_EQ(scan("    goto L_00100000;").label, std::nullopt);
}

// An if without braces makes only its statement conditional; with a brace
// every line up to the closing one.
TEST(ScanLine, ConditionsCarryAcrossLines) {
    ScanState state;
    // The condition ends at the first semicolon: reading z (17) and writing r0 are conditional,
    // while writing r1 on the same line is not.
    const LineScan guarded = scan_line("    if (C_EQ) ctx->r[0] = 1; ctx->r[1] = 2;", state);
    EXPECT_EQ(guarded.events, (std::vector<LocalEvent>{read(17, true), write(0, true, true), boundary(),
                                                       write(1, true), boundary()}));
    // The open brace stays in state.nesting, so the lines that follow depend on this call and on
    // their order.
    EXPECT_TRUE(scan_line("    if (C_NE) {", state).events[0].conditional);
    EXPECT_EQ(scan_line("    ctx->r[2] = 3;", state).events[0], write(2, true, true));
    // The inner block has no condition of its own but inherits the outer one. The write is at
    // index 1 because the opening brace gives an event first.
    EXPECT_EQ(scan_line("    { ctx->r[3] = 4; }", state).events[1], write(3, true, true));
    scan_line("    }", state);
    EXPECT_EQ(scan_line("    ctx->r[4] = 5;", state).events[0], write(4, true));
    EXPECT_TRUE(state.nesting.empty());
    // used gathers over all the lines scanned with this state: bits 0 to 4 for r0 to r4 make 0x1F,
    // and both C_EQ and C_NE read z, bit 17.
    EXPECT_EQ(state.used, 0x1F | local_bit(17));
    // A stray closing brace pops nothing.
    scan_line("    }", state);
    EXPECT_TRUE(state.nesting.empty());
}

TEST(ScanBody, SplitsAtLineEndsWithOneState) {
    // The carriage return is dropped with the line end, and the final newline adds no empty fifth
    // line. The condition opened on the second line has to reach the third, which works only
    // because one state serves the whole body.
    const BodyScan body = scan_body("    ctx->r[1] = 0;\r\n    if (C_CS) {\n    ctx->r[2] = 0;\n    }\n");
    ASSERT_EQ(body.lines.size(), 4u);
    EXPECT_EQ(body.lines[0].text, "    reg1_ = 0;");
    EXPECT_TRUE(body.lines[2].events[0].conditional);
    // Bit 18 comes from C_CS, which reads the carry flag.
    EXPECT_EQ(body.used, local_bit(1) | local_bit(2) | local_bit(18));
}

TEST(ScanHelpers, ClassifyMatchAndHexRuns) {
    // The two offsets bound the name, the end being exclusive. The result is 0 for a read, 1 for a
    // plain write and 2 for both. The operators on either side decide it: == must not pass for an
    // assignment, nor && for taking an address, and spaces in between change nothing.
    EXPECT_EQ(classify_access("a = b", 0, 1), 1);
    EXPECT_EQ(classify_access("a == b", 0, 1), 0);
    EXPECT_EQ(classify_access("a   ^= b", 0, 1), 2);
    EXPECT_EQ(classify_access("x = a--", 4, 5), 2);
    EXPECT_EQ(classify_access("x = --a", 6, 7), 2);
    EXPECT_EQ(classify_access("x = & a", 6, 7), 2);
    EXPECT_EQ(classify_access("x = y&&a", 7, 8), 0);
    EXPECT_EQ(classify_access("a", 0, 1), 0);

    // The second number is the length of the whole match: 7 characters of prefix, 2 digits and the
    // bracket make 10.
    EXPECT_EQ(match_numbered("ctx->r[12] = 0", "ctx->r[", "]"), (NumberedMatch{12, 10}));
    EXPECT_EQ(match_numbered("ctx->r[4294967295]", "ctx->r[", "]"), (NumberedMatch{4294967295u, 18}));
    // One more than the largest 32-bit value is refused instead of wrapping to index 0.
    EXPECT_EQ(match_numbered("ctx->r[4294967296]", "ctx->r[", "]"), std::nullopt);
    EXPECT_EQ(match_numbered("ctx->r[]", "ctx->r[", "]"), std::nullopt);
    EXPECT_EQ(match_numbered("ctx->r[1", "ctx->r[", "]"), std::nullopt);
    EXPECT_EQ(match_numbered("ctx->q[1]", "ctx->r[", "]"), std::nullopt);

    EXPECT_EQ(hex_digits_len(""), 0u);
    // Counting stops at the first character that is no hex digit, and both letter cases count.
    EXPECT_EQ(hex_digits_len("0010ABcd;"), 8u);
    EXPECT_EQ(hex_digits_len("g1"), 0u);
    EXPECT_EQ(hex_digits_len("fF9"), 3u);
}

TEST(DescribeLocal, NamesTypesAndContextForms) {
    // Checks the ids at the ends of the ranges, where a shifted number would show first. Flags are
    // bytes, the rest 32-bit words, and the FPSCR's context form has a star because the context
    // holds a pointer to it.
    EXPECT_EQ(describe_local(0), (LocalDescription{"reg0_", "uint32_t", "ctx->r[0]"}));
    EXPECT_EQ(describe_local(15), (LocalDescription{"reg15_", "uint32_t", "ctx->r[15]"}));
    EXPECT_EQ(describe_local(16), (LocalDescription{"flag_n_", "uint8_t", "ctx->n"}));
    EXPECT_EQ(describe_local(19), (LocalDescription{"flag_v_", "uint8_t", "ctx->v"}));
    EXPECT_EQ(describe_local(20), (LocalDescription{"vfp0_", "uint32_t", "ctx->vfp[0]"}));
    EXPECT_EQ(describe_local(51), (LocalDescription{"vfp31_", "uint32_t", "ctx->vfp[31]"}));
    EXPECT_EQ(describe_local(52), (LocalDescription{"fpscr_", "uint32_t", "*ctx->fpscr"}));
}

}  // namespace
}  // namespace vantrel_tests
