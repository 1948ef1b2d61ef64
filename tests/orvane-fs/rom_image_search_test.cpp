// The two container searches: a CIA content's RomFS range and the Download
// Play child inside a cartridge.
#include <gtest/gtest.h>

#include <functional>

#include "orvane_fs/rom_image.h"
#include "romfs_fixture.h"
#include "testkit/dump_builder.h"

namespace {

using orvane_fs::DumpRange;
using testkit::Bytes;

// A cartridge whose partition 2 holds an NCCH whose RomFS has these files.
struct Cartridge {
    testkit::BuiltNcsd ncsd;
    // Kept for its offsets, which count from the start of the child's own NCCH.
    testkit::BuiltNcch child;
    // Adds the partition's place to the child's inner offset, giving the position of level 3 in
    // the whole cartridge.
    fs_test::Level3Image romfs() const {
        return {ncsd.bytes, ncsd.partition_offsets[2] + child.level3_offset};
    }
    // Where a file of the child's RomFS lies in the cartridge.
    DumpRange range_of(const fs_test::Level3Image& image, std::string_view path) const {
        // Parsed again on each call, so the answer follows the image as it stands, including
        // damage done to it. A file's data offset counts from the data area, which itself counts
        // from level 3; the sum is a position in the cartridge.
        auto l3 = image.parse();
        auto file = image.file(path);
        return {l3.level3_offset + l3.file_data_offset + file.data_offset, file.data_size};
    }
};

// The child has nothing but a RomFS. With with_child false, partition 2 is left unset, but the
// child is still built.
Cartridge cartridge(const std::vector<testkit::RomfsFile>& files, bool with_child = true) {
    testkit::NcchSpec game;
    game.exheader = testkit::ExheaderSpec{};
    game.exefs = {{".code", Bytes(0x40, 1)}};
    testkit::NcchSpec child;
    child.program_id = 0x0004000100F1A200;
    child.romfs = files;
    child.romfs_options.level3_log2 = 9;
    Cartridge c;
    c.child = testkit::build_ncch(child);
    testkit::NcsdSpec spec;
    spec.partitions[0] = testkit::build_ncch(game).bytes;
    if (with_child) spec.partitions[2] = c.child.bytes;
    c.ncsd = testkit::build_ncsd(spec);
    return c;
}

// Pins the search order as well as the result, since a cartridge may hold several matching files.
// A directory's own files come first, in chain order, then its subdirectories, beginning with the
// last sibling.
TEST(FsRomImageSearch, ChildCiaInTheCartridge) {
    const Bytes cia1 = testkit::to_bytes("first child");
    const Bytes cia2 = testkit::to_bytes("second child");
    struct Case {
        const char* name;
        std::vector<testkit::RomfsFile> files;
        // Changes the built image before the search, for links a well-formed tree cannot have.
        std::function<void(fs_test::Level3Image&)> damage;
        std::optional<std::string> expected;  // the path of the file found
    };
    auto none = [](fs_test::Level3Image&) {};
    // The ending is matched as ".cia" in either case, so "cia" and "x.ciax" do not count. The last
    // two cases must end despite their loops: directory offset 0 is the root, so sub2 leads back
    // to the start, and sub1 pointing at itself hides sub1/x and the file in it.
    const Case cases[] = {
        {"the later sibling's file first", {{"sub1/X.CIA", cia1}, {"sub2/a.cia", cia2}}, none, "sub2/a.cia"},
        {"upper-case ending", {{"sub1/X.CIA", cia1}, {"sub1/readme.txt", {}}}, none, "sub1/X.CIA"},
        {"a file named .cia counts", {{"dlp/.cia", cia1}}, none, "dlp/.cia"},
        {"a file named cia does not", {{"cia", cia1}, {"x.ciax", cia1}, {"cia.txt", {}}}, none, std::nullopt},
        {"the directory's own files before its subdirectories", {{"a.cia", cia1}, {"sub/b.cia", cia2}}, none,
         "a.cia"},
        {"the first in the file chain", {{"dir/b.cia", cia1}, {"dir/c.cia", cia2}}, none, "dir/b.cia"},
        {"deeper in the last subdirectory", {{"a/z.cia", cia1}, {"b/c/d/y.cia", cia2}}, none, "b/c/d/y.cia"},
        {"no CIA at all", {{"a/readme.txt", cia1}}, none, std::nullopt},
        {"a tree that loops back to the root",
         {{"sub1/readme.txt", {}}, {"sub2/notes.txt", {}}},
         [](fs_test::Level3Image& i) { i.put_dir_field("sub2", fs_test::dir_first_child, 0); }, std::nullopt},
        {"a directory that is its own child",
         {{"sub1/readme.txt", {}}, {"sub1/x/a.cia", cia1}},
         [](fs_test::Level3Image& i) { i.put_dir_field("sub1", fs_test::dir_first_child, i.dir("sub1").offset); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cartridge cart = cartridge(c.files);
        auto image = cart.romfs();
        c.damage(image);
        // Searches image.bytes, the data the damage was applied to, and not the cartridge's own
        // bytes.
        auto found = orvane_fs::find_child_cia(image.bytes);
        if (!c.expected) {
            // The offset is read only when the check fails, and then there is a value to read.
            EXPECT_FALSE(found) << found->offset;
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, cart.range_of(image, *c.expected));
    }
}

TEST(FsRomImageSearch, NoChildCia) {
    struct Case {
        const char* name;
        // A function, so each case builds and breaks its own cartridge.
        std::function<Bytes()> data;
    };
    const std::vector<testkit::RomfsFile> files = {{"child.cia", testkit::to_bytes("child")}};
    const Case cases[] = {
        {"no partition 2", [&] { return cartridge(files, false).ncsd.bytes; }},
        {"not a cartridge",
         [&] {
             Bytes b = cartridge(files).ncsd.bytes;
             // Replaces the cartridge magic at 0x100; the partitions behind it stay intact, so
             // only the magic can cause the refusal.
             testkit::put_text(b, 0x100, "NCCH", 4);
             return b;
         }},
        {"the magic and nothing after it",
         [] {
             // 0x104 bytes end right after the magic, so reading the partition table would leave
             // the data.
             Bytes b(0x104, 0);
             testkit::put_text(b, 0x100, "NCSD", 4);
             return b;
         }},
        {"partition 2 beyond the data",
         [&] {
             auto c = cartridge(files);
             // Ends one byte before partition 2, while the table still points there.
             return testkit::cut_short(c.ncsd.bytes, c.ncsd.partition_offsets[2] - 1);
         }},
        {"partition 2 has no RomFS",
         [&] {
             auto c = cartridge(files);
             // 0x1B4 in the NCCH header is the RomFS size; zero means there is none, though its
             // data is still present.
             testkit::put_u32le(c.ncsd.bytes, c.ncsd.partition_offsets[2] + 0x1B4, 0);
             return c.ncsd.bytes;
         }},
        {"a damaged IVFC header",
         [&] {
             auto c = cartridge(files);
             // Overwrites the word after the four magic letters, so a test of the letters alone
             // would let this header through.
             testkit::put_u32le(c.ncsd.bytes, c.ncsd.partition_offsets[2] + c.child.romfs_offset + 4, 0x20000);
             return c.ncsd.bytes;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(orvane_fs::find_child_cia(c.data()));
    }
    // Crypto flags are not looked at.
    auto c = cartridge(files);
    // Sets the fourth byte of the flags. This search still finds the child, whereas
    // content_romfs_range refuses a content with a bit set in that same byte.
    testkit::put_u64le(c.ncsd.bytes, c.ncsd.partition_offsets[2] + 0x188, std::uint64_t{0x0B} << 24);
    EXPECT_TRUE(orvane_fs::find_child_cia(c.ncsd.bytes));
}

TEST(FsRomImageSearch, ADataOffsetThatWrapsPointsNowhere) {
    Cartridge cart = cartridge({{"a.cia", testkit::to_bytes("child")}});
    auto image = cart.romfs();
    auto l3 = image.parse();
    // The file's u64 data offset, set so that the absolute position wraps.
    const std::uint64_t at = image.level3 + l3.file_meta_offset + image.file("a.cia").offset + 0x08;
    // The value is 2^64 - 0x11. Added to the start of the file data it would wrap to 0x11 bytes
    // before that start, a believable position inside the cartridge, so a bounds check on the sum
    // alone would miss it.
    testkit::put_u64le(image.bytes, at, ~std::uint64_t{0} - 0x10);
    EXPECT_FALSE(orvane_fs::find_child_cia(image.bytes));
}

TEST(FsRomImageSearch, ContentRomfsRange) {
    testkit::NcchSpec game;
    game.exheader = testkit::ExheaderSpec{};
    game.exefs = {{".code", Bytes(0x40, 1)}};
    game.romfs = std::vector<testkit::RomfsFile>{{"game.bin", Bytes(0x30, 2)}};
    testkit::NcchSpec manual;  // a data content: no extended header, a RomFS
    manual.romfs = std::vector<testkit::RomfsFile>{{"manual.bcma", Bytes(0x500, 3)}};
    manual.romfs_options.level3_log2 = 9;
    // Copied once manual is complete, so the two differ in the flags alone and the refusal can
    // only come from them.
    testkit::NcchSpec encrypted = manual;
    encrypted.flags = std::uint64_t{1} << 24;
    testkit::NcchSpec bare;
    bare.exefs = {{"icon", Bytes(0x10, 4)}};

    auto game_ncch = testkit::build_ncch(game);
    auto manual_ncch = testkit::build_ncch(manual);
    testkit::CiaSpec spec;
    spec.contents = {
        {.id = 0, .index = 0, .data = game_ncch.bytes},
        {.id = 1, .index = 1, .data = manual_ncch.bytes},
        {.id = 2, .index = 2, .data = manual_ncch.bytes, .present = false},
        {.id = 3, .index = 3, .data = testkit::build_ncch(encrypted).bytes},
        {.id = 4, .index = 4, .data = testkit::build_ncch(bare).bytes},
        {.id = 5, .index = 5, .data = Bytes(0x200, 0)},
    };
    auto cia = testkit::build_cia(spec);
    auto info = orvane_fs::parse_cia(cia.bytes);
    ASSERT_TRUE(info);
    auto dump = orvane_fs::MappedDump::from_bytes(cia.bytes);

    // A content's RomFS, from level 3 to the end the NCCH header gives.
    auto level3_range = [](std::uint64_t content, const testkit::BuiltNcch& ncch) {
        // The header gives the RomFS offset and size in units of 0x200 bytes. The 64-bit factor
        // keeps the products from wrapping at 32 bits.
        const std::uint64_t end = content + testkit::get_u32le(ncch.bytes, 0x1B0) * std::uint64_t{0x200} +
                                  testkit::get_u32le(ncch.bytes, 0x1B4) * std::uint64_t{0x200};
        return DumpRange{content + ncch.level3_offset, end - content - ncch.level3_offset};
    };
    const std::uint64_t content1 = cia.content_offsets[1];
    struct Case {
        std::uint16_t index;
        std::optional<DumpRange> expected;
    };
    const Case cases[] = {
        {1, level3_range(content1, manual_ncch)},
        {0, level3_range(cia.content_offsets[0], game_ncch)},
        {2, std::nullopt},  // not in the file
        {3, std::nullopt},  // encrypted
        {4, std::nullopt},  // no RomFS
        {5, std::nullopt},  // not an NCCH
        {9, std::nullopt},  // no such content
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto range = orvane_fs::content_romfs_range(info->contents, *dump, c.index);
        // Stops on a mismatch, so past the next line both sides hold a value.
        ASSERT_EQ(range.has_value(), c.expected.has_value());
        if (!range) continue;
        EXPECT_EQ(*range, *c.expected);
        // The range holds a level 3 the reader can use.
        auto l3 = orvane_fs::parse_romfs_level3(dump->bytes(), range->offset);
        ASSERT_TRUE(l3);
        EXPECT_LE(range->offset + range->size, dump->size());
    }
    // Level 3 is read from the range alone.
    auto range = orvane_fs::content_romfs_range(info->contents, *dump, 1);
    // With only the range's bytes and a start of 0, this fails if the reader needs anything before
    // level 3 or uses positions from the whole file.
    auto l3 = orvane_fs::parse_romfs_level3(dump->bytes().subspan(range->offset, range->size), 0);
    ASSERT_TRUE(l3);
    EXPECT_EQ(orvane_fs::romfs_find_file(*l3, "manual.bcma")->data_size, 0x500u);

    // A RomFS size that ends before level 3 (here at 0x1000 into the RomFS)
    // gives an empty range.
    Bytes shrunk = cia.bytes;
    // Guards the premise of the case: the size set next is one unit, 0x200 bytes, which ends well
    // before level 3 at 0x1000.
    ASSERT_EQ(game_ncch.level3_offset - game_ncch.romfs_offset, 0x1000u);
    testkit::put_u32le(shrunk, cia.content_offsets[0] + 0x1B4, 1);
    // The content records from the unchanged file still fit, as only a field inside the content
    // was altered. Taking level 3's start from the earlier end would wrap to a huge size, hence
    // the check for 0.
    auto small = orvane_fs::content_romfs_range(info->contents, *orvane_fs::MappedDump::from_bytes(shrunk), 0);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size, 0u);
}

}  // namespace
