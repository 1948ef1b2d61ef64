// The computer's camera on a thread of its own, and the still picture.
#include "orvane/camera/webcam.h"

#include <chrono>

#include "orvane/camera/convert.h"
#include "platform/log.h"

namespace orvane::camera {
namespace {

constexpr char log_target[] = "orvane::camera";
constexpr std::uint32_t camera_index = 0;
// Bounds how long a lowered flag goes unnoticed, and so how long a new
// thread waits for the old one.
constexpr std::chrono::milliseconds frame_wait{500};

// A new frame replaces the newest one while this thread's flag is up: a
// thread turned off publishes nothing, even a frame it was already waiting
// for.
void publish(WebcamSlot& slot, const std::atomic<bool>& running, Rgb rgb, std::uint32_t width,
             std::uint32_t height) {
    auto frame = std::make_shared<const orvane_core::CameraFrame>(
        orvane_core::CameraFrame{std::move(rgb), width, height, true});
    std::shared_ptr<const orvane_core::CameraFrame> previous;
    std::lock_guard guard(slot.lock);
    if (!running.load()) return;
    previous = std::exchange(slot.latest, std::move(frame));
}

void stream(const CaptureLibrary& library, CameraHandle camera, WebcamSlot& slot, const std::atomic<bool>& running) {
    while (running.load()) {
        auto next = library.ops->next_frame(library.self, camera, frame_wait);
        if (!next) {
            platform::log::warn(log_target, "the camera stopped, {}", next.error());
            return;
        }
        if (!*next) continue;  // no frame within the wait
        const RawFrame& raw = **next;
        auto rgb = frame_to_rgb(raw);
        if (!rgb) {
            platform::log::debug(log_target, "a frame of the camera could not be read");
            continue;
        }
        publish(slot, running, std::move(*rgb), raw.width, raw.height);
    }
}

std::shared_ptr<const orvane_core::CameraFrame> shown_whole(orvane_core::CameraFrame picture) {
    picture.fill = false;
    return std::make_shared<const orvane_core::CameraFrame>(std::move(picture));
}

}  // namespace

void camera_capture_thread(CaptureLibrary library, const std::shared_ptr<WebcamSlot>& slot,
                           const std::shared_ptr<const std::atomic<bool>>& running) {
    const CaptureOps& ops = *library.ops;
    auto opened = ops.open(library.self, camera_index, offered_formats);
    if (!opened) {
        platform::log::warn(log_target, "no camera to see with, {}", opened.error());
        return;
    }
    const CameraHandle camera = *opened;
    if (auto formats = ops.formats(library.self, camera)) {
        if (auto chosen = choose_format(*formats)) {
            if (auto set = ops.set_format(library.self, camera, *chosen); !set) {
                platform::log::warn(log_target, "the camera would not take {}, {}", format_text(*chosen), set.error());
            }
        }
    }
    if (auto started = ops.start(library.self, camera); !started) {
        platform::log::warn(log_target, "could not turn the camera on, {}", started.error());
        ops.close(library.self, camera);
        return;
    }
    platform::log::info(log_target, "the camera is on, {}", ops.current_format(library.self, camera));
    stream(library, camera, *slot, *running);
    (void)ops.stop(library.self, camera);
    platform::log::info(log_target, "the camera is off");
    ops.close(library.self, camera);
}

Webcam::Webcam(CaptureLibrary library) : library_(library) {}

Webcam::~Webcam() {
    webcam_set_active(*this, false);
    thread_.join();
}

void webcam_set_active(Webcam& webcam, bool active) {
    if (active && webcam.running_ == nullptr) {
        auto running = std::make_shared<std::atomic<bool>>(true);
        // A thread still finishing from the last turn-on is joined by the
        // new one before it opens the camera, so one camera is never opened
        // twice and the emulator thread does not wait.
        auto previous = std::make_shared<platform::NamedThread>(std::move(webcam.thread_));
        auto thread = platform::NamedThread::spawn(
            "camera", 0, [library = webcam.library_, slot = webcam.slot, running, previous] {
                previous->join();
                camera_capture_thread(library, slot, running);
            });
        if (!thread) {
            webcam.thread_ = std::move(*previous);
            platform::log::warn(log_target, "could not start reading the camera, {}", thread.error().message);
            return;
        }
        webcam.running_ = std::move(running);
        webcam.thread_ = std::move(*thread);
        return;
    }
    if (!active && webcam.running_ != nullptr) {
        webcam.running_->store(false);
        webcam.running_.reset();
        std::shared_ptr<const orvane_core::CameraFrame> dropped;
        std::lock_guard guard(webcam.slot->lock);
        dropped = std::exchange(webcam.slot->latest, nullptr);
    }
}

std::shared_ptr<const orvane_core::CameraFrame> webcam_frame(Webcam& webcam) {
    std::lock_guard guard(webcam.slot->lock);
    return webcam.slot->latest;
}

StillPicture::StillPicture(orvane_core::CameraFrame picture) : picture(shown_whole(std::move(picture))) {}

}  // namespace orvane::camera
