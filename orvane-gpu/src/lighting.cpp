/*
 * Decodes the guest's lighting registers into a LightingConfig and evaluates that config for one
 * fragment, giving a primary and a secondary colour. The registers are first copied into a flat
 * array of 139 words, and decoding reads only that array, so update_lighting can compare it with
 * the cached copy and skip the decode when nothing changed. fragment_lighting works from the
 * decoded config, the lookup tables, a quaternion, a view vector and four texture colours. It
 * reads no registers itself, so the config has to be brought up to date before fragments are lit.
 */
#include "orvane_gpu/lighting.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "orvane_gpu/gpu.h"
#include "orvane_gpu/raster/numeric.h"
#include "platform/guest_math.h"

namespace orvane_gpu {
namespace {

constexpr std::uint32_t reg_enable = 0x8F;
constexpr std::uint32_t reg_light_blocks = 0x140;
constexpr std::uint32_t reg_ambient = 0x1C0;
constexpr std::uint32_t reg_slot_count = 0x1C2;
constexpr std::uint32_t reg_control = 0x1C3;
constexpr std::uint32_t reg_off_bits = 0x1C4;
constexpr std::uint32_t reg_disable = 0x1C6;
constexpr std::uint32_t reg_signed = 0x1D0;
constexpr std::uint32_t reg_kinds = 0x1D1;
constexpr std::uint32_t reg_scales = 0x1D2;
constexpr std::uint32_t reg_light_ids = 0x1D9;

// A register's word among the 139.
std::uint32_t word(const LightingWords& words, std::uint32_t reg) {
    switch (reg) {
    case reg_enable: return words[0];
    case reg_disable: return words[134];
    case reg_signed: return words[135];
    case reg_kinds: return words[136];
    case reg_scales: return words[137];
    case reg_light_ids: return words[138];
    // There is no range check: a register outside this run and not named above would index a wrong
    // word. The layout must mirror lighting_words; 0x1C3, for example, is word 1 + 0x83 = 132.
    default: return words[1 + (reg - reg_light_blocks)];  // 0x140 to 0x1C4
    }
}

bool bit(std::uint32_t value, unsigned n) { return ((value >> n) & 1) != 0; }

// Three 10-bit fields, R in bits 20-29, G in 10-19, B in 0-9, each over 255.
Vec3 color_fields(std::uint32_t value) {
    // Ten bits over 255 let a channel exceed one: 255 gives 1.0 and 1023 about 4.01. Nothing is
    // clamped here, as quantize limits the final sums.
    return {static_cast<float>((value >> 20) & 0x3FF) / 255.0f, static_cast<float>((value >> 10) & 0x3FF) / 255.0f,
            static_cast<float>(value & 0x3FF) / 255.0f};
}

// Takes the low 13 bits as a signed number, so callers may pass a whole register half with its
// upper bits still set. 0x07FF gives 1.0 and 0x1801, which is -2047, gives -1.0.
float spot_component(std::uint32_t value) {
    auto s = static_cast<std::int32_t>(platform::sign_extend32(value & 0x1FFF, 13));
    return static_cast<float>(s) / 2047.0f;
}

float dot(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
float length(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 divided(const Vec3& a, float d) { return {a[0] / d, a[1] / d, a[2] / d}; }
Vec3 times(const Vec3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// v rotated by the unit quaternion (x, y, z, w).
Vec3 rotate(const std::array<float, 4>& q, const Vec3& v) {
    // Computes v + 2 * (a x (a x v + w * v)) with a = (x, y, z), which avoids building a matrix.
    // The formula is a pure rotation only for unit length, so fragment_lighting normalises the
    // quaternion first.
    Vec3 axis{q[0], q[1], q[2]};
    Vec3 inner = add(cross(axis, v), times(v, q[3]));
    Vec3 outer = cross(axis, inner);
    return {v[0] + 2.0f * outer[0], v[1] + 2.0f * outer[1], v[2] + 2.0f * outer[2]};
}

// trunc(clamp(x, 0, 1) * 255) / 255; NaN gives 0.
float quantize(float x) { return static_cast<float>(saturate_i32(clamp_unit(x) * 255.0f)) / 255.0f; }

// Tables by configuration, in the order of their fields in 0x1D0 to 0x1D2:
// D0, D1, SP, FR, RB, RG, RR.
enum TableField : unsigned { FieldD0, FieldD1, FieldSp, FieldFr, FieldRb, FieldRg, FieldRr };

// Says which tables a configuration number has at all; the off bits are applied later in
// table_slot. Numbers above 8 are not rejected: they get every table but RB and RG.
bool table_in_configuration(TableField field, std::uint32_t c) {
    switch (field) {
    case FieldD0: return c != 1;
    case FieldD1: return c != 0 && c != 1 && c != 5;
    case FieldSp: return c != 2 && c != 3;
    case FieldFr: return c != 0 && c != 2 && c != 4;
    case FieldRb:
    case FieldRg: return c == 4 || c == 5 || c == 8;
    case FieldRr: return c != 3;
    }
    return false;
}

// The table's "off" bit in 0x1C4; SP has none of its own.
std::optional<unsigned> off_bit(TableField field) {
    switch (field) {
    case FieldD0: return 16;
    case FieldD1: return 17;
    case FieldFr: return 19;
    case FieldRr: return 20;
    case FieldRg: return 21;
    case FieldRb: return 22;
    case FieldSp: return std::nullopt;
    }
    return std::nullopt;
}

LutSlot table_slot(const LightingWords& words, TableField field, std::uint32_t c) {
    std::uint32_t off = word(words, reg_off_bits);
    std::optional<unsigned> off_at = off_bit(field);
    LutSlot slot;
    // A table needs both the configuration and a clear off bit. For SP this is provisional, since
    // decode_lighting replaces it with whether a light in use is a spotlight.
    slot.present = table_in_configuration(field, c) && !(off_at && bit(off, *off_at));
    // Each table owns one nibble at the same place in all three registers. FR is field 3, so its
    // kind and scale sit in bits 12-14 and its sign choice in bit 13.
    unsigned at = 4 * static_cast<unsigned>(field);
    slot.input.kind = static_cast<std::uint8_t>((word(words, reg_kinds) >> at) & 7);
    slot.input.scale = lighting_scale((word(words, reg_scales) >> at) & 7);
    // The register bit is inverted: set means the input keeps its sign, clear means it is folded
    // or cut to be non-negative.
    slot.input.abs = !bit(word(words, reg_signed), at + 1);
    return slot;
}

// Here k is the hardware light number, not the slot it is used from. It selects the 16-register
// block, the per-light off bits and later the light's own spot and distance tables.
LightSource light_source(const LightingWords& words, std::uint32_t k, bool spot_table) {
    std::uint32_t base = reg_light_blocks + 16 * k;
    auto reg = [&](std::uint32_t offset) { return word(words, base + offset); };
    std::uint32_t off = word(words, reg_off_bits);
    LightSource light;
    light.id = k;
    // Bits in the off register disable when set: k for shadow, 8 + k for the spotlight and 24 + k
    // for distance attenuation. Light 2 thus uses bits 2, 10 and 26.
    light.distance_attenuation = bit(off, 24 + k) ? 0 : 1;
    light.bias = lighting_float20(reg(10) & 0xFFFFF);
    light.scale = lighting_float20(reg(11) & 0xFFFFF);
    light.specular0 = color_fields(reg(0));
    light.specular1 = color_fields(reg(1));
    light.diffuse = color_fields(reg(2));
    light.ambient = color_fields(reg(3));
    light.position = {lighting_float16(static_cast<std::uint16_t>(reg(4))),
                      lighting_float16(static_cast<std::uint16_t>(reg(4) >> 16)),
                      lighting_float16(static_cast<std::uint16_t>(reg(5)))};
    // Computed once per decode, because a directional light uses this same direction for every
    // fragment.
    light.position_unit = divided(light.position, length(light.position));
    light.spot_direction = {spot_component(reg(6)), spot_component(reg(6) >> 16), spot_component(reg(7))};
    std::uint32_t flags = reg(9);
    light.directional = bit(flags, 0);
    light.two_sided = bit(flags, 1);
    light.geometric0 = bit(flags, 2);
    light.geometric1 = bit(flags, 3);
    light.spotlight = spot_table && !bit(off, 8 + k);
    light.shadow = !bit(off, k);
    return light;
}

std::optional<LightingConfig> decode_lighting(const LightingWords& words) {
    // Both switches must agree: bit 0 of 0x8F set and bit 0 of 0x1C6 clear. Otherwise there is no
    // config, which update_lighting reports as a null pointer.
    if (!bit(word(words, reg_enable), 0) || bit(word(words, reg_disable), 0)) return std::nullopt;
    LightingConfig config;
    std::uint32_t control = word(words, reg_control);
    std::uint32_t c = (control >> 4) & 0xF;
    config.configuration = c;
    // The field stores the count less one, so there are 1 to 8 slots and the loops run at least
    // once.
    config.slot_count = (word(words, reg_slot_count) & 7) + 1;
    bool spot_table = table_in_configuration(FieldSp, c);
    bool any_spotlight = false;
    bool any_geometric = false;
    for (std::uint32_t i = 0; i < config.slot_count; ++i) {
        // Slot i names its light in nibble i, so slots can use the lights in any order. With 0x1D9
        // = 0x21, slot 0 uses light 1 and slot 1 uses light 2.
        std::uint32_t k = (word(words, reg_light_ids) >> (4 * i)) & 7;
        LightSource& light = config.lights[i];
        light = light_source(words, k, spot_table);
        any_spotlight = any_spotlight || light.spotlight;
        any_geometric = any_geometric || light.geometric0 || light.geometric1;
    }
    std::uint32_t bump = (control >> 28) & 3;
    // The values 0 and 3 both mean no bump mapping.
    config.bump_mode = bump == 1 ? BumpMode::NormalMap : bump == 2 ? BumpMode::TangentMap : BumpMode::None;
    config.renormalize = !bit(control, 30);
    config.bump_slot = static_cast<std::uint8_t>((control >> 22) & 3);
    config.shadow_slot = static_cast<std::uint8_t>((control >> 24) & 3);
    config.invert = bit(control, 18);
    config.shadow_primary = bit(control, 16);
    config.shadow_secondary = bit(control, 17);
    // Three states in one optional: empty when shadows are off, false when the shadow colour
    // affects only the lights, true when its alpha may also scale the output alphas.
    if (bit(control, 0)) config.shadow_mode = bit(control, 19);
    config.sp = table_slot(words, FieldSp, c);
    // Must come before the loop below, so that the spot table's input asks for vectors only if a
    // light in use is a spotlight.
    config.sp.present = any_spotlight;
    config.d0 = table_slot(words, FieldD0, c);
    config.d1 = table_slot(words, FieldD1, c);
    config.fr = table_slot(words, FieldFr, c);
    config.rr = table_slot(words, FieldRr, c);
    config.rg = table_slot(words, FieldRg, c);
    config.rb = table_slot(words, FieldRb, c);
    config.global_ambient = color_fields(word(words, reg_ambient));
    config.fresnel_primary = bit(control, 2);
    config.fresnel_secondary = bit(control, 3);
    config.clamp_highlights = bit(control, 27);
    // The geometric factor divides by the squared length of l + v, which is worked out together
    // with the half vector, so it needs that vector even if no table does.
    bool half = any_geometric;
    bool view = false;
    for (const LutSlot* slot : {&config.sp, &config.d0, &config.d1, &config.fr, &config.rr, &config.rg, &config.rb}) {
        if (!slot->present) continue;
        std::uint8_t kind = slot->input.kind;
        // Kind 5 uses the half vector only in configuration 8; elsewhere its input is simply 0.
        half = half || kind == 0 || kind == 1 || (c == 8 && kind == 5);
        view = view || kind == 1 || kind == 2;
    }
    config.needs_half_vector = half;
    // The half vector is built from the view vector, so needing the first implies needing the
    // second.
    config.needs_view_vector = half || view;
    return config;
}

}  // namespace

float lighting_float16(std::uint16_t bits) {
    std::uint32_t sign = std::uint32_t{bits & 0x8000u} << 16;
    // Zero is handled apart to keep its sign; rebasing its exponent would turn it into 2^-15.
    if ((bits & 0x7FFF) == 0) return std::bit_cast<float>(sign);
    std::uint32_t exponent = (bits >> 10) & 0x1F;
    std::uint32_t mantissa = bits & 0x3FF;
    // Moves the exponent bias from 15 to 127: 0x3C00 has exponent 15, becomes 127 and gives 1.0.
    // Exponent 31 maps to 255, so infinities and NaNs carry over. Exponent 0 with a mantissa is
    // treated as a normal number, not a denormal.
    std::uint32_t f32_exponent = exponent == 31 ? 255 : exponent + 112;
    return std::bit_cast<float>(sign | (f32_exponent << 23) | (mantissa << 13));
}

float lighting_float20(std::uint32_t bits) {
    std::uint32_t sign = (bits & 0x80000u) << 12;
    if ((bits & 0x7FFFF) == 0) return std::bit_cast<float>(sign);
    std::uint32_t exponent = (bits >> 12) & 0x7F;
    // The mantissa is dropped here, so the top exponent gives an infinity and no NaN. Other
    // exponents move from bias 63 to 127, so that 0x3F000 gives 1.0.
    if (exponent == 127) return std::bit_cast<float>(sign | 0x7F800000u);
    std::uint32_t mantissa = bits & 0xFFF;
    return std::bit_cast<float>(sign | ((exponent + 64) << 23) | (mantissa << 11));
}

float lighting_scale(std::uint32_t code) {
    // Codes 4 and 5 scale by zero, which makes the table's result 0 whatever its contents.
    constexpr std::array<float, 8> factors{1.0f, 2.0f, 4.0f, 8.0f, 0.0f, 0.0f, 0.25f, 0.5f};
    return factors[code & 7];
}

LightingWords lighting_words(std::span<const std::uint32_t, 768> registers) {
    LightingWords words{};
    words[0] = registers[reg_enable];
    // Any change to this order must also be made in word(), which finds registers by these
    // positions.
    for (std::uint32_t r = reg_light_blocks; r <= reg_off_bits; ++r) words[1 + (r - reg_light_blocks)] = registers[r];
    words[134] = registers[reg_disable];
    words[135] = registers[reg_signed];
    words[136] = registers[reg_kinds];
    words[137] = registers[reg_scales];
    words[138] = registers[reg_light_ids];
    return words;
}

std::optional<LightingConfig> lighting_config(std::span<const std::uint32_t, 768> registers) {
    return decode_lighting(lighting_words(registers));
}

const LightingConfig* update_lighting(LightingCache& cache, std::span<const std::uint32_t, 768> registers) {
    LightingWords words = lighting_words(registers);
    // The cache starts without words, so the first call decodes. A disabled result is cached too,
    // and the same words do not trigger another decode.
    if (!cache.words || *cache.words != words) {
        cache.config = decode_lighting(words);
        cache.words = words;
        cache.decodes += 1;
    }
    // The pointer refers into the cache, so a later call that decodes again may change or remove
    // what it points to.
    return cache.config ? &*cache.config : nullptr;
}

float lighting_lut_input(const LightVectors& vectors, const LightSource& light, const LightingConfig& config,
                         const LutInput& input, const std::array<LutEntry, 256>& table) {
    float x = 0.0f;
    switch (input.kind) {
    case 0: x = dot(vectors.n, vectors.h); break;
    case 1: x = dot(vectors.v, vectors.h); break;
    case 2: x = dot(vectors.n, vectors.v); break;
    case 3: x = dot(vectors.l, vectors.n); break;
    case 4: x = dot(vectors.l, light.spot_direction); break;
    case 5:
        if (config.configuration == 8) {
            // Removes the part of h along n, leaving its projection on the surface plane, and
            // measures that against the tangent. This relies on n having unit length.
            Vec3 along = times(vectors.n, dot(vectors.n, vectors.h));
            x = dot({vectors.h[0] - along[0], vectors.h[1] - along[1], vectors.h[2] - along[2]}, vectors.t);
        }
        break;
    default: break;
    }
    std::size_t entry = 0;
    float fraction = 0.0f;
    if (input.abs) {
        // A two-sided light mirrors negative inputs; a one-sided light sends them to entry 0.
        x = light.two_sided ? std::fabs(x) : max_f32(x, 0.0f);
        float f = x * 256.0f;
        // Only the index is clamped, not the fraction. An input of 1.0 gives f = 256, entry 255
        // and fraction 1.0, which reaches the far end of the last segment.
        std::int32_t i = std::clamp(floor_i32(f), 0, 255);
        entry = static_cast<std::size_t>(i);
        fraction = f - static_cast<float>(i);
    } else {
        float f = x * 128.0f;
        std::int32_t i = std::clamp(floor_i32(f), -128, 127);
        // Negative indices wrap into the upper half of the table: 0.25 gives entry 32, while -0.5
        // gives -64 and so entry 192.
        entry = static_cast<std::uint8_t>(static_cast<std::uint32_t>(i) & 0xFF);
        fraction = f - static_cast<float>(i);
    }
    return (table[entry].value + fraction * table[entry].difference) * input.scale;
}

LightingColors fragment_lighting(const LightingConfig& config, const LightingLuts& luts,
                                 const std::array<float, 4>& quaternion, const Vec3& view,
                                 std::span<const Color4, 4> textures) {
    // 1. The unit quaternion.
    std::array<float, 4> q{0, 0, 0, 1};
    float q2 = ((quaternion[0] * quaternion[0] + quaternion[1] * quaternion[1]) + quaternion[2] * quaternion[2]) +
               quaternion[3] * quaternion[3];
    // A zero or NaN quaternion fails this test and leaves the identity rotation in place, which
    // avoids dividing by zero.
    if (q2 > 0.0f) {
        float ql = std::sqrt(q2);
        q = {quaternion[0] / ql, quaternion[1] / ql, quaternion[2] / ql, quaternion[3] / ql};
    }
    // 2. Shadow colour.
    Color4 shadow{1, 1, 1, 1};
    // Tests whether the optional holds a value, not the value itself. The value matters only for
    // the alphas near the end.
    if (config.shadow_mode) {
        shadow = textures[config.shadow_slot & 3];
        if (config.invert) {
            for (float& channel : shadow) channel = 1.0f - channel;
        }
    }
    // 3 and 4. Normal and tangent.
    Vec3 n0{0, 0, 1};
    Vec3 t0{1, 0, 0};
    const Color4& bump = textures[config.bump_slot & 3];
    if (config.bump_mode == BumpMode::NormalMap) {
        float x = 2.0f * bump[0] - 1.0f;
        float y = 2.0f * bump[1] - 1.0f;
        // Rebuilds z from x and y for unit length, ignoring the blue channel. The maximum with 0
        // covers pairs such as x = y = 1, where the root would be of -1.
        float z = config.renormalize ? std::sqrt(max_f32((1.0f - x * x) - y * y, 0.0f)) : 2.0f * bump[2] - 1.0f;
        n0 = {x, y, z};
    } else if (config.bump_mode == BumpMode::TangentMap) {
        t0 = {2.0f * bump[0] - 1.0f, 2.0f * bump[1] - 1.0f, 2.0f * bump[2] - 1.0f};
    }
    LightVectors vectors;
    vectors.n = rotate(q, n0);
    // Only input kind 5 reads the tangent, and only in configuration 8, so the rotation is skipped
    // otherwise.
    vectors.t = config.configuration == 8 ? rotate(q, t0) : t0;
    // 5. View vector.
    if (config.needs_view_vector) vectors.v = divided(view, length(view));
    // 6 and 7. The lights.
    Vec3 diffuse{};
    Vec3 specular{};
    float fresnel = 1.0f;
    for (std::uint32_t i = 0; i < config.slot_count && i < config.lights.size(); ++i) {
        const LightSource& light = config.lights[i];
        const auto k = static_cast<std::uint32_t>(light.id & 7);
        // The distance is kept for directional lights as well, since attenuation may still look it
        // up although l ignores it.
        Vec3 to_light = add(light.position, view);
        float distance = length(to_light);
        vectors.l = light.directional ? light.position_unit : divided(to_light, distance);
        float g2 = 0.0f;
        vectors.h = {};
        if (config.needs_half_vector) {
            Vec3 g = add(vectors.l, vectors.v);
            g2 = dot(g, g);
            vectors.h = divided(g, std::sqrt(g2));
        }
        float attenuation = 1.0f;
        if (light.distance_attenuation) {
            // The result is 0 to 256 while the table has 256 entries, so the top value uses entry
            // 255 with fraction 1.0.
            float f = clamp_unit(distance * light.scale + light.bias) * 256.0f;
            std::int32_t at = std::clamp(floor_i32(f), 0, 255);
            const LutEntry& e = luts.tables[lighting_table::da + k][static_cast<std::size_t>(at)];
            attenuation = e.value + (f - static_cast<float>(at)) * e.difference;
        }
        auto lookup = [&](const LutSlot& slot, std::uint32_t table, float absent) {
            if (!slot.present) return absent;
            return lighting_lut_input(vectors, light, config, slot.input, luts.tables[table]);
        };
        // Decided per light, as config.sp.present only says that some light is a spotlight.
        float spot = light.spotlight ? lighting_lut_input(vectors, light, config, config.sp.input,
                                                          luts.tables[lighting_table::sp + k])
                                     : 1.0f;
        float d0 = lookup(config.d0, lighting_table::d0, 1.0f);
        float rr = lookup(config.rr, lighting_table::rr, 1.0f);
        // Green and blue fall back to the red reflection, which itself falls back to 1, so rr has
        // to be looked up first.
        float rg = lookup(config.rg, lighting_table::rg, rr);
        float rb = lookup(config.rb, lighting_table::rb, rr);
        float d1 = lookup(config.d1, lighting_table::d1, 1.0f);
        float n_dot_l = dot(vectors.n, vectors.l);
        n_dot_l = light.two_sided ? std::fabs(n_dot_l) : max_f32(n_dot_l, 0.0f);
        // A zero g2 means l and v cancel out, and the factor is set to 0 to avoid the division.
        // With n, l and v all equal, g2 is 4 and the factor 1 / 4.
        float geometric = g2 == 0.0f ? 0.0f : min_f32(n_dot_l / g2, 1.0f);
        // n_dot_l is exactly 0 for one-sided lights behind the surface, so this comparison removes
        // their highlights.
        float clamp_factor = config.clamp_highlights && n_dot_l == 0.0f ? 0.0f : 1.0f;
        bool shadowed = config.shadow_mode && light.shadow;
        const std::array<float, 3> reflect{rr, rg, rb};
        for (unsigned c = 0; c < 3; ++c) {
            float spec0 = d0 * light.specular0[c];
            if (light.geometric0) spec0 *= geometric;
            float spec1 = (d1 * reflect[c]) * light.specular1[c];
            if (light.geometric1) spec1 *= geometric;
            float primary_factor = shadowed && config.shadow_primary ? shadow[c] : 1.0f;
            float secondary_factor = shadowed && config.shadow_secondary ? shadow[c] : 1.0f;
            diffuse[c] += (light.ambient[c] + light.diffuse[c] * n_dot_l) * attenuation * spot * primary_factor;
            specular[c] += (spec0 + spec1) * clamp_factor * attenuation * spot * secondary_factor;
        }
        // Fresnel is taken once, from the last slot, with the vectors this pass has just set. Slot
        // order therefore affects the alphas.
        if (i + 1 == config.slot_count && config.fr.present) {
            fresnel = lighting_lut_input(vectors, light, config, config.fr.input, luts.tables[lighting_table::fr]);
        }
    }
    // 8. Alphas.
    float primary_alpha = config.fresnel_primary ? fresnel : 1.0f;
    float secondary_alpha = config.fresnel_secondary ? fresnel : 1.0f;
    // Here the optional's value counts: shadow alpha applies only if it is true, and only to an
    // alpha that already uses Fresnel.
    if (config.shadow_mode.value_or(false)) {
        if (config.fresnel_primary) primary_alpha *= shadow[3];
        if (config.fresnel_secondary) secondary_alpha *= shadow[3];
    }
    // 9. Quantised to multiples of 1/255.
    LightingColors out;
    // The sums over the lights may be well above 1 until this point; clamping earlier would change
    // the result. Truncation makes 0.5 into 127 / 255.
    for (unsigned c = 0; c < 3; ++c) {
        out.primary[c] = quantize(diffuse[c] + config.global_ambient[c]);
        out.secondary[c] = quantize(specular[c]);
    }
    out.primary[3] = quantize(primary_alpha);
    out.secondary[3] = quantize(secondary_alpha);
    return out;
}

}  // namespace orvane_gpu
