#pragma once
// The windowed program's step, once per redraw: takes in background work,
// runs at most one emulated frame, hands on its sound, presents or skips
// presenting to catch up, keeps the statistics and the window title, and
// sleeps until the frame's deadline.
#include <chrono>
#include <optional>

#include "orvane/app.h"

namespace orvane {

// The console's frame of 4,481,136 ticks, its fraction of a nanosecond
// dropped: about 59.83 frames a second.
inline constexpr std::chrono::nanoseconds frame_period{16'713'680};

enum class FrameRun : std::uint8_t {
    None,    // no game, or the game is held
    Single,  // the one frame asked for while held
    Frame,
};

// Whether this step runs a frame.
FrameRun run_decision(const App& app);

// The controller's fast-forward button: the first of "RightTrigger2" and
// "RightThumb" that no binding uses, none when both are bound.
std::optional<settings::ControllerButton> fast_forward_button(const settings::PadButtons& pad);

void frame_step(App& app);

}  // namespace orvane
