#pragma once
// Back to the library, and keeping a running game in line with the settings:
// closing, applying settings, sizing the window, the capture sources and the
// cheats file.
#include <cstdint>
#include <utility>

#include "orvane/app.h"

namespace orvane {

// The window's size for a layout in console pixels before scaling; east and
// west swap the sides.
std::pair<std::uint32_t, std::uint32_t> layout_size(settings::Layout layout, settings::Orientation orientation,
                                                    settings::TopShape shape);

// Drops the running game and puts the plain settings back in force.
void close_game(App& app);

// The settings changed: save them and bring the game, the input, the sound
// and the window in line.
void apply_settings(App& app);

// Hands the presenter its options and sizes the window when the scale, the
// layout, the orientation or the top screen's shape changed.
void fit_window(App& app);

// Asks the window for the size of the layout it was last fitted for, at the
// applied scale; with whole-number scaling in whole pixels per console pixel.
void size_window(App& app);

// The running machine's camera and microphone as the settings ask, made anew
// only when the choice changed.
void attach_camera(App& app);
void attach_microphone(App& app);

// Writes the running title's cheats to its cheats file; a failure becomes
// the notice.
void save_game_cheats(App& app);

}  // namespace orvane
