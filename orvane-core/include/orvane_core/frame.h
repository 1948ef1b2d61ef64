#pragma once
// The frame step: one call of run_frame is one video frame of 4,481,136
// ticks. Inside it run_loop is called pass after pass; each pass serves the
// periodic devices when due, lets the kernel pick a thread and runs it a
// while, natively or one instruction on the interpreter, and serves what
// stopped the run. vblank does the end-of-frame work.
#include <cstdint>
#include <string_view>

namespace orvane_core {

struct Machine;

enum class FrameOutcome : std::uint8_t {
    Completed = 0,  // the frame ran to its deadline (or, for a pass, goes on)
    Exited = 1,     // the title ended
    Faulted = 2,    // the title stopped on a fault
};

std::string_view frame_outcome_name(FrameOutcome outcome);

// The shell's call, once per frame after it stored the frame's input. A
// frame that ends early (exit or fault) runs no vblank and keeps its
// deadline; once the title has ended every call returns at once.
FrameOutcome run_frame(Machine& machine);

// One pass; `limit` is the frame deadline run_frame passes.
FrameOutcome run_loop(Machine& machine, std::uint64_t limit);

// The end-of-frame work; run_frame calls it.
void vblank(Machine& machine);

}  // namespace orvane_core
