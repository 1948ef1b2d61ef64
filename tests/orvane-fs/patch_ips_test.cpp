/*
 * Runs IPS patches, in the classic form with 24-bit offsets and in the 32-bit form, through
 * apply_ips and compares the whole output or the error. Most patches come from a builder that
 * chains records, runs and raw bytes and closes with an end marker, or without one for broken
 * input. One patch is spelled out byte by byte as a check on the builder itself. Expected outputs
 * are made by plain vector edits, independent of the patcher.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fs_test_util.h"
#include "orvane_fs/patch.h"
#include "testkit/patch_builder.h"

namespace {

using orvane_fs::apply_ips;
using orvane_fs::FsError;
using testkit::Bytes;
using testkit::IpsBuilder;
using testkit::IpsForm;

// The step 7 is odd, so values repeat only after 256 bytes. The files here are shorter, and a byte
// that lands in the wrong place shows up.
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

// Writes over a copy of base and returns it. The copy grows when needed and never shrinks: four
// bytes at 0x7E turn 0x80 bytes into 0x82.
Bytes with(Bytes base, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    if (base.size() < at + bytes.size()) base.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), base.begin() + static_cast<std::ptrdiff_t>(at));
    return base;
}

FsError malformed(std::string_view why) { return FsError{FsError::MalformedPatch{why}}; }

TEST(PatchIps, Applies) {
    const Bytes file = counting(0x80);
    const Bytes abcd = testkit::to_bytes("ABCD");
    const Bytes file20 = counting(0x20);

    // The bytes from 0x80 to 0x100 belong to neither file nor record and must come out as zeros.
    Bytes grown = file;
    grown.resize(0x104, 0);
    std::copy(abcd.begin(), abcd.end(), grown.begin() + 0x100);

    Bytes filled = file;
    std::fill_n(filled.begin() + 0x10, 0x20, 0xEE);

    // The added 16 bytes take the run's fill value, as the run starts exactly at the file's end
    // and leaves no gap.
    Bytes run_grows = file;
    run_grows.resize(0x90, 0x5A);

    struct Case {
        const char* name;
        Bytes file;
        Bytes patch;
        Bytes expected;
    };
    // Records are applied in order, so "xy" at 2 replaces "CD". A truncation needs three bytes
    // after the end marker, which is why two stray ones are ignored, and it can only shorten:
    // 0x100 leaves a file of 0x20 alone. In the 32-bit form the trailing length has no effect.
    const Case cases[] = {
        {"no records", file, IpsBuilder().finish(), file},
        {"record inside the file", file, IpsBuilder().record(0x7C, abcd).finish(),
         with(file, 0x7C, {'A', 'B', 'C', 'D'})},
        {"record past the end fills the gap with zeros", file, IpsBuilder().record(0x100, abcd).finish(), grown},
        {"record straddling the end", file, IpsBuilder().record(0x7E, abcd).finish(),
         with(file, 0x7E, {'A', 'B', 'C', 'D'})},
        {"run inside the file", file, IpsBuilder().run(0x10, 0x20, 0xEE).finish(), filled},
        {"run past the end", file, IpsBuilder().run(0x80, 0x10, 0x5A).finish(), run_grows},
        {"empty run changes nothing", file, IpsBuilder().run(0x200, 0, 1).finish(),
         [&] {
             // The run writes no byte, yet the expected output reaches its offset: the file goes
             // from 0x80 to 0x200 with zeros.
             Bytes b = file;
             b.resize(0x200, 0);
             return b;
         }()},
        {"later records write over earlier ones", file,
         IpsBuilder().record(0, abcd).record(2, testkit::to_bytes("xy")).finish(), with(file, 0, {'A', 'B', 'x', 'y'})},
        {"truncation to a shorter length", file20, IpsBuilder().finish(0x10), Bytes(file20.begin(), file20.begin() + 0x10)},
        {"truncation to the same length", file20, IpsBuilder().finish(0x20), file20},
        {"truncation beyond the output is ignored", file20, IpsBuilder().finish(0x100), file20},
        {"truncation after a record that grew the file", file20, IpsBuilder().record(0x30, abcd).finish(0x31),
         [&] {
             // Truncation comes last. The record first extends the output to 0x34, then the cut at
             // 0x31 keeps the zero gap and only the "A".
             Bytes b = file20;
             b.resize(0x30, 0);
             b.push_back('A');
             return b;
         }()},
        {"two stray bytes after EOF are not a truncation", file20,
         IpsBuilder().raw(testkit::to_bytes("EOF")).raw(Bytes{0, 0}).unfinished(), file20},
        {"empty file", {}, IpsBuilder().record(1, abcd).finish(), Bytes{0, 'A', 'B', 'C', 'D'}},
        {"ips32 record above 24 bits", Bytes(4),
         IpsBuilder(IpsForm::ips32).record(0x01000000, testkit::to_bytes("z")).finish(),
         [] {
             // The offset is one more than 24 bits can hold, so the output has 0x01000001 bytes.
             Bytes b(0x01000001, 0);
             b.back() = 'z';
             return b;
         }()},
        {"ips32 ends at EEOF and has no truncation", file20, IpsBuilder(IpsForm::ips32).finish(0x10), file20},
        {"classic EOF-like offset 0x454F45 is a record", Bytes{},
         IpsBuilder().record(0x454F45, testkit::to_bytes("q")).finish(),
         [] {
             // The end marker "EOF" reads as 0x454F46, so this is the offset just below it.
             // Matching only part of the marker would end the patch too early.
             Bytes b(0x454F46, 0);
             b.back() = 'q';
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = apply_ips(c.patch, c.file);
        ASSERT_TRUE(out.has_value()) << orvane_fs::to_string(out.error());
        EXPECT_EQ(out->size(), c.expected.size());
        // Compared as a bool, so a mismatch in a multi-megabyte output does not print its
        // contents.
        EXPECT_TRUE(*out == c.expected);
    }
}

TEST(PatchIps, SpecificByteLayout) {
    // Written out by hand so the builder and the applier cannot share a mistake.
    const Bytes patch = {'P', 'A', 'T', 'C', 'H', 0x00, 0x01, 0x00, 0x00, 0x04, 'A',  'B', 'C',
                         'D', 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x77, 'E', 'O', 'F'};
    // Numbers are stored high byte first. The first record is offset 0x100, size 4, "ABCD". The
    // second is offset 2 with size 0, which marks a run: count 3, fill 0x77.
    auto out = apply_ips(patch, Bytes(0x80, 0x11));
    ASSERT_TRUE(out.has_value());
    // Must stop on a wrong size, since the checks below index up to 0x103.
    ASSERT_EQ(out->size(), 0x104u);
    for (std::size_t i = 0; i < 0x80; ++i) EXPECT_EQ((*out)[i], i == 2 || i == 3 || i == 4 ? 0x77 : 0x11) << i;
    for (std::size_t i = 0x80; i < 0x100; ++i) ASSERT_EQ((*out)[i], 0) << i;
    EXPECT_EQ((*out)[0x100], 'A');
    EXPECT_EQ((*out)[0x103], 'D');
}

TEST(PatchIps, Refused) {
    const Bytes small(16, 0xAB);
    // Has the 32-bit magic but the classic end marker, three bytes where an offset needs four.
    const Bytes eof_as_offset = IpsBuilder(IpsForm::ips32).raw(testkit::to_bytes("EOF")).unfinished();
    struct Case {
        const char* name;
        Bytes file;
        Bytes patch;
        FsError error;
    };
    // The cut cases stop one field later each time. {0, 0, 1, 0} is offset 1 and half a size; two
    // more zeros give size 0 and half a run count; a 4 after that completes the count but leaves
    // no fill byte. The memory limit applies to where a record ends: two bytes at 2^30 - 1 end at
    // 2^30 + 1, one byte over.
    const Case cases[] = {
        {"empty patch", small, {}, malformed(orvane_fs::reason::not_ips)},
        {"four bytes", small, testkit::to_bytes("PATC"), malformed(orvane_fs::reason::not_ips)},
        {"other magic", small, testkit::to_bytes("PATCXEOF"), malformed(orvane_fs::reason::not_ips)},
        {"lower-case magic", small, testkit::to_bytes("patchEOF"), malformed(orvane_fs::reason::not_ips)},
        {"magic alone", small, testkit::to_bytes("PATCH"), malformed(orvane_fs::reason::patch_cut_short)},
        {"no end marker", small, IpsBuilder().record(0, testkit::to_bytes("x")).unfinished(),
         malformed(orvane_fs::reason::patch_cut_short)},
        {"size cut short", small, IpsBuilder().raw(Bytes{0, 0, 1, 0}).unfinished(),
         malformed(orvane_fs::reason::patch_cut_short)},
        {"run count cut short", small, IpsBuilder().raw(Bytes{0, 0, 1, 0, 0, 0}).unfinished(),
         malformed(orvane_fs::reason::patch_cut_short)},
        {"run fill byte missing", small, IpsBuilder().raw(Bytes{0, 0, 1, 0, 0, 0, 4}).unfinished(),
         malformed(orvane_fs::reason::patch_cut_short)},
        {"data cut short", small, IpsBuilder().raw(Bytes{0, 0, 1, 0, 8, 'a', 'b'}).unfinished(),
         malformed(orvane_fs::reason::patch_cut_short)},
        // In the 32-bit form "EOF" is the first three bytes of an offset.
        {"ips32 EOF is not an end", small, eof_as_offset, malformed(orvane_fs::reason::patch_cut_short)},
        {"ips32 EOF read as offset 0x454F4600", small,
         IpsBuilder(IpsForm::ips32).raw(testkit::to_bytes("EOF")).raw(Bytes{0, 0, 1, 'x'}).finish(),
         malformed(orvane_fs::reason::patch_too_much_memory)},
        {"ips32 record at 0x7FFFFFF0", small, IpsBuilder(IpsForm::ips32).record(0x7FFFFFF0, small).finish(),
         malformed(orvane_fs::reason::patch_too_much_memory)},
        {"ips32 run at 0xFFFFFF00", small, IpsBuilder(IpsForm::ips32).run(0xFFFFFF00, 0xFFFF, 1).finish(),
         malformed(orvane_fs::reason::patch_too_much_memory)},
        {"ips32 record just past 1 GiB", small,
         IpsBuilder(IpsForm::ips32).record((1u << 30) - 1, testkit::to_bytes("ab")).finish(),
         malformed(orvane_fs::reason::patch_too_much_memory)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orvane_fs::to_string(fs_test::error_of(apply_ips(c.patch, c.file))), orvane_fs::to_string(c.error));
    }
    // The table compares one generated message with another, so only this line notices a change in
    // the wording.
    EXPECT_EQ(orvane_fs::to_string(malformed(orvane_fs::reason::patch_too_much_memory)),
              "malformed patch: the patch asks for too much memory");
}

}  // namespace
