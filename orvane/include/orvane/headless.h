#pragma once
// Starting the emulator for the command line's game, the test pattern, and
// the windowless run with its report.
#include <cstdint>
#include <string>

#include "orvane/app.h"
#include "orvane_core/frame.h"
#include "orvane_core/machine.h"

namespace orvane {

// Puts a running machine into the App as the command line asks. A game that
// cannot be opened is an error text for "Fennix Clash Recomp: ".
Result<void> start_emulator(App& app);

// Fills the first free run of FCRAM pages with one colour and points the
// screen's framebuffer 0 at it (screen 0 top, 1 bottom; bits 16-23, 8-15 and
// 0-7 of `colour` are the pixel's second to fourth bytes).
void test_pattern_framebuffer(orvane_core::Machine& machine, std::uint32_t screen, std::uint32_t colour);

// Runs up to `frames` frames through `step` (the machine's frame step unless
// a test hands its own) and returns the report, one line each.
struct HeadlessResult {
    std::string report;
    bool faulted = false;
    // Faulted, or the machine holds fatal errors: the run must not exit as a
    // success even when every frame completed.
    bool failed = false;
};
using FrameStep = orvane_core::FrameOutcome (*)(orvane_core::Machine&);
HeadlessResult run_headless(App& app, std::uint64_t frames, FrameStep step = orvane_core::run_frame);

}  // namespace orvane
