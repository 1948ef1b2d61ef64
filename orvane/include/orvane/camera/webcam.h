#pragma once
// The two pictures the shell can give the emulated cameras: the computer's
// first camera, read on a thread named "camera" that keeps the newest frame,
// and a still picture that never changes.
#include <atomic>
#include <memory>
#include <mutex>

#include "orvane/camera/capture.h"
#include "orvane_core/camera_source.h"
#include "platform/thread.h"

namespace orvane::camera {

// Where the capture thread leaves its newest frame for the emulator thread.
struct WebcamSlot {
    std::mutex lock;
    std::shared_ptr<const orvane_core::CameraFrame> latest;  // guarded by `lock`
};

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// The computer's camera 0. Built idle; the cam:u service turns it on while a
// port captures. The emulator thread never waits on the capture thread:
// turning on while an old thread is still finishing hands that thread to the
// new one, which joins it before it opens the camera. Dropping it joins.
class Webcam final : public orvane_core::CameraSource {
public:
    explicit Webcam(CaptureLibrary library = v4l2_capture_library());
    ~Webcam() override;  // turns off, then joins the capture thread
    Webcam(const Webcam&) = delete;
    Webcam& operator=(const Webcam&) = delete;

    void set_active(bool active) override { webcam_set_active(*this, active); }
    std::shared_ptr<const orvane_core::CameraFrame> frame() override { return webcam_frame(*this); }

    // On: a capture thread starts unless one is meant to run. Off: its flag
    // is lowered and the newest frame dropped at once.
    friend void webcam_set_active(Webcam& webcam, bool active);
    friend std::shared_ptr<const orvane_core::CameraFrame> webcam_frame(Webcam& webcam);

    // Whether a capture thread is meant to run.
    bool running() const { return running_ != nullptr; }

    const std::shared_ptr<WebcamSlot> slot = std::make_shared<WebcamSlot>();

private:
    CaptureLibrary library_;
    RunningFlag running_;           // present while a thread is meant to run
    platform::NamedThread thread_;  // the newest thread, joined on drop
};

// The capture thread's work: opens camera 0, sets the format closest to
// 640 x 480 at 30, and publishes each frame converted to RGB into the slot
// while `running` stays up. Logs under "orvane::camera".
void camera_capture_thread(CaptureLibrary library, const std::shared_ptr<WebcamSlot>& slot,
                           const std::shared_ptr<const std::atomic<bool>>& running);

// One picture shown whole inside the cameras' pictures (`fill` false).
class StillPicture final : public orvane_core::CameraSource {
public:
    explicit StillPicture(orvane_core::CameraFrame picture);
    void set_active(bool) override {}
    std::shared_ptr<const orvane_core::CameraFrame> frame() override { return picture; }

    const std::shared_ptr<const orvane_core::CameraFrame> picture;
};

}  // namespace orvane::camera
