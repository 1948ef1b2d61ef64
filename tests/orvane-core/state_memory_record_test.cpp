// The saved memory map: its bytes, the records a load refuses without
// changing the memory, what a good one maps and unmaps, and the booted
// demo's map through a fresh machine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "boot_shell_fake.h"
#include "build_paths.h"
#include "memory_fixture.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/machine.h"
#include "orvane_core/state/memory_record.h"
#include "state_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace memory_test;
namespace st = orvane_core::state;
using mem::MemoryState;
using mem::SavedMemory;
using state_test::Bytes;

// Stands for the side of a page entry that leads nowhere: as the read side the page cannot be read
// through, as the write side it cannot be written through.
constexpr std::uint32_t none = mem::no_physical_page;

Bytes written(const SavedMemory& saved) {
    return state_test::encoded([&](st::Encoder& e) { st::write_memory_map(e, saved); });
}

// Decodes only. Whether the map fits a memory is decided later, by check_saved_memory and
// restore_memory, so a map they refuse can still read back here.
st::Encoded<SavedMemory> read_back(const Bytes& bytes) { return state_test::decoded(bytes, st::read_memory_map); }

// FCRAM read-write and read-only, and VRAM.
mem::Memory mapped_memory() {
    // The two FCRAM mappings share one allocation of 0x3000 bytes: its first two pages go to
    // 0x08000000 and its third to 0x00100000.
    mem::Memory memory = fresh_memory();
    auto alloc = mem::fcram_alloc_bottom(memory.physical, mem::region_application, 0x3000);
    mem::map_range(memory, 0x08000000, alloc->address, 0x2000, 3, MemoryState::Private);
    mem::map_range(memory, 0x00100000, alloc->address + 0x2000, 0x1000, 5, MemoryState::Code);
    mem::map_range(memory, 0x1F000000, mem::vram_base, 0x1000, 3, MemoryState::Static);
    return memory;
}

// Numbers are varints, seven bits a byte with the lowest first: 0x1000 is 80 20, 0x20000000 is 80
// 80 80 80 02 and the empty write side is FF FF FF FF 0F. Mappings, pages and page use each begin
// with their count, here 1, 1 and 2. The six region numbers have none, so a change in how many
// there are changes the format.
TEST(MemoryRecord, FieldsFollowEachOtherAndTheRegionsHaveNoCount) {
    SavedMemory saved;
    saved.mappings = {{0x1000, 0x1000, 0x20000000, 3, MemoryState::Locked}};
    saved.pages = {{1, 0x20000000, none}};
    saved.page_use = {1, 0};
    saved.regions = {0, 1, 1, 1, 2, 0};
    state_test::expect_golden({{"map", written(saved),
                                state_test::cat({
                                    {0x01, 0x80, 0x20, 0x80, 0x20, 0x80, 0x80, 0x80, 0x80, 0x02, 0x03, 0x0B},
                                    {0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
                                    {0x02, 0x01, 0x00},
                                    {0x00, 0x01, 0x01, 0x01, 0x02, 0x00},
                                })}});
    state_test::expect_record_round_trip(saved, st::write_memory_map, st::read_memory_map);
}

TEST(MemoryRecord, BadBytesAreRefusedByKind) {
    SavedMemory saved;
    saved.mappings = {{0x1000, 0x1000, 0x20000000, 3, MemoryState::Private}};
    const Bytes good = written(saved);
    struct Case {
        std::string label;
        Bytes bytes;
        st::EncodingError error;
    };
    Bytes state_12 = good;
    // One byte of count, two each for start and size, five for the physical address and one for
    // the permissions put the state at index 11. Other values in the mapping above would move it.
    state_12[11] = 12;  // the mapping's state, after start, size, physical and permissions
    // The last case is a varint of five bytes. Four of them carry 28 bits, which leaves room for
    // four more in the fifth; 0x10 there would be bit 32. The cut case loses the last region,
    // which only the end of the input can reveal.
    const std::vector<Case> cases = {
        {"memory state 12", state_12, st::EncodingError::ReadRefused},
        {"cut inside the regions", Bytes(good.begin(), good.end() - 1), st::EncodingError::InputEnded},
        {"a mapping start past 32 bits", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, st::EncodingError::VarintTooLong},
    };
    for (const Case& c : cases) {
        auto read = read_back(c.bytes);
        ASSERT_FALSE(read) << c.label;
        EXPECT_EQ(read.error(), c.error) << c.label;
    }
}

TEST(MemoryRecord, ARefusedMapLeavesTheMemoryAsItWas) {
    struct Case {
        std::string label;
        std::function<void(SavedMemory&)> spoil;
        std::string message;
    };
    const std::string size_text = "the console's memory is not the size the state has";
    // Each case spoils one thing in a good map. Pages are 0x1000 bytes, so 0xFFFFF is the last one
    // of a 32-bit address space and 0x100000 is one too many. A page from 0x185FF800 would end at
    // 0x18600800, 0x800 past the end of VRAM, so checking its first byte alone would not catch it.
    // In the last two cases the message names the bad address, not the empty side beside it.
    const std::vector<Case> cases = {
        {"a page-use list one short", [](SavedMemory& s) { s.page_use.pop_back(); }, size_text},
        {"a region past FCRAM", [](SavedMemory& s) { s.regions[5] = 0x10000; }, size_text},
        {"page 0x100000", [](SavedMemory& s) { s.pages.push_back({0x100000, 0x20000000, none}); },
         "a page of the state is past the memory map"},
        {"a read entry at 0x10000000", [](SavedMemory& s) { s.pages.push_back({0x50000, 0x10000000, none}); },
         "the state maps a page to 0x10000000, where there is no memory"},
        {"a write entry whose page runs past VRAM", [](SavedMemory& s) { s.pages.push_back({0x50000, none, 0x185FF800}); },
         "the state maps a page to 0x185FF800, where there is no memory"},
    };
    for (const Case& c : cases) {
        SavedMemory saved = mem::save_memory(mapped_memory());
        c.spoil(saved);
        auto read = read_back(written(saved));
        // The spoiled map must decode, so that the refusal below comes from the check against the
        // memory and not from the reader.
        ASSERT_TRUE(read) << c.label;

        mem::Memory target = fresh_memory();
        // A mapping the saved map does not have. A restore that cleared the old pages before
        // refusing would lose it, and the comparison with `before` would show that.
        mem::map_range(target, 0x30000000, 0x20100000, 0x1000, 3, MemoryState::Private);
        const SavedMemory before = mem::save_memory(target);
        auto checked = mem::check_saved_memory(target, *read);
        ASSERT_FALSE(checked) << c.label;
        EXPECT_EQ(checked.error().message, c.message) << c.label;
        // The restore is called although the check has refused, to see that it makes the same
        // check itself and gives the same message.
        auto restored = mem::restore_memory(target, *read);
        ASSERT_FALSE(restored) << c.label;
        EXPECT_EQ(restored.error().message, c.message) << c.label;
        EXPECT_EQ(mem::save_memory(target), before) << c.label;
    }
}

TEST(MemoryRecord, ALoadMapsTheStatesPagesAndUnmapsTheOthers) {
    SavedMemory saved = mem::save_memory(mapped_memory());
    // A page written but not read through, as the record allows.
    saved.pages.push_back({0x40000, none, 0x20004000});
    auto read = read_back(written(saved));
    ASSERT_TRUE(read);

    mem::Memory target = fresh_memory();
    mem::map_range(target, 0x30000000, 0x20100000, 0x1000, 3, MemoryState::Private);
    ASSERT_TRUE(mem::restore_memory(target, *read));
    EXPECT_EQ(mem::save_memory(target), saved);
    // The page tables are indexed by address / 0x1000, so 0x30000 is the page the target had
    // mapped before the load. Both of its entries and its mapping have to go; 0x08001 below is the
    // second page of the mapping at 0x08000000.
    EXPECT_EQ(target.full_read_pages[0x30000], nullptr);
    EXPECT_EQ(target.full_write_pages[0x30000], nullptr);
    EXPECT_FALSE(mem::find_mapping(target, 0x30000000));
    EXPECT_NE(target.full_read_pages[0x08001], nullptr);
    ASSERT_TRUE(mem::find_mapping(target, 0x1F000000));

    // Write-only: a write lands in FCRAM, a read takes the unmapped road.
    EXPECT_EQ(target.full_read_pages[0x40000], nullptr);
    // Address 0x40000010 is offset 0x10 in page 0x40000, whose write side leads to 0x20004000, so
    // the byte lands at 0x20004010.
    mem::interp_write8(target, 0x40000010, 0x5A);
    EXPECT_EQ(phys_byte(target, 0x20004010), 0x5A);
    // Taken after the write, so the count below covers the read alone. That read gives 0 and not
    // the 0x5A just stored.
    const std::uint64_t unmapped = target.unmapped_accesses;
    EXPECT_EQ(mem::interp_read8(target, 0x40000010), 0);
    EXPECT_EQ(target.unmapped_accesses, unmapped + 1);
}

// The table is keyed by start address. The later entry for 0x3000 replaces the earlier one whole,
// with its size, physical address, permissions and state, and the table comes out in address order
// whatever the order of the list.
TEST(MemoryRecord, OfTwoMappingsWithOneStartTheLaterIsKept) {
    const std::vector<mem::Mapping> mappings = {
        {0x3000, 0x1000, 0x20003000, 3, MemoryState::Private},
        {0x1000, 0x1000, 0x20001000, 3, MemoryState::Private},
        {0x3000, 0x2000, 0x20008000, 1, MemoryState::Shared},
    };
    auto table = mem::read_page_map(mappings);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.begin()->first, 0x1000u);
    EXPECT_EQ(table.at(0x3000), mappings[2]);
}

#ifdef ORVANE_DEMO_3DS
TEST(MemoryRecord, TheBootedDemosMapComesBackThroughAFreshMachine) {
    testkit::TempDir data;
    boot_test::FakeShell shell;
    // Set before the boot, so that the title works in a folder that goes away with the test.
    shell.config.data_folder = data.path();
    auto booted = orvane_core::loader::boot_title(shell, ORVANE_DEMO_3DS);
    ASSERT_TRUE(booted.has_value()) << booted.error().message;
    const orvane_core::Machine& demo = shell.machine();
    const Bytes first = written(mem::save_memory(demo.memory));

    // Made with the demo's own config so that its memory has the same size; a map for another size
    // is refused.
    orvane_core::Machine fresh = orvane_core::new_machine(demo.config, testkit::FakeClock{});
    auto read = read_back(first);
    ASSERT_TRUE(read);
    ASSERT_TRUE(mem::restore_memory(fresh.memory, std::move(*read)));
    EXPECT_EQ(state_test::hex(written(mem::save_memory(fresh.memory))), state_test::hex(first));
}
#endif

}  // namespace
