/*
 * Checks BPS patching from the bottom up: the checksum first, then the variable-length numbers,
 * then whole patches that apply or are refused. The test kit's builder turns a source, a target
 * and a list of actions into patch bytes, and options or raw actions let a case break one part of
 * it. apply_bps takes those bytes and the source and gives the output or an FsError. The refusal
 * table also pins which check answers first when a patch is wrong in more than one way.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fs_test_util.h"
#include "orvane_fs/patch.h"
#include "testkit/patch_builder.h"

namespace {

using orvane_fs::apply_bps;
using orvane_fs::FsError;
using testkit::Bytes;
using testkit::BpsRaw;
using testkit::BpsSourceCopy;
using testkit::BpsSourceRead;
using testkit::BpsTargetCopy;
using testkit::BpsTargetRead;

FsError malformed(std::string_view why) { return FsError{FsError::MalformedPatch{why}}; }
// Carries no reason text; a source of another size and one with another checksum both give this
// error.
const FsError other_version{FsError::PatchForOtherVersion{}};

Bytes text(std::string_view s) { return testkit::to_bytes(s); }

// The 3 MiB input is compared with a separate reference routine, so a fault that shows only on
// long input is caught as well as one in the short known answer. Empty input gives 0.
TEST(PatchCrc, StandardCheckValueAndLongInput) {
    EXPECT_EQ(orvane_fs::crc32(text("123456789")), 0xCBF43926u);
    EXPECT_EQ(orvane_fs::crc32({}), 0u);
    Bytes big(3 << 20);
    std::uint32_t x = 1;
    for (auto& b : big) {
        // Unsigned arithmetic wraps, so the sequence is the same on each run. The top byte is
        // taken because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    EXPECT_EQ(orvane_fs::crc32(big), testkit::reference_crc32(big));
}

TEST(PatchBpsNumber, Reads) {
    struct Case {
        Bytes bytes;
        std::uint64_t value;
        std::uint64_t consumed;
    };
    // A byte holds seven bits, lowest group first, and its high bit marks the end. Each further
    // group also adds an implicit one at its own place, so no value has two spellings: {0x00,
    // 0x80} is 0 + 128 + 0 = 128, {0x7F, 0x80} is 127 + 128 = 255, and {0x00, 0x81} is 0 + 128 + 1
    // * 128 = 256.
    const Case cases[] = {
        {{0x80}, 0, 1},
        {{0x81}, 1, 1},
        {{0xFF}, 127, 1},
        {{0x00, 0x80}, 128, 2},
        {{0x7F, 0x80}, 255, 2},
        {{0x00, 0x81}, 256, 2},
        {{0x81, 0x55}, 1, 1},  // stops at the end bit; what follows stays
    };
    for (const auto& c : cases) {
        orvane_fs::BpsCursor cursor{c.bytes};
        auto v = orvane_fs::read_bps_number(cursor);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, c.value);
        EXPECT_EQ(cursor.position, c.consumed);
    }
}

TEST(PatchBpsNumber, RoundTripsTheWholeRange) {
    // The values sit where the length changes: 127 is the last one-byte number, 16511 = 127 + 128
    // + 127 * 128 the last two-byte one. The top values fill all 64 bits.
    for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{16511},
                                std::uint64_t{16512}, std::uint64_t{1} << 32, std::uint64_t{1} << 63,
                                UINT64_MAX - 1, UINT64_MAX}) {
        Bytes b;
        testkit::put_bps_number(b, value);
        orvane_fs::BpsCursor cursor{b};
        auto v = orvane_fs::read_bps_number(cursor);
        ASSERT_TRUE(v.has_value()) << value;
        EXPECT_EQ(*v, value);
        EXPECT_EQ(cursor.position, b.size());
    }
}

TEST(PatchBpsNumber, CutShortOrTooBig) {
    Bytes too_big;
    // UINT64_MAX takes ten bytes. Clearing the end bit of the tenth and adding an eleventh brings
    // in an implicit one worth 2^70, which no 64-bit value can hold.
    testkit::put_bps_number(too_big, UINT64_MAX);
    too_big.back() = 0x01;  // one more group instead of the end
    too_big.push_back(0x80);
    // The first three inputs stop before an end bit. The runs of 11 and 12 bytes have no end bit
    // either and go beyond 64 bits. Both kinds give the same error.
    const Bytes cases[] = {{}, {0x00}, {0x7F, 0x7F}, Bytes(11, 0x7F), Bytes(12, 0x00), too_big};
    for (const auto& bytes : cases) {
        orvane_fs::BpsCursor cursor{bytes};
        EXPECT_EQ(fs_test::error_of(orvane_fs::read_bps_number(cursor)), malformed(orvane_fs::reason::patch_cut_short));
    }
}

TEST(PatchBps, Applies) {
    const Bytes source = text("0123456789abcdef");
    struct Case {
        const char* name;
        std::vector<testkit::BpsAction> actions;
        Bytes target;
        testkit::BpsOptions options = {};
    };
    // Source reads take their position from the output's length: after "XY" it is 2, so three
    // bytes give "234". Copies keep one running offset for the source and one for the target, and
    // each copy moves its offset before and during the copy: +10 reads "ab" and leaves 12, then
    // -12 returns to 0. Target copies must go byte by byte, since with "A" written and offset 0
    // the later bytes come from those the same copy has just added.
    const Case cases[] = {
        {"source read", {BpsSourceRead{16}}, source},
        {"target read", {BpsTargetRead{text("hello")}}, text("hello")},
        {"source read continues at the output's length",
         {BpsTargetRead{text("XY")}, BpsSourceRead{3}}, text("XY234")},
        {"source copy forwards then backwards",
         {BpsSourceCopy{2, 10}, BpsSourceCopy{3, -12}}, text("ab012")},
        {"source offset persists after a copy",
         {BpsSourceCopy{2, 4}, BpsSourceCopy{2, 0}, BpsSourceCopy{1, 1}}, text("45679")},
        {"target copy repeats what it just wrote",
         {BpsTargetRead{text("A")}, BpsTargetCopy{5, 0}}, text("AAAAAA")},
        {"target copy a byte below the output's end repeats that byte",
         {BpsTargetRead{text("AB")}, BpsTargetCopy{4, 1}}, text("ABBBBB")},
        {"target offset persists and moves backwards",
         {BpsTargetRead{text("abc")}, BpsTargetCopy{2, 1}, BpsTargetCopy{1, -3}}, text("abcbca")},
        {"metadata is skipped", {BpsSourceRead{4}}, text("0123"), {.metadata = text("<xml>made by hand</xml>")}},
        {"empty target", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes patch = testkit::build_bps(source, c.target, c.actions, c.options);
        auto out = apply_bps(patch, source);
        // Must stop the test here, as the next line reads the output.
        ASSERT_TRUE(out.has_value()) << orvane_fs::to_string(out.error());
        EXPECT_EQ(std::string(out->begin(), out->end()), std::string(c.target.begin(), c.target.end()));
    }
}

TEST(PatchBps, Refused) {
    const Bytes source = text("0123456789abcdef");
    const Bytes target = text("ABBBBB");
    const Bytes good = testkit::build_bps(source, target, {BpsTargetRead{text("AB")}, BpsTargetCopy{4, 1}});
    // Byte 6 lies after the magic and the two one-byte sizes. The stored checksum is not renewed,
    // so it no longer matches the patch.
    Bytes flipped = good;
    flipped[6] ^= 0x01;
    // This change breaks the checksum too, yet the expected answer is the magic's, so the magic
    // has to be tested first.
    Bytes bad_magic = good;
    bad_magic[3] = '2';

    // A number that never ends: reading any action would fail, so the answer
    // shows which check ran first.
    const std::vector<testkit::BpsAction> garbage = {BpsRaw{Bytes(8, 0x00)}};
    // An action word is the length minus one, shifted over two bits that choose the action: 9 * 4
    // + 1 = 37. Its case supplies only three data bytes, but twelve checksum bytes follow, so the
    // read fails only if the reader stops where the actions end.
    Bytes action_word;
    testkit::put_bps_number(action_word, (10 - 1) << 2 | 1);  // target read of 10 bytes

    // "BPS1", sizes 16 and 6 and a metadata size of 100 with no metadata.
    Bytes metadata_too_long = text("BPS1");
    for (std::uint64_t n : {16, 6, 100}) testkit::put_bps_number(metadata_too_long, n);
    // The footer is written low byte first: source checksum, target checksum, then the patch's
    // own.
    for (std::uint32_t crc : {testkit::reference_crc32(source), testkit::reference_crc32(target)})
        for (int i = 0; i < 4; ++i) metadata_too_long.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    // Taken over everything before it, so it must come after the other two. A wrong value would
    // end in the damage error before the metadata size is looked at.
    const std::uint32_t own = testkit::reference_crc32(metadata_too_long);
    for (int i = 0; i < 4; ++i) metadata_too_long.push_back(static_cast<std::uint8_t>(own >> (8 * i)));

    struct Case {
        const char* name;
        Bytes patch;
        Bytes source;
        FsError error;
    };
    // Cases with unreadable actions prove that the source and the target size are checked before
    // any action runs. Some numbers at the limits: a copy of 4 from 13 ends at 17, one past the
    // 16-byte source; 0x82 is a one-byte source copy whose offset is missing; a target copy from 2
    // starts at the output's end, where nothing is written yet. "AB" copied from 0 gives "ABABAB",
    // as long as the target, so only the checksum tells them apart.
    const Case cases[] = {
        {"shorter than 16 bytes", Bytes(good.begin(), good.begin() + 15), source, malformed(orvane_fs::reason::not_bps)},
        {"other magic", bad_magic, source, malformed(orvane_fs::reason::not_bps)},
        {"a flipped byte", flipped, source, malformed(orvane_fs::reason::bps_damaged)},
        {"another source, before any action", testkit::build_bps(text("another file"), target, garbage), source,
         other_version},
        {"source size differs", testkit::build_bps(source, target, garbage, {.source_size = 15}), source,
         other_version},
        {"target size of 2^40", testkit::build_bps(source, target, garbage, {.target_size = std::uint64_t{1} << 40}),
         source, malformed(orvane_fs::reason::patch_too_much_memory)},
        {"target size just past 1 GiB",
         testkit::build_bps(source, target, {BpsSourceRead{16}}, {.target_size = (std::uint64_t{1} << 30) + 1}), source,
         malformed(orvane_fs::reason::patch_too_much_memory)},
        {"metadata longer than the patch", metadata_too_long, source, malformed(orvane_fs::reason::patch_cut_short)},
        {"source read past the source", testkit::build_bps(source, target, {BpsSourceRead{17}}), source,
         malformed(orvane_fs::reason::patch_cut_short)},
        {"target read past the action area",
         testkit::build_bps(source, target, {BpsRaw{action_word}, BpsRaw{text("abc")}}), source,
         malformed(orvane_fs::reason::patch_cut_short)},
        {"source copy below zero", testkit::build_bps(source, target, {BpsSourceCopy{1, -1}}), source,
         malformed(orvane_fs::reason::patch_cut_short)},
        {"source copy past the source", testkit::build_bps(source, target, {BpsSourceCopy{4, 13}}), source,
         malformed(orvane_fs::reason::patch_cut_short)},
        {"target copy at the output's length",
         testkit::build_bps(source, target, {BpsTargetRead{text("AB")}, BpsTargetCopy{4, 2}}), source,
         malformed(orvane_fs::reason::patch_cut_short)},
        {"target copy into an empty output", testkit::build_bps(source, target, {BpsTargetCopy{1, 0}}), source,
         malformed(orvane_fs::reason::patch_cut_short)},
        {"target copy below zero",
         testkit::build_bps(source, target, {BpsTargetRead{text("AB")}, BpsTargetCopy{1, -1}}), source,
         malformed(orvane_fs::reason::patch_cut_short)},
        {"action word cut short", testkit::build_bps(source, target, {BpsRaw{Bytes{0x00}}}), source,
         malformed(orvane_fs::reason::patch_cut_short)},
        {"copy offset cut short", testkit::build_bps(source, target, {BpsRaw{Bytes{0x82}}}), source,
         malformed(orvane_fs::reason::patch_cut_short)},
        {"output shorter than the target", testkit::build_bps(source, target, {BpsTargetRead{text("AB")}}), source,
         malformed(orvane_fs::reason::bps_wrong_target)},
        {"output other than the target",
         testkit::build_bps(source, target, {BpsTargetRead{text("AB")}, BpsTargetCopy{4, 0}}), source,
         malformed(orvane_fs::reason::bps_wrong_target)},
        {"output longer than the target size", testkit::build_bps(source, target, {BpsSourceRead{16}}), source,
         malformed(orvane_fs::reason::bps_wrong_target)},
        {"a huge target copy stops at the target size",
         testkit::build_bps(source, target, {BpsTargetRead{text("A")}, BpsTargetCopy{std::uint64_t{1} << 60, 0}}),
         source, malformed(orvane_fs::reason::bps_wrong_target)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as text, so a failure shows both messages in words.
        EXPECT_EQ(orvane_fs::to_string(fs_test::error_of(apply_bps(c.patch, c.source))), orvane_fs::to_string(c.error));
    }
}

TEST(PatchBps, MessagesAsThePlayerReadsThem) {
    const Bytes source = text("abc");
    // Both sources are three bytes long, so the checksum alone tells them apart.
    const Bytes patch = testkit::build_bps(text("xyz"), source, {BpsSourceRead{3}});
    EXPECT_EQ(orvane_fs::to_string(fs_test::error_of(apply_bps(patch, source))),
              "the patch is for another version of the file");
    Bytes damaged = testkit::build_bps(source, source, {BpsSourceRead{3}});
    // The footer is twelve bytes, so this is the last action byte. The changed action would also
    // read past the source, but the damage is reported because the checksum is tested before
    // actions run.
    damaged[damaged.size() - 13] ^= 0x40;
    EXPECT_EQ(orvane_fs::to_string(fs_test::error_of(apply_bps(damaged, source))),
              "malformed patch: the BPS patch is damaged");
    const Bytes at_end = testkit::build_bps(source, text("ABBBBB"), {BpsTargetRead{text("AB")}, BpsTargetCopy{4, 2}});
    EXPECT_EQ(orvane_fs::to_string(fs_test::error_of(apply_bps(at_end, source))),
              "malformed patch: the patch is cut short");
}

}  // namespace
