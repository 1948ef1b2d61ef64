#pragma once
// Fragment lighting: the lighting registers decoded into a configuration
// (kept with the 139 words it came from, so a draw decodes only after one of
// them changed), the lookup of a lighting table by a dot product, and the
// per-fragment primary and secondary colours the combiners read. Light on
// purpose: the Gpu record holds the cached configuration.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_gpu/blend.h"
#include "orvane_gpu/tev.h"

namespace orvane_gpu {

struct LutEntry;
struct LightingLuts;

using Vec3 = std::array<float, 3>;

// The lighting registers' 16-bit float: sign bit 15, exponent bits 10-14,
// mantissa bits 0-9. Low 15 bits 0 are a signed zero, exponent 31 an
// infinity (or NaN); every other exponent, 0 included, is 2^(e - 15) x 1.m.
float lighting_float16(std::uint16_t bits);
// The 20-bit float of the distance attenuation: sign bit 19, exponent bits
// 12-18 (bias 63), mantissa bits 0-11. Low 19 bits 0 are a signed zero,
// exponent 127 an infinity.
float lighting_float20(std::uint32_t bits);
// The factor of a table's scale code (3 bits).
float lighting_scale(std::uint32_t code);

// Table numbers in the lighting table store.
namespace lighting_table {
inline constexpr std::uint32_t d0 = 0;
inline constexpr std::uint32_t d1 = 1;
inline constexpr std::uint32_t fr = 3;
inline constexpr std::uint32_t rb = 4;
inline constexpr std::uint32_t rg = 5;
inline constexpr std::uint32_t rr = 6;
inline constexpr std::uint32_t sp = 8;   // plus the light id
inline constexpr std::uint32_t da = 16;  // plus the light id
}  // namespace lighting_table

// Which dot product a table is looked up by, scaled, and whether its input
// is made non-negative first (else it is a signed index).
struct LutInput {
    std::uint8_t kind = 0;  // 0 N.H, 1 V.H, 2 N.V, 3 L.N, 4 L.S, 5 the tangent term, 6 and 7 zero
    float scale = 1;
    bool abs = true;
    bool operator==(const LutInput&) const = default;
};

// A table's input, or absent when the configuration or its "off" bit leaves
// the table out.
struct LutSlot {
    bool present = false;
    LutInput input;
    bool operator==(const LutSlot&) const = default;
};

struct LightSource {
    std::uint64_t id = 0;  // 0-7
    std::uint32_t distance_attenuation = 0;  // 1 when on
    float bias = 0;
    float scale = 0;
    Vec3 specular0{};
    Vec3 specular1{};
    Vec3 diffuse{};
    Vec3 ambient{};
    Vec3 position{};
    Vec3 position_unit{};  // the position divided by its length
    Vec3 spot_direction{};
    bool directional = false;
    bool two_sided = false;
    bool geometric0 = false;
    bool geometric1 = false;
    bool spotlight = false;
    bool shadow = false;
    bool operator==(const LightSource&) const = default;
};

enum class BumpMode : std::uint8_t { None = 0, NormalMap = 1, TangentMap = 2 };

struct LightingConfig {
    std::array<LightSource, 8> lights{};  // by slot
    BumpMode bump_mode = BumpMode::None;
    bool renormalize = false;
    std::uint8_t bump_slot = 0;    // 0-2 texture units, 3 the procedural texture
    std::uint8_t shadow_slot = 0;  // the same
    bool invert = false;
    bool shadow_primary = false;
    bool shadow_secondary = false;
    std::optional<bool> shadow_mode;  // present with the shadow on: the shadow-alpha bit
    std::uint32_t slot_count = 1;     // 1-8
    LutSlot sp, d0, d1, fr, rr, rg, rb;
    Vec3 global_ambient{};
    std::uint32_t configuration = 0;  // 0-15
    bool fresnel_primary = false;
    bool fresnel_secondary = false;
    bool clamp_highlights = false;
    bool needs_half_vector = false;
    bool needs_view_vector = false;
    bool operator==(const LightingConfig&) const = default;
};

inline constexpr std::size_t lighting_word_count = 139;
using LightingWords = std::array<std::uint32_t, lighting_word_count>;

// The decoded configuration (absent: lighting off) with the words it came
// from; no words before the first lit draw and after a saved state is
// restored.
struct LightingCache {
    std::optional<LightingWords> words;
    std::optional<LightingConfig> config;
    std::uint64_t decodes = 0;
};

// 0x8F, 0x140 to 0x1C4, 0x1C6, 0x1D0, 0x1D1, 0x1D2 and 0x1D9, in this order.
LightingWords lighting_words(std::span<const std::uint32_t, 768> registers);
// The configuration, or none when lighting is off.
std::optional<LightingConfig> lighting_config(std::span<const std::uint32_t, 768> registers);
// Decodes only when a word differs from the cached ones; null when lighting
// is off.
const LightingConfig* update_lighting(LightingCache& cache, std::span<const std::uint32_t, 768> registers);

// The unit vectors of one light slot at one fragment; H is zero when the
// configuration needs no half vector, V when it needs no view vector.
struct LightVectors {
    Vec3 n{}, h{}, v{}, l{}, t{};
};

// A table looked up by its input's dot product, times its scale.
float lighting_lut_input(const LightVectors& vectors, const LightSource& light, const LightingConfig& config,
                         const LutInput& input, const std::array<LutEntry, 256>& table);

// `textures` are units 0, 1, 2 and the procedural texture. Every channel of
// the result is a multiple of 1/255 in [0, 1].
LightingColors fragment_lighting(const LightingConfig& config, const LightingLuts& luts,
                                 const std::array<float, 4>& quaternion, const Vec3& view,
                                 std::span<const Color4, 4> textures);

}  // namespace orvane_gpu
