#pragma once
// Where the console's screens lie in the window, for one layout,
// orientation, top-screen width and whole-number-scaling choice, and the
// quads a presenter draws for a frame with its stereo mode. Both presenters
// use these, and the shell maps the pointer onto the touch screen with them,
// so what is drawn and what is touched agree.
#include <array>
#include <cstdint>
#include <vector>

#include "orvane/present/frame.h"
#include "orvane/settings/settings.h"

namespace orvane::present {

// Rectangles are x, y, width, height in window pixels, from the window's top
// left corner with y downwards, already turned by the orientation (for east
// and west a screen's rectangle is as tall as the screen is wide). A
// rectangle whose flag is false means nothing.
struct ScreenLayout {
    bool top_shown = false;
    std::array<float, 4> top{};
    bool bottom_shown = false;
    std::array<float, 4> bottom{};
    bool operator==(const ScreenLayout&) const = default;
};

ScreenLayout layout_screens(std::uint32_t width, std::uint32_t height, settings::Layout layout,
                            settings::Orientation orientation, float top_width, bool integer_scale);

// Which picture a quad shows; the values are what the screen programs read.
enum class QuadKind : std::uint8_t {
    TopLeft = 0,    // the ordinary top picture (its left eye)
    TopRight = 1,   // the top screen's right eye
    Bottom = 2,
    TopStereo = 3,  // both eyes mixed by the stereo program (anaglyph, interlaced)
};

struct ScreenQuad {
    float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;
    QuadKind kind = QuadKind::TopLeft;
    bool operator==(const ScreenQuad&) const = default;
};
static_assert(sizeof(ScreenQuad) == 20);

// The screen programs' mode for a filter: smooth 0, sharp 2, pixels 1.
std::int32_t filter_mode(settings::ScreenFilter filter);

// At most four quads, in drawing order. `right_eye_present`: the frame has a
// right-eye picture.
std::vector<ScreenQuad> compose_screens(std::uint32_t width, std::uint32_t height, const PresentOptions& options,
                                        bool right_eye_present);

}  // namespace orvane::present
