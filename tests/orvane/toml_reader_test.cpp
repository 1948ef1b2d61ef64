// The TOML reader beyond the public suite: the large integers the settings
// file needs, the two versions, hostile nesting, and what errors say.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/toml/reader.h"

namespace {

namespace toml = orvane::toml;
using toml::Version;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These tests parse short TOML documents held in string literals and check either the values that
// come back or the text of the error. Most are tables of rows walked by one loop, with
// SCOPED_TRACE naming the row that failed. A parse result converts to true on success and carries
// an error message otherwise, so a test asserts on it before it reads a value or the message. The
// find helper hands back a pointer, so each test keeps the parsed document in a local variable
// while it looks at values.
const toml::Value* find(const toml::Table& table, std::string_view key) { return table.find(key); }

// Sign and magnitude are checked apart from the two narrowing conversions, because a value may
// read correctly and still fit neither 64-bit type.
TEST(TomlReader, IntegersKeepSignAndAll128Bits) {
    struct Case {
        std::string text;
        bool negative;
        std::string decimal;
        // An empty optional means the value does not fit: a number below zero has no u64 form, and
        // one above 2^63 - 1 has no i64 form.
        std::optional<std::uint64_t> u64;
        std::optional<std::int64_t> i64;
    };
    // The rows sit on both sides of each limit. 18446744073709551615 is 2^64 - 1 and fits u64
    // only; one more fits neither type. -9223372036854775808 is -2^63 and still fits i64; one less
    // does not. The 32 hex digits f give 2^128 - 1. The row -0 loses its sign, so it reads as
    // plain 0 and fits both types.
    const Case cases[] = {
        {"a = 18446744073709551615", false, "18446744073709551615", 18446744073709551615ull, std::nullopt},
        {"a = 18446744073709551616", false, "18446744073709551616", std::nullopt, std::nullopt},
        {"a = 340282366920938463463374607431768211455", false, "340282366920938463463374607431768211455", std::nullopt,
         std::nullopt},
        {"a = -340282366920938463463374607431768211455", true, "-340282366920938463463374607431768211455", std::nullopt,
         std::nullopt},
        {"a = 9223372036854775807", false, "9223372036854775807", 9223372036854775807ull, INT64_MAX},
        {"a = -9223372036854775808", true, "-9223372036854775808", std::nullopt, INT64_MIN},
        {"a = -9223372036854775809", true, "-9223372036854775809", std::nullopt, std::nullopt},
        {"a = 0xffffffff_ffffffff_ffffffff_ffffffff", false, "340282366920938463463374607431768211455", std::nullopt,
         std::nullopt},
        {"a = -0", false, "0", 0, 0},
        {"a = +1_000", false, "1000", 1000, 1000},
        {"a = 0o777", false, "511", 511, 511},
        {"a = 0b1010", false, "10", 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = toml::parse(c.text, Version::V1_1);
        ASSERT_TRUE(doc) << doc.error().message;
        const toml::Integer* i = find(*doc, "a")->as_integer();
        // The pointer is dereferenced below, so a value of another type has to end the test here.
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->negative, c.negative);
        EXPECT_EQ(i->to_string(), c.decimal);
        EXPECT_EQ(i->to_u64(), c.u64);
        EXPECT_EQ(i->to_i64(), c.i64);
    }
    // The magnitude of INT64_MIN is 2^63, which int64_t cannot hold, so negating the value as a
    // signed number would overflow. The trip there and back covers that edge.
    EXPECT_EQ(toml::Integer::from_i64(INT64_MIN).to_string(), "-9223372036854775808");
    EXPECT_EQ(toml::Integer::from_i64(INT64_MIN).to_i64(), INT64_MIN);
    EXPECT_EQ(toml::Integer::from_u64(UINT64_MAX).to_u64(), UINT64_MAX);
}

TEST(TomlReader, RefusedDocumentsNameLineColumnAndKey) {
    struct Case {
        std::string text;
        Version version;
        // Text that begins with "line " must open the message; other text may stand anywhere in
        // it.
        std::string error;
    };
    // Columns start at 1 and point at the offending item. In "t = { a = 1, }" the closing brace is
    // the 14th character, and in the next row the line feed after the comma is the 13th. For a bad
    // value the column is where the value starts, as with 1e400 at column 5.
    const Case cases[] = {
        // One past 2^128 - 1 in each base.
        {"a = 340282366920938463463374607431768211456", Version::V1_1,
         "line 1, column 5: key a, integer 340282366920938463463374607431768211456, needs more than 128 bits"},
        {"a = 0x1_00000000_00000000_00000000_00000000", Version::V1_1, "needs more than 128 bits"},
        {"a = -340282366920938463463374607431768211456", Version::V1_1, "needs more than 128 bits"},
        {"a = 1e400", Version::V1_1, "line 1, column 5: key a, float 1e400, beyond the double range"},
        {"a = -1.5e309", Version::V1_1, "beyond the double range"},
        {"t = { a = 1, }", Version::V1_0, "line 1, column 14: key t, inline table, a comma before \"}\" needs TOML 1.1"},
        {"t = { a = 1,\n b = 2 }", Version::V1_0, "line 1, column 13: key t, inline table, a line break inside one needs TOML 1.1"},
        {"a = 1\na = 2", Version::V1_1, "line 2, column 1: key a, defined twice"},
        {"[t]\na = 1\na = 2", Version::V1_1, "line 3, column 1: key t.a, defined twice"},
        {"[a]\n[a]", Version::V1_1, "line 2, column 1: table [a], defined twice"},
        {"[[a]]\n[a]", Version::V1_1, "line 2, column 1: table [a], the key holds a value already"},
        {"a = {b = 1}\na.c = 2", Version::V1_1, "line 2, column 1: key a, is an inline table, which cannot be extended"},
        {"a = {b = 1}\n[a.c]", Version::V1_1, "table [a.c], a is an inline table, which cannot be extended"},
        {"[a.b]\n[a]\nb.c = 1", Version::V1_1, "key a.b, a table defined by a header, which dotted keys cannot extend"},
        {"a.b = 1\n[a.b]", Version::V1_1, "table [a.b], the key holds a value already"},
        {"a.b.c = 1\n[a.b]", Version::V1_1, "table [a.b], defined already by dotted keys"},
        {"a = \"\\e\"", Version::V1_0, "key a, escape \\e, not a valid one"},
        {"a = \"\\x41\"", Version::V1_0, "key a, escape \\x, not a valid one"},
        {"a = 07:32", Version::V1_0, "key a, date-time 07:32, not a valid one"},
        {"a = 2001-02-29", Version::V1_1, "not a valid one"},
        {"\"k\" = \"\xC3\"", Version::V1_1, "line 1, column 8: byte 0xC3, not valid UTF-8"},
        {"# caf\xC3\xA9\n\xFF", Version::V1_1, "line 2, column 1: byte 0xFF"},
        {"a = \"x\ny\"", Version::V1_1, "line 1, column 5: key a, string, not closed on its line"},
        {"a = 1\r", Version::V1_1, "line 1, column 6: expected the end of the line, found a carriage return"},
        {"a = [1, 2", Version::V1_1, "key a, expected \",\" or \"]\" in the array, found the end of the file"},
        {"= 1", Version::V1_1, "line 1, column 1: expected a key, found \"=\""},
        {"a", Version::V1_1, "line 1, column 2: expected \"=\" after key a, found the end of the file"},
        // Columns count characters: "é" is two bytes but one column.
        {"\"é\" = tru", Version::V1_1, "line 1, column 7: key \"é\", value tru, not a valid one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = toml::parse(c.text, c.version);
        ASSERT_FALSE(doc);
        if (c.error.starts_with("line ")) {
            // Only the beginning is compared, so a row may stop before the end of the message.
            EXPECT_THAT(doc.error().message, StartsWith(c.error));
        } else {
            EXPECT_THAT(doc.error().message, HasSubstr(c.error));
        }
    }
}

// The trailing comma, the line breaks in an inline table, the two escapes and the time without
// seconds are each refused under V1_0 in the test above.
TEST(TomlReader, VersionOnePointOneForms) {
    auto doc = toml::parse("t = {\n  a = 1, # one\n  b = \"\\e\\x41\",\n}\nwhen = 07:32\n", Version::V1_1);
    ASSERT_TRUE(doc) << doc.error().message;
    const toml::Table* t = find(*doc, "t")->as_table();
    ASSERT_NE(t, nullptr);
    // The comma after the last pair adds no third entry.
    EXPECT_EQ(t->size(), 2u);
    // The expected text is split in two because a C++ hex escape takes every hex digit that
    // follows, and A is one.
    EXPECT_EQ(*t->find("b")->as_string(), "\x1B" "A");
    // Seconds left out read as zero.
    EXPECT_EQ(*find(*doc, "when")->get<toml::Time>(), (toml::Time{7, 32, 0, 0}));
}

// Nesting this deep has to end in an ordinary error, not in a stack used up by recursion.
TEST(TomlReader, BracketFloodsEndInAnError) {
    struct Case {
        std::string name;
        std::string text;
    };
    // The closed arrays, the long header and the long dotted key are well formed, so only a limit
    // on depth can refuse them. The other rows are also left unclosed.
    const Case cases[] = {
        {"arrays", "a = " + std::string(100'000, '[')},
        {"closed arrays", "a = " + std::string(100'000, '[') + std::string(100'000, ']')},
        {"inline tables", [] {
             std::string s = "a = ";
             for (int k = 0; k < 100'000; ++k) s += "{b = ";
             return s;
         }()},
        {"headers", std::string(100'000, '[')},
        {"long header", [] {
             std::string s = "[a";
             for (int k = 0; k < 100'000; ++k) s += ".a";
             return s + "]";
         }()},
        {"long dotted key", [] {
             std::string s = "a";
             for (int k = 0; k < 100'000; ++k) s += ".a";
             return s + " = 1";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = toml::parse(c.text, Version::V1_1);
        ASSERT_FALSE(doc);
        EXPECT_THAT(doc.error().message, StartsWith("line 1, column "));
        // The long keys have 100,001 parts and over 200,000 characters, so a message that quoted
        // the whole path would fail here.
        EXPECT_LT(doc.error().message.size(), 400u) << "a hostile key path should not flood the log";
    }
    // Exactly the limit still reads.
    std::string deepest = "a = " + std::string(toml::max_value_depth, '[') + std::string(toml::max_value_depth, ']');
    EXPECT_TRUE(toml::parse(deepest, Version::V1_1));
}

TEST(TomlReader, TablesKeepDocumentOrderAndHowTheyWereMade) {
    // Each table comes about in its own way: b only as the parent of [b.c], a by its header, x by
    // the dotted key x.w, and v as an inline table.
    auto doc = toml::parse("z = 1\ny = 2\n[b.c]\n[a]\nx.w = 3\nv = {}\n", Version::V1_1);
    ASSERT_TRUE(doc) << doc.error().message;
    std::vector<std::string> keys;
    for (const toml::Entry& e : doc->entries()) keys.push_back(e.key);
    // The order is that of first mention, not alphabetical, and c, x and v are missing because
    // they lie one level down.
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "y", "b", "a"}));
    EXPECT_EQ(find(*doc, "b")->as_table()->kind, toml::TableKind::Implicit);
    const toml::Table* a = find(*doc, "a")->as_table();
    EXPECT_EQ(a->kind, toml::TableKind::Header);
    EXPECT_EQ(a->find("x")->as_table()->kind, toml::TableKind::Dotted);
    EXPECT_EQ(a->find("v")->as_table()->kind, toml::TableKind::Inline);
}

TEST(TomlReader, LineBreaksAndByteOrderMark) {
    // CRLF files read as LF files do, inside multi-line strings too; a
    // leading byte-order mark is no part of the document.
    auto doc = toml::parse("\xEF\xBB\xBFs = \"\"\"\r\none\r\ntwo\"\"\"\r\nn = 1\r\n", Version::V1_0);
    ASSERT_TRUE(doc) << doc.error().message;
    // The line break right after the opening quotes is dropped, and the one between the words
    // becomes a single line feed.
    EXPECT_EQ(*find(*doc, "s")->as_string(), "one\ntwo");
    EXPECT_EQ(find(*doc, "n")->as_integer()->to_u64(), 1u);
}

}  // namespace
