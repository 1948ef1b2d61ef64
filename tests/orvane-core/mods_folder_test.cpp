// Where a title's mods folder is and what in it counts as a mod.
#include <gtest/gtest.h>

#include "loader_fixture.h"
#include "orvane_core/mods.h"

namespace {

using namespace loader_test;
namespace mods = orvane_core::mods;

TEST(ModsFolder, UpperCaseFirstThenLowerCase) {
    struct Case {
        const char* name;
        bool upper;
        bool lower;
        const char* expected;
    };
    // The upper-case path is the default as well as the first choice, so with neither folder on
    // disk it still comes back. The rows differ only in letter case, so they tell something only
    // where the file system keeps such names apart.
    const Case cases[] = {
        {"neither", false, false, "0004000000F1A200"},
        {"upper only", true, false, "0004000000F1A200"},
        {"lower only", false, true, "0004000000f1a200"},
        {"both", true, true, "0004000000F1A200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        if (c.upper) fs::create_directories(place.data() / "mods" / "0004000000F1A200");
        if (c.lower) fs::create_directories(place.data() / "mods" / "0004000000f1a200");
        EXPECT_EQ(mods::mods_dir(place.data(), game_id), place.data() / "mods" / c.expected);
        // The textures path has to follow the same choice, or textures would be looked for beside
        // the folder that holds the other mods.
        EXPECT_EQ(mods::textures_dir(place.data(), game_id), place.data() / "mods" / c.expected / "textures");
    }
    // Ids are zero-padded to 16 digits.
    testkit::TempDir data;
    // The result is a path, not a promise: nothing exists in this folder.
    EXPECT_EQ(mods::mods_dir(data.path(), 0xA2), data.path() / "mods" / "00000000000000A2");
}

TEST(ModsFolder, ALinkedFolderCounts) {
    Place place;
    fs::create_directories(place.root() / "elsewhere");
    fs::create_directories(place.data() / "mods");
    fs::create_directory_symlink(place.root() / "elsewhere", place.data() / "mods" / "0004000000f1a200");
    EXPECT_EQ(mods::mods_dir(place.data(), game_id), place.data() / "mods" / "0004000000f1a200");
    // A link to nothing is no folder: the upper-case path comes back.
    fs::create_directory_symlink(place.root() / "nothing", place.data() / "mods" / "0004000000F1A200");
    // The upper-case name is tried first, but a link whose target is missing is not a directory.
    // The search goes on to the lower-case link from above, which still leads to a real folder.
    EXPECT_EQ(mods::mods_dir(place.data(), game_id), place.data() / "mods" / "0004000000f1a200");
}

TEST(ModsFolder, FindCodeFile) {
    Place place;
    EXPECT_FALSE(mods::find_code_file(place.mods(), "code.bin"));
    const auto top = place.mod("code.bin", "top");
    EXPECT_EQ(mods::find_code_file(place.mods(), "code.bin"), top);
    // A folder under the name is not a file.
    fs::create_directories(place.mods() / "exefs" / "code.bin");
    // The place under "exefs" is searched first, so this shows that a directory there doesn't end
    // the search and the file at the top is still found.
    EXPECT_EQ(mods::find_code_file(place.mods(), "code.bin"), top);
    // The directory has to go before a file of the same name can be made in its place.
    fs::remove(place.mods() / "exefs" / "code.bin");
    const auto in_exefs = place.mod("exefs/code.bin", "exefs");
    EXPECT_EQ(mods::find_code_file(place.mods(), "code.bin"), in_exefs);
    // The search is for the exact name: a "code.bin" in both places doesn't answer for "code.ips".
    EXPECT_FALSE(mods::find_code_file(place.mods(), "code.ips"));
}

TEST(ModsFolder, HasMods) {
    struct Case {
        const char* name;
        std::function<void(const Place&)> make;
        bool expected;
    };
    auto folder = [](const char* relative) {
        // The pointer is copied into the inner lambda, which outlives this call. That holds
        // because each caller passes a string literal.
        return [relative](const Place& p) { fs::create_directories(p.mods() / relative); };
    };
    auto file = [](const char* relative) { return [relative](const Place& p) { p.mod(relative, "x"); }; };
    // A code file or "exheader.bin" counts when it is a regular file, and "romfs" or "romfs_ext"
    // counts when it is a directory with at least one entry. The entry isn't looked into, so an
    // empty folder inside "romfs" is enough. Textures alone do not count.
    const Case cases[] = {
        {"no mods folder", [](const Place&) {}, false},
        {"an empty mods folder", folder(""), false},
        {"textures alone", file("textures/pack.json"), false},
        {"exefs without code files", file("exefs/readme.txt"), false},
        {"an empty romfs", folder("romfs"), false},
        {"a file named romfs", file("romfs"), false},
        {"an unknown file", file("notes.txt"), false},
        {"a romfs with a file", file("romfs/data/file.bin"), true},
        {"a romfs with an empty folder", folder("romfs/data"), true},
        {"a romfs_ext with a patch", file("romfs_ext/data/file.bin.ips"), true},
        {"exefs/code.bin", file("exefs/code.bin"), true},
        {"code.ips", file("code.ips"), true},
        {"exefs/code.bps", file("exefs/code.bps"), true},
        {"exheader.bin", file("exheader.bin"), true},
        {"a folder named exheader.bin", folder("exheader.bin"), false},
        {"a folder named code.bin", folder("code.bin"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        c.make(place);
        EXPECT_EQ(mods::has_mods(place.data(), game_id), c.expected);
    }
}

TEST(ModsFolder, HasModsReadsTheDiskEveryTime) {
    Place place;
    EXPECT_FALSE(mods::has_mods(place.data(), game_id));
    place.mod("code.bps", "x");
    // A remembered answer from the first call would fail here, and one from this call would fail
    // after the removal below.
    EXPECT_TRUE(mods::has_mods(place.data(), game_id));
    fs::remove(place.mods() / "code.bps");
    EXPECT_FALSE(mods::has_mods(place.data(), game_id));
}

}  // namespace
