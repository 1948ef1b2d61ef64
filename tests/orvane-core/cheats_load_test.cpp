// The boot's cheats: the title's cheats file, then its enhancements.
#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "boot_shell_fake.h"
#include "build_paths.h"
#include "orvane_fs/rom_image.h"
#include "orvane_core/cheats/enhancements.h"
#include "orvane_core/loader/boot_seams.h"

namespace {

namespace ch = orvane_core::cheats;

// load_cheats fills machine.cheats from the file named by the data folder and the image's program
// ID, and it takes the build text that picks enhancements as an argument. These tests save a file
// first, load it directly or through a whole boot, and compare both the list and the log.
// enhancement_build_text is checked by itself: rev0 for a plain image, the update's version once
// one is attached.
TEST(LoadCheats, TheFilesCheatsComeInFileOrder) {
    testkit::TempDir data;
    auto config = orvane_core::default_machine_config();
    config.data_folder = data.path();
    auto machine = boot_test::fresh_machine(config);
    const auto image = boot_test::open_title(boot_test::small_title());
    const auto path = ch::cheats_file(data.path(), image.program_id());
    std::vector<ch::Cheat> list{ch::new_cheat("first", {"20001000 00000001"}, {}),
                                ch::new_cheat("second", {"20001000 00000002"}, {})};
    // One cheat of two is on, so the logged counts, 2 and 1, can't be mixed up unnoticed.
    list[1].on = true;
    ASSERT_TRUE(ch::save_cheats(path, list));

    testkit::LogCapture log;
    orvane_core::loader::load_cheats(machine, image, orvane_core::loader::enhancement_build_text(image));
    // Comparing whole cheats checks the order and the on flags along with the lines.
    EXPECT_EQ(machine.cheats, list);
    EXPECT_EQ(log.messages("orvane_core::loader"),
              std::vector<std::string>{fmt::format("2 cheats in {}, 1 of them on", path.string())});
    EXPECT_EQ(orvane_core::loader::enhancement_build_text(image), "rev0");
}

TEST(LoadCheats, NoFileAndNoEnhancementsLogNothing) {
    testkit::TempDir data;
    auto config = orvane_core::default_machine_config();
    config.data_folder = data.path();
    auto machine = boot_test::fresh_machine(config);
    const auto image = boot_test::open_title(boot_test::small_title());
    // The capture starts after the setup, so only messages from the load can fail the test.
    testkit::LogCapture log;
    orvane_core::loader::load_cheats(machine, image, "rev0");
    EXPECT_TRUE(machine.cheats.empty());
    EXPECT_TRUE(log.records().empty());
}

TEST(LoadCheats, AnAttachedUpdateNamesTheBuildByItsVersion) {
    auto image = boot_test::open_title(boot_test::small_title());
    EXPECT_EQ(orvane_core::loader::enhancement_build_text(image), "rev0");
    // The version 0x1C20 is 7200, or 7 * 1024 + 2 * 16: major 7 and minor 2. The update holds the
    // same small title as the base, so the text can only differ because of the version.
    image.update = std::make_unique<orvane_fs::AttachedUpdate>(
        orvane_fs::AttachedUpdate{boot_test::open_title(boot_test::small_title()), image.program_id(), 0x1C20});
    EXPECT_EQ(orvane_core::loader::enhancement_build_text(image), "update 7.2");
}

#ifdef ORVANE_DEMO_3DS
TEST(LoadCheats, TheBootedDemoHoldsItsCheatsAndNoEnhancements) {
    testkit::TempDir data;
    boot_test::FakeShell shell;
    shell.config.data_folder = data.path();
    const auto path = data.path() / "cheats" / "0004000000F1A200.txt";
    // The path is spelled out by hand, so a change to the naming of cheats files shows up here,
    // before the boot.
    EXPECT_EQ(ch::cheats_file(data.path(), 0x0004000000F1A200), path);
    std::vector<ch::Cheat> list{ch::new_cheat("lives", {"20001000 00000009"}, {}),
                                ch::new_cheat("speed", {"20001004 00000002"}, {})};
    list[0].on = true;
    ASSERT_TRUE(ch::save_cheats(path, list));

    testkit::LogCapture log("info");
    auto booted = orvane_core::loader::boot_title(shell, ORVANE_DEMO_3DS);
    // The boot must have succeeded before the shell's machine and title are read.
    ASSERT_TRUE(booted.has_value()) << booted.error().message;
    EXPECT_EQ(shell.machine().cheats, list);
    EXPECT_TRUE(log.contains(fmt::format("2 cheats in {}, 1 of them on", path.string())));
    // This part of the message has no count in it, so the check holds for any number of
    // enhancements.
    EXPECT_FALSE(log.contains("enhancements for this build"));
    EXPECT_EQ(orvane_core::loader::enhancement_build_text(*shell.machine().title), "rev0");
}
#endif

}  // namespace
