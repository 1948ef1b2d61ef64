#pragma once
// The binding rows of the settings page's two grids: each console input's
// name and a button showing its key or controller button. A click makes the
// row wait for the next key or button, which the shell's event handling
// stores; the rows only start and switch the waits (one at a time across
// both grids).
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "orvane/menus/ui.h"
#include "orvane/settings/bindings.h"

namespace orvane::menus {

// The 22 keyboard rows, two to a grid row, in the order of `key_fields`.
void draw_key_bindings(Ui& ui, const settings::Keys& keys, std::optional<std::size_t>& key_capture,
                       std::optional<std::size_t>& button_capture);
// The 14 controller rows, in the order of `pad_fields`.
void draw_pad_bindings(Ui& ui, const settings::PadButtons& pad, std::optional<std::size_t>& key_capture,
                       std::optional<std::size_t>& button_capture);

// The key's name without a leading "Key", "Digit" or "Arrow": "X", "1",
// "Up", "Enter". Empty for a key outside the name table.
std::string_view key_name(settings::KeyboardKey key);

// What the rows show for a controller button, by its code; codes past the
// table read as code 0's "unknown".
extern const std::array<std::string_view, 20> pad_button_shown_names;
std::string_view pad_button_name(settings::ControllerButton button);

}  // namespace orvane::menus
