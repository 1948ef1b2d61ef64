// Loading texture packs: names, pack.json and the folder walk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include <fmt/format.h>

#include "orvane_gpu/pack/pack_files.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::pack;
namespace fs = std::filesystem;

// Builds small folders on disk and checks what a texture pack load makes of them: which hash leads
// to which file, how textures are hashed, whether rows are flipped, and what is logged. The load
// tests write files through PackFolder first, because load() sees only what is there when it is
// called, and then compare the pack and the captured messages. Other tests call the name parser,
// the key parser and the folder walk directly, to pin rules that a whole load would blur. Walk
// order ties them together, since it decides which of two files with one hash wins.
constexpr std::uint64_t sample_hash = 0x0123456789ABCDEF;
const char* const sample_name = "tex1_64x64_0123456789ABCDEF_13.png";

// A pack folder in a temporary place, with the log captured.
struct PackFolder {
    // Declared before the folder, so the capture is already running when the folder is made and is
    // still there when it is removed.
    testkit::LogCapture log{"orvane_gpu::pack=trace"};
    testkit::TempDir dir;

    // The default text is no PNG, so a load that tried to decode pictures would trip over it. The
    // returned path serves for expected paths and messages.
    fs::path write(const fs::path& relative, std::string_view text = "not decoded at load time") const {
        return dir.write(relative, text);
    }
    std::shared_ptr<TexturePack> load() const { return load_texture_pack(dir.path()); }
    std::vector<std::string> messages() const { return log.messages("orvane_gpu::pack"); }
    // The temporary path is put in at run time, so whole messages can be compared instead of
    // fragments.
    std::string summary(std::string_view rest) const {
        return fmt::format("texture pack in {}, {}", dir.path().string(), rest);
    }
};

TEST(PackLoad, OnePictureAloneIsADecodedPack) {
    PackFolder f;
    f.write(sample_name);
    auto pack = f.load();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->mode, HashMode::Decoded);
    ASSERT_EQ(pack->slots.size(), 1u);
    const PictureSlot& slot = *pack->slots.at(sample_hash);
    EXPECT_EQ(slot.path, f.dir / sample_name);
    EXPECT_EQ(slot.state, SlotState::Idle);
    EXPECT_FALSE(slot.flip_rows);
    // The capture takes trace messages too, so comparing the whole list also proves that nothing
    // else was said.
    EXPECT_EQ(f.messages(), (std::vector<std::string>{f.summary("1 pictures, textures hashed as Darar uploaded them")}));
}

// The mere presence of a pack.json that can be read moves the mode from Decoded to Raw, even when
// it is an array or has no options. Only a real false for use_new_hash brings Decoded back, and a
// value of another type, such as 3, counts as absent. The flip option works inverted: false sets
// flip_rows, while true is not among the cases.
TEST(PackLoad, PackJsonChoosesTheModeAndTheRows) {
    struct Case {
        const char* json;
        HashMode mode;
        bool flip_rows;
    };
    // The last two rows are edge cases of the text: repeated byte order marks and trailing white
    // space are tolerated, and an empty file gives Decoded, as if there were no pack.json.
    const std::vector<Case> cases{
        {"{}", HashMode::Raw, false},
        {"[1, 2]", HashMode::Raw, false},
        {R"({"options": {"use_new_hash": false}})", HashMode::Decoded, false},
        {R"({"options": {"use_new_hash": true}})", HashMode::Raw, false},
        {R"({"options": {"use_new_hash": 3}})", HashMode::Raw, false},
        {R"({"options": {"flip_png_files": false}})", HashMode::Raw, true},
        {R"({"options": {"flip_png_files": "no"}})", HashMode::Raw, false},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"options\": {\"use_new_hash\": false}} \r\n", HashMode::Decoded, false},
        {"", HashMode::Decoded, false},
    };
    for (const Case& c : cases) {
        PackFolder f;
        f.write(sample_name);
        f.write("pack.json", c.json);
        auto pack = f.load();
        ASSERT_TRUE(pack) << c.json;
        EXPECT_EQ(pack->mode, c.mode) << c.json;
        EXPECT_EQ(pack->slots.at(sample_hash)->flip_rows, c.flip_rows) << c.json;
    }
}

// A faulty file is dropped whole. The first text only lacks its last brace and the second has
// words after a complete object, yet the use_new_hash they hold must not take effect: the mode
// stays Decoded, where true would give Raw. The third nests 65 levels, one more than is read.
TEST(PackLoad, PackJsonThatIsNotJsonIsReadAsNone) {
    const std::vector<std::string> bad{
        R"({"options": {"use_new_hash": true}, "textures": {"1": "a.png"})",
        R"({"options": {"use_new_hash": true}} trailing)",
        std::string(65, '[') + std::string(65, ']'),
    };
    for (const std::string& json : bad) {
        PackFolder f;
        f.write(sample_name);
        // Without this file, a textures map taken from the broken text would go unnoticed, as it
        // would have nothing to point at.
        f.write("a.png");
        fs::path path = f.write("pack.json", json);
        auto pack = f.load();
        ASSERT_TRUE(pack) << json;
        EXPECT_EQ(pack->mode, HashMode::Decoded) << json;
        EXPECT_EQ(pack->slots.size(), 1u) << json;  // a.png named nothing
        EXPECT_FALSE(pack->slots.at(sample_hash)->flip_rows) << json;
        auto messages = f.messages();
        ASSERT_FALSE(messages.empty()) << json;
        // Only the start and the end are fixed, so the parser's own wording in between may change.
        EXPECT_TRUE(messages[0].starts_with(fmt::format("could not read {}, ", path.string()))) << messages[0];
        EXPECT_TRUE(messages[0].ends_with(", taking the pack as one without it")) << messages[0];
    }
}

// The other side of the limit tested with 65 levels. Raw is the proof that the text was read,
// because a rejected one would leave Decoded.
TEST(PackLoad, NestingOfSixtyFourLevelsIsRead) {
    PackFolder f;
    f.write(sample_name);
    f.write("pack.json", std::string(64, '[') + std::string(64, ']'));
    auto pack = f.load();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->mode, HashMode::Raw);
}

TEST(PackLoad, PackJsonNamesFilesByHand) {
    PackFolder f;
    f.write("a.png");
    f.write("sub/a.png");
    f.write("b.png");
    f.write("c.png");
    // Values match on the last part of the path, so "sub/a.png" also takes the a.png at the top,
    // and the backslash in "dir\c.png" separates folders as well. Keys may have leading blanks, a
    // 0x and a tail after an underscore. In a list the number 7 is passed over without losing its
    // neighbours. The last key has 17 hex digits, which is 2 to the power 64 and does not fit a
    // hash.
    f.write("pack.json", R"({"textures": {
        "0x1A2B3C4D": "sub/a.png",
        "zz": "b.png",
        "  1a2b3c4e_extra": ["b.png", 7, "dir\\c.png"],
        "10000000000000000": "b.png"
    }})");
    auto pack = f.load();
    ASSERT_TRUE(pack);
    ASSERT_EQ(pack->slots.size(), 2u);
    EXPECT_EQ(pack->slots.at(0x1A2B3C4D)->path, f.dir / "a.png");  // the first a.png in walk order
    EXPECT_EQ(pack->slots.at(0x1A2B3C4E)->path, f.dir / "b.png");
    auto messages = f.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "the texture pack's pack.json maps zz, which is not a hash"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "the texture pack's pack.json maps 10000000000000000, which is not a hash"),
              messages.end());
    // a.png twice and c.png under 1A2B3C4E after b.png.
    EXPECT_EQ(messages.back(),
              f.summary("2 pictures, textures hashed by their bytes, 2 files left out for another of the same hash"));
}

// A name must give tex1, a size, a hash of at most 16 hex digits and a number after it. The prefix
// and the x of the size are case-sensitive, the extension is not.
TEST(PackLoad, WhatAFileNameGives) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> hashes;
        bool dds_or_ktx = false;
    };
    // Zero is a valid hash, so "_0_" gives {0} and not an empty list. One extra dotted part such
    // as ".x" is allowed, but ".norm" in any case and two parts are not. DDS and KTX files are
    // flagged by extension alone and give no hash even when the rest of the name is right. A byte
    // that is not UTF-8 spoils the name.
    const std::vector<Case> cases{
        {"tex1_64x64_0123456789ABCDEF_13.png", {sample_hash}},
        {"tex1_64x32_0x00ff00ff00ff00ff_12_mip0.png", {0x00FF00FF00FF00FF}},
        {"tex1_64x64_0123456789ABCDEF_5_mip0.png", {sample_hash}},
        {"tex1_64x64_0123456789ABCDEF_13.PNG", {sample_hash}},
        {"tex1_64x64_0123456789ABCDEF.png", {}},
        {"tex1_64x64_0123456789ABCDEF_.png", {}},
        {"tex1_64X64_0123456789ABCDEF_13.png", {}},
        {"Tex1_64x64_0123456789ABCDEF_13.png", {}},
        {"tex1_x64_0123456789ABCDEF_13.png", {}},
        {"tex1_64x64__13.png", {}},
        {"tex1_64x64_10123456789ABCDEF_13.png", {}},  // 17 digits
        {"tex1_64x64_0x_13.png", {}},
        {"tex1_64x64_0_13.png", {0}},
        {"tex1_64x64_0123456789ABCDEF_13.norm.png", {}},
        {"tex1_64x64_0123456789ABCDEF_13.NoRm.png", {}},
        {"tex1_64x64_0123456789ABCDEF_13.x.png", {sample_hash}},
        {"tex1_64x64_0123456789ABCDEF_13.a.b.png", {}},
        {"tex1_64x64_0123456789ABCDEF_13.jpg", {}},
        {"tex1_64x64_0123456789ABCDEF_13", {}},
        {"tex1_64x64_0123456789ABCDEF_13.dds", {}, true},
        {"picture.KTX", {}, true},
        {"tex1_64x64_0123456789ABCDEF_13\xFF.png", {}},
    };
    const PackDescription none;
    for (const Case& c : cases) {
        NameHashes got = hashes_of_file(c.name, none);
        EXPECT_EQ(got.hashes, c.hashes) << c.name;
        EXPECT_EQ(got.dds_or_ktx, c.dds_or_ktx) << c.name;
    }
}

// The first list already holds the file's own hash, so it comes back unchanged, with both fives:
// only the own hash is checked for repetition. The second list lacks it, so it is added at the
// end.
TEST(PackLoad, HandNamesComeFirstAndTheOwnHashOnce) {
    PackDescription description;
    description.names["tex1_64x64_0123456789ABCDEF_13.png"] = {5, sample_hash, 5};
    EXPECT_EQ(hashes_of_file(sample_name, description).hashes, (std::vector<std::uint64_t>{5, sample_hash, 5}));
    description.names[sample_name] = {5};
    EXPECT_EQ(hashes_of_file(sample_name, description).hashes, (std::vector<std::uint64_t>{5, sample_hash}));
}

TEST(PackLoad, KeysNameHashes) {
    EXPECT_EQ(key_hash("0x1A2B3C4D"), 0x1A2B3C4Du);
    // The blank is an em space, so trimming has to go beyond ASCII white space.
    EXPECT_EQ(key_hash("\u2003 1a2b3c4d_extra"), 0x1A2B3C4Du);
    EXPECT_EQ(key_hash("0X0"), 0u);
    EXPECT_EQ(key_hash("zz"), std::nullopt);
    EXPECT_EQ(key_hash("0x"), std::nullopt);
    EXPECT_EQ(key_hash("FFFFFFFFFFFFFFFF"), 0xFFFFFFFFFFFFFFFFu);
    // Seventeen digits give no hash rather than one cut to its low 64 bits. The line before holds
    // the largest value that fits.
    EXPECT_EQ(key_hash("1FFFFFFFFFFFFFFFF"), std::nullopt);
}

// The mip1 file is written first, so the order of creation cannot explain the result. In walk
// order mip0 comes first and takes the slot. The count of 1 shows that mip1 gave the same hash and
// lost, and was not merely ignored.
TEST(PackLoad, MipOneOfAHashIsLeftOutForMipZero) {
    PackFolder f;
    f.write("tex1_64x64_0123456789ABCDEF_13_mip1.png");
    f.write("tex1_64x64_0123456789ABCDEF_13_mip0.png");
    auto pack = f.load();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->slots.at(sample_hash)->path, f.dir / "tex1_64x64_0123456789ABCDEF_13_mip0.png");
    EXPECT_EQ(f.messages().back(),
              f.summary("1 pictures, textures hashed as Darar uploaded them, 1 files left out for another of the same hash"));
}

// The count takes in b.dds, whose name holds no hash, and the file in the subfolder. With no PNG
// there is no summary line, only this warning.
TEST(PackLoad, DdsAndKtxAloneGiveAWarningAndNoPack) {
    PackFolder f;
    f.write("tex1_64x64_0123456789ABCDEF_13.dds");
    f.write("b.dds");
    f.write("sub/c.ktx");
    EXPECT_FALSE(f.load());
    EXPECT_EQ(f.messages(), (std::vector<std::string>{fmt::format(
                                "3 pictures of the texture pack in {} are DDS or KTX, which Orvane does not read, only PNG",
                                f.dir.path().string())}));
}

TEST(PackLoad, NoFolderNoPackAndNoWord) {
    PackFolder f;
    EXPECT_FALSE(load_texture_pack(f.dir / "missing"));
    // This call leaves "file" behind in the folder, which is what the next load finds.
    EXPECT_FALSE(load_texture_pack(f.write("file")));
    EXPECT_FALSE(f.load());  // only a plain file that names nothing
    EXPECT_TRUE(f.messages().empty());
}

// A folder's files are listed at the place its name sorts to, not after all plain files: "A.png",
// then folder "a", then "a0.png", then "b". Capitals sort before small letters. This fixed order
// makes the winner among equal hashes the same on every file system.
TEST(PackWalk, SubfoldersComeWhereTheySort) {
    PackFolder f;
    f.write("b/tex1_8x8_00000000000000AB_0.png");
    f.write("a/tex1_8x8_00000000000000AB_0.png");
    f.write("a0.png");
    f.write("A.png");
    std::set<fs::path> seen;
    std::vector<fs::path> files;
    walk_pack_folder(f.dir.path(), 0, seen, files);
    EXPECT_EQ(files, (std::vector<fs::path>{f.dir / "A.png", f.dir / "a/tex1_8x8_00000000000000AB_0.png",
                                            f.dir / "a0.png", f.dir / "b/tex1_8x8_00000000000000AB_0.png"}));
    auto pack = f.load();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->slots.at(0xAB)->path, f.dir / "a/tex1_8x8_00000000000000AB_0.png");
    EXPECT_TRUE(f.messages().back().ends_with(", 1 files left out for another of the same hash"));
}

TEST(PackWalk, ALinkLoopIsEnteredOnce) {
    PackFolder f;
    f.write("a/x.png");
    fs::create_directory_symlink(f.dir / "a", f.dir / "a/again");
    fs::create_directory_symlink(f.dir.path(), f.dir / "a/up");
    fs::create_symlink(f.dir / "a/x.png", f.dir / "y.png");
    fs::create_symlink(f.dir / "gone.png", f.dir / "z.png");
    // The root is entered by hand so that a/up, which leads back to it, is known as visited. The
    // walk still lists the folder it is started on although that is in the set.
    std::set<fs::path> seen{fs::canonical(f.dir.path())};
    std::vector<fs::path> files;
    walk_pack_folder(f.dir.path(), 0, seen, files);
    // The linked file is listed; the dangling link is not.
    EXPECT_EQ(files, (std::vector<fs::path>{f.dir / "a/x.png", f.dir / "y.png"}));
}

TEST(PackWalk, FoldersDeeperThanSixtyFourAreNotEntered) {
    PackFolder f;
    fs::path deep;
    // Gives a path of 65 nested folders; its parent is the 64th level and the last one entered.
    for (unsigned i = 0; i < 65; ++i) deep /= "d";
    f.write(deep.parent_path() / "at64.png");
    f.write(deep / "at65.png");
    std::set<fs::path> seen;
    std::vector<fs::path> files;
    walk_pack_folder(f.dir.path(), 0, seen, files);
    EXPECT_EQ(files, (std::vector<fs::path>{f.dir / deep.parent_path() / "at64.png"}));
}

// Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
// here. The load therefore has to tell the file's kind before opening it, and runs on another
// thread so that the wait for it has a limit.
TEST(PackWalk, AFifoNamedLikeAPictureIsSkippedWithoutWaiting) {
    PackFolder f;
    ASSERT_EQ(::mkfifo((f.dir / "tex1_8x8_00000000000000AB_0.png").c_str(), 0600), 0);
    f.write(sample_name);
    auto loading = std::async(std::launch::async, [&] { return f.load(); });
    ASSERT_EQ(loading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto pack = loading.get();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->slots.size(), 1u);
    EXPECT_TRUE(pack->slots.contains(sample_hash));
}

TEST(PackLoad, APackJsonThatIsAFifoIsReadAsNoneWithoutWaiting) {
    PackFolder f;
    f.write(sample_name);
    ASSERT_EQ(::mkfifo((f.dir / "pack.json").c_str(), 0600), 0);
    auto loading = std::async(std::launch::async, [&] { return f.load(); });
    ASSERT_EQ(loading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto pack = loading.get();
    ASSERT_TRUE(pack);
    // A pack.json that had been read would give Raw unless it said otherwise, so Decoded means the
    // FIFO counted as no file.
    EXPECT_EQ(pack->mode, HashMode::Decoded);
}

// In walk order a/b/pack.json comes first, but the shorter z/pack.json must win. Decoded alone
// would not prove it, being also the mode without any pack.json; flip_rows can only come from the
// chosen file.
TEST(PackLoad, ANestedPackJsonIsFoundByItsShortestPath) {
    PackFolder f;
    f.write(sample_name);
    f.write("a/b/pack.json", "{}");
    fs::path chosen = f.write("z/pack.json", R"({"options": {"use_new_hash": false, "flip_png_files": false}})");
    auto pack = f.load();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->mode, HashMode::Decoded);
    EXPECT_TRUE(pack->slots.at(sample_hash)->flip_rows);
    EXPECT_EQ(f.messages().front(), fmt::format("the texture pack's pack.json is {}", chosen.string()));
}

}  // namespace
