// The Vulkan presenter's frames on the fake driver: what acquiring and
// presenting answer decides whether the frame counts as shown, whether a new
// swapchain is due, and whether presenting has failed; the screen slots
// follow the pictures' sizes and repeat the last picture; the recorded
// commands draw the quads of the options with the right programs.
#include "orvane/present/vulkan_presenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "testkit/fake_vulkan.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane::present;
using testkit::FakeVulkan;

// A presenter put together on the fake's device with its drawing objects and
// its first swapchain.
struct PresentVulkanFrames : ::testing::Test {
    // Unset, so that a present mode chosen in the developer's shell does not reach the swapchain.
    testkit::ScopedEnv present_mode{"ORVANE_PRESENT_MODE", std::nullopt};
    // Set but empty, which already asks for copied screens, so the presenter opens a device of its
    // own and not one shared with the renderer.
    testkit::ScopedEnv copy_screens{"ORVANE_COPY_SCREENS", ""};
    testkit::LogCapture log{"info"};
    // Declared before the presenter, because members are destroyed in reverse order and the
    // presenter's teardown still calls into the fake. The presenter is optional so that a test can
    // reset it and then look at what the fake recorded.
    FakeVulkan vulkan;
    std::optional<VulkanPresenter> p;

    // The order matters: the drawing objects need the device, and the swapchain's target needs the
    // render pass that comes with the drawing objects.
    void SetUp() override {
        vulkan.capabilities.currentExtent = {640, 480};
        vulkan.capabilities.minImageCount = 2;
        assemble();
        // A failed ASSERT inside assemble() only leaves assemble(), so without this check the
        // set-up would go on with a presenter that has no device.
        if (HasFatalFailure()) return;
        auto made = create_drawing_objects(*p);
        ASSERT_TRUE(made) << made.error();
        p->swapchain.wanted_size = {640, 480};
        ASSERT_TRUE(choose_swapchain(p->swapchain, target()));
    }
    // The presenter up to its device.
    void assemble() {
        // Can be called again after p.reset(), as the test of failed creation steps does for each
        // of its rows. It stops before the drawing objects, so a test can make their creation
        // fail.
        const char* const extensions[] = {"VK_KHR_surface"};
        auto instance = create_presenter_instance(vulkan.loader(), extensions);
        ASSERT_TRUE(instance) << instance.error();
        p.emplace();
        p->instance = *instance;
        p->surface_functions = *load_surface_functions(*p->instance);
        p->surface = FakeVulkan::surface();
        auto device = open_presenter_device(p->instance, {FakeVulkan::physical(0), 0});
        ASSERT_TRUE(device) << device.error();
        p->device.emplace(std::move(*device));
        // Given by hand and not asked of the surface; target() hands the same format to the
        // swapchain.
        p->surface_format = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    }
    // Built anew from the presenter at each call, so it must not be called before the device and
    // the render pass exist.
    SwapchainTarget target() const {
        return SwapchainTarget{p->surface_functions, p->device->physical, p->surface,   p->device->device(),
                               p->device->functions(), p->surface_format,  p->render_pass};
    }
    // A frame with no pictures and no overlay, for tests that look only at the result. Unlike the
    // overload below it leaves the recorded commands in place.
    std::optional<PresentError> frame() { return present_frame(*p, orvane::FrameScreens{}, OverlayFrame{}); }
    // Clears what earlier frames recorded, so the checks that follow see the commands, pushes and
    // viewports of this frame alone.
    std::optional<PresentError> frame(const orvane::FrameScreens& screens) {
        vulkan.commands.clear();
        vulkan.pushes.clear();
        vulkan.viewports.clear();
        return present_frame(*p, screens, OverlayFrame{});
    }
    // Counts over the whole life of the event list, so a test takes the number before a frame and
    // compares it with the number after.
    std::size_t device_waits() const {
        return static_cast<std::size_t>(std::count_if(vulkan.events.begin(), vulkan.events.end(),
                                                      [](const std::string& e) { return e.starts_with("wait device"); }));
    }
    std::vector<std::string> commands_starting(std::string_view start) const {
        std::vector<std::string> found;
        for (const std::string& command : vulkan.commands)
            if (command.starts_with(start)) found.push_back(command);
        return found;
    }
};

// A CPU picture of one colour, or of `bytes` bytes when given.
orvane::ScreenImage picture(std::uint32_t width, std::uint32_t height, std::uint32_t rgba = 0xff0000ffu,
                            std::optional<std::size_t> bytes = std::nullopt) {
    // With `bytes` given, the buffer may be shorter than width and height promise, which is how a
    // test makes a truncated picture.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(bytes.value_or(std::size_t{width} * height * 4));
    // Fills whole pixels only, so a remainder of one to three bytes stays zero. With 1603 bytes,
    // 400 pixels are written and the last 3 bytes are left. The value is copied in memory order:
    // on a little-endian machine 0xff0000ff becomes ff 00 00 ff, an opaque red.
    for (std::size_t i = 0; i + 4 <= pixels->size(); i += 4) std::memcpy(pixels->data() + i, &rgba, 4);
    return orvane::ScreenImage{pixels, width, height, std::nullopt};
}

// Gives an object's handle as a decimal number, the form in which the fake writes handles into its
// commands and events, so the expected texts can be put together from the presenter's own objects.
std::string handle(const void* object) { return std::to_string(reinterpret_cast<std::uintptr_t>(object)); }
template <class Handle>
std::string handle(Handle object) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(object));
}

// The outcome of one frame, as text for the table.
std::string outcome(const std::optional<PresentError>& result) {
    // An empty result means that nothing went wrong, not that something was drawn: a minimised
    // window gives "shown" as well.
    if (!result) return "shown";
    if (std::holds_alternative<OutOfDate>(*result)) return "out of date";
    return "failed: " + std::get<PresentFailed>(*result).text;
}

// Each row gives the driver's answers to acquiring and presenting and then what must follow.
// Suboptimal still shows the frame but asks for a new swapchain; out of date asks for one too but
// loses the frame; other errors fail the frame and leave the flag alone. The last row has the
// driver return an image index the swapchain does not have, which must fail before it is used.
TEST_F(PresentVulkanFrames, AcquireAndPresentAnswersDecideTheFrame) {
    struct Case {
        const char* name;
        std::vector<VkResult> acquire;
        std::vector<VkResult> present;
        std::uint32_t image;
        std::string expected;
        bool recreate;
        int presents;
    };
    const Case cases[] = {
        {"both succeed", {}, {}, 0, "shown", false, 1},
        {"acquire out of date", {VK_ERROR_OUT_OF_DATE_KHR}, {}, 0, "out of date", true, 0},
        {"acquire suboptimal, present succeeds", {VK_SUBOPTIMAL_KHR}, {}, 0, "shown", true, 1},
        {"present suboptimal", {}, {VK_SUBOPTIMAL_KHR}, 0, "shown", true, 1},
        {"present out of date", {}, {VK_ERROR_OUT_OF_DATE_KHR}, 0, "out of date", true, 1},
        {"acquire fails", {VK_ERROR_DEVICE_LOST}, {}, 0, "failed: acquiring an image: ERROR_DEVICE_LOST", false, 0},
        {"present fails", {}, {VK_ERROR_SURFACE_LOST_KHR}, 0, "failed: presenting: ERROR_SURFACE_LOST_KHR", false, 1},
        {"driver's image past the swapchain", {}, {}, 3, "failed: acquiring an image: ERROR_UNKNOWN", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one presenter, so the flag, the answers and the counters are set again
        // for each. The frame index is left as it is and compared with its value before the frame.
        p->swapchain.recreate_swapchain = false;
        vulkan.acquire_results.assign(c.acquire.begin(), c.acquire.end());
        vulkan.present_results.assign(c.present.begin(), c.present.end());
        vulkan.acquired_image = c.image;
        vulkan.presents = 0;
        vulkan.submits = 0;
        const std::uint32_t index = p->frame_index;
        EXPECT_EQ(outcome(frame()), c.expected);
        EXPECT_EQ(p->swapchain.recreate_swapchain, c.recreate);
        EXPECT_EQ(vulkan.presents, c.presents);
        // Submitting goes with presenting: a frame whose acquire gave no usable image must not
        // submit work, since that work would wait for an image that never came.
        EXPECT_EQ(vulkan.submits, c.presents);
        // The frame in flight moves on once presenting was asked, whatever
        // its answer.
        EXPECT_EQ(p->frame_index, c.presents == 1 ? 1 - index : index);
    }
}

// Follows the recreate flag through a resize, a minimised window and a failed creation.
TEST_F(PresentVulkanFrames, DueSwapchainIsMadeInPlaceOfTheFrame) {
    const std::size_t made = vulkan.swapchains.size();
    // A resize only marks the swapchain as due. The next frame makes the new one and answers out
    // of date without presenting, and the frame after that is shown.
    resize(*p, 800, 960);
    EXPECT_EQ(outcome(frame()), "out of date");
    EXPECT_EQ(vulkan.swapchains.size(), made + 1);
    EXPECT_EQ(vulkan.presents, 0);
    EXPECT_FALSE(p->swapchain.recreate_swapchain);
    EXPECT_EQ(outcome(frame()), "shown");

    // Minimised: the surface's extent is zero; the swapchain stays, the
    // frame draws nothing and the flag stays set for the window's return.
    vulkan.capabilities.currentExtent = {0, 0};
    resize(*p, 800, 960);
    EXPECT_EQ(outcome(frame()), "shown");
    EXPECT_EQ(vulkan.swapchains.size(), made + 1);
    EXPECT_TRUE(p->swapchain.recreate_swapchain);
    // A frame has been presented since the count was last checked, so it starts again from zero
    // here.
    vulkan.presents = 0;
    // Clearing the flag by hand shows that drawing nothing while minimised does not depend on it:
    // the frame still presents nothing when no swapchain is due.
    p->swapchain.recreate_swapchain = false;
    EXPECT_EQ(outcome(frame()), "shown");
    EXPECT_EQ(vulkan.presents, 0);

    // The extent has to be more than zero again, or the frame would leave the swapchain alone, as
    // above, and never reach the creation that is set to fail.
    vulkan.capabilities.currentExtent = {800, 960};
    resize(*p, 800, 960);
    vulkan.create_swapchain_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    EXPECT_EQ(outcome(frame()), "failed: creating the swapchain: ERROR_OUT_OF_DEVICE_MEMORY");
}

TEST_F(PresentVulkanFrames, TeardownDestroysTheSwapchainThenTheSurface) {
    // Drops the events of the set-up, so that only the teardown is compared.
    vulkan.events.clear();
    p.reset();
    std::vector<std::string> order;
    // Keeps the three kinds of event whose order matters. A swapchain's event ends in a word that
    // differs from one object to the next, so it is cut at the last space; the device's event is
    // kept whole.
    for (const std::string& event : vulkan.events)
        if (event.starts_with("destroy swapchain") || event == "destroy surface" || event.starts_with("destroy device"))
            order.push_back(event.substr(0, event.find_last_of(' ')) == "destroy swapchain" ? "destroy swapchain" : event);
    // Vulkan wants a swapchain gone before its device and before its surface. The surface belongs
    // to the instance, so it may outlive the device.
    const std::vector<std::string> expected{"destroy swapchain", "destroy device 0", "destroy surface"};
    EXPECT_EQ(order, expected);
}

TEST_F(PresentVulkanFrames, SlotsFollowThePicturesSizeAfterADeviceWait) {
    orvane::FrameScreens screens;
    screens.top = picture(800, 480);
    // Read before the frame, because the set-up may have waited for the device already.
    std::size_t waits = device_waits();
    EXPECT_EQ(outcome(frame(screens)), "shown");
    // Replacing a slot's image destroys one that a frame in flight may still be reading, hence the
    // wait for the device. It happens once per change of size and not once per frame.
    EXPECT_EQ(device_waits(), waits + 1);
    EXPECT_EQ(p->slots[0].width, 800u);
    EXPECT_EQ(p->slots[0].height, 480u);
    EXPECT_EQ(commands_starting("copy buffer").size(), 1u);
    EXPECT_TRUE(commands_starting("copy buffer")[0].ends_with(" 800x480"));

    // The same size again costs no wait; a smaller one makes it small again.
    waits = device_waits();
    EXPECT_EQ(outcome(frame(screens)), "shown");
    EXPECT_EQ(device_waits(), waits);
    screens.top = picture(400, 240);
    EXPECT_EQ(outcome(frame(screens)), "shown");
    EXPECT_EQ(device_waits(), waits + 1);
    EXPECT_EQ(p->slots[0].width, 400u);
    EXPECT_EQ(p->slots[0].height, 240u);
    // The newest image must be the small one: the slot is made again at the new size, and the
    // larger image is not kept for a smaller picture.
    EXPECT_EQ(vulkan.images.back().extent.width, 400u);
    EXPECT_EQ(vulkan.images.back().format, VK_FORMAT_R8G8B8A8_UNORM);

    // The old slots are gone with everything they held.
    p.reset();
    EXPECT_EQ(vulkan.live_objects(), std::vector<std::string>{});
}

// A slot remembers whether it has ever received a picture. Only such a slot can stand in for an
// empty input; one that was never filled is left out of the drawing.
TEST_F(PresentVulkanFrames, SlotsWithoutANewPictureRepeatTheLastOrDrawNothing) {
    // The very first frame with an empty bottom picture draws the top alone.
    orvane::FrameScreens screens;
    screens.top = picture(400, 240);
    screens.bottom = orvane::empty_screen(orvane_core::Screen::Bottom);
    EXPECT_EQ(outcome(frame(screens)), "shown");
    EXPECT_EQ(commands_starting("draw").size(), 1u);
    // The single set bound is the top slot's, so the one draw is the top picture and not an
    // undefined bottom image.
    EXPECT_EQ(commands_starting("bind set"), std::vector<std::string>{"bind set " + handle(p->slots[0].descriptor_set)});
    EXPECT_TRUE(p->slots[0].initialized);
    EXPECT_FALSE(p->slots[1].initialized);

    // Empty inputs, a zero side among them, repeat the top picture without a
    // copy.
    const std::vector<orvane::ScreenImage> empties{
        orvane::empty_screen(orvane_core::Screen::Top),
        picture(0, 240),
        orvane::ScreenImage{std::make_shared<std::vector<std::uint8_t>>(), 400, 240, std::nullopt},
    };
    // Three kinds of empty input are tried: the empty screen, a picture with a zero side, and one
    // with a proper size but no bytes. Each must draw the slot as it stands, with no copy and no
    // change of layout.
    for (const orvane::ScreenImage& empty : empties) {
        screens.top = empty;
        EXPECT_EQ(outcome(frame(screens)), "shown");
        EXPECT_EQ(commands_starting("copy buffer").size(), 0u);
        EXPECT_EQ(commands_starting("barrier").size(), 0u);
        EXPECT_EQ(commands_starting("draw").size(), 1u);
    }

    // After a frame shown from the rasterizer's surface, an empty input shows
    // nothing: the old picture is not worth repeating.
    screens.top.gpu = orvane::GpuPlace{0x4242, {0.0f, 0.5f, 1.0f, 0.5f}, {0.0f, 0.5f, 1.0f, 1.0f}};
    EXPECT_EQ(outcome(frame(screens)), "shown");
    EXPECT_EQ(commands_starting("draw").size(), 1u);
    // Without its place on the GPU the input is empty again, since the last of the empty pictures
    // is still in it.
    screens.top.gpu.reset();
    EXPECT_EQ(outcome(frame(screens)), "shown");
    // The slot still holds the copied picture from before, but that is older than the surface just
    // shown, and repeating it would make the screen jump back in time.
    EXPECT_EQ(commands_starting("draw").size(), 0u);
}

TEST_F(PresentVulkanFrames, EachFrameInFlightCopiesFromItsOwnStagingMemory) {
    // The picture for the second frame must not land in the memory that the
    // first frame's copy, perhaps still running, reads.
    orvane::FrameScreens screens;
    // The two colours differ so that the staging memory shows which frame wrote it.
    screens.top = picture(400, 240, 0xff0000ffu);
    EXPECT_EQ(outcome(frame(screens)), "shown");
    const std::vector<std::string> first = commands_starting("copy buffer");
    screens.top = picture(400, 240, 0xffff0000u);
    EXPECT_EQ(outcome(frame(screens)), "shown");
    const std::vector<std::string> second = commands_starting("copy buffer");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // Both copies have the same size and go to the same slot, so the texts differ only if the
    // staging buffers do.
    EXPECT_NE(first[0], second[0]);
    // Read after both frames: the first frame's memory must still hold the first colour, and the
    // second colour must be in the other buffer.
    std::uint32_t kept = 0;
    std::memcpy(&kept, p->slots[0].staging[0].mapped, 4);
    EXPECT_EQ(kept, 0xff0000ffu);
    std::memcpy(&kept, p->slots[0].staging[1].mapped, 4);
    EXPECT_EQ(kept, 0xffff0000u);
}

TEST_F(PresentVulkanFrames, BadPicturesAreHandledWithoutHarm) {
    // Fewer bytes than the size says: only those are copied.
    orvane::FrameScreens screens;
    // 1603 bytes, where 400 x 240 pixels would take 384000. Reading by the stated size would run
    // far past the end of the buffer.
    screens.top = picture(400, 240, 0x11223344u, 400 * 4 + 3);
    EXPECT_EQ(outcome(frame(screens)), "shown");
    EXPECT_EQ(commands_starting("copy buffer").size(), 1u);

    // A side past what the device draws fails the frame before any call.
    const std::size_t images = vulkan.images.size();
    const std::size_t waits = device_waits();
    // Only 16 bytes are given, as the refusal must come from the stated width and not from the
    // amount of data.
    screens.top = picture(20000, 240, 0, 16);
    EXPECT_EQ(outcome(frame(screens)), "failed: a screen picture of 20000x240 is larger than this device draws");
    // No new image, no wait and an unchanged slot show that the size is checked before the old
    // slot is given up, so a later good picture can still use it.
    EXPECT_EQ(vulkan.images.size(), images);
    EXPECT_EQ(device_waits(), waits);
    EXPECT_EQ(p->slots[0].width, 400u);
}

// Recording fails between the start of the frame and its submission, so no work is handed to the
// driver that could signal the frame's fence.
TEST_F(PresentVulkanFrames, AFailedRecordingFailsTheFrameAndItsFenceIsNotWaitedAgain) {
    vulkan.fail("vkEndCommandBuffer", VK_ERROR_OUT_OF_HOST_MEMORY);
    const std::size_t submits = vulkan.submits;
    // Taken now, because the presenter that holds it is gone by the time the events are searched.
    const VkFence fence = p->frames[p->frame_index].fence;
    EXPECT_EQ(outcome(frame()), "failed: end command buffer: ERROR_OUT_OF_HOST_MEMORY");
    EXPECT_EQ(vulkan.submits, static_cast<int>(submits));
    vulkan.events.clear();
    p.reset();  // the program ends: its teardown waits for the device, not the fence
    // A wait for this fence could last for ever, as nothing was submitted to signal it. Waiting
    // for the device covers the work that was really submitted.
    EXPECT_EQ(std::count(vulkan.events.begin(), vulkan.events.end(), "wait fence " + handle(fence)), 0);
    EXPECT_EQ(vulkan.live_objects(), std::vector<std::string>{});
}

// Each row sets the options, draws one frame of three pictures and checks the pipelines bound and
// the constants pushed. Anaglyph and interlaced put both eyes into one stereo quad and draw the
// bottom screen plainly; side by side needs no stereo program but draws four plain quads.
TEST_F(PresentVulkanFrames, QuadsAreDrawnWithTheProgramsOfTheirKind) {
    // Reads one 32-bit value out of a recorded push. `offset` counts from the start of that push
    // and not of the whole push range, so a block member at 48 is found at 32 in the fragment
    // push, which begins at 16.
    const auto push_value = [&](std::size_t push, std::size_t offset) {
        std::int32_t value = 0;
        std::memcpy(&value, vulkan.pushes.at(push).data() + offset, 4);
        return value;
    };
    orvane::FrameScreens screens;
    screens.top = picture(400, 240);
    screens.bottom = picture(320, 240);
    screens.right_eye = picture(400, 240);

    struct Case {
        const char* name;
        PresentOptions options;
        std::vector<std::string> pipelines;  // "screen" or "stereo", in drawing order
        std::int32_t mode;
        std::int32_t orientation;
    };
    using settings = orvane::settings::StereoMode;
    PresentOptions anaglyph;
    anaglyph.stereo = settings::Anaglyph;
    anaglyph.filter = orvane::settings::ScreenFilter::Pixels;
    PresentOptions interlaced;
    interlaced.stereo = settings::Interlaced;
    interlaced.orientation = orvane::settings::Orientation::West;
    PresentOptions sharp;
    sharp.filter = orvane::settings::ScreenFilter::Sharp;
    sharp.orientation = orvane::settings::Orientation::East;
    PresentOptions side;
    side.stereo = settings::SideBySide;
    const Case cases[] = {
        {"plain", PresentOptions{}, {"screen", "screen"}, 0, 0},
        {"sharp, turned east", sharp, {"screen", "screen"}, 2, 90},
        {"anaglyph", anaglyph, {"stereo", "screen"}, 1, 0},
        {"interlaced, turned west", interlaced, {"stereo", "screen"}, 0, 270},
        {"side by side", side, {"screen", "screen", "screen", "screen"}, 0, 0},
    };
    // Turns the recorded bind command back into the program's name. A pipeline that is neither of
    // the two makes at() throw, which fails the test.
    const std::map<std::string, std::string> pipelines{
        {"bind pipeline " + handle(p->screen_pipeline.pipeline), "screen"},
        {"bind pipeline " + handle(p->stereo_pipeline.pipeline), "stereo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p->options = c.options;
        ASSERT_EQ(outcome(frame(screens)), "shown");
        std::vector<std::string> bound;
        for (const std::string& command : commands_starting("bind pipeline")) bound.push_back(pipelines.at(command));
        EXPECT_EQ(bound, c.pipelines);
        // Each quad pushes twice: the orientation for the vertex program, then the record for the
        // fragment program. Quad n therefore has pushes 2n and 2n + 1.
        ASSERT_EQ(vulkan.pushes.size(), 2 * c.pipelines.size());
        for (std::size_t quad = 0; quad < c.pipelines.size(); ++quad) {
            const bool stereo = c.pipelines[quad] == "stereo";
            EXPECT_EQ(vulkan.commands.size() > 0, true);
            EXPECT_EQ(push_value(2 * quad, 0), c.orientation);
            // The screen program takes the record up to and including the mode, 32 + 4 = 36 bytes;
            // the stereo program takes all 80, with the right eye's area and bounds.
            EXPECT_EQ(vulkan.pushes[2 * quad + 1].size(), stereo ? 80u : 36u);
            EXPECT_EQ(push_value(2 * quad + 1, 32), c.mode);
            if (stereo) {
                // Offset 36 tells the stereo program how to join the eyes, 1 for anaglyph and 2
                // for interlaced, and offset 40 whether they are swapped.
                EXPECT_EQ(push_value(2 * quad + 1, 36), c.options.stereo == settings::Anaglyph ? 1 : 2);
                EXPECT_EQ(push_value(2 * quad + 1, 40), 0);
            }
        }
        EXPECT_EQ(commands_starting("push 0 4").size(), c.pipelines.size());
        // Three vertices and one instance: a quad is drawn as a single triangle.
        EXPECT_EQ(commands_starting("draw 3 1").size(), c.pipelines.size());
    }

    // Both eyes' set names the top slot at binding 0 and the right eye's at 1.
    p->options = anaglyph;
    // Swapping the eyes must not change the descriptor set, whose bindings stay as they are; only
    // the swap value in the push becomes 1.
    p->options.swap_eyes = true;
    ASSERT_EQ(outcome(frame(screens)), "shown");
    // The frame index has already moved on when the frame returns, so the frame just drawn is the
    // other one of the two.
    const std::string stereo_set = handle(p->frames[1 - p->frame_index].stereo_set);
    const std::vector<std::string> writes = commands_starting("write set " + stereo_set);
    const std::string read_only = std::to_string(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(writes, (std::vector<std::string>{
                          "write set " + stereo_set + " binding 0 view " + handle(p->slots[0].view) + " layout " +
                              read_only,
                          "write set " + stereo_set + " binding 1 view " + handle(p->slots[2].view) + " layout " +
                              read_only,
                      }));
    // Push 1 is the fragment push of the first quad, which is the stereo one under these options.
    EXPECT_EQ(push_value(1, 40), 1);
}

// A picture that is already on the GPU has no pixels to copy. Its view is written into a set of
// the frame itself and sampled in place, without going through a slot.
TEST_F(PresentVulkanFrames, SurfacesOfTheRasterizerAreSampledWhereTheyAre) {
    orvane::FrameScreens screens;
    screens.top = orvane::ScreenImage{nullptr, 400, 240,
                                      orvane::GpuPlace{0x4242, {0.0f, 0.5f, 1.0f, 0.5f}, {0.0f, 0.5f, 1.0f, 1.0f}}};
    ASSERT_EQ(outcome(frame(screens)), "shown");
    const FrameObjects& drawn = p->frames[1 - p->frame_index];
    // The view 16962 is 0x4242 in decimal. The layout is GENERAL because the surface stays in the
    // layout it is in, unlike the slots' images.
    EXPECT_EQ(commands_starting("write set"),
              std::vector<std::string>{"write set " + handle(drawn.screen_sets[0]) + " binding 0 view 16962 layout " +
                                       std::to_string(VK_IMAGE_LAYOUT_GENERAL)});
    // One memory barrier makes the rasterizer's writes visible to the sampling; there is no image
    // barrier, since no layout changes.
    EXPECT_EQ(commands_starting("barrier"), std::vector<std::string>{"barrier memory"});
    EXPECT_EQ(commands_starting("bind set"), std::vector<std::string>{"bind set " + handle(drawn.screen_sets[0])});
    // The area stands first in the fragment push. Its second and fourth values are 0.5, from the
    // first rectangle of the place; the second rectangle would have given 1.0 as the fourth, so
    // this also tells the two apart.
    float area[4];
    std::memcpy(area, vulkan.pushes.at(1).data(), sizeof area);
    EXPECT_EQ(area[1], 0.5f);
    EXPECT_EQ(area[3], 0.5f);
}

TEST_F(PresentVulkanFrames, FirstCopyComesFromUndefinedLaterOnesFromReadOnly) {
    orvane::FrameScreens screens;
    screens.top = picture(400, 240);
    // Read before the first frame, which works only because the slot already has the size of this
    // picture; another size would replace the image and its handle.
    const std::string image = handle(p->slots[0].image);
    const std::string undefined = std::to_string(VK_IMAGE_LAYOUT_UNDEFINED);
    const std::string read_only = std::to_string(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const std::string transfer = std::to_string(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The order is that of the frames. The first copy may discard what the image holds, so it
    // starts from undefined; it leaves the image readable, and that is where the second starts,
    // though it belongs to the other frame in flight.
    for (const std::string& from : {undefined, read_only}) {
        SCOPED_TRACE(from);
        ASSERT_EQ(outcome(frame(screens)), "shown");
        EXPECT_EQ(commands_starting("barrier"), (std::vector<std::string>{
                                                    "barrier image " + image + " from " + from + " to " + transfer,
                                                    "barrier image " + image + " from " + transfer + " to " + read_only,
                                                }));
        // The copies come before the render pass.
        const auto pass = std::find(vulkan.commands.begin(), vulkan.commands.end(), "begin render pass");
        // Vulkan does not allow a copy from a buffer to an image inside a render pass, so the
        // position of the copy in the command list is checked too.
        const auto copy = std::find_if(vulkan.commands.begin(), vulkan.commands.end(),
                                       [](const std::string& c) { return c.starts_with("copy buffer"); });
        EXPECT_LT(copy, pass);
    }
}

TEST_F(PresentVulkanFrames, ScissorsAreWholeAndInsideTheImage) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Far beyond what 32-bit integers hold. Converting such a float directly is undefined in C++,
    // as it is for NaN, so the values must be limited before they are converted.
    const float huge = 1e20f;
    struct Case {
        ScreenQuad quad;
        VkRect2D expected;
    };
    // The image is 640 x 480. Fractions are dropped, so 10.5 gives 10 and 100.7 gives 100. A quad
    // at 600, 400 of 100 x 100 keeps 640 - 600 = 40 by 480 - 400 = 80. Negative and NaN values
    // become 0, and an offset past the image is held at the largest integer with nothing left of
    // the extent.
    const Case cases[] = {
        {{10.5f, 20.9f, 100.7f, 50.2f}, {{10, 20}, {100, 50}}},
        {{-5.0f, nan, 700.0f, 900.0f}, {{0, 0}, {640, 480}}},
        {{600.0f, 400.0f, 100.0f, 100.0f}, {{600, 400}, {40, 80}}},
        {{huge, huge, huge, huge}, {{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()},
                                    {0, 0}}},
        {{0.0f, 0.0f, nan, -3.0f}, {{0, 0}, {0, 0}}},
        {{0.0f, 0.0f, huge, huge}, {{0, 0}, {640, 480}}},
    };
    for (const Case& c : cases) {
        const VkRect2D got = quad_scissor(c.quad, {640, 480});
        EXPECT_EQ(got.offset.x, c.expected.offset.x) << c.quad.x;
        EXPECT_EQ(got.offset.y, c.expected.offset.y) << c.quad.y;
        EXPECT_EQ(got.extent.width, c.expected.extent.width) << c.quad.width;
        EXPECT_EQ(got.extent.height, c.expected.extent.height) << c.quad.height;
    }
}

TEST_F(PresentVulkanFrames, ShaderModulesMustBeWholeWords) {
    // SPIR-V is made of 32-bit words, so seven bytes are refused by their length before the driver
    // is called.
    const std::uint8_t seven[7]{};
    auto made = create_shader_module(p->device->device(), p->device->functions(), seven);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "SPIR-V is not a whole number of words");
    vulkan.fail("vkCreateShaderModule", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // Eight bytes are two whole words and pass the length check, so this time the error is the one
    // from the driver's call.
    const std::uint8_t eight[8]{};
    made = create_shader_module(p->device->device(), p->device->functions(), eight);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "creating a shader module: ERROR_OUT_OF_DEVICE_MEMORY");
}

// The members' offsets of a block named `block` in a module, read from its
// OpName, OpMemberName and OpMemberDecorate Offset instructions.
std::map<std::string, std::uint32_t> member_offsets(std::span<const std::uint32_t> words, std::string_view block) {
    // Reads just enough of SPIR-V to compare the compiled programs with the C++ record. A block
    // that is not in the module gives an empty map.
    constexpr std::uint32_t op_name = 5, op_member_name = 6, op_member_decorate = 72, offset_decoration = 35;
    // A SPIR-V string is packed into words and ends with a zero byte; what follows in the last
    // word is padding and is cut off.
    const auto text = [](std::span<const std::uint32_t> from) {
        std::string out(reinterpret_cast<const char*>(from.data()), from.size() * 4);
        return out.substr(0, out.find('\0'));
    };
    // Zero is not a valid id in SPIR-V, so it matches no structure as long as the block has not
    // been found.
    std::uint32_t id = 0;
    std::map<std::uint32_t, std::string> names;
    std::map<std::uint32_t, std::uint32_t> offsets;
    // The first pass finds the block's id and the second collects its members, so it does not
    // matter whether a member's name comes before the name of the block.
    for (int pass = 0; pass < 2; ++pass) {
        // The instructions begin after the five words of the module's header.
        for (std::size_t at = 5; at < words.size();) {
            // The first word of an instruction holds its length in words, itself included, in the
            // upper half and its opcode in the lower. For example, 0x00050048 is five words long
            // with opcode 72, a member decoration with an offset.
            const std::uint32_t count = words[at] >> 16, op = words[at] & 0xffff;
            // A length of zero would keep the loop in place for ever, and one past the end would
            // make the span reach outside the module.
            if (count == 0 || at + count > words.size()) break;
            const auto operands = words.subspan(at + 1, count - 1);
            if (pass == 0 && op == op_name && text(operands.subspan(1)) == block) id = operands[0];
            if (pass == 1 && op == op_member_name && operands[0] == id) names[operands[1]] = text(operands.subspan(2));
            if (pass == 1 && op == op_member_decorate && operands[0] == id && operands[2] == offset_decoration)
                offsets[operands[1]] = operands[3];
            at += count;
        }
    }
    std::map<std::string, std::uint32_t> found;
    // Joins the two maps by member index, so that the result is keyed by name and can be compared
    // without regard to the order in the module.
    for (const auto& [member, offset] : offsets) found[names[member]] = offset;
    return found;
}

TEST(PresentVulkanPrograms, PushBlocksLieWhereTheRecordingWritesThem) {
    using Offsets = std::map<std::string, std::uint32_t>;
    // The vertex block lies at 0 and the fragment block begins at 16, so the two pushes of a quad
    // do not overwrite each other.
    EXPECT_EQ(member_offsets(screen_vertex_program(), "Attributes"), (Offsets{{"orientation", 0}}));
    EXPECT_EQ(member_offsets(screen_fragment_program(), "Crop"),
              (Offsets{{"area", 16}, {"bounds", 32}, {"mode", 48}}));
    // A vector of four floats has to begin at a multiple of 16. `swap` ends at 60, so `unused`
    // fills the four bytes up to 64, where the right eye's area begins. A change to this block
    // needs the same change in ScreenPush.
    EXPECT_EQ(member_offsets(stereo_fragment_program(), "Crop"),
              (Offsets{{"area", 16},
                       {"bounds", 32},
                       {"mode", 48},
                       {"stereo", 52},
                       {"swap", 56},
                       {"unused", 60},
                       {"right_area", 64},
                       {"right_bounds", 80}}));
    // The record pushed matches them.
    EXPECT_EQ(screen_push_offset + offsetof(ScreenPush, mode), 48u);
    EXPECT_EQ(screen_push_offset + offsetof(ScreenPush, right_area), 64u);
    EXPECT_EQ(screen_push_offset + offsetof(ScreenPush, right_bounds), 80u);
    // The mode is the last member the screen program reads: 48 - 16 + 4 = 36 bytes, the size seen
    // in the recorded pushes.
    EXPECT_EQ(screen_push_size, offsetof(ScreenPush, mode) + 4);
}

// Each row lets one creation call fail and checks the text, and then that the objects made before
// it are destroyed with the presenter.
TEST_F(PresentVulkanFrames, AFailedCreationStepIsNamedAndLeavesNothingBehind) {
    struct Case {
        const char* call;
        // Counted from zero among the calls of that name, so 0 fails the first. A later one leaves
        // more behind to clean up, and tells steps apart that use the same call, as the two rows
        // for descriptor sets do.
        std::size_t which;
        std::string expected;
    };
    const Case cases[] = {
        {"vkCreateDescriptorSetLayout", 1, "creating the descriptor set layout: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkCreatePipelineLayout", 0, "creating the pipeline layout: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkCreateShaderModule", 1, "creating a shader module: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkCreateGraphicsPipelines", 1, "creating the pipeline: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkAllocateDescriptorSets", 0, "allocating descriptor sets: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkCreateSemaphore", 3, "creating a semaphore: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkCreateImage", 2, "creating a screen image: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkAllocateMemory", 4, "allocating staging memory: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkMapMemory", 1, "mapping staging memory: ERROR_OUT_OF_HOST_MEMORY"},
        {"vkAllocateDescriptorSets", 3, "allocating a descriptor set: ERROR_OUT_OF_HOST_MEMORY"},
    };
    // The fixture's own presenter has to go first, or its objects would be counted among those
    // left alive.
    p.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        vulkan.events.clear();
        // Drops any answer left over from the row before, so that only this row's failure is met.
        vulkan.answers.clear();
        assemble();
        // Set after assemble(), so that the failure is waiting for create_drawing_objects and not
        // for the steps before it.
        vulkan.fail(c.call, VK_ERROR_OUT_OF_HOST_MEMORY, c.which);
        auto made = create_drawing_objects(*p);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.expected);
        // What was made before the failing step stays with the presenter, so the check for
        // leftovers comes after its teardown. Descriptor sets are counted apart from the other
        // objects.
        p.reset();
        EXPECT_EQ(vulkan.live_objects(), std::vector<std::string>{});
        EXPECT_EQ(vulkan.live_sets, 0);
    }
}

}  // namespace
