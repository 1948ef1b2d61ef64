// Saved, run on, loaded, run again: the demo picks up where it was saved,
// in the same machine and in a second one booted from the same dump and run
// elsewhere, with the same record and memories, the same output and the
// same top screen; and an image loaded and saved at once is the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_core/front_end.h"
#include "state_image_fixture.h"

#ifdef ORVANE_DEMO_3DS
namespace {

using namespace image_test;

constexpr int frames_after = 30;

struct After {
    Digest digest;
    std::string output;  // what the guest printed since the save
    std::vector<std::uint8_t> top;
};

// The next frames from a machine holding the saved state, whose guest
// output was `saved_output` long at the save. A button is held for some of
// them, which the demo folds into what it computes and prints.
After run_on(Demo& demo, std::size_t saved_output) {
    core::Machine& machine = demo.machine();
    for (int frame = 0; frame < frames_after; ++frame) {
        machine.input.buttons = frame >= 5 && frame < 12 ? 1 : 0;
        EXPECT_EQ(core::run_frame(machine), core::FrameOutcome::Completed) << frame;
    }
    After after;
    after.digest = digest(machine);
    after.output = machine.guest_output.substr(std::min(saved_output, machine.guest_output.size()));
    core::ScreenPicture shot = core::capture_screen(machine, core::Screen::Top, false);
    EXPECT_NE(shot.pixels, nullptr);
    if (shot.pixels) after.top = *shot.pixels;
    return after;
}

TEST(ImageRoundTrip, TheDemoRunsOnFromItsStateInItsOwnMachineAndInAnother) {
    Demo first;
    first.run(60);
    const Bytes image = first.save();
    ASSERT_FALSE(image.empty());
    const std::size_t saved_output = first.machine().guest_output.size();
    const After kept = run_on(first, saved_output);
    ASSERT_FALSE(kept.output.empty()) << "the demo prints as it runs";

    auto loaded = st::load_state(first.machine(), image);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(first.machine().guest_output.size(), saved_output);
    EXPECT_EQ(first.save(), image) << "loaded and saved at once, the same bytes";
    const After again = run_on(first, saved_output);
    EXPECT_EQ(again.digest, kept.digest);
    EXPECT_EQ(again.output, kept.output);
    EXPECT_TRUE(again.top == kept.top);

    Demo second;
    second.run(17);
    loaded = st::load_state(second.machine(), image);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(second.save(), image);
    const After elsewhere = run_on(second, saved_output);
    EXPECT_EQ(elsewhere.digest, kept.digest);
    EXPECT_EQ(elsewhere.output, kept.output);
    EXPECT_TRUE(elsewhere.top == kept.top);
}

}  // namespace
#endif
