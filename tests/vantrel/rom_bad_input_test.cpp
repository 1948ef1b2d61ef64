// Damaged dumps: every prefix, and sizes that ask for far more than the file
// holds, give a Dump or an error text and never a large allocation.
#include <gtest/gtest.h>

#include <unistd.h>

#include "dump_fixture.h"
#include "vantrel/rom.h"

namespace {

using testkit::Bytes;
using vantrel_test::game_ncch;

// Opens the dump cut to every length from its whole size down to 0, by
// truncating one file in place.
void open_every_prefix(const Bytes& bytes, const char* what) {
    testkit::TempDir dir;
    auto path = vantrel_test::write_file(dir, "dump.bin", bytes);
    std::size_t opened = 0;
    // The test compares before it decrements, so the body sees n from bytes.size() down to 0 and
    // the loop ends without using the wrapped value.
    for (std::size_t n = bytes.size() + 1; n-- > 0;) {
        // Lengths only shrink, so the bytes that remain are still the original ones and the file
        // needs no rewriting.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(n)), 0);
        auto dump = vantrel::open_dump(path);
        if (dump) {
            ++opened;
            // What opened must still read within the file or fail cleanly.
            auto code = vantrel::read_module_code(*dump);
            if (!code) {
                EXPECT_EQ(code.error().message, vantrel::short_read_text) << what << " " << n;
            }
        } else {
            EXPECT_FALSE(dump.error().message.empty());
        }
    }
    EXPECT_GT(opened, 0u) << what;  // at least the whole dump opens
}

TEST(VantrelDumpBadInput, EveryPrefixOpensOrFails) {
    // The same NCCH goes in bare and inside both containers, so the cuts fall in the wrapper's
    // headers as well as in the executable.
    auto ncch = testkit::build_ncch(game_ncch()).bytes;
    testkit::NcsdSpec ncsd;
    ncsd.partitions[0] = ncch;
    testkit::CiaSpec cia;
    cia.contents = {{.id = 0, .index = 0, .type = 0, .data = ncch}};
    open_every_prefix(ncch, "ncch");
    open_every_prefix(testkit::build_ncsd(ncsd).bytes, "ncsd");
    open_every_prefix(testkit::build_cia(cia).bytes, "cia");
}

TEST(VantrelDumpBadInput, HugeSizesFailWithoutAllocating) {
    auto ncch = testkit::build_ncch(game_ncch());
    testkit::CiaSpec cia_spec;
    // The small content comes before the executable, so finding the executable means stepping over
    // a size taken from record 0. The content size cases damage that record.
    cia_spec.contents = {{.id = 1, .index = 1, .type = 0, .data = Bytes(0x40, 0)},
                         {.id = 0, .index = 0, .type = 0, .data = ncch.bytes}};
    auto cia = testkit::build_cia(cia_spec);

    struct Case {
        const char* what;
        Bytes dump;
        std::string text;  // empty: opens without its RomFS
    };
    auto damaged = [](Bytes bytes, auto change) {
        // The bytes arrive by value, so each case damages its own copy of the good dump.
        change(bytes);
        return bytes;
    };
    const Case cases[] = {
        {"tmd size", damaged(cia.bytes, [](Bytes& b) { testkit::put_u32le(b, 0x10, 0xFFFFFFFF); }),
         "failed to fill whole buffer"},
        {"certificate size", damaged(cia.bytes, [](Bytes& b) { testkit::put_u32le(b, 0x08, 0xFFFFFFFF); }),
         "failed to fill whole buffer"},
        {"content size", damaged(cia.bytes, [&](Bytes& b) {
             testkit::put_u64be(b, cia.record_offsets[0] + 8, 0xFFFFFFFF);
         }), "failed to fill whole buffer"},
        {"content size wraps", damaged(cia.bytes, [&](Bytes& b) {
             // Rounded up to 64 in 64-bit arithmetic this size would wrap to 0 and seem to take no
             // room, yet the case must end as a short read.
             testkit::put_u64be(b, cia.record_offsets[0] + 8, 0xFFFFFFFFFFFFFFF0);
         }), "failed to fill whole buffer"},
        {"content count", damaged(cia.bytes, [&](Bytes& b) {
             // Claims 65535 contents where the TMD has records for two. The dump must still open,
             // since the executable's record is among the real ones.
             testkit::put_u16be(b, cia.tmd_header_offset + 0x9E, 0xFFFF);
         }), ""},
        {"tmd cut", damaged(cia.bytes, [](Bytes& b) { testkit::put_u32le(b, 0x10, 0x100); }),
         "the .cia's TMD is cut short"},
        {"tmd without records", damaged(cia.bytes, [&](Bytes& b) {
             // The count is the two bytes at 0x9E, so a TMD ending at 0xA0 holds the count but not
             // one record.
             testkit::put_u32le(b, 0x10, static_cast<std::uint32_t>(cia.tmd_header_offset - cia.tmd_offset + 0xA0));
         }), "the .cia's TMD is cut short"},
        {"dir table size", damaged(ncch.bytes, [&](Bytes& b) { testkit::put_u32le(b, ncch.level3_offset + 0x10, 0xFFFFFFFF); }),
         ""},
        {"file table size", damaged(ncch.bytes, [&](Bytes& b) { testkit::put_u32le(b, ncch.level3_offset + 0x20, 0xFFFFFFFF); }),
         ""},
        {"master hash size", damaged(ncch.bytes, [&](Bytes& b) { testkit::put_u32le(b, ncch.romfs_offset + 0x08, 0xFFFFFFFF); }),
         ""},
        {"partition offset", damaged(ncch.bytes, [](Bytes& b) { testkit::put_u32le(b, 0x1A0, 0xFFFFFFFF); }),
         "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        auto dump = vantrel_test::open_bytes(c.dump);
        if (c.text.empty()) {
            ASSERT_TRUE(dump) << c.what << ": " << dump.error().message;
            // Damaged RomFS tables leave the RomFS absent without failing the open. The content
            // count case does not touch the RomFS, so it is exempt and may keep it.
            EXPECT_FALSE(dump->romfs && std::string(c.what) != "content count") << c.what;
        } else {
            EXPECT_EQ(vantrel_test::error_text(dump), c.text) << c.what;
        }
    }
}

TEST(VantrelDumpBadInput, CodeSizePastTheFileFailsOnRead) {
    auto built = testkit::build_ncch(game_ncch());
    auto bytes = built.bytes;
    // The ".code" entry is the second ExeFS header; its size is at +12.
    testkit::put_u32le(bytes, built.exefs_offset + 16 + 12, 0xFFFFFFFF);
    // Opening succeeds because it takes the size from the header without reading that far; the
    // failure comes with the first read of the code.
    auto dump = vantrel_test::open_bytes(bytes);
    ASSERT_TRUE(dump) << dump.error().message;
    EXPECT_EQ(vantrel::read_module_code(*dump).error().message, vantrel::short_read_text);
}

}  // namespace
