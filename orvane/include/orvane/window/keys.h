#pragma once
// The library's physical key codes (scancodes) as the settings name keys.
#include <optional>

#include "orvane/settings/bindings.h"

namespace orvane::window {

// None for a scancode the settings have no name for (an unidentified key).
std::optional<settings::KeyboardKey> key_from_scancode(int scancode);

}  // namespace orvane::window
