#pragma once
// The calls the shell reads the running machine through: the two screens'
// pictures, the status line and the profile's hot spots; the write into
// guest memory that first takes the GPU's drawing back; the GPU write-back
// hooks the run loop installs on guest memory; and the process-wide values
// computed once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/gpu.h"
#include "orvane_core/gpu_calls.h"
#include "orvane_core/memory/watch.h"

namespace orvane_core {

struct Machine;

enum class Screen : std::uint32_t {
    Top = 0,     // 400 x 240
    Bottom = 1,  // 320 x 240
};

inline constexpr std::uint32_t screen_height = 240;
std::uint32_t screen_width(Screen screen);

// Where a screen's shown framebuffer lies, as the machine's mappings see it.
struct FramebufferPlace {
    std::uint32_t physical = 0;  // the register's address
    std::uint32_t address = 0;   // guest virtual
    std::uint32_t width = 0;
    std::uint32_t bytes_per_pixel = 0;
    std::uint32_t stride = 0;  // bytes per column of 240 pixels
    std::uint8_t format = 0;   // colour format 0 to 4
    // The bytes it occupies: stride x width.
    std::uint64_t size() const { return std::uint64_t{stride} * width; }
};

FramebufferPlace framebuffer_place(const Machine& machine, Screen screen, bool right_eye);

// The hardware rasterizer's surface holding the screen's framebuffer;
// format 0xFF when there is none.
ScreenSurface screen_framebuffer(Machine& machine, Screen screen, bool right_eye);

// The screen decoded from guest memory: width x 240 RGBA8 pixels, black
// where there is no framebuffer or the screens are forced black.
std::vector<std::uint8_t> decode_screen(Machine& machine, Screen screen, bool right_eye);

// The screen's picture for presentation, from the GPU when it holds the
// screen, else from memory, at the rasterizer's resolution scale. Never
// missing: black without a framebuffer.
ScreenPicture capture_screen(Machine& machine, Screen screen, bool right_eye);

// Where the top screen's right-eye picture lies on the GPU, for a presenter
// showing stereoscopic screens straight from the rasterizer.
std::optional<GpuScreen> current_screen_picture(Machine& machine);

// "frame 12 | 3 threads | 1 modules | 40 draws | 2 transfers | 1 fills | gpu 12.3ms", then the in-between
// count with a frame interpolator and the interpreted share with a native runner.
std::string status_line(const Machine& machine);

struct HotSpot {
    std::string thread;
    std::uint32_t address = 0;
    std::uint32_t count = 0;
    bool operator==(const HotSpot&) const = default;
};

// The n most sampled (thread, address) pairs, most first; equal counts stay
// in (thread, address) order. Empty without a profile.
std::vector<HotSpot> profile_hotspots(const Machine& machine, std::size_t n);

// A write into guest memory that the GPU's drawing over the range could
// overwrite later: the drawing is written back first. As write_bytes.
void write_guest_flush(Machine& machine, std::uint32_t address, std::span<const std::uint8_t> bytes);

// Guest memory's watch hooks, with the `Gpu` as context: the CPU is about to
// read or write a range the GPU drew, so the rasterizer writes it back.
void gpu_read_hook(void* gpu, std::uint32_t linear_base, memory::Memory& memory, std::uint32_t start,
                   std::uint32_t length);
void gpu_write_hook(void* gpu, std::uint32_t linear_base, memory::Memory& memory, std::uint32_t start,
                    std::uint32_t length);
// The hooks as the run loop installs them around native runs and
// interpreted steps.
memory::WatchHooks machine_watch_hooks(Machine& machine);

// The non-empty pc_history entries, oldest first.
std::vector<std::uint32_t> history_in_order(const Machine& machine);

// Whether native code may have supervisor calls answered in place: on unless
// "ORVANE_SVC_IN_PLACE" is exactly "0". Read once per process.
bool svc_in_place();
bool svc_in_place_from(const std::optional<std::string>& value);

}  // namespace orvane_core
