// "romfs_ext": patches and stubs of the game's files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "layered_fixture.h"
#include "platform/text.h"
#include "testkit/patch_builder.h"

namespace {

using layered_test::Bytes;
using layered_test::file_text;
using layered_test::Game;
using orvane_fs::LayerCounts;
using testkit::IpsBuilder;
using testkit::to_bytes;

// Gives each test the same five-file game, an empty mod folder and a log capture. Most tests check
// the warnings as well as the resulting files, since a skipped entry otherwise shows only as an
// absence.
class LayeredExt : public ::testing::Test {
protected:
    // The message must match in full, path included, so a test that expects a warning also pins
    // its wording.
    bool warned(const std::string& text) const {
        auto messages = log.messages("orvane_fs::layered");
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }
    std::string ext(const char* relative) const { return (mod / "romfs_ext" / relative).string(); }

    testkit::ScopedEnv buckets{"ORVANE_ROMFS_BUCKETS", std::nullopt};
    testkit::LogCapture log;
    testkit::ModFolder mod;
    // Must stay declared before game: members are initialized in declaration order, and game's
    // initializer copies from this one.
    const Bytes hello = to_bytes("hello world");
    const Game game = Game::built({{"a.bin", to_bytes("aaaa")},
                                   {"b.bin", hello},
                                   {"c.bin", to_bytes("cccc")},
                                   {"d/e.bin", to_bytes("eeee")},
                                   {"r.bin", to_bytes("game r")}});
};

TEST_F(LayeredExt, PatchesApplyInNameOrderEachToThePreviousResult) {
    // BPS works through the target in order: five bytes come from the patch, then six are copied
    // from the same position in the source, which is " world". The file keeps its 11 bytes.
    const Bytes upper = to_bytes("HELLO world");
    mod.romfs_ext("b.bin.bps", testkit::build_bps(hello, upper, {testkit::BpsTargetRead{to_bytes("HELLO")},
                                                                 testkit::BpsSourceRead{6}}));
    // Made for the BPS result: "HELLO World" then 3 more bytes.
    mod.romfs_ext("b.bin.ips", IpsBuilder().record(6, to_bytes("W")).record(11, to_bytes("!!!")).finish());
    // A run writes one byte repeatedly, here two at offset 1, turning "cccc" into "cXXc". The
    // upper-case extension must be recognized too.
    mod.romfs_ext("c.bin.IPS", IpsBuilder().run(1, 2, 'X').finish());
    // The argument to finish is a length to cut the result to, so "eeee" becomes "ee" with no
    // records at all.
    mod.romfs_ext("d/e.bin.ips", IpsBuilder().finish(2));
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value()) << orvane_fs::to_string(layered.error());
    ASSERT_TRUE(layered->has_value());
    // Patches are counted, not files: b.bin takes two, the other two files one each.
    EXPECT_EQ((*layered)->counts, (LayerCounts{.patched = 4}));
    EXPECT_EQ(file_text(**layered, game.dump, "b.bin"), "HELLO World!!!");
    EXPECT_EQ(file_text(**layered, game.dump, "c.bin"), "cXXc");
    EXPECT_EQ(file_text(**layered, game.dump, "d/e.bin"), "ee");
    EXPECT_EQ(file_text(**layered, game.dump, "a.bin"), "aaaa");
    EXPECT_TRUE(log.messages("orvane_fs::layered").empty());
}

TEST_F(LayeredExt, ReplacedFileIsPatchedInItsReplacedForm) {
    mod.romfs("r.bin", "mod r");
    // The game's name is matched without regard to case. Writing "M" over "mod r" gives "Mod r";
    // on the game's own bytes it would have given "Mame r", so the result shows which form was
    // patched.
    mod.romfs_ext("R.BIN.ips", IpsBuilder().record(0, to_bytes("M")).finish());
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value() && layered->has_value());
    EXPECT_EQ((*layered)->counts, (LayerCounts{.replaced = 1, .patched = 1}));
    EXPECT_EQ(file_text(**layered, game.dump, "r.bin"), "Mod r");
}

TEST_F(LayeredExt, StubRemovesAfterPatchesAndASecondStubWarns) {
    mod.romfs_ext("a.bin.bps", testkit::build_bps(to_bytes("aaaa"), to_bytes("AAAA"), {testkit::BpsTargetRead{to_bytes("AAAA")}}));
    mod.romfs_ext("a.bin.ips", IpsBuilder().record(0, to_bytes("z")).finish());
    // Upper case sorts before lower case, so "stuB" is handled first and removes the file. By the
    // time "stub" is reached there is no a.bin left, hence the warning below.
    mod.romfs_ext("a.bin.stuB", {});
    mod.romfs_ext("a.bin.stub", {});
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value() && layered->has_value());
    // The two patches still count although their result is thrown away by the stub.
    EXPECT_EQ((*layered)->counts, (LayerCounts{.patched = 2, .removed = 1}));
    EXPECT_FALSE(file_text(**layered, game.dump, "a.bin").has_value());
    EXPECT_TRUE(warned("mods: " + ext("a.bin.stub") + " is for a file the game doesn't have"));
    EXPECT_EQ(log.messages("orvane_fs::layered").size(), 1u);
    // The stubbed file's patched bytes are not placed anywhere.
    EXPECT_EQ((*layered)->extents.size(), 1u);
}

TEST_F(LayeredExt, EntriesThatAreNotPatchesAreWarnedAboutAndSkipped) {
    struct Case {
        const char* relative;
        const char* warning;
    };
    // A null warning marks the entry whose folder is unknown to the game. The folder is reported
    // once and its contents are not looked at, so that entry gets no message of its own.
    const Case cases[] = {
        {"readme", " is not a patch or a stub"},
        {"x.txt", " is not a patch or a stub"},
        {"a.bin.", " is not a patch or a stub"},
        {"a.bin.ipsx", " is not a patch or a stub"},
        {"zz.bin.ips", " is for a file the game doesn't have"},
        {"d.ips", " is for a file the game doesn't have"},  // "d" is a folder, not a file
        {"nowhere/a.bin.ips", nullptr},
        {"d/a.bin.stub", " is for a file the game doesn't have"},  // a.bin lives one folder up
    };
    for (const auto& c : cases) mod.romfs_ext(c.relative, IpsBuilder().finish());
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value());
    EXPECT_FALSE(layered->has_value());  // nothing changed
    for (const auto& c : cases) {
        if (c.warning) {
            EXPECT_TRUE(warned("mods: " + ext(c.relative) + c.warning)) << c.relative;
        }
    }
    EXPECT_TRUE(warned("mods: " + ext("nowhere") + " is for a directory the game doesn't have"));
    // Seven entries are reported themselves and "nowhere" once for its folder, which makes eight,
    // the number of cases. Any extra or repeated message would break this.
    EXPECT_EQ(log.messages("orvane_fs::layered").size(), std::size(cases));
}

TEST_F(LayeredExt, FailedPatchIsWarnedAndLeavesTheFile) {
    struct Case {
        const char* relative;
        Bytes patch;
        const char* error;
    };
    // Each case fails at a different point: no IPS header, a source that doesn't match b.bin, no
    // end marker, and a result that would be too large. The last record ends at 0x7FFFFFF0 + 0x10,
    // exactly 2 GiB, for a patch of only a few bytes.
    const Case cases[] = {
        {"a.bin.ips", to_bytes("garbage"), "malformed patch: not an IPS patch"},
        {"b.bin.bps", testkit::build_bps(to_bytes("other"), hello, {testkit::BpsSourceRead{5}}),
         "the patch is for another version of the file"},
        {"c.bin.ips", IpsBuilder().record(0, to_bytes("x")).unfinished(), "malformed patch: the patch is cut short"},
        {"r.bin.ips", IpsBuilder(testkit::IpsForm::ips32).record(0x7FFFFFF0, Bytes(16)).finish(),
         "malformed patch: the patch asks for too much memory"},
    };
    for (const auto& c : cases) mod.romfs_ext(c.relative, c.patch);
    // A good patch beside the bad ones shows that a failure skips only its own entry and the build
    // carries on.
    mod.romfs_ext("d/e.bin.ips", IpsBuilder().record(0, to_bytes("E")).finish());  // one that works
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value() && layered->has_value());
    EXPECT_EQ((*layered)->counts, (LayerCounts{.patched = 1}));
    for (const auto& c : cases) EXPECT_TRUE(warned("mods: " + ext(c.relative) + ": " + c.error)) << c.relative;
    EXPECT_EQ(file_text(**layered, game.dump, "a.bin"), "aaaa");
    EXPECT_EQ(file_text(**layered, game.dump, "b.bin"), "hello world");
    EXPECT_EQ(file_text(**layered, game.dump, "c.bin"), "cccc");
    EXPECT_EQ(file_text(**layered, game.dump, "r.bin"), "game r");
    EXPECT_EQ(file_text(**layered, game.dump, "d/e.bin"), "Eeee");
}

TEST_F(LayeredExt, NamesThatAreNotUnicodeAreLeftOut) {
    // The byte 0xFF never occurs in valid UTF-8, so this name can't be turned into the UTF-16 that
    // a RomFS stores. The expected warning goes through utf8_lossy for the same reason.
    const auto bad = mod.romfs_ext("a\xFF.bin.ips", IpsBuilder().finish());
    mod.romfs_ext("c.bin.stub", {});
    auto layered = game.lay(mod);
    ASSERT_TRUE(layered.has_value() && layered->has_value());
    EXPECT_EQ((*layered)->counts, (LayerCounts{.removed = 1}));
    EXPECT_TRUE(warned("mods: " + platform::utf8_lossy(bad.string()) + " has a name a RomFS can't hold"));
}

TEST_F(LayeredExt, APatchThatIsAFifoIsNeverWaitedOn) {
    std::filesystem::create_directories(mod / "romfs_ext");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and here
    // nobody does. mkfifo doesn't create parent folders, so the directory is made first.
    ASSERT_EQ(::mkfifo((mod / "romfs_ext" / "b.bin.ips").c_str(), 0600), 0);
    // The build runs on another thread so that the test can put a limit on how long it takes.
    auto laying = std::async(std::launch::async, [&] { return game.lay(mod); });
    ASSERT_EQ(laying.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Refused as unreadable, or passed over: never applied, never waited on.
    auto layered = laying.get();
    // An error or no image at all also passes. If an image was built, b.bin must still hold the
    // game's bytes.
    if (layered && *layered) {
        EXPECT_EQ(file_text(**layered, game.dump, "b.bin"), "hello world");
    }
}

}  // namespace
