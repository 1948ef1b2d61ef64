// Folding controller states into the console input, over plain states.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/gamepad/controllers.h"

namespace {

using orvane::gamepad::apply_pad_states;
using orvane::gamepad::PadState;
using orvane::settings::controller_button_from_name;
using orvane::settings::default_pad_buttons;
using orvane_core::ConsoleInput;

// Sets the pressed flag at each button's code. The names must be ones the lookup knows, since its
// result is used unchecked.
PadState pressing(std::initializer_list<std::string_view> names) {
    PadState pad;
    for (std::string_view name : names) pad.pressed[controller_button_from_name(name)->code] = true;
    return pad;
}
PadState left_stick(float x, float y) {
    PadState pad;
    pad.left_x = x;
    pad.left_y = y;
    return pad;
}
PadState right_stick(float x, float y) {
    PadState pad;
    pad.right_x = x;
    pad.right_y = y;
    return pad;
}
PadState dpad(float x, float y) {
    PadState pad;
    pad.dpad_x = x;
    pad.dpad_y = y;
    return pad;
}

// What the keyboard gave before the controllers are folded in.
ConsoleInput keyboard() {
    // Every axis here differs from what the pads give in the table, so a case shows whether the
    // keyboard's value stayed or was replaced. The C-stick's vertical axis is left at its default,
    // 0.
    ConsoleInput input;
    input.buttons = 0x200;  // L
    input.circle_x = -0.5f;
    input.circle_y = 0.25f;
    input.c_stick_x = 0.75f;
    input.touch = std::pair<std::uint16_t, std::uint16_t>{10, 20};
    return input;
}

TEST(GamepadFold, ButtonsAndSticksOverTheKeyboard) {
    struct Case {
        std::string name;
        std::vector<PadState> pads;
        std::uint32_t buttons;
        float circle_x, circle_y, c_stick_x, c_stick_y;
    };
    // Buttons are joined bit by bit with the keyboard's: East adds 0x1 to 0x200, and two pads
    // pressing it still give 0x201. A stick outside the dead zone replaces both axes together:
    // (1.2, 0) turns the keyboard's (-0.5, 0.25) into (1.0, 0). D-pad axes past half add 0x50 when
    // positive and 0xA0 when negative.
    const Case cases[] = {
        {"no controller", {}, 0x200, -0.5f, 0.25f, 0.75f, 0.0f},
        {"stick inside the dead zone", {left_stick(0.1f, 0.1f)}, 0x200, -0.5f, 0.25f, 0.75f, 0.0f},
        {"stick just outside", {left_stick(0.11f, 0.11f)}, 0x200, 0.11f, 0.11f, 0.75f, 0.0f},
        {"stick past the rim", {left_stick(1.2f, 0.0f)}, 0x200, 1.0f, 0.0f, 0.75f, 0.0f},
        {"right stick", {right_stick(-0.3f, 0.4f)}, 0x200, -0.5f, 0.25f, -0.3f, 0.4f},
        {"East is A by default", {pressing({"East"})}, 0x201, -0.5f, 0.25f, 0.75f, 0.0f},
        {"South is B by default", {pressing({"South"})}, 0x202, -0.5f, 0.25f, 0.75f, 0.0f},
        {"triggers are ZL and ZR", {pressing({"LeftTrigger2", "RightTrigger2"})}, 0xC200, -0.5f, 0.25f, 0.75f,
         0.0f},
        {"C, Z and Unknown are bound to nothing", {pressing({"C", "Z", "Unknown"})}, 0x200, -0.5f, 0.25f, 0.75f,
         0.0f},
        {"two pads pressing A", {pressing({"East"}), pressing({"East"})}, 0x201, -0.5f, 0.25f, 0.75f, 0.0f},
        {"one A, one B", {pressing({"East"}), pressing({"South"})}, 0x203, -0.5f, 0.25f, 0.75f, 0.0f},
        {"last stick outside the dead zone wins",
         {left_stick(0.5f, 0.5f), left_stick(-0.6f, 0.2f), left_stick(0.05f, 0.0f)},
         0x200,
         -0.6f,
         0.2f,
         0.75f,
         0.0f},
        {"D-pad axes past half", {dpad(0.51f, 0.51f)}, 0x250, -0.5f, 0.25f, 0.75f, 0.0f},
        {"D-pad axes at exactly half", {dpad(0.5f, 0.5f)}, 0x200, -0.5f, 0.25f, 0.75f, 0.0f},
        {"D-pad axes left and down", {dpad(-0.51f, -0.51f)}, 0x2A0, -0.5f, 0.25f, 0.75f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleInput out = apply_pad_states(default_pad_buttons(), c.pads, keyboard());
        EXPECT_EQ(out.buttons, c.buttons);
        // Exact comparison works because a stick's value passes unscaled: 0.11 just outside the
        // dead zone stays 0.11, and only values past the rim are cut to 1.
        EXPECT_EQ(out.circle_x, c.circle_x);
        EXPECT_EQ(out.circle_y, c.circle_y);
        EXPECT_EQ(out.c_stick_x, c.c_stick_x);
        EXPECT_EQ(out.c_stick_y, c.c_stick_y);
        // No controller state may disturb the touch position.
        EXPECT_EQ(out.touch, keyboard().touch);
    }
}

TEST(GamepadFold, BindingsDecideTheBits) {
    auto bindings = default_pad_buttons();
    // South is B by default, so the result 0x1 below shows that the bits come from the bindings
    // passed in and not from the defaults.
    bindings.a = *controller_button_from_name("South");
    bindings.b = *controller_button_from_name("Unknown");  // a binding of 0 never presses
    PadState all;
    // This also sets the flag at code 0, the one B is now bound to. B must stay out all the same:
    // 0xCFFF without 0x2 is 0xCFFD.
    all.pressed.fill(true);
    ConsoleInput out = apply_pad_states(bindings, std::vector{pressing({"South"})}, ConsoleInput{});
    EXPECT_EQ(out.buttons, 0x1u);
    out = apply_pad_states(bindings, std::vector{all}, ConsoleInput{});
    EXPECT_EQ(out.buttons, 0xCFFDu);  // every console button but B
}

}  // namespace
