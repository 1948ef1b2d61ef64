#pragma once
// The software rasterizer: the register state a draw reads once, the
// per-fragment tests and writes, and the triangle walk over host copies of
// the colour and depth buffers' tile rows, split into bands of one tile row
// on the worker pool for large draws.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_gpu/blend.h"
#include "orvane_gpu/format.h"
#include "orvane_gpu/gpu.h"
#include "orvane_gpu/lighting.h"
#include "orvane_gpu/proctex.h"
#include "orvane_gpu/raster/assembly.h"
#include "orvane_gpu/raster/texture_unit.h"
#include "orvane_gpu/tev.h"

namespace platform {
class WorkerPool;
}

namespace orvane_gpu {

enum class CompareFunc : std::uint8_t {
    Never = 0,
    Always = 1,
    Equal = 2,
    NotEqual = 3,
    Less = 4,
    LessEqual = 5,
    Greater = 6,
    GreaterEqual = 7,
};

enum class StencilOp : std::uint8_t {
    Keep = 0,
    Zero = 1,
    Replace = 2,
    IncrementSaturate = 3,
    DecrementSaturate = 4,
    Invert = 5,
    IncrementWrap = 6,
    DecrementWrap = 7,
};

struct StencilState {
    CompareFunc func = CompareFunc::Always;
    StencilOp fail_op = StencilOp::Keep;
    StencilOp depth_fail_op = StencilOp::Keep;
    StencilOp pass_op = StencilOp::Keep;
    std::uint8_t reference = 0;
    std::uint8_t input_mask = 0;
    std::uint8_t write_mask = 0;
    bool operator==(const StencilState&) const = default;
};

struct DrawStats {
    std::uint32_t pixels_written = 0;
    std::uint32_t failed_depth = 0;
    std::uint32_t failed_stencil = 0;
    std::uint32_t failed_alpha = 0;
    bool operator==(const DrawStats&) const = default;
    DrawStats& operator+=(const DrawStats& other);
};

// What every fragment of one software draw reads; built once per draw.
struct RasterState {
    const std::array<TextureUnit, 3>* units = nullptr;  // none: every unit off
    const LightingConfig* lighting = nullptr;  // only when the combiners read the lighting colours
    const LightingLuts* lighting_tables = nullptr;
    const ProctexLuts* proctex = nullptr;  // the procedural texture is on
    ProctexRegisters proctex_registers{};
    std::uint8_t proctex_source = 0;  // its coordinate set
    const CombinerConfig* combiners = nullptr;
    const CombinerPlan* combiner_plan = nullptr;  // none: worked out per draw from `combiners`
    std::optional<BlendConfig> blend;
    const FogLut* fog_table = nullptr;
    std::array<float, 3> fog_color{};  // 0-255
    std::optional<bool> fog;           // present with fog on: the depth flip
    std::uint32_t depth_address = 0;
    std::uint32_t depth_bytes = 2;
    std::optional<StencilState> stencil;
    std::optional<CompareFunc> depth_func;
    bool depth_write = false;
    std::optional<bool> depth_buffer;  // present when a depth buffer is used: stencil writes allowed
    std::array<bool, 4> color_mask{};
    std::uint32_t color_address = 0;
    std::array<std::int32_t, 4> clip{};  // x0, y0, x1, y1
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorFormat color_format = ColorFormat::Rgba8;
    DepthMap depth_map;
    std::optional<CompareFunc> alpha_func;
    std::uint8_t alpha_ref = 0;
    std::optional<LogicOp> logic_op;
    bool tex2_uses_set1 = false;
    bool tex0_projective = false;
    FragmentPath path = FragmentPath::Fastest;
};

using ScreenTriangle = std::array<Screen, 3>;

// A window, or a band's piece of one: buffer bytes from `offset` on.
struct WindowPart {
    std::span<std::uint8_t> bytes;
    std::uint64_t offset = 0;
    std::uint32_t bytes_per_pixel = 0;
};

struct Band {
    std::optional<WindowPart> color;
    std::optional<WindowPart> depth;
    std::int32_t first = 0;  // draw rows [first, end)
    std::int32_t end = 0;
};

// Draws whose summed bounding boxes reach this many pixels run in bands.
inline constexpr float band_work_threshold = 4096.0f;
// Targets are at most this wide and high.
inline constexpr std::uint32_t max_target_size = 2048;

std::optional<StencilState> stencil_state(RegisterSpan registers, bool depth_writes_allowed);
DepthMap read_depth_map(RegisterSpan registers);
bool combiners_use_lighting(const CombinerConfig& config);

bool compare(CompareFunc func, float x, float y);
bool compare(CompareFunc func, std::uint32_t x, std::uint32_t y);
std::uint8_t stencil_operation(StencilOp op, std::uint8_t stored, std::uint8_t reference);

// The bands of a parallel draw: one per tile row of the windows whose rows
// meet [y0, y1).
std::vector<Band> collect_bands(std::optional<WindowPart> color, std::optional<WindowPart> depth, std::int32_t y0,
                                std::int32_t y1, const RasterState& state);

// Whether this processor can run the path; `Fastest` and the others always
// can (a path it cannot run falls back to SSE2).
bool fragment_path_available(FragmentPath path);

// Without a pool, or for small draws and widths not a multiple of 8, runs on
// the calling thread; the bytes come out the same either way.
void rasterize_triangles(TileRows* color, TileRows* depth, std::span<const ScreenTriangle> triangles, std::int32_t y0,
                         std::int32_t y1, const RasterState& state, DrawStats& stats, platform::WorkerPool* pool);

}  // namespace orvane_gpu
