// Physical blocks, the FCRAM allocator and the physical writes.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "memory_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace memory_test;
using mem::FcramAllocation;
using mem::Region;

// The three regions lie end to end. The first takes the application size, the second up to 0x2000
// pages and the third what is left. For 0x4000000 that is 0x4000 pages, then 0x2000, then 0x8000
// less 0x6000, which is 0x2000.
TEST(PhysicalRegions, SplitOfFcramByApplicationSize) {
    struct Case {
        std::uint8_t new_3ds;
        std::uint32_t application;
        std::size_t fcram_pages;
        std::array<std::uint32_t, 6> regions;  // first, count for each region
    };
    // When the application takes all of FCRAM, the later regions have count 0 and start at the
    // end, page 0x8000. The starts must stay within range even for empty regions.
    const Case cases[] = {
        {0, 0x4000000, 0x8000, {0, 0x4000, 0x4000, 0x2000, 0x6000, 0x2000}},
        // 96 MiB for the application leaves the base region empty.
        {0, 0x6000000, 0x8000, {0, 0x6000, 0x6000, 0x2000, 0x8000, 0}},
        {1, 0x4000000, 0x10000, {0, 0x4000, 0x4000, 0x2000, 0x6000, 0xA000}},
        // Limited to FCRAM.
        {0, 0xFFFFFFFF, 0x8000, {0, 0x8000, 0x8000, 0, 0x8000, 0}},
        {0, 0, 0x8000, {0, 0, 0, 0x2000, 0x2000, 0x6000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "new_3ds " << int(c.new_3ds) << " application 0x" << std::hex
                                        << c.application);
        mem::PhysicalMemory p = mem::new_physical_memory(c.new_3ds, c.application);
        EXPECT_EQ(p.fcram_pages.size(), c.fcram_pages);
        // There is one use byte for each 0x1000 bytes of FCRAM, so the two sizes must always
        // agree.
        EXPECT_EQ(p.fcram.size(), c.fcram_pages * 0x1000);
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(p.regions[r].first_page, c.regions[2 * r]) << "region " << r;
            EXPECT_EQ(p.regions[r].page_count, c.regions[2 * r + 1]) << "region " << r;
        }
    }
}

TEST(PhysicalBlocks, RangeIsBackedOnlyWhenOneBlockHoldsAllOfIt) {
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x4000000);
    struct Case {
        std::uint32_t address;
        // The length is 64 bits wide so that the table can hold 2^40, which would become 0 in 32
        // bits.
        std::uint64_t length;
        const std::uint8_t* expected;
    };
    // The expected pointers lead into this object's own blocks, so it has to be built before the
    // table. 0x185FFFFC plus 4 ends exactly at 0x18600000 and passes; one byte further fails. For
    // 0x20000100 with length 0xFFFFFFF0, a 32-bit end would be 0x200000F0, which looks as if it
    // were inside FCRAM.
    const Case cases[] = {
        {0x18000000, 4, p.vram.data()},
        {0x185FFFFC, 4, p.vram.data() + 0x5FFFFC},
        {0x185FFFFD, 4, nullptr},  // runs past VRAM's end
        {0x18600000, 4, nullptr},
        {0x17FFFFFF, 1, nullptr},
        {0x1F000000, 4, nullptr},
        {0x1FF00000, 0x80000, p.dsp_ram.data()},
        {0x1FF7FFFF, 2, nullptr},  // DSP RAM into AXI WRAM is two blocks
        {0x1FF80000, 0x1000, p.axi_wram.data()},
        {0x1FFFFFFF, 2, nullptr},  // AXI WRAM into FCRAM
        {0x20000000, 0x8000000, p.fcram.data()},
        {0x27FFFFFC, 4, p.fcram.data() + 0x7FFFFFC},
        {0x28000000, 1, nullptr},  // past 128 MiB of FCRAM
        {0xFFFFFFFF, 1, nullptr},
        // Lengths near 2^32 must not wrap past the test.
        {0x20000100, 0xFFFFFFF0, nullptr},
        {0x18000010, 0xFFFFFFFF, nullptr},
        {0x20000000, std::uint64_t{1} << 40, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mem::physical_pointer(p, c.address, c.length), c.expected)
            << std::hex << "0x" << c.address << " length 0x" << c.length;
    }
}

TEST(PhysicalBlocks, HostAddressesMapBackToPhysical) {
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x4000000);
    // These are the first and last bytes of VRAM and FCRAM, and an address inside each of the two
    // small blocks. The round trip would expose a wrong base or a limit that is off by one.
    for (std::uint32_t address : {0x18000000u, 0x185FFFFFu, 0x1FF00010u, 0x1FF80FFFu, 0x20000000u, 0x27FFFFFFu}) {
        EXPECT_EQ(mem::physical_address_of(p, mem::physical_pointer(p, address, 1)), address) << std::hex << address;
    }
    // A local variable lies in none of the blocks, so the search must end without a match. Null
    // gets the same answer.
    std::uint8_t elsewhere = 0;
    EXPECT_EQ(mem::physical_address_of(p, &elsewhere), std::nullopt);
    EXPECT_EQ(mem::physical_address_of(p, nullptr), std::nullopt);
}

TEST(PhysicalBlocks, EverythingStartsZeroAndConfigPageIsAxiWram) {
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x4000000);
    // The buffer starts as 0xEE so that the zeros below can only have come from the read. The read
    // covers the last 16 bytes of FCRAM.
    std::vector<std::uint8_t> bytes(16, 0xEE);
    EXPECT_TRUE(mem::read_physical(p, 0x27FFFFF0, bytes));
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(16, 0));
    // ASSERT stops at the first bad byte; EXPECT could report 0x8000 failures.
    for (std::uint8_t use : p.fcram_pages) ASSERT_EQ(use, 0);

    auto page = mem::config_page(p);
    EXPECT_EQ(page.data(), p.axi_wram.data());
    // The page is a view, not a copy: a byte stored through it is seen at physical 0x1FF80010,
    // which is AXI WRAM's start plus 0x10.
    page[0x10] = 0x5A;
    EXPECT_EQ(*mem::physical_pointer(p, 0x1FF80010, 1), 0x5A);
}

TEST(PhysicalRead, UnbackedZeroFillsSilently) {
    testkit::LogCapture capture;
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x4000000);
    std::vector<std::uint8_t> bytes(8, 0xEE);
    // Only the first four of the eight bytes lie in VRAM. There is no partial read: the result is
    // false and the whole buffer is zeroed, so a caller that ignores the result never sees its old
    // contents.
    EXPECT_FALSE(mem::read_physical(p, 0x185FFFFC, bytes));
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(8, 0));
    EXPECT_TRUE(capture.records().empty());
}

TEST(PhysicalWrite, UnbackedWritesAreLoggedAndChangeNothing) {
    struct Case {
        std::uint32_t address;
        const char* message;
    };
    const Case cases[] = {
        {0x18600000, "write of 4 bytes to unbacked physical address 0x18600000"},
        {0x1F000000, "write of 4 bytes to unbacked physical address 0x1F000000"},
    };
    for (const Case& c : cases) {
        // A new capture for each case starts the message list empty, so the count of 2 below
        // covers only this case's two writes.
        testkit::LogCapture capture;
        mem::Memory memory = fresh_memory();
        const std::uint8_t word[4] = {1, 2, 3, 4};
        EXPECT_FALSE(mem::write_physical(memory, c.address, word));
        // The typed write must fail in the same way as the byte write, with the same length and
        // address in its message.
        EXPECT_FALSE(mem::write_physical_u32(memory, c.address, 0x01020304));
        auto messages = capture.messages("orvane_core::memory");
        // This has to be an ASSERT, because the next lines index the list and would run past its
        // end if a message were absent.
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], c.message);
        EXPECT_EQ(messages[1], c.message);
        EXPECT_EQ(capture.records()[0].level, platform::log::Level::Error);
        // VRAM's last bytes, next to the first address, are untouched.
        EXPECT_EQ(phys_byte(memory, 0x185FFFFF), 0);
    }
}

TEST(PhysicalWrite, SmallWritesAreLittleEndianAndReportTheirLength) {
    testkit::LogCapture capture;
    mem::Memory memory = fresh_memory();
    EXPECT_TRUE(mem::write_physical_u32(memory, 0x20000010, 0x11223344));
    // The low byte goes to the lower address: 0xAABB puts 0xBB at offset 2 and 0xAA at offset 3.
    EXPECT_TRUE(mem::write_physical_u16(memory, 0x18000002, 0xAABB));
    std::vector<std::uint8_t> bytes(4);
    mem::read_physical(memory.physical, 0x20000010, bytes);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(phys_byte(memory, 0x18000002), 0xBB);
    EXPECT_EQ(phys_byte(memory, 0x18000003), 0xAA);

    // The first byte would fit in VRAM's last position and the second would not, so the whole
    // write is refused. The message gives 2 bytes, the length of this call.
    EXPECT_FALSE(mem::write_physical_u16(memory, 0x185FFFFF, 1));
    EXPECT_TRUE(capture.contains("write of 2 bytes to unbacked physical address 0x185FFFFF"));
}

TEST(PhysicalWrite, ZeroingClearsOrLogs) {
    testkit::LogCapture capture;
    mem::Memory memory = fresh_memory();
    set_phys_byte(memory, 0x1FF00100, 7);
    set_phys_byte(memory, 0x1FF00200, 7);
    // The range is 0x1FF00100 to 0x1FF001FF. The marker at 0x1FF00200 is the first byte after it
    // and shows that the end is exclusive.
    EXPECT_TRUE(mem::zero_physical(memory, 0x1FF00100, 0x100));
    EXPECT_EQ(phys_byte(memory, 0x1FF00100), 0);
    EXPECT_EQ(phys_byte(memory, 0x1FF00200), 7);
    // This range ends at 0x1FF80100, past DSP RAM and into AXI WRAM. Both blocks exist and are
    // adjacent, but a range must lie in a single one.
    EXPECT_FALSE(mem::zero_physical(memory, 0x1FF7FF00, 0x200));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"zeroing unbacked physical address 0x1FF7FF00"});
}

TEST(PhysicalWrite, FailedWriteStillCountsAsWritten) {
    // The note comes before the block lookup: a cache over FCRAM's last page
    // must not trust it after a write that ran past FCRAM's end.
    testkit::LogCapture capture;
    mem::Memory memory = fresh_memory();
    std::uint64_t g = mem::track_physical_range(memory, 0x27FFF000, 0x1000);
    const std::uint8_t bytes[8] = {};
    // Eight bytes from 0x27FFFFFC run four past the end of FCRAM, so nothing is stored, yet the
    // tracked page's generation has moved on.
    EXPECT_FALSE(mem::write_physical(memory, 0x27FFFFFC, bytes));
    EXPECT_FALSE(mem::physical_range_unchanged(memory, 0x27FFF000, 0x1000, g));
}

TEST(MotionEntry, HeaderTicksMoveOnAtIndexZero) {
    mem::Memory memory = fresh_memory();
    const std::uint32_t ring = 0x20001108;
    mem::RingTicks ticks{0x111, 0x0};
    // Puts the word together from single bytes, lowest first, so the check does not depend on the
    // host's byte order.
    auto u32_at = [&](std::uint32_t address) {
        std::uint8_t b[4];
        mem::read_physical(memory.physical, address, b);
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
               std::uint32_t{b[3]} << 24;
    };
    auto u16_at = [&](std::uint32_t address) { return u32_at(address) & 0xFFFF; };

    // Index 0 starts a new round: the old newest tick 0x111 moves to previous, and the new tick
    // takes its place with bit 63 cleared. The last argument packs three 16-bit values, lowest
    // first, so 0x1111 is stored first.
    mem::write_motion_entry(memory, ring, ticks, 0, 0x80000002'00000005, 0x0000'3333'2222'1111);
    EXPECT_EQ(ticks.newest, 0x00000002'00000005u);  // top bit cleared
    EXPECT_EQ(ticks.previous, 0x111u);
    // The header holds the newest tick at offset 0 and the previous at 8, both 64 bits with the
    // low word first, then the index at 16. The latest values are at 24, and the entries begin at
    // 32.
    EXPECT_EQ(u32_at(ring + 0), 0x00000005u);
    EXPECT_EQ(u32_at(ring + 4), 0x00000002u);
    EXPECT_EQ(u32_at(ring + 8), 0x111u);
    EXPECT_EQ(u32_at(ring + 12), 0u);
    EXPECT_EQ(u32_at(ring + 16), 0u);
    EXPECT_EQ(u16_at(ring + 24), 0x1111u);
    EXPECT_EQ(u16_at(ring + 26), 0x2222u);
    EXPECT_EQ(u16_at(ring + 28), 0x3333u);
    EXPECT_EQ(u16_at(ring + 32), 0x1111u);
    EXPECT_EQ(u16_at(ring + 36), 0x3333u);

    mem::write_motion_entry(memory, ring, ticks, 5, 0x999, 0x0000'CCCC'BBBB'AAAA);
    // The tick 0x999 is dropped, because only index 0 moves the pair. The index and the latest
    // values in the header are still updated.
    EXPECT_EQ(ticks.newest, 0x00000002'00000005u);  // other indices leave the pair
    EXPECT_EQ(ticks.previous, 0x111u);
    EXPECT_EQ(u32_at(ring + 16), 5u);
    EXPECT_EQ(u16_at(ring + 24), 0xAAAAu);
    // Entries are 6 bytes each, so entry 5 starts at 5 times 6, or 30, past the first entry.
    EXPECT_EQ(u16_at(ring + 32 + 30), 0xAAAAu);
    EXPECT_EQ(u16_at(ring + 32 + 32), 0xBBBBu);
    EXPECT_EQ(u16_at(ring + 32 + 34), 0xCCCCu);
    EXPECT_EQ(u16_at(ring + 32), 0x1111u);  // entry 0 stays
}

// Marks the given pages (counted from FCRAM's start) in use.
void use_pages(mem::PhysicalMemory& p, std::initializer_list<std::uint32_t> pages) {
    // The value has to be exactly 1, as the allocator takes any other byte for a free page.
    for (std::uint32_t page : pages) p.fcram_pages[page] = 1;
}

TEST(FcramAlloc, TopGivesTheHighestFreeRunAndThenTheOneBelow) {
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x4000000);
    // Region 0 covers pages 0 to 0x3FFF and so ends at 0x24000000. Three pages down from there is
    // 0x23FFD000, and the next request ends where this one begins.
    EXPECT_EQ(mem::fcram_alloc_top(p, 0, 0x3000), (FcramAllocation{0x23FFD000, 0x3000}));
    EXPECT_EQ(mem::fcram_alloc_top(p, 0, 0x3000), (FcramAllocation{0x23FFA000, 0x3000}));
    EXPECT_EQ(p.fcram_pages[0x3FF9], 0);
    for (std::uint32_t page = 0x3FFA; page < 0x4000; ++page) EXPECT_EQ(p.fcram_pages[page], 1);
    // The used count is in bytes: six pages give 0x6000. It is kept apart for each region, so
    // region 1 still reports 0.
    EXPECT_EQ(mem::fcram_region_used(p, 0), 0x6000u);
    EXPECT_EQ(mem::fcram_region_used(p, 1), 0u);
}

TEST(FcramAlloc, BottomOfTheBaseRegionIsSixtyFourMibPastTheApplication) {
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x4000000);
    // Region 2 starts at page 0x6000, after 0x4000 application pages and 0x2000 pages of region 1,
    // which gives 0x20000000 plus 0x6000000.
    EXPECT_EQ(mem::fcram_alloc_bottom(p, 2, 0x1000), (FcramAllocation{0x26000000, 0x1000}));
    // Sizes round up to whole pages.
    EXPECT_EQ(mem::fcram_alloc_bottom(p, 2, 0x1001), (FcramAllocation{0x26001000, 0x2000}));
    EXPECT_EQ(mem::fcram_region_used(p, 2), 0x3000u);
}

TEST(FcramAlloc, SizeZeroGivesFcramBaseAndTouchesNothing) {
    // With this application size region 2 is empty, so the loop below also shows that size 0
    // succeeds where no page could be given.
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x6000000);
    auto before = p.fcram_pages;
    for (std::uint8_t region : {0, 1, 2}) {
        EXPECT_EQ(mem::fcram_alloc_top(p, region, 0), (FcramAllocation{0x20000000, 0}));
        EXPECT_EQ(mem::fcram_alloc_bottom(p, region, 0), (FcramAllocation{0x20000000, 0}));
    }
    EXPECT_EQ(p.fcram_pages, before);
}

TEST(FcramAlloc, NeedsOneRunNotJustEnoughFreePages) {
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x4000000);
    // Every fourth page of the base region in use: runs of three free pages.
    for (std::uint32_t page = 0x6000; page < 0x8000; page += 4) use_pages(p, {page});
    EXPECT_EQ(mem::fcram_alloc_top(p, 2, 0x4000), std::nullopt);
    EXPECT_EQ(mem::fcram_alloc_bottom(p, 2, 0x4000), std::nullopt);
    EXPECT_EQ(mem::fcram_alloc_bottom(p, 2, 0x3000), (FcramAllocation{0x26001000, 0x3000}));
    EXPECT_EQ(mem::fcram_alloc_top(p, 2, 0x3000), (FcramAllocation{0x27FFD000, 0x3000}));
}

TEST(FcramAlloc, UseBytesOtherThanOneCountAsFree) {
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x4000000);
    // The page marked 2 is the region's highest, so the first request from the top gets it if the
    // byte counts as free.
    p.fcram_pages[0x3FFF] = 2;
    EXPECT_EQ(mem::fcram_alloc_top(p, 0, 0x1000), (FcramAllocation{0x23FFF000, 0x1000}));
}

TEST(FcramAlloc, RequestsNoRegionCanServeGiveNone) {
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x6000000);
    auto before = p.fcram_pages;
    struct Case {
        std::uint8_t region;
        std::uint32_t size;
    };
    // Adding 0xFFF to 0xFFFFF001 in 32 bits gives 0, and a request for size 0 succeeds. The
    // rounding must therefore be done in a wider type, or a huge request would seem to be served.
    const Case cases[] = {
        {0, 0xFFFFF001},  // rounds to 2^20 pages, not 0
        {0, 0xFFFFFFFF},
        {0, 0x6001000},   // one page more than the region
        {2, 0x1000},      // the base region is empty here
        {3, 0x1000},      // no such region
        {255, 0x1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mem::fcram_alloc_top(p, c.region, c.size), std::nullopt) << int(c.region) << " " << c.size;
        EXPECT_EQ(mem::fcram_alloc_bottom(p, c.region, c.size), std::nullopt) << int(c.region) << " " << c.size;
    }
    // Failed requests must leave the use bytes as they were, with no pages marked along the way.
    EXPECT_EQ(p.fcram_pages, before);
    EXPECT_EQ(mem::fcram_region_used(p, 3), 0u);
}

TEST(FcramAlloc, WholeRegionFitsExactly) {
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x4000000);
    // The size 0x2000000 is 0x2000 pages, the exact length of region 1. The scan must therefore
    // accept a run that starts on the region's first page, and after it even a single page is
    // refused.
    EXPECT_EQ(mem::fcram_alloc_top(p, 1, 0x2000000), (FcramAllocation{0x24000000, 0x2000000}));
    EXPECT_EQ(mem::fcram_alloc_top(p, 1, 0x1000), std::nullopt);
    EXPECT_EQ(mem::fcram_region_used(p, 1), 0x2000000u);
}

TEST(FcramAlloc, RegionTablePastFcramIsLimitedToItsPages) {
    // A region table that does not fit the use bytes (as a bad saved state
    // could bring) must not send the scans out of bounds.
    mem::PhysicalMemory p = mem::new_physical_memory(0, 0x4000000);
    // The region claims 0x10000 pages from page 0x7FFF, but FCRAM has only 0x8000 pages. Just one
    // is left within range, so the first request takes it and the second finds none.
    p.regions[2] = Region{0x7FFF, 0x10000};
    EXPECT_EQ(mem::fcram_alloc_top(p, 2, 0x1000), (FcramAllocation{0x27FFF000, 0x1000}));
    EXPECT_EQ(mem::fcram_alloc_bottom(p, 2, 0x1000), std::nullopt);
    EXPECT_EQ(mem::fcram_region_used(p, 2), 0x1000u);
    // Here the start alone is past FCRAM, and start plus count wraps in 32 bits to 0xFFFFFFFE.
    // Limiting both to the page count leaves an empty region.
    p.regions[2] = Region{0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(mem::fcram_alloc_top(p, 2, 0x1000), std::nullopt);
}

TEST(FcramFree, FreesWholePagesInsideFcramOnly) {
    struct Case {
        std::uint32_t address;
        std::uint32_t size;
        std::vector<std::uint32_t> still_used;  // of pages 0 to 3 and the last
    };
    // Sizes round down here, the opposite of allocation, so a page only partly covered stays in
    // use: 0x1800 frees one page and 0xFFF none. Ranges that reach outside FCRAM free just the
    // part inside it.
    const Case cases[] = {
        {0x20000000, 0x1800, {1, 2, 3, 0x7FFF}},  // one and a half pages: one page
        {0x20001000, 0x2000, {0, 3, 0x7FFF}},
        {0x20000000, 0xFFF, {0, 1, 2, 3, 0x7FFF}},
        {0x1FFFF000, 0x2000, {1, 2, 3, 0x7FFF}},   // the page below FCRAM is ignored
        {0x27FFF000, 0x10000, {0, 1, 2, 3}},       // the end is limited to FCRAM
        {0x18000000, 0x1000, {0, 1, 2, 3, 0x7FFF}},
        {0xFFFFF000, 0xFFFFFFFF, {0, 1, 2, 3, 0x7FFF}},
    };
    for (const Case& c : cases) {
        mem::PhysicalMemory p = mem::new_physical_memory(0, 0x4000000);
        // Marks the first four pages and the last one, so that a free which goes one page too far
        // at either end shows up in the list.
        use_pages(p, {0, 1, 2, 3, 0x7FFF});
        mem::fcram_free(p, c.address, c.size);
        std::vector<std::uint32_t> used;
        for (std::uint32_t page : {0u, 1u, 2u, 3u, 0x7FFFu}) {
            if (p.fcram_pages[page] == 1) used.push_back(page);
        }
        EXPECT_EQ(used, c.still_used) << std::hex << c.address << " " << c.size;
    }
}

}  // namespace
