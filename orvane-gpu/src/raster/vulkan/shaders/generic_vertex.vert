#version 450
// The vertex stage that runs console vertex programs on the GPU by reading
// their words. It has its bindings, inputs and outputs; running the program
// comes with GPU vertex shading, and until then it places every vertex
// nowhere.

layout(std430, set = 0, binding = 5) readonly buffer Program {
    uint words[4096];
    uint descriptors[128];
};

layout(std430, set = 0, binding = 6) readonly buffer Shading {
    vec4 floats[96];
    ivec4 integers[4];
    uint bools;
    uint entry;
    uint pad[2];
    uint semantics[24];
    vec4 depth_map;
    vec4 viewport;
    uvec4 attributes[16];
    vec4 defaults[16];
};

layout(std430, set = 0, binding = 7) readonly buffer Inputs {
    uint vertex_bytes[];
};

layout(location = 0) out vec4 out_color;
layout(location = 1) out vec4 out_texcoords01;
layout(location = 2) out vec2 out_texcoord2;
layout(location = 3) noperspective out float out_depth;
layout(location = 4) out vec4 out_quaternion;
layout(location = 5) out vec4 out_view;

void main() {
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
    out_color = vec4(0.0);
    out_texcoords01 = vec4(0.0);
    out_texcoord2 = vec2(0.0);
    out_depth = 0.0;
    out_quaternion = vec4(0.0);
    out_view = vec4(0.0);
}
