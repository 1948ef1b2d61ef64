// The demo title's tone: booted on the interpreter, it starts the DSP
// through its service and plays a looping sine on one voice.
#include <gtest/gtest.h>

#include <algorithm>

#include "boot_shell_fake.h"
#include "build_paths.h"
#include "orvane_core/frame.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/services/dsp_state.h"
#include "testkit/sound.h"
#include "testkit/testkit.h"

namespace {

using namespace boot_test;
using namespace orvane_core;

#ifdef ORVANE_DEMO_3DS
TEST(DspDemo, TheDemoPlaysItsTone) {
    testkit::LogCapture log("info");
    testkit::TempDir data;
    FakeShell shell;
    shell.config.data_folder = data.path();
    ASSERT_TRUE(loader::boot_title(shell, ORVANE_DEMO_3DS).has_value());
    Machine& m = shell.machine();
    std::vector<std::int16_t> left;
    std::vector<std::int16_t> right;
    for (int frame = 0; frame < 60; ++frame) {
        ASSERT_EQ(run_frame(m), FrameOutcome::Completed) << "frame " << frame;
        // take_frames empties the queue, so each sample lands in the lists exactly once and in
        // playing order across the frames.
        for (std::uint32_t f : services::take_frames(m.dsp.samples)) {
            left.push_back(services::unpack_frame(f).left);
            right.push_back(services::unpack_frame(f).right);
        }
    }
    EXPECT_TRUE(log.contains("[guest] demo: dsp ok"));
    // 16000 samples, or 100 audio frames of 160, last about half a second at this rate. Because a
    // failed ASSERT ends the test, max_element below is never given an empty list.
    ASSERT_GT(left.size(), 160u * 100);
    constexpr double rate = 32728.498046875;
    // A sine that repeats every 32 samples sounds at 32728.5 / 32, about 1022.8 Hz; half a percent
    // allows about 5 Hz either way.
    EXPECT_NEAR(testkit::dominant_frequency(left, rate), rate / 32, rate / 32 * 0.005);
    EXPECT_EQ(left, right);
    std::int16_t peak = *std::max_element(left.begin(), left.end());
    EXPECT_GE(peak, 8000);
    EXPECT_LE(peak, 8300);
}
#endif

}  // namespace
