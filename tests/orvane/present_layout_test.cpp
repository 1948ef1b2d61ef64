// Where the screens lie in the window, and the quads of each stereo mode.
#include <gtest/gtest.h>

#include <cmath>

#include "orvane/present/layout.h"

namespace {

using orvane::present::compose_screens;
using orvane::present::layout_screens;
using orvane::present::PresentOptions;
using orvane::present::QuadKind;
using orvane::present::ScreenLayout;
using orvane::present::ScreenQuad;
using orvane::settings::Layout;
using orvane::settings::Orientation;
using orvane::settings::StereoMode;
using Rect = std::array<float, 4>;

// The width of a 16:9 top screen 240 high, since 240 * 16 / 9 = 426.67. It stays a fraction, so
// three times it is 1280 again, up to float rounding.
constexpr float wide16x9 = 1280.0f / 3.0f;

// Within half a hundredth, as the worked figures are given to two decimals.
testing::AssertionResult near(const Rect& got, const Rect& want) {
    // The test is written as a negated "within" so that a NaN fails: every comparison with NaN is
    // false, and "greater than the tolerance" would let it pass.
    for (int i = 0; i < 4; ++i) {
        if (!(std::abs(got[i] - want[i]) <= 0.005f)) {
            return testing::AssertionFailure() << "got (" << got[0] << ", " << got[1] << ", " << got[2] << ", "
                                               << got[3] << ")";
        }
    }
    return testing::AssertionSuccess();
}

// Each row gives a window and the rectangles expected in it, as x, y, width and height with y
// growing downwards. The scale is the largest at which the whole block of screens fits, and the
// block is then centred. For "stacked north" the block is 400 by 480, so the scale is min(1000 /
// 400, 700 / 480) = 1.4583, the top is 583.33 wide and starts at (1000 - 583.33) / 2 = 208.33.
TEST(ScreenLayout, PlacesAndScalesTheScreensOfEveryLayoutTable) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        Layout layout;
        Orientation orientation;
        // Width of the top screen before scaling and turning, against a height of 240. The bottom
        // screen is 320 by 240 whatever this is.
        float top_width;
        bool integer;
        bool top_shown;
        // Left as {} in rows where the screen is hidden, as it is not compared there.
        Rect top;
        bool bottom_shown;
        Rect bottom;
    };
    // East and West turn the block, so its sides change places: "stacked east" fits 480 by 400 at
    // min(1000 / 480, 700 / 400) = 1.75, with the bottom screen on the left. Large_top draws the
    // bottom screen at half the top's scale, level with its lower edge: at scale 1 it is 160 by
    // 120 and y is 230 + 240 - 120 = 350. That half is kept when below 1, even in whole-number
    // mode.
    const Case cases[] = {
        {"stacked north", 1000, 700, Layout::Stacked, Orientation::North, 400, false, true,
         {208.33f, 0, 583.33f, 350}, true, {266.67f, 350, 466.67f, 350}},
        {"stacked north, whole-number", 1000, 700, Layout::Stacked, Orientation::North, 400, true, true,
         {300, 110, 400, 240}, true, {340, 350, 320, 240}},
        {"stacked east", 1000, 700, Layout::Stacked, Orientation::East, 400, false, true, {500, 0, 420, 700}, true,
         {80, 70, 420, 560}},
        {"side_by_side north", 1000, 700, Layout::SideBySide, Orientation::North, 400, false, true,
         {0, 183.33f, 555.56f, 333.33f}, true, {555.56f, 183.33f, 444.44f, 333.33f}},
        {"large_top north, whole-number", 1000, 700, Layout::LargeTop, Orientation::North, 400, true, true,
         {220, 230, 400, 240}, true, {620, 350, 160, 120}},
        {"stacked at its own size", 400, 480, Layout::Stacked, Orientation::North, 400, false, true,
         {0, 0, 400, 240}, true, {40, 240, 320, 240}},
        // s = 3, so b = 1.5, floored to 1.
        {"large_top at three times", 1680, 720, Layout::LargeTop, Orientation::North, 400, true, true,
         {0, 0, 1200, 720}, true, {1200, 480, 320, 240}},
        {"bottom_only ignores the top width", 640, 480, Layout::BottomOnly, Orientation::North, 560, false, false,
         {}, true, {0, 0, 640, 480}},
        {"top_only shows no bottom", 800, 480, Layout::TopOnly, Orientation::North, 400, false, true,
         {0, 0, 800, 480}, false, {}},
        {"stacked 16:9 keeps the bottom 320 wide and centred", 1280, 1440, Layout::Stacked, Orientation::North,
         wide16x9, false, true, {0, 0, 1280, 720}, true, {160, 720, 960, 720}},
        {"stacked 21:9", 560, 480, Layout::Stacked, Orientation::North, 560, false, true, {0, 0, 560, 240}, true,
         {120, 240, 320, 240}},
        {"stacked south", 400, 480, Layout::Stacked, Orientation::South, 400, false, true, {0, 240, 400, 240}, true,
         {40, 0, 320, 240}},
        {"stacked west", 480, 400, Layout::Stacked, Orientation::West, 400, false, true, {0, 0, 240, 400}, true,
         {240, 40, 240, 320}},
        // A window below the block: the fractional scale, the offsets floored.
        {"whole-number in a small window", 201, 240, Layout::Stacked, Orientation::North, 400, true, true,
         {0, 0, 200, 120}, true, {20, 120, 160, 120}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure, as the EXPECT checks let the loop run on to the later rows.
        SCOPED_TRACE(c.name);
        ScreenLayout l = layout_screens(c.w, c.h, c.layout, c.orientation, c.top_width, c.integer);
        EXPECT_EQ(l.top_shown, c.top_shown);
        EXPECT_EQ(l.bottom_shown, c.bottom_shown);
        // The rectangle of a hidden screen is left open; only its flag is checked.
        if (c.top_shown) {
            EXPECT_TRUE(near(l.top, c.top));
        }
        if (c.bottom_shown) {
            EXPECT_TRUE(near(l.bottom, c.bottom));
        }
    }
}

// A division of zero by zero on the way would give NaN, which near() rejects, so this also holds
// the results to finite numbers.
TEST(ScreenLayout, AnEmptyWindowGivesEmptyRectangles) {
    ScreenLayout l = layout_screens(0, 0, Layout::Stacked, Orientation::East, 400, true);
    EXPECT_TRUE(near(l.top, {0, 0, 0, 0}));
    EXPECT_TRUE(near(l.bottom, {0, 0, 0, 0}));
}

// Sets only the stereo fields. The tests lean on the defaults of the rest, which have to match a
// stacked, north layout with a top width of 400 and a fractional scale.
PresentOptions stacked(StereoMode stereo, bool swap = false) {
    PresentOptions o;
    o.stereo = stereo;
    o.swap_eyes = swap;
    return o;
}

// Each half is 500 by 700, so the scale is min(500 / 400, 700 / 480) = 1.25 and the top screen
// fills the half's width at 500 by 300. The right half is the same layout moved by 500. The order
// is part of the check: left top, left bottom, right top, right bottom.
TEST(ComposeScreens, SideBySideStereoLaysOutEachHalfAsAWindowOfItsOwn) {
    auto quads = compose_screens(1000, 700, stacked(StereoMode::SideBySide), true);
    ScreenLayout half = layout_screens(500, 700, Layout::Stacked, Orientation::North, 400, false);
    // An ASSERT, since the lines below index four quads and must not run on a shorter list.
    ASSERT_EQ(quads.size(), 4u);
    EXPECT_EQ(quads[0], (ScreenQuad{half.top[0], half.top[1], half.top[2], half.top[3], QuadKind::TopLeft}));
    EXPECT_EQ(quads[1],
              (ScreenQuad{half.bottom[0], half.bottom[1], half.bottom[2], half.bottom[3], QuadKind::Bottom}));
    EXPECT_EQ(quads[2], (ScreenQuad{half.top[0] + 500, half.top[1], half.top[2], half.top[3], QuadKind::TopRight}));
    EXPECT_EQ(quads[3], (ScreenQuad{half.bottom[0] + 500, half.bottom[1], half.bottom[2], half.bottom[3],
                                    QuadKind::Bottom}));
}

// Without a right-eye picture each top quad falls back to TopLeft, in both halves and even with
// the eyes swapped. With stereo off the right eye is ignored even when present.
TEST(ComposeScreens, KindsByStereoModeAndEyes) {
    struct Case {
        StereoMode stereo;
        bool swap;
        bool right_eye;
        std::vector<QuadKind> kinds;
    };
    using enum QuadKind;
    const Case cases[] = {
        {StereoMode::Off, false, true, {TopLeft, Bottom}},
        {StereoMode::Anaglyph, false, true, {TopStereo, Bottom}},
        {StereoMode::Anaglyph, false, false, {TopLeft, Bottom}},
        {StereoMode::Interlaced, true, true, {TopStereo, Bottom}},
        {StereoMode::SideBySide, false, true, {TopLeft, Bottom, TopRight, Bottom}},
        {StereoMode::SideBySide, true, true, {TopRight, Bottom, TopLeft, Bottom}},
        {StereoMode::SideBySide, true, false, {TopLeft, Bottom, TopLeft, Bottom}},
        {StereoMode::HalfSideBySide, false, true, {TopLeft, Bottom, TopRight, Bottom}},
        {StereoMode::HalfSideBySide, true, true, {TopRight, Bottom, TopLeft, Bottom}},
    };
    for (const Case& c : cases) {
        // A scoped enum has no stream output of its own, hence the cast to int.
        SCOPED_TRACE(testing::Message() << "stereo " << int(c.stereo) << " swap " << c.swap << " right " << c.right_eye);
        auto quads = compose_screens(1000, 700, stacked(c.stereo, c.swap), c.right_eye);
        std::vector<QuadKind> kinds;
        for (const ScreenQuad& q : quads) kinds.push_back(q.kind);
        EXPECT_EQ(kinds, c.kinds);
    }
}

// The odd width of 999 does not split evenly, so a swap that moved the quads along with the eyes
// could show up as a difference in x or width. The floats are compared exactly because swapping
// must not touch the geometry at all.
TEST(ComposeScreens, SwappingTheEyesChangesOnlyTheKinds) {
    for (StereoMode mode : {StereoMode::SideBySide, StereoMode::HalfSideBySide, StereoMode::Anaglyph}) {
        auto plain = compose_screens(999, 700, stacked(mode, false), true);
        auto swapped = compose_screens(999, 700, stacked(mode, true), true);
        ASSERT_EQ(plain.size(), swapped.size());
        for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(plain[i].x, swapped[i].x);
            EXPECT_EQ(plain[i].y, swapped[i].y);
            EXPECT_EQ(plain[i].width, swapped[i].width);
            EXPECT_EQ(plain[i].height, swapped[i].height);
        }
    }
}

// TopOnly leaves one quad for each eye. At 480 high the scale is 2, so the top screen is 800 by
// 480. In the half mode only x and width are halved, giving 400 by 480, while the height stays.
TEST(ComposeScreens, EachEyesTopScreenInItsHalf) {
    struct Case {
        const char* name;
        StereoMode stereo;
        std::uint32_t width;
        ScreenQuad left, right;
    };
    const Case cases[] = {
        // Laid out in 800 columns each; column 1600 stays black.
        {"side by side, odd width", StereoMode::SideBySide, 1601, {0, 0, 800, 480, QuadKind::TopLeft},
         {800, 0, 800, 480, QuadKind::TopRight}},
        // Laid out in the whole window, then squeezed to half width.
        {"half side by side", StereoMode::HalfSideBySide, 800, {0, 0, 400, 480, QuadKind::TopLeft},
         {400, 0, 400, 480, QuadKind::TopRight}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresentOptions o = stacked(c.stereo);
        o.layout = Layout::TopOnly;
        // The parentheses around the vector keep the macro from splitting its arguments at the
        // comma inside the braces.
        EXPECT_EQ(compose_screens(c.width, 480, o, true), (std::vector<ScreenQuad>{c.left, c.right}));
    }
}

}  // namespace
