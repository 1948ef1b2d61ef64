#pragma once
// The labelled controls that both settings windows share: three whole-number
// sliders, six combo boxes and the "Frame interpolation" checkbox. Each row
// edits the value it is handed, keeps no state, raises no action and returns
// whether the player changed the value this frame; the window around it
// notices the change by comparing its records. A row drawn in a disabled
// scope shows its value greyed and ignores input.
#include <cstdint>

#include "orvane/menus/ui.h"
#include "orvane/settings/settings.h"

namespace orvane::menus {

// Sliders: 1 to 8 ("2x"), 1 to 6 (a bare number) and 0 to 100 ("50%").
bool resolution_row(Ui& ui, std::uint32_t& value);
bool window_scale_row(Ui& ui, std::uint32_t& value);
bool depth_row(Ui& ui, std::uint32_t& value);

// Combo boxes, each listing its choices in a fixed order.
bool filter_row(Ui& ui, settings::ScreenFilter& value);
bool screens_row(Ui& ui, settings::Layout& value);
bool language_row(Ui& ui, settings::Language& value);
bool rotation_row(Ui& ui, settings::Orientation& value);
bool stereo_row(Ui& ui, settings::StereoMode& value);
bool top_shape_row(Ui& ui, settings::TopShape& value);

// The checkbox, drawn in a scope enabled only while `enabled` holds.
bool frame_interpolation_row(Ui& ui, bool enabled, bool& value);

}  // namespace orvane::menus
