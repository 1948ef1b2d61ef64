/*
 * Builds small ARM and Thumb images in memory, runs vantrel::trace_function on them and checks
 * both what it returns and what it leaves in the DiscoveryState. The result holds one function's
 * instructions and labels; the state gathers claims, modes and queues of further starts. A trace
 * changes the state, so each one gets a fresh state, with any claims or stops set before the call.
 * Claims and modes are indexed by offset into the image, the rest by full address.
 */
#include <gtest/gtest.h>

#include "discover_fixture.h"

namespace {

using namespace vantrel_test;
using vantrel::DiscoveryState;
using vantrel::Seed;
using vantrel::StartKind;

// Not zero, so an address can't pass for an offset: the word at base + 12 has its claims at
// claims[12].
constexpr std::uint32_t base = 0x00100000;

std::vector<std::uint32_t> seeds_of(const std::deque<Seed>& queue) {
    std::vector<std::uint32_t> out;
    for (const auto& s : queue) out.push_back(s.address);
    return out;
}

TEST(VantrelTrace, StartOnDataGivesNothing) {
    ImageBuilder b(base, 0x20);
    b.words(base, {nop(), bx_lr()});
    DiscoveryState s(b.image);
    // Claims are kept per byte, so one ARM word takes four. Without them the NOP at base would be
    // traced.
    for (int i = 0; i < 4; ++i) s.claims[i] = vantrel::data_claim;
    auto traced = vantrel::trace_function(s, base, false);
    EXPECT_TRUE(traced.instructions.empty());
    EXPECT_TRUE(traced.labels.empty());
}

TEST(VantrelTrace, CallToItsOwnStartIsQueuedAndLaterDropped) {
    ImageBuilder b(base, 8);
    b.words(base, {arm_bl(base, base), bx_lr()}).start(base, StartKind::EntryPoint);
    DiscoveryState s(b.image);
    auto traced = vantrel::trace_function(s, base, false);
    EXPECT_EQ(traced.instructions, range(base, 2));
    // base + 4 is a label although nothing branches to it: the address after a call starts a new
    // block.
    EXPECT_EQ(traced.labels, (std::set<std::uint32_t>{base, base + 4}));
    ASSERT_EQ(s.call_queue.size(), 1u);
    EXPECT_EQ(s.call_queue[0], (Seed{base, false, StartKind::Call, true}));

    // Starts again from the image, not from s. The call finds a function that already exists,
    // which keeps its kind EntryPoint.
    auto found = vantrel::discover_functions(b.image);
    ASSERT_EQ(found.functions.size(), 1u);
    EXPECT_EQ(found.functions.at(base).kind, StartKind::EntryPoint);
}

TEST(VantrelTrace, PlainBranchesAreFollowedUnlessFarBranchesAreSplit) {
    const std::uint32_t start = base + 0x100;
    // Distance counts from the branch itself. Measured from the function's start, near would be
    // 16,388 bytes away and over the limit.
    const std::uint32_t near = start + 4 + vantrel::near_branch_distance;
    const std::uint32_t far = start + 8 + vantrel::near_branch_distance + 4;
    ImageBuilder b(base, 0x100 + 0x8000);
    // Each branch is conditional, so the trace also goes on to the next word and reaches the
    // return at start + 16.
    b.words(start, {arm_b(start, start, 1),          // back to the start: a loop
                    arm_b(start + 4, near, 1),       // 16,384 bytes on: near
                    arm_b(start + 8, far, 1),        // 16,388 bytes on: far
                    arm_b(start + 12, base, 1),      // below the start: far
                    bx_lr()});
    b.word(near, bx_lr()).word(far, bx_lr()).word(base, bx_lr());

    DiscoveryState plain(b.image);
    auto all = vantrel::trace_function(plain, start, false);
    EXPECT_EQ(all.instructions, (std::vector<std::uint32_t>{base, start, start + 4, start + 8, start + 12, start + 16,
                                                            near, far}));
    EXPECT_TRUE(plain.call_queue.empty());

    DiscoveryState split(b.image);
    split.split_far = true;
    split.stops[start] = {base + 0x80};
    auto cut = vantrel::trace_function(split, start, false);
    EXPECT_EQ(cut.instructions, (std::vector<std::uint32_t>{start, start + 4, start + 8, start + 12, start + 16, near}));
    EXPECT_EQ(cut.labels, (std::set<std::uint32_t>{start, near}));
    EXPECT_EQ(seeds_of(split.call_queue), (std::vector<std::uint32_t>{far, base}));
    EXPECT_EQ(split.far_targets, (std::set<std::uint32_t>{base, far}));
    // The stop set travels to the tail calls' targets.
    EXPECT_EQ(split.stops[far], (std::set<std::uint32_t>{base + 0x80}));
}

TEST(VantrelTrace, ConditionalReturnDoesNotEndTheBlock) {
    ImageBuilder b(base, 0x10);
    b.words(base, {bx_lr(1), nop(), bx_lr(), nop()});
    DiscoveryState s(b.image);
    EXPECT_EQ(vantrel::trace_function(s, base, false).instructions, range(base, 3));
    EXPECT_EQ(s.claims[12], vantrel::unclaimed);
}

// CMP Rn, #3; LDR PC, [PC, R0, LSL #2]; a default word; then the table:
// `entries` code addresses and a word that is none.
ImageBuilder table_image(std::uint32_t compared_register, std::size_t entries) {
    ImageBuilder b(base, 0x400);
    // ARM reads PC as the instruction's address plus 8. The load sits at base + 4, so index 0
    // reads base + 12 and the word at base + 8 lies before the table.
    b.words(base, {cmp_imm(compared_register, 3), ldr_pc_table(0), bx_lr()});
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint32_t target = base + 0x200 + 8 * static_cast<std::uint32_t>(i);
        b.word(base + 12 + 4 * static_cast<std::uint32_t>(i), target);
        b.word(target, bx_lr());
    }
    // Lies outside the image, so it ends a table that no compare limits.
    b.word(base + 12 + 4 * static_cast<std::uint32_t>(entries), 0xFFFFFFF0);
    return b;
}

TEST(VantrelTrace, AddressTablesAreBoundedByTheirCompare) {
    struct Case {
        const char* what;
        std::uint32_t compared;
        std::size_t entries;
        std::size_t read;
    };
    // Indexes 0 to 3 pass a compare with 3, which gives four entries. A compare of R1 says nothing
    // about the index in R0, so that table is read through all six entries.
    const Case cases[] = {{"CMP R0, #3", 0, 6, 4}, {"CMP R1, #3", 1, 6, 6}};
    for (const auto& c : cases) {
        auto b = table_image(c.compared, c.entries);
        DiscoveryState s(b.image);
        auto traced = vantrel::trace_function(s, base, false);
        for (std::size_t i = 0; i < c.entries; ++i) {
            const std::uint32_t target = base + 0x200 + 8 * static_cast<std::uint32_t>(i);
            const bool read = i < c.read;
            EXPECT_EQ(traced.labels.contains(target), read) << c.what << " " << i;
            EXPECT_EQ(s.claims[12 + 4 * i], read ? vantrel::data_claim : vantrel::unclaimed) << c.what << " " << i;
        }
        // The default word after the load is not reached.
        EXPECT_EQ(s.claims[8], vantrel::unclaimed) << c.what;
    }
}

TEST(VantrelTrace, TableEntriesQueueThumbPointersAndSkipOddOnes) {
    ImageBuilder b(base, 0x400);
    // The compare with 2 admits three entries, at base + 12 to base + 20: an odd one, one that is
    // even but not a multiple of 4, and an aligned one.
    b.words(base, {cmp_imm(0, 2), ldr_pc_table(0), nop(), base + 0x201, base + 0x302, base + 0x200});
    b.half(base + 0x200, thumb_bx_lr).word(base + 0x300, bx_lr());
    DiscoveryState s(b.image);
    auto traced = vantrel::trace_function(s, base, false);
    ASSERT_EQ(s.pointer_queue.size(), 1u);
    // Bit 0 marks Thumb and is taken off the address: base + 0x201 becomes base + 0x200 with the
    // Thumb flag set.
    EXPECT_EQ(s.pointer_queue[0], (Seed{base + 0x200, true, StartKind::DataPointer, false}));
    // base + 0x200 as an ARM case too: pushed as a block of this function.
    EXPECT_TRUE(traced.labels.contains(base + 0x200));
    EXPECT_FALSE(traced.labels.contains(base + 0x300));
}

TEST(VantrelTrace, BranchTablePushesTheRunOfBranches) {
    const std::uint32_t x = base;
    ImageBuilder b(base, 0x200);
    // No compare limits this table; the run ends at the first word that isn't a branch, the NOP at
    // x + 16.
    b.words(x, {add_pc_table(0), arm_b(x + 4, base + 0x100), arm_b(x + 8, base + 0x110), arm_b(x + 12, base + 0x120),
                nop(), bx_lr()});
    b.word(base + 0x100, bx_lr()).word(base + 0x110, bx_lr()).word(base + 0x120, bx_lr());
    DiscoveryState s(b.image);
    auto traced = vantrel::trace_function(s, x, false);
    EXPECT_EQ(traced.instructions,
              (std::vector<std::uint32_t>{x, x + 4, x + 8, x + 12, base + 0x100, base + 0x110, base + 0x120}));
    // Each branch in the run is a label as well as its target, since the computed jump can land on
    // it.
    EXPECT_EQ(traced.labels, (std::set<std::uint32_t>{x, x + 4, x + 8, x + 12, base + 0x100, base + 0x110, base + 0x120}));
    EXPECT_EQ(s.claims[16], vantrel::unclaimed);
}

TEST(VantrelTrace, LiteralRules) {
    struct Case {
        const char* what;
        // A byte load claims one byte and, being too short for an address, queues nothing.
        bool byte;
        std::uint32_t literal;  // offset from base
        bool relocated_has_it;
        bool module;
        std::vector<vantrel::Claim> claims;  // of the literal's four bytes
        bool seed;
    };
    using enum vantrel::Claim;
    const Case cases[] = {
        {"word", false, 0x20, false, false, {data_claim, data_claim, data_claim, data_claim}, true},
        {"byte", true, 0x20, false, false, {data_claim, unclaimed, unclaimed, unclaimed}, false},
        {"inside decoded code", false, 0x00, false, false, {code_claim, code_claim, code_claim, code_claim}, false},
        {"module, not relocated", false, 0x20, false, true, {data_claim, data_claim, data_claim, data_claim}, false},
        {"module, relocated", false, 0x20, true, true, {data_claim, data_claim, data_claim, data_claim}, true},
    };
    for (const auto& c : cases) {
        ImageBuilder b(base, 0x100);
        // With literal 0x00 the load reads the NOP just decoded, which must keep its code claims
        // and queue no pointer.
        b.words(base, {nop(), ldr_literal(base + 4, base + c.literal, c.byte), bx_lr()});
        b.word(base + 0x20, base + 0x80).word(base + 0x80, bx_lr());
        if (c.module) {
            // An empty set differs from no set: once it exists, a word missing from it is still
            // claimed as data but isn't taken for a pointer.
            b.image.relocated.emplace();
            if (c.relocated_has_it) b.image.relocated->insert(base + c.literal);
        }
        DiscoveryState s(b.image);
        vantrel::trace_function(s, base, false);
        for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(s.claims[c.literal + i], c.claims[i]) << c.what << " " << i;
        EXPECT_EQ(s.pointer_queue.size(), c.seed ? 1u : 0u) << c.what;
        if (c.seed) {
            EXPECT_EQ(s.pointer_queue[0], (Seed{base + 0x80, false, StartKind::DataPointer, false}));
        }
    }
}

TEST(VantrelTrace, ModuleTablesEndAtTheFirstEntryNotRelocated) {
    auto b = table_image(1, 6);
    // Entries 0, 1 and 3 are listed but entry 2, at base + 20, is not. The table stops there, so
    // entry 3 isn't picked up although it is relocated.
    b.image.relocated = std::set<std::uint32_t>{base + 12, base + 16, base + 24};
    DiscoveryState s(b.image);
    auto traced = vantrel::trace_function(s, base, false);
    EXPECT_TRUE(traced.labels.contains(base + 0x200));
    EXPECT_TRUE(traced.labels.contains(base + 0x208));
    EXPECT_FALSE(traced.labels.contains(base + 0x210));
    EXPECT_FALSE(traced.labels.contains(base + 0x218));
}

TEST(VantrelTrace, ThumbCallsAndSwitches) {
    ImageBuilder b(base, 0x100);
    b.bl(base, base + 0x40).half(base + 4, thumb_nop);
    // BLX to ARM code: the second half 0xE8xx.
    b.half(base + 6, 0xF000).half(base + 8, 0xE800 | ((0x80 - 10 + 4) >> 1 & 0x7FF));
    b.half(base + 10, 0xDF01).half(base + 12, thumb_bx_lr);
    DiscoveryState s(b.image);
    auto traced = vantrel::trace_function(s, base, true);
    // A Thumb BL or BLX takes two halfwords and is listed once, by its first: base + 2 and base +
    // 8 do not appear.
    EXPECT_EQ(traced.instructions, (std::vector<std::uint32_t>{base, base + 4, base + 6, base + 10, base + 12}));
    EXPECT_EQ(traced.labels, (std::set<std::uint32_t>{base, base + 4, base + 10, base + 12}));
    ASSERT_EQ(s.call_queue.size(), 2u);
    EXPECT_EQ(s.call_queue[0], (Seed{base + 0x40, true, StartKind::Call, true}));
    EXPECT_EQ(s.call_queue[1].thumb, false);
    EXPECT_EQ(s.modes[0], vantrel::thumb_mode);
}

}  // namespace
