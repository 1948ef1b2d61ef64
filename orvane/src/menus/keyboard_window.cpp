/*
 * Shows the on-screen keyboard a request asks for and returns the player's answer once a button or
 * Enter gives one. The typed text lives in the menu state next to its request, so it lasts from
 * frame to frame. One validity check decides both whether the last button can be pressed and
 * whether Enter counts.
 */
#include "orvane/menus/keyboard_window.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace orvane::menus {

using orvane_core::services::Request;
using orvane_core::services::ValidInput;

bool keyboard_text_valid(const Request& request, std::string_view text) {
    // Length is counted in UTF-16 units, so a character above U+FFFF takes two of max_length.
    const std::size_t units = platform::utf16le_encode(text).size() / 2;
    // Empty text isn't blank, so NotBlank accepts it while NotEmptyNotBlank refuses it.
    const bool blank = !text.empty() && platform::trim_white_space(text).empty();
    if (units > request.max_length) return false;
    switch (request.valid) {
        case ValidInput::Anything: return true;
        case ValidInput::NotEmpty: return units > 0;
        case ValidInput::NotEmptyNotBlank: return units > 0 && !blank;
        case ValidInput::NotBlank: return !blank;
        case ValidInput::FixedLength: return units == request.max_length;
    }
    return false;
}

std::optional<MenuAction> show_keyboard_window(MenuState& menu, Ui& ui, const Request& request) {
    // A request other than the one being answered starts over from its own
    // text; the same one keeps what the player typed.
    bool new_request = false;
    if (!menu.keyboard_edit || menu.keyboard_edit->first != request) {
        menu.keyboard_edit.emplace(request, request.text);
        new_request = true;
    }
    std::optional<MenuAction> answer;
    ui.window({.title = "Keyboard", .id = "keyboard"}, [&] {
        std::string& text = menu.keyboard_edit->second;
        const TextFieldResponse field = ui.text_field(
            "keyboard text", text,
            {.hint = request.hint, .max_chars = request.max_length, .width = 260.0f, .take_focus = new_request});
        const bool valid = keyboard_text_valid(request, text);
        ui.row([&] {
            for (std::size_t i = 0; i < request.buttons.size(); ++i) {
                // The last button confirms; the others answer whatever is typed.
                const bool confirming = i + 1 == request.buttons.size();
                const std::string id = fmt::format("keyboard button {}", i);
                if (ui.button(request.buttons[i], {.id = id, .enabled = valid || !confirming})) {
                    answer = menu_action::AnswerKeyboard{text, i};
                }
            }
        });
        // Enter stands for the last button. Without the check for buttons, size() - 1 would wrap
        // round to a huge index.
        if (valid && field.lost_focus && ui.key_pressed(Key::Enter) && !request.buttons.empty()) {
            answer = menu_action::AnswerKeyboard{text, request.buttons.size() - 1};
        }
    });
    // Dropped after the window, whose content holds a reference to the text. The same request
    // shown again then starts from its own text.
    if (answer) menu.keyboard_edit.reset();
    return answer;
}

}  // namespace orvane::menus
