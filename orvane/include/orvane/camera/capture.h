#pragma once
// The computer's cameras as the webcam sees them: a small table of
// operations that the V4L2 adapter and the tests' scripted camera fill. A
// user opens a camera by index with the raw formats it can take, may list
// the camera's formats and ask for one exactly, starts the stream, waits for
// frames, stops the stream and closes the camera. Failures are texts.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::camera {

// The raw frame formats taken, best first: the order they are offered in
// and their rank when a format is chosen.
enum class RawFormat : std::uint8_t { Yuyv, Nv12, Mjpeg, Rgb24, Bgr24, Grey };

inline constexpr std::array<RawFormat, 6> offered_formats{RawFormat::Yuyv,  RawFormat::Nv12,  RawFormat::Mjpeg,
                                                          RawFormat::Rgb24, RawFormat::Bgr24, RawFormat::Grey};

// "YUYV", "NV12", "MJPEG", "RGB24", "BGR24", "GREY".
std::string_view raw_format_name(RawFormat format);

struct CaptureFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    RawFormat raw = RawFormat::Yuyv;
    bool operator==(const CaptureFormat&) const = default;
};

// "640x480 at 30 fps, YUYV".
std::string format_text(const CaptureFormat& format);

// One frame as the camera delivered it; the bytes stay valid until the next
// wait or the stream stops.
struct RawFrame {
    std::span<const std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    RawFormat raw = RawFormat::Yuyv;
};

// An open camera, as the library's operations know it.
using CameraHandle = void*;

struct CaptureOps {
    // Opens camera `index` when it delivers one of the offered formats.
    std::expected<CameraHandle, std::string> (*open)(void* library, std::uint32_t index,
                                                     std::span<const RawFormat> offered);
    // The formats the camera delivers among the offered ones.
    std::expected<std::vector<CaptureFormat>, std::string> (*formats)(void* library, CameraHandle camera);
    std::expected<void, std::string> (*set_format)(void* library, CameraHandle camera, const CaptureFormat& format);
    std::expected<void, std::string> (*start)(void* library, CameraHandle camera);
    // The next frame, or none when `timeout` passed without one.
    std::expected<std::optional<RawFrame>, std::string> (*next_frame)(void* library, CameraHandle camera,
                                                                      std::chrono::milliseconds timeout);
    std::expected<void, std::string> (*stop)(void* library, CameraHandle camera);
    // What the camera delivers now, as text.
    std::string (*current_format)(void* library, CameraHandle camera);
    // Releases the camera.
    void (*close)(void* library, CameraHandle camera);
};

struct CaptureLibrary {
    const CaptureOps* ops = nullptr;
    void* self = nullptr;
};

// The computer's cameras through libv4l2, "/dev/video{index}".
CaptureLibrary v4l2_capture_library();

}  // namespace orvane::camera
