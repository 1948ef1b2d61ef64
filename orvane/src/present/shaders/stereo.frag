#version 450
#extension GL_GOOGLE_include_directive : require
// The top screen made of both eyes' pictures: a red and cyan anaglyph
// (Dubois' matrices) or interlaced rows, the left eye on even window rows.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;

layout(set = 0, binding = 0) uniform sampler2D screen;
layout(set = 0, binding = 1) uniform sampler2D right_eye;

layout(push_constant) uniform Crop {
    layout(offset = 16) vec4 area;
    vec4 bounds;
    int mode;
    int stereo;  // 1 anaglyph, else interlaced
    int swap;    // not 0: the eyes trade places
    int unused;
    vec4 right_area;
    vec4 right_bounds;
};

#include "shown.glsl"
#include "stereo.glsl"

void main() {
    vec3 left = shown(screen, area, bounds);
    vec3 right = shown(right_eye, right_area, right_bounds);
    // The framebuffer's rows count from the top.
    colour = vec4(both_eyes(left, right, stereo, swap, int(gl_FragCoord.y)), 1.0);
}
