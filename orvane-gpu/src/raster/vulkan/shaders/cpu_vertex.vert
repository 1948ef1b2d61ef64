#version 450
// Vertices the CPU already shaded: each arrives as six vec4 (clip position,
// colour, texture coordinates 0 and 1, texture coordinate 2 with the mapped
// depth, normal quaternion, view vector with texture coordinate 0's w) and
// only moves into the outputs the fragment ubershader reads.

layout(location = 0) in vec4 in_position;
layout(location = 1) in vec4 in_color;
layout(location = 2) in vec4 in_texcoords01;
layout(location = 3) in vec4 in_texcoord2_depth;
layout(location = 4) in vec4 in_quaternion;
layout(location = 5) in vec4 in_view;

layout(location = 0) out vec4 out_color;
layout(location = 1) out vec4 out_texcoords01;
layout(location = 2) out vec2 out_texcoord2;
layout(location = 3) noperspective out float out_depth;
layout(location = 4) out vec4 out_quaternion;
layout(location = 5) out vec4 out_view;

void main() {
    // The depth goes out times w so that the division by w gives it back.
    gl_Position = vec4(in_position.x, in_position.y, in_texcoord2_depth.z * in_position.w, in_position.w);
    out_color = in_color;
    out_texcoords01 = in_texcoords01;
    out_texcoord2 = in_texcoord2_depth.xy;
    out_depth = in_texcoord2_depth.z;
    out_quaternion = in_quaternion;
    out_view = in_view;
}
