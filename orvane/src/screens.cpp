/*
 * Chooses what to show for the two screens and the right eye. Each ScreenImage holds either pixels
 * read from the machine, at console size, or a place on the GPU, at the size scaled by the
 * renderer's resolution. frame_screens() starts from empty images and replaces those it can fill,
 * asking screen_for_presenter() for the top and bottom screens. The GPU is tried first and a
 * captured picture is the fallback.
 */
#include "orvane/screens.h"

#include <algorithm>

#include "orvane_core/front_end.h"

namespace orvane {
namespace {

using orvane_core::Screen;

ScreenImage from_picture(orvane_core::ScreenPicture picture) {
    return ScreenImage{std::move(picture.pixels), picture.width, picture.height, std::nullopt};
}

// Leaves the pixels null and multiplies both sides by the scale, so a scale of 2 gives an image
// twice as wide and twice as high.
ScreenImage from_gpu(const orvane_core::GpuScreen& place, Screen screen, std::uint32_t scale) {
    return ScreenImage{nullptr, orvane_core::screen_width(screen) * scale, orvane_core::screen_height * scale,
                       GpuPlace{place.view, place.visible, place.clamp}};
}

std::uint32_t resolution_scale(const orvane_core::Machine& machine) {
    const auto* rasterizer = machine.gpu.rasterizer.get();
    // Never below 1, since a scale of 0 would make an image without any area.
    return rasterizer != nullptr ? std::max<std::uint32_t>(rasterizer->resolution_scale(), 1) : 1;
}

// The top framebuffer is in 3D mode (format bits 5 and 6 are 1 and 0) with a
// right-eye address in its shown buffer.
bool top_is_stereo(const orvane_core::Machine& machine) {
    const auto& top = machine.gpu.framebuffers[0];
    // Each of the two buffers has its own right-eye address, so the one being shown decides which
    // is tested.
    std::uint32_t right = top.active != 0 ? top.right1 : top.right0;
    // 0x60 picks out bits 5 and 6: a format of 0x21 leaves 0x20 and passes, while 0x41 leaves 0x40
    // and fails.
    return (top.format & 0x60u) == 0x20u && right != 0;
}

}  // namespace

ScreenImage empty_screen(Screen screen) {
    return ScreenImage{nullptr, orvane_core::screen_width(screen), orvane_core::screen_height, std::nullopt};
}

ScreenImage screen_for_presenter(orvane_core::Machine& machine, Screen screen) {
    const auto* rasterizer = machine.gpu.rasterizer.get();
    if (rasterizer != nullptr && rasterizer->shows_screens()) {
        auto surface = orvane_core::screen_framebuffer(machine, screen, false);
        if (surface.format != orvane_core::no_surface_format) {
            std::optional<orvane_core::GpuScreen> place;
            const auto& calls = machine.gpu_calls;
            // With an interpolator, the in-between image is asked for first; if it gives none, the
            // ordinary lookup below still runs.
            if (machine.gpu.interpolator && calls.locate_screen_in_between) {
                place = calls.locate_screen_in_between(machine.gpu, surface);
            }
            if (!place && calls.locate_screen) place = calls.locate_screen(machine.gpu, surface);
            if (place) return from_gpu(*place, screen, resolution_scale(machine));
        }
    }
    return from_picture(orvane_core::capture_screen(machine, screen, false));
}

FrameScreens frame_screens(orvane_core::Machine* machine, settings::StereoMode stereo) {
    FrameScreens screens{empty_screen(Screen::Top), empty_screen(Screen::Bottom), empty_screen(Screen::Top)};
    if (machine == nullptr) return screens;
    screens.top = screen_for_presenter(*machine, Screen::Top);
    screens.bottom = screen_for_presenter(*machine, Screen::Bottom);
    // The right eye stays an empty image here, and also when neither source below has a picture.
    if (stereo == settings::StereoMode::Off) return screens;
    if (auto place = orvane_core::current_screen_picture(*machine)) {
        screens.right_eye = from_gpu(*place, Screen::Top, resolution_scale(*machine));
    } else if (top_is_stereo(*machine)) {
        screens.right_eye = from_picture(orvane_core::capture_screen(*machine, Screen::Top, true));
    }
    return screens;
}

}  // namespace orvane
