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

void main() {
    vec3 left = shown(screen, area, bounds);
    vec3 right = shown(right_eye, right_area, right_bounds);
    if (swap != 0) {
        vec3 held = left;
        left = right;
        right = held;
    }
    if (stereo == 1) {
        vec3 red = vec3(dot(left, vec3(0.437, 0.449, 0.164)), dot(left, vec3(-0.062, -0.062, -0.024)),
                        dot(left, vec3(-0.048, -0.050, -0.017)));
        vec3 cyan = vec3(dot(right, vec3(-0.011, -0.032, -0.007)), dot(right, vec3(0.377, 0.761, 0.009)),
                         dot(right, vec3(-0.026, -0.093, 1.234)));
        colour = vec4(clamp(red + cyan, 0.0, 1.0), 1.0);
    } else {
        int row = int(gl_FragCoord.y);
        colour = vec4((row & 1) == 0 ? left : right, 1.0);
    }
}
