// Damaged companions and mods around one game: each is a warning, and the
// game keeps its own exheader, code and RomFS.
#include <gtest/gtest.h>

#include "loader_fixture.h"
#include "orvane_core/loader/companions.h"
#include "orvane_core/mods.h"

namespace {

using namespace loader_test;

// Gives the loader damaged or foreign update, DLC and mod files and checks that the opened game
// stays as it was. The first test passes one game image through attach_update, attach_dlc,
// lay_mods and title_code, then compares its exheader, code and a served RomFS file with the
// game's own and reads the warnings in the order they were logged. The second shortens an update
// file one byte at a time and accepts two outcomes: a complete attach or an unchanged game.
TEST(LoaderBadInput, TheGameKeepsItsOwnData) {
    Place place;
    auto game = place.game();
    const auto exheader_before = orvane_fs::exheader_bytes(game);
    // Copied before the loader calls, so the comparison at the end doesn't depend on bytes the
    // image still owns.
    const Bytes own_exheader(exheader_before.begin(), exheader_before.end());
    const auto stack_before = game.exheader.stack_size;

    const Bytes update = update_cia();
    const auto truncated = place.dump("update.cia", testkit::cut_short(update, update.size() - 0x300));
    // The low word 00F1B200 differs from the game's 00F1A200 while the content is present and
    // unencrypted, so the title ID decides here.
    const std::vector<fs::path> dlc{place.dump("dlc.cia", dlc_cia(0x0004008C00F1B200, 0, {dlc_content(0)}))};
    place.mod("code.bps", random_bytes(0x200, 11));
    place.mod("exheader.bin", random_bytes(0x400, 12));

    testkit::LogCapture log;
    EXPECT_FALSE(orvane_core::loader::attach_update(game, truncated));
    EXPECT_TRUE(orvane_core::loader::attach_dlc(game, dlc).empty());
    orvane_core::mods::lay_mods(game, place.data());
    auto code = orvane_core::mods::title_code(game, place.data());

    ASSERT_TRUE(code);
    EXPECT_EQ(code->code, game_code());
    EXPECT_FALSE(code->changed);
    EXPECT_FALSE(game.update);
    EXPECT_FALSE(game.layered);
    EXPECT_EQ(game.exheader.stack_size, stack_before);
    const auto exheader_after = orvane_fs::exheader_bytes(game);
    EXPECT_EQ(Bytes(exheader_after.begin(), exheader_after.end()), own_exheader);
    EXPECT_EQ(served_file(game, "data/file.bin"), "game file");

    std::vector<std::string> warnings;
    // Records of other levels are skipped, so they can't shift the indexes used below.
    for (const auto& r : log.records())
        if (r.level == platform::log::Level::Warn) warnings.push_back(r.message);
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_TRUE(warnings[0].starts_with("the update " + truncated.string() + " can't be read, ")) << warnings[0];
    EXPECT_EQ(warnings[1], dlc[0].string() + " is DLC of 0004008C00F1B200, not this game, it is left out");
    EXPECT_EQ(warnings[2], "mods: " + (place.mods() / "exheader.bin").string() +
                               " is not this game's exheader, or is still encrypted, it is left out");
    EXPECT_TRUE(warnings[3].starts_with("mods: " + (place.mods() / "code.bps").string() + ": malformed patch: "))
        << warnings[3];
}

TEST(LoaderBadInput, AnUpdateCutToEveryLength) {
    // Cut inside its NCCH: every length is refused or attached whole, and a
    // refused one leaves no trace.
    Place place;
    const Bytes update = update_cia();
    const auto path = place.root() / "update.cia";
    write_file(path, update);
    const Bytes game_bytes = testkit::build_ncch(game_ncch()).bytes;
    auto open_game = [&] { return *orvane_fs::open_dump(orvane_fs::MappedDump::from_bytes(game_bytes)); };
    auto whole = open_game();
    // The uncut file must attach first; otherwise a loop that refused every length would pass
    // without proving anything.
    ASSERT_TRUE(orvane_core::loader::attach_update(whole, path));
    testkit::LogCapture log("off");
    // A refused update must leave the game as it was, so one game serves
    // until an update attaches.
    auto game = open_game();
    // The comparison runs before the decrement, so n goes from size - 1 down to 0x2000. Going down
    // lets resize_file drop bytes each time; growing the file again would fill it with zeros.
    for (std::size_t n = update.size(); n-- > 0x2000;) {
        fs::resize_file(path, n);
        if (orvane_core::loader::attach_update(game, path)) {
            auto code = orvane_core::mods::title_code(game, std::nullopt);
            ASSERT_TRUE(code) << n;
            EXPECT_EQ(code->code, update_code()) << n;
            game = open_game();
        } else {
            // 0x4000 is the stack size in the game's exheader; 0x8000 here would mean the refused
            // update had already replaced it.
            ASSERT_FALSE(game.update) << n;
            ASSERT_EQ(game.exheader.stack_size, 0x4000u) << n;
        }
    }
}

}  // namespace
