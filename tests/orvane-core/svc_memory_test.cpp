// ControlMemory, QueryMemory, the memory-block calls and ControlProcess.
#include <gtest/gtest.h>

#include <tuple>

#include "svc_fixture.h"

namespace {

using namespace svc_test;
using platform::log::Level;
using mem::MemoryState;

// ControlMemory takes the operation in r0, the target address in r1, a source address in r2, the
// size in r3 and the permissions in r4. The linear flag is or-ed onto an operation and is not one
// itself: 0x10000 alone is refused as unknown.
constexpr std::uint32_t op_free = 1, op_reserve = 2, op_commit = 3, op_map = 4, op_unmap = 5, op_protect = 6;
constexpr std::uint32_t linear = 0x10000;
// The application region of a fresh 128 MiB machine: FCRAM's first 64 MiB.
constexpr std::uint32_t application_top = 0x24000000;
// The base region follows 64 MiB of application and 32 MiB of system memory.
constexpr std::uint32_t base_region_start = 0x26000000;

// Reads the use mark of one FCRAM page: 1 is taken, 0 is free. The index is the distance from
// FCRAM's base in pages, and at() throws for an index past the end instead of reading stray
// memory.
std::uint8_t page_use(SvcMachine& m, std::uint32_t physical) {
    return m.memory().physical.fcram_pages.at((physical - mem::fcram_base) / mem::page_size);
}

// Returns a copy of the mapping that covers the address. Throwing on a miss makes the running test
// fail with a message instead of dereferencing an empty result.
mem::Mapping mapping_at(SvcMachine& m, std::uint32_t address) {
    auto found = mem::find_mapping(m.memory(), address);
    if (!found) throw std::runtime_error("nothing mapped there");
    return *found;
}

TEST(SvcControlMemory, HeapCommitsTakeTheRegionTopAndMoveTheHeapEnd) {
    SvcMachine m;
    m.call(0x01, {op_commit, 0, 0, 0x2000, 3});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.r(1), 0x08000000u);
    // Address 0 lets the kernel place the pages at the current heap end, while the physical pages
    // come from the top: 0x24000000 - 0x2000 = 0x23FFE000.
    EXPECT_EQ(mapping_at(m, 0x08000000), (mem::Mapping{0x08000000, 0x2000, application_top - 0x2000, 3,
                                                        MemoryState::Private}));
    EXPECT_EQ(m.kernel().heap_end, 0x08002000u);

    m.call(0x01, {op_commit, 0, 0, 0x2000, 2});  // write only: read is added
    EXPECT_EQ(m.r(1), 0x08002000u);
    // Virtual addresses grow upward while physical ones are taken downward, here 0x23FFC000. The
    // two commits touch virtually but not in the same physical order, so they stay two mappings of
    // 0x2000 bytes each.
    EXPECT_EQ(mapping_at(m, 0x08002000), (mem::Mapping{0x08002000, 0x2000, application_top - 0x4000, 3,
                                                        MemoryState::Private}));
    EXPECT_EQ(m.kernel().heap_end, 0x08004000u);

    // An explicit address below the end leaves the end where it is.
    m.call(0x01, {op_commit, 0x07000000, 0, 0x1000, 3});
    EXPECT_EQ(m.r(1), 0x07000000u);
    EXPECT_EQ(m.kernel().heap_end, 0x08004000u);
}

TEST(SvcControlMemory, LinearCommitIgnoresTheAddressAndMapsTheRegionBottom) {
    SvcMachine m;
    // The address is deliberately neither 0 nor a linear one. The answer has to follow from the
    // physical page alone: 0x20000000 appears at 0x14000000.
    m.call(0x01, {linear | op_commit, 0x12345000, 0, 0x3000, 1});
    EXPECT_EQ(m.r(0), 0u);
    // The lowest free pages of the application region are FCRAM's first.
    EXPECT_EQ(m.r(1), 0x14000000u);
    EXPECT_EQ(mapping_at(m, 0x14000000), (mem::Mapping{0x14000000, 0x3000, 0x20000000, 1, MemoryState::Continuous}));
    EXPECT_EQ(m.kernel().linear_end, 0x14003000u);
    // Heap and linear commits advance separate cursors, so a linear commit must leave the heap end
    // at its start value.
    EXPECT_EQ(m.kernel().heap_end, 0x08000000u);

    // The next linear commit continues right behind the first one's three pages, at 0x14003000.
    m.call(0x01, {linear | op_commit, 0, 0, 0x1000, 3});
    EXPECT_EQ(m.r(1), 0x14000000u + 0x3000);
}

TEST(SvcControlMemory, SizeIsCheckedBeforeTheOperation) {
    struct Case {
        std::uint32_t operation;
        std::uint32_t size;
        std::uint32_t result;
        std::string warning;
    };
    // The second row is wrong in both ways, with operation 7 and a size that is no multiple of
    // 0x1000. It must report the size, which pins the order of the two checks.
    const Case cases[] = {
        {op_commit, 0x1800, 0xE0E01BF2, "svcControlMemory with unaligned size 0x1800"},
        {7, 0x1800, 0xE0E01BF2, "svcControlMemory with unaligned size 0x1800"},
        {7, 0x1000, 0xD8E00405, "svcControlMemory with unknown operation 0x7"},
        {0x10000, 0x1000, 0xD8E00405, "svcControlMemory with unknown operation 0x10000"},
        {0xFF07, 0x1000, 0xD8E00405, "svcControlMemory with unknown operation 0xFF07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        // Each case gets its own machine, so the untouched heap end and the missing mapping below
        // are proved for that case alone.
        SvcMachine m;
        testkit::LogCapture log;
        m.call(0x01, {c.operation, 0, 0, c.size, 3});
        EXPECT_EQ(m.r(0), c.result);
        // Comparing the whole list also proves that the call gives exactly one warning, with
        // nothing added by a later check.
        EXPECT_EQ(svc_messages(log, Level::Warn), std::vector<std::string>{c.warning});
        EXPECT_EQ(m.kernel().heap_end, 0x08000000u);
        EXPECT_FALSE(mem::find_mapping(m.memory(), 0x08000000));
    }
}

TEST(SvcControlMemory, ReserveAndProtectOnlyAnswerSuccess) {
    for (std::uint32_t operation : {op_reserve, op_protect}) {
        SvcMachine m;
        // This is a copy taken before the call, so the comparison at the end covers the complete
        // mapping list and not just the address passed in.
        auto before = m.memory().mappings;
        m.call(0x01, {operation, 0x08000000, 0, 0x1000, 3});
        EXPECT_EQ(m.r(0), 0u);
        EXPECT_EQ(m.r(1), 0x08000000u);  // untouched
        EXPECT_EQ(m.memory().mappings, before);
    }
}

// A commit far beyond FCRAM must fail, not round to zero pages and succeed.
TEST(SvcControlMemory, CommitOfAlmostFourGibibytesIsOutOfMemoryAndKeepsTheCursors) {
    for (std::uint32_t operation : {op_commit, linear | op_commit}) {
        SvcMachine m;
        testkit::LogCapture log;
        // The size is page aligned and so passes the size check. It asks for 0xFFFFF pages, while
        // the 64 MiB application region has only 0x4000.
        m.call(0x01, {operation, 0, 0, 0xFFFFF000, 3});
        EXPECT_EQ(m.r(0), 0xD86007F3u);
        EXPECT_EQ(m.kernel().heap_end, 0x08000000u);
        EXPECT_EQ(m.kernel().linear_end, 0x14000000u);
        // A failed commit must not keep pages it gathered before running out, so region 0 has to
        // count as wholly unused.
        EXPECT_EQ(mem::fcram_region_used(m.memory().physical, 0), 0u);
        const char* expected = operation == op_commit ? "out of heap memory allocating 0xFFFFF000"
                                                      : "out of linear memory allocating 0xFFFFF000";
        EXPECT_EQ(svc_messages(log, Level::Error), std::vector<std::string>{expected});
    }
}

TEST(SvcControlMemory, FreeGivesBackHeapPagesButOnlyUnmapsCode) {
    SvcMachine m;
    // A code segment on pages the loader took.
    auto code = mem::fcram_alloc_bottom(m.memory().physical, 0, 0x2000);
    mem::map_range(m.memory(), 0x00100000, code->address, 0x2000, 5, MemoryState::Code);
    m.call(0x01, {op_free, 0x00100000, 0, 0x2000, 0});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.r(1), 0x00100000u);
    EXPECT_FALSE(mem::find_mapping(m.memory(), 0x00100000));
    // Only the mapping is gone. For state Code the pages keep their use mark, unlike the heap and
    // linear pages freed further down.
    EXPECT_EQ(page_use(m, code->address), 1);
    EXPECT_EQ(page_use(m, code->address + 0x1000), 1);

    // Freeing the upper half of a heap commit frees exactly its pages.
    m.call(0x01, {op_commit, 0, 0, 0x4000, 3});
    // The code segment was taken from the bottom of the region, so the heap commit still gets the
    // top four pages, starting at 0x23FFC000.
    const std::uint32_t heap_physical = application_top - 0x4000;
    m.call(0x01, {op_free, 0x08002000, 0, 0x2000, 0});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(page_use(m, heap_physical), 1);
    EXPECT_EQ(page_use(m, heap_physical + 0x1000), 1);
    EXPECT_EQ(page_use(m, heap_physical + 0x2000), 0);
    EXPECT_EQ(page_use(m, heap_physical + 0x3000), 0);
    // The free splits the commit: its first 0x2000 bytes stay mapped at the same address.
    EXPECT_EQ(mapping_at(m, 0x08000000).size, 0x2000u);
    EXPECT_FALSE(mem::find_mapping(m.memory(), 0x08002000));

    // Linear memory (state 7) goes back too.
    m.call(0x01, {linear | op_commit, 0, 0, 0x1000, 3});
    std::uint32_t va = m.r(1);
    // The physical address has to be read before the free, because afterwards mapping_at would
    // find nothing and throw.
    std::uint32_t pa = mapping_at(m, va).physical;
    m.call(0x01, {op_free, va, 0, 0x1000, 0});
    EXPECT_EQ(page_use(m, pa), 0);
}

TEST(SvcControlMemory, MapAliasesTheSourceAndRefusesAnUnmappedOne) {
    SvcMachine m;
    testkit::LogCapture log;
    m.call(0x01, {op_map, 0x09000000, 0x30000000, 0x1000, 1});
    EXPECT_EQ(m.r(0), 0xE0E01BF5u);
    // r1 holds the target address even when the map is refused.
    EXPECT_EQ(m.r(1), 0x09000000u);
    EXPECT_EQ(svc_messages(log, Level::Warn),
              std::vector<std::string>{"svcControlMemory MAP of unmapped source 0x30000000"});
    EXPECT_FALSE(mem::find_mapping(m.memory(), 0x09000000));

    // Just past the end of a mapping is unmapped too.
    m.call(0x01, {op_map, 0x09000000, data_start + data_size, 0x1000, 1});
    // The end of a mapping is exclusive: start plus size is the first address outside it, so it
    // does not count as a mapped source.
    EXPECT_EQ(m.r(0), 0xE0E01BF5u);

    // Written before the alias exists. The source starts at data_start + 0x1000, so this word must
    // show up at offset 4 of the alias.
    m.set_word(data_start + 0x1004, 0xCAFEF00D);
    m.call(0x01, {op_map, 0x09000000, data_start + 0x1000, 0x2000, 1});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.r(1), 0x09000000u);
    // The alias has permissions 3, the same as the data area, although the call passes 1. Its
    // physical address is the source's, so no new pages are involved.
    EXPECT_EQ(mapping_at(m, 0x09000000),
              (mem::Mapping{0x09000000, 0x2000, m.data_physical + 0x1000, 3, MemoryState::Aliased}));
    EXPECT_EQ(m.word(0x09000004), 0xCAFEF00Du);
    // Checks the other direction: a write at offset 0x1000 of the alias lands at data_start +
    // 0x1000 + 0x1000.
    m.set_word(0x09001000, 7);
    EXPECT_EQ(m.word(data_start + 0x2000), 7u);
}

TEST(SvcControlMemory, MapOfMoreThanPhysicalMemoryHoldsMapsOnlyWhatExists) {
    SvcMachine m;
    testkit::LogCapture log;
    // The source sits 0x8000 bytes below FCRAM's end; 0xFFFFF000 bytes from
    // there would be a million pages with nothing behind them.
    const std::uint32_t last_pages = 0x28000000 - 0x8000;
    mem::map_range(m.memory(), 0x30000000, last_pages, 0x8000, 3, MemoryState::Private);
    m.call(0x01, {op_map, 0x40000000, 0x30000000, 0xFFFFF000, 3});
    EXPECT_EQ(m.r(0), 0u);
    // The call succeeds with a shortened mapping: only the eight pages up to FCRAM's end at
    // 0x28000000 are mapped.
    EXPECT_EQ(mapping_at(m, 0x40000000).size, 0x8000u);
    // Cutting the size short is reported once by the call, while the memory code's own log target
    // must stay silent.
    EXPECT_EQ(svc_messages(log, Level::Warn).size(), 1u);
    EXPECT_TRUE(log.messages(mem::log_target).empty());
}

TEST(SvcControlMemory, UnmapCutsTheRange) {
    SvcMachine m;
    // Removes a page from the middle of the data area, so the pages on both sides must survive as
    // separate mappings.
    m.call(0x01, {op_unmap, data_start + 0x1000, 0, 0x1000, 0});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.r(1), data_start + 0x1000);
    EXPECT_TRUE(mem::find_mapping(m.memory(), data_start));
    EXPECT_FALSE(mem::find_mapping(m.memory(), data_start + 0x1000));
    EXPECT_TRUE(mem::find_mapping(m.memory(), data_start + 0x2000));
}

TEST(SvcQueryMemory, AnswersTheMappingAndTheFreeGapsAroundIt) {
    SvcMachine m;
    // The address to query goes in r2. The first two registers hold junk that the answer
    // overwrites: r1 gets the start, r2 the size, r3 the permissions and r4 the state. An address
    // inside the mapping still reports the mapping's own start.
    m.call(0x02, {0xAAAA, 0xBBBB, data_start + 0x1234});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.r(1), data_start);
    EXPECT_EQ(m.r(2), data_size);
    EXPECT_EQ(m.r(3), 3u);
    EXPECT_EQ(m.r(4), 5u);
    EXPECT_EQ(m.r(5), 0u);

    // The first address after the data area belongs to a free gap that starts right there,
    // reported with permissions 0 and state 0.
    m.call(0x02, {0, 0, data_start + data_size});
    EXPECT_EQ(m.r(1), data_start + data_size);
    EXPECT_EQ(m.r(3), 0u);
    EXPECT_EQ(m.r(4), 0u);
}

TEST(SvcMemoryBlock, FreshBlockTakesZeroedPagesFromTheBaseRegion) {
    SvcMachine m;
    // The base region's first page holds the main thread's TLS.
    const std::uint32_t first_free = base_region_start + 0x1000;
    *mem::physical_pointer(m.memory().physical, first_free, 1) = 0x55;
    m.call(0x1E, {3, 0, 0x1800, 3});
    EXPECT_EQ(m.r(0), 0u);
    const std::uint32_t handle = m.r(1);
    EXPECT_EQ(m.kernel().handles.names.at(handle), "MemoryBlock");
    // The object keeps the size as asked, 0x1800, while whole pages are taken for it. Address 0
    // marks a fresh block, and the empty optional says it is not mapped yet.
    EXPECT_EQ(m.as<k::SharedMemory>(handle),
              (k::SharedMemory{"MemoryBlock@00000000", std::nullopt, 0, 0x1800, first_free}));
    // The byte was set to 0x55 beforehand, so reading 0 proves that the call clears the page and
    // that it was not merely zero already.
    EXPECT_EQ(*mem::physical_pointer(m.memory().physical, first_free, 1), 0);
    // 0x1800 bytes round up to two pages, so the second one must be marked as taken as well.
    EXPECT_EQ(page_use(m, first_free + 0x1000), 1);

    // With shared device memory the process's own region gives the pages.
    m.kernel().shared_device_memory = true;
    m.call(0x1E, {3, 0, 0x1000, 3});
    // The page is the application region's lowest, not 0x26003000, which would be next in the base
    // region.
    EXPECT_EQ(m.as<k::SharedMemory>(m.r(1)).physical, 0x20000000u);
}

TEST(SvcMemoryBlock, BlockOverExistingMemoryKeepsItsAddressAndPhysicalPlace) {
    SvcMachine m;
    m.call(0x1E, {3, data_start + 0x2000, 0x1000, 3});
    EXPECT_EQ(m.r(0), 0u);
    // A block over mapped memory takes no new pages. It records the physical address already
    // behind the given one, offset included: 0x2000 into the data area.
    EXPECT_EQ(m.as<k::SharedMemory>(m.r(1)),
              (k::SharedMemory{"MemoryBlock@00202000", std::nullopt, data_start + 0x2000, 0x1000,
                               m.data_physical + 0x2000}));

    const auto objects = m.kernel().objects.slots.size();
    m.call(0x1E, {3, 0x30000000, 0x1000, 3});
    EXPECT_EQ(m.r(0), 0xE0E01BF5u);
    // The refused call must not leave an object behind, so the slot count is the same as before.
    EXPECT_EQ(m.kernel().objects.slots.size(), objects);
}

TEST(SvcMemoryBlock, FreshBlockWithoutMemoryLeftIsOutOfMemory) {
    SvcMachine m;
    const auto handles = m.kernel().handles.map.size();
    m.call(0x1E, {3, 0, 0xFFFFF000, 3});
    EXPECT_EQ(m.r(0), 0xD86007F3u);
    // Running out of memory must not leave a handle behind for a block that was never made.
    EXPECT_EQ(m.kernel().handles.map.size(), handles);
}

TEST(SvcMemoryBlock, MappingPlaceComesFromTheCallTheBlockOrTheFirstFreeRun) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;  // (start, size) already mapped
        std::uint32_t block_address;
        std::uint32_t block_size;
        // 0 means the call names no place. Then the block's own address is used, and if that is 0
        // too, the search starts at 0x10000000 and goes upward.
        std::uint32_t requested;
        std::uint32_t expected;
    };
    // For 0x1800 bytes a hole needs two pages: the single free page at 0x10001000 is passed over,
    // while the same start fits once the next mapping begins at 0x10003000. In the reaching-over
    // case the search must go on from the furthest end, 0x10005000, and not fall back to
    // 0x10002000.
    const Case cases[] = {
        {"the call's address", {}, 0, 0x1000, 0x12340000, 0x12340000},
        {"the block's own address", {}, data_start, 0x1000, 0, data_start},
        {"nothing taken", {}, 0, 0x1800, 0, 0x10000000},
        {"first page taken", {{0x10000000, 0x1000}}, 0, 0x1800, 0, 0x10001000},
        {"a one-page hole is too small", {{0x10000000, 0x1000}, {0x10002000, 0x1000}}, 0, 0x1800, 0, 0x10003000},
        {"a hole that fits", {{0x10000000, 0x1000}, {0x10003000, 0x1000}}, 0, 0x1800, 0, 0x10001000},
        {"an earlier mapping reaching over a later one", {{0x10000000, 0x5000}, {0x10001000, 0x1000}}, 0, 0x1000, 0,
         0x10005000},
        {"size 0", {{0x10000000, 0x1000}}, 0, 0, 0, 0x10000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SvcMachine m;
        for (auto [start, size] : c.taken) mem::map_range(m.memory(), start, m.data_physical, size, 3, MemoryState::Private);
        // The block is inserted directly instead of through the create call, so a case can choose
        // any address and size, including 0.
        std::uint32_t id = k::insert_object(m.kernel(), k::SharedMemory{"block", std::nullopt, c.block_address,
                                                                         c.block_size, m.data_physical});
        std::uint32_t handle = k::new_handle(m.kernel(), id, "MemoryBlock");
        m.call(0x1F, {handle, c.requested, 3, 3});
        EXPECT_EQ(m.r(0), 0u);
        EXPECT_EQ(m.as<k::SharedMemory>(handle).mapped_at, c.expected);
        // A block of size 0 maps nothing. A lookup at its address would find the Private mapping
        // the case set up before.
        if (c.block_size != 0) {
            // The mapped size is rounded up to whole pages: 0x1800 + 0xFFF = 0x27FF, masked to
            // 0x2000. In the case with the block's own address, the new Shared mapping replaces
            // the start of the data area already lying there.
            EXPECT_EQ(mapping_at(m, c.expected),
                      (mem::Mapping{c.expected, (c.block_size + 0xFFF) & ~0xFFFu, m.data_physical, 3,
                                    MemoryState::Shared}));
        }
    }
}

TEST(SvcMemoryBlock, OwnPermissionsKeepWriteAndExecuteAndAlwaysRead) {
    struct Case {
        std::uint32_t asked;
        std::uint32_t mapped;
    };
    // Only the write and execute bits of the request count, and read is always added: 2 gives 3, 6
    // gives 7, and all bits set gives 7.
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{2, 3}, Case{3, 3}, Case{6, 7}, Case{0xFFFFFFFF, 7}}) {
        SvcMachine m;
        m.call(0x1E, {0, 0, 0x1000, 0});
        std::uint32_t handle = m.r(1);
        m.call(0x1F, {handle, 0x11000000, c.asked, 0});
        EXPECT_EQ(mapping_at(m, 0x11000000).permissions, c.mapped) << c.asked;
    }
}

TEST(SvcMemoryBlock, NoRoomBelowFourGibibytesIsOutOfMemory) {
    SvcMachine m;
    // The TLS page at 0x1FF82000 is mapped, and 0xF0000000 bytes do not fit
    // between it and the top of the address space.
    std::uint32_t id = k::insert_object(m.kernel(), k::SharedMemory{"huge", std::nullopt, 0, 0xF0000000, 0x20000000});
    std::uint32_t handle = k::new_handle(m.kernel(), id, "MemoryBlock");
    // Without the TLS page, 0x10000000 + 0xF0000000 would just reach 4 GiB. Starting behind that
    // page, at 0x1FF83000, the end would be 0x10FF83000, which in 32 bits wraps round to a small
    // number and could pass for a fit.
    m.call(0x1F, {handle, 0, 3, 3});
    EXPECT_EQ(m.r(0), 0xD86007F3u);
    // The failed map must not record a place for the block.
    EXPECT_EQ(m.as<k::SharedMemory>(handle).mapped_at, std::nullopt);
}

TEST(SvcMemoryBlock, NamedBlocksTellTheirServicesWhereTheyLie) {
    SvcMachine m;
    std::vector<std::tuple<std::uint32_t, std::uint32_t>> relocations;
    m.machine.relocate_shared_font = [&](mem::Memory& memory, std::uint32_t mapped, std::uint32_t physical) {
        EXPECT_EQ(&memory, &m.machine.memory);
        relocations.emplace_back(mapped, physical);
    };
    // Makes a one-page block with the given name and maps it at a fixed address. The name is what
    // selects the service to be told.
    auto map_named = [&](const char* name, std::uint32_t physical, std::uint32_t address) {
        std::uint32_t id = k::insert_object(m.kernel(), k::SharedMemory{name, std::nullopt, 0, 0x1000, physical});
        m.call(0x1F, {k::new_handle(m.kernel(), id, name), address, 3, 3});
        EXPECT_EQ(m.r(0), 0u);
    };
    map_named("HID", m.data_physical, 0x10100000);
    EXPECT_EQ(m.machine.hid.mapped_address, 0x10100000u);
    EXPECT_EQ(m.machine.hid.physical_address, m.data_physical);
    map_named("GSP", m.data_physical + 0x1000, 0x10200000);
    EXPECT_EQ(m.machine.gsp.shared_memory_address, 0x10200000u);
    // Neither HID nor GSP may trigger the font relocation.
    EXPECT_TRUE(relocations.empty());
    map_named("SharedFont", m.data_physical + 0x2000, 0x18000000);
    EXPECT_EQ(relocations, (std::vector<std::tuple<std::uint32_t, std::uint32_t>>{
                               {0x18000000, m.data_physical + 0x2000}}));
    // Other names touch none of them; without a relocation operation the
    // shared font is simply mapped.
    map_named("other", m.data_physical + 0x3000, 0x10300000);
    EXPECT_EQ(m.machine.hid.mapped_address, 0x10100000u);
    EXPECT_EQ(relocations.size(), 1u);
    // With no operation set, mapping the font must skip the relocation and still answer 0, which
    // map_named checks.
    m.machine.relocate_shared_font = nullptr;
    map_named("SharedFont", m.data_physical + 0x4000, 0x18100000);
}

TEST(SvcMemoryBlock, MapLogsTheBlockAndUnmapKeepsWhereItWas) {
    SvcMachine m;
    testkit::LogCapture log;
    m.call(0x1E, {0, 0, 0x2000, 0});
    std::uint32_t handle = m.r(1);
    m.call(0x1F, {handle, 0x11000000, 3, 0});
    EXPECT_EQ(svc_messages(log, Level::Debug),
              std::vector<std::string>{fmt::format("mapped MemoryBlock@00000000 block handle 0x{:X} at 0x11000000 "
                                                   "(0x2000 bytes)",
                                                   handle)});
    m.call(0x20, {handle, 0x11000000});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_FALSE(mem::find_mapping(m.memory(), 0x11000000));
    // The unmap call passes no size. Both pages must go, so the length comes from the block.
    EXPECT_FALSE(mem::find_mapping(m.memory(), 0x11001000));
    // The recorded place outlives the mapping, so a set mapped_at does not mean the block is
    // mapped now.
    EXPECT_EQ(m.as<k::SharedMemory>(handle).mapped_at, 0x11000000u);

    // Not a block, or no handle at all: nothing happens and r0 = 0.
    std::uint32_t event = k::create_named_event(m.kernel(), 0, "Event").handle;
    for (std::uint32_t other : {event, 0x4321u}) {
        // A mapped address is passed on purpose: if the handle were not checked, the data area
        // would lose its mapping.
        m.call(0x20, {other, data_start});
        EXPECT_EQ(m.r(0), 0u);
        EXPECT_TRUE(mem::find_mapping(m.memory(), data_start));
    }
}

TEST(SvcMemoryBlock, MapOfAnotherKindIsAnInvalidHandle) {
    SvcMachine m;
    std::uint32_t event = k::create_named_event(m.kernel(), 0, "Event").handle;
    // The handle is valid but names an event. Unlike unmap, which answers 0 for this, map reports
    // an error and maps nothing.
    m.call(0x1F, {event, 0x11000000, 3, 3});
    EXPECT_EQ(m.r(0), 0xD8E007F7u);
    EXPECT_FALSE(mem::find_mapping(m.memory(), 0x11000000));
}

TEST(SvcMemoryBlock, BlockLargerThanItsMemoryMapsOnlyWhatExists) {
    SvcMachine m;
    testkit::LogCapture log;
    // A block over the data area whose size reaches far past FCRAM.
    m.call(0x1E, {0, data_start, 0xFFFFF000, 0});
    std::uint32_t handle = m.r(1);
    m.call(0x1F, {handle, 0x40000000, 3, 0});
    EXPECT_EQ(m.r(0), 0u);
    const std::uint32_t backed = 0x28000000 - m.data_physical;  // to FCRAM's end
    EXPECT_EQ(mapping_at(m, 0x40000000).size, backed);
    // The mapping must end exactly where FCRAM does, with nothing mapped at the next address.
    EXPECT_FALSE(mem::find_mapping(m.memory(), 0x40000000 + backed));
    EXPECT_TRUE(log.messages(mem::log_target).empty());
}

TEST(SvcControlProcess, MakesEveryMappingReadWriteExecuteForTheOwnProcessOnly) {
    SvcMachine m;
    auto code = mem::fcram_alloc_bottom(m.memory().physical, 0, 0x1000);
    mem::map_range(m.memory(), 0x00100000, code->address, 0x1000, 5, MemoryState::Code);
    m.set_word(0x00100000, 0x11111111);  // dropped: read-only
    EXPECT_EQ(m.word(0x00100000), 0u);

    std::uint32_t event = k::create_named_event(m.kernel(), 0, "Event").handle;
    // A handle to something other than a process is refused, and the code page keeps its
    // permissions 5.
    m.call(0xB3, {event, 1});
    EXPECT_EQ(m.r(0), 0xD8E007F7u);
    EXPECT_EQ(mapping_at(m, 0x00100000).permissions, 5u);

    {
        testkit::LogCapture log;
        // The handle is right this time, so the unknown operation is what gets refused, with a
        // different result code and one warning.
        m.call(0xB3, {k::current_process_handle, 2});
        EXPECT_EQ(m.r(0), 0xD8C003FFu);
        EXPECT_EQ(svc_messages(log, Level::Warn),
                  std::vector<std::string>{"svcControlProcess operation 2 is not implemented"});
    }

    m.call(0xB3, {k::current_process_handle, 1});
    EXPECT_EQ(m.r(0), 0u);
    // Only the permissions change to 7. Address, size, physical place and state stay as they were.
    EXPECT_EQ(mapping_at(m, 0x00100000), (mem::Mapping{0x00100000, 0x1000, code->address, 7, MemoryState::Code}));
    EXPECT_EQ(mapping_at(m, data_start).permissions, 7u);
    // The same kind of write that was dropped at the start now takes effect, so the new
    // permissions also hold for actual memory access.
    m.set_word(0x00100000, 0x22222222);
    EXPECT_EQ(m.word(0x00100000), 0x22222222u);

    // A copy of the process handle names the same Process.
    m.call(0x27, {0, k::current_process_handle});
    std::uint32_t copy = m.r(1);
    // The check must follow the handle to its object instead of comparing handle values, or the
    // copy would be refused.
    m.call(0xB3, {copy, 1});
    EXPECT_EQ(m.r(0), 0u);
}

}  // namespace
