/*
 * Checks how a dump is opened, from a bare NCCH, an NCSD image or a .cia, and how its parts are
 * then read. Opening finds the executable, records absolute file offsets for the code and attaches
 * the RomFS if that is readable. Later calls read the code, cut it into segments, decompress it or
 * look up RomFS files through those records. Most tests build a good dump with testkit, change one
 * field and compare the exact error text or offset.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "dump_fixture.h"
#include "vantrel/rom.h"

namespace {

using testkit::Bytes;
using vantrel_test::error_text;
using vantrel_test::game_ncch;
using vantrel_test::open_bytes;

// Sets bits 32, 40 and 41. The crypto method byte at bit 24 stays 0 and the no-crypto bit 58 stays
// clear, so tests add those as they need them.
constexpr std::uint64_t base_flags = std::uint64_t{1} << 32 | std::uint64_t{3} << 40;
constexpr std::uint64_t no_crypto_flag = std::uint64_t{1} << 58;

Bytes ncch_bytes(testkit::NcchSpec spec = game_ncch()) { return testkit::build_ncch(spec).bytes; }

testkit::CiaSpec game_cia() {
    testkit::CiaSpec spec;
    // One unencrypted content of index 0, the index open_dump takes as the executable. Tests
    // change this spec before building.
    spec.contents = {{.id = 0, .index = 0, .type = 0, .data = ncch_bytes()}};
    return spec;
}

Bytes ncch_without_code(std::uint64_t flags) {
    auto spec = game_ncch();
    // Replaces the whole ExeFS list, so the icon is the one section left and the lookup of .code
    // has to fail.
    spec.exefs = {{"icon", Bytes(16, 1)}};
    spec.flags = flags;
    return ncch_bytes(spec);
}

TEST(VantrelOpenDump, EachRefusalHasItsText) {
    struct Case {
        const char* what;
        Bytes dump;
        std::string text;
    };
    // The change is made to the spec and not to the built bytes, so the builder still lays out a
    // consistent .cia around the one odd value.
    auto cia = [](auto change) {
        auto spec = game_cia();
        change(spec);
        return testkit::build_cia(spec).bytes;
    };
    testkit::NcsdSpec bad_partition;
    bad_partition.partitions[0] = Bytes(0x400, 0);
    auto encrypted = game_ncch();
    encrypted.flags = base_flags | std::uint64_t{1} << 24;  // crypto method 1, no-crypto bit clear

    // The last two cases differ in the no-crypto bit alone. With it set, a missing .code is
    // reported as just that; with it clear and method 0, the missing name is taken as a sign of
    // encryption and the text gives both.
    const Case cases[] = {
        {"zeros", Bytes(0x400, 0), "not a 3DS cartridge image, .cia or executable"},
        {"signature", cia([](auto& s) { s.tmd_signature_type = 0x00010006; }), "the .cia's TMD has an unknown signature"},
        {"update", cia([](auto& s) { s.title_id = 0x0004000E00F1A200; }), "this .cia is an update, not a game"},
        {"dlc", cia([](auto& s) { s.title_id = 0x0004008C00F1A200; }), "this .cia is downloadable content, not a game"},
        {"encrypted cia", cia([](auto& s) { s.contents[0].type = 1; }),
         "the .cia is encrypted, it has to be decrypted first"},
        {"no contents", cia([](auto& s) { s.contents.clear(); }), "the .cia has no executable"},
        {"only content 1", cia([](auto& s) { s.contents[0].index = 1; }), "the .cia has no executable"},
        {"ncsd", testkit::build_ncsd(bad_partition).bytes, "the executable partition has no NCCH header"},
        {"encrypted ncch", ncch_bytes(encrypted), "the dump is encrypted, it has to be decrypted first"},
        {"no code", ncch_without_code(base_flags | no_crypto_flag), "the ExeFS has no .code"},
        {"no code, method 0", ncch_without_code(base_flags),
         "the dump is encrypted, it has to be decrypted first (the ExeFS has no .code)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(open_bytes(c.dump)), c.text) << c.what;
}

TEST(VantrelOpenDump, BareNcchKeepsItsFields) {
    auto built = testkit::build_ncch(game_ncch());
    auto dump = open_bytes(built.bytes);
    ASSERT_TRUE(dump) << dump.error().message;
    EXPECT_EQ(dump->program_id, 0x0004000000F1A200u);
    // The offset counts from the start of the file, and section 1 is .code.
    EXPECT_EQ(dump->code_offset, built.section_offsets[1]);
    EXPECT_EQ(dump->code_size, 0x300u);
    EXPECT_EQ(dump->code_set.name, "game");
    EXPECT_EQ(dump->code_set.text_address, 0x00100000u);
    EXPECT_EQ(dump->code_set.ro_pages, 1u);
    EXPECT_EQ(dump->code_set.data_size, 0x40u);
    ASSERT_TRUE(dump->romfs);
    auto code = vantrel::read_module_code(*dump);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, vantrel_test::counting_bytes(0x300));
}

TEST(VantrelOpenDump, NcchMagicWinsOverTheCiaHeaderSize) {
    auto bytes = ncch_bytes();
    // 0x2020 is the header size a .cia starts with. In an NCCH these four bytes belong to the
    // signature, so the file must still be taken as an NCCH.
    testkit::put_u32le(bytes, 0, 0x2020);
    EXPECT_TRUE(open_bytes(bytes));
}

TEST(VantrelOpenDump, NcsdFindsPartitionZero) {
    testkit::NcsdSpec spec;
    spec.partitions[0] = ncch_bytes();
    auto built = testkit::build_ncsd(spec);
    auto dump = open_bytes(built.bytes);
    ASSERT_TRUE(dump) << dump.error().message;
    // Partition offset plus the code's offset within a bare NCCH: positions inside the partition
    // are rebased to the whole file.
    EXPECT_EQ(dump->code_offset, built.partition_offsets[0] + testkit::build_ncch(game_ncch()).section_offsets[1]);
}

TEST(VantrelOpenDump, CiaSignatureTypeAndContentPositions) {
    // Signature type: only the low 16 bits count (4: a 0x140-byte block).
    auto spec = game_cia();
    spec.tmd_signature_type = 0x12340004;
    auto built = testkit::build_cia(spec);
    auto dump = open_bytes(built.bytes);
    ASSERT_TRUE(dump) << dump.error().message;
    EXPECT_EQ(dump->code_offset, built.content_offsets[0] + testkit::build_ncch(game_ncch()).section_offsets[1]);

    // An absent content moves nothing; a present one of index 2 before index
    // 0 moves the position by its size aligned to 64.
    spec = game_cia();
    // Record order decides the layout, not the index. The absent content takes no room, and the
    // 0x45 bytes of the next round up to 0x80, so the executable starts 0x80 past the first
    // content.
    spec.contents.insert(spec.contents.begin(),
                         {{.id = 5, .index = 1, .type = 0, .data = Bytes(0x45, 3), .present = false},
                          {.id = 6, .index = 2, .type = 0, .data = Bytes(0x45, 4)}});
    built = testkit::build_cia(spec);
    // Checks the builder's own layout first, so a failure below points at open_dump.
    ASSERT_EQ(built.content_offsets[2], built.content_offset + 0x80);
    dump = open_bytes(built.bytes);
    ASSERT_TRUE(dump) << dump.error().message;
    EXPECT_EQ(dump->code_offset, built.content_offsets[2] + testkit::build_ncch(game_ncch()).section_offsets[1]);
}

TEST(VantrelOpenDump, UnreadableRomfsLeavesItAbsent) {
    auto built = testkit::build_ncch(game_ncch());
    auto bad_magic = built.bytes;
    testkit::put_text(bad_magic, built.romfs_offset, "IVFX", 4);
    auto bad_level3 = built.bytes;
    testkit::put_u32le(bad_level3, built.level3_offset, 0x2C);
    // The third dump ends 0x20 bytes into the level 3 header, which is 0x28 bytes long. In all
    // three the code is intact, so the dump opens without a RomFS.
    for (const auto& bytes : {bad_magic, bad_level3, testkit::cut_short(built.bytes, built.level3_offset + 0x20)}) {
        auto dump = open_bytes(bytes);
        ASSERT_TRUE(dump) << dump.error().message;
        EXPECT_FALSE(dump->romfs);
    }
}

TEST(VantrelOpenDump, RomfsErrorsHaveTheirTexts) {
    testkit::TempDir dir;
    auto built = testkit::build_ncch(game_ncch());
    auto bad_magic = built.bytes;
    testkit::put_text(bad_magic, built.romfs_offset, "IVFX", 4);
    auto bad_level3 = built.bytes;
    testkit::put_u32le(bad_level3, built.level3_offset, 0x2C);
    auto file = [&](const Bytes& b) { return platform::File::open(vantrel_test::write_file(dir, "r.bin", b)).value(); };
    // Calls open_romfs directly, because open_dump drops these texts and just leaves the RomFS
    // absent.
    EXPECT_EQ(vantrel::open_romfs(file(bad_magic), built.romfs_offset).error().message, "the RomFS has no IVFC header");
    EXPECT_EQ(vantrel::open_romfs(file(bad_level3), built.romfs_offset).error().message,
              "the RomFS level 3 header is not 0x28 bytes");
}

TEST(VantrelOpenDump, BlockExponentFortyAlignsLevelThreeToTwoToThe31) {
    testkit::TempDir dir;
    auto built = testkit::build_ncch(game_ncch());
    auto bytes = built.bytes;
    // An exponent of 40 has to act as 31. Taken modulo 32 it would be 8, an alignment of 256
    // bytes, and level 3 would be sought in the wrong place.
    testkit::put_u32le(bytes, built.romfs_offset + 0x4C, 40);
    // Copies from the level 3 header to the end of the file, so the tables and file data keep
    // their distances from the header when moved.
    Bytes level3(bytes.begin() + static_cast<std::ptrdiff_t>(built.level3_offset), bytes.end());
    auto path = vantrel_test::write_file(dir, "sparse.bin", bytes);
    {
        // Level 3 again, 2 GiB past the RomFS: the file stays sparse.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        // Opening with both in and out keeps the existing bytes. Seeking past the end before
        // writing leaves a gap that reads as zeros.
        out.seekp(static_cast<std::streamoff>(built.romfs_offset + (std::uint64_t{1} << 31)));
        out.write(reinterpret_cast<const char*>(level3.data()), static_cast<std::streamsize>(level3.size()));
    }
    // The stream's scope has ended by now, so its buffered bytes are in the file before it is
    // opened again.
    auto dump = vantrel::open_dump(path);
    ASSERT_TRUE(dump) << dump.error().message;
    ASSERT_TRUE(dump->romfs);
    EXPECT_EQ(dump->romfs->data_offset,
              built.romfs_offset + (std::uint64_t{1} << 31) + testkit::get_u32le(level3, 0x24));
    auto crs = vantrel::romfs_file(*dump->romfs, "static.crs");
    ASSERT_TRUE(crs);
    auto data = vantrel::read_dump_bytes(*dump, dump->romfs->data_offset + crs->data_offset, crs->data_size);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, Bytes(64, 1));
}

TEST(VantrelCodeSegments, PageCountsPlaceTheSegments) {
    // A page is 0x1000 bytes, so two text pages put ro at 0x2000 and one ro page puts data at
    // 0x3000, whatever text_size says. The code below has 0x3100 bytes, less than text_size.
    vantrel::CodeSetInfo set{.text_address = 0x100000, .text_pages = 2, .text_size = 0x3200,
                             .ro_address = 0x102000, .ro_pages = 1, .ro_size = 0x10,
                             .data_address = 0x103000, .data_pages = 1, .data_size = 0x20};
    auto code = vantrel_test::counting_bytes(0x3100);
    // Code shorter than text_size: no text, but ro and data are still cut.
    auto s = vantrel::code_segments(set, code);
    EXPECT_TRUE(s.text.empty());
    EXPECT_EQ(s.ro, Bytes(code.begin() + 0x2000, code.begin() + 0x2010));
    EXPECT_EQ(s.data, Bytes(code.begin() + 0x3000, code.begin() + 0x3020));
    EXPECT_EQ(s.base, 0x100000u);
    EXPECT_EQ(s.data_address, 0x103000u);
    // A data segment that runs past the code is left empty.
    set.data_size = 0x101;
    // 0x3000 + 0x101 is one byte more than the code holds. The segment is dropped whole, not
    // shortened.
    EXPECT_TRUE(vantrel::code_segments(set, code).data.empty());
    set.text_size = 0x3100;
    // A text size equal to the code's length still fits, even though it reaches over the ro and
    // data pages.
    EXPECT_EQ(vantrel::code_segments(set, code).text.size(), 0x3100u);
}

TEST(VantrelCodeSetInfo, ReadsTheExtendedHeaderFields) {
    Bytes ex(0x40, 0);
    // Eight letters fill the name field without a terminating zero, so the reader has to stop at
    // the field's length.
    testkit::put_text(ex, 0, "ABCDEFGH", 8);
    ex[0x0D] = 0x03;
    testkit::put_u32le(ex, 0x10, 0x100000);
    testkit::put_u32le(ex, 0x3C, 0x1234);
    auto info = vantrel::read_code_set_info(ex);
    EXPECT_EQ(info.name, "ABCDEFGH");
    EXPECT_TRUE(info.compressed);
    EXPECT_EQ(info.text_address, 0x100000u);
    EXPECT_EQ(info.bss_size, 0x1234u);
    ex[3] = 0xFF;
    ex[4] = 0;
    // The lone 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The zero after it
    // ends the name, so FGH is lost.
    EXPECT_EQ(vantrel::read_code_set_info(ex).name, "ABC\xEF\xBF\xBD");
}

TEST(VantrelFindCodeHeader, MatchesOnlyTheWholeName) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::size_t>> names;  // name bytes, slot
        std::size_t length;
        std::optional<std::uint32_t> offset;
    };
    // Ten slots of 16 bytes are searched, so slot 3 is found and slot 10 is not. Forty bytes hold
    // two whole headers and a partial one that is ignored; fifteen hold none. The eight-byte case
    // shows that a name filling its field must not match by its first five letters.
    const Case cases[] = {
        {"fourth", {{".code", 3}}, 0x200, 0x30},
        {"eleventh", {{".code", 10}}, 0x200, std::nullopt},
        {"zero padded", {{std::string(".code\0\0\0", 8), 0}}, 0x200, 0x00},
        {"longer", {{".codex", 0}}, 0x200, std::nullopt},
        {"eight bytes", {{".codeabc", 0}, {".code", 1}}, 0x200, 0x10},
        {"two headers", {{".code", 1}}, 40, 0x10},
        {"too short", {{".code", 0}}, 15, std::nullopt},
    };
    for (const auto& c : cases) {
        // At least 0xB0 bytes, eleven headers, so that slot 10 can be written; the resize further
        // down then cuts the header to the case's length.
        Bytes header(std::max<std::size_t>(c.length, 0xB0), 0);
        for (const auto& [name, slot] : c.names) {
            testkit::put_bytes(header, 16 * slot, Bytes(name.begin(), name.end()));
            // Each header stores its own position as its offset, so the offset found tells which
            // slot matched.
            testkit::put_u32le(header, 16 * slot + 8, static_cast<std::uint32_t>(16 * slot));
        }
        header.resize(c.length);
        auto found = vantrel::find_code_header(header);
        ASSERT_EQ(found.has_value(), c.offset.has_value()) << c.what;
        if (found) {
            EXPECT_EQ(found->offset, *c.offset) << c.what;
        }
    }
}

TEST(VantrelRomfs, LookupsIgnoreCaseAndEmptyParts) {
    auto dump = open_bytes(ncch_bytes());
    ASSERT_TRUE(dump && dump->romfs);
    const auto& t = *dump->romfs;
    auto crs = vantrel::romfs_file(t, "//STATIC.CRS");
    ASSERT_TRUE(crs) << crs.error().message;
    EXPECT_EQ(crs->name, "static.crs");
    EXPECT_EQ(crs->data_size, 64u);
    auto deep = vantrel::romfs_file(t, "Dir//SUB/file.BIN");
    ASSERT_TRUE(deep) << deep.error().message;
    EXPECT_EQ(deep->data_size, 10u);
    // The text is the path as given followed by a fixed ending, so an empty path leaves a leading
    // space.
    EXPECT_EQ(vantrel::romfs_file(t, "").error().message, " is not in the RomFS");
    EXPECT_EQ(vantrel::romfs_file(t, "///").error().message, "/// is not in the RomFS");
    // The file lies in dir/sub, so a lookup must not search deeper than the path says. The next
    // check uses a file as if it were a folder.
    EXPECT_EQ(vantrel::romfs_file(t, "dir/file.bin").error().message, "dir/file.bin is not in the RomFS");
    EXPECT_EQ(vantrel::romfs_file(t, "static.crs/x").error().message, "static.crs/x is not in the RomFS");

    auto root = vantrel::romfs_entry_name(t);
    ASSERT_TRUE(root);
    auto subdirs = vantrel::romfs_subdirectories(t, *root);
    ASSERT_EQ(subdirs.size(), 1u);
    EXPECT_EQ(subdirs[0].name, "dir");
    EXPECT_EQ(vantrel::romfs_directory_files(t, *root).size(), 1u);

    // A directory entry's header takes 24 bytes, so a table of 20 cannot hold the root.
    vantrel::RomfsTables short_root{Bytes(20, 0), t.file_table, t.data_offset};
    EXPECT_EQ(vantrel::romfs_entry_name(short_root).error().message, "the RomFS has no root");
    EXPECT_EQ(vantrel::romfs_file(short_root, "static.crs").error().message, "the RomFS has no root");
}

// Writes one directory entry (24-byte header, UTF-16LE name) into a table.
void put_dir(Bytes& table, std::uint32_t at, std::uint32_t next, std::uint32_t first_dir, std::uint32_t first_file,
             std::string_view name) {
    // The offsets are the next sibling at 4, the first subdirectory at 8, the first file at 12 and
    // the name's length in bytes at 20. 0xFFFFFFFF ends a chain. The fields at 0 and 16 are not
    // written.
    testkit::put_u32le(table, at + 4, next);
    testkit::put_u32le(table, at + 8, first_dir);
    testkit::put_u32le(table, at + 12, first_file);
    testkit::put_u32le(table, at + 20, static_cast<std::uint32_t>(2 * name.size()));
    // Widens each char to one UTF-16 unit, which is right for ASCII names only.
    for (std::size_t i = 0; i < name.size(); ++i) testkit::put_u16le(table, at + 24 + 2 * i, name[i]);
}

TEST(VantrelRomfs, LoopingChainsListEachEntryOnce) {
    vantrel::RomfsTables t;
    put_dir(t.dir_table, 0, 0xFFFFFFFF, 0x20, 0xFFFFFFFF, "");
    put_dir(t.dir_table, 0x20, 0x40, 0x20, 0xFFFFFFFF, "a");  // its own first child
    put_dir(t.dir_table, 0x40, 0x20, 0xFFFFFFFF, 0xFFFFFFFF, "b");  // back to a
    auto root = vantrel::romfs_entry_name(t).value();
    auto subdirs = vantrel::romfs_subdirectories(t, root);
    // The chain runs from a at 0x20 to b at 0x40 and back to a. The listing has to stop on meeting
    // a again, or it would never end.
    ASSERT_EQ(subdirs.size(), 2u);
    EXPECT_EQ(subdirs[0].name, "a");
    EXPECT_EQ(subdirs[1].name, "b");
    // Since a is its own first child, each further a in the path finds the same entry again. The
    // descent is bounded by the path's parts and ends at the missing x.
    EXPECT_EQ(vantrel::romfs_file(t, "a/a/a/a/x").error().message, "a/a/a/a/x is not in the RomFS");

    // An entry whose name runs past the table ends the listing there.
    testkit::put_u32le(t.dir_table, 0x40 + 20, 0x1000);
    EXPECT_EQ(vantrel::romfs_subdirectories(t, root).size(), 1u);
}

TEST(VantrelDecompressCode, MapsEachFailureToItsText) {
    auto data = vantrel_test::counting_bytes(0x400);
    // The repeating first half gives the compressor something to shorten, while the rest keeps the
    // counting bytes.
    for (std::size_t i = 0; i < 0x200; ++i) data[i] = static_cast<std::uint8_t>(i % 5);
    auto packed = testkit::blz_compress(data);
    ASSERT_TRUE(packed);
    auto round = vantrel::decompress_code(*packed);
    ASSERT_TRUE(round) << round.error().message;
    EXPECT_EQ(*round, data);

    // Footer: u32 (header length << 24 | compressed length), u32 growth.
    auto footer = [](std::uint32_t compressed, std::uint8_t header, std::uint32_t growth, Bytes body) {
        // The compressed length counts the body and the 8 footer bytes, so a body of two bytes
        // goes with 10. The second word is how much longer the output is than the input.
        Bytes out = std::move(body);
        std::size_t at = out.size();
        testkit::put_u32le(out, at, compressed | std::uint32_t{header} << 24);
        testkit::put_u32le(out, at + 4, growth);
        return out;
    };
    struct Case {
        const char* what;
        Bytes input;
        std::string text;
    };
    // Input is read back to front, so the 0x80 is the flag byte. Past the start: 0xF000 asks for
    // 15 + 3 = 18 bytes where the output has 11. Past the end: 0x0FFF asks for only 3 bytes, but
    // from over 4095 further up in an output of 11 + 16 = 27.
    const Case cases[] = {
        {"seven bytes", Bytes(7, 0), "compressed code shorter than its footer"},
        {"header past input", footer(0x10, 0x20, 0, Bytes(8, 0)), "the compressed code's footer points outside it"},
        {"compressed past input", footer(0x40, 8, 0, Bytes(8, 0)), "the compressed code's footer points outside it"},
        // A flag byte saying "reference" with one byte left below it.
        {"short reference", footer(10, 8, 4, Bytes{0x00, 0x80}), "a back reference is cut short"},
        {"run past start", footer(11, 8, 0, Bytes{0x00, 0xF0, 0x80}), "a run goes past the start"},
        {"run past end", footer(11, 8, 0x10, Bytes{0xFF, 0x0F, 0x80}), "a run reads past the end"},
        {"too large", footer(8, 8, 0x7FFFFFFF, {}), "the compressed code would be too large"},
    };
    for (const auto& c : cases) {
        auto out = vantrel::decompress_code(c.input);
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().message, c.text) << c.what;
    }
}

TEST(VantrelReadDumpBytes, AThrowingReaderLeavesTheDumpHalfRead) {
    auto dump = open_bytes(ncch_bytes());
    ASSERT_TRUE(dump);
    EXPECT_TRUE(vantrel::read_dump_bytes(*dump, 0, 16));
    // An exception leaving the callback must reach the caller, and it also marks the shared file
    // as half read.
    EXPECT_THROW(dump->file.with_file([](const platform::File&) -> vantrel::Result<int> {
        throw std::runtime_error("reader died");
    }),
                 std::runtime_error);
    // Reads are refused from then on at any offset, even at 0 where the same read worked before.
    // The module code goes through the same check.
    for (std::uint64_t at : {0u, 16u}) {
        auto again = vantrel::read_dump_bytes(*dump, at, 16);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "the dump was left half read");
    }
    EXPECT_EQ(vantrel::read_module_code(*dump).error().message, "the dump was left half read");
}

TEST(VantrelReadAt, LengthsPastTheFileAllocateNothing) {
    testkit::TempDir dir;
    auto file = platform::File::open(vantrel_test::write_file(dir, "f", Bytes(100, 5))).value();
    struct Case {
        std::uint64_t offset, length;
        bool ok;
    };
    // An empty read is allowed at offset 100, the very end, but not at 101. For 0xFFFFFFFFFFFFFFF0
    // and 0x20 the sum wraps to 0x10, which would look like it fits, so the bound cannot rest on a
    // plain addition.
    const Case cases[] = {{0, 100, true},   {99, 1, true},          {100, 0, true},
                          {99, 2, false},   {0, 0xFFFFFFFF, false}, {0xFFFFFFFFFFFFFFF0, 0x20, false},
                          {101, 0, false}};
    for (const auto& c : cases) {
        auto got = vantrel::read_at(file, c.offset, c.length);
        EXPECT_EQ(got.has_value(), c.ok) << c.offset << " " << c.length;
        if (got) {
            EXPECT_EQ(got->size(), c.length);
        } else {
            EXPECT_EQ(got.error().message, vantrel::short_read_text);
        }
    }
}

TEST(VantrelOpenDump, FifoAndFolderFailAtOnce) {
    testkit::TempDir dir;
    auto fifo = dir / "dump.fifo";
    // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang the
    // test instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_text(vantrel::open_dump(fifo)), "not a regular file");
    EXPECT_EQ(error_text(vantrel::open_dump(dir.path())), "Is a directory");
    EXPECT_EQ(error_text(vantrel::open_dump(dir / "missing.3ds")), "No such file or directory");
}

}  // namespace
