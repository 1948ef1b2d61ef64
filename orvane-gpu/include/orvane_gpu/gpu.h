#pragma once
// The console's graphics hardware as the machine sees it: the register
// mirror and the screens' framebuffer registers, the PICA register file and
// the tables command lists upload, the immediate-mode state, the counters,
// and the slots the presentation set-up fills (hardware rasterizer, frame
// interpolator, texture pack). Also the hooks the machine hands to every
// command-list run and the address rules between guest virtual and GPU
// physical addresses.
#include <array>
#include <chrono>
#include <deque>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_gpu/format.h"
#include "orvane_gpu/interpolation.h"
#include "orvane_gpu/lighting.h"
#include "orvane_gpu/memory.h"
#include "orvane_gpu/raster/draw_types.h"
#include "orvane_gpu/raster/texture_cache.h"
#include "orvane_gpu/shader/unit.h"
#include "orvane_gpu/tev.h"

namespace orvane_gpu {

inline constexpr char log_target[] = "orvane_gpu";

inline constexpr std::uint32_t mmio_words = 4096;
inline constexpr std::uint32_t pica_register_count = 768;

using Vec4 = shader::Vec4;
using shader::ShaderUnit;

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

// The first four keep the order callers already fill them in.
struct CommandStats {
    std::uint64_t draws = 0;
    std::uint64_t display_transfers = 0;  // display transfers and texture copies together
    std::uint64_t memory_fills = 0;
    std::chrono::nanoseconds command_list_time{0};
    std::uint64_t command_lists = 0;
    std::uint64_t vertices = 0;  // of every draw, immediate-mode draws included
    bool operator==(const CommandStats&) const = default;
};

// A table entry: the value and the difference to the next entry.
struct LutEntry {
    float value = 0;
    float difference = 0;
    bool operator==(const LutEntry&) const = default;
};

inline constexpr std::uint32_t lighting_table_count = 24;

struct LightingLuts {
    std::array<std::array<LutEntry, 256>, lighting_table_count> tables{};
    std::uint64_t generation = 0;  // grows by the number of entries a write changes
    std::array<std::uint64_t, lighting_table_count> table_generations{};
    bool operator==(const LightingLuts&) const = default;
};

struct FogLut {
    std::array<LutEntry, 128> entries{};
    std::uint64_t generation = 0;
    bool operator==(const FogLut&) const = default;
};

struct ProctexLuts {
    std::array<LutEntry, 128> noise{};
    std::array<LutEntry, 128> color_map{};
    std::array<LutEntry, 128> alpha_map{};
    std::array<Vec4, 256> color{};
    std::array<Vec4, 256> color_difference{};
    std::uint64_t generation = 0;
    bool operator==(const ProctexLuts&) const = default;
};

struct ImmediateVertex {
    std::array<Vec4, 16> attributes{};
    bool operator==(const ImmediateVertex&) const = default;
};

struct PendingJump {
    bool set = false;
    std::uint32_t address = 0;  // physical
    std::uint32_t size = 0;     // bytes
    bool operator==(const PendingJump&) const = default;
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

// A screen's picture as RGBA8 bytes, row-major, 4 bytes a pixel. The bytes
// are shared: a presenter may keep them while the machine goes on.
struct ScreenPicture {
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A picture the GPU made of a surface, at its resolution scale.
struct GpuPicture {
    ScreenPicture picture;
    std::uint32_t scale = 1;
};

// Where a screen's latest picture lies on the GPU, for a presenter that
// shares the rasterizer's device: the picture's view, and its visible and
// clamp rectangles in normalized picture coordinates.
struct GpuScreen {
    std::uint64_t view = 0;
    std::array<float, 4> visible{};
    std::array<float, 4> clamp{};
};

// A colour or depth buffer in guest memory, as the rasterizer is asked about.
struct BufferDescriptor {
    std::uint32_t address = 0;  // guest virtual
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorFormat format = ColorFormat::Rgba8;
    bool operator==(const BufferDescriptor&) const = default;
};

// One colour or depth-stencil buffer held on the GPU.
struct Surface {
    bool drawing_pending = false;  // GPU drawing not yet in guest memory
    std::uint32_t first_drawn_row = 0;
    std::uint32_t end_drawn_row = 0;
    std::uint32_t address = 0;
    std::uint32_t width = 0;
    bool depth = false;
    std::uint32_t depth_bytes = 0;  // bytes per pixel of a depth surface
    ColorFormat format = ColorFormat::Rgba8;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> excluded;  // offsets from the address
    std::uint32_t height = 0;
    bool operator==(const Surface&) const = default;
};

// What the hardware rasterizer receives of a display transfer.
struct TransferRequest {
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::uint32_t fx = 1;
    std::uint32_t fy = 1;
    std::uint32_t input_address = 0;   // guest virtual
    std::uint32_t output_address = 0;  // guest virtual
    std::uint32_t input_width = 0;
    std::uint32_t output_width = 0;   // after scaling
    std::uint32_t output_height = 0;  // after scaling
    ColorFormat input_format = ColorFormat::Rgba8;
    ColorFormat output_format = ColorFormat::Rgba8;
    bool flip = false;
    bool input_linear = false;
    bool output_tiled = false;
    bool operator==(const TransferRequest&) const = default;
};

struct Gpu;
// A draw as the hardware rasterizer records it (orvane_gpu/raster/hardware.h).
struct HardwareDraw;

using RasterResult = std::expected<void, std::string>;

// The Vulkan rasterizer as the GPU's command side uses it. Failures come
// back as texts the callers put into their own messages; the emulation never
// stops for them. The calls with a body answer as a rasterizer that holds no
// drawing would, so a rasterizer only overrides what it does.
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
    virtual RasterResult write_back_for_cpu(GpuMemory& memory, std::uint32_t linear_base, std::uint32_t start,
                                            std::uint32_t length) = 0;
    // Every surface with drawing over [start, start + length) back to guest
    // memory, then marked clean.
    virtual RasterResult write_back_range(GpuMemory& memory, std::uint32_t linear_base, std::uint32_t start,
                                          std::uint32_t length) = 0;

    virtual RasterResult draw_hardware(Gpu&, GpuMemory&, const HardwareDraw&) {
        return std::unexpected(std::string{"this rasterizer does not draw"});
    }
    // The surface holding the buffer and the buffer's first row in it.
    virtual std::optional<std::pair<std::size_t, std::uint32_t>> find_surface(const BufferDescriptor&) {
        return std::nullopt;
    }
    virtual bool region_in_one_surface(GpuMemory&, const BufferDescriptor&) { return false; }
    virtual bool surface_written_rows(const BufferDescriptor&) { return false; }
    virtual std::vector<std::size_t> surfaces_with_drawing(std::size_t first, std::size_t end) { return {}; }
    // Before a memory fill of the range with a fill of 2, 3 or 4 bytes.
    virtual RasterResult write_back_ranges(GpuMemory&, std::uint32_t address, std::uint32_t size,
                                           std::uint32_t width) {
        return {};
    }
    virtual RasterResult write_back_surfaces(GpuMemory&, std::span<const std::size_t> surfaces) { return {}; }
    virtual RasterResult submit_batch() { return {}; }
    virtual RasterResult wait_for_batches() { return {}; }
    // After the CPU filled the range with the given bytes.
    virtual RasterResult gpu_memory_fill(std::uint32_t address, std::span<const std::uint8_t> filled,
                                         std::uint32_t size) {
        return {};
    }
    // true: done between surfaces, guest memory is left alone.
    virtual std::expected<bool, std::string> gpu_display_transfer(GpuMemory&, const TransferRequest&) {
        return false;
    }
    virtual std::expected<std::optional<GpuScreen>, std::string> find_screen_surface(const ScreenSurface&,
                                                                                     bool in_between) {
        return std::nullopt;
    }
    virtual std::expected<std::optional<GpuPicture>, std::string> screen_from_surface(const ScreenSurface&) {
        return std::nullopt;
    }
    // After a saved state was put back: no surface holds drawing guest
    // memory lacks, and each is loaded from guest memory before its next use.
    virtual void forget_surface_contents() {}
    // After a saved state was put back: the open batch reuses no vertex
    // data, and its vertex bytes count as past the mark at which the next
    // draw submits it first.
    virtual void reset_open_submission() {}

    bool vertices_on_gpu = false;  // vertex shaders run on the host GPU
    bool in_between_mode = false;  // the in-between pictures are being drawn
    std::uint8_t in_between = 0;   // 0 ordinary draw, 1 its in-between follows, 2 the in-between itself
    std::vector<Surface> surfaces;
};

// What the GPU calls while it runs command lists. The machine owns one and
// may replace it; `frame_end` is called at every vertical blank.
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

struct Gpu {
    std::array<std::uint32_t, mmio_words> mmio{};  // word i mirrors physical 0x1EF00000 + 4i
    std::array<std::uint32_t, pica_register_count> pica_regs{};
    ShaderUnit vertex_unit;
    ShaderUnit geometry_unit;
    std::array<Vec4, 16> default_attributes{};
    std::array<std::uint32_t, 3> immediate_words{};
    std::uint32_t immediate_word_count = 0;  // 0-2
    ImmediateVertex immediate_vertex;
    std::uint32_t immediate_attribute = 0;  // 0-15
    std::vector<ImmediateVertex> immediate_vertices;
    std::array<FramebufferConfig, 2> framebuffers{};  // top, bottom
    PendingJump pending_jump;
    std::vector<std::uint32_t> command_words;  // reused by every list
    std::vector<std::uint8_t> fill_bytes;      // reused by memory fills
    LightingLuts lighting_luts;
    FogLut fog_lut;
    ProctexLuts proctex_luts;
    CombinerCache combiners;
    LightingCache lighting;
    CommandStats stats;
    std::unique_ptr<HardwareRasterizer> rasterizer;  // none: the software rasterizer draws
    FragmentPath fragment_path = FragmentPath::Fastest;
    std::unique_ptr<FrameInterpolator> interpolator;
    std::unique_ptr<Gpu> shadow;  // the shade-ahead copy
    bool is_shadow = false;
    TextureCache texture_cache;
    std::unique_ptr<DrawScratch> draw_scratch;  // made by the first draw
    std::deque<ShadeAheadEntry> shade_ahead_queue;
    OutputLayoutCache output_layout;              // the hardware draws' last output layout
    std::vector<std::uint32_t> hardware_indices;  // reused by the hardware draws' index lists
};

Gpu create_gpu();

// A 32-bit write to the GPU register at 0x1EB00000 + offset. Only offsets
// 0x400000-0x403FFF are kept; the screens' registers also reach the
// framebuffer configuration.
void write_gpu_register(Gpu& gpu, std::uint32_t offset, std::uint32_t value);
// `offset` counts bytes from 0x1EF00000; offsets other than the fourteen
// framebuffer registers do nothing.
void update_framebuffer_config(Gpu& gpu, std::uint32_t offset, std::uint32_t value);
// The mirror word at offset from 0x1EB00000; 0 outside the mirror.
std::uint32_t read_gpu_register(const Gpu& gpu, std::uint32_t offset);

// Writes a screen's framebuffer registers (screen 0 top, 1 bottom; buffer 0
// or 1; both eyes' physical addresses, the stride in bytes and the raw
// format) into the mirror and the configuration, and makes that buffer the
// shown one. Other screens do nothing.
void set_buffer_swap(Gpu& gpu, std::uint32_t screen, std::uint32_t buffer, std::uint32_t left, std::uint32_t right,
                     std::uint32_t stride, std::uint32_t format);

// The screen's surface on the GPU, or none without a rasterizer; failures
// are logged.
std::optional<GpuScreen> locate_screen(Gpu& gpu, const ScreenSurface& screen);
std::optional<GpuScreen> locate_screen_in_between(Gpu& gpu, const ScreenSurface& screen);
std::optional<GpuPicture> screen_picture_from_gpu(Gpu& gpu, const ScreenSurface& screen);

// Has a present rasterizer write its drawing over the guest range back;
// a failure is logged and nothing else happens.
void write_back(Gpu& gpu, GpuMemory& memory, std::uint32_t address, std::uint32_t size);

// Saved immediate vertices become the queued ones; each holds at least 16
// vectors (the caller refused any other).
void vertex_lists_from_state(Gpu& gpu, std::span<const std::vector<Vec4>> saved);

// Holds the pack only while a hardware rasterizer is present; answers
// whether a pack is now held.
bool set_texture_pack(Gpu& gpu, std::shared_ptr<TexturePack> pack);

// A virtual address the guest passed, as the GPU uses it.
std::uint32_t gpu_physical_address(const GpuMemory& memory, std::uint32_t address);
// The command-list form: FCRAM to the linear heap, VRAM to 0x1F000000.
std::uint32_t gpu_virtual_address(std::uint32_t physical, std::uint32_t linear_base);
// The capture form, for framebuffer addresses shown to the guest: 0 stays
// 0, and a block mapped at 0x06000000 takes its own physical range back.
std::uint32_t gpu_virtual_address(const GpuMemory& memory, std::uint32_t physical);

}  // namespace orvane_gpu
