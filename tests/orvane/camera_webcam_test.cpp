// The webcam over a scripted camera: one thread per turn-on, the newest
// frame and when it is dropped, a quick off and on that must not wait and
// must not open the camera twice, the camera's failures, and release.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "camera_fake_capture.h"
#include "orvane/camera/webcam.h"
#include "testkit/testkit.h"

namespace {

using namespace camera_test;
using cam::Webcam;
using platform::log::Level;

constexpr char camera_target[] = "orvane::camera";

// A 4 x 2 YUYV frame of one grey.
FakeFrame grey_frame(std::uint8_t y = 128) {
    FakeFrame frame{{}, 4, 2, cam::RawFormat::Yuyv};
    // Four bytes hold two pixels, so four rounds give the 16 bytes that 4 x 2 pixels need.
    for (int i = 0; i < 4; ++i) frame.bytes.insert(frame.bytes.end(), {y, 128, y, 128});
    return frame;
}

// Keeps the log's order and drops other targets, so tests can compare the whole list and catch an
// extra message as well as a missing one.
std::vector<std::string> messages_at(const testkit::LogCapture& log, Level level) {
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
        if (record.level == level && record.target == camera_target) out.push_back(record.message);
    }
    return out;
}

// The order of the members matters: the webcam is built from the camera's library, and the log is
// declared first so that it outlives the capture thread and catches its last messages.
struct Capturing {
    testkit::LogCapture log;
    FakeCamera camera;
    std::unique_ptr<Webcam> webcam = std::make_unique<Webcam>(camera.library());

    // The webcam goes before the fake camera, and its thread must not wait
    // for a frame that never comes.
    ~Capturing() {
        // Must come before the reset, which joins the capture thread. The fake's wait has no
        // timeout, so a thread blocked in it would hold the reset up for good.
        camera.unblock();
        webcam.reset();
    }
    // The count runs over the fake's whole life and over all its capture threads. A wait that has
    // begun also shows that the camera was opened and its stream started.
    bool waiting(int waits) {
        return camera.wait_until([&](const FakeCamera::Seen& s) { return s.waits >= waits; });
    }
    bool published() {
        // Publishing happens inside the webcam and does not signal the fake's condition variable,
        // so this polls.
        return eventually([&] { return webcam->frame() != nullptr; });
    }
};

TEST(Webcam, FramesArePublishedConverted) {
    Capturing c;
    EXPECT_EQ(c.webcam->frame(), nullptr) << "built idle";
    c.webcam->set_active(true);
    ASSERT_TRUE(c.waiting(1));
    c.camera.deliver(grey_frame(235));
    ASSERT_TRUE(c.published());
    const auto frame = c.webcam->frame();
    // Video luma 235 is full white, so all 4 * 2 * 3 = 24 converted bytes are 255.
    EXPECT_EQ(*frame, (orvane_core::CameraFrame{std::vector<std::uint8_t>(4 * 2 * 3, 255), 4, 2, true}));
    EXPECT_EQ(c.camera.seen().offered.front(),
              (std::vector<cam::RawFormat>(cam::offered_formats.begin(), cam::offered_formats.end())));
    EXPECT_EQ(messages_at(c.log, Level::Info), std::vector<std::string>{"the camera is on, 640x480 at 30 fps, YUYV"});
}

TEST(Webcam, TurningOnTwiceStartsOneThread) {
    Capturing c;
    c.webcam->set_active(true);
    c.webcam->set_active(true);
    ASSERT_TRUE(c.waiting(1));
    EXPECT_EQ(c.camera.seen().open_attempts, 1);
    EXPECT_EQ(camera_threads(), 1);
}

TEST(Webcam, OffDropsTheNewestFrameAtOnce) {
    Capturing c;
    c.webcam->set_active(true);
    c.camera.deliver(grey_frame());
    ASSERT_TRUE(c.published());
    c.webcam->set_active(false);
    // Read at once, without polling: the thread may still be blocked in its frame wait, so
    // set_active itself has to drop the frame.
    EXPECT_EQ(c.webcam->frame(), nullptr);
    EXPECT_FALSE(c.webcam->running());
}

TEST(Webcam, OffWhileOffKeepsTheFrame) {
    Capturing c;
    auto kept = std::make_shared<const orvane_core::CameraFrame>();
    // Planted directly, with no thread running, so that a set_active(false) that cleared the slot
    // regardless would show.
    c.webcam->slot->latest = kept;
    c.webcam->set_active(false);
    EXPECT_EQ(c.webcam->frame(), kept);
    EXPECT_EQ(c.camera.seen().open_attempts, 0);
}

TEST(Webcam, AQuickOffAndOnNeitherWaitsNorOpensTwice) {
    Capturing c;
    c.webcam->set_active(true);
    ASSERT_TRUE(c.waiting(1));
    // The old thread is blocked in its frame wait: turning off and on must
    // come back without it.
    auto switched = std::async(std::launch::async, [&] {
        c.webcam->set_active(false);
        c.webcam->set_active(true);
    });
    const bool returned = switched.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The destructor of a future from std::async waits for its task, so without this a failed test
    // would hang instead of reporting.
    if (!returned) c.camera.unblock();
    ASSERT_TRUE(returned) << "turning off and on waited for the capture thread";
    switched.get();
    EXPECT_TRUE(c.webcam->running());
    EXPECT_EQ(c.camera.seen().open_attempts, 1) << "the new thread waits for the old one to close the camera";

    // The frame the old thread was waiting for is not published.
    c.camera.deliver(grey_frame(16));
    // The frame ends the old thread's wait. The second wait can only be the new thread's, so by
    // now the old one has closed the camera and the new one has opened it.
    ASSERT_TRUE(c.waiting(2));
    const FakeCamera::Seen seen = c.camera.seen();
    EXPECT_EQ(seen.open_attempts, 2);
    EXPECT_EQ(seen.opens_refused, 0);
    EXPECT_EQ(seen.closes, 1);
    // Luma 16 would have been published as a black frame, so null shows that the old thread threw
    // it away.
    EXPECT_EQ(c.webcam->frame(), nullptr);

    c.camera.deliver(grey_frame(235));
    ASSERT_TRUE(c.published());
    // 255 comes from the frame with luma 235; the earlier one with 16 would have given 0.
    EXPECT_EQ(c.webcam->frame()->pixels[0], 255);
}

TEST(Webcam, NoCameraIsLoggedOncePerTurnOn) {
    Capturing c;
    c.camera.open_error = "could not open /dev/video0, No such file or directory";
    for (int turn = 1; turn <= 2; ++turn) {
        c.webcam->set_active(true);
        // Waiting for the warning before turning off makes sure that this turn's thread has tried
        // to open. The count must grow by one a turn.
        ASSERT_TRUE(eventually([&] { return messages_at(c.log, Level::Warn).size() == static_cast<std::size_t>(turn); }));
        c.webcam->set_active(false);
    }
    EXPECT_EQ(messages_at(c.log, Level::Warn),
              (std::vector<std::string>(2, "no camera to see with, could not open /dev/video0, No such file or directory")));
    EXPECT_EQ(c.webcam->frame(), nullptr);
    EXPECT_EQ(c.camera.seen().starts, 0);
}

TEST(Webcam, TheFormatClosestToVgaIsAskedFor) {
    Capturing c;
    // The first is the wrong size. Of the two at 640 x 480, YUYV at 15 fps has to win over MJPEG
    // at 30, so the raw format weighs more than the rate.
    c.camera.formats = std::vector<cam::CaptureFormat>{
        {1280, 720, 30, cam::RawFormat::Yuyv}, {640, 480, 30, cam::RawFormat::Mjpeg}, {640, 480, 15, cam::RawFormat::Yuyv}};
    c.webcam->set_active(true);
    ASSERT_TRUE(c.waiting(1));
    EXPECT_EQ(c.camera.seen().formats_set, (std::vector<cam::CaptureFormat>{{640, 480, 15, cam::RawFormat::Yuyv}}));
}

TEST(Webcam, FormatsThatCannotBeListedLeaveTheCamerasOwn) {
    Capturing c;
    c.camera.formats = std::unexpected(std::string("no list"));
    c.webcam->set_active(true);
    ASSERT_TRUE(c.waiting(1));
    // A failed list is not an error to the webcam: it sets no format, captures with the current
    // one and logs no warning.
    EXPECT_TRUE(c.camera.seen().formats_set.empty());
    EXPECT_TRUE(messages_at(c.log, Level::Warn).empty());
}

TEST(Webcam, ARefusedFormatIsLoggedAndCaptureGoesOn) {
    Capturing c;
    c.camera.formats = std::vector<cam::CaptureFormat>{{640, 480, 15, cam::RawFormat::Yuyv}};
    c.camera.set_format_error = "the driver said no";
    c.webcam->set_active(true);
    c.camera.deliver(grey_frame());
    // A frame still arrives after the refusal, so set() failing must lead on to start().
    ASSERT_TRUE(c.published());
    EXPECT_EQ(messages_at(c.log, Level::Warn),
              std::vector<std::string>{"the camera would not take 640x480 at 15 fps, YUYV, the driver said no"});
}

TEST(Webcam, AStreamThatWillNotStartReleasesTheCamera) {
    Capturing c;
    c.camera.start_error = "the camera is unplugged";
    c.webcam->set_active(true);
    ASSERT_TRUE(c.camera.wait_until([](const FakeCamera::Seen& s) { return s.closes == 1; }));
    // Read as soon as the close is seen, so the webcam has to log the warning before it closes the
    // camera.
    EXPECT_EQ(messages_at(c.log, Level::Warn),
              std::vector<std::string>{"could not turn the camera on, the camera is unplugged"});
    EXPECT_EQ(c.camera.seen().waits, 0);
}

TEST(Webcam, AStreamThatBreaksEndsTheThread) {
    Capturing c;
    c.webcam->set_active(true);
    ASSERT_TRUE(c.waiting(1));
    c.camera.fail("the cable came out");
    ASSERT_TRUE(c.camera.wait_until([](const FakeCamera::Seen& s) { return s.closes == 1; }));
    // The close does not prove that the thread has logged its last message, but its end does, so
    // the log is read after this.
    ASSERT_TRUE(eventually([] { return camera_threads() == 0; }));
    const FakeCamera::Seen seen = c.camera.seen();
    EXPECT_EQ(seen.stops, 1);
    // One wait means that the thread did not try again after the failure.
    EXPECT_EQ(seen.waits, 1);
    EXPECT_EQ(messages_at(c.log, Level::Warn), std::vector<std::string>{"the camera stopped, the cable came out"});
    EXPECT_EQ(messages_at(c.log, Level::Info),
              (std::vector<std::string>{"the camera is on, 640x480 at 30 fps, YUYV", "the camera is off"}));
}

TEST(Webcam, FramesThatCannotBeReadAreSkipped) {
    Capturing c;
    c.webcam->set_active(true);
    FakeFrame short_frame = grey_frame();
    // 15 bytes where 4 x 2 YUYV pixels need 16.
    short_frame.bytes.pop_back();
    c.camera.deliver(short_frame);
    c.camera.deliver(grey_frame(235));
    ASSERT_TRUE(c.published());
    // Frames are taken in order, so once the second is published the short one has already been
    // dealt with and its message is in the log.
    EXPECT_EQ(messages_at(c.log, Level::Debug), std::vector<std::string>{"a frame of the camera could not be read"});
    EXPECT_EQ(c.webcam->frame()->pixels[0], 255);
}

TEST(Webcam, ReleasingJoinsTheThread) {
    Capturing c;
    c.webcam->set_active(true);
    ASSERT_TRUE(c.waiting(1));
    c.camera.unblock();
    c.webcam.reset();
    // Taken without polling: the stop and the close must both be done by the time reset() returns.
    const FakeCamera::Seen seen = c.camera.seen();
    EXPECT_EQ(seen.stops, 1) << "the stream was stopped before release returned";
    EXPECT_EQ(seen.closes, 1);
    EXPECT_EQ(camera_threads(), 0);
}

TEST(StillPicture, ShowsItsPictureWhole) {
    cam::StillPicture still(orvane_core::CameraFrame{{1, 2, 3}, 1, 1, true});
    still.set_active(true);
    const auto frame = still.frame();
    ASSERT_NE(frame, nullptr);
    // The picture goes in with its last field true and has to come out with it false, the pixels
    // and size unchanged.
    EXPECT_EQ(*frame, (orvane_core::CameraFrame{{1, 2, 3}, 1, 1, false}));
    // Compares pointers, so the same object must be handed out and not an equal copy.
    EXPECT_EQ(still.frame(), frame) << "the same picture every time";
}

}  // namespace
