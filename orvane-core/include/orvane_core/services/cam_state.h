#pragma once
// What the machine keeps of the cam:u service: three cameras with two
// contexts each and two capture ports, in the order the save state records
// them.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace orvane_core::services {

struct CameraContext {
    std::uint16_t width = 640;
    std::uint16_t height = 480;
    std::uint8_t format = 0;  // 0 YUV 4:2:2, 1 RGB565
    std::uint8_t flip = 0;    // 0 none, 1 horizontal, 2 vertical, 3 both
    std::uint8_t effect = 0;  // 0 none, 1 mono, 2 and 5 sepia, 3 negative, 4 negafilm
    bool operator==(const CameraContext&) const = default;
};

struct CameraConfig {
    std::array<CameraContext, 2> contexts{};  // A, B
    std::uint64_t context = 0;                // 0 A, 1 B
    std::uint8_t frame_rate = 0;              // code
    bool operator==(const CameraConfig&) const = default;
};

struct CameraReceive {
    std::uint32_t destination = 0;  // guest virtual address
    std::uint32_t image_size = 0;   // bytes
    bool operator==(const CameraReceive&) const = default;
};

struct CameraPortEvents {
    std::uint32_t received = 0;
    std::uint32_t vsync = 0;
    std::uint32_t buffer_error = 0;  // handed out, never signalled
    bool operator==(const CameraPortEvents&) const = default;
};

struct CameraPort {
    std::optional<std::uint64_t> camera;  // 0..2
    bool capturing = false;
    std::optional<CameraReceive> receive;      // until a picture fills it
    std::optional<std::uint64_t> transfer_due;  // tick
    bool trimming = false;
    std::int16_t trim_x0 = 0;
    std::int16_t trim_y0 = 0;
    std::int16_t trim_x1 = 0;  // end exclusive
    std::int16_t trim_y1 = 0;
    std::uint32_t transfer_bytes = 0;  // stored and read back only
    std::optional<std::uint64_t> vsync_due;
    std::vector<std::uint64_t> vsync_times;  // newest first, at most 5
    std::optional<CameraPortEvents> events;   // one reference each kept
    bool operator==(const CameraPort&) const = default;
};

struct CamState {
    std::array<CameraConfig, 3> cameras{};
    std::array<CameraPort, 2> ports{};
    // Picture sizes already reported as larger than the cameras make; not
    // part of the console's state.
    std::set<std::pair<std::uint16_t, std::uint16_t>> oversize_logged;
    bool operator==(const CamState&) const = default;
};

}  // namespace orvane_core::services
