/*
 * Scripts a capture library whose operations are static functions, gathered in a table that
 * library() hands to the webcam together with a pointer to the fake. The webcam's thread enters
 * through those functions, while the test drives the same object through deliver, fail, unblock
 * and wait_until. Both sides share one mutex and one condition variable: the test's calls wake a
 * blocked frame wait, and operations that signal their record wake the test. The script fields
 * have to be set before the webcam turns on, and the fake has to outlive the webcam that uses it.
 */
#pragma once
// A scripted camera for the webcam's tests: it answers open, formats, set
// format and start as scripted, and its frame wait blocks until the test
// hands it a frame, a failure, or lets every wait end at once. Like a real
// V4L2 device it can be opened by one reader at a time.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "orvane/camera/capture.h"

namespace camera_test {

namespace cam = orvane::camera;

struct FakeFrame {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    cam::RawFormat raw = cam::RawFormat::Yuyv;
};

class FakeCamera {
public:
    // The script, set before the webcam turns on.
    std::optional<std::string> open_error;
    // An unexpected value makes list() fail with that text. list() copies this without taking
    // lock_, so it must not change once a capture thread may be running.
    std::expected<std::vector<cam::CaptureFormat>, std::string> formats = std::vector<cam::CaptureFormat>{};
    std::optional<std::string> set_format_error;
    std::optional<std::string> start_error;
    std::string current = "640x480 at 30 fps, YUYV";

    // Carries a bare pointer to this object, so the fake must neither move nor die while a webcam
    // holds the library.
    cam::CaptureLibrary library() { return {&ops, this}; }

    // Frames queue in order, so a test may deliver before the capture thread has reached its first
    // wait.
    void deliver(FakeFrame frame) {
        std::lock_guard guard(lock_);
        frames_.push_back(std::move(frame));
        changed_.notify_all();
    }
    // Holds one failure at a time: a second call before a wait has taken the first replaces its
    // text.
    void fail(std::string text) {
        std::lock_guard guard(lock_);
        failure_ = std::move(text);
        changed_.notify_all();
    }
    // Every wait from now on ends at once without a frame.
    void unblock() {
        std::lock_guard guard(lock_);
        unblocked_ = true;
        changed_.notify_all();
    }

    // Waits up to five seconds for the condition over the fake's record.
    template <class Condition>
    bool wait_until(Condition condition) {
        std::unique_lock guard(lock_);
        // The condition runs with lock_ held, so it must read its argument and not call seen(),
        // which would lock the same mutex again. On timeout the result is whatever the condition
        // says then.
        return changed_.wait_for(guard, std::chrono::seconds(5), [&] { return condition(seen_); });
    }

    struct Seen {
        int open_attempts = 0;
        int opens_refused = 0;  // because the camera was held
        bool held = false;
        int closes = 0;
        int starts = 0;
        int stops = 0;
        int waits = 0;  // frame waits begun
        // Holds refused formats too, because set() records before it answers.
        std::vector<cam::CaptureFormat> formats_set;
        // One entry for each open attempt, failed ones included.
        std::vector<std::vector<cam::RawFormat>> offered;
    };
    Seen seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }

private:
    static FakeCamera& of(void* self) { return *static_cast<FakeCamera*>(self); }

    static std::expected<cam::CameraHandle, std::string> open(void* self, std::uint32_t index,
                                                              std::span<const cam::RawFormat> offered) {
        FakeCamera& fake = of(self);
        std::lock_guard guard(fake.lock_);
        fake.seen_.open_attempts += 1;
        fake.seen_.offered.emplace_back(offered.begin(), offered.end());
        fake.changed_.notify_all();
        if (fake.open_error) return std::unexpected(*fake.open_error);
        // An index other than 0 is refused in the same way and counted in opens_refused as well.
        if (fake.seen_.held || index != 0) {
            fake.seen_.opens_refused += 1;
            return std::unexpected(std::string("the camera is busy"));
        }
        fake.seen_.held = true;
        return self;
    }
    static std::expected<std::vector<cam::CaptureFormat>, std::string> list(void* self, cam::CameraHandle) {
        return of(self).formats;
    }
    static std::expected<void, std::string> set(void* self, cam::CameraHandle, const cam::CaptureFormat& format) {
        FakeCamera& fake = of(self);
        std::lock_guard guard(fake.lock_);
        fake.seen_.formats_set.push_back(format);
        if (fake.set_format_error) return std::unexpected(*fake.set_format_error);
        return {};
    }
    static std::expected<void, std::string> start(void* self, cam::CameraHandle) {
        FakeCamera& fake = of(self);
        std::lock_guard guard(fake.lock_);
        fake.seen_.starts += 1;
        fake.changed_.notify_all();
        if (fake.start_error) return std::unexpected(*fake.start_error);
        return {};
    }
    // Ignores the timeout it is given, so a thread in here stays until the test acts. When several
    // things are ready, a failure goes before queued frames, and queued frames go before the empty
    // answer of unblock().
    static std::expected<std::optional<cam::RawFrame>, std::string> next(void* self, cam::CameraHandle,
                                                                          std::chrono::milliseconds) {
        FakeCamera& fake = of(self);
        std::unique_lock guard(fake.lock_);
        fake.seen_.waits += 1;
        fake.changed_.notify_all();
        fake.changed_.wait(guard, [&] { return !fake.frames_.empty() || fake.failure_ || fake.unblocked_; });
        // The exchange clears the failure, so one wait reports it and a later wait blocks again.
        if (fake.failure_) return std::unexpected(*std::exchange(fake.failure_, std::nullopt));
        if (!fake.frames_.empty()) {
            // Moved into a member so that the bytes outlive this call; they last until a later
            // wait takes another frame.
            fake.given_ = std::move(fake.frames_.front());
            fake.frames_.pop_front();
            return cam::RawFrame{fake.given_.bytes, fake.given_.width, fake.given_.height, fake.given_.raw};
        }
        // After unblock() waits no longer block, so the pause keeps a looping capture thread from
        // spinning, and it is taken without the lock so that the test can get in.
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::nullopt;
    }
    static std::expected<void, std::string> stop(void* self, cam::CameraHandle) {
        FakeCamera& fake = of(self);
        std::lock_guard guard(fake.lock_);
        fake.seen_.stops += 1;
        fake.changed_.notify_all();
        return {};
    }
    static std::string format(void* self, cam::CameraHandle) {
        FakeCamera& fake = of(self);
        std::lock_guard guard(fake.lock_);
        return fake.current;
    }
    static void close(void* self, cam::CameraHandle) {
        FakeCamera& fake = of(self);
        std::lock_guard guard(fake.lock_);
        fake.seen_.held = false;
        fake.seen_.closes += 1;
        fake.changed_.notify_all();
    }
    // The order must follow the fields of CaptureOps. start and stop have the same signature, so
    // swapping them would still compile.
    static constexpr cam::CaptureOps ops{open, list, set, start, next, stop, format, close};

    std::mutex lock_;
    std::condition_variable changed_;
    Seen seen_;
    std::deque<FakeFrame> frames_;
    FakeFrame given_;  // the frame the last wait handed out
    std::optional<std::string> failure_;
    bool unblocked_ = false;
};

// Threads of this process named "camera".
inline int camera_threads() {
    // Linux lists one directory per thread here. A thread that ends during the walk leaves a comm
    // that cannot be opened, so its name stays empty and it is not counted.
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "camera") count += 1;
    }
    return count;
}

using orvane_test::eventually;

}  // namespace camera_test
