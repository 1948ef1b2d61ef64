/*
 * Takes the shell's window events one at a time and turns them into console input, hotkey actions,
 * window changes and frame steps. The GUI is offered an event first; its answer only keeps key and
 * button presses from the console, while hotkeys, releases and pointer movement are still handled.
 * Keys pass through pending captures, then hotkeys, then the console's bindings. Pointer events
 * update the cursor and held flags in `App`, from which touch and tilt are worked out afresh.
 */
#include "orvane/window/events.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane/app.h"
#include "orvane/frame_input.h"
#include "orvane/frame_step.h"
#include "orvane/lifecycle.h"
#include "orvane/present/layout.h"
#include "orvane/settings/file.h"
#include "orvane/settings/per_game.h"
#include "orvane/window/window.h"
#include "platform/log.h"

namespace orvane::window {
namespace {

constexpr char log_target[] = "orvane";
// Longest tilt vector, a quarter turn in radians; at 0.01 a logical pixel, a drag of about 157
// pixels reaches it.
constexpr float most_tilt = 1.5707964f;

// Null both without a game and for a game that has no machine, so the two cases count alike as no
// game open.
orvane_core::Machine* running_machine(App& app) { return app.game ? app.game->machine.get() : nullptr; }
bool game_open(App& app) { return running_machine(app) != nullptr; }

bool keyboard_request_pending(App& app) {
    orvane_core::Machine* machine = running_machine(app);
    return machine != nullptr && machine->keyboard_request.has_value();
}

// Something of the menus is up over the game: keys go to the GUI, not the
// console. Of these only the Settings window lets emulated frames run on.
bool menu_up(const App& app) {
    const MenuState& menus = app.menus;
    return menus.menu_open || menus.bindings_open || menus.settings_open || menus.menu_text.has_value();
}

// An unidentified key matches no name.
bool key_is(const std::optional<settings::KeyboardKey>& key, std::string_view name) {
    return key && settings::keyboard_key_name(*key) == name;
}

// Whether any binding of the settings holds the key.
bool bound(const settings::Keys& keys, settings::KeyboardKey key) {
    return std::ranges::any_of(settings::key_fields,
                               [&](const settings::KeyField& field) { return keys.*field.member == key; });
}

// With a game open, Tab moves between the GUI's fields only while something
// of the menus is up, and never as a repeat.
bool withheld_from_gui(App& app, const WindowEvent& event) {
    const auto* key = std::get_if<KeyInput>(&event.kind);
    if (key == nullptr || !key_is(key->key, "Tab") || !game_open(app)) return false;
    // A pending keyboard request lets Tab through just as an open menu does, since its text is for
    // the GUI. A repeat is withheld in either case.
    return key->repeat || (!keyboard_request_pending(app) && !menu_up(app));
}

void set_blowing(App& app, bool on) {
    // The exchange hands back the old value, so only a real change is logged and callers may
    // repeat the same state freely.
    if (app.blowing->exchange(on) != on) {
        platform::log::debug(log_target, "{} into the microphone", on ? "blowing" : "no longer blowing");
    }
}

// The pad bit or the directions a key drives.
void drive_console(InputState& input, settings::KeyboardKey key, bool pressed) {
    // The first field with a pad bit and this key wins. Fields whose `button` is 0 have no pad bit
    // and are passed over here; the directions are matched below, so one key may drive a button
    // and a direction together.
    for (const settings::KeyField& field : settings::key_fields) {
        if (field.button != 0 && input.keys.*field.member == key) {
            if (pressed) {
                input.buttons |= field.button;
            } else {
                input.buttons &= ~field.button;
            }
            break;
        }
    }
    const settings::Keys& k = input.keys;
    // Up, down, left, right: the order here is the index order of `input.circle` and
    // `input.c_stick`, so the two tables and those arrays must change together.
    const settings::KeyboardKey settings::Keys::* circle[] = {&settings::Keys::circle_up, &settings::Keys::circle_down,
                                                              &settings::Keys::circle_left,
                                                              &settings::Keys::circle_right};
    const settings::KeyboardKey settings::Keys::* c_stick[] = {&settings::Keys::c_up, &settings::Keys::c_down,
                                                               &settings::Keys::c_left, &settings::Keys::c_right};
    for (std::size_t i = 0; i < 4; ++i) {
        if (k.*circle[i] == key) input.circle[i] = pressed;
        if (k.*c_stick[i] == key) input.c_stick[i] = pressed;
    }
}

// Returns whether the handling of the key event ends here.
bool hotkey(App& app, std::string_view name) {
    const bool game = game_open(app);
    // Escape with a game open is the one key that ends the handling here. The others fall through
    // to the final `return false`, so a function key that is also bound still reaches the console.
    if (name == "Escape") {
        if (!game) return false;
        app.menus.menu_open = !app.menus.menu_open;
        clear_input(app.input);
        return true;
    }
    if (name == "F1") {
        app.paused = !app.paused;
        platform::log::info(log_target, "{}", app.paused ? "paused" : "resumed");
    } else if (name == "F2") {
        if (game) {
            // The pause stays on and one frame is let through. Moving the deadline to now spares
            // that frame the wait for the old one.
            app.paused = true;
            app.advance_one_frame = true;
            clear_input(app.input);
            app.frame_deadline = shell_now(app);
        }
    } else if (name == "F5") {
        if (game) app.calls.save_state_slot(app);
    } else if (name == "F6") {
        if (game) app.calls.toggle_recording(app);
    } else if (name == "F7") {
        if (game) app.calls.play_last_match(app);
    } else if (name == "F8") {
        if (game) app.calls.load_state_slot(app);
    } else if (name == "F9") {
        // Steps on from the layout in effect, which may be the game's own, not from the shared
        // setting.
        set_layout(app, next_layout(app.effective_settings.layout));
    } else if (name == "F10") {
        using settings::Layout;
        // Swaps the single screen shown; layouts with both screens are left alone.
        if (app.effective_settings.layout == Layout::TopOnly) {
            set_layout(app, Layout::BottomOnly);
        } else if (app.effective_settings.layout == Layout::BottomOnly) {
            set_layout(app, Layout::TopOnly);
        }
    } else if (name == "F11") {
        toggle_fullscreen(app);
    }
    return false;
}

void key_input(App& app, const KeyInput& event, bool consumed) {
    if (!event.key) return;  // unidentified: only the GUI saw it
    const settings::KeyboardKey key = *event.key;
    const std::string_view name = settings::keyboard_key_name(key);
    MenuState& menus = app.menus;

    if (event.pressed) {
        // Captures come before everything else. Escape only cancels, one capture a press, so it
        // can never become a binding through this path.
        if (name == "Escape" && menus.button_capture) {
            menus.button_capture.reset();
            return;
        }
        if (name == "Escape" && menus.key_capture) {
            menus.key_capture.reset();
            return;
        }
        if (menus.key_capture) {
            const std::size_t index = *menus.key_capture;
            // An index past the table writes nothing, yet the capture still ends.
            if (index < settings::key_fields.size()) app.settings.keys.*settings::key_fields[index].member = key;
            menus.key_capture.reset();
            apply_settings(app);
            return;
        }
    }

    // Only an unbound Tab sets this flag; a bound one belongs to the console. The release clears
    // it even if the game has closed since.
    if (name == "Tab" && !event.repeat && !bound(app.settings.keys, key)) {
        app.tab_held = event.pressed && game_open(app);
    }

    // Repeats are kept out so that holding F1 does not flip the pause over and over. This runs
    // before the menu test below, so hotkeys work with a menu up.
    if (event.pressed && !event.repeat && hotkey(app, name)) return;

    const bool elsewhere = !game_open(app) || consumed || menu_up(app) || (app.gui && app.calls.gui_wants_keyboard(app));
    // Blowing starts only when keys go to the console, but a release stops it even if a menu
    // opened while the key was down.
    if (name == "KeyM" && !event.repeat && !bound(app.settings.keys, key)) {
        if (!elsewhere) {
            set_blowing(app, event.pressed);
        } else if (!event.pressed) {
            set_blowing(app, false);
        }
    }
    // A release is always carried out, so that nothing sticks down.
    if (event.pressed && elsewhere) return;
    drive_console(app.input, key, event.pressed);
}

// Narrower than `menu_up`: the bindings and Settings windows do not block the pointer by
// themselves, only where the GUI wants it.
bool pointer_blocked(App& app, bool consumed) {
    return !game_open(app) || consumed || app.menus.menu_open || (app.gui && app.calls.gui_wants_pointer(app));
}

void mouse_input(App& app, const MouseInput& event, bool consumed) {
    switch (event.button) {
        case MouseButton::Left:
            // A release or a blocked press both leave this false. The touch is worked out at once,
            // so a click counts without any pointer movement.
            app.left_held = event.pressed && !pointer_blocked(app, consumed);
            pointer_to_touch(app);
            break;
        case MouseButton::Right:
            if (event.pressed && !pointer_blocked(app, consumed)) {
                app.tilt_drag = true;
                app.drag_origin = app.cursor;
            } else {
                app.tilt_drag = false;
            }
            // Levelled on press and release alike: a new drag starts flat and letting go springs
            // back.
            app.input.tilt = {};
            break;
        case MouseButton::Other: break;
    }
}

// 0.01 a logical pixel of drag, in the drag's direction, up to a quarter turn.
void tilt(App& app) {
    // Cleared first, so each early return below leaves the console level.
    app.input.tilt = {};
    if (!app.tilt_drag || !app.window) return;
    const float scale = static_cast<float>(app.calls.scale_factor(app));
    // Dividing by the scale makes the drag feel the same on dense displays. At scale 2, a drag of
    // 60 by 80 pixels becomes 30 by 40, length 50, giving a tilt of 0.3 by 0.4.
    const float dx = (app.cursor[0] - app.drag_origin[0]) / scale;
    const float dy = (app.cursor[1] - app.drag_origin[1]) / scale;
    const float n = std::hypot(dx, dy);
    // Stops a division by zero when the cursor has not moved, and drops NaN or infinity.
    if (!(n > 0.0f) || !std::isfinite(n)) return;
    const float length = std::min(n * 0.01f, most_tilt);
    app.input.tilt = {dx / n * length, dy / n * length};
}

// The integer part of `value`, saturated (NaN gives 0), then capped.
std::uint16_t console_coordinate(float value, std::uint16_t cap) {
    float whole = std::trunc(value);
    // Written as a negated comparison so that NaN lands here too. The next test keeps the cast
    // within 16 bits.
    if (!(whole > 0.0f)) return 0;
    if (whole >= 65535.0f) return cap;
    return std::min(static_cast<std::uint16_t>(whole), cap);
}

}  // namespace

settings::Layout next_layout(settings::Layout layout) {
    using settings::Layout;
    switch (layout) {
        case Layout::Stacked: return Layout::SideBySide;
        case Layout::SideBySide: return Layout::LargeTop;
        case Layout::LargeTop: return Layout::TopOnly;
        case Layout::TopOnly: return Layout::BottomOnly;
        case Layout::BottomOnly: break;
    }
    // Closes the cycle after BottomOnly, and also catches a value outside the enum.
    return Layout::Stacked;
}

void window_event(App& app, const WindowEvent& event) {
    bool consumed = false;
    // The GUI sees the event before the shell acts on it, so `consumed` is settled by the time
    // keys and buttons are handled.
    if (app.gui && app.window && !withheld_from_gui(app, event)) consumed = app.calls.gui_event(app, event);

    std::visit(
        [&]<class E>(const E& e) {
            if constexpr (std::is_same_v<E, Resized>) {
                // A size of zero is raised to 1, so the presenter is never asked for an empty
                // surface.
                if (app.presenter) app.calls.resize_presenter(app, std::max(e.width, 1u), std::max(e.height, 1u));
            } else if constexpr (std::is_same_v<E, CloseRequested>) {
                app.calls.exit_event_loop(app, std::nullopt);
            } else if constexpr (std::is_same_v<E, FocusLost>) {
                // Releases made while another window has the focus do not arrive here, so whatever
                // is held must be dropped now.
                app.tab_held = false;
                set_blowing(app, false);
                clear_input(app.input);
            } else if constexpr (std::is_same_v<E, KeyInput>) {
                key_input(app, e, consumed);
            } else if constexpr (std::is_same_v<E, PointerMoved>) {
                // The cursor must be stored first, as both calls below read it.
                app.cursor = {e.x, e.y};
                pointer_to_touch(app);
                tilt(app);
            } else if constexpr (std::is_same_v<E, MouseInput>) {
                mouse_input(app, e, consumed);
            } else if constexpr (std::is_same_v<E, RedrawRequested>) {
                frame_step(app);
            }
        },
        event.kind);
}

void pointer_to_touch(App& app) {
    if (!app.window) return;
    // Lifted first: any return below this line means no touch.
    app.input.touch.reset();
    const auto [width, height] = app.calls.inner_size(app);
    const present::ScreenLayout layout =
        present::layout_screens(width, height, app.applied_layout, app.applied_orientation,
                                present::top_width(app.applied_top_shape), app.effective_settings.integer_scale);
    if (!layout.bottom_shown || !app.left_held) return;
    const auto [ox, oy, w, h] = layout.bottom;
    const float dx = app.cursor[0] - ox;
    const float dy = app.cursor[1] - oy;
    // The right and bottom edges are outside. A picture of zero width or height fails here as
    // well, which keeps the divisions below from dividing by zero.
    if (!(dx >= 0.0f && dx < w && dy >= 0.0f && dy < h)) return;
    const float u = dx / w;
    const float v = dy / h;
    std::array<float, 2> turned{u, v};
    // Undoes the picture's rotation. With East, a point a quarter across and halfway down (0.25,
    // 0.5) turns into (0.5, 0.75), which is console pixel 160, 180.
    switch (app.applied_orientation) {
        case settings::Orientation::North: break;
        case settings::Orientation::East: turned = {v, 1.0f - u}; break;
        case settings::Orientation::South: turned = {1.0f - u, 1.0f - v}; break;
        case settings::Orientation::West: turned = {1.0f - v, u}; break;
    }
    // The caps matter at the turned edges: 1 - 0 gives exactly 320 or 240, one past the last
    // pixel.
    app.input.touch = std::pair{console_coordinate(320.0f * turned[0], 319), console_coordinate(240.0f * turned[1], 239)};
}

// Changes the running title's own layout if it already has one, otherwise the shared setting, then
// saves. A per-game entry without a layout is not given one.
void set_layout(App& app, settings::Layout layout) {
    std::optional<std::uint64_t> title;
    orvane_core::Machine* machine = running_machine(app);
    if (machine != nullptr && machine->title) title = machine->title->program_id();
    settings::GameSettings* own = nullptr;
    if (title) {
        auto entry = app.settings.per_game.find(settings::title_key(*title));
        if (entry != app.settings.per_game.end() && entry->second.layout) own = &entry->second;
    }
    if (own != nullptr) {
        own->layout = layout;
    } else {
        app.settings.layout = layout;
    }
    (void)settings::save_settings(app.settings);  // a failure is logged there; the window goes on
    // Worked out again after the write, with the same title, so the window is fitted to the new
    // choice.
    app.effective_settings = settings::effective_settings(app.settings, title);
    fit_window(app);
}

}  // namespace orvane::window
