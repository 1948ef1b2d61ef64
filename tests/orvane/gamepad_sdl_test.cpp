// The controllers over SDL itself, driven by SDL's virtual joysticks, which
// SDL maps as game controllers: buttons in SDL's button order, axes in its
// axis order.
#include <SDL.h>

#include <cmath>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/gamepad/controllers.h"
#include "testkit/testkit.h"

namespace {

namespace gamepad = orvane::gamepad;
using orvane::settings::ControllerButton;
using orvane::settings::controller_button_from_name;
using orvane::settings::default_pad_buttons;
using orvane_core::ConsoleInput;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

ControllerButton button(std::string_view name) { return *controller_button_from_name(name); }

// SDL maps a virtual joystick's whole axis range onto a trigger's 0 to
// 32767; the joystick value that reads as `value` on the trigger.
std::int16_t trigger(double value) { return static_cast<std::int16_t>(std::lround(value * 65535.0) - 32768); }

// One virtual joystick, attached while the object lives.
class VirtualPad {
public:
    // The type decides whether SDL treats the joystick as a game controller. If attaching fails,
    // the joystick stays null and attached() is false, which the tests check before using the pad.
    explicit VirtualPad(SDL_JoystickType type = SDL_JOYSTICK_TYPE_GAMECONTROLLER, const char* name = "Test Pad") {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = static_cast<Uint16>(type);
        desc.naxes = 6;
        desc.nbuttons = 15;
        desc.name = name;
        index_ = SDL_JoystickAttachVirtualEx(&desc);
        if (index_ < 0) return;
        joystick_ = SDL_JoystickOpen(index_);
        // The device index may shift when another joystick goes away; the instance id stays the
        // same, so detach() searches by it.
        instance_ = SDL_JoystickInstanceID(joystick_);
    }
    ~VirtualPad() { detach(); }
    // A copy would close and detach the same joystick a second time.
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    bool attached() const { return joystick_ != nullptr; }
    int index() const { return index_; }
    // SDL applies a virtual button or axis at its next joystick update, so a press or move shows
    // only after events are pumped or polled.
    void press(SDL_GameControllerButton b, bool down = true) { SDL_JoystickSetVirtualButton(joystick_, b, down); }
    void move(SDL_GameControllerAxis a, std::int16_t value) { SDL_JoystickSetVirtualAxis(joystick_, a, value); }
    void detach() {
        // Makes a second call do nothing, so the destructor may follow an explicit detach.
        if (joystick_ == nullptr) return;
        SDL_JoystickClose(joystick_);
        joystick_ = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == instance_) SDL_JoystickDetachVirtual(i);
        }
    }

private:
    int index_ = -1;
    SDL_Joystick* joystick_ = nullptr;
    SDL_JoystickID instance_ = -1;
};

// The order of the members matters: the dummy video driver must be set before the controllers open
// SDL, and the log capture must be there to catch what opening reports. Pads are locals of the
// tests, so they attach after SDL is up and detach before the controllers go away.
class SdlControllers : public testing::Test {
protected:
    testkit::ScopedEnv video{"SDL_VIDEODRIVER", "dummy"};
    testkit::LogCapture log{"info"};
    gamepad::Controllers controllers = gamepad::open_gamepads(default_pad_buttons());

    // Without a context the controllers ignore events and pass input through, so the tests below
    // would fail for a misleading reason; the log tells why opening failed.
    void SetUp() override { ASSERT_TRUE(controllers.context) << testing::PrintToString(log.messages()); }

    std::vector<ControllerButton> poll() { return gamepad::poll_gamepad_events(controllers); }
    std::uint32_t buttons() { return gamepad::apply_gamepads(controllers, ConsoleInput{}).buttons; }
    std::vector<std::string> lines() { return log.messages("orvane::gamepad"); }
};

TEST_F(SdlControllers, PressesArriveOnceEachInOrder) {
    VirtualPad pad;
    ASSERT_TRUE(pad.attached()) << SDL_GetError();
    // This first poll takes in the pad's arrival and opens it. It yields no press, only the log
    // line.
    EXPECT_THAT(poll(), IsEmpty());
    EXPECT_THAT(lines(), ElementsAre("controller connected, Test Pad"));

    // The window's event loop takes the first press out of SDL's queue and
    // hands it over; the second stays in the queue.
    pad.press(SDL_CONTROLLER_BUTTON_A);
    // Moves the press into the event queue before the loop empties it; only events in the
    // controller range are handed on.
    SDL_PumpEvents();
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        if (event.type >= SDL_CONTROLLERAXISMOTION && event.type <= SDL_CONTROLLERSENSORUPDATE) {
            gamepad::gamepad_event(controllers, event);
        }
    }
    pad.press(SDL_CONTROLLER_BUTTON_B);
    // The press handed over by the loop comes before the one poll finds in the queue, and a second
    // poll repeats neither.
    EXPECT_THAT(poll(), ElementsAre(button("South"), button("East")));
    EXPECT_THAT(poll(), IsEmpty());
    EXPECT_EQ(buttons(), 0x3u);  // South is B, East is A

    pad.press(SDL_CONTROLLER_BUTTON_A, false);
    pad.press(SDL_CONTROLLER_BUTTON_B, false);
    // A release is not reported as a press; it only clears the held bit.
    EXPECT_THAT(poll(), IsEmpty());
    EXPECT_EQ(buttons(), 0u);
}

TEST_F(SdlControllers, TriggerAxesPressWithHysteresis) {
    VirtualPad pad;
    ASSERT_TRUE(pad.attached()) << SDL_GetError();
    poll();
    struct Step {
        double value;
        std::vector<ControllerButton> pressed;
        std::uint32_t buttons;
    };
    // The value 0.7 gives both results: after 0.8 the trigger stays held, after 0.6 it stays
    // released. The press point thus lies above 0.7 and the release point below it, so a trigger
    // resting near one value does not press again and again.
    const Step steps[] = {
        {0.8, {button("RightTrigger2")}, 0x8000},
        {0.7, {}, 0x8000},
        {0.6, {}, 0},
        {0.7, {}, 0},
        {0.76, {button("RightTrigger2")}, 0x8000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value);
        pad.move(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, trigger(step.value));
        EXPECT_EQ(poll(), step.pressed);
        EXPECT_EQ(buttons(), step.buttons);
    }
    pad.move(SDL_CONTROLLER_AXIS_TRIGGERLEFT, trigger(1.0));
    EXPECT_THAT(poll(), ElementsAre(button("LeftTrigger2")));
    // The right trigger still rests at 0.76, so its 0x8000 joins the left one's 0x4000.
    EXPECT_EQ(buttons(), 0xC000u);
}

TEST_F(SdlControllers, SticksReadUpPositive) {
    VirtualPad pad;
    ASSERT_TRUE(pad.attached()) << SDL_GetError();
    poll();
    pad.move(SDL_CONTROLLER_AXIS_LEFTX, 16384);
    // SDL counts downwards as positive, so the vertical axes change sign: -16384 reads as about
    // +0.5, and 32767 on the right stick as -1.
    pad.move(SDL_CONTROLLER_AXIS_LEFTY, -16384);
    pad.move(SDL_CONTROLLER_AXIS_RIGHTX, -32768);
    pad.move(SDL_CONTROLLER_AXIS_RIGHTY, 32767);
    // Stick motion is no button press, yet the poll is needed to bring the new positions in.
    EXPECT_THAT(poll(), IsEmpty());
    ConsoleInput out = gamepad::apply_gamepads(controllers, ConsoleInput{});
    EXPECT_EQ(out.circle_x, 16384.0f / 32767.0f);
    EXPECT_EQ(out.circle_y, 16384.0f / 32767.0f);
    // -32768 / 32767 is slightly below -1, so the value has to be cut to the range.
    EXPECT_EQ(out.c_stick_x, -1.0f);
    EXPECT_EQ(out.c_stick_y, -1.0f);
}

TEST_F(SdlControllers, TwoPadsAddUp) {
    VirtualPad first;
    VirtualPad second;
    ASSERT_TRUE(first.attached() && second.attached()) << SDL_GetError();
    // Both pads must be opened by a poll before their presses can count.
    poll();
    EXPECT_THAT(lines(), ElementsAre("controller connected, Test Pad", "controller connected, Test Pad"));
    first.press(SDL_CONTROLLER_BUTTON_A);
    second.press(SDL_CONTROLLER_BUTTON_B);
    poll();
    EXPECT_EQ(buttons(), 0x3u);
}

TEST_F(SdlControllers, AReconnectedPadKeepsTheBindings) {
    std::optional<VirtualPad> pad;
    pad.emplace();
    ASSERT_TRUE(pad->attached()) << SDL_GetError();
    poll();
    pad->press(SDL_CONTROLLER_BUTTON_A);
    poll();
    EXPECT_EQ(buttons(), 0x2u);  // South is B

    // Swaps the two defaults. The new bindings live in the controllers and not in the pad, so they
    // outlast the disconnect.
    controllers.bindings.a = button("South");
    controllers.bindings.b = button("East");
    pad.reset();
    poll();
    EXPECT_THAT(lines(), ElementsAre("controller connected, Test Pad", "controller disconnected"));
    // South was still held when the pad went away; its bit must not stay stuck.
    EXPECT_EQ(buttons(), 0u);

    log.clear();
    pad.emplace();
    ASSERT_TRUE(pad->attached()) << SDL_GetError();
    poll();
    EXPECT_THAT(lines(), ElementsAre("controller connected, Test Pad"));
    pad->press(SDL_CONTROLLER_BUTTON_B);
    poll();
    EXPECT_EQ(buttons(), 0x2u);  // East, now bound to B
    pad->press(SDL_CONTROLLER_BUTTON_A);
    poll();
    EXPECT_EQ(buttons(), 0x3u);
}

TEST_F(SdlControllers, AJoystickWithoutAMappingIsSkipped) {
    VirtualPad odd(SDL_JOYSTICK_TYPE_UNKNOWN, "Odd Stick");
    ASSERT_TRUE(odd.attached()) << SDL_GetError();
    EXPECT_THAT(poll(), IsEmpty());
    // Hand SDL's added event for it anyway, and one for no device at all.
    for (int which : {odd.index(), 99}) {
        SDL_Event event{};
        event.type = SDL_CONTROLLERDEVICEADDED;
        // For an added event SDL puts the device index here, not the instance id. The first index
        // exists but has no mapping, and no joystick has index 99; neither opens a controller or
        // writes a log line.
        event.cdevice.which = which;
        gamepad::gamepad_event(controllers, event);
    }
    EXPECT_THAT(poll(), IsEmpty());
    EXPECT_THAT(lines(), IsEmpty());
    EXPECT_EQ(buttons(), 0u);
}

TEST(GamepadWithoutContext, NothingArrivesAndTheInputPasses) {
    // Controllers made without open_gamepads hold no context. A button event is then dropped, and
    // the whole input comes back equal, with its 0x8 intact.
    gamepad::Controllers none;
    none.bindings = default_pad_buttons();
    SDL_Event event{};
    event.type = SDL_CONTROLLERBUTTONDOWN;
    gamepad::gamepad_event(none, event);
    EXPECT_THAT(gamepad::poll_gamepad_events(none), IsEmpty());
    ConsoleInput input;
    input.buttons = 0x8;
    EXPECT_EQ(gamepad::apply_gamepads(none, input), input);
}

}  // namespace
