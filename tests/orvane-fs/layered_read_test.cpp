// Reading a layered image, the host access under it, and installing it into
// an opened game's image.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "layered_fixture.h"
#include "orvane_fs/mapped_dump.h"
#include "orvane_fs/rom_image.h"
#include "testkit/patch_builder.h"

namespace {

using layered_test::Bytes;
using layered_test::file_text;
using layered_test::Game;
using orvane_fs::LayerCounts;
using testkit::to_bytes;

class LayeredRead : public ::testing::Test {
protected:
    // A layered image with every kind of extent: game data, a host file, a
    // patched copy, and gaps between them.
    void SetUp() override {
        mod.romfs("added.bin", "added by the mod");
        mod.romfs_ext("b.bin.ips", testkit::IpsBuilder().record(0, to_bytes("B")).record(40, to_bytes("tail")).finish());
        auto built = game.lay(mod);
        ASSERT_TRUE(built.has_value() && built->has_value());
        layered = std::move(**built);
    }

    std::uint64_t m() const { return layered.metadata.size(); }
    std::uint64_t data_of(const char* path) const {
        auto meta = layered_test::metadata_of(layered);
        auto e = orvane_fs::romfs_find_file(meta, path);
        EXPECT_TRUE(e.has_value()) << path;
        return meta.file_data_offset + (e ? e->data_offset : 0);
    }

    testkit::ScopedEnv buckets{"ORVANE_ROMFS_BUCKETS", std::nullopt};
    testkit::ModFolder mod;
    const Game game = Game::built({{"a.bin", Bytes(0x33, 0xA1)}, {"b.bin", to_bytes("bbbb")}});
    orvane_fs::LayeredRomfs layered;
};

TEST_F(LayeredRead, AcrossTheEndOfTheMetadataIntoTheGame) {
    Bytes out(16, 0xCC);
    ASSERT_EQ(orvane_fs::read_layered_at(layered, game.dump, m() - 8, out), 16u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 8, layered.metadata.end() - 8));
    EXPECT_TRUE(std::all_of(out.begin() + 8, out.end(), [](std::uint8_t b) { return b == 0xA1; }));
}

TEST_F(LayeredRead, RangesAtTheEdges) {
    const std::uint64_t total = layered.total_size;
    struct Case {
        const char* name;
        std::uint64_t offset, length, within;
    };
    const Case cases[] = {
        {"at total_size", total, 8, 0},
        {"far beyond", UINT64_MAX - 2, 8, 0},
        {"running past the end", total - 3, 8, 3},
        {"empty destination", 0, 0, 0},
        {"everything at once", 0, total + 100, total},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.length, 0xCC);
        EXPECT_EQ(orvane_fs::read_layered_at(layered, game.dump, c.offset, out), c.within);
        // Bytes past the image are left as they were.
        EXPECT_TRUE(std::all_of(out.begin() + c.within, out.end(), [](std::uint8_t b) { return b == 0xCC; }));
    }
}

TEST_F(LayeredRead, EveryKindOfExtentAndTheGapsBetween) {
    const Bytes image = layered_test::whole_image(layered, game.dump, 7);
    EXPECT_EQ(image.size(), layered.total_size);
    EXPECT_TRUE(std::equal(layered.metadata.begin(), layered.metadata.end(), image.begin()));
    // Game data, then padding up to the next 16-byte boundary reads zero.
    EXPECT_EQ(image[m() + 0x32], 0xA1);
    EXPECT_EQ(image[m() + 0x3F], 0);
    const std::uint64_t added = data_of("added.bin"), b = data_of("b.bin");
    EXPECT_EQ(layered_test::text(std::span(image).subspan(added, 16)), "added by the mod");
    Bytes patched = to_bytes("Bbbb");
    patched.resize(40, 0);
    patched.insert(patched.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(layered_test::text(std::span(image).subspan(b, 44)), layered_test::text(patched));
    // Chunk size does not matter.
    EXPECT_EQ(layered_test::whole_image(layered, game.dump, 1), image);
    EXPECT_EQ(layered_test::whole_image(layered, game.dump, 4096), image);
}

TEST_F(LayeredRead, GameRangeOutsideTheDumpReadsZero) {
    // The same image over a dump cut short: the game's extent no longer fits.
    const Bytes short_dump(game.dump.begin(), game.dump.begin() + static_cast<std::ptrdiff_t>(
                                                                    game.romfs.level3_offset + game.romfs.file_data_offset + 8));
    Bytes out(0x20, 0xCC);
    ASSERT_EQ(orvane_fs::read_layered_at(layered, short_dump, m(), out), 0x20u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(file_text(layered, short_dump, "added.bin"), "added by the mod");
}

TEST_F(LayeredRead, DeletedHostFileReadsZeroWithOneWarning) {
    testkit::LogCapture log;
    const std::string path = (mod / "romfs" / "added.bin").string();
    mod.remove("romfs/added.bin");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(file_text(layered, game.dump, "added.bin"), std::string(16, '\0'));
    auto whole = orvane_fs::read_layered_file(layered, data_of("added.bin"), 16);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, Bytes(16, 0));
    EXPECT_EQ(log.messages("orvane_fs::layered"), std::vector<std::string>{"mods: " + path + " can't be read"});
}

TEST_F(LayeredRead, HostFileSwappedForAFifoReadsZeroWithoutBlocking) {
    testkit::LogCapture log;
    const auto path = mod / "romfs" / "added.bin";
    mod.remove("romfs/added.bin");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(file_text(layered, game.dump, "added.bin"), std::string(16, '\0'));
    EXPECT_EQ(log.messages("orvane_fs::layered"), std::vector<std::string>{"mods: " + path.string() + " can't be read"});
}

TEST_F(LayeredRead, EditedHostFileIsReadUpToTheNotedSize) {
    mod.romfs("added.bin", "changed while running, and longer");
    EXPECT_EQ(file_text(layered, game.dump, "added.bin"), "changed while ru");
    mod.romfs("added.bin", "short");
    EXPECT_EQ(file_text(layered, game.dump, "added.bin"), std::string("short") + std::string(11, '\0'));
}

TEST_F(LayeredRead, WholeFilesOnlyForWhatAModSupplied) {
    EXPECT_EQ(orvane_fs::read_layered_file(layered, data_of("added.bin"), 16), to_bytes("added by the mod"));
    auto b = orvane_fs::read_layered_file(layered, data_of("b.bin"), 44);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size(), 44u);
    EXPECT_EQ((*b)[0], 'B');
    EXPECT_FALSE(orvane_fs::read_layered_file(layered, data_of("a.bin"), 0x33).has_value());  // no extent
    EXPECT_FALSE(orvane_fs::read_layered_file(layered, data_of("added.bin"), 15).has_value());
    EXPECT_FALSE(orvane_fs::read_layered_file(layered, data_of("added.bin") + 1, 15).has_value());
}

TEST_F(LayeredRead, TwoThreadsReadTheSameBytes) {
    const Bytes expected = layered_test::whole_image(layered, game.dump, 64);
    Bytes first, second;
    std::thread a([&] { first = layered_test::whole_image(layered, game.dump, 5); });
    std::thread b([&] { second = layered_test::whole_image(layered, game.dump, 11); });
    a.join();
    b.join();
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
}

TEST(LayeredHost, ListingIsSortedByUtf8Bytes) {
    testkit::ModFolder mod;
    for (const char* name : {"b", "B", "a.bin.stub", "a.bin.bps", "a.bin.ips", "\xC3\xA9", "_", "Z"})
        mod.write(name, "x");
    mod.folder("folder");
    auto entries = orvane_fs::list_host_dir(mod.path());
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> names;
    for (const auto& e : *entries) {
        names.push_back(e.name);
        EXPECT_EQ(e.path, mod / e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B", "Z", "_", "a.bin.bps", "a.bin.ips", "a.bin.stub", "b", "folder",
                                               "\xC3\xA9"}));
    auto missing = orvane_fs::list_host_dir(mod / "not here");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(orvane_fs::to_string(missing.error()).starts_with("i/o error: ")) << orvane_fs::to_string(missing.error());
}

TEST(LayeredHost, RangeReads) {
    testkit::ModFolder mod;
    const auto path = mod.write("f.bin", "0123456789");
    struct Case {
        std::uint64_t offset;
        std::size_t length;
        std::uint64_t got;
        const char* bytes;  // then the destination's own 0xCC bytes
    };
    const Case cases[] = {{0, 4, 4, "0123"}, {8, 4, 2, "89"}, {10, 4, 0, ""}, {1000, 4, 0, ""}, {3, 0, 0, ""}};
    for (const auto& c : cases) {
        Bytes out(c.length, 0xCC);
        EXPECT_EQ(orvane_fs::read_host_range(path, c.offset, out), c.got) << c.offset;
        EXPECT_EQ(layered_test::text(std::span(out).first(c.got)), c.bytes);
    }
    testkit::LogCapture log;
    Bytes out(4, 0);
    orvane_fs::OnceFlag flag;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(orvane_fs::read_host_range(mod / "gone", 0, out), 0u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(orvane_fs::read_host_range(mod / "gone", 0, out, &flag), 0u);
    // Unflagged reads warn every time; flagged ones once.
    EXPECT_EQ(log.messages("orvane_fs::layered").size(), 3u);
}

class LayeredInstall : public ::testing::Test {
protected:
    orvane_fs::RomImage image_of(const Game& game) {
        orvane_fs::RomImage image;
        image.romfs = game.romfs;
        image.mapping = orvane_fs::MappedDump::from_bytes(game.dump);
        return image;
    }

    testkit::ScopedEnv buckets{"ORVANE_ROMFS_BUCKETS", std::nullopt};
    testkit::ModFolder mod;
    const Game game = Game::built({{"a.bin", to_bytes("aaaa")}});
};

TEST_F(LayeredInstall, InstallsReplacesAndDrops) {
    auto image = image_of(game);
    mod.romfs("n.bin", "n");
    auto first = orvane_fs::install_layered_romfs(image, mod.path());
    ASSERT_TRUE(first.has_value()) << orvane_fs::to_string(first.error());
    EXPECT_TRUE(first->installed);
    EXPECT_EQ(first->counts, (LayerCounts{.added = 1}));
    ASSERT_NE(image.layered, nullptr);
    EXPECT_EQ(file_text(*image.layered, game.dump, "n.bin"), "n");
    // The game's one file is exactly the game's extent: the caller reads it.
    const std::uint64_t m = image.layered->metadata.size();
    EXPECT_FALSE(orvane_fs::read_layered_file(*image.layered, m, 4).has_value());
    EXPECT_EQ(orvane_fs::read_layered_file(*image.layered, m + 0x10, 1), to_bytes("n"));
    const auto held = image.layered;  // a reader keeps the old one alive

    mod.romfs("a.bin", "replaced");
    auto second = orvane_fs::install_layered_romfs(image, mod.path());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->counts, (LayerCounts{.replaced = 1, .added = 1}));
    EXPECT_NE(image.layered, held);
    EXPECT_EQ(file_text(*held, game.dump, "a.bin"), "aaaa");

    // Failing leaves the installed one in place.
    mod.link("romfs/broken", "/nonexistent/orvane/x");
    EXPECT_FALSE(orvane_fs::install_layered_romfs(image, mod.path()).has_value());
    EXPECT_NE(image.layered, nullptr);

    mod.remove("romfs");
    mod.folder("romfs");
    mod.folder("romfs_ext");
    auto third = orvane_fs::install_layered_romfs(image, mod.path());
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(third->installed);
    EXPECT_EQ(image.layered, nullptr);
}

TEST_F(LayeredInstall, ImageWithoutARomfsIsLeftAlone) {
    auto image = image_of(game);
    image.romfs.reset();
    mod.romfs("n.bin", "n");
    auto result = orvane_fs::install_layered_romfs(image, mod.path());
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->installed);
    EXPECT_EQ(image.layered, nullptr);
}

}  // namespace
