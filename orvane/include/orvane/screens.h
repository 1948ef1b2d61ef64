#pragma once
// The screens' pictures as each presented frame hands them on.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orvane/settings/settings.h"
#include "orvane_core/front_end.h"
#include "orvane_core/machine.h"

namespace orvane {

// Where the hardware rasterizer holds a screen's picture: its view, the
// screen's part of the image (origin u, v, extent u, v) and the box the
// sampling is clamped into (least u, v, greatest u, v), all normalized.
struct GpuPlace {
    std::uint64_t view = 0;
    std::array<float, 4> area{};
    std::array<float, 4> bounds{};
};

// One screen's picture: shared RGBA8 pixels (empty when nothing new came, or
// when the picture is on the GPU) with their size.
struct ScreenImage {
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<GpuPlace> gpu;
};

// No pixels, at the size of the top screen (and its right eye) or the bottom.
ScreenImage empty_screen(orvane_core::Screen screen);

// The screen for the presenter: straight from the GPU when the rasterizer
// shows it there, else its left eye's pixels.
ScreenImage screen_for_presenter(orvane_core::Machine& machine, orvane_core::Screen screen);

struct FrameScreens {
    ScreenImage top;
    ScreenImage bottom;
    ScreenImage right_eye;
};

// The three pictures of a presented frame; empty without a machine, and the
// right eye only with stereo on.
FrameScreens frame_screens(orvane_core::Machine* machine, settings::StereoMode stereo);

}  // namespace orvane
