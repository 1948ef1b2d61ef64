/*
 * Checks opening a RomFS, parsing its level 3, walking its entry chains and looking up files, on
 * built images and on copies with a few bytes damaged. Most tests are tables of cases: each case
 * that does damage builds a fresh image, applies it, parses, and then compares names, contents or
 * the exact error. The damage has to come before the parse, because parsing copies the metadata
 * tables and later edits to the bytes do not reach them. Reading one bad entry directly gives an
 * error, while a listing that meets one just ends early and a lookup reports the path as not
 * found.
 */
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "fs_test_util.h"
#include "orvane_fs/romfs.h"
#include "romfs_fixture.h"
#include "testkit/dump_builder.h"

namespace {

using fs_test::error_of;
using fs_test::Level3Image;
using fs_test::past_end;
using orvane_fs::FsError;
using testkit::Bytes;

// Callers pass string literals, which live as long as the program, so an error kept inside a
// case's lambda can still be compared later.
FsError malformed(std::string_view why) { return FsError{FsError::MalformedRomfs{why}}; }
// The path is expected exactly as the caller wrote it, without folding case or dropping slashes.
FsError not_found(std::string path) { return FsError{FsError::PathNotFound{std::move(path)}}; }

// Two files share a folder, one lies a level deeper and one sits in the root, so lookups have to
// follow both sibling and child links.
const std::vector<testkit::RomfsFile> sample_files = {
    {"dir/file.bin", testkit::to_bytes("file contents")},
    {"dir/other.txt", testkit::to_bytes("other")},
    {"dir/sub/deep.dat", testkit::to_bytes("deep")},
    {"top.txt", testkit::to_bytes("top")},
};

// A built RomFS placed after some bytes of something else, so that offsets
// from the data's start and from the RomFS's start differ.
struct Placed {
    Bytes data;
    // An index into `data`, which already includes the lead.
    std::uint64_t romfs = 0;   // where the IVFC header starts
    // Also counted from the start of `data`, so a damage function can add a header field's offset
    // to it directly.
    std::uint64_t level3 = 0;  // where the builder put level 3
};

// With a lead of 0x300 bytes, an offset counted from the wrong start is off by 0x300 and fails the
// comparison.
constexpr std::uint64_t lead = 0x300;

// Puts the lead in front of a freshly built RomFS and shifts the builder's level 3 offset by the
// same amount.
Placed place(const testkit::RomfsOptions& options) {
    auto built = testkit::build_romfs(sample_files, options);
    Placed p;
    p.data.assign(lead, 0xEE);
    p.data.insert(p.data.end(), built.bytes.begin(), built.bytes.end());
    p.romfs = lead;
    p.level3 = lead + built.level3_offset;
    return p;
}

TEST(FsRomfs, LevelThreeBehindTheIvfcHeader) {
    // Either where level 3 starts, from the RomFS's start, or the error.
    using Outcome = std::variant<std::uint64_t, FsError>;
    // `expected` is a function of the damaged data because several errors quote its size or a
    // header word, which are known only after the build and the damage.
    struct Case {
        const char* name;
        testkit::RomfsOptions options;
        std::function<void(Placed&)> damage;
        std::function<Outcome(const Placed&)> expected;
    };
    // The offset is counted from the RomFS's start; the loop below adds the lead.
    auto at = [](std::uint64_t offset) { return [offset](const Placed&) { return Outcome{offset}; }; };
    auto fails = [](FsError e) { return [e](const Placed&) { return Outcome{e}; }; };
    // Keeps the lead and the given number of RomFS bytes. After cut(7), the version word at 4
    // would need bytes up to 8, so the error names position 4 and size 7, both counted from the
    // RomFS's start.
    auto cut = [](std::size_t romfs_bytes) {
        return [romfs_bytes](Placed& p) { p.data.resize(p.romfs + romfs_bytes); };
    };
    auto nothing = [](Placed&) {};
    // Level 3 starts at 0x60 plus the master hash size, rounded up to a block of 1 << log2 bytes.
    // With 0x20 that is 0x80, which stays 0x80 for log2 0 and becomes 0x1000 for log2 12. With
    // 0x1A0 it is 0x200, exactly one block for log2 9, and 0x1A1 gives 0x201, which rounds up to
    // 0x400. With log2 31 the result is 0x80000000, valid but far past the data.
    const Case cases[] = {
        {"master hash 0x20, log2 12", {0x20, 12}, nothing, at(0x1000)},
        {"master hash 0x20, log2 0", {0x20, 0}, nothing, at(0x80)},
        {"header and hash fill a block exactly", {0x1A0, 9}, nothing, at(0x200)},
        {"one byte more takes the next block", {0x1A1, 9}, nothing, at(0x400)},
        {"log2 31 is accepted, level 3 then lies beyond the data",
         {0x20, 12},
         [](Placed& p) { testkit::put_u32le(p.data, p.romfs + 0x4C, 31); },
         [](const Placed& p) { return Outcome{past_end(p.romfs + 0x80000000, p.data.size())}; }},
        {"log2 32", {0x20, 12}, [](Placed& p) { testkit::put_u32le(p.data, p.romfs + 0x4C, 32); },
         fails(malformed("absurd level 3 block size"))},
        {"log2 0xFFFFFFFF", {0x20, 12}, [](Placed& p) { testkit::put_u32le(p.data, p.romfs + 0x4C, 0xFFFFFFFF); },
         fails(malformed("absurd level 3 block size"))},
        {"version 0x20000", {0x20, 12}, [](Placed& p) { testkit::put_u32le(p.data, p.romfs + 4, 0x20000); },
         fails(malformed("unexpected IVFC version"))},
        {"level 3 header length 0x2C", {0x20, 12},
         [](Placed& p) { testkit::put_u32le(p.data, p.level3, 0x2C); },
         fails(malformed("level 3 header is not 0x28 bytes"))},
        {"bad magic", {0x20, 12}, [](Placed& p) { testkit::put_text(p.data, p.romfs, "IVFD", 4); },
         fails(FsError{FsError::BadMagic{0, {'I', 'V', 'F', 'C'}, {'I', 'V', 'F', 'D'}}})},
        {"three bytes", {0x20, 12}, cut(3), fails(past_end(0, 3))},
        {"no version", {0x20, 12}, cut(7), fails(past_end(4, 7))},
        {"no master hash size", {0x20, 12}, cut(11), fails(past_end(8, 11))},
        {"no block size", {0x20, 12}, cut(0x4F), fails(past_end(0x4C, 0x4F))},
        {"only the IVFC header", {0x20, 12}, cut(0x60),
         [](const Placed& p) { return Outcome{past_end(p.level3, p.data.size())}; }},
        {"level 3 header cut inside its words", {0x20, 12},
         [](Placed& p) { p.data.resize(p.level3 + 0x1E); },
         [](const Placed& p) { return Outcome{past_end(p.level3 + 0x1C, 0x1E)}; }},
        {"file metadata runs past the end", {0x20, 12},
         [](Placed& p) { testkit::put_u32le(p.data, p.level3 + 0x20, 0x100000); },
         [](const Placed& p) {
             // Errors inside level 3 pair a position from the start of the data with a size
             // counted from level 3. The metadata offset is read back from the header because it
             // depends on what the builder laid out.
             return Outcome{past_end(p.level3 + testkit::get_u32le(p.data, p.level3 + 0x1C), p.data.size() - p.level3)};
         }},
        {"directory metadata runs past the end", {0x20, 12},
         [](Placed& p) { testkit::put_u32le(p.data, p.level3 + 0x0C, 0xFFFFFFF0); },
         [](const Placed& p) { return Outcome{past_end(p.level3 + 0xFFFFFFF0, p.data.size() - p.level3)}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own copy, so one case's damage cannot reach the next.
        Placed p = place(c.options);
        c.damage(p);
        auto romfs = orvane_fs::open_romfs_at(p.data, p.romfs);
        // Worked out after the damage, as the sizes it quotes are those of the cut or altered
        // data.
        Outcome expected = c.expected(p);
        if (auto* offset = std::get_if<std::uint64_t>(&expected)) {
            ASSERT_TRUE(romfs) << orvane_fs::to_string(romfs.error());
            // The reader reports level 3 from the start of the whole data, so the lead is added to
            // the expected offset.
            EXPECT_EQ(romfs->level3_offset, p.romfs + *offset);
            // Finding a real file shows that the offset leads to usable tables and is not merely
            // the right number.
            EXPECT_EQ(orvane_fs::romfs_find_file(*romfs, "dir/other.txt")->name, "other.txt");
        } else {
            EXPECT_EQ(error_of(romfs), std::get<FsError>(expected)) << orvane_fs::to_string(error_of(romfs));
        }
    }
}

TEST(FsRomfs, OffsetBeyondTheData) {
    Bytes data(0x40, 0);
    // A start beyond the end is refused before anything is read, and the error names the start and
    // the full size.
    EXPECT_EQ(error_of(orvane_fs::open_romfs_at(data, 0x41)), past_end(0x41, 0x40));
    EXPECT_EQ(error_of(orvane_fs::parse_romfs_level3(data, 0x41)), past_end(0x41, 0x40));
    // Here the start is inside the data, but the two bytes left cannot hold the first 32-bit word.
    // The size given is what remains, not the whole 0x40.
    EXPECT_EQ(error_of(orvane_fs::parse_romfs_level3(data, 0x3E)), past_end(0x3E, 2));
    // A start exactly at the end is allowed as a position. The failure comes from reading the
    // magic in the empty rest, so both figures are zero.
    EXPECT_EQ(error_of(orvane_fs::open_romfs_at(data, 0x40)), past_end(0, 0));
}

TEST(FsRomfs, HeaderWordsAndTables) {
    // Level 3 stands alone at offset 0 here, with no IVFC header in front.
    Level3Image image = fs_test::level3_of(sample_files);
    auto romfs = image.parse();
    EXPECT_EQ(romfs.level3_offset, 0u);
    // The directory hash table follows the 0x28-byte header directly.
    EXPECT_EQ(romfs.dir_hash_offset, 0x28u);
    // Each metadata table starts where its hash table ends, without a gap.
    EXPECT_EQ(romfs.dir_meta_offset, romfs.dir_hash_offset + romfs.dir_hash_size);
    EXPECT_EQ(romfs.dir_meta.size(), romfs.dir_meta_size);
    EXPECT_EQ(romfs.file_meta.size(), romfs.file_meta_size);
    EXPECT_EQ(romfs.file_meta_offset, romfs.file_hash_offset + romfs.file_hash_size);

    // The tables are copies: the image can go away.
    image.bytes.assign(image.bytes.size(), 0);
    auto root = orvane_fs::romfs_dir_entry(romfs, 0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "");
    EXPECT_EQ(root->sibling, orvane_fs::romfs_none);
    // This builder puts folders straight under the root, so "dir" shows up here without an unnamed
    // directory in between.
    std::vector<std::string> names;
    for (const auto& d : orvane_fs::romfs_subdirs(romfs, *root)) names.push_back(d.name);
    for (const auto& f : orvane_fs::romfs_dir_files(romfs, *root)) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"dir", "top.txt"}));
}

TEST(FsRomfs, Lookups) {
    Level3Image image = fs_test::level3_of(sample_files);
    // Level 3 behind a lead, to see the file data offset counted from it.
    image.bytes.insert(image.bytes.begin(), 0x40, 0xEE);
    // This has to move together with the inserted bytes, or parse() would read the lead as a
    // header.
    image.level3 = 0x40;
    auto romfs = image.parse();
    struct Case {
        std::string path;
        std::variant<std::string, FsError> expected;  // the file's contents, or the error
    };
    // Leading, doubled and trailing slashes are ignored and ASCII case folds. A backslash is an
    // ordinary character, so "dir\file.bin" is a single name that does not exist. A path with no
    // names in it, a directory, a file used as a folder and a mere prefix such as "file.bi" all
    // miss.
    const Case cases[] = {
        {"dir/file.bin", "file contents"},
        {"/Dir//FILE.BIN", "file contents"},
        {"dir/file.bin/", "file contents"},
        {"DIR/Sub/Deep.Dat", "deep"},
        {"top.txt", "top"},
        {"", not_found("")},
        {"///", not_found("///")},
        {"dir", not_found("dir")},
        {"dir/sub", not_found("dir/sub")},
        {"top.txt/x", not_found("top.txt/x")},
        {"dir/missing.bin", not_found("dir/missing.bin")},
        {"nodir/file.bin", not_found("nodir/file.bin")},
        {"dir/file.bi", not_found("dir/file.bi")},
        {"dir\\file.bin", not_found("dir\\file.bin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto file = orvane_fs::romfs_find_file(romfs, c.path);
        if (auto* contents = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(file) << orvane_fs::to_string(file.error());
            // Three offsets add up: level 3 within the image, the file data within level 3, and
            // the file within the file data. Leaving out the first would read 0x40 bytes too
            // early.
            std::uint64_t at = romfs.level3_offset + romfs.file_data_offset + file->data_offset;
            // The iterators below must stay inside the image, so a bad range ends the test here.
            ASSERT_LE(at + file->data_size, image.bytes.size());
            EXPECT_EQ(std::string(image.bytes.begin() + at, image.bytes.begin() + at + file->data_size), *contents);
        } else {
            EXPECT_EQ(error_of(file), std::get<FsError>(c.expected));
        }
    }
    // The message ends with the path as asked, so an empty path leaves only the prefix and its
    // final space.
    EXPECT_EQ(orvane_fs::to_string(error_of(orvane_fs::romfs_find_file(romfs, ""))), "path not found in RomFS: ");
    EXPECT_EQ(orvane_fs::to_string(error_of(orvane_fs::romfs_find_file(romfs, "///"))),
              "path not found in RomFS: ///");
    // The same entry either way.
    EXPECT_EQ(orvane_fs::romfs_find_file(romfs, "/Dir//FILE.BIN")->offset,
              orvane_fs::romfs_find_file(romfs, "dir/file.bin")->offset);
}

TEST(FsRomfs, NamesDecodeLossily) {
    struct Case {
        const char* name;
        // Finds its target under the intact name "dir/abcd", so it runs before anything looks up
        // the new name.
        std::function<void(Level3Image&)> damage;
        std::string path;      // the damaged file's path afterwards
        std::string expected;  // its name as read
    };
    // Names are stored as little-endian UTF-16 with a length in bytes. "abcd" takes 8 bytes, so a
    // length of 7 leaves three whole units and one odd byte, which is dropped.
    const Case cases[] = {
        {"a 7-byte name loses its last byte",
         [](Level3Image& i) { i.put_file_field("dir/abcd", fs_test::file_name_length, 7); }, "dir/abc", "abc"},
        {"an unpaired high surrogate",
         [](Level3Image& i) {
             // The unit 0xD800, low byte first, replaces "b" at byte 2 of the name. The "c" after
             // it is no low surrogate, so the lone half becomes U+FFFD and "c" survives.
             const std::uint8_t high[2] = {0x00, 0xD8};
             testkit::put_bytes(i.bytes, i.file_name_at("dir/abcd") + 2, high);
         },
         "dir/a\uFFFDcd", "a\uFFFDcd"},
        {"a surrogate pair reads as one character",
         [](Level3Image& i) {
             // The units 0xD83D and 0xDE00 replace "bc" and join into one character: 0x10000 +
             // (0x3D << 10) + 0x200 = 0x1F600. Only "a" and "d" remain around it.
             const std::uint8_t pair[4] = {0x3D, 0xD8, 0x00, 0xDE};
             testkit::put_bytes(i.bytes, i.file_name_at("dir/abcd") + 2, pair);
         },
         "dir/a\U0001F600d", "a\U0001F600d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Level3Image image = fs_test::level3_of({{"dir/abcd", testkit::to_bytes("x")}});
        c.damage(image);
        auto files = orvane_fs::romfs_dir_files(image.parse(), image.dir("dir"));
        // The folder holds just the damaged file, so the first entry is the one to check.
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].name, c.expected);
        // A lookup compares decoded names, so a name taken from a listing finds its file again
        // even when it contains a replacement character.
        EXPECT_TRUE(orvane_fs::romfs_find_file(image.parse(), c.path));
    }
}

TEST(FsRomfs, DirectoryEntryBounds) {
    Level3Image image = fs_test::level3_of(sample_files);
    auto romfs = image.parse();
    const std::uint64_t m = romfs.dir_meta.size();
    // An entry starting here has 10 bytes left, too few for its fixed part.
    const auto d = static_cast<std::uint32_t>(m - 10);
    // One past the end is refused as a start, so the error names the offset itself. At exactly m
    // or at d the start is accepted and the read fails at the name length, 0x14 into the entry,
    // with the size counting the bytes left from the entry's start.
    EXPECT_EQ(error_of(orvane_fs::romfs_dir_entry(romfs, static_cast<std::uint32_t>(m + 1))), past_end(m + 1, m));
    EXPECT_EQ(error_of(orvane_fs::romfs_dir_entry(romfs, static_cast<std::uint32_t>(m))), past_end(m + 0x14, 0));
    EXPECT_EQ(error_of(orvane_fs::romfs_dir_entry(romfs, d)), past_end(d + 0x14, 10));

    // A stated name length past the table.
    const std::uint32_t sub = image.dir("dir/sub").offset;
    image.put_dir_field("dir/sub", fs_test::dir_name_length, 0x1000);
    // The earlier parse still holds the old table, so the image has to be parsed again.
    romfs = image.parse();
    // The fixed fields are still readable. The name, which starts at 0x18, is what does not fit.
    EXPECT_EQ(error_of(orvane_fs::romfs_dir_entry(romfs, sub)), past_end(sub + 0x18, m - sub));
    // The chain through it ends there, and lookups below it miss.
    auto dir = orvane_fs::romfs_find_file(romfs, "dir/file.bin");
    EXPECT_TRUE(dir);
    // "sub" is the only folder inside "dir", so once it is unreadable the list is empty, while the
    // files of "dir" are still found.
    EXPECT_TRUE(orvane_fs::romfs_subdirs(romfs, *orvane_fs::romfs_dir_entry(romfs, dir->parent)).empty());
    EXPECT_EQ(error_of(orvane_fs::romfs_find_file(romfs, "dir/sub/deep.dat")), not_found("dir/sub/deep.dat"));

    // Without a readable root, a lookup gives the root's error.
    Level3Image empty = fs_test::level3_of(sample_files);
    testkit::put_u32le(empty.bytes, 0x10, 0);  // directory metadata size
    // The failing read is the root's own: offset 0 plus 0x14, with nothing left in the table.
    EXPECT_EQ(error_of(orvane_fs::romfs_find_file(empty.parse(), "top.txt")), past_end(0x14, 0));
}

TEST(FsRomfs, BrokenAndLoopingChains) {
    // The root gets one chain of three files and one of three folders, so a break can be placed at
    // the start, middle or end of either.
    const std::vector<testkit::RomfsFile> files = {
        {"a", {}}, {"b", {}}, {"c", {}}, {"x/f", {}}, {"y/f", {}}, {"z/f", {}},
    };
    struct Case {
        const char* name;
        std::function<void(Level3Image&)> damage;
        std::vector<std::string> root_entries;  // subdirectories, then files
    };
    // The file metadata size from the level 3 header. An entry's name starts at 0x20, so a link to
    // 16 bytes before the table's end leaves less than the fixed part.
    auto fixed_meta_size = [](Level3Image& i) { return testkit::get_u32le(i.bytes, 0x20); };
    // A listing keeps what it read before the break. When b's name is unreadable, b is dropped and
    // so is c, which is reachable only through b. A link back to an entry already listed ends the
    // chain, so each name appears once. Folders and files hang on separate chains, and damage to
    // one leaves the other whole.
    const Case cases[] = {
        {"intact", [](Level3Image&) {}, {"x", "y", "z", "a", "b", "c"}},
        {"a file chain pointing past the table",
         [](Level3Image& i) { i.put_file_field("a", fs_test::file_sibling, 0x7FFFFFF0); }, {"x", "y", "z", "a"}},
        {"a file chain pointing where less than an entry is left",
         [&](Level3Image& i) { i.put_file_field("b", fs_test::file_sibling, fixed_meta_size(i) - 16); },
         {"x", "y", "z", "a", "b"}},
        {"a file name running past the table",
         [](Level3Image& i) { i.put_file_field("b", fs_test::file_name_length, 0x10000); }, {"x", "y", "z", "a"}},
        {"a file chain that loops back",
         [](Level3Image& i) { i.put_file_field("c", fs_test::file_sibling, i.file("a").offset); },
         {"x", "y", "z", "a", "b", "c"}},
        {"a file that is its own sibling",
         [](Level3Image& i) { i.put_file_field("b", fs_test::file_sibling, i.file("b").offset); },
         {"x", "y", "z", "a", "b"}},
        {"a sibling chain of directories that loops back",
         [](Level3Image& i) { i.put_dir_field("z", fs_test::dir_sibling, i.dir("x").offset); },
         {"x", "y", "z", "a", "b", "c"}},
        {"a directory chain pointing past the table",
         [](Level3Image& i) { i.put_dir_field("y", fs_test::dir_sibling, 0xFFFFFFF0); }, {"x", "y", "a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Level3Image image = fs_test::level3_of(files);
        c.damage(image);
        auto romfs = image.parse();
        auto root = orvane_fs::romfs_dir_entry(romfs, 0);
        ASSERT_TRUE(root);
        std::vector<std::string> names;
        for (const auto& d : orvane_fs::romfs_subdirs(romfs, *root)) names.push_back(d.name);
        for (const auto& f : orvane_fs::romfs_dir_files(romfs, *root)) names.push_back(f.name);
        EXPECT_EQ(names, c.root_entries);
        // A lookup of a missing file walks the looped chain and ends.
        EXPECT_FALSE(orvane_fs::romfs_find_file(romfs, "missing"));
        // This one searches the folder chain, while the lookup above searches the file chain, so a
        // loop in either kind has to end.
        EXPECT_FALSE(orvane_fs::romfs_find_file(romfs, "w/missing"));
    }
}

TEST(FsRomfs, DirectoryTrees) {
    // The folder x holds both a subfolder and a file, so its child link can be damaged while its
    // own file stays reachable.
    const std::vector<testkit::RomfsFile> files = {{"x/y/f", testkit::to_bytes("f")}, {"x/g", {}}};
    struct Case {
        const char* name;
        std::function<void(Level3Image&)> damage;
        std::vector<std::pair<std::string, bool>> lookups;  // path, found
    };
    // A child link back to a folder already on the way down is not followed. With y's child set to
    // x, following the raw offsets would find x/y/x/y/f, but the lookup has to miss. Files hang on
    // a link of their own, so x/g is still found when x becomes its own child. Offset 0 is the
    // root. A name length of 0 turns x into the unnamed folder, so its contents answer to "y/f"
    // and "g", and "x/g" no longer exists.
    const Case cases[] = {
        {"intact", [](Level3Image&) {}, {{"x/y/f", true}, {"x/g", true}, {"y/f", false}}},
        {"a subdirectory leading back to its parent",
         [](Level3Image& i) { i.put_dir_field("x/y", fs_test::dir_first_child, i.dir("x").offset); },
         {{"x/y/f", true}, {"x/y/x/y/f", false}, {"x/y/x/g", false}}},
        {"a directory that is its own child",
         [](Level3Image& i) { i.put_dir_field("x", fs_test::dir_first_child, i.dir("x").offset); },
         {{"x/g", true}, {"x/x/g", false}, {"x/x/x/x/x/x/g", false}}},
        {"a subdirectory leading back to the root",
         [](Level3Image& i) { i.put_dir_field("x/y", fs_test::dir_first_child, 0); },
         {{"x/y/f", true}, {"x/y/x/g", false}}},
        // Built images keep everything under an unnamed subdirectory of the root.
        {"an unnamed subdirectory of the root is where lookups start",
         [](Level3Image& i) { i.put_dir_field("x", fs_test::dir_name_length, 0); },
         {{"y/f", true}, {"g", true}, {"x/g", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Level3Image image = fs_test::level3_of(files);
        c.damage(image);
        auto romfs = image.parse();
        for (const auto& [path, found] : c.lookups) {
            auto file = orvane_fs::romfs_find_file(romfs, path);
            EXPECT_EQ(file.has_value(), found) << path;
            if (!found) {
                // Even in a damaged tree a failed lookup is reported as a missing path, not as a
                // malformed image.
                EXPECT_EQ(error_of(file), not_found(path));
            }
        }
    }
}

}  // namespace
