// The fragment ubershader's interface: the specialization constants, the
// Draw uniform block, the lookup tables and the texture units, and the
// inputs every vertex stage writes. Shading itself comes with the draw
// uniforms; until then a fragment takes its vertex colour.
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

void main() {
    out_color = clamp(in_color, 0.0, 1.0);
#ifdef WRITES_DEPTH
    gl_FragDepth = clamp(in_depth, 0.0, 1.0);
#endif
}
