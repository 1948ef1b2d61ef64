/*
 * Pins down the text helpers with exact inputs and outputs: lossy UTF-8 and UTF-16 conversion,
 * white space, number parsing and formatting, and the checksums. Most tests walk a small table,
 * and many rows sit on a boundary, such as the largest value that fits next to the first that does
 * not. The tests share no state beyond the helper that builds byte vectors, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/text.h"
#include "platform/words.h"

namespace {

// Takes ints so that literals such as 0xF1 and characters can be listed without a narrowing error;
// each is cut to its low 8 bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
    // F1 80 80 starts a four-byte sequence that 0xE1 breaks off, so the three bytes give one
    // replacement. E1 80 and C2 are cut short in the same way and give one each. The later 80, and
    // then 80 and BF, are continuation bytes with no lead, so each gives its own.
    auto input = bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64});
    EXPECT_EQ(platform::utf8_lossy(input), "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
    EXPECT_FALSE(platform::utf8_valid(input));
}

TEST(Utf8Lossy, Table) {
    struct Case {
        std::vector<std::uint8_t> input;
        std::string expected;
        bool valid;
    };
    // A byte that can't follow its lead ends the sequence at once. After 0xED the next byte may be
    // at most 0x9F, so ED A0 80 gives three replacements, while F0 9F 98 is a correct beginning
    // and gives one.
    const Case cases[] = {
        {{}, "", true},
        {bytes({0xE2, 0x82, 0xAC}), "\u20AC", true},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), "\U0001F600", true},
        {bytes({0xED, 0xA0, 0x80}), "\uFFFD\uFFFD\uFFFD", false},  // encoded surrogate
        {bytes({0xC0, 0xAF}), "\uFFFD\uFFFD", false},              // overlong
        {bytes({0xF4, 0x90, 0x80, 0x80}), "\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
        {bytes({0xE0, 0x80}), "\uFFFD\uFFFD", false},
        {bytes({0xF0, 0x9F, 0x98}), "\uFFFD", false},  // cut short at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::utf8_lossy(c.input), c.expected);
        EXPECT_EQ(platform::utf8_valid(c.input), c.valid);
    }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(platform::trim_white_space(" \t\n abc \r"), "abc");
    // The ideographic space and no-break space in front and the paragraph separator behind are all
    // trimmed, while the plain space between the letters stays.
    EXPECT_EQ(platform::trim_white_space("\u3000\u00A0a b\u2029"), "a b");
    EXPECT_EQ(platform::trim_white_space("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
    EXPECT_EQ(platform::trim_white_space("   "), "");
}

TEST(WhiteSpace, SplitsAtRunsOfUnicodeWhiteSpace) {
    using Pieces = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        Pieces pieces;
    };
    // Runs of white space yield no empty pieces, at the ends or in between. Bytes that are not
    // valid UTF-8 count as ordinary text and come back unchanged.
    const Case cases[] = {
        {"", {}},
        {" \t ", {}},
        {"fakecc -m64  -O0", {"fakecc", "-m64", "-O0"}},
        {"\u3000a\u00A0b\u2029 c ", {"a", "b", "c"}},
        {"a\u200Bb", {"a\u200Bb"}},  // zero-width space is not White_Space
        {"\xFF \xFE", {"\xFF", "\xFE"}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::split_white_space(c.text), c.pieces) << c.text;
}

TEST(Utf16, EncodeAndLossyDecode) {
    // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
    // 0xD83D and lower ten bits 0x200 give 0xDE00. Each unit is stored low byte first.
    EXPECT_EQ(platform::utf16le_encode("A\u20AC\U0001F600"),
              bytes({0x41, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(platform::utf16le_decode_lossy(bytes({0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE})), "A\U0001F600");
    // Odd last byte dropped.
    EXPECT_EQ(platform::utf16le_decode_lossy(bytes({0x41, 0x00, 0x42})), "A");
    // Lone high surrogate, lone low surrogate.
    EXPECT_EQ(platform::utf16le_decode_lossy(bytes({0x3D, 0xD8, 0x41, 0x00})), "\uFFFDA");
    EXPECT_EQ(platform::utf16le_decode_lossy(bytes({0x00, 0xDE})), "\uFFFD");
    EXPECT_EQ(platform::utf16le_decode_lossy(bytes({0x3D, 0xD8})), "\uFFFD");
    // This variant stops at the first zero unit, so the B after it is not decoded.
    EXPECT_EQ(platform::utf16le_decode_lossy_nul(bytes({0x41, 0x00, 0x00, 0x00, 0x42, 0x00})), "A");
}

TEST(NumberReaders, Table) {
    EXPECT_EQ(platform::parse_u32("+3"), 3u);
    EXPECT_EQ(platform::parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(platform::parse_u64("18446744073709551615"), 18446744073709551615ull);
    // A single plus sign is accepted, but it needs digits after it. White space, a minus, a base
    // prefix and trailing letters are refused, and 4294967296 is one more than 32 bits hold.
    for (const char* bad : {"", "+", "-3", " 1", "1 ", "++1", "4294967296", "0x10", "1a"}) {
        EXPECT_EQ(platform::parse_u32(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(platform::parse_u64("18446744073709551616"), std::nullopt);
    EXPECT_EQ(platform::parse_hex_u32("+fFfFfFfF"), 0xFFFFFFFFu);
    // Nine hex digits need 33 bits, so this is refused instead of wrapping to 0.
    EXPECT_EQ(platform::parse_hex_u32("100000000"), std::nullopt);
    // Leading zeros are fine: all sixteen digits fit in 64 bits.
    EXPECT_EQ(platform::parse_hex_u64("0004000000F1A200"), 0x0004000000F1A200ull);
    EXPECT_EQ(platform::parse_hex_u64("g"), std::nullopt);
}

TEST(Durations, Table) {
    struct Case {
        std::uint64_t ns;
        unsigned decimals;
        const char* expected;
    };
    // The unit is picked before rounding: 999,999 ns is 999.999 µs, which prints as 1000.0µs and
    // does not move up to 1.0ms. Halves go up, so 12.345 s becomes 12.35s and 1.5 ms with no
    // decimals becomes 2ms. The last row is the largest 64-bit count.
    const Case cases[] = {
        {12'345'000'000, 2, "12.35s"},
        {999'999, 1, "1000.0\u00B5s"},
        {0, 1, "0.0ns"},
        {999, 0, "999ns"},
        {1'000, 3, "1.000\u00B5s"},
        {1'500'000, 0, "2ms"},
        {16'713'680, 2, "16.71ms"},
        {18'446'744'073'709'551'615ull, 3, "18446744073.710s"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::format_duration(c.ns, c.decimals), c.expected) << c.ns;
}

TEST(PlainFloats, ShortestWithoutExponent) {
    // The digits are the fewest that read back as the same float, written out in full at any size.
    // Whole numbers keep a ".0", negative zero keeps its sign, and NaN loses its sign.
    EXPECT_EQ(platform::format_f32(1e-10f), "0.0000000001");
    EXPECT_EQ(platform::format_f32(0.1f), "0.1");
    EXPECT_EQ(platform::format_f32(0.35f), "0.35");
    EXPECT_EQ(platform::format_f32(1.0f), "1.0");
    EXPECT_EQ(platform::format_f32(-0.0f), "-0.0");
    EXPECT_EQ(platform::format_f32(1e20f), "100000000000000000000.0");
    EXPECT_EQ(platform::format_f32(std::numeric_limits<float>::quiet_NaN()), "nan");
    EXPECT_EQ(platform::format_f32(-std::numeric_limits<float>::quiet_NaN()), "nan");
    EXPECT_EQ(platform::format_f32(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(platform::format_f32(-std::numeric_limits<float>::infinity()), "-inf");
    EXPECT_EQ(platform::format_f64(123.456), "123.456");
    // This is the smallest positive double, so it needs 323 zeros after the point before its
    // single digit.
    EXPECT_EQ(platform::format_f64(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(ByteLists, UpperHexCommaSeparated) {
    EXPECT_EQ(platform::format_byte_list(bytes({0x03, 0x00, 0xA0})), "[03, 00, A0]");
    EXPECT_EQ(platform::format_byte_list({}), "[]");
}

TEST(Fnv1a64, PublishedValues) {
    // Empty input returns the FNV-1a 64-bit offset basis, as no byte has been mixed in.
    EXPECT_EQ(platform::fnv1a64(""), 0xCBF29CE484222325ull);
    EXPECT_EQ(platform::fnv1a64("a"), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(platform::fnv1a64("foobar"), 0x85944171F73967E8ull);
}

TEST(Utf16UnitsLimited, PairsAreNeverCut) {
    struct Case {
        const char* text;
        std::size_t limit;
        std::vector<std::uint16_t> units;
    };
    // The emoji takes two units. With limit 3 it fits after the a; with limit 2 only half would
    // fit, so the result stops at one unit, below the limit. The limit counts units and not bytes:
    // the two-byte é fits in a limit of 1.
    const Case cases[] = {
        {"abc", 2, {'a', 'b'}},
        {"abc", 10, {'a', 'b', 'c'}},
        {"a\xF0\x9F\x98\x80", 3, {'a', 0xD83D, 0xDE00}},
        {"a\xF0\x9F\x98\x80" "b", 2, {'a'}},
        {"\xC3\xA9", 1, {0xE9}},
        {"", 4, {}},
        {"abc", 0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::utf16_units_limited(c.text, c.limit), c.units) << c.text;
}

TEST(Crc16Xmodem, PublishedValues) {
    // The digits 1 to 9 are the customary check input for CRCs, and 0x31C3 is the XMODEM result.
    // The register starts at 0, so empty input gives 0.
    EXPECT_EQ(platform::crc16_xmodem("123456789"), 0x31C3);
    EXPECT_EQ(platform::crc16_xmodem(""), 0);
    EXPECT_EQ(platform::crc16_xmodem("A"), 0x58E5);
    // Fed in two pieces, the running value carries over.
    EXPECT_EQ(platform::crc16_xmodem(bytes({'6', '7', '8', '9'}), platform::crc16_xmodem("12345")), 0x31C3);
}

TEST(Crc8Smbus, PublishedValues) {
    EXPECT_EQ(platform::crc8_smbus(bytes({'1', '2', '3', '4', '5', '6', '7', '8', '9'})), 0xF4);
    EXPECT_EQ(platform::crc8_smbus(bytes({})), 0);
    // With polynomial 0x07 the register goes 80, 07, 0E, 1C, 38, 70, E0, C7, 89 over the eight
    // shifts.
    EXPECT_EQ(platform::crc8_smbus(bytes({0x80})), 0x89);  // the top bit shifts out through the polynomial
    EXPECT_EQ(platform::crc8_smbus(bytes({'6', '7', '8', '9'}), platform::crc8_smbus(bytes({'1', '2', '3', '4', '5'}))),
              0xF4);
}

}  // namespace
