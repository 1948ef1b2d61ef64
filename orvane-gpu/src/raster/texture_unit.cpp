// Texture-unit set-up from the registers and the sampler: level of detail,
// filters, wraps and the border.
#include "orvane_gpu/raster/texture_unit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#include "orvane_gpu/raster/numeric.h"
#include "platform/log.h"

namespace orvane_gpu {
namespace {

constexpr std::string_view raster_target = "orvane_gpu::raster";
// Each block starts with the border and goes on with size, config, level of detail and address,
// read as b to b + 4. The format register sits apart, at b + 5 for units 1 and 2 but at b + 13 for
// unit 0, whose block also holds five more cube face addresses, so it needs its own table.
constexpr std::array<std::uint32_t, 3> unit_blocks{0x81, 0x91, 0x99};
constexpr std::array<std::uint32_t, 3> format_registers{0x8E, 0x96, 0x9E};

using Registers = std::span<const std::uint32_t, pica_register_count>;

// The lowest byte becomes component 0, the same order fetch_texel uses for texels. For example
// 0xFF000080 gives about 0.502 in component 0 and 1.0 in component 3.
Color4 border_of(std::uint32_t word) {
    Color4 color{};
    for (unsigned c = 0; c < 4; ++c) color[c] = static_cast<float>((word >> (8 * c)) & 0xFF) / 255.0f;
    return color;
}

// Sign-extends a 13-bit two's complement field, in steps of 1/256 of a level. 0x1F00 is 7936, less
// 8192 gives -256, which sample_texture_unit turns into a bias of -1.0.
std::int16_t lod_bias_of(std::uint32_t word) {
    auto bits = static_cast<std::int32_t>(word & 0x1FFF);
    return static_cast<std::int16_t>(bits >= 0x1000 ? bits - 0x2000 : bits);
}

// Callers pass a size, or width | height, so the trailing zeros are those of the less divisible
// side. Taking off 3 stops the chain before a side drops under 8 texels: 64x32 has 5 zeros, so at
// most 3 levels, ending at 16x8. The field counts levels beyond the first, hence the + 1.
std::uint32_t level_count(std::uint32_t max_field, std::uint32_t size_bits) {
    auto zeros = static_cast<std::uint32_t>(std::countr_zero(size_bits));
    return std::min(max_field, zeros > 3 ? zeros - 3 : 0) + 1;
}

void read_filters(TextureUnit& unit, std::uint32_t config) {
    unit.mag_linear = ((config >> 1) & 1) != 0;
    unit.min_linear = ((config >> 2) & 1) != 0;
    unit.mip_linear = ((config >> 24) & 1) != 0;
}

std::uint32_t virtual_of(std::uint32_t physical, std::uint32_t linear_base) {
    return gpu_virtual_address(physical, linear_base);
}

void note_shadow_cube() {
    static std::once_flag logged;
    // Units are set up again and again, so the flag limits the message to once per process.
    std::call_once(logged, [] {
        platform::log::debug(raster_target, "texture0 uses PICA ShadowCube with atlas-backed six-face depth comparison");
    });
}

// Reads unit 0's registers by fixed number, so it can serve no other unit. The faces are square,
// with the side taken from the width field alone, and the caller has already ruled out a zero
// width.
TextureUnit cube_unit(Registers registers, GpuMemory& memory, std::uint32_t linear_base, TextureCache& cache,
                      TextureFormat format) {
    std::uint32_t s = (registers[0x82] >> 16) & 0x7FF;
    std::uint32_t base = registers[0x85] & 0x0FFFFFFF;
    if (base == 0) return placeholder_unit();
    std::array<std::uint32_t, 6> addresses{};
    addresses[0] = virtual_of(base * 8, linear_base);
    for (std::uint32_t k = 1; k < 6; ++k) {
        // The registers of faces 1 to 5 give only the low 22 bits, and the upper six come from
        // face 0. With base 0x04012340 and a face word of 0x00012380, the result is 0x04012380,
        // still in units of 8 bytes.
        std::uint32_t word = (registers[0x85 + k] & 0x3FFFFF) | (base & 0x0FC00000);
        addresses[k] = virtual_of(word * 8, linear_base);
    }
    std::uint32_t lod = registers[0x84];
    std::uint32_t levels = level_count((lod >> 16) & 0xF, s);
    std::uint64_t size = texture_byte_size(format, s, s, levels);
    std::array<CubeFace, 6> faces{};
    for (std::size_t k = 0; k < 6; ++k) {
        DecodedTexture face = fetch_texture(cache, memory, linear_base, {format, addresses[k], s, s, levels}, size);
        faces[k] = {face.texels, face.texel_count};
    }
    CubeFace atlas = build_cube_atlas(cache, format, addresses, s, levels, faces);
    TextureUnit unit;
    unit.kind = UnitKind::Cube;
    unit.face_size = s;
    unit.texels = atlas.texels;
    unit.texel_count = atlas.count;
    unit.faces = faces;
    unit.border = border_of(registers[0x81]);
    // The size is that of a grid three faces wide and two high, 192x128 for a side of 64.
    // face_size keeps the side of a single face.
    unit.width = 3 * s;
    unit.height = 2 * s;
    unit.levels = levels;
    unit.lod_bias = lod_bias_of(lod);
    unit.max_level = static_cast<std::uint8_t>(levels - 1);
    // Capping the minimum at max_level keeps the range from being inverted when the sampler clamps
    // to it.
    unit.min_level = static_cast<std::uint8_t>(std::min<std::uint32_t>((lod >> 24) & 0xF, unit.max_level));
    read_filters(unit, registers[0x83]);
    // The wrap fields of the config register are ignored for a cube.
    unit.wrap_s = WrapMode::ClampToEdge;
    unit.wrap_t = WrapMode::ClampToEdge;
    return unit;
}

TextureUnit flat_unit(Registers registers, GpuMemory& memory, std::uint32_t linear_base, TextureCache& cache,
                      std::uint32_t n, const UnitSurface& surface) {
    std::uint32_t b = unit_blocks[n];
    std::uint32_t width = (registers[b + 1] >> 16) & 0x7FF;
    std::uint32_t height = registers[b + 1] & 0x7FF;
    TextureFormat format = texture_format(registers[format_registers[n]]);
    std::uint32_t config = registers[b + 2];
    if (n == 0) {
        std::uint32_t type = (config >> 28) & 7;
        if (type == 4) note_shadow_cube();
        // Only unit 0 has its type field looked at. A zero width falls through to the placeholder
        // below instead of reaching cube_unit, where it would mean faces without texels.
        if ((type == 1 || type == 4) && width != 0) return cube_unit(registers, memory, linear_base, cache, format);
    }
    if (width == 0 || height == 0) return placeholder_unit();
    // The register counts in units of 8 bytes. The mask leaves 28 bits, so the product is at most
    // 0x7FFFFFF8 and fits in 32 bits.
    std::uint32_t physical = (registers[b + 4] & 0x0FFFFFFF) * 8;
    if (physical == 0) return placeholder_unit();
    std::uint32_t address = virtual_of(physical, linear_base);
    platform::log::trace(raster_target, "texture unit {}: 0x{:08X} -> 0x{:08X}, {}x{} {}", n, physical, address, width,
                         height, texture_format_name(format));
    std::uint32_t lod = registers[b + 3];
    TextureUnit unit;
    unit.kind = UnitKind::Flat;
    unit.surface = surface;
    // A surface binding has a single level, which makes sample_texture_unit skip the level of
    // detail altogether.
    unit.levels = surface.format ? 1 : level_count((lod >> 16) & 0xF, width | height);
    // A unit bound to a surface gets texels only when decode_anyway asks for them, and even then
    // no picture, so the surface stays its only image source.
    if (!surface.format || surface.decode_anyway) {
        DecodedTexture decoded = fetch_texture(cache, memory, linear_base, {format, address, width, height, unit.levels},
                                               texture_byte_size(format, width, height, unit.levels));
        unit.texels = decoded.texels;
        unit.texel_count = decoded.texel_count;
        if (!surface.format) unit.picture = decoded.picture;
    }
    unit.border = border_of(registers[b]);
    unit.width = width;
    unit.height = height;
    unit.lod_bias = lod_bias_of(lod);
    // The register may name more levels than the size allows: a field of 5 on a 64x32 texture
    // gives 3 levels and a max_level of 2. levels is at least 1, so the subtraction cannot wrap.
    unit.max_level = static_cast<std::uint8_t>(std::min<std::uint32_t>((lod >> 16) & 0xF, unit.levels - 1));
    unit.min_level = static_cast<std::uint8_t>(std::min<std::uint32_t>((lod >> 24) & 0xF, unit.max_level));
    read_filters(unit, config);
    unit.wrap_s = wrap_mode((config >> 12) & 7);
    unit.wrap_t = wrap_mode((config >> 8) & 7);
    return unit;
}

Color4 lerp(const Color4& a, const Color4& b, float f) {
    Color4 out{};
    for (unsigned c = 0; c < 4; ++c) out[c] = a[c] + f * (b[c] - a[c]);
    return out;
}

// Stepping to the neighbour texel must not overflow when sample_level has saturated a huge
// coordinate to INT32_MAX.
std::int32_t next(std::int32_t c) { return c == INT32_MAX ? c : c + 1; }

}  // namespace

WrapMode wrap_mode(std::uint32_t field) {
    constexpr std::array<WrapMode, 8> modes{WrapMode::ClampToEdge,   WrapMode::ClampToBorder, WrapMode::Repeat,
                                            WrapMode::MirroredRepeat, WrapMode::ClampToEdge,   WrapMode::ClampToBorder,
                                            WrapMode::Repeat,        WrapMode::Repeat};
    return modes[field & 7];
}

TextureUnit placeholder_unit() {
    TextureUnit unit;
    unit.kind = UnitKind::Flat;
    // One texel of transparent black is created on first use and shared by every placeholder. It
    // is const because a write through one unit would show in all the others.
    static const SharedTexels transparent = std::make_shared<const std::vector<std::uint32_t>>(1, 0u);
    unit.texels = transparent;
    unit.texel_count = 1;
    unit.width = 1;
    unit.height = 1;
    unit.levels = 1;
    return unit;
}

std::array<TextureUnit, 3> setup_texture_units(Registers registers, GpuMemory& memory, std::uint32_t linear_base,
                                               TextureCache& cache, const std::array<UnitSurface, 3>& surfaces) {
    std::array<TextureUnit, 3> units{};
    for (std::uint32_t n = 0; n < 3; ++n) {
        if (((registers[0x80] >> n) & 1) == 0) continue;  // stays `Off`
        units[n] = flat_unit(registers, memory, linear_base, cache, n, surfaces[n]);
    }
    return units;
}

// Levels are chosen from how far s and t move between neighbouring pixels. Units with one level
// return early, and always with the magnification filter.
Color4 sample_texture_unit(const TextureUnit& unit, float s, float t, std::array<float, 2> d_dx,
                           std::array<float, 2> d_dy) {
    if (unit.levels <= 1) return sample_level(unit, 0, s, t, unit.mag_linear);
    auto w = static_cast<float>(unit.width);
    auto h = static_cast<float>(unit.height);
    float x_term = (w * d_dx[0]) * (w * d_dx[0]) + (h * d_dx[1]) * (h * d_dx[1]);
    float y_term = (w * d_dy[0]) * (w * d_dy[0]) + (h * d_dy[1]) * (h * d_dy[1]);
    // The terms are squared lengths in texels, so halving the logarithm stands in for a square
    // root. With a width of 64 and d_dx of (1/16, 0) the step is 4 texels, x_term is 16 and lambda
    // is 2 before the bias.
    float rho2 = max_f32(x_term, y_term);
    float lambda = 0.5f * std::log2(rho2) + static_cast<float>(unit.lod_bias) / 256.0f;
    lambda = min_f32(max_f32(lambda, static_cast<float>(unit.min_level)), static_cast<float>(unit.max_level));
    // Written as a negation so that a NaN lambda also ends at level 0 rather than reaching the
    // float to integer steps below.
    if (!(lambda > 0.0f)) return sample_level(unit, 0, s, t, unit.mag_linear);
    if (unit.mip_linear) {
        auto i = static_cast<std::uint32_t>(std::max(floor_i32(lambda), 0));
        // The cap keeps j inside the chain when lambda equals max_level, where both samples come
        // from the same level. Otherwise a lambda of 1.25 mixes levels 1 and 2 with a weight of
        // 0.25.
        std::uint32_t j = std::min<std::uint32_t>(i + 1, unit.max_level);
        Color4 a = sample_level(unit, i, s, t, unit.min_linear);
        Color4 b = sample_level(unit, j, s, t, unit.min_linear);
        return lerp(a, b, lambda - static_cast<float>(i));
    }
    // Rounds to the nearest level with halves going down: 1.5 gives ceil(2.0) - 1 = 1, while 1.6
    // gives ceil(2.1) - 1 = 2.
    auto i = static_cast<std::uint32_t>(std::max(ceil_i32(lambda + 0.5f) - 1, 0));
    return sample_level(unit, i, s, t, unit.min_linear);
}

Color4 sample_level(const TextureUnit& unit, std::uint32_t level, float s, float t, bool linear) {
    auto wi = static_cast<float>(level < 32 ? unit.width >> level : 0);
    auto hi = static_cast<float>(level < 32 ? unit.height >> level : 0);
    float x = wi * s;
    // Row 0 of the stored texels lies at t = 1, so t is flipped before scaling.
    float y = hi * (1.0f - t);
    if (!linear) return fetch_texel(unit, level, floor_i32(x), floor_i32(y));
    // Texel centres lie at half coordinates. With 8 texels and s = 0.5, x is 4 and xp is 3.5, so
    // texels 3 and 4 are mixed equally.
    float xp = x - 0.5f;
    float yp = y - 0.5f;
    float xf = std::floor(xp);
    float yf = std::floor(yp);
    float fx = xp - xf;
    float fy = yp - yf;
    std::int32_t x0 = saturate_i32(xf);
    std::int32_t y0 = saturate_i32(yf);
    Color4 c00 = fetch_texel(unit, level, x0, y0);
    Color4 c10 = fetch_texel(unit, level, next(x0), y0);
    Color4 c01 = fetch_texel(unit, level, x0, next(y0));
    Color4 c11 = fetch_texel(unit, level, next(x0), next(y0));
    Color4 top = lerp(c00, c10, fx);
    Color4 bottom = lerp(c01, c11, fx);
    return lerp(top, bottom, fy);
}

Color4 fetch_texel(const TextureUnit& unit, std::uint32_t level, std::int32_t x, std::int32_t y) {
    if (level >= 32) return {};
    auto wi = static_cast<std::int32_t>(unit.width >> level);
    auto hi = static_cast<std::int32_t>(unit.height >> level);
    // The border test has to come before wrapping, because wrap_coordinate clamps ClampToBorder
    // just like ClampToEdge and would hide that the coordinate was outside.
    if (unit.wrap_s == WrapMode::ClampToBorder && (x < 0 || x >= wi)) return unit.border;
    if (unit.wrap_t == WrapMode::ClampToBorder && (y < 0 || y >= hi)) return unit.border;
    std::int32_t xw = wrap_coordinate(unit.wrap_s, x, wi);
    std::int32_t yw = wrap_coordinate(unit.wrap_t, y, hi);
    std::uint64_t index = 0;
    // Levels lie one after another, largest first, each in row order. In a 64x32 texture level 2
    // starts at 2048 + 512 = 2560.
    for (std::uint32_t k = 0; k < level; ++k) index += std::uint64_t{unit.width >> k} * (unit.height >> k);
    index += std::uint64_t(yw) * static_cast<std::uint64_t>(wi) + static_cast<std::uint64_t>(xw);
    // Only a unit bound to a surface lacks texels, and the software path
    // never samples one; an empty record reads as transparent black.
    if (!unit.texels || index >= unit.texels->size()) return {};
    std::uint32_t texel = (*unit.texels)[index];
    Color4 color{};
    for (unsigned c = 0; c < 4; ++c) color[c] = static_cast<float>((texel >> (8 * c)) & 0xFF) / 255.0f;
    return color;
}

std::int32_t wrap_coordinate(WrapMode mode, std::int32_t c, std::int32_t size) {
    // A level shifted down to nothing has no valid coordinate, and a zero size would break both
    // the clamp and the remainder.
    if (size <= 0) return 0;
    switch (mode) {
    case WrapMode::ClampToEdge:
    case WrapMode::ClampToBorder: return std::clamp(c, 0, size - 1);
    case WrapMode::Repeat: {
        std::int64_t r = std::int64_t{c} % size;
        // The C++ remainder takes the sign of the dividend, so -1 with size 8 gives -1 and is
        // moved up to 7.
        return static_cast<std::int32_t>(r < 0 ? r + size : r);
    }
    case WrapMode::MirroredRepeat: {
        // A period is the row followed by its mirror image, held in 64 bits because doubling the
        // size could overflow. With size 8, 8 maps to 7, 9 to 6, and -1 becomes 15 and then 0.
        std::int64_t period = 2 * std::int64_t{size};
        std::int64_t r = std::int64_t{c} % period;
        if (r < 0) r += period;
        return static_cast<std::int32_t>(r < size ? r : period - 1 - r);
    }
    }
    return 0;
}

}  // namespace orvane_gpu
