// Every prefix of well-formed images through the image operations: each
// gives a value or an FsError, and the sanitizers see no read outside the
// prefix (each prefix is its own allocation of exactly its length).
#include <gtest/gtest.h>

#include "orvane_fs/rom_image.h"
#include "testkit/dump_builder.h"

namespace {

using testkit::Bytes;

Bytes code_bytes() {
    Bytes code(0x600);
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7 % 23);
    return code;
}

// A cartridge: the game in partition 0 (compressed code, a RomFS), a
// Download Play child with a CIA file in its RomFS in partition 2.
testkit::BuiltNcsd sample_cartridge() {
    testkit::NcchSpec game;
    game.exheader = testkit::ExheaderSpec{};
    game.exefs = {{".code", code_bytes()}, {"icon", testkit::to_bytes("icon")}};
    game.compress_code = true;
    game.romfs = std::vector<testkit::RomfsFile>{{"dir/file.bin", testkit::to_bytes("file")},
                                                 {"top.txt", testkit::to_bytes("top")}};
    game.romfs_options.level3_log2 = 9;
    testkit::NcchSpec child;
    child.romfs = std::vector<testkit::RomfsFile>{{"dlp/child.cia", testkit::to_bytes("child")}};
    child.romfs_options.level3_log2 = 9;
    testkit::NcsdSpec spec;
    spec.partitions[0] = testkit::build_ncch(game).bytes;
    spec.partitions[2] = testkit::build_ncch(child).bytes;
    spec.first_partition_offset = 0x200;  // a short header area keeps the loop quick
    return testkit::build_ncsd(spec);
}

TEST(FsRomImagePrefixes, Cartridge) {
    auto ncsd = sample_cartridge();
    const std::uint64_t at = ncsd.partition_offsets[0];
    auto whole = orvane_fs::open_ncch(orvane_fs::MappedDump::from_bytes(ncsd.bytes), at);
    ASSERT_TRUE(whole) << orvane_fs::to_string(whole.error());
    ASSERT_EQ(*orvane_fs::exefs_code(*whole), code_bytes());
    ASSERT_TRUE(orvane_fs::find_child_cia(ncsd.bytes));
    // The RomFS's metadata tables are the last part an open reads.
    const auto& romfs = *whole->romfs;
    const std::uint64_t tables_end =
        romfs.level3_offset + std::uint64_t{romfs.file_meta_offset} + romfs.file_meta_size;
    ASSERT_GT(tables_end, whole->exefs_start + 0x200);

    for (std::size_t n = 0; n <= ncsd.bytes.size(); ++n) {
        Bytes prefix(ncsd.bytes.begin(), ncsd.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (auto child = orvane_fs::find_child_cia(prefix)) {
            // The caller checks the range; it never points before the child's data.
            EXPECT_GT(child->offset, ncsd.partition_offsets[2]);
        }
        auto image = orvane_fs::open_ncch(orvane_fs::MappedDump::from_bytes(std::move(prefix)), at);
        EXPECT_EQ(image.has_value(), n >= tables_end) << n;
        if (!image) continue;
        auto code = orvane_fs::exefs_code(*image);
        ASSERT_TRUE(code) << n;
        EXPECT_EQ(*code, code_bytes()) << n;
        (void)orvane_fs::exefs_section(*image, "icon");
        EXPECT_EQ(orvane_fs::exheader_bytes(*image).size(), 0x400u);
        if (image->romfs) {
            for (const char* path : {"dir/file.bin", "top.txt", "missing", "dir/x/y"})
                (void)orvane_fs::romfs_find_file(*image->romfs, path);
        }
    }
}

TEST(FsRomImagePrefixes, CiaContents) {
    testkit::NcchSpec manual;
    manual.romfs = std::vector<testkit::RomfsFile>{{"manual.bcma", Bytes(0x40, 3)}};
    manual.romfs_options.level3_log2 = 9;
    testkit::CiaSpec spec;
    spec.cert_chain_size = 0x40;
    spec.ticket_size = 0x40;
    spec.contents = {{.id = 0, .index = 0, .data = testkit::build_ncch(manual).bytes},
                     {.id = 1, .index = 1, .data = testkit::build_ncch(manual).bytes}};
    auto cia = testkit::build_cia(spec);
    auto info = orvane_fs::parse_cia(cia.bytes);
    ASSERT_TRUE(info);
    ASSERT_TRUE(orvane_fs::content_romfs_range(info->contents, *orvane_fs::MappedDump::from_bytes(cia.bytes), 1));
    // Records from the whole file over every prefix of it that reaches the
    // contents (shorter ones end at the first test).
    for (std::size_t n = cia.content_offsets[0] - 1; n <= cia.bytes.size(); ++n) {
        auto dump = orvane_fs::MappedDump::from_bytes(testkit::cut_short(cia.bytes, n));
        for (std::uint16_t index : {0, 1}) {
            if (auto range = orvane_fs::content_romfs_range(info->contents, *dump, index)) {
                EXPECT_LE(range->offset, n);
            }
        }
    }
}

}  // namespace
