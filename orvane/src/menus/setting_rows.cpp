/*
 * Draws single setting rows for pages to put together. A row edits the caller's value in place and
 * returns a bool, and it keeps no state of its own. Numbers go through whole_slider, which fixes
 * the range and drops decimals, and enumerations go through choice_combo with a table pairing each
 * text with its value. Frame interpolation is a checkbox whose caller decides whether it can be
 * used.
 */
#include "orvane/menus/setting_rows.h"

#include <array>

#include "choice_combo.h"

namespace orvane::menus {
namespace {

using settings::Language;
using settings::Layout;
using settings::Orientation;
using settings::ScreenFilter;
using settings::StereoMode;
using settings::TopShape;

// Text and value stand together in each entry, so reordering a table doesn't change what a choice
// means. The array's size is written out and has to grow with the entries, or the build stops.
constexpr std::array<Choice<ScreenFilter>, 3> filter_choices{{
    {"Smooth", ScreenFilter::Smooth},
    {"Sharp", ScreenFilter::Sharp},
    {"Pixels", ScreenFilter::Pixels},
}};

// Not the enumeration's order: the big top screen comes third.
constexpr std::array<Choice<Layout>, 5> screens_choices{{
    {"Top over bottom", Layout::Stacked},
    {"Screens side by side", Layout::SideBySide},
    {"Big top screen, small bottom one", Layout::LargeTop},
    {"Top screen only", Layout::TopOnly},
    {"Bottom screen only", Layout::BottomOnly},
}};

// The two kinds of Chinese are separate values and don't stand together, Simplified being seventh
// and Traditional last.
constexpr std::array<Choice<Language>, 12> language_choices{{
    {"Japanese", Language::Japanese},
    {"English", Language::English},
    {"French", Language::French},
    {"German", Language::German},
    {"Italian", Language::Italian},
    {"Spanish", Language::Spanish},
    {"Chinese (Simplified)", Language::ChineseSimplified},
    {"Korean", Language::Korean},
    {"Dutch", Language::Dutch},
    {"Portuguese", Language::Portuguese},
    {"Russian", Language::Russian},
    {"Chinese (Traditional)", Language::ChineseTraditional},
}};

// The compass points are quarter turns counted from North at 0, so East is 90 and West is 270.
constexpr std::array<Choice<Orientation>, 4> rotation_choices{{
    {"0 degree", Orientation::North},
    {"90 degree", Orientation::East},
    {"180 degree", Orientation::South},
    {"270 degree", Orientation::West},
}};

// Off is one of the modes, so no separate switch says whether 3D is on. Code that depends on it
// compares with StereoMode::Off, as the settings page does for the depth.
constexpr std::array<Choice<StereoMode>, 5> stereo_choices{{
    {"Off", StereoMode::Off},
    {"Red and cyan glasses", StereoMode::Anaglyph},
    {"Side by side", StereoMode::SideBySide},
    {"Side by side, half width", StereoMode::HalfSideBySide},
    {"Alternate rows", StereoMode::Interlaced},
}};

// 5:3 is about 1.67 wide to 1 high, 16:9 about 1.78 and 21:9 about 2.33, so the entries go from
// narrow to wide.
constexpr std::array<Choice<TopShape>, 3> top_shape_choices{{
    {"The console's, 5:3", TopShape::Console},
    {"16:9", TopShape::Wide16x9},
    {"21:9", TopShape::Wide21x9},
}};

// Slider for whole numbers, with both ends of the range given by the row. An empty tooltip adds no
// hover text.
bool whole_slider(Ui& ui, std::string_view label, std::uint32_t& value, std::uint32_t min, std::uint32_t max,
                  std::string_view suffix, std::string_view tooltip) {
    // The result is kept because the hover text has to follow the slider it belongs to, before the
    // return.
    const bool changed = ui.slider(label, value, min, max, {.suffix = suffix, .decimals = 0});
    if (!tooltip.empty()) ui.hover_text(tooltip);
    return changed;
}

}  // namespace

// 1 is the console's own resolution and the least on offer, so the slider gives no 0 for a drawing
// size to be multiplied by.
bool resolution_row(Ui& ui, std::uint32_t& value) {
    return whole_slider(ui, "Resolution", value, 1, 8, "x",
                        "How many times the console's resolution the 3D is drawn at. Past what the window shows, "
                        "the extra pixels smooth the edges, at a cost to the GPU that grows fast.");
}

// The two empty arguments are the suffix and the tooltip, which this row does without.
bool window_scale_row(Ui& ui, std::uint32_t& value) { return whole_slider(ui, "Window scale", value, 1, 6, {}, {}); }

// The value is a whole percent from 0 to 100, not a fraction like the volume.
bool depth_row(Ui& ui, std::uint32_t& value) {
    return whole_slider(ui, "Depth", value, 0, 100, "%", "The console's 3D slider, how deep games draw the 3D.");
}

bool filter_row(Ui& ui, ScreenFilter& value) {
    return choice_combo<ScreenFilter>(
        ui, "Filter", value, filter_choices,
        "How the screens' pixels look scaled up: smooth, sharp with soft edges, or plain squares.");
}

bool screens_row(Ui& ui, Layout& value) { return choice_combo<Layout>(ui, "Screens", value, screens_choices); }

bool language_row(Ui& ui, Language& value) {
    return choice_combo<Language>(ui, "Language", value, language_choices,
                                  "The console's system language, which titles pick their localised text and files "
                                  "by. It changes with the next game started, or Reset.");
}

bool rotation_row(Ui& ui, Orientation& value) {
    return choice_combo<Orientation>(ui, "Rotation", value, rotation_choices);
}

bool stereo_row(Ui& ui, StereoMode& value) {
    return choice_combo<StereoMode>(
        ui, "3D", value, stereo_choices,
        "The top screen in 3D, for games that draw it: red and cyan for glasses of those colors, side by side for "
        "3D TVs and headsets, alternate rows for passive 3D monitors. Off, games draw flat, as with the console's 3D "
        "slider down.");
}

bool top_shape_row(Ui& ui, TopShape& value) {
    return choice_combo<TopShape>(
        ui, "Top screen shape", value, top_shape_choices,
        "Shows the top screen wider than the console's. Games still draw it at the console's shape, so only turn "
        "this on with a widescreen code for the game, which draws a wider scene to match.");
}

// The row can't see the settings it depends on, so the caller works out whether it is enabled.
// Turning it off leaves the stored value alone, and the same choice is there when the row comes
// back.
bool frame_interpolation_row(Ui& ui, bool enabled, bool& value) {
    bool changed = false;
    ui.enabled(enabled, [&] {
        changed = ui.checkbox("Frame interpolation", value);
        ui.hover_text(
            "A game at 30 frames a second gets a picture drawn in between each two of its own, with everything "
            "halfway between where it was in both, so it moves at 60. The screens show a 60th of a second late. It "
            "takes the 3D drawn on the GPU and the Vulkan presenter.");
    });
    // Still false unless the checkbox reported a change, as the content's result can reach the
    // caller only through this variable.
    return changed;
}

}  // namespace orvane::menus
