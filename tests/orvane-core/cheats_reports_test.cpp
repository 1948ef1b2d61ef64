// What the cheat engine tells an attached native library, once a frame.
#include <gtest/gtest.h>

#include "build_paths.h"
#include "orvane_core/cheats/engine.h"
#include "orvane_core/recompiled/runner.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
namespace ch = orvane_core::cheats;

// Cheats that write into code must be noticed by the recompiled library, or it would go on running
// the old code. The fixture maps one page of code, attaches a library and runs the cheats frame by
// frame, and the tests read the log to see what was reported. Reports follow changes in memory, so
// writing a value that is already there stays silent. The last test covers the bytes an
// enhancement saves and gives back.
constexpr std::uint32_t text = 0x00100000;
constexpr std::uint32_t module_at = 0x00500000;

struct CheatReports : ::testing::Test {
    ServiceMachine m;

    CheatReports() {
        mem::map_range(m.memory(), text, 0x20100000, 0x1000, mem::permission_read | mem::permission_execute,
                       mem::MemoryState::Code);
        // The title's text range matches the one mapped page, so an address such as 0x00100008
        // counts as the game's code.
        m.machine.title.emplace();
        m.machine.title->exheader.text_address = text;
        m.machine.title->exheader.text_pages = 1;
    }
    // An ASSERT in this helper returns from the helper alone; the calling test goes on.
    void attach(const char* path) {
        auto library = vantrel::abi::load_library_symbols(path);
        ASSERT_TRUE(library) << library.error();
        auto runner = orvane_core::recompiled::natives_switch(std::move(*library));
        ASSERT_TRUE(runner);
        m.machine.runner = std::move(*runner);
    }
    void add(std::string name, std::vector<std::string> lines) {
        ch::Cheat cheat = ch::new_cheat(std::move(name), std::move(lines), {});
        // The flag must be set by hand for the frame to apply the cheat.
        cheat.on = true;
        m.machine.cheats.push_back(std::move(cheat));
    }
    void frame() { m.machine.devices.run_cheats(m.machine); }
};

TEST_F(CheatReports, ACodeChangeRehashesOnceAndAPinnedValueNeverAgain) {
    attach(ORVANE_FIXTURE_GEN6);
    // Type 0 writes the word 0xAA at 0x00100008, eight bytes into the code page.
    add("code", {"00100008 000000AA"});
    testkit::LogCapture log;
    frame();
    const auto lines = log.messages(ch::log_target);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "cheats changed the game's code, 2 functions run in the interpreter");
    log.clear();
    // The second frame writes the same word again, so nothing changes and nothing is rehashed.
    frame();
    EXPECT_TRUE(log.messages(ch::log_target).empty());
}

TEST_F(CheatReports, ALibraryWithoutOriginsIsWarnedAbout) {
    attach(ORVANE_FIXTURE_ABI8);
    add("code", {"00100008 000000AA"});
    testkit::LogCapture log;
    frame();
    EXPECT_EQ(log.messages(ch::log_target),
              std::vector<std::string>{"cheats changed the game's code, which its recompiled code, made by an older "
                                       "vantrel, can't tell, recompiling the game again makes them work"});
}

TEST_F(CheatReports, WritesIntoAModuleReportItAndNoLibraryMeansNoLines) {
    mem::map_range(m.memory(), module_at, 0x20200000, 0x1000, 3, mem::MemoryState::Private);
    orvane_core::cro::CroModule module;
    module.name = "mod";
    module.address = module_at;
    module.size = 0x100;
    // The module is put straight into the registry. Its name, address and size are enough to match
    // a write at offset 0x14 of 0x100, with no CRO image in memory.
    m.machine.ldr_ro.registry.modules.push_back(module);
    add("module", {"20500014 00000077"});
    {
        testkit::LogCapture log;
        add("code", {"00100008 000000AA"});
        frame();
        EXPECT_TRUE(log.records().empty()) << "without a library";
    }
    attach(ORVANE_FIXTURE_GEN6);
    // The frame without a library already left 0x77 here. Clearing the byte makes the next write a
    // change again.
    mem::interp_write8(m.memory(), module_at + 0x14, 0);
    testkit::LogCapture log;
    frame();
    EXPECT_TRUE(log.contains("recompiled code for mod runs at 0x00500000"));
    EXPECT_EQ(m.machine.runner->library()->placements.size(), 1u);
}

TEST_F(CheatReports, AnEnhancementTurnedOffPutsItsBytesBack) {
    mem::write_u32(m.memory(), data_start, 0, 0);
    ch::Cheat cheat = ch::new_cheat("smooth", {"28000000 00000001"}, {});
    cheat.enhancement = true;
    cheat.on = true;
    // The list holds a copy, so the test must switch off machine.cheats[0] and not the local
    // cheat.
    m.machine.cheats.push_back(cheat);
    frame();
    EXPECT_EQ(mem::interp_read8(m.memory(), data_start), 1);
    // The code writes one byte, so one old byte is saved. The next frame with the cheat off writes
    // the 0 back and empties the list.
    EXPECT_EQ(m.machine.cheats[0].undo_bytes.size(), 1u);
    m.machine.cheats[0].on = false;
    testkit::LogCapture log;
    frame();
    EXPECT_EQ(mem::interp_read8(m.memory(), data_start), 0);
    EXPECT_TRUE(m.machine.cheats[0].undo_bytes.empty());
    EXPECT_EQ(log.messages(ch::log_target), std::vector<std::string>{"enhancement smooth is off, 1 bytes it changed go back"});
}

}  // namespace
