// The controllers over SDL's game-controller subsystem. The subsystem is
// started once for the Controllers and stopped with them, so the count SDL
// keeps stays balanced whatever else of SDL the program starts.
#include <SDL.h>

#include <algorithm>
#include <optional>

#include "orvane/gamepad/controllers.h"
#include "platform/log.h"

namespace orvane::gamepad {
namespace {

constexpr char log_target[] = "orvane::gamepad";

// What a window that never reaches `poll_gamepad_events` can leave waiting;
// comings and goings are always kept.
constexpr std::size_t pending_limit = 4096;

// Two thresholds keep a trigger that rests near one point from counting as several presses. With
// raw values, 24576 is the first that presses, and only 21298 or less lets go again.
constexpr float trigger_press = 0.75f;
constexpr float trigger_release = 0.65f;

// SDL's buttons by SDL number, as the settings file names them; SDL's misc,
// paddle and touchpad buttons are neither reported nor bound.
constexpr std::array<std::uint16_t, SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1> button_codes = [] {
    // Slots start at 0, which both readers of the table take as no button. The codes leave out 9
    // and 10 because those belong to the analogue triggers, which SDL reports as axes. The index
    // is SDL's number, so the order of the assignments doesn't matter.
    std::array<std::uint16_t, SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1> codes{};
    codes[SDL_CONTROLLER_BUTTON_A] = 1;              // South
    codes[SDL_CONTROLLER_BUTTON_B] = 2;              // East
    codes[SDL_CONTROLLER_BUTTON_Y] = 4;              // North
    codes[SDL_CONTROLLER_BUTTON_X] = 5;              // West
    codes[SDL_CONTROLLER_BUTTON_LEFTSHOULDER] = 7;   // LeftTrigger
    codes[SDL_CONTROLLER_BUTTON_RIGHTSHOULDER] = 8;  // RightTrigger
    codes[SDL_CONTROLLER_BUTTON_BACK] = 11;          // Select
    codes[SDL_CONTROLLER_BUTTON_START] = 12;         // Start
    codes[SDL_CONTROLLER_BUTTON_GUIDE] = 13;         // Mode
    codes[SDL_CONTROLLER_BUTTON_LEFTSTICK] = 14;     // LeftThumb
    codes[SDL_CONTROLLER_BUTTON_RIGHTSTICK] = 15;    // RightThumb
    codes[SDL_CONTROLLER_BUTTON_DPAD_UP] = 16;
    codes[SDL_CONTROLLER_BUTTON_DPAD_DOWN] = 17;
    codes[SDL_CONTROLLER_BUTTON_DPAD_LEFT] = 18;
    codes[SDL_CONTROLLER_BUTTON_DPAD_RIGHT] = 19;
    return codes;
}();
constexpr std::uint16_t left_trigger2 = 9;
constexpr std::uint16_t right_trigger2 = 10;

// The table ends at the D-pad's right button, so SDL number 14 is the last with a code and 15
// gives nullopt instead of a read past the end.
std::optional<std::uint16_t> button_code(std::uint8_t sdl_button) {
    if (sdl_button >= button_codes.size()) return std::nullopt;
    return button_codes[sdl_button];
}

// One opened controller. It has no destructor, so copying or erasing it closes nothing; Context
// owns the handle and closes it. The instance id is what SDL's events carry for as long as the
// controller stays connected.
struct OpenPad {
    SDL_GameController* controller = nullptr;
    SDL_JoystickID instance = -1;
    bool left_trigger = false;  // the hysteresis' state of each trigger
    bool right_trigger = false;
};

// The negative side has one step more than the positive: -32768 / 32767 is just below -1, and the
// clamp brings it back to -1.
float axis_value(std::int16_t value) { return std::clamp(static_cast<float>(value) / 32767.0f, -1.0f, 1.0f); }

float read_axis(SDL_GameController* controller, SDL_GameControllerAxis axis) {
    return axis_value(SDL_GameControllerGetAxis(controller, axis));
}

// True when the trigger went down with this value.
bool move_trigger(bool& held, std::int16_t value) {
    float v = axis_value(value);
    // Only the moment of going down is reported. The values 0.5, 0.8, 0.7, 0.6, 0.8 return false,
    // true, false, false, true: 0.7 stays held, and 0.6 has to come before the second press can
    // count.
    if (held) {
        if (v < trigger_release) held = false;
        return false;
    }
    held = v >= trigger_press;
    return held;
}

void append(Controllers& controllers, const PadEvent& event) {
    bool device = event.kind == PadEvent::Kind::Added || event.kind == PadEvent::Kind::Removed;
    // A full queue drops new button and trigger events, not old ones. Added and Removed pass the
    // limit because a lost one would leave a controller unopened, or its handle open after it is
    // gone.
    if (!device && controllers.pending.size() >= pending_limit) return;
    controllers.pending.push_back(event);
}

// Only queues; nothing is opened, closed or translated until poll_gamepad_events walks the queue.
// Both the events handed in by the caller and those drained from SDL come through here, so they
// share one order.
void take_event(Controllers& controllers, const SDL_Event& event) {
    switch (event.type) {
        case SDL_CONTROLLERDEVICEADDED:
            // Here SDL's which is a device index, while in the other events below it is an
            // instance id. The two must not be mixed, and Context::open turns the first into the
            // second.
            append(controllers, {PadEvent::Kind::Added, event.cdevice.which, 0, 0});
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            append(controllers, {PadEvent::Kind::Removed, event.cdevice.which, 0, 0});
            break;
        case SDL_CONTROLLERBUTTONDOWN:
            append(controllers, {PadEvent::Kind::ButtonDown, event.cbutton.which, event.cbutton.button, 0});
            break;
        case SDL_CONTROLLERAXISMOTION:
            // The sticks are read when the input is built; only the triggers
            // make button presses.
            if (event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT ||
                event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
                append(controllers, {PadEvent::Kind::TriggerMotion, event.caxis.which, event.caxis.axis,
                                     event.caxis.value});
            }
            break;
        default: break;
    }
}

}  // namespace

// Owns the open controllers and one count of SDL's subsystem. It is created only after
// SDL_InitSubSystem has succeeded, so the one quit in the destructor matches that one start; a
// copy would close and quit twice, hence no copying.
struct Context {
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        // The handles must be closed while the subsystem still runs, so the quit comes last.
        for (OpenPad& pad : pads) SDL_GameControllerClose(pad.controller);
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }

    std::vector<OpenPad>::iterator position(SDL_JoystickID instance) {
        return std::find_if(pads.begin(), pads.end(), [&](const OpenPad& pad) { return pad.instance == instance; });
    }
    // The pointer goes into the vector and holds only until the next open or close, which can move
    // the elements.
    OpenPad* find(SDL_JoystickID instance) {
        auto it = position(instance);
        return it == pads.end() ? nullptr : &*it;
    }

    // The device index is good only for opening, since it can change as controllers come and go.
    // The lasting instance id is read from the opened joystick.
    void open(int device_index) {
        SDL_GameController* controller = SDL_GameControllerOpen(device_index);
        if (controller == nullptr) {
            // A joystick SDL has no mapping for, or one already gone again.
            platform::log::debug(log_target, "controller {} could not be opened, {}", device_index, SDL_GetError());
            return;
        }
        SDL_JoystickID instance = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller));
        // A controller announced twice keeps its single entry and the state of its triggers.
        if (find(instance) != nullptr) {
            SDL_GameControllerClose(controller);  // SDL counts the second open
            return;
        }
        // Both triggers start as released, so one already held down while connecting counts as a
        // press at its first motion of 0.75 or more.
        pads.push_back({controller, instance});
        const char* name = SDL_GameControllerName(controller);
        platform::log::info(log_target, "controller connected, {}", name != nullptr ? name : "");
    }

    void close(SDL_JoystickID instance) {
        auto it = position(instance);
        // SDL can report the removal of a controller that was never opened here, for instance
        // after a failed open, and there is nothing to close then.
        if (it == pads.end()) return;
        SDL_GameControllerClose(it->controller);
        pads.erase(it);
        platform::log::info(log_target, "controller disconnected");
    }

    std::vector<OpenPad> pads;  // in the order they connected
};

// Deleting needs the complete Context, so this stands below its definition.
void ContextDeleter::operator()(Context* context) const { delete context; }

Controllers open_gamepads(const settings::PadButtons& bindings) {
    Controllers controllers;
    controllers.bindings = bindings;
    // On failure the context stays null and nothing is there to quit later. The other functions
    // test for that: events are ignored, polling returns no presses and the console input passes
    // through unchanged.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        platform::log::warn(log_target, "controllers are not available, {}", SDL_GetError());
        return controllers;
    }
    controllers.context.reset(new Context);
    return controllers;
}

// For events the caller has already taken out of SDL's queue, which the poll could no longer find
// there. They take effect at the next poll.
void gamepad_event(Controllers& controllers, const SDL_Event& event) {
    if (controllers.context) take_event(controllers, event);
}

std::vector<settings::ControllerButton> poll_gamepad_events(Controllers& controllers) {
    std::vector<settings::ControllerButton> pressed;
    if (!controllers.context) {
        controllers.pending.clear();
        return pressed;
    }
    // Moves what the system has waiting into SDL's queue and refreshes the state that
    // apply_gamepads reads later.
    SDL_PumpEvents();
    SDL_Event events[64];
    int count = 0;
    // Takes out only the controller events and leaves window and keyboard events for their own
    // reader. With 150 waiting, the calls return 64, 64, 22 and then 0; a negative count, SDL's
    // sign of an error, ends the loop as well.
    while ((count = SDL_PeepEvents(events, 64, SDL_GETEVENT, SDL_CONTROLLERAXISMOTION, SDL_CONTROLLERSENSORUPDATE)) >
           0) {
        for (int i = 0; i < count; ++i) take_event(controllers, events[i]);
    }
    // The raw joystick events mirror the controller ones and nobody reads
    // them; without a window nothing else would drain them.
    SDL_FlushEvents(SDL_JOYAXISMOTION, SDL_JOYBATTERYUPDATED);

    Context& context = *controllers.context;
    // Arrival order matters: a controller has to be opened by its Added event before its trigger
    // motion can find a pad.
    for (const PadEvent& event : controllers.pending) {
        switch (event.kind) {
            case PadEvent::Kind::Added: context.open(event.which); break;
            case PadEvent::Kind::Removed: context.close(event.which); break;
            case PadEvent::Kind::ButtonDown:
                if (auto code = button_code(event.control); code && *code != 0) pressed.push_back({*code});
                break;
            case PadEvent::Kind::TriggerMotion: {
                OpenPad* pad = context.find(event.which);
                // Without an open pad there is no earlier trigger state to compare with, so the
                // motion is dropped.
                if (pad == nullptr) break;
                bool left = event.control == SDL_CONTROLLER_AXIS_TRIGGERLEFT;
                if (move_trigger(left ? pad->left_trigger : pad->right_trigger, event.value)) {
                    pressed.push_back({left ? left_trigger2 : right_trigger2});
                }
                break;
            }
        }
    }
    controllers.pending.clear();
    return pressed;
}

// Builds the input from what is held now, while poll_gamepad_events reports presses. Poll first:
// it opens and closes the pads and updates the trigger flags used here.
orvane_core::ConsoleInput apply_gamepads(const Controllers& controllers, orvane_core::ConsoleInput input) {
    if (!controllers.context) return input;
    std::vector<PadState> states;
    for (const OpenPad& pad : controllers.context->pads) {
        PadState state;
        for (std::size_t b = 0; b < button_codes.size(); ++b) {
            if (button_codes[b] != 0 && SDL_GameControllerGetButton(pad.controller, static_cast<SDL_GameControllerButton>(b))) {
                state.pressed[button_codes[b]] = true;
            }
        }
        // The flags are used instead of the raw axis, so a trigger that went to 0.8 and eased back
        // to 0.7 still counts as held. The D-pad arrives as buttons 16 to 19, so the state's D-pad
        // axes are not set here.
        state.pressed[left_trigger2] = pad.left_trigger;
        state.pressed[right_trigger2] = pad.right_trigger;
        // SDL's Y axes grow downward.
        state.left_x = read_axis(pad.controller, SDL_CONTROLLER_AXIS_LEFTX);
        state.left_y = -read_axis(pad.controller, SDL_CONTROLLER_AXIS_LEFTY);
        state.right_x = read_axis(pad.controller, SDL_CONTROLLER_AXIS_RIGHTX);
        state.right_y = -read_axis(pad.controller, SDL_CONTROLLER_AXIS_RIGHTY);
        states.push_back(state);
    }
    return apply_pad_states(controllers.bindings, states, input);
}

}  // namespace orvane::gamepad
