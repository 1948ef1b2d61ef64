#pragma once
// Keyboard and game-controller bindings of the console's inputs, and how the
// settings file holds them: every binding as the name of a key or a button,
// in the tables "keys" and "pad".
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvane/error.h"
#include "orvane/toml/value.h"
#include "orvane/toml/writer.h"

namespace orvane::settings {

// A physical keyboard key: its position in `keyboard_key_names`, named after
// the W3C UI Events key codes.
struct KeyboardKey {
    std::uint8_t position = 0;
    bool operator==(const KeyboardKey&) const = default;
};

inline constexpr std::size_t keyboard_key_count = 194;
extern const std::array<std::string_view, keyboard_key_count> keyboard_key_names;

// Empty for a position beyond the list (no reader makes one).
std::string_view keyboard_key_name(KeyboardKey key);
// Exact and case-sensitive: "keyx" and " KeyX" name nothing.
std::optional<KeyboardKey> keyboard_key_from_name(std::string_view name);

// A game-controller button as the controller library reports it: a code of
// 0 to 19. Name order is not code order ("C" is 3, "North" 4).
struct ControllerButton {
    std::uint16_t code = 0;
    bool operator==(const ControllerButton&) const = default;
};

struct ControllerButtonName {
    std::string_view name;
    std::uint16_t code;
};
// In declaration order, "South" first and "Unknown" (code 0) last.
extern const std::array<ControllerButtonName, 20> controller_button_names;

// Codes 1 to 19 give their names, every other code "Unknown".
std::string_view controller_button_name(ControllerButton button);
std::optional<ControllerButton> controller_button_from_name(std::string_view name);

// The console's button bits, shared by the keyboard and the controller code.
namespace console_button {
inline constexpr std::uint32_t a = 0x1;
inline constexpr std::uint32_t b = 0x2;
inline constexpr std::uint32_t select = 0x4;
inline constexpr std::uint32_t start = 0x8;
inline constexpr std::uint32_t right = 0x10;
inline constexpr std::uint32_t left = 0x20;
inline constexpr std::uint32_t up = 0x40;
inline constexpr std::uint32_t down = 0x80;
inline constexpr std::uint32_t r = 0x100;
inline constexpr std::uint32_t l = 0x200;
inline constexpr std::uint32_t x = 0x400;
inline constexpr std::uint32_t y = 0x800;
inline constexpr std::uint32_t zl = 0x4000;
inline constexpr std::uint32_t zr = 0x8000;
}  // namespace console_button

// The 22 keyboard bindings, in file order.
struct Keys {
    KeyboardKey a, b, x, y, l, r, start, select, up, down, left, right;
    KeyboardKey circle_up, circle_down, circle_left, circle_right;
    KeyboardKey zl, zr;
    KeyboardKey c_up, c_down, c_left, c_right;
    bool operator==(const Keys&) const = default;
};

// The 14 controller bindings, in file order.
struct PadButtons {
    ControllerButton a, b, x, y, l, r, start, select, up, down, left, right, zl, zr;
    bool operator==(const PadButtons&) const = default;
};

// One binding field: its key in the file, the member, the console button bit
// it drives (0 for the circle pad and C-stick directions) and its default.
struct KeyField {
    std::string_view name;
    KeyboardKey Keys::*member;
    std::uint32_t button;
    std::string_view default_name;
};
struct PadField {
    std::string_view name;
    ControllerButton PadButtons::*member;
    std::uint32_t button;
    std::string_view default_name;
};
extern const std::array<KeyField, 22> key_fields;
extern const std::array<PadField, 14> pad_fields;

Keys default_keys();
PadButtons default_pad_buttons();

// The value under the document's "keys" or "pad": a table of bindings (an
// array is taken by position, a date-time as all defaults); bindings not
// given take their defaults, keys that name no binding are skipped, and a
// value that names no key or button fails with the path, "keys.a".
Result<Keys> read_keys(const toml::Value& value);
Result<PadButtons> read_pad_buttons(const toml::Value& value);

// Every binding, defaults included, one line each as the body of `table`.
void write_keys(toml::DocumentWriter& writer, toml::DocumentWriter::TableId table, const Keys& keys);
void write_pad_buttons(toml::DocumentWriter& writer, toml::DocumentWriter::TableId table, const PadButtons& pad);

}  // namespace orvane::settings
