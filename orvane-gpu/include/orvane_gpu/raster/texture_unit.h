#pragma once
// The three texture units as a draw samples them: each unit's registers read
// once per draw into a record holding its decoded texels (through the
// texture cache), size, levels, level-of-detail clamps, filters, wraps and
// border; and the sampler both rasterizers' software paths use. Cube and
// shadow-cube textures of unit 0 are an atlas of their six faces.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_gpu/blend.h"
#include "orvane_gpu/format.h"
#include "orvane_gpu/gpu.h"
#include "orvane_gpu/raster/texture_cache.h"

namespace orvane_gpu {

enum class WrapMode : std::uint8_t {
    ClampToEdge = 0,
    ClampToBorder = 1,
    Repeat = 2,
    MirroredRepeat = 3,
};

// The mode of a 3-bit wrap field: 4 to 7 repeat 0 to 2 and then repeat.
WrapMode wrap_mode(std::uint32_t field);

// A GPU surface that holds a unit's texture; without a hardware rasterizer
// there is none (format absent).
struct UnitSurface {
    std::uint32_t address = 0;  // guest virtual
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<ColorFormat> format;
    bool decode_anyway = false;  // the surface does not hold the whole texture
    bool operator==(const UnitSurface&) const = default;
};

enum class UnitKind : std::uint8_t { Flat = 0, Cube = 1, Off = 2 };

struct TextureUnit {
    UnitKind kind = UnitKind::Off;  // an `Off` unit is never sampled
    std::uint32_t face_size = 0;    // cubes only
    UnitSurface surface;
    SharedTexels texels;  // every level; empty when a surface holds the texture
    std::uint64_t texel_count = 0;
    std::array<CubeFace, 6> faces{};  // cubes only: faces 0-5
    Color4 border{};                  // 0-1
    SharedPicture picture;            // the texture pack's replacement
    std::uint32_t width = 0;          // a cube: 3 faces wide, 2 high
    std::uint32_t height = 0;
    std::uint32_t levels = 1;
    std::int16_t lod_bias = 0;  // 1/256 of a level
    std::uint8_t min_level = 0;
    std::uint8_t max_level = 0;
    bool min_linear = false;
    bool mip_linear = false;
    bool mag_linear = false;
    WrapMode wrap_s = WrapMode::Repeat;
    WrapMode wrap_t = WrapMode::Repeat;
};

// One transparent black texel, sampled for units whose registers make no
// sense (zero size or address).
TextureUnit placeholder_unit();

std::array<TextureUnit, 3> setup_texture_units(std::span<const std::uint32_t, pica_register_count> registers,
                                               GpuMemory& memory, std::uint32_t linear_base, TextureCache& cache,
                                               const std::array<UnitSurface, 3>& surfaces);

// (s, t) with its screen-space derivatives; the level of detail follows
// from them. The unit is not `Off`.
Color4 sample_texture_unit(const TextureUnit& unit, float s, float t, std::array<float, 2> d_dx,
                           std::array<float, 2> d_dy);
Color4 sample_level(const TextureUnit& unit, std::uint32_t level, float s, float t, bool linear);
Color4 fetch_texel(const TextureUnit& unit, std::uint32_t level, std::int32_t x, std::int32_t y);
std::int32_t wrap_coordinate(WrapMode mode, std::int32_t c, std::int32_t size);

}  // namespace orvane_gpu
