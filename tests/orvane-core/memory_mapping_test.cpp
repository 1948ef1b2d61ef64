// Mappings: filling and cutting the page tables, mirrors and svcQueryMemory.
#include <gtest/gtest.h>

#include <vector>

#include "memory_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace memory_test;
using mem::Mapping;
using mem::MemoryInfo;
using mem::MemoryState;

// Copies the records in the container's own order; the expected lists below are written by
// ascending start. Comparing the whole list also catches a leftover or extra record, which single
// lookups would miss.
std::vector<Mapping> all_mappings(const mem::Memory& memory) {
    std::vector<Mapping> out;
    for (const auto& [start, m] : memory.mappings) out.push_back(m);
    return out;
}

TEST(MapRange, FillsTablesByPermission) {
    mem::Memory memory = fresh_memory();
    // The tables are indexed by address divided by 0x1000, so 0x100000 is entry 0x100. In the
    // permissions, bit 0 fills the two read tables and bit 1 the two write tables.
    mem::map_range(memory, 0x100000, 0x20000000, 0x2000, 1, MemoryState::Code);  // read only
    mem::map_range(memory, 0x200000, 0x20004000, 0x1000, 3, MemoryState::Private);
    mem::map_range(memory, 0x300000, 0x20008000, 0x1000, 2, MemoryState::Private);  // write only

    // Physical 0x20000000 is the first byte of FCRAM, so a mapping to 0x20004000 must show up as
    // this pointer plus 0x4000.
    const std::uint8_t* fcram = memory.physical.fcram.data();
    EXPECT_EQ(memory.full_read_pages[0x100], fcram);
    EXPECT_EQ(memory.full_read_pages[0x101], fcram + 0x1000);
    EXPECT_EQ(memory.read_pages[0x101], fcram + 0x1000);
    // Permission 1 has no write bit, so the full table stays empty as well as the fast one, and no
    // write path finds a host page.
    EXPECT_EQ(memory.full_write_pages[0x100], nullptr);
    EXPECT_EQ(memory.write_pages[0x100], nullptr);
    EXPECT_EQ(memory.full_write_pages[0x200], fcram + 0x4000);
    EXPECT_EQ(memory.write_pages[0x200], fcram + 0x4000);
    EXPECT_EQ(memory.full_read_pages[0x300], nullptr);
    EXPECT_EQ(memory.write_pages[0x300], fcram + 0x8000);
    // Size 0x2000 covers entries 0x100 and 0x101; 0x102 is the first one past the end and must not
    // be filled.
    EXPECT_EQ(memory.full_read_pages[0x102], nullptr);
}

TEST(MapRange, RoundsTheMappingToPagesAndKeepsPhysicalAsGiven) {
    mem::Memory memory = fresh_memory();
    // The range runs from 0x100123 to 0x101124. The start goes down to 0x100000 and the end up to
    // 0x102000, which gives the recorded size 0x2000, while the physical address goes in
    // unchanged.
    mem::map_range(memory, 0x100123, 0x20000000, 0x1001, 3, MemoryState::Private);
    EXPECT_EQ(all_mappings(memory), (std::vector<Mapping>{{0x100000, 0x2000, 0x20000000, 3, MemoryState::Private}}));
    EXPECT_NE(memory.read_pages[0x101], nullptr);
    // Same start again replaces the record.
    mem::map_range(memory, 0x100000, 0x20004000, 0x1000, 1, MemoryState::Code);
    // Records are keyed by start, so the second call leaves one entry, with its size, physical
    // address, permissions and state all taken from the new call.
    EXPECT_EQ(all_mappings(memory), (std::vector<Mapping>{{0x100000, 0x1000, 0x20004000, 1, MemoryState::Code}}));
}

TEST(MapRange, SizeZeroRecordsAMappingAndFillsNothing) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20000000, 0, 3, MemoryState::Private);
    // The empty record stays in the list although it holds no address, so code that walks the
    // mappings has to cope with size 0.
    EXPECT_EQ(all_mappings(memory), (std::vector<Mapping>{{0x100000, 0, 0x20000000, 3, MemoryState::Private}}));
    EXPECT_EQ(memory.full_read_pages[0x100], nullptr);
    EXPECT_EQ(memory.full_write_pages[0x100], nullptr);
}

TEST(MapRange, PagesWithoutPhysicalMemoryAreLoggedAndSkipped) {
    testkit::LogCapture capture;
    mem::Memory memory = fresh_memory();
    // The last VRAM page is backed, the next two are not.
    mem::map_range(memory, 0x1F000000, 0x185FF000, 0x3000, 3, MemoryState::Static);
    // The physical address steps along with the virtual one: 0x185FF000, then 0x18600000 and
    // 0x18601000. There is one message for each page that fails, and the loop goes on after the
    // first failure.
    EXPECT_EQ(capture.messages("orvane_core::memory"),
              (std::vector<std::string>{"map: no physical memory at 0x18600000", "map: no physical memory at 0x18601000"}));
    EXPECT_EQ(capture.records().at(0).level, platform::log::Level::Error);
    EXPECT_NE(memory.read_pages[0x1F000], nullptr);
    EXPECT_EQ(memory.read_pages[0x1F001], nullptr);
    // Still recorded, so the guest's query still sees it.
    EXPECT_EQ(mem::query_memory(memory, 0x1F002000), (MemoryInfo{0x1F000000, 0x3000, 3, MemoryState::Static}));
}

TEST(MapRange, WatchedAndTrackedPagesStaySlow) {
    mem::Memory memory = fresh_memory();
    // The watch covers 16 bytes in the middle of page 0x100, but the tables work in whole pages,
    // so the whole page loses its fast read entry.
    add_read_watch(memory, 0x100800, 0x10);
    // Tracking is by physical page. The mapping below places 0x20001000 at virtual 0x101000, so it
    // is entry 0x101 that must lose its fast write. Both marks exist before the mapping, so
    // map_range itself has to consult them.
    std::uint64_t g = mem::track_physical_range(memory, 0x20001000, 0x1000);
    mem::map_range(memory, 0x100000, 0x20000000, 0x2000, 3, MemoryState::Private);
    // An empty fast entry beside a filled full entry means the page is mapped but must take the
    // slow path, where watches and tracking are handled. An empty full entry would mean no access
    // at all.
    EXPECT_EQ(memory.read_pages[0x100], nullptr);
    EXPECT_NE(memory.full_read_pages[0x100], nullptr);
    // A read watch leaves writes fast, and a tracked page leaves reads fast; each mark takes away
    // only its own table's entry.
    EXPECT_NE(memory.write_pages[0x100], nullptr);
    EXPECT_NE(memory.read_pages[0x101], nullptr);
    EXPECT_EQ(memory.write_pages[0x101], nullptr);  // its physical page is tracked
    EXPECT_NE(memory.full_write_pages[0x101], nullptr);
    // Mapping a page is not a write to it, so the generation taken before map_range still holds.
    EXPECT_TRUE(mem::physical_range_unchanged(memory, 0x20001000, 0x1000, g));
}

TEST(UnmapRange, CutsAMappingIntoHeadAndTail) {
    mem::Memory memory = fresh_memory();
    const std::uint32_t v = 0x100000;
    const std::uint32_t p = 0x20010000;
    mem::map_range(memory, v, p, 0x5000, 3, MemoryState::Private);
    mem::unmap_range(memory, v + 0x1000, 0x2000);
    // The tail keeps the physical address its pages had before the cut: it starts 0x3000 into the
    // mapping, so its physical start moves by 0x3000 too. Permissions and state are carried over
    // to both parts.
    EXPECT_EQ(all_mappings(memory), (std::vector<Mapping>{{v, 0x1000, p, 3, MemoryState::Private},
                                                          {v + 0x3000, 0x2000, p + 0x3000, 3, MemoryState::Private}}));
    EXPECT_NE(memory.read_pages[0x100], nullptr);
    // All four tables must be emptied for the hole. A stale pointer in a fast table would keep the
    // page reachable after the unmap.
    for (std::uint32_t page : {0x101u, 0x102u}) {
        EXPECT_EQ(memory.full_read_pages[page], nullptr);
        EXPECT_EQ(memory.full_write_pages[page], nullptr);
        EXPECT_EQ(memory.read_pages[page], nullptr);
        EXPECT_EQ(memory.write_pages[page], nullptr);
    }
    // Entry 0x103 is the tail's first page: FCRAM offset 0x10000 plus 0x3000 gives 0x13000, the
    // same host page as before the cut.
    EXPECT_EQ(memory.write_pages[0x103], memory.physical.fcram.data() + 0x13000);
}

TEST(UnmapRange, RemovesWholeMappingsAndTrimsTheEnds) {
    struct Case {
        std::uint32_t start;
        std::uint32_t size;
        std::vector<Mapping> left;
    };
    // The first mapping ends at 0x102000 and the second starts at 0x103000, so there is a one page
    // gap between them. The cases cut on either side of it, across it and inside it.
    const Mapping a{0x100000, 0x2000, 0x20000000, 3, MemoryState::Private};
    const Mapping b{0x103000, 0x1000, 0x20008000, 1, MemoryState::Code};
    // In the last case start plus size is 0x100100000. Held in 32 bits it would be 0x100000, which
    // lies below the start, so the end needs a wider type.
    const Case cases[] = {
        {0x100000, 0x2000, {b}},
        {0x0FF000, 0x10000, {}},
        {0x101000, 0x3000, {{0x100000, 0x1000, 0x20000000, 3, MemoryState::Private}}},
        {0x100000, 0x1000, {{0x101000, 0x1000, 0x20001000, 3, MemoryState::Private}, b}},
        {0x102000, 0x1000, {a, b}},  // the gap between them
        {0x100000, 0, {a, b}},
        // The end is taken without wrapping, so the mappings below the top
        // of the space are cut too.
        {0x101000, 0xFFFFF000, {{0x100000, 0x1000, 0x20000000, 3, MemoryState::Private}}},
    };
    for (const Case& c : cases) {
        // Every case starts from new memory, since a cut made by one case would change the list
        // the next one expects.
        mem::Memory memory = fresh_memory();
        mem::map_range(memory, a.start, a.physical, a.size, a.permissions, a.state);
        mem::map_range(memory, b.start, b.physical, b.size, b.permissions, b.state);
        mem::unmap_range(memory, c.start, c.size);
        EXPECT_EQ(all_mappings(memory), c.left) << std::hex << c.start << " " << c.size;
    }
}

TEST(UnmapRange, LeavesPhysicalPagesWatchesAndGenerations) {
    mem::Memory memory = fresh_memory();
    // The use byte is set by hand to stand for an allocated page. Unmapping drops only the virtual
    // view; giving the page back is the separate job of fcram_free.
    memory.physical.fcram_pages[0] = 1;
    mem::map_range(memory, 0x100000, 0x20000000, 0x1000, 3, MemoryState::Private);
    add_write_watch(memory, 0x100000, 0x10);
    std::uint64_t g = mem::track_physical_range(memory, 0x20000000, 0x1000);
    mem::unmap_range(memory, 0x100000, 0x1000);
    EXPECT_EQ(memory.physical.fcram_pages[0], 1);
    // The watch belongs to the virtual address, not to the mapping, so it outlives the unmap and
    // applies again if the page is mapped later.
    EXPECT_EQ(memory.write_watches.size(), 1u);
    EXPECT_TRUE(mem::physical_range_unchanged(memory, 0x20000000, 0x1000, g));
}

TEST(FindMapping, HoldsTheAddressOrNone) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20000000, 0x10000, 3, MemoryState::Private);
    // This empty record has the nearest start below 0x106000, yet holds nothing. A lookup that
    // stopped at the nearest start would miss the large mapping around it.
    mem::map_range(memory, 0x105000, 0x20000000, 0, 3, MemoryState::Shared);  // size 0 inside it
    EXPECT_EQ(mem::find_mapping(memory, 0x100000)->start, 0x100000u);
    EXPECT_EQ(mem::find_mapping(memory, 0x106000)->start, 0x100000u);
    // The end is exclusive: 0x100000 plus 0x10000 makes 0x10FFFF the last address held and
    // 0x110000 the first one outside.
    EXPECT_EQ(mem::find_mapping(memory, 0x10FFFF)->start, 0x100000u);
    EXPECT_EQ(mem::find_mapping(memory, 0x110000), std::nullopt);
    EXPECT_EQ(mem::find_mapping(memory, 0x0FFFFF), std::nullopt);
}

TEST(QueryMemory, MappingsAndTheGapsBetweenThem) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20000000, 0x2000, 5, MemoryState::Code);
    mem::map_range(memory, 0x200000, 0x20004000, 0x1000, 3, MemoryState::Private);
    struct Case {
        std::uint32_t address;
        MemoryInfo expected;
    };
    // A free answer spans the whole gap around the address, from the end of the mapping below, or
    // 0, to the start of the mapping above, or 0xFFFFF000. For 0x150000 that is 0x102000 up to
    // 0x200000, a size of 0xFE000.
    const Case cases[] = {
        {0x101FFF, {0x100000, 0x2000, 5, MemoryState::Code}},
        {0x150000, {0x102000, 0x200000 - 0x102000, 0, MemoryState::Free}},  // between E and S
        {0x300000, {0x201000, 0xFFFFF000 - 0x201000, 0, MemoryState::Free}},  // above the last
        {0x001000, {0, 0x100000, 0, MemoryState::Free}},                      // below the first
        {0x000000, {0, 0x100000, 0, MemoryState::Free}},
    };
    for (const Case& c : cases) EXPECT_EQ(mem::query_memory(memory, c.address), c.expected) << std::hex << c.address;

    mem::Memory empty = fresh_memory();
    // With no neighbour on either side both limits fall back to the ends of the space, so the gap
    // is all of it.
    EXPECT_EQ(mem::query_memory(empty, 0x12345678), (MemoryInfo{0, 0xFFFFF000, 0, MemoryState::Free}));
}

TEST(MirrorRange, FollowsEachSourceMappingAndAddsReadWrite) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20010000, 0x2000, 1, MemoryState::Code);
    mem::map_range(memory, 0x102000, 0x20020000, 0x1000, 5, MemoryState::Private);
    // The range crosses from one source mapping into another with a different physical block, so
    // it cannot become one record. It is cut at 0x102000, and each piece gets its own.
    EXPECT_TRUE(mem::mirror_range(memory, 0x400000, 0x100000, 0x3000));
    // Read and write are added to the source's bits: 1 becomes 3 here, and 5 becomes 7 in the
    // second piece. The state is Alias whatever the source had.
    EXPECT_EQ(mem::find_mapping(memory, 0x400000), (Mapping{0x400000, 0x2000, 0x20010000, 3, MemoryState::Alias}));
    EXPECT_EQ(mem::find_mapping(memory, 0x402000), (Mapping{0x402000, 0x1000, 0x20020000, 7, MemoryState::Alias}));

    // The mirror shares the source's host pages and is writable.
    mem::interp_write32(memory, 0x402010, 0xCAFEF00D);
    EXPECT_EQ(mem::interp_read32(memory, 0x102010), 0xCAFEF00Du);
    EXPECT_EQ(memory.read_pages[0x401], memory.read_pages[0x101]);
}

TEST(MirrorRange, StartingInsideAMappingTakesTheRightPhysicalOffset) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20010000, 0x4000, 3, MemoryState::Private);
    // The source address lies 0x2000 into its mapping, so the mirror begins at physical 0x20010000
    // plus 0x2000. The size 0x1800 is recorded as two whole pages.
    EXPECT_TRUE(mem::mirror_range(memory, 0x400000, 0x102000, 0x1800));
    EXPECT_EQ(mem::find_mapping(memory, 0x400000), (Mapping{0x400000, 0x2000, 0x20012000, 3, MemoryState::Alias}));
}

TEST(MirrorRange, UnmappedSourceWarnsAndKeepsThePiecesDone) {
    testkit::LogCapture capture;
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20010000, 0x1000, 3, MemoryState::Private);
    // The first page is mirrored before the walk reaches 0x101000 and fails. Nothing is rolled
    // back, so a caller that gets false may still own a partial mirror.
    EXPECT_FALSE(mem::mirror_range(memory, 0x400000, 0x100000, 0x2000));
    EXPECT_EQ(capture.messages("orvane_core::memory"),
              std::vector<std::string>{"mirror: source 0x00101000 is not mapped"});
    EXPECT_EQ(capture.records().at(0).level, platform::log::Level::Warn);
    EXPECT_TRUE(mem::find_mapping(memory, 0x400000).has_value());
    EXPECT_FALSE(mem::find_mapping(memory, 0x401000).has_value());
}

TEST(MirrorRange, SizesOutsideTheSpaceDoNothing) {
    mem::Memory memory = fresh_memory();
    EXPECT_TRUE(mem::mirror_range(memory, 0x400000, 0x100000, 0));
    // The source is unmapped, so a walk would warn and return false. True shows that the size is
    // tested first. The space ends at 0xFFFFF000, and this size is one byte more.
    EXPECT_TRUE(mem::mirror_range(memory, 0x400000, 0x100000, 0xFFFFF001));
    EXPECT_TRUE(memory.mappings.empty());
}

TEST(PageTables, StayAtTheirAddressWhenMemoryMoves) {
    // Native code holds the fast tables' addresses for as long as it runs.
    mem::Memory memory = fresh_memory();
    // The addresses are taken before the move. If the tables were held inside the object, the
    // moved one would have them elsewhere and these pointers would be stale.
    auto* read_table = memory.read_pages.data();
    auto* write_table = memory.write_pages.data();
    mem::Memory moved = std::move(memory);
    EXPECT_EQ(moved.read_pages.data(), read_table);
    EXPECT_EQ(moved.write_pages.data(), write_table);
    mem::map_range(moved, 0x100000, 0x20000000, 0x1000, 3, MemoryState::Private);
    // A mapping made through the new object is visible through the old pointer, so the storage
    // itself was handed over, not copied.
    EXPECT_EQ(read_table[0x100], moved.physical.fcram.data());
}

TEST(PageTables, ClearingATableEmptiesEveryEntry) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20000000, 0x10000, 3, MemoryState::Private);
    // Clearing touches this one table only. The mapping covers 16 entries, 0x100 to 0x10F, and all
    // of them are checked, while the full write table keeps its pointers.
    memory.full_read_pages.clear();
    for (std::uint32_t page = 0x100; page < 0x110; ++page) EXPECT_EQ(memory.full_read_pages[page], nullptr);
    EXPECT_NE(memory.full_write_pages[0x100], nullptr);
}

}  // namespace
