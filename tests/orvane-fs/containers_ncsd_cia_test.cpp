/*
 * Checks what parse_ncsd_header, parse_cia and cia_smdh report for images laid out by the testkit
 * builders, and how they fail when an image is cut or patched. Many expected positions come from
 * the offsets the builders return, so they follow the layout. A past_end error pairs a field's
 * offset in the whole image with the length of the region being read, counted from that region's
 * own start. cia_smdh gives no error, just an empty optional.
 */
#include <gtest/gtest.h>

#include "fs_test_util.h"
#include "orvane_fs/cia.h"
#include "orvane_fs/ncsd.h"
#include "testkit/dump_builder.h"

namespace {

using fs_test::error_of;
using fs_test::past_end;
using orvane_fs::FsError;
using testkit::Bytes;

TEST(FsContainersNcsd, ShortDataAndWrongMagic) {
    // The header region starts at 0x100, so 0x104 bytes hold just the magic. The next field fails
    // at image offset 0x104, in a region of 0x104 - 0x100 = 4 bytes.
    Bytes data(0x104, 0);
    testkit::put_text(data, 0x100, "NCSD", 4);
    auto e = error_of(orvane_fs::parse_ncsd_header(data));
    EXPECT_EQ(orvane_fs::to_string(e), "read past end of data: offset 0x104 in a 4-byte region");

    testkit::put_text(data, 0x100, "NCCH", 4);
    e = error_of(orvane_fs::parse_ncsd_header(data));
    EXPECT_EQ(orvane_fs::to_string(e), "bad magic at 0x100: expected [78, 67, 83, 68], got [78, 67, 67, 72]");

    // Data that ends before 0x100 has no header region to measure, so the error carries the whole
    // length, 0xFF. With 0x102 bytes the region exists and holds 2.
    EXPECT_EQ(error_of(orvane_fs::parse_ncsd_header(Bytes(0xFF, 0))), past_end(0x100, 0xFF));
    EXPECT_EQ(error_of(orvane_fs::parse_ncsd_header(Bytes(0x102, 0))), past_end(0x100, 2));
}

TEST(FsContainersNcsd, ReadsImageSizeMediaIdAndPartitions) {
    testkit::NcsdSpec spec;
    spec.media_id = 0x0004000000F1A200;
    // 0x1234 is rounded up to a multiple of 0x200, giving 10 * 0x200 = 0x1400. Partition 1 stays
    // empty between two used ones and must read as zeros without shifting partition 2.
    spec.partitions[0] = Bytes(0x1234, 0xAA);
    spec.partitions[2] = Bytes(0x400, 0xBB);
    auto built = testkit::build_ncsd(spec);
    auto h = orvane_fs::parse_ncsd_header(built.bytes);
    ASSERT_TRUE(h) << orvane_fs::to_string(h.error());
    EXPECT_EQ(h->image_size, built.bytes.size());
    EXPECT_EQ(h->media_id, 0x0004000000F1A200u);
    EXPECT_EQ(h->partitions[0], (orvane_fs::NcsdPartition{0x4000, 0x1400}));
    EXPECT_EQ(h->partitions[1], (orvane_fs::NcsdPartition{0, 0}));
    EXPECT_EQ(h->partitions[2], (orvane_fs::NcsdPartition{built.partition_offsets[2], 0x400}));
}

TEST(FsContainersNcsd, CutTablesNameTheFirstFieldThatDoesNotFit) {
    auto built = testkit::build_ncsd({});
    struct Case {
        std::size_t length;
        std::uint64_t offset;
    };
    // Each partition's offset and size are read with its two type bytes, so
    // data ending after partition 0's size first misses the type table.
    const Case cases[] = {{0x106, 0x104}, {0x10F, 0x108}, {0x124, 0x124}, {0x150, 0x188},
                          {0x190, 0x190}, {0x197, 0x197}};
    for (const auto& c : cases) {
        auto cut = testkit::cut_short(built.bytes, c.length);
        // At length 0x150 partitions 0 to 5 have their offset and size (0x120 + 6 * 8), yet the
        // error names 0x188, needed for partition 0, and not 0x150, needed for partition 6.
        EXPECT_EQ(error_of(orvane_fs::parse_ncsd_header(cut)), past_end(c.offset, c.length - 0x100))
            << std::hex << c.length;
    }
    EXPECT_TRUE(orvane_fs::parse_ncsd_header(testkit::cut_short(built.bytes, 0x198)));
}

// Sizes 100 and 70 are not multiples of 64, so the second offset shows the padding. Ids differ
// from indexes, so a mix-up of the two is noticed.
testkit::CiaSpec two_content_cia(std::uint32_t signature_type) {
    testkit::CiaSpec spec;
    spec.tmd_signature_type = signature_type;
    spec.title_id = 0x0004000000F1A300;
    spec.title_version = 0x0410;
    spec.contents = {{.id = 0x10, .index = 0, .type = 0, .data = Bytes(100, 1)},
                     {.id = 0x11, .index = 1, .type = 1, .data = Bytes(70, 2)}};
    return spec;
}

TEST(FsContainersCia, SignatureTypeSelectsTheBlockSize) {
    struct Case {
        std::uint32_t type;
        std::uint64_t block;
    };
    // Only the low 16 bits are judged.
    const Case cases[] = {{0x00010000, 0x240}, {0x00010001, 0x140}, {0x00010002, 0x80}, {0x00010003, 0x240},
                          {0x00010004, 0x140}, {0x00010005, 0x80},  {0x00020003, 0x240}};
    // The TMD header follows the signature block, so a wrong block size would take the title id,
    // version and records from the wrong place. 0x00020003 has 3 in its low half and gets 0x240,
    // like 0x00010003.
    for (const auto& c : cases) {
        auto built = testkit::build_cia(two_content_cia(c.type));
        ASSERT_EQ(built.tmd_header_offset, built.tmd_offset + c.block);
        auto info = orvane_fs::parse_cia(built.bytes);
        ASSERT_TRUE(info) << std::hex << c.type << ": " << orvane_fs::to_string(info.error());
        EXPECT_EQ(info->title_id, 0x0004000000F1A300u);
        EXPECT_EQ(info->title_version, 0x0410);
        ASSERT_EQ(info->contents.size(), 2u);
        EXPECT_EQ(info->contents[0], (orvane_fs::ContentRecord{true, built.content_offsets[0], 100, 0x10, 0, 0}));
        EXPECT_EQ(info->contents[1], (orvane_fs::ContentRecord{true, built.content_offsets[1], 70, 0x11, 1, 1}));
    }
    for (std::uint32_t type : {0x00010006u, 0x0000FFFFu, 0x00000007u}) {
        auto e = error_of(orvane_fs::parse_cia(testkit::build_cia(two_content_cia(type)).bytes));
        EXPECT_EQ(orvane_fs::to_string(e), "malformed CIA: unknown TMD signature type") << std::hex << type;
    }
}

TEST(FsContainersCia, AbsentContentTakesNoRoom) {
    testkit::CiaSpec spec;
    spec.contents = {{.id = 0, .index = 0, .data = Bytes(100, 1)},
                     {.id = 1, .index = 1, .data = Bytes(300, 2), .present = false},
                     {.id = 2, .index = 9, .data = Bytes(50, 3)}};
    auto built = testkit::build_cia(spec);
    auto info = orvane_fs::parse_cia(built.bytes);
    ASSERT_TRUE(info) << orvane_fs::to_string(info.error());
    ASSERT_EQ(info->contents.size(), 3u);
    // Rounds up to 64: from an aligned content_offset the first content ends at +100 and the next
    // starts at +128. The absent content keeps its record and is given that offset, but its 300
    // bytes are not counted, so the third starts there too.
    std::uint64_t after_first = (built.content_offset + 100 + 63) / 64 * 64;
    EXPECT_EQ(info->contents[0].offset, built.content_offset);
    EXPECT_EQ(info->contents[1].offset, after_first);
    EXPECT_EQ(info->contents[2].offset, after_first);
    EXPECT_TRUE(info->contents[0].present);
    EXPECT_FALSE(info->contents[1].present);
    EXPECT_TRUE(info->contents[2].present);
    EXPECT_EQ(info->contents[2].index, 9);
    // The bitmap's most significant bit comes first.
    EXPECT_EQ(built.bytes[0x20], 0x80);
    // Index 9 is the second bit from the top of byte 1, hence 0x40. Byte 0 is 0x80 and not 0xC0
    // because index 1 is absent.
    EXPECT_EQ(built.bytes[0x21], 0x40);
}

TEST(FsContainersCia, NoContentsNeedNoRecordTable) {
    testkit::CiaSpec spec;
    auto built = testkit::build_cia(spec);
    // 0xA0 ends just after the two-byte content count at 0x9E, while records would begin at 0x9C4.
    // With a count of zero the reader must not ask for the bytes between.
    auto cut = testkit::cut_short(built.bytes, built.tmd_header_offset + 0xA0);
    auto info = orvane_fs::parse_cia(cut);
    ASSERT_TRUE(info) << orvane_fs::to_string(info.error());
    EXPECT_TRUE(info->contents.empty());
    EXPECT_EQ(info->title_id, testkit::default_title_id);
}

TEST(FsContainersCia, ContentSizeThatWouldWrapIsReadPastEnd) {
    auto built = testkit::build_cia(two_content_cia(0x00010004));
    // The first size wraps once the content's offset is added. The second ends at
    // 0xFFFFFFFFFFFFFFC1, which fits, but rounding up to 64 wraps. Both are reported at the size
    // field, 8 bytes into the record.
    for (std::uint64_t size : {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFC1ull - built.content_offset}) {
        Bytes data = built.bytes;
        testkit::put_u64be(data, built.record_offsets[0] + 8, size);
        EXPECT_EQ(error_of(orvane_fs::parse_cia(data)), past_end(built.record_offsets[0] + 8, data.size()))
            << std::hex << size;
    }
    // The largest size whose end still aligns within 64 bits is accepted (the
    // contents' bytes are not the reader's concern); one more byte in the
    // next record and it no longer is.
    Bytes data = built.bytes;
    testkit::put_u64be(data, built.record_offsets[0] + 8, 0xFFFFFFFFFFFFFFC0ull - built.content_offset);
    testkit::put_u64be(data, built.record_offsets[1] + 8, 0);
    auto info = orvane_fs::parse_cia(data);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->contents[1].offset, 0xFFFFFFFFFFFFFFC0ull);
    testkit::put_u64be(data, built.record_offsets[1] + 8, 1);
    EXPECT_EQ(error_of(orvane_fs::parse_cia(data)), past_end(built.record_offsets[1] + 8, data.size()));
}

TEST(FsContainersCia, ShortDataNamesTheFieldAndPart) {
    auto built = testkit::build_cia(two_content_cia(0x00010004));
    const std::uint64_t tmd = built.tmd_offset;
    const std::uint64_t h = built.tmd_header_offset;
    struct Case {
        std::uint64_t length;
        FsError error;
    };
    // Lengths count from the start of the image until the data reaches the TMD, then from tmd, and
    // from h once the signature block is complete. Records are 0x30 bytes apart: with five bytes
    // of the second, its id fits but the two-byte index at +4 does not.
    const Case cases[] = {
        {0x0B, past_end(0x08, 0x0B)},
        {0x0F, past_end(0x0C, 0x0F)},
        {0x13, past_end(0x10, 0x13)},
        {0x2000, past_end(tmd, 0x2000)},  // the TMD starts beyond the data
        {tmd, past_end(tmd, 0)},
        {tmd + 3, past_end(tmd, 3)},
        {tmd + 0x13F, past_end(tmd + 0x140, 0x13F)},  // signature block
        {h + 0x53, past_end(h + 0x4C, 0x53)},           // title id
        {h + 0x9D, past_end(h + 0x9C, 0x9D)},           // title version
        {h + 0x9F, past_end(h + 0x9E, 0x9F)},           // content count
        {h + 0x9C4, past_end(h + 0x9C4, 0x9C4)},        // first record
        {h + 0x9C4 + 0x0F, past_end(h + 0x9C4 + 8, 0x9C4 + 0x0F)},
        {h + 0x9C4 + 0x30 + 5, past_end(h + 0x9C4 + 0x30 + 4, 0x9C4 + 0x30 + 5)},
    };
    for (const auto& c : cases) {
        auto cut = testkit::cut_short(built.bytes, c.length);
        EXPECT_EQ(error_of(orvane_fs::parse_cia(cut)), c.error) << std::hex << c.length;
    }
    // A record needs only its first 16 bytes, not its hash.
    EXPECT_TRUE(orvane_fs::parse_cia(testkit::cut_short(built.bytes, h + 0x9C4 + 0x30 + 0x10)));
}

TEST(FsContainersCia, MetaIcon) {
    testkit::SmdhSpec smdh;
    smdh.short_titles[testkit::smdh_english] = "demo";
    const Bytes icon = testkit::build_smdh(smdh);
    struct Case {
        std::uint32_t meta_size;
        bool smdh_magic;
        std::int64_t cut;  // bytes taken off the end
        bool found;
    };
    // The icon lies 0x400 into the meta block and takes 0x36C0 bytes, so 0x3AC0 is the least meta
    // size that holds it. A larger size is accepted; a missing last byte is not.
    const Case cases[] = {
        {0x3AC0, true, 0, true},
        {0x3ABF, true, 0, false},
        {0x8000, true, 0, true},
        {0x3AC0, false, 0, false},
        {0x3AC0, true, 1, false},
    };
    for (const auto& c : cases) {
        testkit::CiaSpec spec = two_content_cia(0x00010004);
        spec.meta_smdh = icon;
        if (!c.smdh_magic) (*spec.meta_smdh)[0] = 'X';
        spec.meta_size = c.meta_size;
        auto built = testkit::build_cia(spec);
        auto data = testkit::cut_short(built.bytes, built.bytes.size() - c.cut);
        auto found = orvane_fs::cia_smdh(data);
        ASSERT_EQ(found.has_value(), c.found) << std::hex << c.meta_size << " cut " << c.cut;
        if (!found) continue;
        EXPECT_EQ(found->size(), 14016u);
        // The result is a view into data, not a copy, so it is valid only as long as data is.
        EXPECT_EQ(found->data(), data.data() + built.meta_offset + 0x400);
        EXPECT_TRUE(std::equal(found->begin(), found->end(), icon.begin()));
    }
}

TEST(FsContainersCia, MetaIconOverflowMeansNoIcon) {
    testkit::CiaSpec spec = two_content_cia(0x00010004);
    spec.meta_smdh = testkit::build_smdh({});
    auto built = testkit::build_cia(spec);
    EXPECT_TRUE(orvane_fs::cia_smdh(built.bytes));
    // The first two sizes overflow when rounded up to 64. The third is already a multiple of 64,
    // and adding the content's offset either wraps or lands far past the data.
    for (std::uint64_t content_size : {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFC1ull, 0xFFFFFFFFFFFF0000ull}) {
        Bytes data = built.bytes;
        testkit::put_u64le(data, 0x18, content_size);
        EXPECT_FALSE(orvane_fs::cia_smdh(data)) << std::hex << content_size;
    }
    EXPECT_FALSE(orvane_fs::cia_smdh(testkit::cut_short(built.bytes, 0x1F)));
}

}  // namespace
