// Watches and their hooks.
#include <gtest/gtest.h>

#include <vector>

#include "memory_fixture.h"

namespace {

using namespace memory_test;
using mem::MemoryState;
using Calls = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Pages 0 to 15 of the guest space mapped readable and writable.
mem::Memory low_pages() {
    mem::Memory memory = fresh_memory();
    // Guest address 0 lands on physical 0x20000000, so a guest address is found in physical memory
    // by adding 0x20000000: the byte written at 0x4FFF below is checked at 0x20004FFF.
    mem::map_range(memory, 0x0, 0x20000000, 0x10000, 3, MemoryState::Private);
    return memory;
}

TEST(TakeOverlappingRanges, MergesWhatOverlapsOnly) {
    struct Case {
        mem::WatchMap before;
        std::uint32_t start;
        std::uint32_t length;
        mem::WatchMap after;
    };
    // A watch map goes from a start to an end that is itself not watched, while the add functions
    // take a length. In the first row 0x2800 + 0x2800 = 0x5000, which overlaps [0x1000, 0x3000)
    // and gives one entry [0x1000, 0x5000). In the last row the sum would pass 2^32, so the end is
    // held at 0xFFFFFFFF instead of wrapping to a small address below the start.
    const Case cases[] = {
        {{{0x1000, 0x3000}}, 0x2800, 0x2800, {{0x1000, 0x5000}}},
        {{{0x1000, 0x2000}}, 0x2000, 0x1000, {{0x1000, 0x2000}, {0x2000, 0x3000}}},  // touching, not overlapping
        {{{0x1000, 0x4000}}, 0x2000, 0x10, {{0x1000, 0x4000}}},                     // inside
        {{{0x1000, 0x2000}, {0x3000, 0x4000}, {0x8000, 0x9000}}, 0x1800, 0x2000, {{0x1000, 0x4000}, {0x8000, 0x9000}}},
        {{{0x2000, 0x3000}}, 0x1000, 0x3000, {{0x1000, 0x4000}}},                   // covering
        {{{0x2000, 0x3000}}, 0x2000, 0x800, {{0x2000, 0x3000}}},                    // same start
        {{}, 0x5000, 0, {}},                                                          // empty range
        {{}, 0xFFFFF000, 0x2000, {{0xFFFFF000, 0xFFFFFFFF}}},                        // end limited
    };
    for (const Case& c : cases) {
        mem::Memory memory = fresh_memory();
        // The map is filled directly, so each row starts from exactly the stated watches and not
        // from what earlier adds would have merged.
        memory.read_watches = c.before;
        add_read_watch(memory, c.start, c.length);
        EXPECT_EQ(memory.read_watches, c.after) << std::hex << c.start << " " << c.length;
    }
}

TEST(TakeOverlappingRanges, NullsTheNewRangesPages) {
    mem::Memory memory = low_pages();
    // The range [0x1800, 0x2800) covers half of page 1 and half of page 2. Both lose their whole
    // entry, because a null pointer works per page: it sends each access to that page down the
    // slow path, where the exact range is compared.
    add_write_watch(memory, 0x1800, 0x1000);
    EXPECT_NE(memory.write_pages[0], nullptr);
    EXPECT_EQ(memory.write_pages[1], nullptr);
    EXPECT_EQ(memory.write_pages[2], nullptr);
    EXPECT_NE(memory.write_pages[3], nullptr);
    EXPECT_NE(memory.read_pages[1], nullptr);  // the other table is left alone
    // The full table keeps the real pointer, which is what lets the fast entry be put back once
    // the watch has fired.
    EXPECT_NE(memory.full_write_pages[1], nullptr);
}

TEST(WriteWatch, MergedWatchFiresOnceAndItsPagesTurnFast) {
    mem::Memory memory = low_pages();
    HookLog log;
    install_hooks(memory, log);
    add_write_watch(memory, 0x1000, 0x2000);
    // [0x2800, 0x5000) overlaps the first watch [0x1000, 0x3000), so both become [0x1000, 0x5000),
    // which is pages 1 to 4.
    add_write_watch(memory, 0x2800, 0x2800);
    for (std::uint32_t page = 1; page <= 4; ++page) EXPECT_EQ(memory.write_pages[page], nullptr);

    // The byte lies only in the second range that was added, yet the hook gets the merged start
    // 0x1000 and length 0x4000. Whoever handles it must expect a range wider than the one it asked
    // for.
    mem::interp_write8(memory, 0x4FFF, 0x77);
    EXPECT_EQ(log.writes, (Calls{{0x1000, 0x4000}}));
    EXPECT_TRUE(log.reads.empty());
    EXPECT_TRUE(memory.write_watches.empty());
    for (std::uint32_t page = 1; page <= 4; ++page) {
        EXPECT_EQ(memory.write_pages[page], memory.full_write_pages[page]) << page;
    }
    // Firing the watch doesn't swallow the access: the byte is stored as well.
    EXPECT_EQ(phys_byte(memory, 0x20004FFF), 0x77);

    // A watch is used up by its first hit, so this write inside the old range reaches no hook and
    // the count stays at 1.
    mem::interp_write8(memory, 0x1000, 1);
    EXPECT_EQ(log.writes.size(), 1u);
}

TEST(ReadWatch, WithoutHooksStaysAndTheReadSeesMemory) {
    mem::Memory memory = low_pages();
    set_phys_byte(memory, 0x20002010, 0x42);
    add_read_watch(memory, 0x2000, 0x100);
    EXPECT_EQ(mem::interp_read8(memory, 0x2010), 0x42u);
    // With no hook to tell, the read must not use up the watch. It stays in the map and its page
    // stays null, so that hooks installed later can still hear of the next access.
    EXPECT_EQ(memory.read_watches.size(), 1u);
    EXPECT_EQ(memory.read_pages[2], nullptr);

    HookLog log;
    install_hooks(memory, log);
    EXPECT_EQ(mem::interp_read8(memory, 0x2010), 0x42u);
    EXPECT_EQ(log.reads, (Calls{{0x2000, 0x100}}));
    EXPECT_EQ(memory.read_pages[2], memory.full_read_pages[2]);
}

TEST(Watches, AccessTriggersWhatItsBytesOverlap) {
    struct Case {
        std::uint32_t address;
        unsigned width;
        bool fires;
    };
    // The watch is [0x2000, 0x2100), and an access fires when its start is below 0x2100 and its
    // end is above 0x2000. The rows at 0x1FFE and 0x1FFF begin in page 1, which has no watch and
    // keeps its fast pointer, so an access that crosses a page boundary has to be checked for the
    // second page too.
    const Case cases[] = {
        {0x1FFE, 4, true},   // covers [0x1FFE, 0x2002)
        {0x1FFC, 4, false},  // ends at the watch's start
        {0x20FF, 1, true},
        {0x2100, 4, false},  // starts at the watch's end
        {0x1FFF, 2, true},
    };
    for (const Case& c : cases) {
        for (bool write : {false, true}) {
            // Each row and direction needs its own memory, since a watch that fired is gone and
            // would make the next row look as if it did not fire.
            mem::Memory memory = low_pages();
            HookLog log;
            install_hooks(memory, log);
            if (write) {
                add_write_watch(memory, 0x2000, 0x100);
                if (c.width == 4) mem::interp_write32(memory, c.address, 0);
                if (c.width == 2) mem::interp_write16(memory, c.address, 0);
                if (c.width == 1) mem::interp_write8(memory, c.address, 0);
            } else {
                add_read_watch(memory, 0x2000, 0x100);
                if (c.width == 4) mem::interp_read32(memory, c.address);
                if (c.width == 2) mem::interp_read16(memory, c.address);
                if (c.width == 1) mem::interp_read8(memory, c.address);
            }
            const Calls& calls = write ? log.writes : log.reads;
            EXPECT_EQ(calls.size(), c.fires ? 1u : 0u) << std::hex << c.address << " write " << write;
            if (c.fires) {
                EXPECT_EQ(calls[0], (std::pair<std::uint32_t, std::uint32_t>{0x2000, 0x100}));
            }
        }
    }
}

TEST(Watches, AllOverlappingFireGreatestStartFirst) {
    mem::Memory memory = low_pages();
    HookLog log;
    install_hooks(memory, log);
    add_read_watch(memory, 0x1000, 0x100);
    add_read_watch(memory, 0x1800, 0x100);
    add_read_watch(memory, 0x5000, 0x100);
    // The check is called directly with [0x1000, 0x2000), a range wider than a single access, so
    // that two watches overlap it. They are reported from the higher start down, 0x1800 before
    // 0x1000, and the one at 0x5000 stays in the map.
    mem::check_read_watch(memory, 0x1000, 0x1000);
    EXPECT_EQ(log.reads, (Calls{{0x1800, 0x100}, {0x1000, 0x100}}));
    EXPECT_EQ(memory.read_watches, (mem::WatchMap{{0x5000, 0x5100}}));
}

TEST(Watches, BulkCopiesDoNotTrigger) {
    mem::Memory memory = low_pages();
    HookLog log;
    install_hooks(memory, log);
    add_read_watch(memory, 0x2000, 0x100);
    add_write_watch(memory, 0x2000, 0x100);
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    // Both watches cover these four bytes exactly and their page is null in both tables, so only
    // the difference between the bulk functions and the interpreter's accesses keeps the hooks
    // quiet.
    mem::write_bytes(memory, 0x2000, bytes);
    mem::read_bytes(memory, 0x2000, bytes);
    EXPECT_TRUE(log.reads.empty());
    EXPECT_TRUE(log.writes.empty());
}

// A hook that watches the page it was called for again, as a rasterizer
// whose surface is still being drawn would.
void rewatch(void* context, std::uint32_t, mem::Memory& memory, std::uint32_t start, std::uint32_t length) {
    ++*static_cast<int*>(context);
    // The add happens while the check that called this hook is still running. The fired watch must
    // already be out of the map and its pages handed back by then: restoring the page afterwards
    // would undo the null set here, and the new watch would miss later fast writes.
    add_write_watch(memory, start, length);
}

TEST(Watches, CallbackMayAddTheWatchAgainAndThePageStaysSlow) {
    mem::Memory memory = low_pages();
    int calls = 0;
    // The second hook is the one called for writes, and the pointer to the counter comes back to
    // it as its context.
    memory.watch_hooks = mem::WatchHooks{nullptr, rewatch, &calls, 0};
    add_write_watch(memory, 0x3000, 0x10);
    mem::interp_write32(memory, 0x3000, 5);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(memory.write_pages[3], nullptr);
    EXPECT_EQ(memory.write_watches.size(), 1u);
    // The stored value is there although the hook put the watch back before the access was
    // finished.
    EXPECT_EQ(mem::interp_read32(memory, 0x3000), 5u);
    // This second write proves that the watch added inside the hook works, and not just that it is
    // listed in the map.
    mem::interp_write32(memory, 0x3000, 6);
    EXPECT_EQ(calls, 2);
}

TEST(Watches, TrackedPageKeepsSlowWritesAfterItsWatchFires) {
    mem::Memory memory = low_pages();
    HookLog log;
    install_hooks(memory, log);
    // Two watches of one page each, of which only the page at 0x6000 is tracked. The one at 0x4000
    // is the control that shows a normal page getting its fast pointer back.
    add_write_watch(memory, 0x4000, 0x1000);
    add_write_watch(memory, 0x6000, 0x1000);
    mem::track_physical_range(memory, 0x20006000, 0x1000);
    // The physical page behind 0x6000 is tracked when the watch's pages are
    // handed back: it stays slow.
    mem::check_write_watch(memory, 0x6000, 4);
    EXPECT_EQ(memory.write_pages[6], nullptr);
    mem::check_write_watch(memory, 0x4000, 4);
    EXPECT_EQ(memory.write_pages[4], memory.full_write_pages[4]);
}

}  // namespace
