/*
 * Draws the settings window, group by group, and returns the actions it leads to. The groups write
 * straight into the caller's settings and put an action in the list for what they can't do
 * themselves, such as choosing a folder. settings_window copies the settings before drawing and
 * compares afterwards, which is why the results of most rows are dropped. It also owns the end of
 * a binding wait when the window closes.
 */
#include "orvane/menus/settings_page.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

#include "choice_combo.h"
#include "orvane/menus/frame.h"
#include "orvane/menus/key_bindings.h"
#include "orvane/menus/setting_rows.h"
#include "platform/text.h"

namespace orvane::menus {
namespace {

using settings::CameraSetting;
using settings::MicrophoneSetting;
using settings::RendererSetting;

constexpr std::array<Choice<RendererSetting>, 2> renderer_choices{{
    {"Vulkan", RendererSetting::Vulkan},
    {"OpenGL", RendererSetting::Opengl},
}};

constexpr std::array<Choice<CameraSetting>, 3> camera_choices{{
    {"The computer's camera", CameraSetting::Webcam},
    {"A picture", CameraSetting::Picture},
    {"Nothing", CameraSetting::Nothing},
}};

constexpr std::array<Choice<MicrophoneSetting>, 2> microphone_choices{{
    {"The computer's microphone", MicrophoneSetting::Computer},
    {"Nothing", MicrophoneSetting::Nothing},
}};

// Four columns hold two bindings, each a label and a button. binding_row ends a line after every
// second binding, so the two have to change together.
constexpr GridSpec binding_grid(std::string_view id) { return {.id = id, .columns = 4, .spacing = {12.0f, 4.0f}}; }

void heading(Ui& ui, std::string_view text) { ui.label(text, {.heading = true}); }
void note(Ui& ui, std::string_view text) { ui.label(text, {.weak = true, .wrap = true}); }
void none(Ui& ui) { ui.label("none", {.weak = true}); }

// The checkbox's result isn't needed, as the comparison in settings_window finds the change.
void checkbox(Ui& ui, std::string_view text, bool& value, std::string_view tooltip = {}) {
    ui.checkbox(text, value);
    if (!tooltip.empty()) ui.hover_text(tooltip);
}

// A picture's file name, or an empty text for a path that ends without one.
std::string file_name(const std::filesystem::path& path) { return platform::utf8_lossy(path.filename().native()); }

// No picture reads as "none", while a path that ends without a file name gives an empty label.
void picture_label(Ui& ui, const std::optional<std::filesystem::path>& picture) {
    if (picture) {
        ui.label(file_name(*picture));
    } else {
        none(ui);
    }
}

void games_group(Ui& ui, const SettingsBindings& b) {
    heading(ui, "Games");
    ui.row([&] {
        // The folder is shown through utf8_lossy because a native path need not be valid UTF-8.
        if (b.settings.games) {
            ui.label(platform::utf8_lossy(b.settings.games->native()));
        } else {
            none(ui);
        }
        // Three buttons on this page read "Choose…", so each has an id of its own.
        if (ui.button("Choose\u2026", {.id = "choose games folder"})) {
            // The setting isn't touched here. The row goes on showing the old folder until the
            // action has been dealt with.
            b.actions.emplace_back(menu_action::ChooseGamesFolder{});
        }
    });
    ui.row([&] {
        if (ui.button("Open data folder")) b.actions.emplace_back(menu_action::OpenDataFolder{});
        ui.hover_text("Find your saves, save states, logs and downloaded tools.");
        ui.label("Saves \u00B7 logs \u00B7 local tools", {.weak = true});
    });
}

// The order of the rows matters: the renderer and the GPU switch come before the rows they enable,
// and the 3D mode before its depth.
void graphics_group(Ui& ui, settings::Settings& s) {
    ui.separator();
    heading(ui, "Graphics");
    choice_combo<RendererSetting>(ui, "Presented with", s.renderer, renderer_choices);
    checkbox(ui, "Draw the 3D on the GPU", s.hardware_rasterizer);
    checkbox(ui, "Enable game mods", s.mods_enabled,
             "Apply code patches and RomFS replacements from the game's mods folder.");
    checkbox(ui, "Enable 3GX plugins", s.plugins_3gx_enabled,
             "Disabled by default. Enable only when you want to load Luma/Darar 3GX plugins for this game.");
    // Every condition is read after the rows above it, so a tick takes
    // effect in the same frame.
    ui.enabled(s.hardware_rasterizer, [&] {
        // Drawn but disabled without the GPU. The stored resolution and texture pack choice stay
        // as they were.
        resolution_row(ui, s.resolution);
        checkbox(ui, "Texture packs", s.texture_packs,
                 "Draw a game's texture pack, made for Darar, put in the textures folder of the game's mods folder.");
    });
    // Needs both the GPU's 3D and Vulkan. The test goes by the presenter chosen above, which takes
    // effect at the next start, so the row can be on while the other presenter still runs.
    frame_interpolation_row(ui, s.hardware_rasterizer && s.renderer == RendererSetting::Vulkan,
                            s.frame_interpolation);
    window_scale_row(ui, s.scale);
    screens_row(ui, s.layout);
    rotation_row(ui, s.orientation);
    filter_row(ui, s.filter);
    checkbox(ui, "Scale by whole numbers only", s.integer_scale,
             "Every pixel gets the same size, with a border around the screens.");
    top_shape_row(ui, s.top_shape);
    stereo_row(ui, s.stereo);
    // The depth has no use while the 3D is off, so its slider is disabled then and its value kept.
    ui.enabled(s.stereo != settings::StereoMode::Off, [&] { depth_row(ui, s.depth_3d); });
    checkbox(ui, "Swap eyes", s.swap_eyes,
             "Each eye gets the other's picture, for viewing cross-eyed, glasses worn the other way round, or a "
             "monitor whose rows start with the other eye.");
    note(ui, "F9 switches them while playing, F10 between the top and the bottom screen alone.");
    note(ui, "The presenter changes the next time Fennix Clash Recompiled starts, the 3D with the next game.");
}

void emulation_group(Ui& ui, const SettingsBindings& b) {
    settings::Settings& s = b.settings;
    ui.separator();
    heading(ui, "Emulation");
    language_row(ui, s.language);
    choice_combo<CameraSetting>(
        ui, "Cameras", s.camera, camera_choices,
        "What the console's cameras see. The computer's camera turns on only while a game takes pictures.");
    // Read after the combo, so choosing "A picture" brings up this row in the same frame. Another
    // choice hides the row without clearing the stored picture.
    if (s.camera == CameraSetting::Picture) {
        ui.row([&] {
            ui.label("Picture");
            picture_label(ui, s.camera_picture);
            if (ui.button("Choose\u2026", {.id = "choose camera picture"})) {
                b.actions.emplace_back(menu_action::ChooseCameraPicture{});
            }
        });
    }
    choice_combo<MicrophoneSetting>(
        ui, "Microphone", s.microphone, microphone_choices,
        "What the console's microphone hears. The computer's microphone is open only while a game listens, which "
        "some do all the time, Ridgeway Quest among them. Holding M blows into it either way, for games that ask "
        "you to.");
    // Two radio buttons share one bool, and each writes its own side when pressed. Pressing the
    // one already chosen changes nothing.
    if (ui.radio("Recompiled code when there is some", s.recompiled)) s.recompiled = true;
    if (ui.radio("Interpreter only", !s.recompiled)) s.recompiled = false;
    note(ui, "It changes with the next game started, or Reset.");
}

void sound_group(Ui& ui, settings::Settings& s) {
    ui.separator();
    heading(ui, "Sound");
    // The volume is a fraction from 0 to 1. Mute is a flag of its own and leaves the volume alone,
    // so unmuting brings back the old level.
    ui.slider("Volume", s.volume, 0.0f, 1.0f);
    checkbox(ui, "Mute", s.mute);
}

// Unlike choosing a picture, which is left to an action, removing one is done here by clearing the
// setting.
void interface_group(Ui& ui, const SettingsBindings& b) {
    settings::Settings& s = b.settings;
    ui.separator();
    heading(ui, "Interface");
    checkbox(ui, "Show the frame rate", s.show_fps);
    ui.row([&] {
        ui.label("Library background");
        picture_label(ui, s.background);
        if (ui.button("Choose\u2026", {.id = "choose library picture"})) {
            b.actions.emplace_back(menu_action::ChooseLibraryPicture{});
        }
        // The change itself leads to `ApplySettings`.
        if (s.background && ui.button("Remove")) s.background.reset();
    });
    // Tested after "Remove", so the slider is disabled in the same frame the picture goes.
    ui.enabled(s.background.has_value(), [&] {
        // A whole-percent view of the fraction, written back only when moved,
        // so a stored 0.35 stays exactly that.
        float percent = s.background_opacity * 100.0f;
        // Moving the slider to 40 stores 0.4.
        if (ui.slider("Opacity", percent, 0.0f, 100.0f, {.suffix = "%", .decimals = 0})) {
            s.background_opacity = percent / 100.0f;
        }
    });
}

// Both grids get both waits, because starting a wait in one has to end a wait in the other.
void controls_groups(Ui& ui, const SettingsBindings& b) {
    settings::Settings& s = b.settings;
    ui.separator();
    heading(ui, "Controls");
    ui.grid(binding_grid("controls"), [&] { draw_key_bindings(ui, s.keys, b.key_capture, b.button_capture); });
    if (ui.button("Default controls")) {
        s.keys = settings::default_keys();
        // Ends a key wait begun before the reset, which would otherwise go on over the fresh
        // defaults. A wait for a controller button is left running.
        b.key_capture.reset();
    }
    note(ui, "Drag with the right mouse button to tilt the console, for games that use the motion sensors.");
    ui.separator();
    heading(ui, "Controller");
    // Drawn after the keys, so a press on a button here also ends a key wait started above.
    ui.grid(binding_grid("controller"), [&] { draw_pad_bindings(ui, s.pad, b.key_capture, b.button_capture); });
    note(ui, "The circle pad is the left stick, and Home opens the menu over the game.");
    if (ui.button("Default controller")) {
        s.pad = settings::default_pad_buttons();
        b.button_capture.reset();
    }
}

}  // namespace

// The bindings are const, but their members are references, so the groups still change the
// caller's settings, actions and waits. Nothing is compared here, which leaves a caller of the
// page to notice changes itself.
void settings_page(Ui& ui, const SettingsBindings& bindings) {
    // This adds the note and nothing more: the page edits the settings it was given either way.
    if (bindings.has_game_settings) {
        note(ui, "This game has settings of its own, which go over these. They are in Settings for this game, in "
                 "the menu.");
    }
    games_group(ui, bindings);
    graphics_group(ui, bindings.settings);
    emulation_group(ui, bindings);
    sound_group(ui, bindings.settings);
    interface_group(ui, bindings);
    controls_groups(ui, bindings);
}

std::vector<MenuAction> settings_window(MenuState& menu, Ui& ui, settings::Settings& settings,
                                        bool has_game_settings) {
    std::vector<MenuAction> actions;
    // While the window is closed nothing is drawn or compared, and the list comes back empty.
    if (menu.settings_open) {
        // Has to be a copy, not a reference, as the page changes the settings in place.
        const settings::Settings before = settings;
        // On a screen too low for the margin the window takes its least height.
        const float height = std::max(ui.screen_height() - 16.0f, 0.0f);
        // A screen 720 high gives 704 for both the first and the greatest height, and a longer
        // page scrolls.
        ui.window({.title = "Settings",
                   .id = "settings",
                   .open = &menu.settings_open,
                   .default_size = {460.0f, height},
                   .max_height = height,
                   .scroll = true},
                  [&] {
                      settings_page(ui, {.settings = settings,
                                         .has_game_settings = has_game_settings,
                                         .actions = actions,
                                         .key_capture = menu.key_capture,
                                         .button_capture = menu.button_capture});
                  });
        // Compared once per frame after the whole page, so edits from several groups are found
        // together, including the ones made by the default buttons.
        apply_if_changed(before, settings, actions);
    }
    // A binding wait lasts only while the window is open.
    if (!menu.settings_open) {
        // The flag is tested again rather than in an else, because the window holds a pointer to
        // it and can clear it during this call. The waits then end in the same frame.
        menu.key_capture.reset();
        menu.button_capture.reset();
    }
    return actions;
}

}  // namespace orvane::menus
