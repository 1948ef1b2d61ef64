/*
 * Lays mod folders over small generated game images and checks the RomFS that results. Each test
 * builds a game, writes files, links or patches into a temporary mod folder, runs the build, then
 * reads the outcome through the new metadata and the list of extents. A build has three outcomes,
 * and the tests keep them apart: an error, success with nothing to change, and success with a
 * layered image. That is why has_value is often checked twice. File contents are read with the
 * game's dump at hand, because the image refers to the game's bytes instead of holding them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "layered_fixture.h"
#include "romfs_fixture.h"
#include "testkit/patch_builder.h"

namespace {

using layered_test::Bytes;
using layered_test::file_text;
using layered_test::Game;
using orvane_fs::LayerCounts;
using testkit::to_bytes;

// Gives each test a fresh mod folder. Tests that loop over cases make their own ModFolder per
// case, so that entries from one case can't leak into the next.
class LayeredBuild : public ::testing::Test {
protected:
    // Holds the variable without a value while a test runs, so a setting in the developer's
    // environment can't influence the images built here.
    testkit::ScopedEnv buckets{"ORVANE_ROMFS_BUCKETS", std::nullopt};
    testkit::ModFolder mod;
};

TEST_F(LayeredBuild, ReplacesByNameIgnoringCaseAndKeepsTheGameSpelling) {
    // A game made with direct has its folders in the root itself; one made with built has them
    // under a single unnamed folder, as the later test on the unnamed content directory shows.
    const Game game = Game::direct({{"Data/Stage.bin", to_bytes("old stage")}, {"readme.txt", to_bytes("read me")}});
    mod.romfs("data/STAGE.BIN", "new stage, longer");
    mod.romfs("data/extra.bin", "extra");
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value()) << orvane_fs::to_string(layered.error());
    ASSERT_TRUE(layered->has_value());
    const auto& l = **layered;
    // Counts left out of the initializer are zero, so this also says that nothing was patched or
    // removed.
    EXPECT_EQ(l.counts, (LayerCounts{.replaced = 1, .added = 1}));
    EXPECT_EQ(file_text(l, game.dump, "Data/Stage.bin"), "new stage, longer");
    EXPECT_EQ(layered_test::entry_name(l, "data/stage.bin"), "Stage.bin");
    // Added into the game's own "Data", not a second folder.
    EXPECT_EQ(file_text(l, game.dump, "Data/extra.bin"), "extra");
    auto meta = layered_test::metadata_of(l);
    auto root = orvane_fs::romfs_dir_entry(meta, 0);
    ASSERT_TRUE(root.has_value());
    auto top = orvane_fs::romfs_subdirs(meta, *root);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].name, "Data");
    EXPECT_EQ(file_text(l, game.dump, "readme.txt"), "read me");
}

TEST_F(LayeredBuild, HostFolderMergesWithTheExactSpellingFirst) {
    // Two game folders whose names differ only in case. The mod's "dir" could match either, and
    // must go to the one spelled the same.
    const Game game = Game::direct({{"Dir/a.bin", to_bytes("upper a")}, {"dir/a.bin", to_bytes("lower a")}});
    mod.romfs("dir/a.bin", "from the mod");
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value() && layered->has_value());
    auto meta = layered_test::metadata_of(**layered);
    auto root = orvane_fs::romfs_dir_entry(meta, 0);
    ASSERT_TRUE(root.has_value());
    // Walks the entries instead of asking by path, since a lookup that ignores case can't tell
    // these two folders apart.
    for (const auto& d : orvane_fs::romfs_subdirs(meta, *root)) {
        auto files = orvane_fs::romfs_dir_files(meta, d);
        ASSERT_EQ(files.size(), 1u);
        Bytes bytes(files[0].data_size);
        // An entry's data offset is relative to the file data, while the read takes an offset in
        // the whole layered image, so the start of the file data is added.
        orvane_fs::read_layered_at(**layered, game.dump, meta.file_data_offset + files[0].data_offset, bytes);
        EXPECT_EQ(layered_test::text(bytes), d.name == "dir" ? "from the mod" : "upper a") << d.name;
    }
}

TEST_F(LayeredBuild, AddedFileIsPlacedAfterTheGameData) {
    // Game files end at E = 0x1234.
    const Game game = Game::built({{"a.bin", Bytes(0x1000, 0xA1)}, {"b.bin", Bytes(0x234, 0xB2)}});
    mod.romfs("new.bin", "12345");
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value() && layered->has_value());
    const auto& l = **layered;
    const std::uint64_t m = l.metadata.size();
    // Header field 0x24 holds the start of the file data. It equals the metadata's size, so data
    // follows the rebuilt tables directly.
    EXPECT_EQ(testkit::get_u32le(l.metadata, 0x24), m);
    auto entry = orvane_fs::romfs_find_file(layered_test::metadata_of(l), "new.bin");
    ASSERT_TRUE(entry.has_value());
    // 0x1234 rounded up to the next multiple of 16. The five bytes end at 0x1245, which rounds up
    // to 0x1250 for the total.
    EXPECT_EQ(entry->data_offset, 0x1240u);
    EXPECT_EQ(entry->data_size, 5u);
    EXPECT_EQ(l.total_size, m + 0x1250);

    // No game byte is copied: the game's data is one extent into the dump.
    ASSERT_EQ(l.extents.size(), 2u);
    const auto* game_bytes = std::get_if<orvane_fs::GameBytes>(&l.extents[0].source);
    ASSERT_NE(game_bytes, nullptr);
    // The source offset is absolute in the dump: where level 3 starts, plus where the file data
    // starts inside it.
    EXPECT_EQ(game_bytes->dump_offset, game.romfs.level3_offset + game.romfs.file_data_offset);
    EXPECT_EQ(l.extents[0].start, m);
    EXPECT_EQ(l.extents[0].length, 0x1234u);
    ASSERT_TRUE(std::holds_alternative<orvane_fs::ModFile>(l.extents[1].source));
    // The twelve bytes from 0x1234 to 0x1240 belong to no extent; with only two extents, the
    // padding is a gap between them.
    EXPECT_EQ(l.extents[1].start, m + 0x1240);
    EXPECT_EQ(l.extents[1].length, 5u);
    EXPECT_EQ(file_text(l, game.dump, "b.bin"), std::string(0x234, '\xB2'));
    EXPECT_EQ(file_text(l, game.dump, "new.bin"), "12345");
}

TEST_F(LayeredBuild, ModFilesAreLaidOneAfterAnotherOnSixteenByteBoundaries) {
    const Game game = Game::built({{"a.bin", Bytes(0x20, 1)}});
    mod.romfs("b/empty.bin", "");
    mod.romfs("b/one.bin", "1");
    mod.romfs("a.bin", std::string(0x11, 'r'));  // replaced: placed too
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value() && layered->has_value());
    auto meta = layered_test::metadata_of(**layered);
    // Visiting order: the content directory's files, then "b"'s.
    const std::pair<const char*, std::uint64_t> placed[] = {{"a.bin", 0x20}, {"b/empty.bin", 0x40}, {"b/one.bin", 0x40}};
    for (auto [path, offset] : placed) {
        auto e = orvane_fs::romfs_find_file(meta, path);
        ASSERT_TRUE(e.has_value()) << path;
        EXPECT_EQ(e->data_offset, offset) << path;
    }
    EXPECT_EQ((*layered)->total_size, (*layered)->metadata.size() + 0x50);
    EXPECT_EQ(file_text(**layered, game.dump, "b/empty.bin"), "");
    EXPECT_EQ(file_text(**layered, game.dump, "b/one.bin"), "1");
}

TEST_F(LayeredBuild, UnnamedContentDirectoryTakesTheModPaths) {
    // The mod's paths don't mention the unnamed folder, yet they must land inside it: "x/new.txt"
    // joins the game's "x", and "top.txt" sits beside that folder, not in the root.
    const Game game = Game::built({{"x/old.txt", to_bytes("old")}});
    mod.romfs("x/new.txt", "new");
    mod.romfs("top.txt", "top");
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value() && layered->has_value());
    auto meta = layered_test::metadata_of(**layered);
    auto root = orvane_fs::romfs_dir_entry(meta, 0);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->first_file, orvane_fs::romfs_none);  // nothing laid in the root itself
    auto top = orvane_fs::romfs_subdirs(meta, *root);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].name, "");
    auto x = orvane_fs::romfs_subdirs(meta, top[0]);
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(orvane_fs::romfs_dir_files(meta, x[0]).size(), 2u);
    EXPECT_EQ(file_text(**layered, game.dump, "x/new.txt"), "new");
    EXPECT_EQ(file_text(**layered, game.dump, "top.txt"), "top");
    EXPECT_EQ((*layered)->counts, (LayerCounts{.added = 2}));
}

TEST_F(LayeredBuild, EmptyFoldersChangeNothing) {
    const Game game = Game::built({{"a.bin", to_bytes("a")}});
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can't capture; each receives the
        // mod folder it should fill.
        void (*make)(const testkit::ModFolder&);
    };
    const Case cases[] = {
        {"no folders", [](const testkit::ModFolder&) {}},
        {"empty romfs and romfs_ext",
         [](const testkit::ModFolder& m) {
             m.folder("romfs");
             m.folder("romfs_ext");
         }},
        {"only empty subfolders", [](const testkit::ModFolder& m) { m.folder("romfs/a/b"); }},
        {"romfs is a file", [](const testkit::ModFolder& m) { m.write("romfs", "not a folder"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ModFolder m;
        c.make(m);
        auto layered = orvane_fs::build_layered_romfs(game.romfs, game.dump, m.path());
        ASSERT_TRUE(layered.has_value()) << orvane_fs::to_string(layered.error());
        // Success holding no image: the caller can tell that there is nothing to lay over the game
        // without comparing images.
        EXPECT_FALSE(layered->has_value());
    }
}

TEST_F(LayeredBuild, GameTreeLoopingBackToTheRootEnds) {
    auto image = fs_test::level3_of({{"sub/a.bin", to_bytes("a")}, {"b.bin", to_bytes("b")}});
    // Directories are referred to by offset in their table and the root is at 0, so walking down
    // from "sub" would come back to the root for ever unless visited folders are remembered.
    image.put_dir_field("sub", fs_test::dir_first_child, 0);  // "sub" holds the root
    const Game game = Game::from_level3(image.bytes);
    mod.romfs("sub/c.bin", "c");
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value()) << orvane_fs::to_string(layered.error());
    ASSERT_TRUE(layered->has_value());
    // Cutting the loop must not cost any files: those reached before it and the one added inside
    // the looping folder all have to read.
    EXPECT_EQ(file_text(**layered, game.dump, "sub/a.bin"), "a");
    EXPECT_EQ(file_text(**layered, game.dump, "sub/c.bin"), "c");
    EXPECT_EQ(file_text(**layered, game.dump, "b.bin"), "b");
}

TEST_F(LayeredBuild, LinksToFoldersCountAsFoldersAndLoopsEnd) {
    testkit::LogCapture log;
    const Game game = Game::built({{"d/a.bin", to_bytes("a")}});
    testkit::ModFolder elsewhere;
    // The real files come first, since the links below are created through "romfs" and
    // "romfs_ext", which only lead somewhere once they point at these folders. "romfs/d/again"
    // therefore ends up in real/d, and its ".." is real itself.
    elsewhere.write("real/d/b.bin", "b");
    elsewhere.write("ext/d/a.bin.ips", testkit::Bytes{});  // an empty patch: warned, skipped
    mod.link("romfs", elsewhere / "real");                 // "romfs" itself a link
    mod.link("romfs/d/again", "..");                       // inside it, a link back up
    mod.link("romfs/self", ".");
    mod.link("romfs_ext", elsewhere / "ext");
    mod.link("romfs_ext/d/up", "..");
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value()) << orvane_fs::to_string(layered.error());
    ASSERT_TRUE(layered->has_value());
    EXPECT_EQ(file_text(**layered, game.dump, "d/b.bin"), "b");
    // A single addition shows that b.bin wasn't laid again through either loop. The skipped patch
    // leaves no trace in the counts.
    EXPECT_EQ((*layered)->counts, (LayerCounts{.added = 1}));
    const auto messages = log.messages("orvane_fs::layered");
    // Looks for the whole message anywhere in the log. Order and number are left open, as the
    // empty patch logs a warning as well.
    const auto said = [&](const std::string& text) {
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    };
    for (const char* link : {"romfs/d/again", "romfs/self", "romfs_ext/d/up"})
        EXPECT_TRUE(said("mods: " + (mod / link).string() + " loops back to a folder already laid")) << link;
}

TEST_F(LayeredBuild, FailuresThatStopTheBuild) {
    const Game game = Game::built({{"a.bin", to_bytes("a")}});
    struct Case {
        const char* name;
        void (*make)(const testkit::ModFolder&);
        const char* text_start;
    };
    // Both entries are links with no target. A patch with bad contents is only warned about and
    // skipped, but one that can't be read at all ends the build with an error.
    const Case cases[] = {
        {"an entry in romfs whose size can't be read",
         [](const testkit::ModFolder& m) { m.link("romfs/gone.bin", "/nonexistent/orvane/x"); }, "i/o error: "},
        {"a patch that can't be read",
         [](const testkit::ModFolder& m) { m.link("romfs_ext/a.bin.ips", "/nonexistent/orvane/x"); }, "i/o error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ModFolder m;
        c.make(m);
        auto layered = orvane_fs::build_layered_romfs(game.romfs, game.dump, m.path());
        ASSERT_FALSE(layered.has_value());
        // Only the start is compared, because what follows the prefix depends on the system's
        // message and the path.
        EXPECT_TRUE(orvane_fs::to_string(layered.error()).starts_with(c.text_start)) << orvane_fs::to_string(layered.error());
    }
}

TEST_F(LayeredBuild, PatchOfAGameFileRunningPastTheDumpFails) {
    auto image = fs_test::level3_of({{"a.bin", to_bytes("aaaa")}, {"b.bin", to_bytes("b")}});
    // Sizes are 64 bits wide, low half at 0x10 and high half at 0x14. Writing the low half alone
    // claims 256 MiB.
    image.put_file_field("a.bin", 0x10, 0x10000000);  // its size, far past the dump
    const Game game = Game::from_level3(image.bytes);
    {
        // Unpatched, it is still only a range of the game's extent.
        testkit::ModFolder m;
        m.romfs("new.bin", "n");
        auto layered = orvane_fs::build_layered_romfs(game.romfs, game.dump, m.path());
        ASSERT_TRUE(layered.has_value() && layered->has_value());
        EXPECT_EQ(file_text(**layered, game.dump, "b.bin"), "b");
    }
    // Patching needs the file's actual bytes, so the false size that passed unnoticed above now
    // has to be an error.
    mod.romfs_ext("a.bin.ips", testkit::IpsBuilder().record(0, to_bytes("x")).finish());
    auto layered = game.lay(mod);
    ASSERT_FALSE(layered.has_value());
    EXPECT_EQ(orvane_fs::to_string(layered.error()), "malformed RomFS: a file runs past the end of the image");

    // A size whose end passes 2^64 cannot be placed at all.
    image.put_file_field("a.bin", 0x10, 0xFFFFFFFF);
    image.put_file_field("a.bin", 0x14, 0xFFFFFFFF);
    const Game worse = Game::from_level3(image.bytes);
    testkit::ModFolder m;
    m.romfs("new.bin", "n");
    auto failed = orvane_fs::build_layered_romfs(worse.romfs, worse.dump, m.path());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(orvane_fs::to_string(failed.error()), "malformed RomFS: a file runs past the end of the image");
}

TEST_F(LayeredBuild, DamagedGameMetadataGivesAnImageOrAnError) {
    // Every byte of a small game's metadata tables in turn set to values that
    // break offsets, lengths and sizes; each build either fails cleanly or
    // gives an image whose first bytes and last bytes read.
    const auto clean = fs_test::level3_of({{"d/a.bin", to_bytes("aaaa")}, {"d/e/b.bin", to_bytes("b")}, {"c.bin", {}}});
    const auto romfs = clean.parse();
    // One mod serves all the damaged games and takes the build through adding, patching and
    // removing, so each damaged byte is met by all three.
    mod.romfs("d/new.bin", "n");
    mod.romfs_ext("d/a.bin.ips", testkit::IpsBuilder().record(1, to_bytes("x")).finish());
    mod.romfs_ext("c.bin.stub", {});
    // The bounds come from the undamaged image and run from the start of the directory table to
    // the end of the file table, along with whatever lies between.
    const std::uint64_t first = romfs.dir_meta_offset;
    const std::uint64_t last = romfs.file_meta_offset + romfs.file_meta_size;
    for (std::uint64_t at = first; at < last; ++at) {
        for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
            // A new copy each time, so exactly one byte is ever changed and damage doesn't pile
            // up.
            Bytes damaged = clean.bytes;
            damaged[at] = value;
            const Game game = Game::from_level3(damaged);
            auto layered = game.lay(mod);
            // An error and an unchanged game are both accepted. Nothing is asserted about the
            // contents either: the test passes if no build or read crashes or hangs.
            if (!layered || !*layered) continue;
            Bytes start(64), end(64);
            orvane_fs::read_layered_at(**layered, game.dump, 0, start);
            const std::uint64_t total = (*layered)->total_size;
            // The comparison keeps the unsigned subtraction from wrapping when an image is shorter
            // than 64 bytes; the read then starts at 0.
            orvane_fs::read_layered_at(**layered, game.dump, total > 64 ? total - 64 : 0, end);
        }
    }
}

}  // namespace
