#pragma once
// The console's input for one frame: the controllers' presses (binding
// capture and the menu button), and the frame's ConsoleInput from a replay,
// or from the keyboard, the pointer and the controllers.
#include <chrono>
#include <optional>

#include "orvane/app.h"

namespace orvane {

// The App's clock as the pacing instants read it.
std::chrono::steady_clock::time_point shell_now(const App& app);

// The keyboard and pointer state as console input: each direction held
// counts 1, opposite ones cancel.
orvane_core::ConsoleInput live_input(const InputState& input);

void handle_pad_events(App& app);

// Only while a game runs. The frame's input, now also the machine's; none
// when the replay just ended and no frame is to run.
std::optional<orvane_core::ConsoleInput> frame_input(App& app);

}  // namespace orvane
