/*
 * Places the two console screens in a window and lists the rectangles to draw for each stereo
 * mode. layout_screens builds a block of screens in console pixels, scales it to fit, turns it
 * with the orientation and centres it. compose_screens runs that for the whole window or for half
 * of it, then makes quads tagged with the image each one shows. The functions share no state, so
 * equal input gives equal rectangles.
 */
#include "orvane/present/layout.h"

#include <algorithm>
#include <cmath>

namespace orvane::present {
namespace {

using settings::Layout;
using settings::Orientation;
using Rect = std::array<float, 4>;

bool sideways(Orientation o) { return o == Orientation::East || o == Orientation::West; }

// A rectangle of the unturned block of `bw` by `bh` turned with the block.
Rect turn(Rect r, Orientation o, float bw, float bh) {
    // With a block of 400 by 480 and a lower screen at {40, 240, 320, 240}, East gives {0, 40,
    // 240, 320}: the lower screen ends up on the left, with its sides swapped.
    const auto [x, y, w, h] = r;
    switch (o) {
        case Orientation::East: return {bh - y - h, x, h, w};  // a quarter turn clockwise
        case Orientation::South: return {bw - x - w, bh - y - h, w, h};
        case Orientation::West: return {y, bw - x - w, h, w};
        case Orientation::North: break;
    }
    return r;
}

Rect moved(Rect r, float dx, float dy) { return {r[0] + dx, r[1] + dy, r[2], r[3]}; }

}  // namespace

ScreenLayout layout_screens(std::uint32_t width, std::uint32_t height, Layout layout, Orientation orientation,
                            float top_width, bool integer_scale) {
    // All in single precision, as both presenters draw it.
    const float W = static_cast<float>(width);
    const float H = static_cast<float>(height);
    const float T = top_width;

    // The block and the screens' places in it, in console pixels.
    float bw = T;
    float bh = 240.0f;
    ScreenLayout out;
    Rect top{0.0f, 0.0f, T, 240.0f};
    Rect bottom{0.0f, 0.0f, 320.0f, 240.0f};
    switch (layout) {
        case Layout::Stacked:
            // The block is as wide as the wider screen, so a top of 400 leaves the 320 wide bottom
            // screen 40 pixels in from either side.
            bw = std::max(T, 320.0f);
            bh = 480.0f;
            out.top_shown = out.bottom_shown = true;
            bottom[0] = (bw - 320.0f) / 2.0f;
            bottom[1] = 240.0f;
            break;
        case Layout::SideBySide:
            bw = T + 320.0f;
            out.top_shown = out.bottom_shown = true;
            bottom[0] = T;
            break;
        case Layout::TopOnly: out.top_shown = true; break;
        case Layout::BottomOnly:
            bw = 320.0f;
            out.bottom_shown = true;
            break;
        case Layout::LargeTop:
            // Only the block is set here. The bottom screen's scale may be rounded apart from the
            // top's, so its rectangle is worked out after the scale is known.
            bw = T + 160.0f;
            out.top_shown = out.bottom_shown = true;
            break;
    }
    // A quarter turn swaps the block's sides, and the fit has to be measured on the turned shape.
    const float turned_w = sideways(orientation) ? bh : bw;
    const float turned_h = sideways(orientation) ? bw : bh;

    // A window smaller than the block keeps the fractional scale, so it still
    // shows everything.
    float s = std::min(W / turned_w, H / turned_h);
    if (integer_scale && s >= 1.0f) s = std::floor(s);

    top = {top[0] * s, top[1] * s, top[2] * s, top[3] * s};
    if (layout == Layout::LargeTop) {
        // Half size, against the top screen's right edge and the block's
        // bottom edge.
        float b = s / 2.0f;
        // The half scale is floored by itself: a scale of 3 gives 1.5 and then 1, while a scale of
        // 1 keeps 0.5, since flooring that would make the screen vanish.
        if (integer_scale && b >= 1.0f) b = std::floor(b);
        bottom = {T * s, 240.0f * s - 240.0f * b, 320.0f * b, 240.0f * b};
    } else {
        bottom = {bottom[0] * s, bottom[1] * s, bottom[2] * s, bottom[3] * s};
    }

    float left = (W - turned_w * s) / 2.0f;
    float upper = (H - turned_h * s) / 2.0f;
    // Whole scales need whole offsets too, or the pixels would straddle the window's. A 1000 by
    // 1000 window around a 400 by 480 block has scale 2, left 100 and upper 20.
    if (integer_scale) {
        left = std::floor(left);
        upper = std::floor(upper);
    }
    // Turning comes after scaling, so turn needs the block's scaled size, still unturned.
    const float BW = bw * s;
    const float BH = bh * s;
    out.top = out.top_shown ? moved(turn(top, orientation, BW, BH), left, upper) : Rect{};
    out.bottom = out.bottom_shown ? moved(turn(bottom, orientation, BW, BH), left, upper) : Rect{};
    return out;
}

std::vector<ScreenQuad> compose_screens(std::uint32_t width, std::uint32_t height, const PresentOptions& options,
                                        bool right_eye_present) {
    // Without a right eye image both names mean TopLeft, whatever swap_eyes says, so both halves
    // show the same picture.
    const QuadKind left_eye = right_eye_present && options.swap_eyes ? QuadKind::TopRight : QuadKind::TopLeft;
    const QuadKind right_eye = right_eye_present && !options.swap_eyes ? QuadKind::TopRight : QuadKind::TopLeft;

    std::vector<ScreenQuad> quads;
    // At most two screens for each of two eyes.
    quads.reserve(4);
    // The layout's shown screens, each rectangle changed by `place`.
    auto add = [&](const ScreenLayout& l, QuadKind top_kind, auto place) {
        if (l.top_shown) quads.push_back(place(l.top, top_kind));
        if (l.bottom_shown) quads.push_back(place(l.bottom, QuadKind::Bottom));
    };
    auto as_is = [](const Rect& r, QuadKind kind) { return ScreenQuad{r[0], r[1], r[2], r[3], kind}; };
    auto lay = [&](std::uint32_t w) {
        return layout_screens(w, height, options.layout, options.orientation, options.top_width,
                              options.integer_scale);
    };

    using settings::StereoMode;
    switch (options.stereo) {
        case StereoMode::Off: add(lay(width), QuadKind::TopLeft, as_is); break;
        case StereoMode::Anaglyph:
        case StereoMode::Interlaced:
            add(lay(width), right_eye_present ? QuadKind::TopStereo : QuadKind::TopLeft, as_is);
            break;
        case StereoMode::SideBySide: {
            // Each eye gets half the window as a window of its own; with an
            // odd width the last column stays black.
            const std::uint32_t half = width / 2;
            const ScreenLayout l = lay(half);
            add(l, left_eye, as_is);
            add(l, right_eye, [&](const Rect& r, QuadKind kind) {
                return ScreenQuad{r[0] + static_cast<float>(half), r[1], r[2], r[3], kind};
            });
            break;
        }
        case StereoMode::HalfSideBySide: {
            // The layout is made for the full width and then squeezed: in an 800 wide window a
            // screen at x 100 goes to 50 for the left eye and 450 for the right, at half its
            // width.
            const ScreenLayout l = lay(width);
            const float half = static_cast<float>(width) / 2.0f;
            add(l, left_eye, [](const Rect& r, QuadKind kind) { return ScreenQuad{r[0] / 2, r[1], r[2] / 2, r[3], kind}; });
            add(l, right_eye, [&](const Rect& r, QuadKind kind) {
                return ScreenQuad{r[0] / 2 + half, r[1], r[2] / 2, r[3], kind};
            });
            break;
        }
    }
    return quads;
}

// The presenters' number for a filter; Smooth and any value outside the enum give 0.
std::int32_t filter_mode(settings::ScreenFilter filter) {
    switch (filter) {
        case settings::ScreenFilter::Sharp: return 2;
        case settings::ScreenFilter::Pixels: return 1;
        case settings::ScreenFilter::Smooth: break;
    }
    return 0;
}

}  // namespace orvane::present
