// A mod's "exheader.bin" and laying the mods folder over the game and its
// update.
#include <gtest/gtest.h>

#include "loader_fixture.h"
#include "orvane_core/loader/companions.h"
#include "orvane_core/mods.h"

namespace {

using namespace loader_test;
namespace mods = orvane_core::mods;

// This game's exheader with another stack size, and the given compressed
// flag, padded to `size` bytes with a marker after the first 1024.
Bytes mod_exheader_file(std::size_t size, bool compressed_flag = false, std::uint32_t text_address = 0x00100000) {
    auto spec = game_exheader();
    // The game's own value is 0x4000, so the stack size alone tells whether the mod's exheader or
    // the game's is in use.
    spec.stack_size = 0x10000;
    spec.text_address = text_address;
    spec.code_compressed = compressed_flag;
    Bytes bytes = testkit::build_exheader(spec);
    // This also cuts: with 0 or 1023 the exheader is too short. Anything beyond its end is 0xEE,
    // so bytes taken from there would be noticed.
    bytes.resize(size, 0xEE);
    return bytes;
}

TEST(ModsExheader, Sizes) {
    struct Case {
        std::size_t size;
        bool accepted;
    };
    // 1024 is the smallest size that is accepted, and 1023 is one byte short of it. A longer file
    // is accepted too and its tail is ignored.
    const Case cases[] = {{0, false}, {1023, false}, {1024, true}, {2048, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Place place;
        auto game = place.game();
        const auto path = place.mod("exheader.bin", mod_exheader_file(c.size));
        testkit::LogCapture log;
        auto mod = mods::mod_exheader(game, place.data());
        ASSERT_EQ(mod.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(log.messages("orvane_core::mods"),
                      std::vector<std::string>{fmt::format("mods: {} is {} bytes, an exheader has 1024",
                                                           path.string(), c.size)});
            continue;
        }
        EXPECT_TRUE(log.messages().empty());
        // Exactly the first 1024 bytes; the game's compressed flag (set) in them.
        Bytes expected = mod_exheader_file(1024);
        // The file was built with the flag clear and the game has it set, so bit 0 of byte 0x0D is
        // the one difference allowed between the file and the result.
        expected[0x0D] |= 1;
        EXPECT_EQ(mod->bytes, expected);
        EXPECT_EQ(mod->exheader.stack_size, 0x10000u);
        EXPECT_TRUE(mod->exheader.code_compressed);
    }
}

TEST(ModsExheader, TheGamesCompressedFlagWins) {
    for (bool game_compressed : {false, true}) {
        SCOPED_TRACE(game_compressed);
        Place place;
        auto game = place.game(game_ncch(game_compressed));
        ASSERT_EQ(game.exheader.code_compressed, game_compressed);
        // The mod is given the opposite flag in both rounds, so taking the mod's value would fail
        // each time.
        place.mod("exheader.bin", mod_exheader_file(1024, !game_compressed));
        auto mod = mods::mod_exheader(game, place.data());
        ASSERT_TRUE(mod);
        EXPECT_EQ(mod->exheader.code_compressed, game_compressed);
        // The flag is corrected in the raw bytes as well as in the parsed header. Were they to
        // differ, code that reads the one would disagree with code that reads the other.
        EXPECT_EQ((mod->bytes[0x0D] & 1) != 0, game_compressed);
        // The other flag bits are the mod's.
        EXPECT_EQ(mod->bytes[0x0D] & ~1, mod_exheader_file(1024, !game_compressed)[0x0D] & ~1);

        // Laid, it is still the game's code that is read.
        mods::lay_mods(game, place.data());
        EXPECT_EQ(game.exheader.code_compressed, game_compressed);
        // The flag says how the game's stored code is to be read, and an exheader mod doesn't
        // change that code. With the mod's flag, plain code would be decompressed or compressed
        // code handed out raw.
        auto code = mods::title_code(game, place.data());
        ASSERT_TRUE(code);
        EXPECT_EQ(code->code, game_code());
    }
}

TEST(ModsExheader, RefusedAndMissing) {
    Place place;
    auto game = place.game();
    {
        // The inner block ends this capture before the next one starts, so the two sets of
        // messages stay apart.
        testkit::LogCapture log;
        EXPECT_FALSE(mods::mod_exheader(game, place.data()));
        // A directory under the name is treated like a missing file: no exheader and no message.
        fs::create_directories(place.mods() / "exheader.bin");
        EXPECT_FALSE(mods::mod_exheader(game, place.data()));
        EXPECT_TRUE(log.messages().empty());
    }
    fs::remove(place.mods() / "exheader.bin");
    // The text address is 0x00200000 where the game has 0x00100000. That is enough for the file to
    // be taken as another game's, or as encrypted data, although its size is right.
    const auto path = place.mod("exheader.bin", mod_exheader_file(1024, false, 0x00200000));
    testkit::LogCapture log;
    EXPECT_FALSE(mods::mod_exheader(game, place.data()));
    EXPECT_EQ(log.messages("orvane_core::mods"),
              std::vector<std::string>{"mods: " + path.string() +
                                       " is not this game's exheader, or is still encrypted, it is left out"});
}

TEST(ModsLay, TheExheaderIsReplaced) {
    Place place;
    auto game = place.game();
    const auto path = place.mod("exheader.bin", mod_exheader_file(2048));
    testkit::LogCapture log;
    mods::lay_mods(game, place.data());
    EXPECT_EQ(game.exheader.stack_size, 0x10000u);
    // Both lines are expected together. The exheader is reported by itself and doesn't count among
    // the game's files, so a folder with nothing else in it still changes nothing there.
    EXPECT_EQ(log.messages("orvane_core::mods"),
              (std::vector<std::string>{"mods: the game's exheader is " + path.string(),
                                        "mods: " + place.mods().string() + " changes nothing in the game's files"}));
}

TEST(ModsLay, RomfsLines) {
    struct Case {
        const char* name;
        bool with_update;
        std::function<void(const Place&)> make;
        std::vector<std::string> messages;  // "{}" is the mods folder
    };
    const std::string nothing = "mods: {} changes nothing in the game's files";
    // The line about the update comes only when the mod changed something in the update's files.
    // Removing "data/other.bin" gives the one line for the game, while replacing "data/file.bin"
    // gives a line for each of the two. A folder that changes nothing gives one line, with or
    // without an update.
    const Case cases[] = {
        {"a replaced and an added file", false,
         [](const Place& p) {
             p.mod("romfs/data/file.bin", "modded");
             p.mod("romfs/data/new.bin", "new");
         },
         {"mods from {}: 1 files replaced, 1 added, 0 patched, 0 removed"}},
        {"a folder changing nothing", false, [](const Place& p) { p.mod("textures/pack.json", "{}"); }, {nothing}},
        {"a folder changing nothing, with an update", true,
         [](const Place& p) { p.mod("textures/pack.json", "{}"); }, {nothing}},
        {"a removed file, with an update", true,
         [](const Place& p) { p.mod("romfs_ext/data/other.bin.stub", ""); },
         {"mods from {}: 0 files replaced, 0 added, 0 patched, 1 removed"}},
        {"a replaced file, with an update", true, [](const Place& p) { p.mod("romfs/data/file.bin", "modded"); },
         {"mods from {}: 1 files replaced, 0 added, 0 patched, 0 removed",
          "mods over the update's files: 1 replaced, 0 added, 0 patched, 0 removed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        auto game = place.game();
        // The update is attached before the capture starts and before lay_mods(), which needs it
        // in place to lay the mod over its files too.
        if (c.with_update) ASSERT_TRUE(orvane_core::loader::attach_update(game, place.dump("u.cia", update_cia())));
        c.make(place);
        testkit::LogCapture log;
        mods::lay_mods(game, place.data());
        std::vector<std::string> expected;
        for (const auto& m : c.messages) expected.push_back(fmt::format(fmt::runtime(m), place.mods().string()));
        EXPECT_EQ(log.messages("orvane_core::mods"), expected);
    }
}

TEST(ModsLay, TheLayersAreServed) {
    Place place;
    auto game = place.game();
    ASSERT_TRUE(orvane_core::loader::attach_update(game, place.dump("u.cia", update_cia())));
    place.mod("romfs/data/file.bin", "modded");
    place.mod("romfs/data/new.bin", "new");
    mods::lay_mods(game, place.data());
    ASSERT_TRUE(game.layered);
    EXPECT_EQ(served_file(game, "data/file.bin"), "modded");
    EXPECT_EQ(served_file(game, "data/new.bin"), "new");
    // A file the mod doesn't name still comes from the game under the layer.
    EXPECT_EQ(served_file(game, "data/other.bin"), "other file");
    // The update's image gets a layer of its own, so a read that goes to the update sees the mod
    // as well, including the added file.
    ASSERT_TRUE(game.update->image.layered);
    EXPECT_EQ(served_file(game.update->image, "data/file.bin"), "modded");
    EXPECT_EQ(served_file(game.update->image, "data/new.bin"), "new");

    // Laid again after the mod is gone, nothing stays over the game.
    fs::remove_all(place.mods() / "romfs");
    // Laying starts over each time: with nothing left to lay, both layers are cleared. If the old
    // ones stayed, files of the deleted mod would still be served.
    mods::lay_mods(game, place.data());
    EXPECT_FALSE(game.layered);
    EXPECT_FALSE(game.update->image.layered);
    EXPECT_EQ(served_file(game, "data/file.bin"), "game file");
}

TEST(ModsLay, AFolderThatCantBeLaid) {
    Place place;
    auto game = place.game();
    place.mod("romfs/data/new.bin", "new");
    fs::create_directories(place.mods() / "romfs_ext" / "data");
    // The patch is a link to a missing file, so it is listed in the folder but can't be read.
    fs::create_symlink(place.root() / "nothing", place.mods() / "romfs_ext" / "data" / "file.bin.ips");
    testkit::LogCapture log;
    mods::lay_mods(game, place.data());
    auto messages = log.messages("orvane_core::mods");
    ASSERT_EQ(messages.size(), 1u);
    // Only the start is compared, because the text after it comes from the system and can differ.
    EXPECT_TRUE(messages[0].starts_with("mods: " + place.mods().string() + " can't be laid over the game: i/o error: "))
        << messages[0];
    // Laying is all or nothing: "new.bin" under "romfs" was readable, but the failure in
    // "romfs_ext" keeps it out too, so the game never runs with half a mod.
    EXPECT_FALSE(game.layered);
    EXPECT_EQ(served_file(game, "data/file.bin"), "game file");
}

TEST(ModsLay, WithoutAFolderNothingHappens) {
    Place place;
    auto game = place.game();
    testkit::LogCapture log;
    mods::lay_mods(game, std::nullopt);
    mods::lay_mods(game, place.data());  // no "mods" in it
    // The folder is complete but its id ends in F1A300, not F1A200, so it must have no effect here
    // and cause no message.
    write_file(place.data() / "mods" / "0004000000F1A300" / "romfs" / "data" / "file.bin", "another title's");
    mods::lay_mods(game, place.data());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(game.layered);

    // Mods off: the folder is there but no data folder is given.
    place.mod("romfs/data/file.bin", "modded");
    place.mod("exheader.bin", mod_exheader_file(1024));
    mods::lay_mods(game, std::nullopt);
    EXPECT_FALSE(game.layered);
    // Without a data folder the exheader is left alone too, not just the files: 0x4000 is the
    // game's own stack size, where the mod has 0x10000.
    EXPECT_EQ(game.exheader.stack_size, 0x4000u);
}

TEST(ModsLay, AGameWithoutARomfsChangesNothing) {
    Place place;
    auto spec = game_ncch();
    // With no RomFS there is nothing to lay files over. This is handled like a mod that changes
    // nothing: one line in the log and no error.
    spec.romfs.reset();
    auto game = place.game(spec);
    ASSERT_FALSE(game.romfs);
    place.mod("romfs/data/file.bin", "modded");
    testkit::LogCapture log;
    mods::lay_mods(game, place.data());
    EXPECT_EQ(log.messages("orvane_core::mods"),
              std::vector<std::string>{"mods: " + place.mods().string() + " changes nothing in the game's files"});
}

}  // namespace
