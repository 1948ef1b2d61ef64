// The fragment ubershader's interface: the specialization constants, the
// Draw uniform block, the lookup tables and the texture units, and the
// inputs every vertex stage writes. This form shades the primary colour
// through the six combiner stages and their buffer, with the primary,
// fragment (unlit), buffer and constant colours as their sources, applies
// the alpha test and writes the colour (and the depth); textures, lighting
// and fog come later.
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

// Sources: 0 the primary colour, 1 and 2 the fragment primary and
// secondary colours (without lighting the primary colour and opaque black),
// 13 the combiner buffer, 14 the stage's constant colour, anything else the
// previous stage's result.
vec4 source_value(uint code, vec4 primary, vec4 buffer_input, vec4 constant_color, vec4 previous) {
    switch (code) {
    case 0u: return primary;
    case 1u: return primary;
    case 2u: return vec4(0.0, 0.0, 0.0, 1.0);
    case 13u: return buffer_input;
    case 14u: return constant_color;
    default: return previous;
    }
}

uint update_bits() { return DYNAMIC != 0u ? misc.x & 0xFF00u : UPDATE; }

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

vec3 combine_color(uint op, vec3 a, vec3 b, vec3 c) {
    switch (min(op, 9u)) {
    case 0u: return a;
    case 1u: return a * b;
    case 2u: return min(a + b, vec3(1.0));
    case 3u: return clamp(a + b - 0.5, 0.0, 1.0);
    case 4u: return a * c + b * (vec3(1.0) - c);
    case 5u: return max(a - b, vec3(0.0));
    case 6u:
    case 7u: return vec3(clamp(dot(2.0 * a - 1.0, 2.0 * b - 1.0), 0.0, 1.0));
    case 8u: return min(a * b + c, vec3(1.0));
    default: return min(a + b, vec3(1.0)) * c;
    }
}

float combine_alpha(uint op, float a, float b, float c) {
    switch (min(op, 9u)) {
    case 0u: return a;
    case 1u: return a * b;
    case 2u: return min(a + b, 1.0);
    case 3u: return clamp(a + b - 0.5, 0.0, 1.0);
    case 4u: return a * c + b * (1.0 - c);
    case 5u: return max(a - b, 0.0);
    case 6u:
    case 7u: return a;
    case 8u: return min(a * b + c, 1.0);
    default: return min(a + b, 1.0) * c;
    }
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
    vec4 primary = clamp(in_color, 0.0, 1.0);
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
            vec4 c = source_value((source >> (4 * i)) & 0xFu, primary, buffer_input, constant_color, previous);
            vec4 a = source_value((source >> (16 + 4 * i)) & 0xFu, primary, buffer_input, constant_color, previous);
            rgb[i] = color_operand((operand >> (4 * i)) & 0xFu, c);
            alpha[i] = alpha_operand((operand >> (12 + 4 * i)) & 0x7u, a);
        }
        uint color_op = combiner & 0xFu;
        uint alpha_op = (combiner >> 16) & 0xFu;
        vec3 color = combine_color(color_op, rgb[0], rgb[1], rgb[2]) * scale_of(scale & 3u);
        float a = color_op == 7u ? clamp(dot(2.0 * rgb[0] - 1.0, 2.0 * rgb[1] - 1.0), 0.0, 1.0)
                                 : combine_alpha(alpha_op, alpha[0], alpha[1], alpha[2]);
        a *= scale_of((scale >> 16) & 3u);
        previous = clamp(vec4(color, a), 0.0, 1.0);
        }
        // The buffer moves on after every stage; stages 0-3 may update it.
        buffer_input = next_buffer;
        if (n < 4) {
            if ((updates & (0x100u << n)) != 0u) next_buffer.rgb = previous.rgb;
            if ((updates & (0x1000u << n)) != 0u) next_buffer.a = previous.a;
        }
    }
    // 7.
    vec4 color = floor(previous * 255.0);
    // 8.
    uint alpha_test = DYNAMIC != 0u ? misc.z & 0x71u : ALPHA_TEST;
    if ((alpha_test & 1u) != 0u &&
        !alpha_passes((alpha_test >> 4) & 7u, uint(color.a), (misc.z >> 8) & 0xFFu))
        discard;
    // 10.
#ifdef WRITES_DEPTH
    float depth = in_depth;
    uint depth_mode = DYNAMIC != 0u ? flags.x : DEPTH_MODE;
    if ((depth_mode & 1u) != 0u) depth = depth / gl_FragCoord.w;
    gl_FragDepth = clamp(depth, 0.0, 1.0);
#endif
    // 11.
    out_color = color / 255.0;
}
