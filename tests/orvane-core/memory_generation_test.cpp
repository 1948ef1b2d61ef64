// Write generations and the write log.
#include <gtest/gtest.h>

#include <vector>

#include "memory_fixture.h"

namespace {

using namespace memory_test;
using mem::MemoryState;

// Each call to track hands out a higher generation, but a page that is already tracked keeps the
// one it has. A range counts as unchanged when its stored generation is not above the one asked
// about, so both first and second pass until the write.
TEST(Generations, RetrackingKeepsTheStoredGenerationUntilAWrite) {
    mem::Memory memory = fresh_memory();
    std::uint64_t first = mem::track_physical_range(memory, 0x20000000, 0x1000);
    std::uint64_t second = mem::track_physical_range(memory, 0x20000000, 0x1000);
    EXPECT_GT(second, first);
    // Generations are stored under the physical page number, here 0x20000000 / 0x1000.
    EXPECT_EQ(memory.page_generations.at(0x20000), first);
    EXPECT_TRUE(mem::physical_range_unchanged(memory, 0x20000000, 0x1000, first));
    EXPECT_TRUE(mem::physical_range_unchanged(memory, 0x20000000, 0x1000, second));

    // A write to the last word is enough, because tracking works on whole pages. It ends the
    // tracking, so even the newer generation fails.
    mem::write_physical_u32(memory, 0x20000FFC, 1);
    EXPECT_FALSE(mem::physical_range_unchanged(memory, 0x20000000, 0x1000, first));
    EXPECT_FALSE(mem::physical_range_unchanged(memory, 0x20000000, 0x1000, second));
    // Tracked again after the write: caches holding an older generation
    // still see a change.
    std::uint64_t third = mem::track_physical_range(memory, 0x20000000, 0x1000);
    // The page now carries third, which is above second. A cache that kept second must rebuild,
    // while one made after the write stays valid.
    EXPECT_FALSE(mem::physical_range_unchanged(memory, 0x20000000, 0x1000, second));
    EXPECT_TRUE(mem::physical_range_unchanged(memory, 0x20000000, 0x1000, third));
}

TEST(Generations, NothingTrackedAnswersFalse) {
    mem::Memory memory = fresh_memory();
    // Even a generation far above any handed out gets false, since an untracked page gives no
    // proof that it was not written.
    EXPECT_FALSE(mem::physical_range_unchanged(memory, 0x20000000, 0x1000, 100));
    EXPECT_EQ(mem::track_physical_range(memory, 0x20000000, 0), 1u);  // empty range still advances
    EXPECT_EQ(memory.generation, 1u);
}

TEST(Generations, RangesCoverEveryPageTheyTouch) {
    struct Case {
        std::uint32_t tracked_address;
        std::uint32_t tracked_length;
        std::uint32_t asked_address;
        std::uint32_t asked_length;
        bool unchanged;
    };
    // The answer is true only if every page touched is tracked. 0x20000800 plus 0x1000 ends at
    // 0x20001800, so two pages are tracked, while asking for 0x1001 bytes reaches into page
    // 0x20001, which is not. In the last row the sum does not fit in 32 bits and must stop at the
    // top page instead of wrapping to low addresses.
    const Case cases[] = {
        {0x20000800, 0x1000, 0x20000000, 0x2000, true},   // unaligned: two pages
        {0x20000000, 0x1000, 0x20000000, 0x1001, false},  // asks one page more
        {0x20000000, 0x1000, 0x20000FFF, 0, true},        // empty: the page of the address
        {0x20000000, 0x2000, 0x20001000, 0x1000, true},
        {0xFFFFF000, 0x1000, 0xFFFFF000, 0xFFFFFFFF, true},  // sum past the top: last page
    };
    for (const Case& c : cases) {
        mem::Memory memory = fresh_memory();
        std::uint64_t g = mem::track_physical_range(memory, c.tracked_address, c.tracked_length);
        EXPECT_EQ(mem::physical_range_unchanged(memory, c.asked_address, c.asked_length, g), c.unchanged)
            << std::hex << c.asked_address << " " << c.asked_length;
    }
}

// The cases mix guest writes, bulk copies, code patches and physical writes, because a cache goes
// stale whichever way its bytes change. The word at 0x100FFE has its second half in an unmapped
// page; the two bytes that land are enough.
TEST(Generations, EveryKindOfWriteEndsTracking) {
    using Write = void (*)(mem::Memory&);
    const Write writes[] = {
        [](mem::Memory& m) { mem::interp_write8(m, 0x100010, 1); },
        [](mem::Memory& m) { mem::interp_write32(m, 0x100FFE, 1); },  // crossing road
        [](mem::Memory& m) { mem::write_u32(m, 0x100000, 0x20, 1); },
        [](mem::Memory& m) {
            const std::uint8_t b[3] = {1, 2, 3};
            mem::write_bytes(m, 0x100100, b);
        },
        [](mem::Memory& m) { mem::note_virtual_write(m, 0x100100, 1); },
        [](mem::Memory& m) { mem::write_physical_u16(m, 0x20000100, 1); },
        [](mem::Memory& m) { mem::zero_physical(m, 0x20000000, 0x10000); },
    };
    for (std::size_t i = 0; i < std::size(writes); ++i) {
        mem::Memory memory = fresh_memory();
        mem::map_range(memory, 0x100000, 0x20000000, 0x1000, 3, MemoryState::Private);
        std::uint64_t g = mem::track_physical_range(memory, 0x20000000, 0x1000);
        // Tracking works by clearing the fast write entry, which forces guest writes through the
        // slow path where they are noticed. If the entry were still set, the loop would prove
        // nothing.
        ASSERT_EQ(memory.write_pages[0x100], nullptr);
        writes[i](memory);
        EXPECT_FALSE(mem::physical_range_unchanged(memory, 0x20000000, 0x1000, g)) << "write " << i;
        // Once tracking has ended the page gets its fast entry back, so a write costs the slow
        // path just once.
        EXPECT_EQ(memory.write_pages[0x100], memory.full_write_pages[0x100]) << "write " << i;
    }
}

TEST(Generations, PageMappedTwiceTurnsSlowAndFastAtBothAddresses) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20003000, 0x1000, 3, MemoryState::Private);
    mem::map_range(memory, 0x700000, 0x20003000, 0x1000, 3, MemoryState::Alias);
    // Tracking 0x10 bytes slows writes to the whole page at both of its addresses. Reads stay
    // fast, because they cannot make a cache stale.
    std::uint64_t g = mem::track_physical_range(memory, 0x20003000, 0x10);
    EXPECT_EQ(memory.write_pages[0x100], nullptr);
    EXPECT_EQ(memory.write_pages[0x700], nullptr);
    EXPECT_NE(memory.read_pages[0x100], nullptr);

    // The write goes through the second address, yet it must restore both fast entries and be
    // visible at the first.
    mem::interp_write32(memory, 0x700004, 9);
    EXPECT_EQ(memory.write_pages[0x100], memory.full_write_pages[0x100]);
    EXPECT_EQ(memory.write_pages[0x700], memory.full_write_pages[0x700]);
    EXPECT_FALSE(mem::physical_range_unchanged(memory, 0x20003000, 0x10, g));
    EXPECT_EQ(mem::interp_read32(memory, 0x100004), 9u);
}

TEST(Generations, WriteWatchKeepsItsPageSlowWhenTrackingEnds) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20003000, 0x1000, 3, MemoryState::Private);
    mem::map_range(memory, 0x700000, 0x20003000, 0x1000, 3, MemoryState::Alias);
    // Just the second address is watched. When tracking ends, each virtual page is judged by
    // itself: 0x100 turns fast again, but 0x700 must stay slow or its watch would miss writes.
    add_write_watch(memory, 0x700000, 0x10);
    mem::track_physical_range(memory, 0x20003000, 0x1000);
    mem::interp_write8(memory, 0x100000, 1);  // no hooks: the watch stays
    EXPECT_EQ(memory.write_pages[0x100], memory.full_write_pages[0x100]);
    EXPECT_EQ(memory.write_pages[0x700], nullptr);
}

TEST(Generations, OverlaidMappingKeepsATrackedPageSlow) {
    // Virtual page 0x100 was first mapped to physical A, then over it to B.
    // A write to A must not hand the page's fast entry (B's host page) back
    // while B is still tracked, or writes to B would go unnoticed.
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x0FF000, 0x20001000, 0x2000, 3, MemoryState::Private);  // 0x100 -> A + 0x1000
    mem::map_range(memory, 0x100000, 0x20008000, 0x1000, 3, MemoryState::Private);  // 0x100 -> B
    // 0x20002000 is the physical page that 0x100 had before the second mapping replaced it.
    std::uint64_t g = mem::track_physical_range(memory, 0x20002000, 0x1000);
    mem::track_physical_range(memory, 0x20008000, 0x1000);
    mem::write_physical_u32(memory, 0x20002000, 1);
    EXPECT_EQ(memory.write_pages[0x100], nullptr);
    EXPECT_FALSE(mem::physical_range_unchanged(memory, 0x20002000, 0x1000, g));
    // The entry is still null, so this write takes the slow path and ends the tracking of B. B was
    // tracked right after A, which makes its generation g + 1.
    mem::interp_write8(memory, 0x100000, 1);
    EXPECT_FALSE(mem::physical_range_unchanged(memory, 0x20008000, 0x1000, g + 1));
}

TEST(Generations, LongWriteOverFewTrackedPagesFindsThem) {
    mem::Memory memory = fresh_memory();
    std::uint64_t g1 = mem::track_physical_range(memory, 0x20010000, 0x1000);
    std::uint64_t g2 = mem::track_physical_range(memory, 0x18000000, 0x1000);
    // The range spans 32,768 pages and holds one tracked page. The other tracked page, at
    // 0x18000000, lies below it and must keep its generation.
    mem::zero_physical(memory, 0x20000000, 0x8000000);
    EXPECT_FALSE(mem::physical_range_unchanged(memory, 0x20010000, 0x1000, g1));
    EXPECT_TRUE(mem::physical_range_unchanged(memory, 0x18000000, 0x1000, g2));
}

mem::Memory logged_memory() {
    mem::Memory memory = fresh_memory();
    // Two pages that follow each other leave room for a write across a page end and for a run of
    // more than 0x1000 bytes.
    mem::map_range(memory, 0x100000, 0x20000000, 0x2000, 3, MemoryState::Private);
    return memory;
}

TEST(WriteLog, KeepsTheFirstValueAndUndoRestoresIt) {
    mem::Memory memory = logged_memory();
    set_phys_byte(memory, 0x20000010, 0x55);
    mem::begin_write_log(memory);
    mem::interp_write8(memory, 0x100010, 0x11);
    mem::interp_write8(memory, 0x100010, 0x22);
    // Bytes are saved under their guest address, and only the first write saves one. The second
    // write must not replace 0x55 with 0x11, or undo would restore a value from the middle of the
    // run.
    EXPECT_EQ(memory.write_log->saved_bytes.at(0x100010), 0x55);
    // A range from 0 to 0 excludes nothing.
    EXPECT_FALSE(mem::write_log_unchanged_outside(memory, 0, 0));

    // Undo writes the saved bytes back and empties the log but does not end it, so later guest
    // writes are recorded again.
    mem::undo_write_log(memory);
    EXPECT_EQ(phys_byte(memory, 0x20000010), 0x55);
    ASSERT_TRUE(memory.write_log.has_value());
    EXPECT_TRUE(memory.write_log->saved_bytes.empty());
    EXPECT_TRUE(memory.write_log->unbounded);
}

TEST(WriteLog, UnchangedOnceTheGuestWritesTheValueBack) {
    mem::Memory memory = logged_memory();
    set_phys_byte(memory, 0x20000010, 0x55);
    mem::begin_write_log(memory);
    mem::interp_write8(memory, 0x100010, 0x11);
    mem::interp_write8(memory, 0x100010, 0x22);
    EXPECT_FALSE(mem::write_log_unchanged_outside(memory, 0, 0));
    mem::interp_write8(memory, 0x100010, 0x55);
    // The check compares memory with the saved bytes, so 0x55 over 0x55 counts as unchanged
    // although three writes took place.
    EXPECT_TRUE(mem::write_log_unchanged_outside(memory, 0, 0));
    EXPECT_EQ(memory.write_log->saved_bytes.size(), 1u);  // the question changes nothing
}

TEST(WriteLog, IgnoresTheExcludedRangeAndRecordsEveryByteOfAWrite) {
    mem::Memory memory = logged_memory();
    mem::begin_write_log(memory);
    mem::interp_write32(memory, 0x100FFE, 0xFFFFFFFF);  // across the page end
    for (std::uint32_t a = 0x100FFE; a < 0x101002; ++a) EXPECT_EQ(memory.write_log->saved_bytes.count(a), 1u);
    // The end of the excluded range is not part of it. With 0x101001 as the end, the last changed
    // byte is left outside and the answer is false; one more covers all four.
    EXPECT_FALSE(mem::write_log_unchanged_outside(memory, 0x100FFE, 0x101001));
    EXPECT_TRUE(mem::write_log_unchanged_outside(memory, 0x100FFE, 0x101002));
}

TEST(WriteLog, BoundedLogOverflowsAtItsCapacity) {
    mem::Memory memory = logged_memory();
    mem::begin_bounded_write_log(memory);
    // These writes record 1023 addresses. Writing the first one again adds none, and the byte at
    // offset 1023 fills the log to exactly 1024 without overflowing it.
    for (std::uint32_t i = 0; i < 1023; ++i) mem::interp_write8(memory, 0x100000 + i, 1);
    mem::interp_write8(memory, 0x100000, 0);  // already recorded: no new address
    mem::interp_write8(memory, 0x100000 + 1023, 1);
    EXPECT_EQ(memory.write_log->saved_bytes.size(), 1024u);
    EXPECT_FALSE(memory.write_log->overflowed);

    // Full: the next logged write overflows it, even to a recorded address.
    mem::interp_write8(memory, 0x100001, 0);
    EXPECT_TRUE(memory.write_log->overflowed);
    EXPECT_EQ(memory.write_log->saved_bytes.size(), 1024u);
    for (std::uint32_t i = 0; i < 1024; ++i) mem::interp_write8(memory, 0x100000 + i, 0);
    // Every byte holds its old value, but the log cannot tell any more.
    EXPECT_FALSE(mem::write_log_unchanged_outside(memory, 0, 0));
    // Undo still writes back what it has.
    mem::interp_write8(memory, 0x100005, 9);
    // The original 0 of this byte was saved before the overflow, so undo can still replace the 9.
    // It also clears the overflow mark.
    mem::undo_write_log(memory);
    EXPECT_EQ(phys_byte(memory, 0x20000005), 0);
    EXPECT_FALSE(memory.write_log->overflowed);
}

TEST(WriteLog, UnboundedLogKeepsGoing) {
    mem::Memory memory = logged_memory();
    mem::begin_write_log(memory);
    // 0x1100 is 4352 bytes, well past the 1024 where the bounded log stops, and the run goes on
    // into the second page.
    for (std::uint32_t i = 0; i < 0x1100; ++i) mem::interp_write8(memory, 0x100000 + i, 1);
    EXPECT_EQ(memory.write_log->saved_bytes.size(), 0x1100u);
    EXPECT_FALSE(memory.write_log->overflowed);
}

TEST(WriteLog, OnlyGuestWritesAreLoggedAndEndingDropsIt) {
    mem::Memory memory = logged_memory();
    // Without a log the answer is false, so a caller cannot take a missing log as proof that
    // nothing changed.
    EXPECT_FALSE(mem::write_log_unchanged_outside(memory, 0, 0));
    mem::begin_write_log(memory);
    const std::uint8_t b[2] = {1, 2};
    mem::write_bytes(memory, 0x100000, b);
    mem::note_virtual_write(memory, 0x100100, 7);
    mem::write_physical_u32(memory, 0x20000200, 7);
    // The bulk copy, the code patch and the physical write all changed memory, but none went
    // through the logged guest writes, so undo would not reverse them.
    EXPECT_TRUE(memory.write_log->saved_bytes.empty());
    // The write itself goes nowhere, yet both of its addresses enter the log with an old value of
    // zero.
    mem::interp_write16(memory, 0x300000, 1);  // unmapped: the old bytes read as zero
    EXPECT_EQ(memory.write_log->saved_bytes.at(0x300001), 0);
    mem::end_write_log(memory);
    EXPECT_FALSE(memory.write_log.has_value());
    EXPECT_FALSE(mem::write_log_unchanged_outside(memory, 0, 0));
}

}  // namespace
