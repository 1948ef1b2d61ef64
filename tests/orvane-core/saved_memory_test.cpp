// Guest memory as a saved state keeps it: saving the tables by physical
// address, restoring them, and refusing bad records without changing a thing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_fixture.h"
#include "orvane_core/memory/saved_memory.h"

namespace {

using namespace memory_test;
using mem::MemoryState;
using mem::SavedMemory;
using mem::SavedPage;

// Stands in a saved page for a side that has no memory behind it, such as the write side of a
// read-only page.
constexpr std::uint32_t none = 0xFFFFFFFF;
constexpr char size_text[] = "the console's memory is not the size the state has";

// A little of everything: FCRAM read-write and read-only, a mirror and VRAM.
mem::Memory busy_memory() {
    mem::Memory memory = fresh_memory();
    // Three pages in one run: the first two become the read-write range, the third the read-only
    // one. In fresh memory the run starts at 0x20000000, and the expected addresses in the tests
    // below rest on that.
    auto alloc = mem::fcram_alloc_bottom(memory.physical, mem::region_application, 0x3000);
    mem::map_range(memory, 0x08000000, alloc->address, 0x2000, 3, MemoryState::Private);
    mem::map_range(memory, 0x00100000, alloc->address + 0x2000, 0x1000, 1, MemoryState::Code);
    mem::mirror_range(memory, 0x0E000000, 0x08000000, 0x1000);
    mem::map_range(memory, 0x1F000000, mem::vram_base, 0x2000, 3, MemoryState::Static);
    return memory;
}

// What a refused restore must leave alone, in a form that can be compared. The tables are host
// pointers, so two snapshots are only comparable when they come from the same `Memory`.
struct Snapshot {
    std::vector<std::pair<std::uint32_t, mem::Mapping>> mappings;
    std::vector<std::uint8_t> page_use;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
    std::vector<std::uint8_t*> tables;  // the four entries of every page that has one
    mem::WatchMap read_watches;
    mem::WatchMap write_watches;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const mem::Memory& memory) {
    Snapshot s;
    for (const auto& entry : memory.mappings) s.mappings.push_back(entry);
    s.page_use = memory.physical.fcram_pages;
    for (const auto& r : memory.physical.regions) s.regions.emplace_back(r.first_page, r.page_count);
    // Walks the whole address space, not just the mapped ranges, so a table entry left behind
    // outside every mapping shows up too. The full and the fast tables are both taken because a
    // watched page has a full entry without the fast one.
    for (std::uint32_t v = 0; v < mem::page_count; ++v) {
        auto* a = memory.full_read_pages[v];
        auto* b = memory.full_write_pages[v];
        auto* c = memory.read_pages[v];
        auto* d = memory.write_pages[v];
        if (a || b || c || d) s.tables.insert(s.tables.end(), {a, b, c, d});
    }
    s.read_watches = memory.read_watches;
    s.write_watches = memory.write_watches;
    return s;
}

TEST(SaveMemory, RecordsPagesByPhysicalAddress) {
    mem::Memory memory = busy_memory();
    SavedMemory saved = mem::save_memory(memory);
    // Each record is the page index, then the physical address for reads and the one for writes.
    // Page 0x08001 is guest address 0x08001000, one page into the run, hence 0x20001000. The
    // mirror at 0x0E000 carries the same addresses as 0x08000, which is all a restore needs to
    // make them share memory again.
    EXPECT_EQ(saved.pages, (std::vector<SavedPage>{
                               {0x00100, 0x20002000, none},
                               {0x08000, 0x20000000, 0x20000000},
                               {0x08001, 0x20001000, 0x20001000},
                               {0x0E000, 0x20000000, 0x20000000},
                               {0x1F000, 0x18000000, 0x18000000},
                               {0x1F001, 0x18001000, 0x18001000},
                           }));
    ASSERT_EQ(saved.mappings.size(), 4u);
    // The mappings come out by guest address, not in the order they were made: the code range was
    // mapped second but is the lowest.
    EXPECT_EQ(saved.mappings.front(), (mem::Mapping{0x00100000, 0x1000, 0x20002000, 1, MemoryState::Code}));
    EXPECT_EQ(saved.mappings[2], (mem::Mapping{0x0E000000, 0x1000, 0x20000000, 3, MemoryState::Alias}));
    EXPECT_EQ(saved.page_use, memory.physical.fcram_pages);
    // First page and page count of the three regions, one after the other. Each starts where the
    // one before ends, and together they cover 0x8000 pages of 4 KiB, which is 128 MiB.
    EXPECT_EQ(saved.regions, (std::array<std::uint32_t, 6>{0, 0x4000, 0x4000, 0x2000, 0x6000, 0x2000}));
}

TEST(RestoreMemory, RoundTripKeepsReadOnlyPagesAndMirrors) {
    mem::Memory source = busy_memory();
    SavedMemory saved = mem::save_memory(source);

    mem::Memory target = fresh_memory();
    mem::map_range(target, 0x30000000, 0x20100000, 0x1000, 3, MemoryState::Private);  // gone after the restore
    ASSERT_TRUE(mem::restore_memory(target, saved));
    // Saving again and comparing covers the pages, mappings, page use and regions in one step. The
    // host pointers cannot be compared, since the two consoles have their own memory.
    EXPECT_EQ(mem::save_memory(target), saved);
    EXPECT_EQ(target.physical.fcram_pages, source.physical.fcram_pages);
    EXPECT_EQ(target.full_read_pages[0x30000], nullptr);
    EXPECT_FALSE(mem::find_mapping(target, 0x30000000));
    // The fast tables equal the full ones.
    for (std::uint32_t v : {0x00100u, 0x08000u, 0x0E000u, 0x1F001u}) {
        EXPECT_EQ(target.read_pages[v], target.full_read_pages[v]) << v;
        EXPECT_EQ(target.write_pages[v], target.full_write_pages[v]) << v;
    }

    // Read-only: readable, and a write takes the unmapped road.
    set_phys_byte(target, 0x20002000, 0x5A);
    EXPECT_EQ(mem::interp_read8(target, 0x00100000), 0x5A);
    std::uint64_t unmapped = target.unmapped_accesses;
    mem::interp_write8(target, 0x00100000, 0x77);
    // The refused write must leave the byte as it was and be counted once as an unmapped access.
    EXPECT_EQ(phys_byte(target, 0x20002000), 0x5A);
    EXPECT_EQ(target.unmapped_accesses, unmapped + 1);

    // The mirror shares one host page with what it mirrors.
    EXPECT_EQ(target.full_write_pages[0x0E000], target.full_write_pages[0x08000]);
    // Written through one address and read through the other, which fails if the restore gave the
    // mirror a page of its own.
    mem::interp_write32(target, 0x08000010, 0xCAFEF00D);
    EXPECT_EQ(mem::interp_read32(target, 0x0E000010), 0xCAFEF00Du);
}

TEST(RestoreMemory, ForgetsWatchesGenerationsAndUnmappedPages) {
    mem::Memory memory = busy_memory();
    SavedMemory saved = mem::save_memory(memory);
    std::uint64_t generation = mem::track_physical_range(memory, 0x20000000, 0x2000);
    // Checked before the restore, so that the opposite answer afterwards can only come from the
    // restore.
    ASSERT_TRUE(mem::physical_range_unchanged(memory, 0x20000000, 0x2000, generation));
    HookLog log;
    install_hooks(memory, log);
    add_read_watch(memory, 0x08000000, 0x1000);
    add_write_watch(memory, 0x1F000000, 0x2000);
    // A read where nothing is mapped, so that there is a remembered page to forget.
    mem::interp_read8(memory, 0x50000000);
    ASSERT_FALSE(memory.unmapped_pages.empty());
    std::uint64_t unmapped = memory.unmapped_accesses;

    ASSERT_TRUE(mem::restore_memory(memory, saved));
    // The restore replaces the memory behind the range, so anything remembered under the old
    // generation has to count as changed, although the page records themselves are gone.
    EXPECT_FALSE(mem::physical_range_unchanged(memory, 0x20000000, 0x2000, generation));
    EXPECT_TRUE(memory.read_watches.empty());
    EXPECT_TRUE(memory.write_watches.empty());
    EXPECT_TRUE(memory.page_generations.empty());
    EXPECT_FALSE(memory.watch_hooks);
    EXPECT_TRUE(memory.unmapped_pages.empty());
    // Kept as they were: the generation counter and the access count.
    EXPECT_EQ(memory.generation, generation);
    EXPECT_EQ(memory.unmapped_accesses, unmapped);
    // The watched pages are fast again, and no hook runs.
    EXPECT_NE(memory.read_pages[0x08000], nullptr);
    EXPECT_NE(memory.write_pages[0x1F000], nullptr);
    mem::interp_read8(memory, 0x08000000);
    EXPECT_TRUE(log.reads.empty());
}

TEST(RestoreMemory, A256MibStateDoesNotFitA128MibConsole) {
    mem::Memory big = mem::new_memory(1, 0x4000000);
    // 0x28000000 is the first address past 128 MiB of FCRAM, so this page exists on the larger
    // console only.
    mem::map_range(big, 0x08000000, 0x28000000, 0x1000, 3, MemoryState::Private);
    SavedMemory saved = mem::save_memory(big);

    mem::Memory memory = busy_memory();
    Snapshot before = snapshot(memory);
    auto restored = mem::restore_memory(memory, saved);
    ASSERT_FALSE(restored);
    // The page would be refused by itself as well, with a message naming its address. Getting the
    // size message shows that the sizes are compared before the pages are looked at.
    EXPECT_EQ(restored.error().message, size_text);
    EXPECT_EQ(snapshot(memory), before);
}

// A bad page found halfway through would leave half-built tables beside the
// old mappings, and a region past the use bytes would send the allocators
// past them; so the whole record is checked before anything changes.
TEST(RestoreMemory, BadRecordsFailAndChangeNothing) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*spoil)(SavedMemory&);
        std::string error;
    };
    // The page rows stand just outside the valid ranges. 0x185FF800 begins inside VRAM but ends at
    // 0x18600800, past its end, so checking the start alone would let it through. Raising the last
    // region's count gives 0x6000 + 0x2001 = 0x8001 pages, one too many. In the last row
    // 0xFFFFFFFF + 2 is 1 in 32 bits, so the sum has to be made in a wider type to be seen as too
    // large.
    const Case cases[] = {
        {"a read page past VRAM's end", [](SavedMemory& s) { s.pages.push_back({0x40000, 0x18600000, none}); },
         "the state maps a page to 0x18600000, where there is no memory"},
        {"a write page below DSP RAM", [](SavedMemory& s) { s.pages.push_back({0x40000, none, 0x1FEFF000}); },
         "the state maps a page to 0x1FEFF000, where there is no memory"},
        {"a page that runs over VRAM's end", [](SavedMemory& s) { s.pages.push_back({0x40000, 0x185FF800, none}); },
         "the state maps a page to 0x185FF800, where there is no memory"},
        {"a page past 128 MiB of FCRAM", [](SavedMemory& s) { s.pages.push_back({0x40000, 0x28000000, none}); },
         "the state maps a page to 0x28000000, where there is no memory"},
        {"a page index past the map", [](SavedMemory& s) { s.pages.push_back({0x100000, 0x20000000, none}); },
         "a page of the state is past the memory map"},
        {"a bad page before good ones",
         [](SavedMemory& s) { s.pages.insert(s.pages.begin(), SavedPage{0x50000, 0x10000000, none}); },
         "the state maps a page to 0x10000000, where there is no memory"},
        {"page use too short", [](SavedMemory& s) { s.page_use.pop_back(); }, size_text},
        {"a region past the FCRAM pages", [](SavedMemory& s) { s.regions[5] += 1; }, size_text},
        {"a region that wraps in 32 bits", [](SavedMemory& s) { s.regions[2] = 0xFFFFFFFF, s.regions[3] = 2; },
         size_text},
    };
    for (const Case& c : cases) {
        mem::Memory memory = busy_memory();
        HookLog log;
        install_hooks(memory, log);
        // A watch gives the record something more to lose: its page leaves the fast tables, so a
        // restore that cleared watches before checking would show in the comparison.
        add_read_watch(memory, 0x08000000, 0x1000);
        SavedMemory saved = mem::save_memory(memory);
        c.spoil(saved);
        // Taken after saving and spoiling, right before the restore, so any difference is the
        // restore's doing.
        Snapshot before = snapshot(memory);
        auto restored = mem::restore_memory(memory, std::move(saved));
        ASSERT_FALSE(restored) << c.what;
        EXPECT_EQ(restored.error().message, c.error) << c.what;
        EXPECT_EQ(snapshot(memory), before) << c.what;
        // The hooks are not part of the snapshot and need their own check.
        EXPECT_TRUE(memory.watch_hooks) << c.what;
    }
}

TEST(RestoreMemory, AnEmptyRecordUnmapsEverything) {
    mem::Memory memory = busy_memory();
    SavedMemory saved;
    // The page-use bytes must still match the console's FCRAM in number, even when nothing is in
    // use. Left empty, the record would be refused for its size.
    saved.page_use.assign(memory.physical.fcram_pages.size(), 0);
    ASSERT_TRUE(mem::restore_memory(memory, saved));
    EXPECT_TRUE(memory.mappings.empty());
    EXPECT_EQ(memory.full_read_pages[0x08000], nullptr);
    EXPECT_EQ(mem::fcram_region_used(memory.physical, mem::region_application), 0u);
}

}  // namespace
