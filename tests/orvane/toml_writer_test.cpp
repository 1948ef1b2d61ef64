// The TOML writer's forms, and that what it writes reads back as the same
// value.
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/toml/reader.h"
#include "orvane/toml/writer.h"

namespace {

namespace toml = orvane::toml;

// Reads "k = <written>" back; the text the reader gives.
std::string read_back_string(const std::string& written) {
    // The value is placed after a key and an equals sign because a TOML document cannot consist of
    // a value alone.
    auto doc = toml::parse("k = " + written + "\n", toml::Version::V1_1);
    // The failure comes back as text instead of ending the test, so the caller's comparison fails
    // and shows the reader's reason.
    if (!doc) return "(refused: " + doc.error().message + ")";
    const std::string* s = doc->find("k")->as_string();
    return s ? *s : "(not a string)";
}

// Letters, digits, underscore and hyphen stay bare. A backslash or double quote leads to single
// quotes, unless the key also holds a single quote or a control character; then it takes double
// quotes with escapes.
TEST(TomlWriter, KeysBareOrQuoted) {
    struct Case {
        std::string key;
        std::string written;
    };
    // The empty key needs quotes to be visible at all, and a key made of digits and letters stays
    // bare even when it starts with a digit. A tab is escaped here, while format_string leaves it
    // as it is.
    const Case cases[] = {
        {"a_b-1", "a_b-1"},
        {"a.b", "\"a.b\""},
        {"", "\"\""},
        {"0004000000F1A300", "0004000000F1A300"},
        {"C:\\x", "'C:\\x'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "\"it's \\\"x\\\"\""},
        {"tab\there", "\"tab\\there\""},
        // A literal string cannot hold a line feed, so the key takes escapes.
        {"a\\\nb", "\"a\\\\\\nb\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(toml::format_key(c.key), c.written);
        // Reading under V1_0 also shows that the written key uses no escape that only TOML 1.1
        // knows.
        auto doc = toml::parse(toml::format_key(c.key) + " = 1", toml::Version::V1_0);
        ASSERT_TRUE(doc) << doc.error().message;
        // The first entry's name is compared whole: had a.b been written bare, the document would
        // hold a table a with a key b inside.
        EXPECT_EQ(doc->entries().front().key, c.key);
    }
}

// The written form depends on what the text contains. Control characters other than tab and line
// feed force escapes, whichever quotes are present; otherwise the writer picks quotes that need
// none where it can.
TEST(TomlWriter, StringFormsFollowTheFiveRows) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        // Row 1: nothing to escape.
        {"plain text", "\"plain text\""},
        {"", "\"\""},
        {"tab\tstays", "\"tab\tstays\""},
        {"it's", "\"it's\""},
        // Row 2: a Windows path.
        {"C:\\Games", "'C:\\Games'"},
        {"say \"hi\"", "'say \"hi\"'"},
        // Row 3: a control character, single line and multi-line.
        {"\x1F", "\"\\u001F\""},
        {"a\x7F" "b", "\"a\\u007Fb\""},
        {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
        {"\b\f\\\"'", "\"\\b\\f\\\\\\\"'\""},
        {"q'''\\", "\"q'''\\\\\""},
        {"x\"\"\"\"y\n\x01", "\"\"\"\nx\"\"\\\"\"y\n\\u0001\"\"\""},
        // Row 4: a backslash with a single quote, or three double quotes.
        {"C:\\it's", "'''C:\\it's'''"},
        {"a\"\"\"b'", "'''a\"\"\"b''''"},
        {"line\\\nnext'", "'''\nline\\\nnext''''"},
        // Row 5: a line break, or both quotes without a backslash.
        {"say \"hi\"\nit's", "\"\"\"\nsay \"hi\"\nit's\"\"\""},
        {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
        {"one\ntwo", "\"\"\"\none\ntwo\"\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto written = toml::format_string(c.text);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(*written, c.written);
        EXPECT_EQ(read_back_string(*written), c.text);
    }
    // The byte 0xFF occurs nowhere in valid UTF-8, and no escape can stand for it, so the result
    // is an error.
    EXPECT_FALSE(toml::format_string("bad \xFF byte"));
}

TEST(TomlWriter, ScalarForms) {
    struct Case {
        float value;
        std::string written;
    };
    // The digits are the fewest that give the same float back: 0.1f is written 0.1, not the longer
    // decimal of its exact value. Whole numbers get .0, without which TOML would read an integer.
    // Very large and very small values are written out in full, without an exponent, and a NaN
    // loses its sign.
    const Case floats[] = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
        {-std::numeric_limits<float>::quiet_NaN(), "nan"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {1e-10f, "0.0000000001"},
        {0.35f, "0.35"},
        {16777216.0f, "16777216.0"},
        {3.4028235e38f, "340282350000000000000000000000000000000.0"},
    };
    for (const Case& c : floats) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(toml::format_f32(c.value), c.written);
        auto doc = toml::parse("f = " + c.written, toml::Version::V1_0);
        ASSERT_TRUE(doc) << doc.error().message;
        auto back = static_cast<float>(*doc->find("f")->as_float());
        // A NaN is unequal to itself, and its bits need not survive the text, so only its being a
        // NaN is checked.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(back));
        } else {
            // Comparing bits tells -0.0 from 0.0, which the == operator treats as equal.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(c.value));
        }
    }
    EXPECT_EQ(toml::format_u64(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(toml::format_u64(0), "0");
    EXPECT_EQ(toml::format_bool(true), "true");
    EXPECT_EQ(toml::format_bool(false), "false");
}

TEST(TomlWriter, StringArrays) {
    struct Case {
        std::vector<std::string> items;
        std::string written;
    };
    // Up to one item stays on a single line. From two items on, each has its own line, indented by
    // four spaces and followed by a comma, the last one included. Each item picks its own quotes,
    // as the path and the control character show.
    const Case cases[] = {
        {{}, "[]"},
        {{"a"}, "[\"a\"]"},
        {{"a", "b"}, "[\n    \"a\",\n    \"b\",\n]"},
        {{"C:\\x", "\x01"}, "[\n    'C:\\x',\n    \"\\u0001\",\n]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        auto written = toml::format_string_array(c.items);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(*written, c.written);
        // TOML 1.0 allows line breaks and a trailing comma in arrays, unlike in inline tables, so
        // the older version must read this.
        auto doc = toml::parse("k = " + *written, toml::Version::V1_0);
        ASSERT_TRUE(doc) << doc.error().message;
        const toml::Array* back = doc->find("k")->as_array();
        // The loop below indexes both lists by the same number, so unequal sizes must stop the
        // test first.
        ASSERT_EQ(back->items.size(), c.items.size());
        for (std::size_t k = 0; k < c.items.size(); ++k) EXPECT_EQ(*back->items[k].as_string(), c.items[k]);
    }
    std::vector<std::string> bad{"ok", "\xC0"};
    // One bad item refuses the whole array, even after a good one.
    EXPECT_FALSE(toml::format_string_array(bad));
}

TEST(TomlDocumentWriter, PrintsTablesInCreationOrder) {
    using W = toml::DocumentWriter;
    W w;
    w.write_string(W::root, "language", "english");
    // The returned id is the handle for later writes, so fields may be added to tables in any
    // order and still land under the right header.
    W::TableId k = w.add_table(W::root, "keys");
    W::TableId per_game = w.add_table(W::root, "per_game");
    w.write_u64(W::root, "console_id", 0);  // written after the tables were made, still printed first
    w.write_string(k, "a", "KeyX");
    W::TableId game = w.add_table(per_game, "0004000000F1A300");
    w.add_table(per_game, "odd.key");  // no field set: a header alone
    w.write_string(game, "layout", "large_top");
    w.write_u64(game, "depth_3d", 30);
    w.write_f32(W::root, "volume", 1.0f);
    auto text = w.finish();
    ASSERT_TRUE(text) << text.error().message;
    // The root's fields come first, because any line after a header would belong to that table. No
    // [per_game] header appears: that table has no fields of its own, and its sub-tables' headers
    // imply it.
    EXPECT_EQ(*text,
              "language = \"english\"\n"
              "console_id = 0\n"
              "volume = 1.0\n"
              "\n"
              "[keys]\n"
              "a = \"KeyX\"\n"
              "\n"
              "[per_game.0004000000F1A300]\n"
              "layout = \"large_top\"\n"
              "depth_3d = 30\n"
              "\n"
              "[per_game.\"odd.key\"]\n");
    EXPECT_TRUE(toml::parse(*text, toml::Version::V1_0));
}

TEST(TomlDocumentWriter, EmptyTablesAndFailures) {
    using W = toml::DocumentWriter;
    {
        // A table without body or sub-tables is printed as its header; an
        // empty root prints nothing, so the first item has no empty line.
        W w;
        w.add_table(W::root, "enhancements");
        w.add_table(W::root, "per_game");
        auto text = w.finish();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "[enhancements]\n\n[per_game]\n");
    }
    {
        W w;
        // A writer with no content finishes successfully with empty text, so this is not a
        // failure.
        EXPECT_EQ(*w.finish(), "");
    }
    {
        // The first failure is kept; nothing is produced.
        W w;
        w.write_string(W::root, "nickname", "bad \xFF");
        // This key is bad as well, which gives a second failure that must not replace the first.
        w.write_raw(W::root, "k\xFE", "1");
        auto text = w.finish();
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, "text of key nickname, not valid UTF-8");
    }
    {
        W w;
        // No table was added, so 7 is not an id this writer gave out. The write itself returns
        // normally, and the failure shows up in finish.
        w.write_raw(7, "a", "1");
        EXPECT_FALSE(w.finish());
    }
}

}  // namespace
