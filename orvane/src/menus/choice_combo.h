#pragma once
// A combo box over an enumeration: the closed box shows the current value's
// text, the list offers the choices in the order given, and only a choice
// other than the current value is stored.
#include <span>
#include <string_view>

#include "orvane/menus/ui.h"

namespace orvane::menus {

template <class E>
struct Choice {
    std::string_view text;
    E value;
};

template <class E>
bool choice_combo(Ui& ui, std::string_view label, E& value, std::span<const Choice<E>> choices,
                  std::string_view tooltip = {}) {
    // A value no choice names (only a cast makes one) shows as empty.
    std::string_view shown;
    for (const Choice<E>& choice : choices) {
        if (choice.value == value) shown = choice.text;
    }
    bool changed = false;
    ui.combo(label, shown, [&] {
        for (const Choice<E>& choice : choices) {
            if (ui.selectable(choice.text, choice.value == value) && choice.value != value) {
                value = choice.value;
                changed = true;
            }
        }
    });
    if (!tooltip.empty()) ui.hover_text(tooltip);
    return changed;
}

}  // namespace orvane::menus
