/*
 * Checks function discovery on small images assembled in the tests themselves. The lower-level
 * tests queue seeds on a DiscoveryState by hand, run process_seeds and inspect the claims, modes,
 * joins and rejections it leaves, or call gap_candidates on a state whose claims were set by hand.
 * The others put starts on the image, or none at all, and compare the functions, labels and kinds
 * that discover_functions returns. A Seed marks Thumb code with a flag beside an even address,
 * while an image start marks it with an odd address, so the two forms must not be mixed.
 */
#include <gtest/gtest.h>

#include "discover_fixture.h"

namespace {

using namespace vantrel_test;
using vantrel::DiscoveryState;
using vantrel::Seed;
using vantrel::StartKind;

constexpr std::uint32_t base = 0x00100000;

// Runs one unsure seed through process_seeds on a fresh state.
struct Trial {
    DiscoveryState state;
    // Both tables are copied after the state is built and before the seed is queued, so a test can
    // tell whether a rejected trial put back all that it had changed.
    std::vector<std::uint8_t> claims_before, modes_before;
    Trial(const vantrel::CodeImage& image, Seed seed) : state(image) {
        claims_before = state.claims;
        modes_before = state.modes;
        state.queue(seed);
        vantrel::process_seeds(state);
    }
    // Looks up the start alone, so a function that is still tentative counts as kept.
    bool kept(std::uint32_t start) const { return state.functions.contains(start); }
};

// An unsure ARM trace is judged by its share of conditional instructions once it is long enough.
// Fifteen instructions with 14 conditional pass, but at 16 instructions 13 conditional fail and 12
// pass. The rows thus hold both the minimum length and the ratio from either side.
TEST(VantrelTrials, ArmTrialsByLengthAndConditions) {
    struct Case {
        const char* what;
        // The trace length is conditional + plain + 1, so the second row gives 13 + 2 + 1 = 16.
        std::size_t conditional;
        std::size_t plain;  // BX LR comes after both
        bool kept;
    };
    const Case cases[] = {
        {"15, all conditional", 14, 0, true},
        {"16, 13 conditional", 13, 2, false},
        {"16, 12 conditional", 12, 3, true},
        {"40, all plain", 0, 39, true},
    };
    for (const auto& c : cases) {
        ImageBuilder b(base, 0x200);
        std::uint32_t at = base;
        // Both loops advance the same address, so the plain words follow the conditional ones
        // without a gap and BX LR lands right behind them.
        for (std::size_t i = 0; i < c.conditional; ++i, at += 4) b.word(at, nop(1));
        for (std::size_t i = 0; i < c.plain; ++i, at += 4) b.word(at, nop());
        b.word(at, bx_lr());
        Trial t(b.image, Seed{base, false, StartKind::DataPointer, false});
        EXPECT_EQ(t.kept(base), c.kept) << c.what;
        if (c.kept) {
            // Passing the trial does not make the start certain: it is a function now, but stays
            // listed as tentative.
            EXPECT_TRUE(t.state.tentative.contains(base)) << c.what;
        } else {
            // A rejected trial has to give back the bytes it claimed, or later traces would find
            // them taken. The start is remembered together with its mode, false for ARM, which is
            // the key the gap scan skips by.
            EXPECT_EQ(t.state.claims, t.claims_before) << c.what;
            EXPECT_EQ(t.state.modes, t.modes_before) << c.what;
            EXPECT_TRUE(t.state.rejected.contains({base, false})) << c.what;
        }
    }
}

// A Thumb guess passes if it opens with a push or meets a flow instruction among its first 64
// instructions. After 65 NOPs the BX LR is instruction 66, outside that window, so the row without
// a push fails. After 19 NOPs it is instruction 20 and the guess is kept.
TEST(VantrelTrials, ThumbTrialsNeedAPushOrAFlowInstruction) {
    struct Case {
        const char* what;
        std::size_t nops;  // then BX LR
        std::optional<std::uint16_t> first;
        bool kept;
    };
    const Case cases[] = {
        {"8 instructions", 7, std::nullopt, true},
        {"66, nothing in the first 64", 65, std::nullopt, false},
        {"66, a PUSH first", 65, thumb_push(0x140), true},
        {"66, PUSH.W first", 65, 0xE92D, true},
        {"20, BX LR inside the window", 19, std::nullopt, true},
    };
    for (const auto& c : cases) {
        ImageBuilder b(base, 0x200);
        for (std::size_t i = 0; i < c.nops; ++i) b.half(base + 2 * static_cast<std::uint32_t>(i), thumb_nop);
        // Written after the fill, so it replaces the first NOP and the row keeps its instruction
        // count.
        if (c.first) b.half(base, *c.first);
        // Thumb NOPs take two bytes each, so 65 of them put the return at base + 0x82.
        b.half(base + 2 * static_cast<std::uint32_t>(c.nops), thumb_bx_lr);
        Trial t(b.image, Seed{base, true, StartKind::DataPointer, false});
        EXPECT_EQ(t.kept(base), c.kept) << c.what;
        if (!c.kept) {
            EXPECT_EQ(t.state.claims, t.claims_before) << c.what;
            EXPECT_EQ(t.state.modes, t.modes_before) << c.what;
        }
    }
}

// What happens when a trace runs into decoded code depends on how sure its seed is. The unsure
// guess stops at the branch target, keeps its own two words and records a join. The sure seed
// decodes on through base + 8 and base + 12, so two functions then share those words.
TEST(VantrelTrials, TrialsJoinOtherCodeWhereTrustedTracesDecodeIt) {
    // A function at base; a guess at base + 0x40 that branches into its
    // middle.
    ImageBuilder b(base, 0x100);
    b.words(base, {nop(), nop(), nop(), bx_lr()});
    b.words(base + 0x40, {nop(), arm_b(base + 0x44, base + 8)});
    for (bool sure : {false, true}) {
        DiscoveryState s(b.image);
        // The entry point is sure in both rounds, so the outcome can differ only through the
        // certainty of the second seed.
        s.queue(Seed{base, false, StartKind::EntryPoint, true});
        s.queue(Seed{base + 0x40, false, StartKind::Call, sure});
        vantrel::process_seeds(s);
        ASSERT_TRUE(s.functions.contains(base + 0x40)) << sure;
        const auto& g = s.functions.at(base + 0x40);
        if (sure) {
            // Instructions are listed by address and not in trace order, which puts the branch
            // target at base + 8 ahead of the start at base + 0x40.
            EXPECT_EQ(g.instructions, (std::vector<std::uint32_t>{base + 8, base + 12, base + 0x40, base + 0x44}));
            EXPECT_TRUE(s.joins.empty());
        } else {
            EXPECT_EQ(g.instructions, (std::vector<std::uint32_t>{base + 0x40, base + 0x44}));
            EXPECT_TRUE(s.joins.contains({base + 8, false}));
            EXPECT_EQ(s.stops[base + 0x40], (std::set<std::uint32_t>{base + 8}));
        }
    }
    // After discovery the join is a label of the function it lies in.
    b.start(base, StartKind::EntryPoint).start(base + 0x40, StartKind::DataPointer);
    // Here the seeds come from the starts on the image instead of being queued by hand.
    auto found = vantrel::discover_functions(b.image);
    EXPECT_TRUE(found.functions.at(base).labels.contains(base + 8));
}

// A free word becomes a candidate when it opens a run of free words or pushes LR, which is bit 14
// of the register list. So push(0x4010) and push(0x4000) count and push(0) does not.
TEST(VantrelGapScan, CandidatesAmongFreeWords) {
    ImageBuilder b(base, 0x40);
    b.words(base, {nop(), nop(), push(0x4010), push(0x4000), nop(), 0, nop(), nop(1), push(0)});
    DiscoveryState s(b.image);
    s.claims[0x24] = vantrel::code_claim;  // word 9 claimed: the next free word starts a run
    b.word(base + 0x28, nop());
    DiscoveryState s2(b.image);
    s2.claims[0x24] = vantrel::code_claim;
    // The words at base and base + 0x28 open runs, and those at base + 8 and base + 12 push LR.
    // The zero at base + 0x14 does not end a run, or the NOP at base + 0x18 would be listed as
    // well.
    EXPECT_EQ(vantrel::gap_candidates(s2), (std::vector<std::uint32_t>{base, base + 8, base + 12, base + 0x28}));
    // A rejected or known start is skipped but still counts as free.
    s2.rejected.insert({base + 8, false});
    // An empty entry is enough, since the scan needs the start address and not the function's
    // contents.
    s2.functions[base + 12] = {};
    // Had the two skipped words counted as taken, the NOP at base + 0x10 would open a new run and
    // show up here.
    EXPECT_EQ(vantrel::gap_candidates(s2), (std::vector<std::uint32_t>{base, base + 0x28}));
    // An unaligned base starts at the next word.
    ImageBuilder odd(base + 2, 0x0E);
    odd.word(base + 4, nop());
    DiscoveryState s3(odd.image);
    // The image spans base + 2 up to base + 0x10, so its first whole aligned word is at base + 4.
    EXPECT_EQ(vantrel::gap_candidates(s3), (std::vector<std::uint32_t>{base + 4}));
}

// With no starts on the image, the candidates of the gap scan are the sole source of seeds.
TEST(VantrelDiscovery, ImageWithoutStartsIsFoundByTheGapScan) {
    ImageBuilder b(base, 0x100);
    b.words(base, {nop(), bx_lr()});
    b.words(base + 0x40, {push(0x4010), nop(), pop(0x8010)});
    // The trace from base + 0x80 returns at the first POP with PC, bit 15 of its list, after three
    // words. That leaves the POP at base + 0x8C free behind a claimed word.
    b.words(base + 0x80, {push(0x4000), push(0x4000), pop(0x8000), pop(0x8000)});
    auto found = vantrel::discover_functions(b.image);
    // The second pass finds the last POP: a free word after a claimed one.
    ASSERT_EQ(found.functions.size(), 4u);
    EXPECT_EQ(found.functions.at(base + 0x8C).instructions, range(base + 0x8C, 1));
    // Functions that come out of the scan carry their own kind, so they can be told from those
    // with a given start.
    EXPECT_EQ(found.functions.at(base).kind, StartKind::Gap);
    EXPECT_EQ(found.functions.at(base).instructions, range(base, 2));
    EXPECT_EQ(found.functions.at(base + 0x40).instructions, range(base + 0x40, 3));
    // The second push was decoded by the first's trial: it joins it.
    EXPECT_EQ(found.functions.at(base + 0x80).instructions, range(base + 0x80, 3));
    EXPECT_TRUE(found.functions.at(base + 0x80).labels.contains(base + 0x84));
}

// A data pointer into decoded code becomes a label of the function around it, as base + 4 does.
// The one to base + 0x20 yields nothing, because the LDR at base + 8 reads that word as data.
TEST(VantrelDiscovery, DataPointersIntoCodeAndData) {
    ImageBuilder b(base, 0x100);
    b.words(base, {nop(), nop(), ldr_literal(base + 8, base + 0x20), bx_lr()});
    b.word(base + 0x20, 0x12345678);
    b.start(base, StartKind::EntryPoint).start(base + 4, StartKind::DataPointer).start(base + 0x20, StartKind::DataPointer);
    auto found = vantrel::discover_functions(b.image);
    ASSERT_EQ(found.functions.size(), 1u);
    EXPECT_EQ(found.functions.at(base).labels, (std::set<std::uint32_t>{base, base + 4}));
}

// The start at base is given twice, and the kind of the first one, Override, stays. The hint at
// base + 8 becomes a function of its own although the first function runs through it, so the words
// at base + 8 and base + 12 belong to both.
TEST(VantrelDiscovery, FirstSeedDecidesTheKindAndSureSeedsMayOverlap) {
    ImageBuilder b(base, 0x100);
    b.words(base, {nop(), nop(), nop(), bx_lr()});
    b.start(base, StartKind::Override).start(base, StartKind::EntryPoint).start(base + 8, StartKind::Hint);
    // Starts with bit 1 set on an even address, or outside, are ignored.
    b.start(base + 2, StartKind::Export).start(base + 0x1000, StartKind::Export).start(base - 4, StartKind::Export);
    auto found = vantrel::discover_functions(b.image);
    ASSERT_EQ(found.functions.size(), 2u);
    EXPECT_EQ(found.functions.at(base).kind, StartKind::Override);
    EXPECT_EQ(found.functions.at(base).instructions, range(base, 4));
    EXPECT_EQ(found.functions.at(base + 8).kind, StartKind::Hint);
    EXPECT_EQ(found.functions.at(base + 8).instructions, range(base + 8, 2));
}

// The start base + 1 is stored under the even key base with the Thumb flag set. The BL fills four
// bytes but is one instruction, hence the step from base + 2 to base + 6 in the list.
TEST(VantrelDiscovery, ThumbStartsAreOddAddresses) {
    ImageBuilder b(base, 0x40);
    b.half(base, thumb_push(0x110)).bl(base + 2, base + 0x20).half(base + 6, 0xBD10);
    b.half(base + 0x20, thumb_bx_lr);
    b.start(base + 1, StartKind::Export);
    auto found = vantrel::discover_functions(b.image);
    ASSERT_TRUE(found.functions.contains(base));
    EXPECT_TRUE(found.functions.at(base).thumb);
    EXPECT_EQ(found.functions.at(base).instructions, (std::vector<std::uint32_t>{base, base + 2, base + 6}));
    ASSERT_TRUE(found.functions.contains(base + 0x20));
    // The callee has no start of its own; it is found through the BL.
    EXPECT_EQ(found.functions.at(base + 0x20).kind, StartKind::Call);
}

// A relocated word holds a patched address and not an instruction, so the trace ends in front of
// it even though the word here would decode as a NOP.
TEST(VantrelDiscovery, RelocatedWordsAreData) {
    ImageBuilder b(base, 0x40);
    b.words(base, {nop(), nop(), nop(), bx_lr()});
    // The second place lies far outside the image and must do no harm.
    b.image.relocated = std::set<std::uint32_t>{base + 4, 0xFFFFFFFC};
    b.start(base, StartKind::Export);
    auto found = vantrel::discover_functions(b.image);
    EXPECT_EQ(found.functions.at(base).instructions, (std::vector<std::uint32_t>{base}));
}

// The limit itself is still allowed: a function of exactly that many instructions stays whole, and
// one more instruction makes its far branch target a function of its own.
TEST(VantrelHugeFunctions, OnlyFunctionsOverTheLimitAreCut) {
    for (std::size_t count : {vantrel::huge_function_instructions, vantrel::huge_function_instructions + 1}) {
        // Word 6000 lies inside the straight line, so the limit has to be above 6000 for this test
        // to work.
        const std::uint32_t far = base + 4 * 6000;
        ImageBuilder b(base, 4 * count + 0x100);
        b.long_function(base, count, far).start(base, StartKind::EntryPoint);
        auto found = vantrel::discover_functions(b.image);
        const bool cut = count > vantrel::huge_function_instructions;
        EXPECT_EQ(found.functions.contains(far), cut) << count;
        if (cut) {
            EXPECT_EQ(found.functions.at(far).kind, StartKind::Call);
            // The cut function runs from word 6000 to the end of the line, so it shares all its
            // words with the function at base.
            EXPECT_EQ(found.functions.at(far).instructions.size(), count - 6000);
        }
        // The straight line still runs through: the start keeps every word.
        EXPECT_EQ(found.functions.at(base).instructions.size(), count) << count;
    }
}

TEST(VantrelHugeFunctions, FarBranchesOutOfTheLineBecomeTailCalls) {
    // A far block reached only by the huge function's first branch.
    const std::size_t count = vantrel::huge_function_instructions + 5;
    // The block starts 0x40 bytes behind the line, within the 0x100 spare bytes of the image, so
    // falling through the line cannot reach it.
    const std::uint32_t tail = base + 4 * static_cast<std::uint32_t>(count) + 0x40;
    ImageBuilder b(base, 4 * count + 0x100);
    b.long_function(base, count, tail).words(tail, {nop(), bx_lr()}).start(base, StartKind::EntryPoint);
    auto found = vantrel::discover_functions(b.image);
    ASSERT_TRUE(found.functions.contains(tail));
    EXPECT_EQ(found.functions.at(tail).instructions, range(tail, 2));
    EXPECT_EQ(found.functions.at(base).instructions, range(base, count));
    // A target that was cut off is a call from here on and must not stay a label of the caller.
    EXPECT_FALSE(found.functions.at(base).labels.contains(tail));

    // Below the limit the block stays part of the function.
    ImageBuilder small(base, 0x200);
    small.long_function(base, 8, base + 0x100).words(base + 0x100, {nop(), bx_lr()}).start(base, StartKind::EntryPoint);
    auto kept = vantrel::discover_functions(small.image);
    EXPECT_FALSE(kept.functions.contains(base + 0x100));
    EXPECT_TRUE(kept.functions.at(base).labels.contains(base + 0x100));
}

// The two maps are walked in step with one end check, so the sizes have to match first. ASSERT_EQ
// leaves this helper when they differ, before the second iterator could run past its end.
void expect_same(const vantrel::Discovery& a, const vantrel::Discovery& b) {
    ASSERT_EQ(a.functions.size(), b.functions.size());
    for (auto ia = a.functions.begin(), ib = b.functions.begin(); ia != a.functions.end(); ++ia, ++ib) {
        EXPECT_EQ(ia->first, ib->first);
        EXPECT_EQ(ia->second.instructions, ib->second.instructions);
        EXPECT_EQ(ia->second.labels, ib->second.labels);
        EXPECT_EQ(ia->second.thumb, ib->second.thumb);
        EXPECT_EQ(ia->second.kind, ib->second.kind);
    }
}

// The image needs several ways of finding code at once: a start, a BL to base + 0x80, a literal
// that points at Thumb code, and a function that nothing refers to.
TEST(VantrelDiscovery, TwoRunsGiveEqualResults) {
    ImageBuilder b(base, 0x200);
    b.words(base, {push(0x4010), arm_bl(base + 4, base + 0x80), ldr_literal(base + 8, base + 0x40), pop(0x8010)});
    // Bit 0 of the literal is set, so base + 0xC1 stands for Thumb code at base + 0xC0.
    b.word(base + 0x40, base + 0xC1);
    b.words(base + 0x80, {nop(), bx_lr()});
    b.half(base + 0xC0, thumb_nop).half(base + 0xC2, thumb_bx_lr);
    // No start, branch or literal leads here, which leaves this function to the gap scan.
    b.words(base + 0x100, {push(0x4000), nop(1), pop(0x8000)});
    b.start(base, StartKind::EntryPoint);
    expect_same(vantrel::discover_functions(b.image), vantrel::discover_functions(b.image));
    auto found = vantrel::discover_functions(b.image);
    EXPECT_TRUE(found.functions.contains(base + 0xC0));
    EXPECT_TRUE(found.functions.at(base + 0xC0).thumb);
    EXPECT_TRUE(found.functions.contains(base + 0x100));
}

}  // namespace
