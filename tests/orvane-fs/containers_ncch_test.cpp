/*
 * Checks the parsers for the NCCH header, the exheader and the ExeFS header against images made by
 * the testkit builders. Tests set known values in a spec or patch bytes at fixed offsets, parse
 * the result and compare the decoded fields. The truncation tests cut a good image at chosen
 * lengths and expect the offset of the first read that no longer fits, so they also fix the order
 * in which the parsers read. Reordering reads in a parser can therefore fail them even when the
 * decoded values stay right.
 */
#include <gtest/gtest.h>

#include "fs_test_util.h"
#include "orvane_fs/exefs.h"
#include "orvane_fs/exheader.h"
#include "orvane_fs/ncch.h"
#include "testkit/dump_builder.h"

namespace {

using fs_test::error_of;
using fs_test::past_end;
using orvane_fs::FsError;
using testkit::Bytes;

// The common starting point of the NCCH header tests, which change a copy or the built bytes. The
// two ids differ only in their last digit, so a parser that swapped them would be noticed.
testkit::NcchSpec small_ncch() {
    testkit::NcchSpec spec;
    spec.partition_id = 0x0004000000F1A200;
    spec.program_id = 0x0004000000F1A201;
    spec.maker_code = "01";
    spec.ncch_version = 2;
    spec.product_code = "CTR-P-ABCD";
    spec.exheader = testkit::ExheaderSpec{};
    spec.exefs = {{".code", Bytes(0x300, 0x11)}, {"icon", testkit::build_smdh({})}};
    spec.romfs = std::vector<testkit::RomfsFile>{{"a.txt", testkit::to_bytes("a")}};
    return spec;
}

TEST(FsContainersNcch, ReadsTheHeaderFields) {
    auto built = testkit::build_ncch(small_ncch());
    auto h = orvane_fs::parse_ncch_header(built.bytes);
    ASSERT_TRUE(h) << orvane_fs::to_string(h.error());
    // The size and the offsets below are compared in bytes with what the builder laid out, so a
    // value left in another unit would fail.
    EXPECT_EQ(h->content_size, built.bytes.size());
    EXPECT_EQ(h->partition_id, 0x0004000000F1A200u);
    EXPECT_EQ(h->program_id, 0x0004000000F1A201u);
    EXPECT_EQ(h->maker_code, "01");
    EXPECT_EQ(h->ncch_version, 2);
    EXPECT_EQ(h->product_code, "CTR-P-ABCD");
    EXPECT_EQ(h->exheader_size, 0x400u);
    EXPECT_EQ(h->exefs_offset, built.exefs_offset);
    EXPECT_EQ(h->romfs_offset, built.romfs_offset);
    EXPECT_EQ(h->exefs_hash_size, 0x200u);
    EXPECT_EQ(h->crypto_method(), 0);
    EXPECT_TRUE(h->no_crypto());
    EXPECT_FALSE(h->no_romfs());
}

// The flags are taken as one 64-bit number: bits 24 to 31 hold the crypto method, bit 57 means no
// RomFS and bit 58 no crypto. The fifth case has 0x06 in its top byte, which sets both bits, and
// the last case shows that the remaining bits affect none of the three helpers.
TEST(FsContainersNcch, FlagHelpers) {
    struct Case {
        std::uint64_t flags;
        std::uint8_t crypto;
        bool no_romfs;
        bool no_crypto;
    };
    const Case cases[] = {
        {0, 0, false, false},
        {0x0000'0000'0B00'0000, 0x0B, false, false},
        {0x0200'0000'0000'0000, 0, true, false},
        {0x0400'0000'0000'0000, 0, false, true},
        {0x0601'0300'FF00'0000, 0xFF, true, true},
        {0xF9FF'FFFF'00FF'FFFF, 0, false, false},  // every other bit set
    };
    for (const auto& c : cases) {
        auto spec = small_ncch();
        spec.flags = c.flags;
        auto h = orvane_fs::parse_ncch_header(testkit::build_ncch(spec).bytes);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->flags, c.flags);
        EXPECT_EQ(h->crypto_method(), c.crypto) << std::hex << c.flags;
        EXPECT_EQ(h->no_romfs(), c.no_romfs) << std::hex << c.flags;
        EXPECT_EQ(h->no_crypto(), c.no_crypto) << std::hex << c.flags;
    }
}

TEST(FsContainersNcch, ShortAndWrongHeaders) {
    auto built = testkit::build_ncch(small_ncch());
    struct Case {
        std::size_t length;
        FsError error;
    };
    // The offset in each error counts from the start of the image, but from 0x100 bytes on the
    // size counts only what lies after 0x100. A cut at 0x18F thus reports 0x8F bytes. At 0x1AD the
    // four bytes at 0x1A8 still fit, so the next read, at 0x1B0, is the one that fails.
    const Case cases[] = {
        {0xFF, past_end(0x100, 0xFF)},   {0x103, past_end(0x100, 3)},   {0x18F, past_end(0x188, 0x8F)},
        {0x193, past_end(0x190, 0x93)},  {0x1A9, past_end(0x1A8, 0xA9)}, {0x1AD, past_end(0x1B0, 0xAD)},
        {0x1BB, past_end(0x1B8, 0xBB)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(orvane_fs::parse_ncch_header(testkit::cut_short(built.bytes, c.length))), c.error)
            << std::hex << c.length;
    // The last read takes four bytes at 0x1B8, so 0x1BC is the shortest length that parses; 0x1BB
    // above is one byte too few.
    EXPECT_TRUE(orvane_fs::parse_ncch_header(testkit::cut_short(built.bytes, 0x1BC)));

    Bytes wrong = built.bytes;
    testkit::put_text(wrong, 0x100, "NCSD", 4);
    // The expected magic comes first in the error and the bytes found second.
    EXPECT_EQ(error_of(orvane_fs::parse_ncch_header(wrong)),
              (FsError{FsError::BadMagic{0x100, {'N', 'C', 'C', 'H'}, {'N', 'C', 'S', 'D'}}}));
}

TEST(FsContainersNcch, TextFieldsStopAtZeroAndReplaceBadBytes) {
    auto built = testkit::build_ncch(small_ncch());
    Bytes data = built.bytes;
    // The 0xFF is not valid UTF-8 and becomes U+FFFD, while "YZ" after the first zero must not
    // show up in the product code.
    const std::uint8_t product[16] = {'C', 'T', 'R', 0xFF, 'X', 0, 'Y', 'Z', 0, 0, 0, 0, 0, 0, 0, 0};
    testkit::put_bytes(data, 0x150, product);
    testkit::put_text(data, 0x110, "ABCD", 2);  // full width, no zero
    auto h = orvane_fs::parse_ncch_header(data);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->product_code, "CTR\uFFFDX");
    EXPECT_EQ(h->maker_code, "AB");
}

Bytes exheader_with(const testkit::ExheaderSpec& spec) { return testkit::build_exheader(spec); }

// Most fields get a value of their own, so that one read from a neighbour's offset shows up. Some
// results differ from the spec because the parser drops empty list items, splits flag bytes or
// falls back to defaults.
TEST(FsContainersExheader, ReadsEveryField) {
    testkit::ExheaderSpec s;
    s.title = "demo";
    s.code_compressed = true;
    s.sd_application = true;
    s.remaster_version = 3;
    s.text_address = 0x00100000;
    s.text_pages = 2;
    s.text_size = 0x1800;
    s.stack_size = 0x4000;
    s.rodata_address = 0x00102000;
    s.rodata_pages = 1;
    s.rodata_size = 0x234;
    s.data_address = 0x00103000;
    s.data_pages = 1;
    s.data_size = 0x40;
    s.bss_size = 0x1000;
    // The zero in the middle is an empty slot: it is left out and the id behind it moves up,
    // rather than ending the list. The empty service name below is treated the same way.
    s.dependencies = {0x0004013000001302, 0, 0x0004013000003402};
    s.save_data_size = 0x80000;
    s.jump_id = 0x0004000000F1A200;
    s.aci_program_id = 0x0004000000F1A200;
    s.core_version = 2;
    // Only the upper four bits are compared, so 0xA5 must give 0xA. In flag2 below, 0x02 sets bit
    // 1 and leaves bit 0 clear.
    s.flag1 = 0xA5;
    s.flag2 = 0x02;
    s.flag0 = 0x2D;  // system mode 2, affinity 3, ideal processor 1
    s.priority = 0x30;
    s.services = {"APT:U", "", "fs:USER"};
    s.resource_limit_category = 1;
    s.descriptors = {testkit::kernel_version_descriptor(0x022C), testkit::kernel_flags_descriptor(3, true)};
    auto e = orvane_fs::parse_exheader(exheader_with(s));
    ASSERT_TRUE(e) << orvane_fs::to_string(e.error());
    EXPECT_EQ(e->title, "demo");
    EXPECT_TRUE(e->code_compressed);
    EXPECT_TRUE(e->sd_application);
    EXPECT_EQ(e->remaster_version, 3);
    EXPECT_EQ(e->text_address, 0x00100000u);
    EXPECT_EQ(e->text_pages, 2u);
    EXPECT_EQ(e->text_size, 0x1800u);
    EXPECT_EQ(e->stack_size, 0x4000u);
    EXPECT_EQ(e->rodata_address, 0x00102000u);
    EXPECT_EQ(e->rodata_pages, 1u);
    EXPECT_EQ(e->rodata_size, 0x234u);
    EXPECT_EQ(e->data_address, 0x00103000u);
    EXPECT_EQ(e->data_pages, 1u);
    EXPECT_EQ(e->data_size, 0x40u);
    EXPECT_EQ(e->bss_size, 0x1000u);
    EXPECT_EQ(e->dependencies, (std::vector<std::uint64_t>{0x0004013000001302, 0x0004013000003402}));
    EXPECT_EQ(e->save_data_size, 0x80000u);
    EXPECT_EQ(e->jump_id, 0x0004000000F1A200u);
    EXPECT_EQ(e->aci_program_id, 0x0004000000F1A200u);
    EXPECT_EQ(e->core_version, 2u);
    EXPECT_EQ(e->flag1_upper, 0xA);
    EXPECT_FALSE(e->flag2_bit0);
    EXPECT_TRUE(e->flag2_bit1);
    EXPECT_EQ(e->ideal_processor, 1);
    EXPECT_EQ(e->affinity_mask, 3);
    EXPECT_EQ(e->memory_mode, 1);
    EXPECT_EQ(e->priority, 0x30);
    EXPECT_EQ(e->services, (std::vector<std::string>{"APT:U", "fs:USER"}));
    EXPECT_EQ(e->resource_limit_category, 1);
    EXPECT_EQ(e->kernel_version, 0x022C);
    // The descriptor counts memory types from 1 and the parsed field from 0, so the 3 given above
    // reads back as 2.
    EXPECT_EQ(e->memory_type, 2);
    EXPECT_TRUE(e->shared_device_memory);
    // No descriptor above sets a handle table size or enables a call, so these are the defaults:
    // 0x200 handles and an empty mask.
    EXPECT_EQ(e->handle_table_size, 0x200u);
    EXPECT_EQ(e->svc_mask, (std::array<std::uint32_t, 6>{}));
}

TEST(FsContainersExheader, MemoryModeFromSystemMode) {
    // system mode: 0 1 2 3 4 5 6 and above
    const std::uint8_t expected[16] = {0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (unsigned mode = 0; mode < 16; ++mode) {
        testkit::ExheaderSpec s;
        // The low four bits are all set to show that the affinity and processor bits don't leak
        // into the mode. The cases after this loop repeat three modes with those bits clear.
        s.flag0 = static_cast<std::uint8_t>(mode << 4 | 0x0F);
        auto e = orvane_fs::parse_exheader(exheader_with(s));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->memory_mode, expected[mode]) << "system mode " << mode;
    }
    struct Case {
        std::uint8_t byte;
        std::uint8_t mode;
    };
    for (auto c : {Case{0x20, 1}, Case{0x60, 0}, Case{0x10, 0}}) {
        testkit::ExheaderSpec s;
        s.flag0 = c.byte;
        EXPECT_EQ(orvane_fs::parse_exheader(exheader_with(s))->memory_mode, c.mode) << int(c.byte);
    }
}

// Descriptors are applied in list order. Call masks add up, while a later handle table size or
// kernel flags descriptor replaces the earlier one.
TEST(FsContainersExheader, KernelCapabilities) {
    using testkit::unused_descriptor;
    struct Case {
        const char* what;
        std::vector<std::uint32_t> descriptors;
        std::vector<unsigned> calls;  // every enabled call
        std::uint32_t handle_table;
        std::uint8_t memory_type;
        std::uint16_t kernel_version;
    };
    // A call number is 24 × group + bit: group 2 with bits 0 and 1 gives 48 and 49, and group 7
    // with bit 23 gives 191. The handle table size keeps ten bits, so 0x5FF becomes 0x1FF.
    const Case cases[] = {
        {"none", {}, {}, 0x200, 0, 0},
        {"group 2, bits 0 and 1", {testkit::svc_descriptor(2, 0x3)}, {48, 49}, 0x200, 0, 0},
        {"calls only gain",
         {testkit::svc_descriptor(0, 0x800001), testkit::svc_descriptor(0, 0x2), testkit::svc_descriptor(7, 0x800000)},
         {0, 1, 23, 191},
         0x200,
         0,
         0},
        {"handle table 0x180", {testkit::handle_table_descriptor(0x180)}, {}, 0x180, 0, 0},
        {"handle table: later wins, ten bits",
         {testkit::handle_table_descriptor(0x180), 0xFE000000u | 0x5FF},
         {},
         0x1FF,
         0,
         0},
        {"memory type 1", {testkit::kernel_flags_descriptor(1, false)}, {}, 0x200, 0, 0},
        {"memory type 2", {testkit::kernel_flags_descriptor(2, false)}, {}, 0x200, 1, 0},
        {"memory type 3", {testkit::kernel_flags_descriptor(3, false)}, {}, 0x200, 2, 0},
        {"memory type 3 then 1",
         {testkit::kernel_flags_descriptor(3, false), testkit::kernel_flags_descriptor(1, false)},
         {},
         0x200,
         0,
         0},
        {"empty slots and unknown kinds skipped",
         {unused_descriptor, 0xFF800000u, 0xE0000000u, testkit::kernel_version_descriptor(0x022C), unused_descriptor},
         {},
         0x200,
         0,
         0x022C},
    };
    for (const auto& c : cases) {
        testkit::ExheaderSpec s;
        s.descriptors = c.descriptors;
        auto e = orvane_fs::parse_exheader(exheader_with(s));
        ASSERT_TRUE(e) << c.what;
        std::vector<unsigned> enabled;
        // Walks the full range, 8 groups of 24 calls, so a call enabled by mistake fails the
        // comparison as surely as a missing one.
        for (unsigned call = 0; call < 192; ++call)
            if (e->svc_enabled(call)) enabled.push_back(call);
        EXPECT_EQ(enabled, c.calls) << c.what;
        EXPECT_EQ(e->handle_table_size, c.handle_table) << c.what;
        EXPECT_EQ(e->memory_type, c.memory_type) << c.what;
        EXPECT_EQ(e->kernel_version, c.kernel_version) << c.what;
    }
    testkit::ExheaderSpec all;
    all.descriptors = testkit::all_svc_descriptors();
    auto e = orvane_fs::parse_exheader(exheader_with(all));
    // 192 calls fill six 32-bit words exactly, so with every group enabled no bit may stay clear.
    EXPECT_EQ(e->svc_mask, (std::array<std::uint32_t, 6>{~0u, ~0u, ~0u, ~0u, ~0u, ~0u}));
    testkit::ExheaderSpec shared;
    shared.descriptors = {testkit::kernel_flags_descriptor(1, true)};
    EXPECT_TRUE(orvane_fs::parse_exheader(exheader_with(shared))->shared_device_memory);
}

TEST(FsContainersExheader, ServiceSlots) {
    Bytes data = exheader_with({});
    // The arrays have nine chars to hold the literal's closing zero, but only eight are copied.
    // "abcdefgh" therefore fills its slot with no terminator and must not run on into the next
    // one.
    const char slots[3][9] = {"abcdefg", "abcdefgh", ""};
    for (int i = 0; i < 3; ++i)
        testkit::put_bytes(data, 0x250 + 8 * i, std::span(reinterpret_cast<const std::uint8_t*>(slots[i]), 8));
    // Index 33 puts this slot at 0x358, the last of 34. It must be found although the slots before
    // it are empty.
    testkit::put_text(data, 0x250 + 8 * 33, "last", 8);
    auto e = orvane_fs::parse_exheader(data);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->services, (std::vector<std::string>{"abcdefg", "abcdefgh", "last"}));
}

TEST(FsContainersExheader, ShortData) {
    Bytes data = exheader_with({});
    struct Case {
        std::size_t length;
        FsError error;
    };
    // The parser opens the part from 0x200 before it reads anything else, so even empty input
    // reports 0x200 rather than 0. Once that part exists, sizes count from its start: a cut at
    // 0x257 leaves 0x57 bytes, too few for the eight-byte slot at 0x250.
    const Case cases[] = {
        {0x000, past_end(0x200, 0)},
        {0x1FF, past_end(0x200, 0x1FF)},
        {0x200, past_end(0x20C, 0)},
        {0x20D, past_end(0x20D, 0xD)},
        {0x20E, past_end(0x20E, 0xE)},
        {0x257, past_end(0x250, 0x57)},
        {0x35F, past_end(0x358, 0x15F)},  // the last service slot
        {0x36F, past_end(0x370, 0x16F)},
        {0x373, past_end(0x370, 0x173)},
        {0x3DF, past_end(0x3DC, 0x1DF)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(orvane_fs::parse_exheader(testkit::cut_short(data, c.length))), c.error)
            << std::hex << c.length;
    // The last descriptor takes four bytes at 0x3DC, which makes 0x3E0 the shortest length
    // accepted.
    EXPECT_TRUE(orvane_fs::parse_exheader(testkit::cut_short(data, 0x3E0)));
}

TEST(FsContainersExefs, EntriesAndSkippedSlots) {
    Bytes header = testkit::build_exefs({{".code", Bytes(0x10, 1)}, {"icon", Bytes(0x20, 2)}});
    // Slot 2: an empty name with a size is kept; slot 3: all zero, skipped.
    testkit::put_u32le(header, 0x20 + 8, 0x400);
    // An entry has its offset at byte 8 and its size at byte 12. This size alone, with no name, is
    // enough to keep the slot.
    testkit::put_u32le(header, 0x20 + 12, 4);
    // Hashes are stored in reverse, 0x20 bytes each: slot 0 has the last one at 0x1E0 and slot 2
    // the one at 0x1A0.
    header[0x1E0 - 0x20 * 2] = 0x5A;
    header[0x1E0] = 0xC0;  // hash of .code
    auto entries = orvane_fs::parse_exefs_header(header);
    ASSERT_TRUE(entries) << orvane_fs::to_string(entries.error());
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, ".code");
    EXPECT_EQ((*entries)[0].offset, 0u);
    EXPECT_EQ((*entries)[0].size, 0x10u);
    EXPECT_EQ((*entries)[0].hash[0], 0xC0);
    EXPECT_EQ((*entries)[1].name, "icon");
    // The builder starts each file on a 0x200 boundary, so icon doesn't follow directly after the
    // 0x10 bytes of .code.
    EXPECT_EQ((*entries)[1].offset, 0x200u);
    EXPECT_EQ((*entries)[2].name, "");
    EXPECT_EQ((*entries)[2].size, 4u);
    EXPECT_EQ((*entries)[2].offset, 0x400u);
    EXPECT_EQ((*entries)[2].hash[0], 0x5A);
}

// Compares a header with one entry to a blank one, because the length needed depends on the
// content. The ten slots end at 0xA0, which is enough when all are blank, but a used first slot
// needs its hash at 0x1E0 and so the full 0x200 bytes.
TEST(FsContainersExefs, ShortData) {
    const Bytes full = testkit::build_exefs({{".code", Bytes(0x10, 1)}});
    const Bytes blank(0x200, 0);
    struct Case {
        const Bytes* header;
        std::size_t length;
        // Empty means the parse must succeed, and only then is the entry count compared.
        std::optional<FsError> error;
        std::size_t entries;
    };
    const Case cases[] = {
        {&full, 0x07, past_end(0x00, 0x07), 0},
        {&full, 0x0B, past_end(0x08, 0x0B), 0},
        {&full, 0x0F, past_end(0x0C, 0x0F), 0},
        // .code's hash is read before the next entry.
        {&full, 0x17, past_end(0x1E0, 0x17), 0},
        {&full, 0x1FF, past_end(0x1E0, 0x1FF), 0},
        {&full, 0x200, std::nullopt, 1},
        // All-zero slots are skipped without their hashes.
        {&blank, 0x17, past_end(0x10, 0x17), 0},
        {&blank, 0x9F, past_end(0x9C, 0x9F), 0},
        {&blank, 0xA0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto r = orvane_fs::parse_exefs_header(testkit::cut_short(*c.header, c.length));
        if (c.error) {
            EXPECT_EQ(error_of(r), *c.error) << std::hex << c.length;
        } else {
            ASSERT_TRUE(r) << std::hex << c.length;
            EXPECT_EQ(r->size(), c.entries);
        }
    }
}

}  // namespace
