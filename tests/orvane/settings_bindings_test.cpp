// Key and button names, the default bindings, and reading and writing the
// "keys" and "pad" tables.
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/settings/bindings.h"
#include "orvane/toml/reader.h"
#include "orvane/toml/writer.h"

namespace {

namespace toml = orvane::toml;
using namespace orvane::settings;
using ::testing::HasSubstr;

// For names known to exist: the optional is dereferenced unchecked, so names that may be missing
// go through the lookup itself.
KeyboardKey key(std::string_view name) { return *keyboard_key_from_name(name); }
ControllerButton button(std::string_view name) { return *controller_button_from_name(name); }

TEST(BindingNames, KeyboardKeysByPosition) {
    // A set drops duplicates, so this counts different names. With 194 of them the positions run
    // from 0 to 193, which makes F35 the last one and 194 the first without a name.
    std::set<std::string_view> distinct(keyboard_key_names.begin(), keyboard_key_names.end());
    EXPECT_EQ(distinct.size(), 194u);
    struct Case {
        std::string_view name;
        // Empty when the lookup has to fail. Names match exactly: another case or a space on
        // either side is refused, not repaired.
        std::optional<std::uint8_t> position;
    };
    const Case cases[] = {
        {"Backquote", 0}, {"KeyX", 42}, {"Enter", 57},  {"ArrowUp", 82}, {"Select", 155},
        {"F35", 193},     {"keyx", {}}, {" KeyX", {}}, {"KeyX ", {}},   {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = keyboard_key_from_name(c.name);
        ASSERT_EQ(found.has_value(), c.position.has_value());
        if (!found) continue;
        EXPECT_EQ(found->position, *c.position);
        // The way back has to give the same name, so that a saved binding reads as the key it was.
        EXPECT_EQ(keyboard_key_name(*found), c.name);
    }
    // Past the end the name is empty, where a controller code without a name gives "Unknown".
    // Writing depends on this difference: the key fails the save and the button does not.
    EXPECT_EQ(keyboard_key_name(KeyboardKey{194}), "");
}

TEST(BindingNames, ControllerButtonsByCode) {
    struct Case {
        std::string_view name;
        // "Unknown" is a name like the others, with code 0, so finding it differs from finding
        // nothing, as for "south".
        std::optional<std::uint16_t> code;
    };
    const Case cases[] = {
        {"South", 1},         {"East", 2},          {"C", 3},           {"North", 4},     {"West", 5},
        {"Z", 6},             {"LeftTrigger", 7},   {"RightTrigger", 8}, {"LeftTrigger2", 9},
        {"RightTrigger2", 10}, {"Select", 11},      {"DPadRight", 19},   {"Unknown", 0},   {"south", {}},
        {"DPadUp ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = controller_button_from_name(c.name);
        ASSERT_EQ(found.has_value(), c.code.has_value());
        if (!found) continue;
        EXPECT_EQ(found->code, *c.code);
        EXPECT_EQ(controller_button_name(*found), c.name);
    }
    // 20 is the first code after DPadRight at 19, and 65535 the largest the type holds. None may
    // read past the name list.
    for (std::uint16_t code : {20, 21, 255, 65535}) {
        EXPECT_EQ(controller_button_name(ControllerButton{code}), "Unknown") << code;
    }
    // Twenty different codes: 0 for "Unknown" and 1 to 19 for the real buttons.
    std::set<std::uint16_t> codes;
    for (const auto& entry : controller_button_names) codes.insert(entry.code);
    EXPECT_EQ(codes.size(), 20u);
}

TEST(BindingDefaults, EastIsAAndSouthIsB) {
    Keys keys = default_keys();
    EXPECT_EQ(keys.a, key("KeyX"));
    EXPECT_EQ(keys.start.position, 57u);
    EXPECT_EQ(keys.up.position, 82u);
    EXPECT_EQ(keys.c_right, key("KeyH"));
    PadButtons pad = default_pad_buttons();
    EXPECT_EQ(pad.a, button("East"));
    EXPECT_EQ(pad.b, button("South"));
    EXPECT_EQ(pad.x, button("North"));
    EXPECT_EQ(pad.zl.code, 9u);
    // The console button bits the fourteen buttons drive.
    std::uint32_t all = 0;
    // 0xCFFF has bits 0 to 11 and bits 14 and 15 set, 14 in all. With one bit for each of the
    // fourteen buttons, two fields sharing a bit would leave a gap in the result.
    for (const PadField& f : pad_fields) all |= f.button;
    EXPECT_EQ(all, 0xCFFFu);
    // Counted from 0: a, b, x, y, l, r, start, select. The order is part of the format, since an
    // array in the settings file binds by position.
    EXPECT_EQ(pad_fields[7].name, "select");
    EXPECT_EQ(pad_fields[7].button, console_button::select);
    // Equality is binding by binding.
    Keys other = keys;
    // c_right is the last field, so a comparison that stopped early would miss the change.
    other.c_right = key("KeyJ");
    EXPECT_NE(other, keys);
}

// Parses `document` and reads its "keys" (or "pad") value.
template <class Read>
auto read_from(std::string_view document, std::string_view name, Read read) {
    // The value found lives inside `doc`, which is destroyed on return, so `read` has to run here
    // and the caller gets only its result.
    auto doc = toml::parse(document, toml::Version::V1_1);
    EXPECT_TRUE(doc) << doc.error().message;
    const toml::Value* value = doc->find(name);
    EXPECT_NE(value, nullptr);
    return read(*value);
}

TEST(BindingTables, ReadingKeys) {
    struct Case {
        std::string name;
        std::string document;
        // The fields a case names, checked against their key names; all others are then checked
        // against their defaults. Unused when `error` is set.
        std::vector<std::pair<std::string_view, std::string_view>> bound;  // field, key name
        std::string error;
    };
    // A key may be given as a string or as a table with that name as its only key and an empty
    // value. Field names are case-sensitive: "A = 1" is skipped as unknown, although a number
    // under "a" is an error. An array fills the fields in order, so ["KeyQ", "KeyW"] sets a and b
    // and leaves x on KeyS. Errors name the field even then: the second element is "keys.b".
    const Case cases[] = {
        {"empty table gives the defaults", "[keys]\n", {{"a", "KeyX"}, {"select", "Backspace"}, {"c_right", "KeyH"}}, ""},
        {"two bindings may share a key", "[keys]\nl = \"KeyX\"\n", {{"l", "KeyX"}, {"a", "KeyX"}}, ""},
        {"lower case is no name", "[keys]\na = \"keyx\"\n", {}, "keys.a: expected a keyboard key name, found the string \"keyx\""},
        {"a space is no name", "[keys]\nb = \" KeyZ\"\n", {}, "keys.b: expected a keyboard key name"},
        {"a number is no name", "[keys]\na = 42\n", {}, "keys.a: expected a keyboard key name, found an integer"},
        {"unknown keys are skipped", "[keys]\nturbo = \"KeyT\"\nA = 1\n", {{"c_up", "KeyT"}}, ""},
        {"the keyboard's own Select", "[keys]\nselect = \"Select\"\n", {{"select", "Select"}}, ""},
        {"an array by position", "keys = [\"KeyQ\", \"KeyW\"]\n", {{"a", "KeyQ"}, {"b", "KeyW"}, {"x", "KeyS"}}, ""},
        {"a bad array element", "keys = [\"KeyQ\", true]\n", {}, "keys.b: expected a keyboard key name, found a boolean"},
        {"a name as a table key", "[keys]\na = { KeyQ = {} }\nb = { KeyW = [] }\n", {{"a", "KeyQ"}, {"b", "KeyW"}}, ""},
        {"a table of two names", "[keys]\na = { KeyQ = {}, KeyW = {} }\n", {}, "keys.a: expected a keyboard key name, found a table"},
        {"a name holding a value", "[keys]\na = { KeyQ = 1 }\n", {}, "keys.a: expected a keyboard key name"},
        {"a date-time reads as the defaults", "keys = 1979-05-27T07:32:00Z\n", {{"a", "KeyX"}, {"zr", "Digit2"}}, ""},
        {"a string in place of the table", "keys = \"KeyX\"\n", {}, "keys: expected struct Keys, found a string"},
        {"a number in place of the table", "keys = 5\n", {}, "keys: expected struct Keys, found an integer"},
        {"a boolean in place of the table", "keys = false\n", {}, "keys: expected struct Keys, found a boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto keys = read_from(c.document, "keys", read_keys);
        if (!c.error.empty()) {
            ASSERT_FALSE(keys);
            // A part of the message is enough, so a case may leave out the words that tell what
            // was found.
            EXPECT_THAT(keys.error().message, HasSubstr(c.error));
            continue;
        }
        ASSERT_TRUE(keys) << keys.error().message;
        for (const auto& [field, name] : c.bound) {
            for (const KeyField& f : key_fields) {
                // Each entry of key_fields holds a pointer to its member, which lets one loop
                // reach every binding by its name in the file.
                if (f.name == field) EXPECT_EQ(keyboard_key_name((*keys).*f.member), name) << field;
            }
        }
        // Whatever the case did not bind stays on its default.
        for (const KeyField& f : key_fields) {
            bool named = false;
            for (const auto& [field, name] : c.bound) named |= f.name == field;
            if (!named) EXPECT_EQ(keyboard_key_name((*keys).*f.member), f.default_name) << f.name;
        }
    }
    // Array elements past the last field are ignored.
    std::string many = "keys = [";
    // One element more than there are fields. The comma left after the last one is valid in a TOML
    // array.
    for (std::size_t k = 0; k < key_fields.size() + 1; ++k) many += "\"KeyM\", ";
    auto keys = read_from(many + "]\n", "keys", read_keys);
    ASSERT_TRUE(keys) << keys.error().message;
    for (const KeyField& f : key_fields) EXPECT_EQ(keyboard_key_name((*keys).*f.member), "KeyM") << f.name;
}

TEST(BindingTables, ReadingPadButtons) {
    struct Case {
        std::string name;
        std::string document;
        // The code expected for `a`; not looked at when `error` is set.
        std::uint16_t a_code;
        std::string error;
    };
    const Case cases[] = {
        {"empty table gives the defaults", "[pad]\n", 2, ""},
        {"Unknown is code 0", "[pad]\na = \"Unknown\"\n", 0, ""},
        {"the controller's Select", "[pad]\na = \"Select\"\n", 11, ""},
        {"name order is not code order", "[pad]\na = \"North\"\n", 4, ""},
        {"a keyboard name is no button", "[pad]\na = \"KeyX\"\n", 0, "pad.a: expected a controller button name, found the string \"KeyX\""},
        {"a float is no button", "[pad]\nzr = 1.5\n", 0, "pad.zr: expected a controller button name, found a float"},
        {"a string in place of the table", "pad = \"East\"\n", 0, "pad: expected struct PadButtons, found a string"},
        {"an array by position", "pad = [\"Z\"]\n", 6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pad = read_from(c.document, "pad", read_pad_buttons);
        if (!c.error.empty()) {
            ASSERT_FALSE(pad);
            EXPECT_THAT(pad.error().message, HasSubstr(c.error));
            continue;
        }
        ASSERT_TRUE(pad) << pad.error().message;
        EXPECT_EQ(pad->a.code, c.a_code);
        // No case here binds b, so it has to keep its default even when the table is an array of
        // one element.
        EXPECT_EQ(pad->b, button("South"));
    }
}

// Writes one record as the only table of a new document. The writing functions report nothing
// themselves; a problem shows in finish(), and the text is then empty so that the caller's
// comparison fails as well.
std::string write_body(auto write, const auto& record, std::string_view table) {
    toml::DocumentWriter writer;
    write(writer, writer.add_table(toml::DocumentWriter::root, table), record);
    auto text = writer.finish();
    EXPECT_TRUE(text) << text.error().message;
    return text.value_or("");
}

TEST(BindingTables, WritingTheDefaults) {
    // The whole text is compared, which fixes the order of the fields along with their names. It
    // is the same order in which an array is read.
    EXPECT_EQ(write_body(write_keys, default_keys(), "keys"),
              "[keys]\n"
              "a = \"KeyX\"\n"
              "b = \"KeyZ\"\n"
              "x = \"KeyS\"\n"
              "y = \"KeyA\"\n"
              "l = \"KeyQ\"\n"
              "r = \"KeyW\"\n"
              "start = \"Enter\"\n"
              "select = \"Backspace\"\n"
              "up = \"ArrowUp\"\n"
              "down = \"ArrowDown\"\n"
              "left = \"ArrowLeft\"\n"
              "right = \"ArrowRight\"\n"
              "circle_up = \"KeyI\"\n"
              "circle_down = \"KeyK\"\n"
              "circle_left = \"KeyJ\"\n"
              "circle_right = \"KeyL\"\n"
              "zl = \"Digit1\"\n"
              "zr = \"Digit2\"\n"
              "c_up = \"KeyT\"\n"
              "c_down = \"KeyG\"\n"
              "c_left = \"KeyF\"\n"
              "c_right = \"KeyH\"\n");
    EXPECT_EQ(write_body(write_pad_buttons, default_pad_buttons(), "pad"),
              "[pad]\n"
              "a = \"East\"\n"
              "b = \"South\"\n"
              "x = \"North\"\n"
              "y = \"West\"\n"
              "l = \"LeftTrigger\"\n"
              "r = \"RightTrigger\"\n"
              "start = \"Start\"\n"
              "select = \"Select\"\n"
              "up = \"DPadUp\"\n"
              "down = \"DPadDown\"\n"
              "left = \"DPadLeft\"\n"
              "right = \"DPadRight\"\n"
              "zl = \"LeftTrigger2\"\n"
              "zr = \"RightTrigger2\"\n");
}

TEST(BindingTables, WritingReadsBack) {
    PadButtons pad = default_pad_buttons();
    pad.a = ControllerButton{0};
    // 20 turns into "Unknown" and comes back as 0, so a code without a name is not kept, but the
    // file stays readable.
    pad.b = ControllerButton{20};  // no such code: written as "Unknown"
    std::string text = write_body(write_pad_buttons, pad, "pad");
    EXPECT_THAT(text, HasSubstr("a = \"Unknown\"\nb = \"Unknown\"\n"));
    auto back = read_from(text, "pad", read_pad_buttons);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->a.code, 0u);
    EXPECT_EQ(back->b.code, 0u);

    Keys keys = default_keys();
    // "Select" is also a controller button's name, and F35 has the last valid position, 193. Both
    // have to survive the round trip as keyboard keys.
    keys.select = key("Select");
    keys.zl = key("F35");
    auto keys_back = read_from(write_body(write_keys, keys, "keys"), "keys", read_keys);
    ASSERT_TRUE(keys_back);
    EXPECT_EQ(*keys_back, keys);

    // A position past the list has no name; the save fails rather than
    // write a file the next start would refuse.
    keys.a = KeyboardKey{200};
    // Not through write_body, which expects finish() to succeed. The error is kept in the writer
    // until then, and its text begins with the table and the field.
    toml::DocumentWriter writer;
    write_keys(writer, writer.add_table(toml::DocumentWriter::root, "keys"), keys);
    auto failed = writer.finish();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "keys.a, no keyboard key at that position");
}

}  // namespace
