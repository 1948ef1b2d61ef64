/*
 * Draws the rows of the key and controller binding grids and turns stored bindings into the names
 * their buttons show. Both draw functions walk a settings field list, look up each field's label
 * and name, and leave the row to binding_row. The waits are two optional row numbers the caller
 * owns, and a press on a row's button sets one and clears the other.
 */
#include "orvane/menus/key_bindings.h"

#include <tuple>

#include <fmt/format.h>

namespace orvane::menus {
namespace {

constexpr std::array<std::string_view, 22> key_row_labels{
    "A",          "B",          "X",          "Y",           "L",
    "R",          "Start",      "Select",     "D-pad up",    "D-pad down",
    "D-pad left", "D-pad right", "Circle pad up", "Circle pad down", "Circle pad left",
    "Circle pad right", "ZL",   "ZR",         "C-stick up",  "C-stick down",
    "C-stick left", "C-stick right"};
// Label i belongs to key_fields[i]. The count is checked here but not the order, so a field put in
// the middle needs its label at the same place.
static_assert(key_row_labels.size() == std::tuple_size_v<decltype(settings::key_fields)>);

// These rows have no circle pad or C-stick, so ZL is row 12 here and row 16 among the keys.
constexpr std::array<std::string_view, 14> pad_row_labels{
    "A", "B", "X", "Y", "L", "R", "Start", "Select", "D-pad up", "D-pad down", "D-pad left", "D-pad right",
    "ZL", "ZR"};
static_assert(pad_row_labels.size() == std::tuple_size_v<decltype(settings::pad_fields)>);

constexpr Vec2 binding_button_size{110.0f, 20.0f};

// One binding row: the input's name and its button, which starts this row's
// wait and ends the other kind's. A grid row holds two bindings.
void binding_row(Ui& ui, std::size_t row, std::string_view label, std::string_view shown, std::string_view id,
                 std::optional<std::size_t>& own_capture, std::optional<std::size_t>& other_capture) {
    ui.label(label);
    // Two inputs may share a key, so the buttons are told apart by row.
    if (ui.button(shown, {.id = id, .min_size = binding_button_size, .fixed_size = true})) {
        own_capture = row;
        other_capture.reset();
    }
    // A binding fills two of the grid's four columns, so rows 0 and 1 share a line and the odd one
    // ends it.
    if (row % 2 == 1) ui.end_grid_row();
}

}  // namespace

const std::array<std::string_view, 20> pad_button_shown_names{
    "unknown",  "Bottom face",   "Right face", "C",          "Top face",   "Left face",  "Z",
    "LB / L1",  "RB / R1",       "LT / L2",    "RT / R2",    "Back / Select", "Start",  "Home",
    "Left stick", "Right stick", "D-pad up",   "D-pad down", "D-pad left", "D-pad right"};

// A name like "KeyA" becomes "A", "Digit7" becomes "7" and "ArrowUp" becomes "Up". The result is a
// view into the settings' name, not a copy.
std::string_view key_name(settings::KeyboardKey key) {
    const std::string_view name = settings::keyboard_key_name(key);
    if (name.starts_with("Key")) return name.substr(3);
    if (name.starts_with("Digit") || name.starts_with("Arrow")) return name.substr(5);
    return name;
}

// A code past the table, such as 20, reads as "unknown", like code 0.
std::string_view pad_button_name(settings::ControllerButton button) {
    return button.code < pad_button_shown_names.size() ? pad_button_shown_names[button.code]
                                                       : pad_button_shown_names[0];
}

void draw_key_bindings(Ui& ui, const settings::Keys& keys, std::optional<std::size_t>& key_capture,
                       std::optional<std::size_t>& button_capture) {
    for (std::size_t i = 0; i < settings::key_fields.size(); ++i) {
        // An empty wait equals no index, so row 0 isn't mistaken for waiting. This is read before
        // the button is drawn, so the prompt shows from the next frame.
        const bool waiting = key_capture == i;
        const std::string_view shown =
            waiting ? std::string_view("press a key\u2026") : key_name(keys.*settings::key_fields[i].member);
        binding_row(ui, i, key_row_labels[i], shown, fmt::format("key binding {}", i), key_capture, button_capture);
    }
}

void draw_pad_bindings(Ui& ui, const settings::PadButtons& pad, std::optional<std::size_t>& key_capture,
                       std::optional<std::size_t>& button_capture) {
    for (std::size_t i = 0; i < settings::pad_fields.size(); ++i) {
        const bool waiting = button_capture == i;
        const std::string_view shown =
            waiting ? std::string_view("press a button\u2026") : pad_button_name(pad.*settings::pad_fields[i].member);
        // The waits go in the other way round from the key rows, as the button wait is this row's
        // own.
        binding_row(ui, i, pad_row_labels[i], shown, fmt::format("pad binding {}", i), button_capture, key_capture);
    }
}

}  // namespace orvane::menus
