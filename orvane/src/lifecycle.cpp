/*
 * Carries the settings over to the running machine, the attached devices, the presenter and the
 * window, and falls back to the general settings when a game closes. apply_settings and close_game
 * both set effective_settings first and end in fit_window, which reads them. fit_window compares
 * them with the applied_ fields of App and goes on to size_window only when something that decides
 * the size has changed. The camera and the microphone follow the same pattern: what is attached is
 * remembered, and an equal wish does nothing.
 */
#include "orvane/lifecycle.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "orvane/audio/output.h"
#include "orvane/camera/webcam.h"
#include "orvane/library/pictures.h"
#include "orvane/present/frame.h"
#include "orvane/settings/file.h"
#include "orvane/settings/per_game.h"
#include "orvane_core/cheats/cheat_list.h"
#include "orvane_core/config_pages.h"
#include "orvane_core/loader/boot_seams.h"
#include "platform/log.h"

namespace orvane {
namespace {

constexpr char log_target[] = "orvane";

// The 3D slider state and LED byte in the shared page.
constexpr std::size_t slider_offset = 0x80;
constexpr std::size_t led_offset = 0x84;

orvane_core::Machine* running_machine(App& app) { return app.game ? app.game->machine.get() : nullptr; }

// The slider the settings ask for: the depth in hundredths, at most 1, and 0
// with stereo off.
float wanted_slider(const settings::Settings& s) {
    if (s.stereo == settings::StereoMode::Off) return 0.0f;
    return static_cast<float>(std::min(s.depth_3d, 100u)) / 100.0f;
}

void write_slider(orvane_core::Machine& machine, float value) {
    auto page = orvane_core::shared_page(machine.memory.physical);
    // Only the upper end is limited here. The float's bits go out lowest byte first whatever the
    // host's byte order: 0.5 is 0x3F000000 and is stored as 00 00 00 3F.
    auto bits = std::bit_cast<std::uint32_t>(std::min(value, 1.0f));
    for (std::size_t i = 0; i < 4; ++i) page[slider_offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    page[led_offset] = 0;
}

// a x b held within the window system's int.
int saturated_product(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t most = std::numeric_limits<int>::max();
    // Dividing keeps the test itself from overflowing, and the check on a keeps it from dividing
    // by zero.
    if (a != 0 && b > most / a) return static_cast<int>(most);
    return static_cast<int>(a * b);
}

// The effective scale: the command line's when it gave one, else the
// settings', 0 counting as 1.
std::uint32_t wanted_scale(const App& app) {
    // The command line's scale already sits in applied_scale, so returning that means fit_window
    // sees no change of scale while it is in force.
    if (app.command_line.scale) return app.applied_scale;
    return app.effective_settings.scale == 0 ? 1 : app.effective_settings.scale;
}

}  // namespace

// Works out the size at scale 1 as if upright, then swaps the sides for East and West. With a top
// width of 400, LargeTop gives 560 x 240, and turned East 240 x 560.
std::pair<std::uint32_t, std::uint32_t> layout_size(settings::Layout layout, settings::Orientation orientation,
                                                    settings::TopShape shape) {
    using settings::Layout;
    const float top = present::top_width(shape);
    float width = top;
    std::uint32_t height = 240;
    switch (layout) {
        case Layout::Stacked:
            width = std::max(top, 320.0f);
            height = 480;
            break;
        case Layout::SideBySide: width = top + 320.0f; break;
        case Layout::TopOnly: break;
        case Layout::BottomOnly: width = 320.0f; break;
        case Layout::LargeTop: width = top + 160.0f; break;
    }
    // Rounding up keeps a fractional top width from losing its last column, and the clamp keeps
    // the cast within 32 bits.
    double whole = std::clamp(std::ceil(static_cast<double>(width)), 0.0, 4294967295.0);
    auto w = static_cast<std::uint32_t>(whole);
    if (orientation == settings::Orientation::East || orientation == settings::Orientation::West) return {height, w};
    return {w, height};
}

void fit_window(App& app) {
    const settings::Settings& s = app.effective_settings;
    present::PresentOptions* options = app.presenter ? app.calls.present_options(app) : nullptr;
    // These are copied on every call, ahead of the early return below, so a new filter or stereo
    // mode reaches the presenter even when the size stays the same.
    if (options != nullptr) {
        options->top_width = present::top_width(s.top_shape);
        options->filter = s.filter;
        options->integer_scale = s.integer_scale;
        options->swap_eyes = s.swap_eyes;
        options->stereo = s.stereo;
    }
    const std::uint32_t scale = wanted_scale(app);
    // With none of the four changed the window keeps the size it has, even one that differs from
    // what size_window would ask for.
    if (scale == app.applied_scale && s.layout == app.applied_layout && s.orientation == app.applied_orientation &&
        s.top_shape == app.applied_top_shape) {
        return;
    }
    // Recorded before the window is looked at, because size_window works from these fields and may
    // run later, after fullscreen ends.
    app.applied_scale = scale;
    app.applied_layout = s.layout;
    app.applied_orientation = s.orientation;
    app.applied_top_shape = s.top_shape;
    if (options != nullptr) {
        options->layout = s.layout;
        options->orientation = s.orientation;
    }

    if (!app.window) return;
    if (app.calls.is_fullscreen(app)) {
        app.refit_after_fullscreen = true;  // leaving fullscreen applies the size
        return;
    }
    if (app.calls.is_maximized(app)) return;
    size_window(app);
}

void size_window(App& app) {
    auto [width, height] = layout_size(app.applied_layout, app.applied_orientation, app.applied_top_shape);
    const std::uint32_t scale = app.applied_scale;
    if (app.effective_settings.integer_scale) {
        // The whole factor is taken after the display's scale factor: 1.5 at scale 2 gives 3, so a
        // width of 400 asks for 1200. NaN counts as 1, and the factor is never below 1. The last
        // argument tells the cases apart: true when the scale factor is already in the product,
        // false when it is not.
        double k = std::round(app.calls.scale_factor(app) * static_cast<double>(scale));
        auto whole = static_cast<std::uint64_t>(std::clamp(std::isnan(k) ? 1.0 : k, 1.0, 4294967295.0));
        app.calls.request_inner_size(app, saturated_product(width, whole), saturated_product(height, whole), true);
    } else {
        app.calls.request_inner_size(app, saturated_product(width, scale), saturated_product(height, scale), false);
    }
}

void close_game(App& app) {
    app.advance_one_frame = false;
    // Dropping the machine finishes its recording and unloads its library.
    app.game.reset();
    if (app.audio) app.calls.clear_audio(*app.audio);
    app.menus.menu_open = false;
    clear_input(app.input);
    // The closed title's own settings must be gone before fit_window reads these.
    app.effective_settings = app.settings;
    fit_window(app);
}

// Works with or without a game. Without one the title stays empty, the steps on the machine are
// skipped, and the saved settings, input, volume and window are still brought up to date.
void apply_settings(App& app) {
    (void)settings::save_settings(app.settings);  // a failure is logged there
    orvane_core::Machine* machine = running_machine(app);
    std::optional<std::uint64_t> title;
    if (machine != nullptr && machine->title) title = machine->title->program_id();
    app.effective_settings = settings::effective_settings(app.settings, title);
    const settings::Settings& effective = app.effective_settings;

    if (machine != nullptr) {
        // Whether an interpolator exists is the present state, so nothing is switched when it
        // already matches. The pending flag and the last counts are dropped first, since they
        // belong to the old state. The log tells the state the switch returned, which may differ
        // from the one asked for.
        if ((machine->gpu.interpolator != nullptr) != effective.frame_interpolation) {
            machine->interpolate_now = false;
            machine->last_interpolation_counts.reset();
            bool on = orvane_core::loader::set_frame_interpolation(machine->gpu, effective.frame_interpolation);
            platform::log::info(log_target, "frame interpolation {}", on ? "on" : "off");
        }
        float slider = wanted_slider(effective);
        // An unchanged setting gives exactly the same float, so the shared page is written only on
        // a real change.
        if (slider != machine->depth_3d) {
            machine->depth_3d = slider;
            write_slider(*machine, slider);
        }
    }
    attach_camera(app);
    attach_microphone(app);

    app.input.keys = app.settings.keys;
    clear_input(app.input);
    app.calls.set_gamepad_bindings(app, app.settings.pad);
    if (app.audio) app.calls.set_volume(*app.audio, audio::settings_volume(app.settings.volume, app.settings.mute));
    fit_window(app);
}

namespace {

// The picture as the cameras show it, or none with the notice saying why.
std::unique_ptr<orvane_core::CameraSource> still_picture(App& app, const std::filesystem::path& path) {
    auto picture = library::load_picture(path);
    if (!picture) {
        app.menus.notice = picture.error().message;
        return nullptr;
    }
    const library::Picture& rgba = **picture;
    orvane_core::CameraFrame frame;
    frame.width = rgba.width;
    frame.height = rgba.height;
    frame.pixels.reserve(static_cast<std::size_t>(rgba.width) * rgba.height * 3);
    // Takes three bytes of every four and leaves the alpha out. The bound at + 4 stops before an
    // incomplete last pixel.
    for (std::size_t at = 0; at + 4 <= rgba.rgba.size(); at += 4) {
        frame.pixels.insert(frame.pixels.end(), rgba.rgba.begin() + static_cast<std::ptrdiff_t>(at),
                            rgba.rgba.begin() + static_cast<std::ptrdiff_t>(at + 3));
    }
    return std::make_unique<camera::StillPicture>(std::move(frame));
}

}  // namespace

void attach_camera(App& app) {
    orvane_core::Machine* machine = running_machine(app);
    if (machine == nullptr) return;
    AttachedCamera wanted{app.settings.camera, app.settings.camera_picture};
    // Both the choice and the path count, so another picture under the same choice is loaded. A
    // picture that failed to load is remembered too, and is not tried again while both stay the
    // same.
    if (app.attached_camera == wanted) return;

    std::unique_ptr<orvane_core::CameraSource> source;
    switch (wanted.choice) {
        case settings::CameraSetting::Webcam: source = app.calls.make_webcam(app); break;
        case settings::CameraSetting::Picture:
            if (wanted.picture) source = still_picture(app, *wanted.picture);
            break;
        case settings::CameraSetting::Nothing: break;
    }
    machine->camera.reset();
    machine->camera = std::move(source);
    app.attached_camera = std::move(wanted);
}

void attach_microphone(App& app) {
    orvane_core::Machine* machine = running_machine(app);
    if (machine == nullptr) return;
    const settings::MicrophoneSetting wanted = app.settings.microphone;
    if (app.attached_microphone == wanted) return;
    auto source = app.calls.make_microphone(app, wanted == settings::MicrophoneSetting::Computer);
    // The old source lets the device go before the new one may open it.
    machine->microphone.reset();
    // The game may be sampling at this moment, and the new source has to start out listening for
    // that to go on.
    if (machine->mic.sampling) source.set_listening(true);
    machine->microphone = std::move(source);
    app.attached_microphone = wanted;
}

// Hands over the machine's whole list, enhancements included. Does nothing without a game, a title
// or a data folder.
void save_game_cheats(App& app) {
    orvane_core::Machine* machine = running_machine(app);
    if (machine == nullptr || !machine->title || !app.data_folder) return;
    auto path = orvane_core::cheats::cheats_file(*app.data_folder, machine->title->program_id());
    if (auto saved = orvane_core::cheats::save_cheats(path, machine->cheats); !saved) {
        app.menus.notice = fmt::format("The cheats can't be saved: {}", saved.error().message);
    }
}

}  // namespace orvane
