// Span hoisting: the plan from a first pass's text and accesses, the span
// slots the second pass sees, and the texts of spans and span accesses.
#include <gtest/gtest.h>

#include <limits>

#include "vantrel/codegen/context.h"
#include "vantrel/codegen/hoist.h"

namespace vantrel::codegen {

// googletest finds PrintTo by argument-dependent lookup, so these overloads stay in the namespace
// of the types they print and not in the unnamed one below.
void PrintTo(const SpanDecl& d, std::ostream* os) {
    *os << "{" << d.name << " r" << d.base << " start " << d.start << " length " << d.length << " kind "
        << static_cast<int>(d.kind) << "}";
}
void PrintTo(const SpanSlot& s, std::ostream* os) { *os << "{" << s.name << " +" << s.delta << "}"; }
// The switch back to std::dec matters: without it the base, the offset and the size would be
// printed in hexadecimal as well.
void PrintTo(const MemAccess& a, std::ostream* os) {
    *os << "{0x" << std::hex << a.address << std::dec << " r" << a.base << " " << a.offset << " size " << a.size
        << " kind " << static_cast<int>(a.kind) << "}";
}

namespace {

constexpr auto R = AccessKind::Read;
constexpr auto W = AccessKind::Write;

// One instruction per address: its text and its accesses.
struct Step {
    std::uint32_t address;
    std::string text;
    // May stay empty, for an instruction that matters only through its text. An access carries its
    // own address, which has to repeat the step's.
    std::vector<MemAccess> accesses = {};
};

// Flattens the steps into the two lists hoist_spans takes. Order is kept in both, because an
// access is later looked up by its position within its instruction. A step without text still gets
// an entry.
HoistPlan plan_of(const std::vector<Step>& steps, const std::set<std::uint32_t>& labels = {}) {
    std::vector<InstructionText> text;
    std::vector<MemAccess> accesses;
    for (const auto& step : steps) {
        text.push_back({step.address, step.text});
        accesses.insert(accesses.end(), step.accesses.begin(), step.accesses.end());
    }
    return hoist_spans(labels, text, accesses);
}

// The size defaults to a word, as most cases need no other; the byte and halfword cases pass
// theirs.
MemAccess load(std::uint32_t address, std::uint32_t base, std::int32_t offset, std::uint32_t size = 4) {
    return {address, base, offset, size, R};
}
MemAccess store(std::uint32_t address, std::uint32_t base, std::int32_t offset, std::uint32_t size = 4) {
    return {address, base, offset, size, W};
}

// Loads off r4 at the given offsets, one instruction each from 0x100, with
// `between` as the text of an instruction placed after the first.
std::vector<Step> loads_off_r4(std::vector<std::int32_t> offsets, std::string between = "") {
    std::vector<Step> steps;
    std::uint32_t address = 0x100;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // The text is the same whatever the offset, as the offsets reach the plan through the
        // accesses. It writes r0 and only reads r4, so a load never ends the r4 group by itself.
        steps.push_back({address, "    ctx->r[0] = mem_read32(ctx, ctx->r[4]);\n", {load(address, 4, offsets[i])}});
        address += 4;
        // The extra instruction takes an address of its own and moves the later loads up: with
        // offsets 0 and 4 the second load is then at 0x108, not 0x104.
        if (i == 0 && !between.empty()) {
            steps.push_back({address, between});
            address += 4;
        }
    }
    return steps;
}

TEST(HoistSpans, TwoLoadsShareOneSpan) {
    auto plan = plan_of(loads_off_r4({0, 4}));
    ASSERT_EQ(plan.spans.size(), 1u);
    // The fields are name, base register, start, length and kind: words at 0 and 4 cover bytes 0
    // to 8 off r4.
    EXPECT_EQ(plan.spans.at(0x100), (std::vector<SpanDecl>{{"hs0_", 4, 0, 8, R}}));
    // Slots are keyed by instruction address and the access's ordinal within it. The delta is the
    // access's offset less the span's start.
    EXPECT_EQ(plan.slots.at({0x100, 0}), (SpanSlot{"hs0_", 0}));
    EXPECT_EQ(plan.slots.at({0x104, 0}), (SpanSlot{"hs0_", 4}));
}

struct EdgeCase {
    const char* name;
    std::vector<Step> steps;
    std::set<std::uint32_t> labels;
    std::vector<SpanDecl> spans_at_first;  // declared at the first instruction
    // Counted over the whole plan, so an access that should have stayed ordinary shows up as one
    // too many.
    std::size_t slots;
};

TEST(HoistSpans, EdgeCases) {
    // A span needs two accesses of one kind. That is why a barrier between two loads leaves an
    // empty plan: one load remains on each side. At the limit, 508 + 4 = 512 still fits, while 509
    // + 4 = 513 does not, so the load at 509 is left alone and gets no slot.
    const EdgeCase cases[] = {
        {"a load and a store: each kind needs two", {{0x100, "", {load(0x100, 4, 0)}}, {0x104, "", {store(0x104, 4, 4)}}},
         {}, {}, 0},
        {"0, 4 and 508 fit in 512 bytes", loads_off_r4({0, 4, 508}), {}, {{"hs0_", 4, 0, 512, R}}, 3},
        {"509 would end past 512", loads_off_r4({0, 4, 509}), {}, {{"hs0_", 4, 0, 8, R}}, 2},
        {"below the base", {{0x100, "", {load(0x100, 13, -8)}}, {0x104, "", {load(0x104, 13, -4)}}}, {},
         {{"hs0_", 13, -8, 8, R}}, 2},
        {"an entry label ends the group", loads_off_r4({0, 4}), {0x104}, {}, 0},
        {"a label at the first instruction does not", loads_off_r4({0, 4}), {0x100}, {{"hs0_", 4, 0, 8, R}}, 2},
        {"+= on the base ends it", loads_off_r4({0, 4}, "    ctx->r[4] += 8;\n"), {}, {}, 0},
        {"its address taken ends it", loads_off_r4({0, 4}, "    f(&ctx->r[4]);\n"), {}, {}, 0},
        {"&& is a logical and", loads_off_r4({0, 4}, "    if (x && ctx->r[4]) y();\n"), {}, {{"hs0_", 4, 0, 8, R}}, 2},
        {"== is a read", loads_off_r4({0, 4}, "    if (ctx->r[4] == 0) goto L_00100200;\n"), {},
         {{"hs0_", 4, 0, 8, R}}, 2},
        {"another register's write does not", loads_off_r4({0, 4}, "    ctx->r[5] = 1;\n"), {}, {{"hs0_", 4, 0, 8, R}}, 2},
        {"TAIL_CALL( ends every group", loads_off_r4({0, 4}, "    ctx->r[15] = 0x1u; TAIL_CALL(f_1);\n"), {}, {}, 0},
        {"SYNC_OUT ends every group", loads_off_r4({0, 4}, "    SYNC_OUT();\n"), {}, {}, 0},
        {"vfp_vector( is none of the barriers", loads_off_r4({0, 4}, "    vfp_vector(ctx, 6, 0, 8, 9, 10);\n"), {},
         {{"hs0_", 4, 0, 8, R}}, 2},
        {"INTERPRET( ends every group", loads_off_r4({0, 4}, "    INTERPRET(0x00100104u, 0xE1200070u);\n"), {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_of(c.steps, c.labels);
        auto found = plan.spans.find(c.steps.front().address);
        // An empty expectation means no span anywhere in the plan, not just none at the first
        // instruction.
        if (c.spans_at_first.empty()) {
            EXPECT_TRUE(plan.spans.empty());
        } else {
            // Fatal, because the next line dereferences the iterator.
            ASSERT_NE(found, plan.spans.end());
            EXPECT_EQ(found->second, c.spans_at_first);
        }
        EXPECT_EQ(plan.slots.size(), c.slots);
    }
}

TEST(HoistSpans, BarrierInstructionsAccessesJoinNoGroup) {
    // The call's own access stays ordinary, and the two around it do not meet.
    auto plan = plan_of({{0x100, "", {load(0x100, 4, 0)}},
                         {0x104, "    CALL_RETURNING(f, 0x108u);\n", {load(0x104, 4, 4)}},
                         {0x108, "", {load(0x108, 4, 8)}}});
    EXPECT_TRUE(plan.empty());
}

TEST(HoistSpans, LoadIntoItsOwnBaseEndsTheGroupAfterIt) {
    // ldr r4, [r4]; ldr r0, [r4, #4]; ldr r1, [r4, #8]: the second and third
    // form a new group opened at the second.
    auto plan = plan_of({{0x100, "    ctx->r[4] = mem_read32(ctx, ctx->r[4]);\n", {load(0x100, 4, 0)}},
                         {0x104, "    ctx->r[0] = x;\n", {load(0x104, 4, 4)}},
                         {0x108, "    ctx->r[1] = x;\n", {load(0x108, 4, 8)}}});
    ASSERT_EQ(plan.spans.size(), 1u);
    // The load at 0x100 used the old r4, so it cannot share a pointer with the later two. Their
    // span starts at 4 and ends at 8 + 4 = 12, and the word at offset 8 has delta 8 - 4 = 4.
    EXPECT_EQ(plan.spans.at(0x104), (std::vector<SpanDecl>{{"hs0_", 4, 4, 8, R}}));
    EXPECT_FALSE(plan.slots.contains({0x100, 0}));
    EXPECT_EQ(plan.slots.at({0x108, 0}), (SpanSlot{"hs0_", 4}));
}

TEST(HoistSpans, EqualOffsetsKeepTheirFirstPassOrder) {
    // A byte and a word at the same offset: the stable sort keeps the byte
    // first, so the cluster's end grows from the byte's to the word's.
    auto plan = plan_of({{0x100, "", {load(0x100, 4, 8, 1), load(0x100, 4, 8, 4)}}, {0x104, "", {load(0x104, 4, 0, 2)}}});
    // Sorted by offset, the accesses end at 2, 9 and 12. The span runs from 0 to the furthest end,
    // with the unused bytes between 2 and 8 included.
    EXPECT_EQ(plan.spans.at(0x100), (std::vector<SpanDecl>{{"hs0_", 4, 0, 12, R}}));
    EXPECT_EQ(plan.slots.at({0x100, 0}), (SpanSlot{"hs0_", 8}));
    EXPECT_EQ(plan.slots.at({0x100, 1}), (SpanSlot{"hs0_", 8}));
    EXPECT_EQ(plan.slots.at({0x104, 0}), (SpanSlot{"hs0_", 0}));
}

TEST(HoistSpans, DeclarationsOrderedByGroupThenKindThenStart) {
    // One instruction opens groups for r4 and r5; r4 has two read clusters
    // (0..8 and 1000..1008) and a write span, r5 one read span.
    auto plan = plan_of({{0x100, "", {load(0x100, 4, 1000), store(0x100, 4, 0), load(0x100, 5, 0)}},
                         {0x104, "", {load(0x104, 4, 1004), store(0x104, 4, 4), load(0x104, 5, 4)}},
                         {0x108, "", {load(0x108, 4, 0), load(0x108, 4, 4)}}});
    // Names are numbered in the order of declaration. The loads at 1000 and 1004 would end past
    // 512 bytes from offset 0, so they get a span of their own, and reads and writes off the same
    // base are never mixed.
    EXPECT_EQ(plan.spans.at(0x100), (std::vector<SpanDecl>{{"hs0_", 4, 0, 8, R},
                                                           {"hs1_", 4, 1000, 8, R},
                                                           {"hs2_", 4, 0, 8, W},
                                                           {"hs3_", 5, 0, 8, R}}));
    EXPECT_EQ(plan.slots.at({0x108, 1}), (SpanSlot{"hs0_", 4}));
    // Ordinals count loads and stores of an instruction together: the store is the second access
    // at 0x104, hence 1.
    EXPECT_EQ(plan.slots.at({0x104, 1}), (SpanSlot{"hs2_", 4}));
}

TEST(HoistSpans, NoRunGivesAnEmptyPlanAndTheSameInputTheSamePlan) {
    EXPECT_TRUE(plan_of({}).empty());
    EXPECT_TRUE(plan_of(loads_off_r4({0})).empty());
    // The offsets are out of order and fall into two clusters, 0 to 16 and 600 to 608, so that the
    // comparison covers sorting and splitting as well.
    auto steps = loads_off_r4({0, 4, 600, 604, 12});
    EXPECT_EQ(plan_of(steps), plan_of(steps));
}

TEST(HoistSpans, OffsetsAtTheI32ExtremesDoNotOverflow) {
    constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t highest = std::numeric_limits<std::int32_t>::max();
    // Sorted: lowest, lowest + 4 (one span), then highest - 3 and highest,
    // which overlap and end at INT32_MAX + 4, past 32 signed bits: 7 bytes.
    auto plan = plan_of({{0x100, "", {load(0x100, 4, highest - 3), load(0x100, 4, lowest)}},
                         {0x104, "", {load(0x104, 4, highest), load(0x104, 4, lowest + 4)}}});
    const auto& decls = plan.spans.at(0x100);
    EXPECT_EQ(decls, (std::vector<SpanDecl>{{"hs0_", 4, lowest, 8, R}, {"hs1_", 4, highest - 3, 7, R}}));
    // The first access at 0x104 is the one at the highest offset, 3 bytes after the span's start
    // at highest - 3.
    EXPECT_EQ(plan.slots.at({0x104, 0}), (SpanSlot{"hs1_", 3}));
    // The check above does not stop the test, so the size is asserted before the elements are
    // indexed.
    ASSERT_EQ(decls.size(), 2u);
    // The magnitude of the lowest offset, 0x80000000, does not fit a signed 32-bit value, so the
    // text subtracts it as an unsigned constant.
    EXPECT_EQ(format_span_decl(decls[0]), "    const uint8_t *hs0_ = mem_read_span(ctx, ctx->r[4] - 0x80000000u, 8u);");
    EXPECT_EQ(format_span_decl(decls[1]), "    const uint8_t *hs1_ = mem_read_span(ctx, ctx->r[4] + 0x7FFFFFFCu, 7u);");
    // The two ends of the range are never one cluster.
    auto apart = plan_of({{0x100, "", {load(0x100, 4, lowest), load(0x100, 4, highest)}}});
    // The two offsets are 2^32 - 1 apart. In 32-bit arithmetic that distance would wrap to -1 and
    // look near.
    EXPECT_TRUE(apart.empty());
}

TEST(RegistersWritten, ByTheFormsGeneratedCodeUses) {
    struct Case {
        const char* text;
        std::set<std::uint32_t> written;
    };
    // The search is textual, so operators that look alike have to be told apart: "=" from "==",
    // "<<=" from "<=", and a single "&" from "&&". A number counts if it fits 32 unsigned bits,
    // whether or not such a register exists: 4294967295 is reported and 4294967296 is not. An
    // index that is cut short or is not a number gives nothing.
    const Case cases[] = {
        {"ctx->r[4] = 1;", {4}},
        {"ctx->r[4]=1;", {4}},
        {"ctx->r[4] == 0", {}},
        {"ctx->r[4]  \t+= 8;", {4}},
        {"ctx->r[12] <<= 2; ctx->r[3] >>= 1; ctx->r[2] ^= 1;", {2, 3, 12}},
        {"ctx->r[4]++; --ctx->r[5]; ++ ctx->r[6]", {4, 5, 6}},
        {"f(&ctx->r[7]); g(& ctx->r[8])", {7, 8}},
        {"a && ctx->r[9]", {}},
        {"x = ctx->r[1] + ctx->r[2] <= 3;", {}},
        {"ctx->r[", {}},
        {"ctx->r[x] = 1;", {}},
        {"ctx->r[99999999999] = 1;", {}},
        {"ctx->r[4294967295] = 1;", {4294967295u}},
        {"ctx->r[4294967296] = 1;", {}},
        {"ctx->r[3 = 1", {}},
        {"ctx->r[3", {}},
        {"ctx->r[]", {}},
        {"ctx->r[1] = ctx->r[2] = 0;", {1, 2}},
        {"ctx->r[1] != 0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(registers_written(c.text), c.written);
    }
}

TEST(SpanTexts, ReadsWritesAndDeclarations) {
    std::optional<SpanSlot> none;
    SpanSlot slot{"hs1_", 12};
    // Without a slot the text is the plain memory call. With one it is the span macro for that
    // width in bits, which takes the delta and still receives the address expression.
    EXPECT_EQ(format_span_read(none, 4, "ctx->r[4] + 0xCu"), "mem_read32(ctx, ctx->r[4] + 0xCu)");
    EXPECT_EQ(format_span_read(slot, 2, "a"), "SPAN_READ16(hs1_, 12, a)");
    EXPECT_EQ(format_span_read(slot, 1, "a"), "SPAN_READ8(hs1_, 12, a)");
    EXPECT_EQ(format_span_write(none, 1, "a", "v"), "mem_write8(ctx, a, v)");
    EXPECT_EQ(format_span_write(slot, 4, "a", "v"), "SPAN_WRITE32(hs1_, 12, a, v)");
    // The sign becomes the operator and the magnitude an unsigned hexadecimal constant, so -8 is
    // written as "- 0x8u". A start of 0 adds no term at all.
    EXPECT_EQ(format_span_decl({"hs0_", 13, -8, 8, R}), "    const uint8_t *hs0_ = mem_read_span(ctx, ctx->r[13] - 0x8u, 8u);");
    EXPECT_EQ(format_span_decl({"hs2_", 4, 0x1A4, 16, W}), "    uint8_t *hs2_ = mem_write_span(ctx, ctx->r[4] + 0x1A4u, 16u);");
    EXPECT_EQ(format_span_decl({"hs0_", 4, 0, 8, W}), "    uint8_t *hs0_ = mem_write_span(ctx, ctx->r[4], 8u);");
}

TEST(NoteAccess, SlotsOnlyInTheSecondPassByAddressAndOrdinal) {
    TranslationContext context;
    // With no plan in the context the access is recorded and nothing comes back. The two accesses
    // at 0x100 have ordinals 0 and 1, and the one at 0x104 starts again from 0.
    EXPECT_EQ(note_access(context, 0x100, 4, 0, 4, R), std::nullopt);
    EXPECT_EQ(note_access(context, 0x100, 4, 4, 4, R), std::nullopt);
    EXPECT_EQ(note_access(context, 0x104, 4, 8, 4, R), std::nullopt);
    std::vector<MemAccess> first = context.accesses;
    EXPECT_EQ(first, (std::vector<MemAccess>{load(0x100, 4, 0), load(0x100, 4, 4), load(0x104, 4, 8)}));

    // Second pass: the plan's slot for (address, ordinal), nothing where it has none.
    context.accesses.clear();
    context.plan = HoistPlan{};
    // Only the second access at 0x100 gets a slot, so an answer based on the address alone would
    // fail the check before or after it.
    context.plan->slots[{0x100, 1}] = SpanSlot{"hs0_", 4};
    EXPECT_EQ(note_access(context, 0x100, 4, 0, 4, R), std::nullopt);
    EXPECT_EQ(note_access(context, 0x100, 4, 4, 4, R), (SpanSlot{"hs0_", 4}));
    EXPECT_EQ(note_access(context, 0x104, 4, 8, 4, R), std::nullopt);
    EXPECT_EQ(context.accesses, first);
}

TEST(CollectVfpWordSpans, OneAccessPerWordInOrder) {
    TranslationContext context;
    // The byte offset arrives as an unsigned word and is read as signed: 0xFFFFFFF8 is -8. The
    // last two arguments are a half-open range of words, here 0 and 1, and true makes the accesses
    // loads.
    auto slots = collect_vfp_word_spans(context, 0x100, 1, static_cast<std::uint32_t>(-8), true, 0, 2);
    EXPECT_EQ(slots.size(), 2u);
    EXPECT_EQ(context.accesses, (std::vector<MemAccess>{load(0x100, 1, -8), load(0x100, 1, -4)}));

    context.accesses.clear();
    // Word k is at the offset plus 4 * k, wrapping at 32 bits: -4 + 4 = 0 for word 1 and -4 + 8 =
    // 4 for word 2.
    collect_vfp_word_spans(context, 0x100, 2, 0xFFFFFFFC, false, 1, 3);  // slots 1 and 2 of a store
    EXPECT_EQ(context.accesses, (std::vector<MemAccess>{store(0x100, 2, 0), store(0x100, 2, 4)}));

    context.accesses.clear();
    // A range whose first word is at or past its end is empty: no slots come back and no access is
    // recorded.
    EXPECT_TRUE(collect_vfp_word_spans(context, 0x100, 1, 0, true, 2, 2).empty());
    EXPECT_TRUE(collect_vfp_word_spans(context, 0x100, 1, 0, true, 3, 1).empty());
    EXPECT_TRUE(context.accesses.empty());

    // With a plan the words' slots come back.
    auto plan = hoist_spans({}, std::vector<InstructionText>{{0x100, ""}},
                            std::vector<MemAccess>{load(0x100, 1, -8), load(0x100, 1, -4)});
    context.plan = plan;
    // The span starts at -8, so the words at -8 and -4 have deltas 0 and 4.
    slots = collect_vfp_word_spans(context, 0x100, 1, static_cast<std::uint32_t>(-8), true, 0, 2);
    EXPECT_EQ(slots, (std::vector<std::optional<SpanSlot>>{SpanSlot{"hs0_", 0}, SpanSlot{"hs0_", 4}}));
}

}  // namespace
}  // namespace vantrel::codegen
