// Attaching an update CIA to the game.
#include <gtest/gtest.h>

#include "loader_fixture.h"
#include "orvane_core/loader/companions.h"
#include "orvane_core/mods.h"

namespace {

using namespace loader_test;
using orvane_core::loader::attach_update;

// Checks the version text, the title match and the attaching of an update CIA to an opened game. A
// successful attach_update stores the update's image in game.update and makes the game use the
// update's exheader and code, while the program ID and the ExeFS sections missing from the update
// still come from the game. A refusal returns false, logs one warning and leaves the game without
// an update. The refusal cases alter a CIA from the fixture or pass another kind of dump.
TEST(LoaderVersion, TextOfTitleVersions) {
    struct Case {
        std::uint16_t version;
        const char* text;
    };
    // The 16 bits split into six, six and four. For 0x1C20, the value shifted right by 10 is 7,
    // the middle six bits are 2 and the low four are 0. 0xFFFF gives the largest value of each
    // part, and 0x03F0 fills the middle part without spilling into the first.
    const Case cases[] = {{0x1C20, "7.2.0"}, {0x0411, "1.1.1"}, {0x0000, "0.0.0"}, {0xFFFF, "63.63.15"},
                          {0x0400, "1.0.0"}, {0x03F0, "0.63.0"}};
    for (const auto& c : cases) EXPECT_EQ(orvane_core::loader::version_text(c.version), c.text) << c.version;
}

TEST(LoaderVersion, SameTitleComparesTheLowWord) {
    using orvane_core::loader::same_title;
    EXPECT_TRUE(same_title(update_id, game_id));
    EXPECT_TRUE(same_title(dlc_id, game_id));
    EXPECT_FALSE(same_title(0x0004000E00F1B200, game_id));
    // The high word equals the game's and the lowest bit alone differs, so an equal high word
    // isn't enough for a match.
    EXPECT_FALSE(same_title(0x0004000000F1A200 ^ 1, game_id));
}

TEST(LoaderUpdate, AttachesTheUpdate) {
    Place place;
    auto game = place.game();
    const auto path = place.dump("update.cia", update_cia());
    testkit::LogCapture log;
    ASSERT_TRUE(attach_update(game, path));
    EXPECT_EQ(log.messages("orvane_core::loader"),
              std::vector<std::string>{"the update to v7.2.0 from " + path.string()});

    ASSERT_TRUE(game.update);
    EXPECT_EQ(game.update->title_id, update_id);
    EXPECT_EQ(game.update->title_version, 0x1C20);
    // The game runs the update's exheader and code; its own header stays.
    EXPECT_EQ(game.exheader.stack_size, 0x8000u);
    EXPECT_EQ(game.exheader.remaster_version, 7);
    // The update has 0x1400 bytes of read-only data, which takes two 0x1000-byte pages; the game's
    // own exheader has one.
    EXPECT_EQ(game.rodata().pages, 2u);
    EXPECT_EQ(game.program_id(), game_id);
    auto code = orvane_fs::exefs_section(game, ".code");
    auto own_update_code = orvane_fs::exefs_section(game.update->image, ".code");
    ASSERT_TRUE(code && own_update_code);
    // Compares addresses, not contents: the section found through the game must be the very bytes
    // held by the update's image.
    EXPECT_EQ(code->data(), own_update_code->data());
    auto title = orvane_core::mods::title_code(game, std::nullopt);
    ASSERT_TRUE(title);
    // The code is stored compressed in the update, so this match also shows that title_code
    // returns it decompressed.
    EXPECT_EQ(title->code, update_code());
    // The game's own parts the update doesn't have are still served.
    EXPECT_EQ(text_of(orvane_fs::exefs_section(game, "icon")), "game icon");
}

TEST(LoaderUpdate, RefusedUpdatesLeaveTheGameAsItWas) {
    struct Case {
        const char* name;
        std::function<Bytes()> bytes;
        std::string warning;  // after "PATH"
    };
    const std::string cant = "the update {} can't be read, ";
    // Keeping 0x201F bytes leaves the CIA header one byte short of its 0x2020, so the file isn't
    // taken for a CIA at all. Content 0 without data and a sole content with index 1 end in the
    // same message, because the executable is looked for at index 0.
    const Case cases[] = {
        {"an update of another game", [] { return update_cia(0x0004000E00F1B200); },
         "{} updates 0004000E00F1B200, not this game, it is left out"},
        {"the game's own CIA", [] { return game_cia(); },
         cant + "malformed CIA: it is not an update, playing without it"},
        {"a DLC CIA", [] { return dlc_cia(dlc_id, 0, {dlc_content(0)}); },
         cant + "malformed CIA: it is not an update, playing without it"},
        {"a bare NCCH", [] { return testkit::build_ncch(update_ncch()).bytes; },
         cant + "malformed CIA: an update comes as a CIA, playing without it"},
        {"a CIA header cut short", [] { return testkit::cut_short(update_cia(), 0x201F); },
         cant + "malformed CIA: an update comes as a CIA, playing without it"},
        {"content 0 not in the file",
         [] { return update_cia(update_id, 0x1C20, [](testkit::CiaSpec& s) { s.contents[0].present = false; }); },
         cant + "cartridge has no executable partition, playing without it"},
        {"no content 0",
         [] { return update_cia(update_id, 0x1C20, [](testkit::CiaSpec& s) { s.contents[0].index = 1; }); },
         cant + "cartridge has no executable partition, playing without it"},
        {"an encrypted content 0",
         [] { return update_cia(update_id, 0x1C20, [](testkit::CiaSpec& s) { s.contents[0].type = 1; }); },
         cant + "this .cia is encrypted; Orvane needs a decrypted one, playing without it"},
        {"an encrypted NCCH",
         [] {
             return update_cia(update_id, 0x1C20, [](testkit::CiaSpec& s) {
                 // The NCCH flags start at 0x188. Byte 3 selects the crypto method, which the
                 // warning quotes as 0x0B, and clearing byte 7 removes the mark for unencrypted
                 // contents. The CIA's own content type stays 0, so the refusal has to come from
                 // the NCCH.
                 testkit::put_u8(s.contents[0].data, 0x188 + 3, 0x0B);
                 testkit::put_u8(s.contents[0].data, 0x188 + 7, 0);
             });
         },
         cant + "this NCCH is encrypted (crypto method 0x0B); Orvane needs a decrypted dump, playing without it"},
    };
    Place place;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened anew for each case, so a game changed by one failing case can't affect the next.
        auto game = place.game();
        const auto before = game.exheader.stack_size;
        const auto path = place.dump("update.cia", c.bytes());
        testkit::LogCapture log;
        EXPECT_FALSE(attach_update(game, path));
        auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, platform::log::Level::Warn);
        EXPECT_EQ(records[0].target, "orvane_core::loader");
        EXPECT_EQ(records[0].message, fmt::format(fmt::runtime(c.warning), path.string()));
        EXPECT_FALSE(game.update);
        // The update's exheader has 0x8000 where the game has 0x4000, so this value shows whether
        // any of it was applied before the refusal.
        EXPECT_EQ(game.exheader.stack_size, before);
    }
}

TEST(LoaderUpdate, FilesThatCantBeMapped) {
    Place place;
    auto game = place.game();
    std::filesystem::create_directories(place.root() / "folder.cia");
    for (const auto& path : {place.root() / "missing.cia", place.root() / "folder.cia"}) {
        testkit::LogCapture log;
        EXPECT_FALSE(attach_update(game, path));
        auto messages = log.messages("orvane_core::loader");
        ASSERT_EQ(messages.size(), 1u);
        // Only the start and the end are compared, because the i/o error text between them depends
        // on the system.
        EXPECT_TRUE(messages[0].starts_with("the update " + path.string() + " can't be read, i/o error: "))
            << messages[0];
        EXPECT_TRUE(messages[0].ends_with(", playing without it")) << messages[0];
    }
    EXPECT_FALSE(game.update);
}

TEST(LoaderUpdate, ASecondUpdateReplacesTheFirst) {
    Place place;
    auto game = place.game();
    ASSERT_TRUE(attach_update(game, place.dump("first.cia", update_cia(update_id, 0x0400))));
    // Attached on top of the first without reopening the game; 0x0400 and 0x0810 are versions
    // 1.0.0 and 2.1.0.
    ASSERT_TRUE(attach_update(game, place.dump("second.cia", update_cia(update_id, 0x0810))));
    ASSERT_TRUE(game.update);
    EXPECT_EQ(game.update->title_version, 0x0810);
    // The new update takes the old one's place; the old one must not end up nested inside the new
    // image.
    EXPECT_FALSE(game.update->image.update);
}

}  // namespace
