#pragma once
// The machine's view of the GPU: the record the machine builds at
// construction, the interfaces of the hardware rasterizer and the frame
// interpolator that the presentation set-up places in it, and the hooks the
// machine hands to every command-list run. The command processor and the
// rasterizers fill these in; until they do, a machine has a GPU that draws
// nothing and never fails.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orvane_core {

namespace memory {
struct Memory;
}
struct Machine;

inline constexpr char gpu_log_target[] = "orvane_gpu";

// One screen's framebuffer registers. The shown picture is left0/right0 when
// `active` is 0, left1/right1 when it is 1.
struct FramebufferConfig {
    std::uint32_t left0 = 0;
    std::uint32_t right0 = 0;
    std::uint32_t left1 = 0;
    std::uint32_t right1 = 0;
    std::uint32_t stride = 0;
    std::uint32_t format = 0;  // raw register value; bits 0-2 the colour format
    std::uint32_t active = 0;  // bit 0 of the register
    bool operator==(const FramebufferConfig&) const = default;
};

struct CommandStats {
    std::uint64_t draws = 0;
    std::uint64_t display_transfers = 0;
    std::uint64_t memory_fills = 0;
    std::chrono::nanoseconds command_list_time{0};
    bool operator==(const CommandStats&) const = default;
};

inline constexpr std::uint8_t no_surface_format = 0xFF;

// A GPU surface holding a screen's framebuffer; format 0xFF means none.
struct ScreenSurface {
    std::uint64_t identity_high = 0;
    std::uint64_t identity_low = 0;
    std::uint32_t row_offset = 0;
    std::uint32_t width = 0;
    std::uint32_t address = 0;
    std::uint32_t height = 0;
    std::uint8_t format = no_surface_format;
    bool operator==(const ScreenSurface&) const = default;
};

// What the machine calls of the hardware rasterizer. Failures come back as
// texts the callers log; the emulation never stops for them.
class HardwareRasterizer {
public:
    virtual ~HardwareRasterizer() = default;
    virtual std::uint32_t resolution_scale() const = 0;  // 1 to 8
    virtual bool shows_screens() const = 0;              // screens shown straight from its surfaces
    // false ends the open render pass and forgets every sampled copy.
    virtual void set_drawing_mode(bool flag) = 0;
    virtual ScreenSurface screen_surface(std::uint32_t address, std::uint32_t height, std::uint32_t width,
                                         std::uint32_t stride_pixels, std::uint32_t format,
                                         std::span<const std::uint8_t> bytes) = 0;
    // From the memory's read hook: write GPU drawing over the range back and
    // clear its dirty marks.
    virtual std::expected<void, std::string> write_back_for_cpu(memory::Memory& memory, std::uint32_t linear_base,
                                                                std::uint32_t start, std::uint32_t length) = 0;
    // From the memory's write hook and gpu_write_back.
    virtual std::expected<void, std::string> write_back_range(memory::Memory& memory, std::uint32_t linear_base,
                                                              std::uint32_t start, std::uint32_t length) = 0;
};

class FrameInterpolator {
public:
    virtual ~FrameInterpolator() = default;
    // The five counts of the frame that ends, in their fixed order; starts a
    // new frame.
    virtual std::array<std::uint32_t, 5> begin_interpolation_frame() = 0;
};

struct Gpu {
    std::array<FramebufferConfig, 2> framebuffers{};  // top, bottom
    CommandStats stats;
    std::unique_ptr<HardwareRasterizer> rasterizer;  // none: the software rasterizer draws
    std::unique_ptr<FrameInterpolator> interpolator;
};

Gpu create_gpu();

// Writes a screen's framebuffer registers (screen 0 top, 1 bottom; framebuffer
// 0 or 1; both eyes' physical addresses, the stride in bytes and the pixel
// format, 0 being RGBA8) and makes that framebuffer the active one.
void set_buffer_swap(Gpu& gpu, std::uint32_t screen, std::uint32_t index, std::uint32_t left, std::uint32_t right,
                     std::uint32_t stride, std::uint32_t format);

// Has the hardware rasterizer, when there is one, write its drawing over the
// guest range back to guest memory; a failure is logged and nothing else
// happens.
void gpu_write_back(Machine& machine, std::uint32_t address, std::uint32_t length);

// What the GPU calls while it runs command lists. The machine owns one and
// may replace it.
class GpuHooks {
public:
    virtual ~GpuHooks() = default;
    virtual std::string_view name() const = 0;
    virtual void draw(std::span<const std::uint32_t, 768> registers, bool indexed) = 0;
    virtual void program_word(std::uint32_t word) = 0;
    virtual void descriptor_word(std::uint32_t word) = 0;
    virtual void frame_end() = 0;
};

// The hooks a machine starts with: they count draws and do nothing else.
class SoftwareGpuHooks final : public GpuHooks {
public:
    std::string_view name() const override { return "software"; }
    void draw(std::span<const std::uint32_t, 768>, bool) override { draws += 1; }
    void program_word(std::uint32_t) override {}
    void descriptor_word(std::uint32_t) override {}
    void frame_end() override {}

    std::uint64_t draws = 0;
};

}  // namespace orvane_core
