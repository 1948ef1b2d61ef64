// The fragment ubershader: the console's whole fragment stage (texture
// units 0-2, the procedural texture, fragment lighting, the six combiner
// stages with their buffer, the alpha test, fog and the depth), with the
// arithmetic of the software rasterizer in its order. Its interface: the
// specialization constants, the Draw uniform block, the lookup tables and the
// texture units, and the inputs every vertex stage writes.
//
// With DYNAMIC = 1 everything is read from the Draw block, so one pipeline
// serves any state; otherwise the constants fix the combiners, the texture
// configuration, lighting, the alpha test and the depth mode.
//
// Every index into the tables is clamped into its table before the read, so
// no read leaves the buffer whatever the fragment's values.
//
// ubershader.frag and ubershader_depth.frag include this; the second
// defines WRITES_DEPTH.

layout(constant_id = 0) const uint SOURCE0 = 0u;
layout(constant_id = 1) const uint SOURCE1 = 0u;
layout(constant_id = 2) const uint SOURCE2 = 0u;
layout(constant_id = 3) const uint SOURCE3 = 0u;
layout(constant_id = 4) const uint SOURCE4 = 0u;
layout(constant_id = 5) const uint SOURCE5 = 0u;
layout(constant_id = 6) const uint OPERAND0 = 0u;
layout(constant_id = 7) const uint OPERAND1 = 0u;
layout(constant_id = 8) const uint OPERAND2 = 0u;
layout(constant_id = 9) const uint OPERAND3 = 0u;
layout(constant_id = 10) const uint OPERAND4 = 0u;
layout(constant_id = 11) const uint OPERAND5 = 0u;
layout(constant_id = 12) const uint COMBINER0 = 0u;
layout(constant_id = 13) const uint COMBINER1 = 0u;
layout(constant_id = 14) const uint COMBINER2 = 0u;
layout(constant_id = 15) const uint COMBINER3 = 0u;
layout(constant_id = 16) const uint COMBINER4 = 0u;
layout(constant_id = 17) const uint COMBINER5 = 0u;
layout(constant_id = 18) const uint SCALE0 = 0u;
layout(constant_id = 19) const uint SCALE1 = 0u;
layout(constant_id = 20) const uint SCALE2 = 0u;
layout(constant_id = 21) const uint SCALE3 = 0u;
layout(constant_id = 22) const uint SCALE4 = 0u;
layout(constant_id = 23) const uint SCALE5 = 0u;
layout(constant_id = 24) const uint UPDATE = 0u;
layout(constant_id = 25) const uint TEXTURE_CONFIG = 0u;
layout(constant_id = 26) const uint LIGHTING = 0u;
layout(constant_id = 27) const uint ALPHA_TEST = 0u;
layout(constant_id = 28) const uint DEPTH_MODE = 0u;
layout(constant_id = 29) const uint DYNAMIC = 0u;

struct Light {
    vec4 specular0;
    vec4 specular1;
    vec4 diffuse;
    vec4 ambient;
    vec4 position;
    vec4 direction;
    vec4 spot;
    vec4 distance;
    uvec4 flags;
};

// 1632 bytes.
layout(std140, set = 0, binding = 3) uniform Draw {
    uvec4 tev[12];
    uvec4 misc;
    uvec4 units[3];
    uvec4 flags;
    uvec4 light_config;
    uvec4 light_flags;
    uvec4 lookups[7];
    vec4 global_ambient;
    Light lights[8];
    uvec4 proctex[2];
    uvec4 fog;
};

// (value, difference) pairs: lighting, procedural-texture and fog tables.
layout(std430, set = 0, binding = 4) readonly buffer Tables {
    vec2 entries[7680];
};

layout(set = 0, binding = 0) uniform sampler2D texture0;
layout(set = 0, binding = 1) uniform sampler2D texture1;
layout(set = 0, binding = 2) uniform sampler2D texture2;
layout(set = 0, binding = 8) uniform samplerCube texture0_cube;

layout(location = 0) in vec4 in_color;
layout(location = 1) in vec4 in_texcoords01;
layout(location = 2) in vec2 in_texcoord2;
layout(location = 3) noperspective in float in_depth;
layout(location = 4) in vec4 in_quaternion;
layout(location = 5) in vec4 in_view;

layout(location = 0) out vec4 out_color;



// Table slots, in entries.
const int lighting_slot = 0;      // 24 tables of 256
const int noise_slot = 6144;      // procedural maps 0-2, 128 each
const int color_slot = 6528;      // 256 colours, two entries each
const int difference_slot = 7040;
const int fog_slot = 7552;        // 128 entries
const int last_entry = 7679;

vec2 table_entry(int index) { return entries[clamp(index, 0, last_entry)]; }

// Clamps that send NaN to the low end, as the software rasterizer's do.
float clamp_unit(float v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }
vec4 clamp_unit4(vec4 v) { return vec4(clamp_unit(v.x), clamp_unit(v.y), clamp_unit(v.z), clamp_unit(v.w)); }
float max_zero(float v) { return v > 0.0 ? v : 0.0; }
// trunc(clamp(v, 0, 255)); NaN gives 0.
float to_byte(float v) { return v > 0.0 ? (v >= 255.0 ? 255.0 : floor(v)) : 0.0; }
// Truncation toward zero saturated to 32 bits; NaN gives 0.
int saturate_i32(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0) return 2147483647;
    if (v < -2147483648.0) return -2147483647 - 1;
    return int(v);
}
int floor_i32(float v) { return saturate_i32(floor(v)); }
uint saturate_u32(float v) {
    if (!(v > 0.0)) return 0u;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return uint(v);
}

vec4 unpack_color(uint word) {
    return vec4(float(word & 0xFFu), float((word >> 8) & 0xFFu), float((word >> 16) & 0xFFu), float(word >> 24)) /
           255.0;
}

uint stage_source(int n) {
    if (DYNAMIC != 0u) return tev[2 * n].x;
    switch (n) {
    case 0: return SOURCE0;
    case 1: return SOURCE1;
    case 2: return SOURCE2;
    case 3: return SOURCE3;
    case 4: return SOURCE4;
    default: return SOURCE5;
    }
}

uint stage_operand(int n) {
    if (DYNAMIC != 0u) return tev[2 * n].y;
    switch (n) {
    case 0: return OPERAND0;
    case 1: return OPERAND1;
    case 2: return OPERAND2;
    case 3: return OPERAND3;
    case 4: return OPERAND4;
    default: return OPERAND5;
    }
}

uint stage_combiner(int n) {
    if (DYNAMIC != 0u) return tev[2 * n].z;
    switch (n) {
    case 0: return COMBINER0;
    case 1: return COMBINER1;
    case 2: return COMBINER2;
    case 3: return COMBINER3;
    case 4: return COMBINER4;
    default: return COMBINER5;
    }
}

uint stage_scale(int n) {
    if (DYNAMIC != 0u) return tev[2 * n + 1].x;
    switch (n) {
    case 0: return SCALE0;
    case 1: return SCALE1;
    case 2: return SCALE2;
    case 3: return SCALE3;
    case 4: return SCALE4;
    default: return SCALE5;
    }
}

uint update_bits() { return DYNAMIC != 0u ? misc.x & 0xFF00u : UPDATE; }
uint texture_config() { return DYNAMIC != 0u ? misc.w & 0x2707u : TEXTURE_CONFIG; }
bool lighting_on() { return DYNAMIC != 0u ? flags.y != 0u : LIGHTING != 0u; }
uint alpha_test_word() { return DYNAMIC != 0u ? misc.z & 0x71u : ALPHA_TEST; }
uint depth_mode() { return DYNAMIC != 0u ? flags.x : DEPTH_MODE; }

// ---- Texture units ----

vec2 texcoord(int set) {
    return set == 0 ? in_texcoords01.xy : set == 1 ? in_texcoords01.zw : in_texcoord2;
}

// A unit's 2D sample at (s, 1 - t), or its border colour where a clamp to
// the border leaves [0, 1).
vec4 border_or(int unit, vec2 uv, vec4 texel) {
    uint parameters = units[unit].x;
    bool border_s = (((parameters >> 12) & 3u) == 1u) && !(uv.x >= 0.0 && uv.x < 1.0);
    bool border_t = (((parameters >> 8) & 3u) == 1u) && !(uv.y >= 0.0 && uv.y < 1.0);
    return border_s || border_t ? unpack_color(units[unit].y) : texel;
}

float lod_bias(int unit) { return uintBitsToFloat(units[unit].z); }

// Cube maps: the six faces in unit 0's image as a 3 x 2 atlas.
vec4 sample_cube(vec3 d) {
    vec3 a = abs(d);
    // Decided at the end, so that the derivatives below are taken by every
    // fragment.
    bool vanishing = max(a.x, max(a.y, a.z)) < 1e-8;
    int face;
    float major;
    vec2 axes;
    if (a.x > a.y && a.x > a.z) {
        face = d.x > 0.0 ? 0 : 1;
        major = d.x;
        axes = d.x > 0.0 ? vec2(-d.z, -d.y) : vec2(-d.z, d.y);
    } else if (a.y > a.z) {
        face = d.y > 0.0 ? 2 : 3;
        major = d.y;
        axes = d.y > 0.0 ? vec2(d.x, d.z) : vec2(-d.x, d.z);
    } else {
        face = d.z > 0.0 ? 4 : 5;
        major = d.z;
        axes = d.z > 0.0 ? vec2(d.x, -d.y) : vec2(d.x, d.y);
    }
    vec2 f = axes / major * 0.5 + 0.5;
    vec2 face_size = vec2(textureSize(texture0, 0)) / vec2(3.0, 2.0);
    vec2 dx = dFdx(f);
    vec2 dy = dFdy(f);
    float rho = max(length(dx * face_size), length(dy * face_size));
    float levels = float(textureQueryLevels(texture0) - 1);
    float level = min(ceil(max(log2(max(rho, 1.0)) + lod_bias(0), 0.0)), levels);
    vec2 level_size = max(floor(face_size / exp2(level)), vec2(1.0));
    vec2 half_texel = 0.5 / level_size;
    f = clamp(f, half_texel, 1.0 - half_texel);
    vec2 atlas = vec2((float(face % 3) + f.x) / 3.0, 1.0 - (float(face / 3) + f.y) / 2.0);
    vec4 texel = textureGrad(texture0, atlas, vec2(dx.x / 3.0, -dx.y / 2.0), vec2(dy.x / 3.0, -dy.y / 2.0));
    return vanishing ? textureLod(texture0, vec2(0.5), 0.0) : texel;
}

// A shadow texel: 0 where its depth is at most the reference, else its
// intensity; 1 outside the image.
float shadow_texel(ivec2 at, ivec2 size, float reference) {
    if (any(lessThan(at, ivec2(0))) || any(greaterThanEqual(at, size))) return 1.0;
    vec4 texel = round(texelFetch(texture0, at, 0) * 255.0);
    float depth = texel.r * 65536.0 + texel.g * 256.0 + texel.b;
    return depth <= reference ? 0.0 : texel.a / 255.0;
}

float shadow_reference(float w) {
    uint bias = (units[0].w >> 1) & 0x7FFFFFu;
    return max(0.0, floor(min(abs(w), 1.0) * 16777215.0) - float(bias));
}

// Four texels around p filtered bilinearly, each read by `at`.
float shadow_bilinear(vec2 p, ivec2 size, float reference, ivec2 tile_origin, ivec2 tile_size, bool clamp_to_tile) {
    vec2 base = floor(p);
    vec2 t = p - base;
    float s[4];
    for (int i = 0; i < 4; ++i) {
        ivec2 at = ivec2(base) + ivec2(i & 1, i >> 1);
        if (clamp_to_tile) at = clamp(at, ivec2(0), tile_size - 1);
        s[i] = shadow_texel(tile_origin + at, size, reference);
    }
    return mix(mix(s[0], s[1], t.x), mix(s[2], s[3], t.x), t.y);
}

vec4 sample_shadow_2d(vec2 st, float w) {
    ivec2 size = textureSize(texture0, 0);
    vec2 uv = (units[0].w & 1u) != 0u ? st : st / w;
    uv.y = 1.0 - uv.y;
    float value = shadow_bilinear(vec2(size) * uv - 0.5, size, shadow_reference(w), ivec2(0), size, false);
    return vec4(value);
}

vec4 sample_shadow_cube(vec3 d) {
    ivec2 size = textureSize(texture0, 0);
    if (size.x < 3 || size.y < 2) return vec4(1.0);
    vec3 a = abs(d);
    int face;
    float major;
    vec2 axes;
    if (a.x > a.y && a.x > a.z) {
        face = d.x > 0.0 ? 0 : 1;
        major = a.x;
        axes = d.x > 0.0 ? vec2(-d.z, -d.y) : vec2(d.z, -d.y);
    } else if (a.y > a.z) {
        face = d.y > 0.0 ? 2 : 3;
        major = a.y;
        axes = d.y > 0.0 ? vec2(d.x, d.z) : vec2(d.x, -d.z);
    } else {
        face = d.z > 0.0 ? 4 : 5;
        major = a.z;
        axes = d.z > 0.0 ? vec2(-d.x, -d.y) : vec2(d.x, -d.y);
    }
    ivec2 tile = size / ivec2(3, 2);
    vec2 p = vec2(tile) * (axes / major * 0.5 + 0.5) - 0.5;
    ivec2 origin = ivec2(face % 3, face / 3) * tile;
    float value = shadow_bilinear(p, size, shadow_reference(major), origin, tile, true);
    return vec4(value);
}

vec4 sample_2d(int unit, vec2 st) {
    vec2 uv = vec2(st.x, 1.0 - st.y);
    vec4 texel = unit == 0 ? texture(texture0, uv, lod_bias(0))
               : unit == 1 ? texture(texture1, uv, lod_bias(1))
                           : texture(texture2, uv, lod_bias(2));
    return border_or(unit, uv, texel);
}

vec4 sample_unit0() {
    vec2 st = in_texcoords01.xy;
    float w = in_view.w;
    switch ((units[0].x >> 28) & 7u) {
    case 1u: return sample_cube(vec3(st, w));
    case 2u: return sample_shadow_2d(st, w);
    case 3u: return sample_2d(0, st / w);
    case 4u: return sample_shadow_cube(vec3(st, w));
    default: return sample_2d(0, st);
    }
}

// ---- Procedural texture ----

const uint noise_t1[16] = uint[](0u, 4u, 10u, 8u, 4u, 9u, 7u, 12u, 5u, 15u, 13u, 14u, 11u, 15u, 2u, 11u);
const uint noise_t2[16] = uint[](10u, 2u, 15u, 8u, 0u, 7u, 4u, 5u, 5u, 13u, 2u, 6u, 13u, 9u, 3u, 14u);

// Sign bit 15, exponent bits 10-14, mantissa bits 0-9; exponent 0 a
// subnormal, every other one finite.
float proctex_float16(uint bits) {
    uint exponent = (bits >> 10) & 0x1Fu;
    float mantissa = float(bits & 0x3FFu);
    float magnitude = exponent == 0u ? mantissa * exp2(-24.0)
                                     : (1.0 + mantissa / 1024.0) * exp2(float(int(exponent) - 15));
    return (bits & 0x8000u) != 0u ? -magnitude : magnitude;
}

// A 128-entry map at x, with its difference.
float proctex_lookup(int map, float x) {
    precise float f = x * 128.0;
    int i = min(saturate_i32(f > 0.0 ? f : 0.0), 127);
    vec2 e = table_entry(noise_slot + 128 * map + i);
    precise float value = e.x + (f - float(i)) * e.y;
    return value;
}

uint noise_r1(uint k) { return (((k % 9u) * 3u + 6u) % 16u) ^ noise_t1[(k / 9u) % 16u]; }

float proctex_gradient(uint a, uint b) {
    uint p = noise_r1(a);
    uint q = noise_r1(b);
    if (p % 4u == 1u) q += 4u;
    if (p % 2u == 1u) q ^= 6u;
    q = (q + p + 10u) % 16u;
    q ^= noise_t2[p];
    return -1.0 + float(2u * q) / 15.0;
}

float proctex_noise(float x, float y) {
    uint xi = saturate_u32(x);
    uint yi = saturate_u32(y);
    precise float xf = x - float(xi);
    precise float yf = y - float(yi);
    precise float s = xf + yf;
    precise float g00 = proctex_gradient(xi, yi) * s;
    precise float g10 = proctex_gradient(xi + 1u, yi) * (s - 1.0);
    precise float g01 = proctex_gradient(xi, yi + 1u) * (s - 1.0);
    precise float g11 = proctex_gradient(xi + 1u, yi + 1u) * (s - 2.0);
    float xn = proctex_lookup(0, xf);
    float yn = proctex_lookup(0, yf);
    precise float n = (1.0 - yn) * (g00 * (1.0 - xn) + g10 * xn) + yn * (g01 * (1.0 - xn) + g11 * xn);
    return n;
}

float proctex_clamp(uint mode, float c) {
    switch (mode) {
    case 0u: return c > 1.0 ? 0.0 : c;
    case 1u: return c < 1.0 ? c : 1.0;
    case 2u: return c - floor(c);
    case 3u: {
        int i = saturate_i32(c);
        precise float f = c - float(i);
        return (i & 1) != 0 ? 1.0 - f : f;
    }
    case 4u: return c > 0.5 ? 1.0 : 0.0;
    default: return clamp_unit(c);
    }
}

float proctex_combine(uint function, float u, float v) {
    precise float u2 = u * u;
    precise float v2 = v * v;
    precise float r;
    switch (function) {
    case 0u: r = u; break;
    case 1u: r = u2; break;
    case 2u: r = v; break;
    case 3u: r = v2; break;
    case 4u: r = (u + v) * 0.5; break;
    case 5u: r = (u2 + v2) * 0.5; break;
    case 6u: { float l = sqrt(u2 + v2); r = l < 1.0 ? l : 1.0; break; }
    case 7u: r = u < v ? u : v; break;
    case 8u: r = u > v ? u : v; break;
    case 9u: { precise float m = ((u + v) * 0.5 + sqrt(u2 + v2)) * 0.5; r = m < 1.0 ? m : 1.0; break; }
    default: r = 0.0; break;
    }
    return r;
}

// The offset a shift mode adds to one coordinate, from the other's
// integer part.
float shift_offset(uint shift_mode, uint clamp_mode, float other) {
    uint k = uint(max(saturate_i32(other), 0));
    uint offset = shift_mode == 1u ? (k / 2u) % 2u : shift_mode == 2u ? ((k + 1u) / 2u) % 2u : 0u;
    return float(offset) * (clamp_mode == 3u ? 1.0 : 0.5);
}

vec4 procedural_texture(vec2 uv) {
    uint control = proctex[0].x;
    uint clamp_u = control & 7u;
    uint clamp_v = (control >> 3) & 7u;
    precise float u = abs(uv.x);
    precise float v = abs(uv.y);
    float offset_u = shift_offset((control >> 16) & 3u, clamp_u, v);
    float offset_v = shift_offset((control >> 18) & 3u, clamp_v, u);
    if (((control >> 15) & 1u) != 0u) {
        precise float x = 9.0 * proctex_float16(proctex[0].w & 0xFFFFu) * abs(float(proctex[0].y >> 16) / 4096.0 + u);
        precise float y = 9.0 * proctex_float16(proctex[0].w >> 16) * abs(float(proctex[0].z >> 16) / 4096.0 + v);
        float n = proctex_noise(x, y);
        float amplitude_u = float(int(proctex[0].y << 16) >> 16);
        float amplitude_v = float(int(proctex[0].z << 16) >> 16);
        u = abs(u + n * amplitude_u / 4095.0);
        v = abs(v + n * amplitude_v / 4095.0);
    }
    u = proctex_clamp(clamp_u, u + offset_u);
    v = proctex_clamp(clamp_v, v + offset_v);
    float m = proctex_lookup(1, proctex_combine((control >> 6) & 0xFu, u, v));
    int width = int((proctex[1].x >> 11) & 0xFFu);
    precise float x = float(proctex[1].y & 0xFFu) + m * float(max(width - 1, 0));
    uint filter_mode = proctex[1].x & 7u;
    bool interpolate = filter_mode == 1u || filter_mode == 3u || filter_mode == 5u;
    float chosen = x;
    if (!interpolate) {
        // Halves away from zero.
        float whole = floor(x);
        chosen = x - whole >= 0.5 ? whole + 1.0 : whole;
    }
    int p = min(saturate_i32(chosen > 0.0 ? chosen : 0.0), 255);
    precise float fraction = x - float(p);
    vec4 value = vec4(table_entry(color_slot + 2 * p), table_entry(color_slot + 2 * p + 1));
    if (interpolate) {
        vec4 difference = vec4(table_entry(difference_slot + 2 * p), table_entry(difference_slot + 2 * p + 1));
        precise vec4 moved = value + fraction * difference;
        value = moved;
    }
    vec4 color = clamp_unit4(value / 255.0);
    if (((control >> 14) & 1u) != 0u)
        color.a = clamp_unit(proctex_lookup(2, proctex_combine((control >> 10) & 0xFu, u, v)));
    return color;
}

// ---- Fragment lighting ----

float dot3(vec3 a, vec3 b) {
    precise float d = (a.x * b.x + a.y * b.y) + a.z * b.z;
    return d;
}

vec3 cross3(vec3 a, vec3 b) {
    precise vec3 c = vec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    return c;
}

// v rotated by the unit quaternion (x, y, z, w).
vec3 rotate(vec4 q, vec3 v) {
    precise vec3 inner = cross3(q.xyz, v) + v * q.w;
    vec3 outer = cross3(q.xyz, inner);
    precise vec3 r = v + 2.0 * outer;
    return r;
}

float quantize(float x) { return to_byte(clamp_unit(x) * 255.0) / 255.0; }

struct Vectors {
    vec3 n, h, v, l, t;
};

// Lookup k (0 D0, 1 D1, 2 Fresnel, 3-5 reflection red, green, blue, 6 the
// spotlight) of `table` by its input's dot product, times its scale.
float lighting_lookup(int k, int table, Vectors vectors, Light light) {
    uvec4 lookup = lookups[k];
    precise float x = 0.0;
    switch (lookup.y) {
    case 0u: x = dot3(vectors.n, vectors.h); break;
    case 1u: x = dot3(vectors.v, vectors.h); break;
    case 2u: x = dot3(vectors.n, vectors.v); break;
    case 3u: x = dot3(vectors.l, vectors.n); break;
    case 4u: x = dot3(vectors.l, light.spot.xyz); break;
    case 5u:
        if (light_config.x == 8u) {
            precise vec3 along = vectors.n * dot3(vectors.n, vectors.h);
            x = dot3(vectors.h - along, vectors.t);
        }
        break;
    default: break;
    }
    int entry;
    precise float fraction;
    if (lookup.z != 0u) {
        x = (light.flags.x & 2u) != 0u ? abs(x) : max_zero(x);
        precise float f = x * 256.0;
        int i = clamp(floor_i32(f), 0, 255);
        entry = i;
        fraction = f - float(i);
    } else {
        precise float f = x * 128.0;
        int i = clamp(floor_i32(f), -128, 127);
        entry = i & 0xFF;
        fraction = f - float(i);
    }
    vec2 e = table_entry(lighting_slot + 256 * clamp(table, 0, 23) + entry);
    precise float value = (e.x + fraction * e.y) * uintBitsToFloat(lookup.w);
    return value;
}

float lookup_or(int k, int table, Vectors vectors, Light light, float absent) {
    return lookups[k].x != 0u ? lighting_lookup(k, table, vectors, light) : absent;
}

// The fragment primary and secondary colours.
void fragment_lighting(vec4 textures[4], out vec4 lit_primary, out vec4 lit_secondary) {
    // The unit quaternion.
    vec4 q = vec4(0.0, 0.0, 0.0, 1.0);
    precise float q2 = ((in_quaternion.x * in_quaternion.x + in_quaternion.y * in_quaternion.y) +
                        in_quaternion.z * in_quaternion.z) + in_quaternion.w * in_quaternion.w;
    if (q2 > 0.0) {
        float ql = sqrt(q2);
        q = in_quaternion / ql;
    }
    uint bump = light_config.z;
    uint shadow_word = light_config.w;
    bool shadow_on = (shadow_word & 1u) != 0u;
    vec4 shadow = vec4(1.0);
    if (shadow_on) {
        shadow = textures[(shadow_word >> 4) & 3u];
        if ((shadow_word & 0x100u) != 0u) shadow = vec4(1.0) - shadow;
    }
    vec3 n0 = vec3(0.0, 0.0, 1.0);
    vec3 t0 = vec3(1.0, 0.0, 0.0);
    vec4 bump_texel = textures[(bump >> 4) & 3u];
    if ((bump & 3u) == 1u) {
        precise float x = 2.0 * bump_texel.r - 1.0;
        precise float y = 2.0 * bump_texel.g - 1.0;
        precise float z = (bump & 0x100u) != 0u ? sqrt(max_zero((1.0 - x * x) - y * y)) : 2.0 * bump_texel.b - 1.0;
        n0 = vec3(x, y, z);
    } else if ((bump & 3u) == 2u) {
        precise vec3 t = 2.0 * bump_texel.rgb - 1.0;
        t0 = t;
    }
    Vectors vectors;
    vectors.n = rotate(q, n0);
    vectors.t = light_config.x == 8u ? rotate(q, t0) : t0;
    vectors.v = vec3(0.0);
    vectors.h = vec3(0.0);
    vectors.l = vec3(0.0);
    vec3 view = in_view.xyz;
    bool needs_half = (light_flags.w & 1u) != 0u;
    bool needs_view = (light_flags.w & 2u) != 0u;
    if (needs_view) vectors.v = view / sqrt(dot3(view, view));
    precise vec3 diffuse = vec3(0.0);
    precise vec3 specular = vec3(0.0);
    float fresnel = 1.0;
    uint count = min(light_config.y, 8u);
    for (uint i = 0u; i < count; ++i) {
        Light light = lights[i];
        int k = int(light.flags.y & 7u);
        precise vec3 to_light = light.position.xyz + view;
        float distance = sqrt(dot3(to_light, to_light));
        vectors.l = (light.flags.x & 1u) != 0u ? light.direction.xyz : to_light / distance;
        float g2 = 0.0;
        vectors.h = vec3(0.0);
        if (needs_half) {
            precise vec3 g = vectors.l + vectors.v;
            g2 = dot3(g, g);
            vectors.h = g / sqrt(g2);
        }
        float attenuation = 1.0;
        if ((light.flags.x & 0x10u) != 0u) {
            precise float f = clamp_unit(distance * light.distance.y + light.distance.x) * 256.0;
            int at = clamp(floor_i32(f), 0, 255);
            vec2 e = table_entry(lighting_slot + 256 * (16 + k) + at);
            precise float a = e.x + (f - float(at)) * e.y;
            attenuation = a;
        }
        float spot = (light.flags.x & 0x20u) != 0u ? lighting_lookup(6, 8 + k, vectors, light) : 1.0;
        float d0 = lookup_or(0, 0, vectors, light, 1.0);
        float rr = lookup_or(3, 6, vectors, light, 1.0);
        float rg = lookup_or(4, 5, vectors, light, rr);
        float rb = lookup_or(5, 4, vectors, light, rr);
        float d1 = lookup_or(1, 1, vectors, light, 1.0);
        precise float n_dot_l = dot3(vectors.n, vectors.l);
        n_dot_l = (light.flags.x & 2u) != 0u ? abs(n_dot_l) : max_zero(n_dot_l);
        float geometric = 0.0;
        if (g2 != 0.0) {
            precise float ratio = n_dot_l / g2;
            geometric = ratio < 1.0 ? ratio : 1.0;
        }
        float clamp_factor = light_flags.z != 0u && n_dot_l == 0.0 ? 0.0 : 1.0;
        bool shadowed = shadow_on && (light.flags.x & 0x40u) != 0u;
        vec3 reflection = vec3(rr, rg, rb);
        for (int c = 0; c < 3; ++c) {
            precise float spec0 = d0 * light.specular0[c];
            if ((light.flags.x & 4u) != 0u) spec0 *= geometric;
            precise float spec1 = (d1 * reflection[c]) * light.specular1[c];
            if ((light.flags.x & 8u) != 0u) spec1 *= geometric;
            float primary_factor = shadowed && (shadow_word & 0x200u) != 0u ? shadow[c] : 1.0;
            float secondary_factor = shadowed && (shadow_word & 0x400u) != 0u ? shadow[c] : 1.0;
            diffuse[c] += (light.ambient[c] + light.diffuse[c] * n_dot_l) * attenuation * spot * primary_factor;
            specular[c] += (spec0 + spec1) * clamp_factor * attenuation * spot * secondary_factor;
        }
        if (i + 1u == count && lookups[2].x != 0u) fresnel = lighting_lookup(2, 3, vectors, light);
    }
    float primary_alpha = light_flags.x != 0u ? fresnel : 1.0;
    float secondary_alpha = light_flags.y != 0u ? fresnel : 1.0;
    if (shadow_on && (shadow_word & 0x800u) != 0u) {
        if (light_flags.x != 0u) primary_alpha *= shadow.a;
        if (light_flags.y != 0u) secondary_alpha *= shadow.a;
    }
    precise vec3 lit = diffuse + global_ambient.rgb;
    lit_primary = vec4(quantize(lit.r), quantize(lit.g), quantize(lit.b), quantize(primary_alpha));
    lit_secondary = vec4(quantize(specular.r), quantize(specular.g), quantize(specular.b), quantize(secondary_alpha));
}

// ---- Combiners ----

// Sources: 0 the primary colour, 1 and 2 the fragment primary and secondary
// colours, 3-6 the textures, 13 the combiner buffer, 14 the stage's constant
// colour, anything else the previous stage's result.
vec4 source_value(uint code, vec4 primary, vec4 lit_primary, vec4 lit_secondary, vec4 textures[4],
                  vec4 buffer_input, vec4 constant_color, vec4 previous) {
    switch (code) {
    case 0u: return primary;
    case 1u: return lit_primary;
    case 2u: return lit_secondary;
    case 3u: return textures[0];
    case 4u: return textures[1];
    case 5u: return textures[2];
    case 6u: return textures[3];
    case 13u: return buffer_input;
    case 14u: return constant_color;
    default: return previous;
    }
}

vec3 color_operand(uint op, vec4 v) {
    switch (op) {
    case 1u: return vec3(1.0) - v.rgb;
    case 2u: return vec3(v.a);
    case 3u: return vec3(1.0 - v.a);
    case 4u: return vec3(v.r);
    case 5u: return vec3(1.0 - v.r);
    case 8u: return vec3(v.g);
    case 9u: return vec3(1.0 - v.g);
    case 12u: return vec3(v.b);
    case 13u: return vec3(1.0 - v.b);
    default: return v.rgb;
    }
}

float alpha_operand(uint op, vec4 v) {
    switch (op) {
    case 1u: return 1.0 - v.a;
    case 2u: return v.r;
    case 3u: return 1.0 - v.r;
    case 4u: return v.g;
    case 5u: return 1.0 - v.g;
    case 6u: return v.b;
    case 7u: return 1.0 - v.b;
    default: return v.a;
    }
}

float combine(uint op, float a, float b, float c) {
    precise float r;
    switch (op) {
    case 0u: r = a; break;
    case 1u: r = a * b; break;
    case 2u: { precise float s = a + b; r = s < 1.0 ? s : 1.0; break; }
    case 3u: { precise float s = a + b - 0.5; r = clamp_unit(s); break; }
    case 4u: r = a * c + b * (1.0 - c); break;
    case 5u: { precise float s = a - b; r = s > 0.0 ? s : 0.0; break; }
    case 8u: { precise float s = a * b + c; r = s < 1.0 ? s : 1.0; break; }
    case 9u: { precise float s = a + b; r = (s < 1.0 ? s : 1.0) * c; break; }
    default: r = a; break;  // the dot products, as an alpha operation
    }
    return r;
}

float dot3_signed(vec3 a, vec3 b) {
    precise float d = (2.0 * a.x - 1.0) * (2.0 * b.x - 1.0) + (2.0 * a.y - 1.0) * (2.0 * b.y - 1.0) +
                      (2.0 * a.z - 1.0) * (2.0 * b.z - 1.0);
    return clamp_unit(d);
}

float scale_of(uint code) { return code == 1u ? 2.0 : code == 2u ? 4.0 : 1.0; }

bool alpha_passes(uint function, uint alpha, uint reference) {
    switch (function) {
    case 0u: return false;
    case 1u: return true;
    case 2u: return alpha == reference;
    case 3u: return alpha != reference;
    case 4u: return alpha < reference;
    case 5u: return alpha <= reference;
    case 6u: return alpha > reference;
    default: return alpha >= reference;
    }
}

void main() {
    // 1.
    vec4 primary = clamp_unit4(in_color);
    vec4 textures[4] = vec4[](vec4(0.0, 0.0, 0.0, 1.0), vec4(0.0, 0.0, 0.0, 1.0), vec4(0.0, 0.0, 0.0, 1.0),
                              vec4(0.0, 0.0, 0.0, 1.0));
    uint config = texture_config();
    // 2 and 3.
    if ((config & 1u) != 0u) textures[0] = sample_unit0();
    if ((config & 2u) != 0u) textures[1] = sample_2d(1, in_texcoords01.zw);
    if ((config & 4u) != 0u) textures[2] = sample_2d(2, (config & 0x2000u) != 0u ? in_texcoords01.zw : in_texcoord2);
    // 4.
    if ((config & 0x400u) != 0u) textures[3] = procedural_texture(texcoord(int(min((config >> 8) & 3u, 2u))));
    // 5.
    vec4 lit_primary = primary;
    vec4 lit_secondary = vec4(0.0, 0.0, 0.0, 1.0);
    if (lighting_on()) fragment_lighting(textures, lit_primary, lit_secondary);
    // 6.
    vec4 previous = primary;
    vec4 buffer_input = vec4(0.0);
    vec4 next_buffer = unpack_color(misc.y);
    uint updates = update_bits();
    for (int n = 0; n < 6; ++n) {
        uint source = stage_source(n);
        uint operand = stage_operand(n);
        uint combiner = stage_combiner(n);
        uint scale = stage_scale(n);
        bool pass_through = (source & 0xF000Fu) == 0xF000Fu && (operand & 0x700Fu) == 0u &&
                            (combiner & 0xF000Fu) == 0u && scale == 0u;
        if (!pass_through) {
            vec4 constant_color = unpack_color(tev[2 * n].w);
            vec3 rgb[3];
            float alpha[3];
            for (int i = 0; i < 3; ++i) {
                vec4 c = source_value((source >> (4 * i)) & 0xFu, primary, lit_primary, lit_secondary, textures,
                                      buffer_input, constant_color, previous);
                vec4 a = source_value((source >> (16 + 4 * i)) & 0xFu, primary, lit_primary, lit_secondary, textures,
                                      buffer_input, constant_color, previous);
                rgb[i] = color_operand((operand >> (4 * i)) & 0xFu, c);
                alpha[i] = alpha_operand((operand >> (12 + 4 * i)) & 0x7u, a);
            }
            uint color_op = min(combiner & 0xFu, 9u);
            uint alpha_op = min((combiner >> 16) & 0xFu, 9u);
            vec4 result;
            if (color_op == 6u || color_op == 7u) {
                result.rgb = vec3(dot3_signed(rgb[0], rgb[1]));
            } else {
                for (int c = 0; c < 3; ++c) result[c] = combine(color_op, rgb[0][c], rgb[1][c], rgb[2][c]);
            }
            result.a = color_op == 7u ? result.r : combine(alpha_op, alpha[0], alpha[1], alpha[2]);
            precise vec3 scaled_rgb = result.rgb * scale_of(scale & 3u);
            precise float scaled_a = result.a * scale_of((scale >> 16) & 3u);
            previous = clamp_unit4(vec4(scaled_rgb, scaled_a));
        }
        // The buffer moves on after every stage; stages 0-3 may update it.
        buffer_input = next_buffer;
        if (n < 4) {
            if ((updates & (0x100u << n)) != 0u) next_buffer.rgb = previous.rgb;
            if ((updates & (0x1000u << n)) != 0u) next_buffer.a = previous.a;
        }
    }
    // 7.
    vec4 color = vec4(to_byte(previous.r * 255.0), to_byte(previous.g * 255.0), to_byte(previous.b * 255.0),
                      to_byte(previous.a * 255.0));
    // 8.
    uint alpha_test = alpha_test_word();
    if ((alpha_test & 1u) != 0u &&
        !alpha_passes((alpha_test >> 4) & 7u, uint(color.a), (misc.z >> 8) & 0xFFu))
        discard;
    // 10. (before fog, which reads it)
    float depth = gl_FragCoord.z;
#ifdef WRITES_DEPTH
    depth = in_depth;
    uint mode = depth_mode();
    if ((mode & 2u) != 0u) depth = uintBitsToFloat(flags.w) - uintBitsToFloat(flags.z) * gl_FragCoord.z;
    if ((mode & 1u) != 0u) depth = depth / gl_FragCoord.w;
    depth = clamp_unit(depth);
    gl_FragDepth = depth;
#endif
    // 9.
    if ((misc.x & 7u) == 5u) {
        precise float index = ((misc.x & 0x10000u) != 0u ? 1.0 - depth : depth) * 128.0;
        int entry = clamp(floor_i32(index), 0, 127);
        vec2 e = table_entry(fog_slot + entry);
        precise float moved = e.x + (index - float(entry)) * e.y;
        float factor = clamp_unit(moved);
        vec3 fog_color = unpack_color(fog.x).rgb * 255.0;
        for (int c = 0; c < 3; ++c) {
            precise float fogged = fog_color[c] * (1.0 - factor) + color[c] * factor;
            color[c] = to_byte(fogged);
        }
    }
    // 11.
    out_color = color / 255.0;
}
