#pragma once
// Draws through the hardware rasterizer: texture coherence
// between guest memory and the GPU's surfaces, the draw description handed
// to `draw_hardware`, the index list and output layout of a draw shaded on
// the GPU, and the overlap of a surface's pending drawing with a byte range.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "orvane_gpu/command_list.h"
#include "orvane_gpu/raster/assembly.h"
#include "orvane_gpu/raster/draw.h"
#include "orvane_gpu/raster/software.h"
#include "orvane_gpu/raster/texture_unit.h"

namespace orvane_gpu {

inline constexpr std::string_view hardware_target = "orvane_gpu::raster";

// Output layout words: a component mapped to an output slot without a
// register, and a component nothing carries.
inline constexpr std::uint32_t layout_no_register = 0xFFFFFFFE;
inline constexpr std::uint32_t layout_absent = 0xFFFFFFFF;

// The guest index buffer handed on as it is (none: a draw without one); the
// hardware rasterizer draws strips itself.
struct GuestIndices {
    std::optional<std::span<const std::uint8_t>> bytes;
    bool wide = false;
    bool strip = false;
};

// Generated indices (three per triangle), or the guest's.
using IndexList = std::variant<std::span<const std::uint32_t>, GuestIndices>;

enum class IndexKind : std::uint8_t {
    NotIndexed,  // vertex arrays
    Indexed,     // vertex arrays with an index buffer
    Remapped,    // the input records of a `Vertices` input
};

struct IndexDescription {
    IndexKind kind = IndexKind::NotIndexed;
    bool wide = false;       // 16-bit indices
    std::uint32_t base = 0;  // the lowest index used, subtracted from every index
    std::span<const std::uint8_t> bytes;
};

// The vertices of a draw shaded on the GPU.
struct GpuShadingBlock {
    IndexList indices;
    const DrawInput* input = nullptr;  // a `VerticesInput` or a `GpuShadingInput`
    OutputLayout layout{};
    Viewport viewport;
    std::uint32_t cull_mode = 0;  // register 0x40 bits 0-1
};

// Vertices shaded and assembled on the CPU.
struct ShadedTriangles {
    std::span<const Screen> screens;
    std::span<const std::array<std::uint32_t, 3>> triangles;
};

// The description of one draw handed to `draw_hardware`.
struct HardwareDraw {
    std::variant<GpuShadingBlock, ShadedTriangles> vertices;
    std::span<const std::uint32_t> registers;  // all 768
    std::array<std::int32_t, 4> clip{};        // x0, y0, x1, y1
    const LightingConfig* lighting = nullptr;  // none: no fragment lighting
    const std::array<TextureUnit, 3>* units = nullptr;
    const LightingLuts* lighting_tables = nullptr;
    const ProctexLuts* proctex_tables = nullptr;
    const FogLut* fog_table = nullptr;
    std::uint32_t color_address = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    DepthMap depth_map;
    bool depth_buffer = false;
    std::uint32_t depth_address = 0;
    std::uint32_t depth_bytes = 2;
    ColorFormat color_format = ColorFormat::Rgba8;
    bool proctex = false;
    bool fog = false;
};

// One texture's bytes in guest memory (virtual address), sized in 64 bits.
struct TextureRange {
    std::uint32_t address = 0;
    std::uint64_t size = 0;
    bool operator==(const TextureRange&) const = default;
};

// Bytes of a texture of `extra_levels` + 1 levels: the levels before the last
// rounded to the nearest byte, the last rounded up.
std::uint64_t texture_range_size(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t extra_levels);
// The byte ranges of texture unit 0, 1 or 2: one for a 2D texture, one per
// non-zero face address for a cube map of unit 0.
std::vector<TextureRange> texture_byte_ranges(RegisterSpan registers, std::uint32_t unit, std::uint32_t linear_base);

// Whether the surface's pending drawing meets [address, address + size).
bool surface_overlap(const Surface& surface, std::uint32_t address, std::uint64_t size);

// The texture units' surfaces of a draw, keeping guest memory current for the
// units that take none.
std::array<UnitSurface, 3> prepare_unit_surfaces(HardwareRasterizer& rasterizer, DrawContext& context,
                                                 RegisterSpan registers);

// topology: 0 list, 1 strip, 2 fan, 3 geometry output (a list); n vertices.
// Generated indices go into `indices`, which the result then refers to.
IndexList hardware_index_list(std::uint32_t topology, std::uint32_t n, const IndexDescription& description,
                              std::optional<std::span<const std::uint64_t>> remapped,
                              std::vector<std::uint32_t>& indices);

OutputLayout gpu_output_layout(OutputLayoutCache& cache, RegisterSpan registers);

// Everything of a draw description but its vertices.
HardwareDraw hardware_draw_state(Gpu& gpu, RegisterSpan registers, const RasterState& state);

// `draw_triangles`' GPU shading of `Vertices` and `GpuShading` inputs: true when the
// GPU shaded and drew the draw.
bool draw_shaded_on_gpu(Gpu& gpu, DrawContext& context, const DrawInput& input, const RasterState& state,
                        const Viewport& viewport);

enum class HardwareOutcome : std::uint8_t {
    Drawn,     // the GPU drew it
    Dropped,   // the in-between picture of a draw the GPU could not take
    Redo,      // a texture lies in a surface: draw again in software without the rasterizer
    Software,  // the software rasterizer draws the triangles
};

// The CPU-shaded triangles offered to the GPU, and what
// has to happen when it does not take them (its drawing then is in guest
// memory).
HardwareOutcome draw_triangles_on_gpu(Gpu& gpu, DrawContext& context, const RasterState& state,
                                      const TriangleList& list);

}  // namespace orvane_gpu
