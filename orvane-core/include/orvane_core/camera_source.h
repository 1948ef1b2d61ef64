#pragma once
// Where the cameras' pictures come from: the host's camera, a still picture,
// or nothing. The shell puts a source into the machine's camera slot and may
// replace or remove it between frames; dropping a source stops whatever it
// runs.
#include <cstdint>
#include <memory>
#include <vector>

namespace orvane_core {

// One picture from the host, never changed once it is shared.
struct CameraFrame {
    std::vector<std::uint8_t> pixels;  // width x height pixels, R, G, B, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // True: cropped to fill the port's picture; false: shown whole inside it,
    // the rest white.
    bool fill = false;
    bool operator==(const CameraFrame&) const = default;
};

class CameraSource {
public:
    // Releasing the source stops its capture.
    virtual ~CameraSource() = default;
    // Told whenever the set of capturing ports may have changed; true while
    // at least one port captures. Must not wait.
    virtual void set_active(bool active) = 0;
    // The newest picture, or none while the source has none (yet). May be
    // called from the emulator thread while a host thread makes the next.
    virtual std::shared_ptr<const CameraFrame> frame() = 0;
};

}  // namespace orvane_core
