// Loading a 3GX plugin into a booted title and unloading it when the
// process exits.
#include <gtest/gtest.h>

#include <functional>

#include "orvane_core/kernel/svc.h"
#include "plugin_3gx_fixture.h"

namespace {

using namespace plugin_test;
using namespace orvane_core::plugin_3gx_loader;
using orvane_core::config_page_address;

// Checks that loading a 3GX plugin maps its blocks, fills its bootloader page and patches the
// title's entry, that a refused load leaves no trace, and that process exit or an unload undoes
// it. A typical test boots a PluginTitle, writes a small plugin file into its data folder, loads
// it, then compares guest words, mappings, FCRAM use and the plugin_loader state with literal
// values. Whatever a load overwrites has to be read before it, and plugin_loader requests have to
// be set before it. The change passed in runs after the default code bytes are filled in, so it
// can replace them.
Bytes plugin(const std::function<void(testkit::Plugin3gxSpec&)>& change = {}) {
    testkit::Plugin3gxSpec spec;
    spec.code.assign(0x1000, 0xA5);
    if (change) change(spec);
    return testkit::build_3gx(spec).bytes;
}

// Adds up the use of regions 0 to 2, so a block that was not given back shows up whichever of them
// it came from.
std::uint32_t fcram_used(orvane_core::Machine& machine) {
    std::uint32_t used = 0;
    for (std::uint8_t region = 0; region < 3; ++region) used += mem::fcram_region_used(machine.memory.physical, region);
    return used;
}

TEST(Plugin3gxLoad, MapsTheThreeBlocksAndPatchesTheEntry) {
    PluginTitle t;
    // These two words have to be read before the load, which overwrites them with the jump to the
    // bootloader.
    const std::uint32_t game_words[] = {t.u32(entry), t.u32(entry + 4)};
    // The first and last config words mark both ends of the copy in the plugin header: word 31
    // lands at 0x80 + 4 * 31 = 0xFC.
    t.machine.plugin_loader.config[0] = 0x11111111;
    t.machine.plugin_loader.config[31] = 0x22222222;
    auto loaded = t.load(t.write("p.3gx", plugin([](auto& s) {
        s.rodata = {1, 2, 3};
        s.data = {4};
        s.checksum = 0xC0DE;
        s.check_arguments = {5, 6, 7, 8};
        s.check_words = {0xE12FFF1E};
    })));
    ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());

    const auto& state = t.machine.plugin_loader;
    EXPECT_TRUE(state.loaded);
    // The 0x100 header bytes, 0x1000 of code, 3 of rodata and 1 of data make 0x1104, which rounds
    // up to two pages.
    EXPECT_EQ(state.executable_size, 0x2000u);
    // The heap gets what the executable and the bootloader page leave of the block: 0x500000 -
    // 0x2000 - 0x1000 = 0x4FD000.
    EXPECT_EQ(state.heap_size, 0x4FD000u);
    ASSERT_TRUE(state.memory_block.has_value());
    EXPECT_EQ(state.memory_block->second, 0x500000u);
    EXPECT_EQ(state.memory_strategy, 2);
    EXPECT_EQ(state.process_id, t.machine.kernel.process_id);
    EXPECT_EQ(state.hook_address, entry);
    EXPECT_EQ(state.hooked_words, (std::pair{game_words[0], game_words[1]}));
    // Strategy 2 leaves the application memory size alone, so there is no old size to keep.
    EXPECT_FALSE(state.saved_app_memory.has_value());

    const std::uint32_t block = state.memory_block->first;
    struct Expect {
        std::uint32_t address, size, physical;
        mem::MemoryState state;
    };
    // Physically the block holds the executable, then the bootloader page, then the heap, without
    // gaps. The guest addresses run the other way: the heap is lowest and the bootloader page ends
    // where the executable starts.
    const Expect expects[] = {
        {0x07000000, 0x2000, block, mem::MemoryState::Shared},
        {0x06FFF000, 0x1000, block + 0x2000, mem::MemoryState::Private},
        {0x06000000, 0x4FD000, block + 0x3000, mem::MemoryState::Shared},
    };
    for (const Expect& e : expects) {
        auto mapping = mem::find_mapping(t.machine.memory, e.address);
        ASSERT_TRUE(mapping.has_value()) << std::hex << e.address;
        EXPECT_EQ(*mapping, (mem::Mapping{e.address, e.size, e.physical, 7, e.state})) << std::hex << e.address;
    }

    // Words 2 to 4 repeat the heap's address and size and the executable's size. The last two
    // point at the final two words of the bootloader page, 0x06FFF000 + 0xFFC and + 0xFF8.
    const std::uint32_t header[] = {0, 1, 0x06000000, 0x4FD000, 0x2000, 0, 0x06FFFFFC, 0x06FFFFF8};
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(t.u32(0x07000000 + 4 * i), header[i]) << i;
    for (std::uint32_t at = 0x20; at < 0x80; at += 4) EXPECT_EQ(t.u32(0x07000000 + at), 0u) << at;
    EXPECT_EQ(t.u32(0x07000080), 0x11111111u);
    EXPECT_EQ(t.u32(0x070000FC), 0x22222222u);
    EXPECT_EQ(t.u32(0x07000100), 0xA5A5A5A5u);
    // The rodata follows the code at 0x100 + 0x1000 and the data follows the rodata without
    // padding, so the bytes 1, 2, 3 and 4 are adjacent and the byte after them is still zero.
    EXPECT_EQ(boot_test::guest_bytes(t.machine, 0x07001100, 5), (Bytes{1, 2, 3, 4, 0}));

    // The bootloader: fixed words, then the slots.
    EXPECT_EQ(t.u32(0x06FFF000), 0xE92D1FFFu);
    EXPECT_EQ(t.u32(0x06FFF000 + 4 * 53), 0xE59EF000u);
    // Words 58 to 71 are filled in by the load and checked below; the rest must equal the
    // template. With one check word, in slot 71, the template's own words from 72 on stay in
    // place.
    for (std::uint32_t w = 0; w < 103; ++w) {
        if (w >= 58 && w <= 71) continue;
        EXPECT_EQ(t.u32(0x06FFF000 + 4 * w), bootloader_template[w]) << w;
    }
    // Slots 58 to 71 in order: the two replaced game words, the entry, four check arguments, the
    // start and end of the plugin's sections, the checksum, an address in the bootloader page, the
    // section start again, the skip signal and the first check word. The end is 0x07001104, not
    // rounded to a page.
    const std::uint32_t slots[] = {game_words[0], game_words[1], entry, 5, 6, 7, 8, 0x07000100,
                                   0x07000100 + 0x1000 + 3 + 1, 0xC0DE, 0x06FFFFF4, 0x07000100, 0, 0xE12FFF1E};
    for (std::uint32_t i = 0; i < 14; ++i) EXPECT_EQ(t.u32(0x06FFF000 + 4 * (58 + i)), slots[i]) << 58 + i;

    EXPECT_EQ(t.u32(entry), 0xE51FF004u);
    EXPECT_EQ(t.u32(entry + 4), 0x06FFF000u);
}

TEST(Plugin3gxLoad, TemplateMarksEachSlotOnce) {
    const std::uint32_t constants[] = {0x90202204, 0x01FF9933, 0x00FF4B40, 0xFFFF8001};
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(bootloader_template[54 + i], constants[i]);
    // The four check arguments share the marker 0xDEAD0003 at word 61, and words 62 to 64 are
    // plain zeros. The next marker, 0xDEAD0004, therefore stands at word 65.
    const std::uint32_t marked[] = {0xDEAD0000, 0xDEAD0001, 0xDEAD0002, 0xDEAD0003, 0, 0, 0, 0xDEAD0004,
                                    0xDEAD0005, 0xDEAD0006, 0xDEAD0007, 0xDEAD0008, 0xDEAD0009, 0xDEAD000A};
    for (std::uint32_t i = 0; i < 14; ++i) EXPECT_EQ(bootloader_template[58 + i], marked[i]) << 58 + i;
    // Words 72 to 101 hold one filler value and word 102 a different one. Check words are written
    // over them from 71 on, so a short list leaves this tail as it is.
    for (std::uint32_t w = 72; w < 102; ++w) EXPECT_EQ(bootloader_template[w], 0xE320F000u) << w;
    EXPECT_EQ(bootloader_template[102], 0xE12FFF1Eu);
}

// Check arguments and check words are the plugin's own numbers: one that
// looks like a slot marker must not be filled in again.
TEST(Plugin3gxLoad, FilledValuesThatLookLikeMarkersStay) {
    orvane_core::plugin_3gx::PluginHeader header;
    header.check_arguments = {1, 0xDEAD0004, 3, 4};
    header.check_words = {0xDEAD000A, 0xDEAD0000};
    // Argument 2 carries the marker of slot 65 and the check words carry those of slots 71 and 58.
    // Replacing by value after they were written would change words 62, 71 or 72; slots 65 and 58
    // must still get their real values.
    const auto words = fill_bootloader(header, entry, {7, 8}, false);
    EXPECT_EQ(words[62], 0xDEAD0004u);
    EXPECT_EQ(words[65], 0x07000100u);
    EXPECT_EQ(words[71], 0xDEAD000Au);
    EXPECT_EQ(words[72], 0xDEAD0000u);
    EXPECT_EQ(words[58], 7u);
}

// Slot 71 plus 31 is word 102, the template's last, so 32 check words just fit. Word 103 must stay
// zero, which shows that nothing is written past the end.
TEST(Plugin3gxLoad, ThirtyTwoCheckWordsReachTheLastWord) {
    PluginTitle t;
    std::vector<std::uint32_t> words(32);
    // Each word differs from the others, so a shifted or repeated copy is noticed.
    for (std::uint32_t i = 0; i < 32; ++i) words[i] = 0xE1A00000 + i;
    ASSERT_TRUE(t.load(t.write("p.3gx", plugin([&](auto& s) { s.check_words = words; }))).has_value());
    for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(t.u32(0x06FFF000 + 4 * (71 + i)), words[i]) << 71 + i;
    EXPECT_EQ(t.u32(0x06FFF000 + 4 * 103), 0u);
}

TEST(Plugin3gxLoad, PrivateMemoryAndSkipSignal) {
    PluginTitle t;
    t.machine.plugin_loader.no_flash = true;
    ASSERT_TRUE(t.load(t.write("p.3gx", plugin([](auto& s) { s.private_memory = true; }))).has_value());
    // A private plugin turns both the executable and the heap from Shared to Private; the
    // bootloader page is Private either way.
    EXPECT_EQ(mem::find_mapping(t.machine.memory, 0x07000000)->state, mem::MemoryState::Private);
    EXPECT_EQ(mem::find_mapping(t.machine.memory, 0x06000000)->state, mem::MemoryState::Private);
    EXPECT_EQ(t.u32(0x06FFF000 + 4 * 70), 1u);
}

TEST(Plugin3gxLoad, MemoryModeOneTakesTheApplicationTopAndLowersItsSize) {
    PluginTitle t;
    t.machine.plugin_loader.requested_memory_strategy = 1;
    // The load lowers this config page word, so the old value is needed for the sums below.
    const std::uint32_t before = t.u32(config_page_address + 0x40);
    ASSERT_EQ(before, orvane_core::boot_application_size);
    // The title's code already lies at the region's top.
    const std::uint32_t title_pages = mem::fcram_region_used(t.machine.memory.physical, mem::region_application);
    ASSERT_TRUE(t.load(t.write("p.3gx", plugin())).has_value());
    const auto& state = t.machine.plugin_loader;
    EXPECT_EQ(state.memory_strategy, 1);
    // The block is taken downwards from the end of the application region, below the pages the
    // title's code already uses. That use has to be measured before the load, since the block
    // itself adds to it.
    EXPECT_EQ(state.memory_block->first, 0x20000000u + before - title_pages - 0x500000);
    EXPECT_EQ(t.u32(config_page_address + 0x40), before - 0x500000);
    // The old size is kept so that the unload can write it back to the config page.
    EXPECT_EQ(state.saved_app_memory, before);
}

TEST(Plugin3gxLoad, Refusals) {
    struct Case {
        const char* name;
        std::function<void(testkit::Plugin3gxSpec&)> change;
        bool homebrew_entry;
        std::string message;  // empty: it loads
    };
    // Compatibility 1 and 2 are accepted, with 0 and 3 as the values just outside. The title's low
    // ID is 0xF1A200, so 0xF1A201 is a near miss, and an empty target list matches this title too.
    const Case cases[] = {
        {"compatibility 0", [](auto& s) { s.compatibility = 0; }, false,
         "plugin is not marked compatible with emulators"},
        {"compatibility 3", [](auto& s) { s.compatibility = 3; }, false,
         "plugin is not marked compatible with emulators"},
        {"compatibility 1", [](auto& s) { s.compatibility = 1; }, false, ""},
        {"compatibility 2", [](auto& s) { s.compatibility = 2; }, false, ""},
        {"other titles", [](auto& s) { s.targets = {0x1234, 0xF1A201}; }, false, "plugin does not target this title"},
        {"this title among others", [](auto& s) { s.targets = {0x1234, 0xF1A200}; }, false, ""},
        {"empty target list", [](auto& s) { s.targets.clear(); }, false, ""},
        {"homebrew without the flag", [](auto&) {}, true,
         "plugin does not allow loading into homebrew executables"},
        {"homebrew with the flag", [](auto& s) { s.homebrew_allowed = true; }, true, ""},
        {"no check words", [](auto& s) { s.check_words.clear(); }, false, "plugin has no executable checksum function"},
        {"heap of nothing", [](auto& s) {
             // The code and the 0x100 header bytes round up to 0x1FF000, and the bootloader page
             // brings that to 0x200000, so a block of that size would have no heap left.
             s.memory_region_index = 1;
             s.code.assign(0x1FE000, 0);
         }, false,
         "not enough contiguous FCRAM for plugin"},
        {"damaged file", [](auto& s) { s.bss_size = 0x6000000; }, false,
         "invalid 3GX plugin: the BSS section size is not valid"},
    };
    // Each case boots its own title, because a plugin loaded by one case would stand in the way of
    // the next.
    for (const Case& c : cases) {
        PluginTitle t;
        if (c.homebrew_entry) {
            // With these two words at the entry and 32 bytes after it the loader takes the title
            // for homebrew, so they must be in place before the load.
            mem::note_virtual_write(t.machine.memory, entry, 0xEA000006);
            mem::note_virtual_write(t.machine.memory, entry + 32, 0xE1A0400E);
        }
        const std::uint32_t used = fcram_used(t.machine);
        auto loaded = t.load(t.write("p.3gx", plugin(c.change)));
        // A successful load gives an empty string, so one comparison covers both outcomes.
        EXPECT_EQ(loaded ? std::string{} : to_string(loaded.error()), c.message) << c.name;
        if (!c.message.empty()) {
            EXPECT_FALSE(t.machine.plugin_loader.loaded) << c.name;
            // A refused plugin must give back any FCRAM it took and leave no mapping.
            EXPECT_EQ(fcram_used(t.machine), used) << c.name;
            EXPECT_FALSE(mem::find_mapping(t.machine.memory, 0x07000000).has_value()) << c.name;
        }
    }
}

TEST(Plugin3gxLoad, UnreadableFiles) {
    PluginTitle t;
    auto missing = t.load(t.data() / "missing.3gx");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(to_string(missing.error()), "could not read plugin: No such file or directory");
    // A folder exists under the right name but cannot be read as a file, so it must end in the
    // same error kind rather than in a parse error.
    fs::create_directories(t.data() / "folder.3gx");
    auto folder = t.load(t.data() / "folder.3gx");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind, PluginErrorKind::Unreadable);
}

TEST(Plugin3gxLoad, AnyExistingMappingInTheBlocksLeavesNothingBehind) {
    // The first page of each block, and a mapping inside the heap's range
    // that its first page does not touch.
    for (std::uint32_t taken : {0x06000000u, 0x06FFF000u, 0x07000000u, 0x06100000u}) {
        PluginTitle t;
        mem::map_range(t.machine.memory, taken, mem::fcram_base, 0x1000, 3, mem::MemoryState::Private);
        // Measured after the obstacle is mapped, so that only the load itself can change it.
        const std::uint32_t used = fcram_used(t.machine);
        auto loaded = t.load(t.write("p.3gx", plugin()));
        ASSERT_FALSE(loaded.has_value()) << std::hex << taken;
        EXPECT_EQ(to_string(loaded.error()), "plugin memory region is already mapped");
        EXPECT_FALSE(t.machine.plugin_loader.loaded);
        EXPECT_EQ(fcram_used(t.machine), used);
        // The mapping that was in the way must survive the refusal, and the entry must not be
        // patched.
        EXPECT_EQ(t.machine.memory.mappings.count(taken), 1u);
        EXPECT_NE(t.u32(entry), 0xE51FF004u);
    }
}

TEST(Plugin3gxLoad, ExitProcessUndoesTheLoad) {
    PluginTitle t;
    testkit::LogCapture log;
    // Strategy 1 also lowers the application memory size, which gives the exit one more thing to
    // restore.
    t.machine.plugin_loader.requested_memory_strategy = 1;
    const std::uint32_t game_words[] = {t.u32(entry), t.u32(entry + 4)};
    const std::uint32_t app_memory = t.u32(config_page_address + 0x40);
    const std::uint32_t used = fcram_used(t.machine);
    ASSERT_TRUE(t.load(t.write("p.3gx", plugin())).has_value());
    // Without this the later check that the use is back to its old value could pass on a load that
    // took nothing.
    ASSERT_GT(fcram_used(t.machine), used);

    // Supervisor call 0x03 ends the process, and the unload has to happen as part of it.
    orvane_core::kernel::dispatch_svc(t.machine, 0x03);
    EXPECT_EQ(t.u32(entry), game_words[0]);
    EXPECT_EQ(t.u32(entry + 4), game_words[1]);
    // Besides the start of each block this looks at the executable's second page, 0x07001000, and
    // at 0x06800000, which lies past the end of the 0x4FD000 heap.
    for (std::uint32_t address : {0x06000000u, 0x06FFF000u, 0x07000000u, 0x06800000u, 0x07001000u}) {
        EXPECT_FALSE(mem::find_mapping(t.machine.memory, address).has_value()) << std::hex << address;
    }
    EXPECT_EQ(fcram_used(t.machine), used);
    EXPECT_EQ(t.u32(config_page_address + 0x40), app_memory);
    const auto& state = t.machine.plugin_loader;
    EXPECT_FALSE(state.loaded);
    EXPECT_EQ(state.process_id, 0xFFFFFFFFu);
    EXPECT_FALSE(state.memory_block || state.hooked_words || state.saved_app_memory);
    // The values are joined with OR, so the result is zero only if all four were reset.
    EXPECT_EQ(state.executable_size | state.heap_size | state.hook_address | state.memory_strategy, 0u);
    EXPECT_TRUE(state.plugin_path.empty());
    EXPECT_TRUE(log.contains("unloaded 3GX plugin"));
}

TEST(Plugin3gxLoad, UnloadOfARestoredStateStaysInsideThePluginArea) {
    // Sizes from a damaged saved state must not unmap the title's heap at
    // 0x08000000 or beyond.
    PluginTitle t;
    mem::map_range(t.machine.memory, 0x08000000, mem::fcram_base, 0x1000, 3, mem::MemoryState::Private);
    auto& state = t.machine.plugin_loader;
    state.loaded = true;
    // Address plus size runs past 32 bits here, and so do the two sizes below when added to their
    // block's guest address. An end worked out without a limit would wrap or reach far beyond the
    // plugin area.
    state.memory_block = std::pair{0xFFFFF000u, 0xFFFFFFFFu};
    state.executable_size = 0xFFFFFFFF;
    state.heap_size = 0xFFFFFFFF;
    orvane_core::plugin_3gx_loader::unload_3gx_plugin(t.machine);
    EXPECT_TRUE(mem::find_mapping(t.machine.memory, 0x08000000).has_value());
    // The title's code lies below the plugin area, so it guards the other side from the page at
    // 0x08000000.
    EXPECT_TRUE(mem::find_mapping(t.machine.memory, entry).has_value());
    EXPECT_FALSE(state.loaded);
}

}  // namespace
