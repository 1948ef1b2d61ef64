/*
 * Holds the tables that tie keyboard keys and controller buttons to console buttons, and reads and
 * writes those bindings as TOML. Both records go through the same templates, read_bindings() and
 * write_bindings(), and a BindingTable supplies the names, fields and conversions that differ.
 * Reading starts from optional values and lays the ones found over the defaults, so an incomplete
 * file is fine but one bad value refuses the whole record. Writing puts out each field by name.
 */
#include "orvane/settings/bindings.h"

#include <fmt/format.h>

#include "orvane/settings/settings.h"

namespace orvane::settings {

// A key's position is its index here: 0 is "Backquote" and 5 is "Digit0". Inserting or moving a
// name changes what existing positions mean, and renaming one makes saved files that use it
// unreadable.
const std::array<std::string_view, keyboard_key_count> keyboard_key_names{
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Digit0", "Digit1", "Digit2", "Digit3",
    "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9", "Equal", "IntlBackslash", "IntlRo", "IntlYen",
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN",
    "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ", "Minus",
    "Period", "Quote", "Semicolon", "Slash", "AltLeft", "AltRight", "Backspace", "CapsLock", "ContextMenu",
    "ControlLeft", "ControlRight", "Enter", "SuperLeft", "SuperRight", "ShiftLeft", "ShiftRight", "Space", "Tab",
    "Convert", "KanaMode", "Lang1", "Lang2", "Lang3", "Lang4", "Lang5", "NonConvert", "Delete", "End", "Help",
    "Home", "Insert", "PageDown", "PageUp", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "NumLock",
    "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9",
    "NumpadAdd", "NumpadBackspace", "NumpadClear", "NumpadClearEntry", "NumpadComma", "NumpadDecimal",
    "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadHash", "NumpadMemoryAdd", "NumpadMemoryClear",
    "NumpadMemoryRecall", "NumpadMemoryStore", "NumpadMemorySubtract", "NumpadMultiply", "NumpadParenLeft",
    "NumpadParenRight", "NumpadStar", "NumpadSubtract", "Escape", "Fn", "FnLock", "PrintScreen", "ScrollLock",
    "Pause", "BrowserBack", "BrowserFavorites", "BrowserForward", "BrowserHome", "BrowserRefresh",
    "BrowserSearch", "BrowserStop", "Eject", "LaunchApp1", "LaunchApp2", "LaunchMail", "MediaPlayPause",
    "MediaSelect", "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "Power", "Sleep", "AudioVolumeDown",
    "AudioVolumeMute", "AudioVolumeUp", "WakeUp", "Meta", "Hyper", "Turbo", "Abort", "Resume", "Suspend", "Again",
    "Copy", "Cut", "Find", "Open", "Paste", "Props", "Select", "Undo", "Hiragana", "Katakana", "F1", "F2", "F3",
    "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19",
    "F20", "F21", "F22", "F23", "F24", "F25", "F26", "F27", "F28", "F29", "F30", "F31", "F32", "F33", "F34",
    "F35",
};

// The codes don't follow the order of the entries ("North" is 4, "C" is 3), so lookups compare
// codes and never use them as an index. Each code from 0 to 19 appears once.
const std::array<ControllerButtonName, 20> controller_button_names{{
    {"South", 1},
    {"East", 2},
    {"North", 4},
    {"West", 5},
    {"C", 3},
    {"Z", 6},
    {"LeftTrigger", 7},
    {"LeftTrigger2", 9},
    {"RightTrigger", 8},
    {"RightTrigger2", 10},
    {"Select", 11},
    {"Start", 12},
    {"Mode", 13},
    {"LeftThumb", 14},
    {"RightThumb", 15},
    {"DPadUp", 16},
    {"DPadDown", 17},
    {"DPadLeft", 18},
    {"DPadRight", 19},
    {"Unknown", 0},
}};

// Each entry gives the name in the file, the member of Keys, the console button and the default
// key. The order is part of the file format, because bindings stored as an array are matched by
// position: a new field belongs at the end. The circle_ and c_ directions carry 0 instead of a
// console button.
const std::array<KeyField, 22> key_fields{{
    {"a", &Keys::a, console_button::a, "KeyX"},
    {"b", &Keys::b, console_button::b, "KeyZ"},
    {"x", &Keys::x, console_button::x, "KeyS"},
    {"y", &Keys::y, console_button::y, "KeyA"},
    {"l", &Keys::l, console_button::l, "KeyQ"},
    {"r", &Keys::r, console_button::r, "KeyW"},
    {"start", &Keys::start, console_button::start, "Enter"},
    {"select", &Keys::select, console_button::select, "Backspace"},
    {"up", &Keys::up, console_button::up, "ArrowUp"},
    {"down", &Keys::down, console_button::down, "ArrowDown"},
    {"left", &Keys::left, console_button::left, "ArrowLeft"},
    {"right", &Keys::right, console_button::right, "ArrowRight"},
    {"circle_up", &Keys::circle_up, 0, "KeyI"},
    {"circle_down", &Keys::circle_down, 0, "KeyK"},
    {"circle_left", &Keys::circle_left, 0, "KeyJ"},
    {"circle_right", &Keys::circle_right, 0, "KeyL"},
    {"zl", &Keys::zl, console_button::zl, "Digit1"},
    {"zr", &Keys::zr, console_button::zr, "Digit2"},
    {"c_up", &Keys::c_up, 0, "KeyT"},
    {"c_down", &Keys::c_down, 0, "KeyG"},
    {"c_left", &Keys::c_left, 0, "KeyF"},
    {"c_right", &Keys::c_right, 0, "KeyH"},
}};

// The same layout for controllers, without the circle_ and c_ directions. The order matters here
// too, for bindings stored as an array.
const std::array<PadField, 14> pad_fields{{
    {"a", &PadButtons::a, console_button::a, "East"},
    {"b", &PadButtons::b, console_button::b, "South"},
    {"x", &PadButtons::x, console_button::x, "North"},
    {"y", &PadButtons::y, console_button::y, "West"},
    {"l", &PadButtons::l, console_button::l, "LeftTrigger"},
    {"r", &PadButtons::r, console_button::r, "RightTrigger"},
    {"start", &PadButtons::start, console_button::start, "Start"},
    {"select", &PadButtons::select, console_button::select, "Select"},
    {"up", &PadButtons::up, console_button::up, "DPadUp"},
    {"down", &PadButtons::down, console_button::down, "DPadDown"},
    {"left", &PadButtons::left, console_button::left, "DPadLeft"},
    {"right", &PadButtons::right, console_button::right, "DPadRight"},
    {"zl", &PadButtons::zl, console_button::zl, "LeftTrigger2"},
    {"zr", &PadButtons::zr, console_button::zr, "RightTrigger2"},
}};

// A position past the end gives an empty name, which write_bindings() takes as the sign that the
// key can't be saved.
std::string_view keyboard_key_name(KeyboardKey key) {
    return key.position < keyboard_key_names.size() ? keyboard_key_names[key.position] : std::string_view{};
}

// Names must match exactly, including upper and lower case: "KeyA" is found, "keya" is not.
std::optional<KeyboardKey> keyboard_key_from_name(std::string_view name) {
    for (std::size_t k = 0; k < keyboard_key_names.size(); ++k) {
        // The position is kept in 8 bits, so the table can't grow beyond 256 names without a wider
        // type.
        if (keyboard_key_names[k] == name) return KeyboardKey{static_cast<std::uint8_t>(k)};
    }
    return std::nullopt;
}

// A code without an entry is also called "Unknown", and that name reads back as code 0. Saving and
// loading such a button therefore doesn't keep its code.
std::string_view controller_button_name(ControllerButton button) {
    for (const ControllerButtonName& entry : controller_button_names) {
        if (entry.code == button.code) return entry.name;
    }
    return "Unknown";
}

// "Unknown" is an ordinary entry, so it is accepted as a name and gives code 0, while a name
// outside the table gives nothing.
std::optional<ControllerButton> controller_button_from_name(std::string_view name) {
    for (const ControllerButtonName& entry : controller_button_names) {
        if (entry.name == name) return ControllerButton{entry.code};
    }
    return std::nullopt;
}

Keys default_keys() {
    Keys keys;
    // The lookup is dereferenced unchecked, so each default name in key_fields must be spelled as
    // in keyboard_key_names.
    for (const KeyField& field : key_fields) keys.*field.member = *keyboard_key_from_name(field.default_name);
    return keys;
}

PadButtons default_pad_buttons() {
    PadButtons pad;
    // Has the same condition: the default names in pad_fields must exist in
    // controller_button_names.
    for (const PadField& field : pad_fields) pad.*field.member = *controller_button_from_name(field.default_name);
    return pad;
}

namespace {

// What one of the two binding records needs for reading and writing.
template <class Record, class Binding, class Field, std::size_t N>
struct BindingTable {
    std::string_view table;        // "keys"
    std::string_view record_name;  // "struct Keys"
    std::string_view value_kind;   // "a keyboard key name"
    // A reference and not a copy, so the array has to outlive the table; both are kept for the
    // whole run.
    const std::array<Field, N>& fields;
    // Gives nothing for an unknown name, which read_binding() turns into an error.
    std::optional<Binding> (*from_name)(std::string_view);
    // May give an empty name, but only for keyboard keys; the controller version falls back to
    // "Unknown".
    std::string_view (*to_name)(Binding);
    Record (*defaults)();
};

// The 22 is the number of entries in key_fields and has to change with it, as the 14 below does
// with pad_fields.
const BindingTable<Keys, KeyboardKey, KeyField, 22> keys_table{
    "keys", "struct Keys", "a keyboard key name", key_fields, keyboard_key_from_name, keyboard_key_name, default_keys};
const BindingTable<PadButtons, ControllerButton, PadField, 14> pad_table{
    "pad",        "struct PadButtons",         "a controller button name", pad_fields, controller_button_from_name,
    controller_button_name, default_pad_buttons};

// Only strings are quoted in the message, since a wrong name is worth seeing; other values are
// described by their type.
std::string describe_found(const toml::Value& value) {
    if (const std::string* text = value.as_string()) {
        // Formatting fails for text that isn't valid UTF-8, and a fixed note then takes its place
        // so that the error can still be reported.
        auto quoted = toml::format_string(*text);
        return fmt::format("the string {}", quoted ? *quoted : std::string("(not UTF-8)"));
    }
    return std::string(toml::describe(value.type()));
}

template <class Record, class Binding, class Field, std::size_t N>
Result<Binding> read_binding(const BindingTable<Record, Binding, Field, N>& table, const Field& field,
                             const toml::Value& value) {
    // A value that yields no name and a name that isn't in the table end in the same error below,
    // which starts like "keys.a: expected a keyboard key name".
    if (auto name = value_name(value)) {
        if (auto binding = table.from_name(*name)) return *binding;
    }
    return std::unexpected(Error{fmt::format("{}.{}: expected {}, found {}", table.table, field.name, table.value_kind,
                                             describe_found(value))});
}

template <class Record, class Binding, class Field, std::size_t N>
Result<Record> read_bindings(const BindingTable<Record, Binding, Field, N>& table, const toml::Value& value) {
    // Every binding starts unset; the ones still unset at the end take
    // their defaults.
    std::array<std::optional<Binding>, N> read{};
    if (const toml::Table* entries = value.as_table()) {
        // An entry whose key matches no field passes through the inner loop without effect, so
        // unknown keys are ignored.
        for (const toml::Entry& entry : entries->entries()) {
            for (std::size_t k = 0; k < N; ++k) {
                if (table.fields[k].name != entry.key) continue;
                // A repeated key is refused by the TOML reader already.
                auto binding = read_binding(table, table.fields[k], entry.value);
                // The first bad value ends the reading, and the caller gets the error instead of a
                // partly filled record.
                if (!binding) return std::unexpected(binding.error());
                read[k] = *binding;
            }
        }
    } else if (const toml::Array* items = value.as_array()) {
        // By position; elements past the last field are ignored.
        for (std::size_t k = 0; k < N && k < items->items.size(); ++k) {
            // An array of two names sets a and b and leaves the rest unset. Errors still use the
            // field's name, so a bad second element is reported as "keys.b".
            auto binding = read_binding(table, table.fields[k], items->items[k]);
            if (!binding) return std::unexpected(binding.error());
            read[k] = *binding;
        }
    } else if (!value.is_date_time()) {
        return std::unexpected(
            Error{fmt::format("{}: expected {}, found {}", table.table, table.record_name, toml::describe(value.type()))});
    }
    // A date-time in place of the table reads as all defaults.
    Record record = table.defaults();
    for (std::size_t k = 0; k < N; ++k) {
        // Only what was read replaces a default: a file that sets just "a" to "KeyP" keeps "KeyZ"
        // for b.
        if (read[k]) record.*table.fields[k].member = *read[k];
    }
    return record;
}

template <class Record, class Binding, class Field, std::size_t N>
void write_bindings(const BindingTable<Record, Binding, Field, N>& table, toml::DocumentWriter& writer,
                    toml::DocumentWriter::TableId id, const Record& record) {
    // Fields that equal their default are written too, so a saved file keeps its meaning if the
    // defaults change later.
    for (const Field& field : table.fields) {
        std::string_view name = table.to_name(record.*field.member);
        if (name.empty()) {
            // Only a cast makes such a key; writing it would make a file the
            // next start refuses, so the save fails instead.
            writer.fail(Error{fmt::format("{}.{}, no keyboard key at that position", table.table, field.name)});
            // Stops at the first such key. Rows before it are already in the writer, and the
            // recorded failure is what stops the save.
            return;
        }
        // The names in both tables are plain letters and digits, so quotes are enough and nothing
        // needs escaping.
        writer.write_raw(id, field.name, fmt::format("\"{}\"", name));
    }
}

}  // namespace

// Accepts a table, an array or a date-time, as read_bindings() does; the error text names "struct
// Keys" for any other type.
Result<Keys> read_keys(const toml::Value& value) { return read_bindings(keys_table, value); }

Result<PadButtons> read_pad_buttons(const toml::Value& value) { return read_bindings(pad_table, value); }

// Returns nothing, so a key without a name shows up only as a failure recorded in the writer.
void write_keys(toml::DocumentWriter& writer, toml::DocumentWriter::TableId table, const Keys& keys) {
    write_bindings(keys_table, writer, table, keys);
}

void write_pad_buttons(toml::DocumentWriter& writer, toml::DocumentWriter::TableId table, const PadButtons& pad) {
    write_bindings(pad_table, writer, table, pad);
}

}  // namespace orvane::settings
